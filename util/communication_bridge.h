// A two-way packet channel between two processes over a pair of FIFOs,
// "/tmp/<name>_IN" and "/tmp/<name>_OUT". One reader thread per channel cuts
// the incoming stream into packets and queues them; any thread may write.
//
// Frame: type, id, size (host-order uint32 each), then size bytes: the text
// and its NUL. size is at most 409600.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "util/mutex.h"
#include "util/thread.h"

using PipeContext = int;
using CommBridgeStatus = int;
using CBDataArrivedCallback = void (*)(void* context);

constexpr uint32_t CB_PktID_Terminate = 4;
constexpr uint32_t kCBPacketNone = 65535;  // type and id of the sentinel
constexpr uint32_t kCBPacketId = 65535;    // id every sender writes
constexpr uint32_t kCBMaxPayload = 409600;

class CommunicationBridge {
 public:
  struct CBPacket {
    uint32_t type = kCBPacketNone;
    uint32_t id = kCBPacketId;
    uint32_t size = 0;  // data length + 1
    std::string data;
  };

  CommunicationBridge();
  // Stops a reader that is still running (it holds a pointer to this object).
  ~CommunicationBridge();
  CommunicationBridge(const CommunicationBridge&) = delete;
  CommunicationBridge& operator=(const CommunicationBridge&) = delete;

  // pipeContext 1 or 2 writes <name>_OUT and reads <name>_IN; 3 or 4 the
  // reverse. The name must be letters, digits and "-". 0 connected, 5
  // already connected, -7 bad name or context, -6 a FIFO refused or not
  // opened, 4 no peer within timeoutMs.
  CommBridgeStatus initCommBridge(PipeContext pipeContext, const std::string& name,
                                  bool waitForPeer, unsigned timeoutMs,
                                  CBDataArrivedCallback callback = nullptr,
                                  void* callbackContext = nullptr);
  // 0 written, -4 not connected, 2 too long, 3 the header did not go out in
  // time (still connected), -1 failed (a terminate packet was queued).
  CommBridgeStatus writePacket(const CBPacket& packet);
  // 0 a packet, 1 none yet (the sentinel), -4 none and no longer connected.
  CommBridgeStatus readPacket(CBPacket& packet);
  // 0, or -3 when the reader could not be joined.
  CommBridgeStatus closeBridge();
  bool closeAllPipes();

  bool pushPacket(const CBPacket& packet);
  void pushTerminatePacket(const std::string& reason);

  // One frame from the start of `bytes`, as the reader takes it from the
  // pipe; false when they hold no whole frame of a valid size. `used` is the
  // frame's length.
  static bool decodeFrame(const char* bytes, size_t length, CBPacket& packet, size_t& used);

  bool isConnected() const { return connected_; }
  const std::string& pipePath() const { return pipePath_; }

 private:
  static uint32_t pipeReaderThread(void* self);
  void readLoop();
  void closedPipeExit(int fd);
  void readFailed(const char* format, int fd);
  bool keepReading() const { return running_ && connected_; }
  void joinReader();
  int writeToPipe(int fd, const char* bytes, size_t length);
  bool enqueuePacket(const CBPacket& packet);
  bool dequeuePacket(CBPacket& packet);
  bool clearPacketQueue();

  std::string pipePath_;
  Thread readerThread_;
  bool readerStarted_ = false;
  std::string writeLockName_;
  Mutex writeLock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
  // Replaced by initCommBridge while the reader may be calling it.
  std::atomic<CBDataArrivedCallback> dataArrivedCallback_{nullptr};
  std::atomic<void*> callbackContext_{nullptr};
  std::deque<CBPacket> packetQueue_;
  int writeFd_ = -1;  // under writeLock_
  // The read descriptor is handed over between the reader and closers under
  // fdMutex_: while the reader is active only it may close it.
  std::mutex fdMutex_;
  int readFd_ = -1;
  bool readerActive_ = false;
};
