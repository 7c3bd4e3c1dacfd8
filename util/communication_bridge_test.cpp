/*
 * Tests drive a channel against a second channel in this process, a forked process, or a raw FIFO
 * end fed byte by byte. The fixture gives them a temporary root and a fresh name, so FIFOs of
 * separate runs do not meet. Connecting needs both sides: Connect runs one init on a second
 * thread, while a RawPeer holds its read end open before init and opens its write end after it.
 * Packets are then polled with Next, and a channel lost to its peer must end with the packets
 * already sent, one terminate packet, then -4. The table at the end decodes frames from memory
 * with no channel at all.
 */
#include "util/communication_bridge.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "testing/temp_root.h"
#include "util/string_utils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Packet = CommunicationBridge::CBPacket;

// Expected both when the peer closes and when its stream is malformed, so a reader of the queue
// cannot tell the two apart.
const char* const kClosedText = "Pipe is closed on other end or is invalid";

// Leaves id at 65535 and size at 0. The size received comes from the text instead: "hello" arrives
// with size 6 whatever the sender put in the field.
Packet Make(uint32_t type, const std::string& data) {
  Packet p;
  p.type = type;
  p.data = data;
  return p;
}

// Polls like the channel's owners do, until something other than "nothing yet".
int Next(CommunicationBridge& bridge, Packet& packet, std::chrono::milliseconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  int rc;
  // The read comes before the clock check, so the queue is looked at once even with a limit of
  // zero. On timeout the result is 1 and packet holds the sentinel.
  while ((rc = bridge.readPacket(packet)) == 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return rc;
}

// The descriptor opendir itself uses is counted too. Since that adds one to every call, only
// differences between two calls mean anything.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // lstat keeps a planted link from being followed. A missing path gives 0, so a check for 0600
  // also proves that the FIFO exists.
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The far end of a context-1 channel, driven byte by byte: it reads what the
// channel writes (_OUT) and writes what the channel reads (_IN).
class RawPeer {
 public:
  RawPeer(const std::string& outPath, const std::string& inPath) : inPath_(inPath) {
    mkfifo(outPath.c_str(), 0600);
    mkfifo(inPath.c_str(), 0600);
    // Non-blocking, so the open returns at once with no writer there. With this reader in place,
    // the channel's init can succeed on the same thread that built the peer.
    fromBridge_ = open(outPath.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~RawPeer() {
    if (fromBridge_ >= 0) close(fromBridge_);
    CloseWriter();
  }
  // After the channel has opened its read end.
  bool OpenWriter() {
    auto deadline = Clock::now() + 5s;
    // A non-blocking open for writing fails with ENXIO while nobody has the FIFO open for reading;
    // only that error is worth another try. Any other one ends the loop and shows up as false.
    while ((toBridge_ = open(inPath_.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return toBridge_ >= 0;
  }
  void Send(const std::string& bytes) {
    // The whole string must go in one write. The frames sent here are a few dozen bytes at most,
    // which an empty FIFO takes at once.
    ASSERT_EQ(write(toBridge_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    if (toBridge_ >= 0) close(toBridge_);
    // Lets a test close early to signal end of stream, with the destructor calling this again
    // without closing a descriptor twice.
    toBridge_ = -1;
  }
  int fromBridge() const { return fromBridge_; }

 private:
  std::string inPath_;
  int fromBridge_ = -1;
  int toBridge_ = -1;
};

std::string Header(uint32_t type, uint32_t size) {
  // Fields are host-order, so the array's bytes are the header as they stand. size counts the NUL:
  // Header(8, 2) goes before "a\0".
  uint32_t h[3] = {type, 65535, size};
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

class CommunicationBridgeTest : public ::testing::Test {
 protected:
  // Open attempts are 10 ms apart here, which the timing bounds of the no-peer test rely on.
  CommunicationBridgeTest() : root_({{"pipe_open_interval_ms", "10"}}) { name_ = NewName(); }

  static std::string NewName() {
    std::string guid;
    // A UUID has only hexadecimal digits and "-", so it passes the channel's name rule.
    StringUtils::utilGenerateUUID(guid);
    return guid;
  }
  std::string Fifo(const std::string& suffix, const std::string& name = "") const {
    // name_ is read at the time of the call. A test that changes it must do so before building the
    // paths for its peer.
    return root_.Path("/tmp/") + (name.empty() ? name_ : name) + suffix;
  }
  // Connects two channels of this process on name_.
  static void Connect(CommunicationBridge& a, int contextA, CommunicationBridge& b, int contextB,
                      const std::string& name) {
    // -100 is no status of the channel, so it stands out if the thread never stored a result. rcB
    // is read only after the join, which makes the access free of a race.
    int rcB = -100;
    std::thread other([&] { rcB = b.initCommBridge(contextB, name, true, 5000); });
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
    // ends the process.
    EXPECT_EQ(a.initCommBridge(contextA, name, true, 5000), 0);
    other.join();
    EXPECT_EQ(rcB, 0);
  }
  // A context-1 channel on name_ whose peer is `peer`.
  void ConnectRaw(CommunicationBridge& bridge, RawPeer& peer) {
    // Init has to come first, because it opens the read end without which OpenWriter gets ENXIO.
    ASSERT_EQ(bridge.initCommBridge(1, name_, true, 5000), 0);
    ASSERT_TRUE(peer.OpenWriter());
  }

  testing_support::TempRoot root_;
  std::string name_;
};

TEST_F(CommunicationBridgeTest, RoundTripBetweenTwoProcesses) {
  // Forked before either side has a channel. A child that inherited the parent's write end or
  // reader state would blur what each process holds, and end of stream comes only when the last
  // write end is closed.
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int code = 0;
    {
      CommunicationBridge child;
      // The child leaves through _exit on every path, so it never runs the fixture's cleanup or
      // the rest of the tests. The code tells the parent which step failed.
      if (child.initCommBridge(3, name_, true, 5000) != 0) _exit(1);
      Packet p;
      for (;;) {
        if (Next(child, p, 10s) != 0) _exit(2);
        if (p.type == 99) break;
        // Adding 100 to the type (10 becomes 110) proves that the parent reads the reply and not
        // its own packet.
        if (child.writePacket(Make(p.type + 100, p.data)) != 0) _exit(3);
      }
      if (child.writePacket(Make(1, "last words")) != 0) code = 4;
      if (child.writePacket(Make(2, "bye")) != 0) code = 5;
      // Leaves without closing, as a process that ends does.
      _exit(code);
    }
  }
  CommunicationBridge parent;
  ASSERT_EQ(parent.initCommBridge(1, name_, true, 5000), 0);
  EXPECT_TRUE(parent.isConnected());
  // 409599 characters plus the NUL make exactly the limit of 409600. The empty text still travels
  // as one byte, with size 1.
  for (const std::string& text : {std::string("hello"), std::string(), std::string(409599, 'x'),
                                  std::string("<CommandLineArguments a=\"1\"/>")}) {
    SCOPED_TRACE(text.size());
    ASSERT_EQ(parent.writePacket(Make(10, text)), 0);
    Packet back;
    ASSERT_EQ(Next(parent, back), 0);
    EXPECT_EQ(back.type, 110u);
    EXPECT_EQ(back.id, 65535u);
    EXPECT_EQ(back.size, text.size() + 1);
    EXPECT_EQ(back.data, text);
  }
  ASSERT_EQ(parent.writePacket(Make(99, "stop")), 0);
  int status = 0;
  // The child is gone before its last two packets are read, so they must outlive their sender and
  // come ahead of the terminate packet.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // What the peer sent before it went, then the terminate packet, then -4.
  Packet p;
  ASSERT_EQ(Next(parent, p), 0);
  EXPECT_EQ(p.type, 1u);
  EXPECT_EQ(p.data, "last words");
  ASSERT_EQ(Next(parent, p), 0);
  EXPECT_EQ(p.data, "bye");
  ASSERT_EQ(Next(parent, p), 0);
  EXPECT_EQ(p.type, CB_PktID_Terminate);
  EXPECT_EQ(p.id, 65535u);
  EXPECT_EQ(p.data, kClosedText);
  EXPECT_EQ(p.size, strlen(kClosedText) + 1);
  EXPECT_EQ(Next(parent, p), -4);
  EXPECT_FALSE(parent.isConnected());
  EXPECT_EQ(parent.writePacket(Make(1, "late")), -4);
  // Closing after the peer has already ended the connection still succeeds.
  EXPECT_EQ(parent.closeBridge(), 0);
}

TEST_F(CommunicationBridgeTest, LimitsOfOneFrame) {
  CommunicationBridge a, b;
  Connect(a, 1, b, 3, name_);
  Packet p;
  p.type = 1;
  // Filled in beforehand to show that "none yet" overwrites every field. The sentinel's size is 0,
  // while a real empty text has 1.
  p.data = "stale";
  EXPECT_EQ(b.readPacket(p), 1);
  EXPECT_EQ(p.type, 65535u);
  EXPECT_EQ(p.id, 65535u);
  EXPECT_EQ(p.size, 0u);
  EXPECT_EQ(p.data, "");

  // One character too many: with its NUL the payload would be 409601.
  EXPECT_EQ(a.writePacket(Make(5, std::string(409600, 'y'))), 2);
  Packet lying = Make(6, "hello");
  // The caller's size is ignored in favour of the text's length, 5 + 1 = 6. Sending 7 would make
  // the reader take a byte of the next frame.
  lying.size = 7;
  EXPECT_EQ(a.writePacket(lying), 0);
  EXPECT_EQ(a.writePacket(Make(7, std::string(409599, 'z'))), 0);
  ASSERT_EQ(Next(b, p), 0);
  EXPECT_EQ(p.type, 6u) << "the refused packet must not have been written";
  EXPECT_EQ(p.size, 6u);
  ASSERT_EQ(Next(b, p), 0);
  EXPECT_EQ(p.type, 7u);
  EXPECT_EQ(p.data, std::string(409599, 'z'));
  EXPECT_TRUE(a.isConnected());
  EXPECT_EQ(a.closeBridge(), 0);
  EXPECT_EQ(b.closeBridge(), 0);
}

TEST_F(CommunicationBridgeTest, ContextsPairUpAndASecondInitOnlySwapsTheCallback) {
  struct Pairing {
    int first, second;
  };
  // Either of 1 and 2 works with either of 3 and 4, since the two in a group use the same
  // directions. The last pair swaps which object takes which side.
  for (const Pairing& c : {Pairing{1, 3}, Pairing{2, 4}, Pairing{2, 3}, Pairing{4, 1}}) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.second);
    std::string name = NewName();
    CommunicationBridge a, b;
    Connect(a, c.first, b, c.second, name);
    EXPECT_EQ(ModeOf(Fifo("_IN", name)) & 0777, 0600u);
    EXPECT_EQ(ModeOf(Fifo("_OUT", name)) & 0777, 0600u);
    // Atomic because the callback is invoked from b's reader thread while the test reads the
    // count.
    std::atomic<int> calls{0};
    CBDataArrivedCallback count = [](void* n) { ++*static_cast<std::atomic<int>*>(n); };
    // The new name is not used: traffic below still flows on the first one. Only b gets the
    // callback, so the packet to a leaves the count at 1.
    EXPECT_EQ(b.initCommBridge(c.second, "other-name", false, 0, count, &calls), 5);
    EXPECT_EQ(a.writePacket(Make(1, "to b")), 0);
    EXPECT_EQ(b.writePacket(Make(2, "to a")), 0);
    Packet p;
    ASSERT_EQ(Next(b, p), 0);
    EXPECT_EQ(p.data, "to b");
    ASSERT_EQ(Next(a, p), 0);
    EXPECT_EQ(p.data, "to a");
    EXPECT_EQ(calls.load(), 1);
    a.closeBridge();
    // Stops b's reader while calls still exists. Declared after the channels, calls is destroyed
    // before them, and the callback holds a pointer to it.
    b.closeBridge();
  }
}

TEST_F(CommunicationBridgeTest, BadNamesAndContextsAreRefused) {
  struct Case {
    const char* name;
    int context;
  };
  // The slash and dot names would lead out of the directory or alter the path. Contexts 0 and 5
  // lie just outside 1 to 4, and their valid name makes sure that the context alone causes the
  // refusal.
  for (const Case& c : {Case{"", 1}, Case{"a/b", 1}, Case{"..", 3}, Case{"../x", 1},
                        Case{"x y", 1}, Case{"a.b", 1}, Case{"a_b", 1}, Case{"ok-name", 0},
                        Case{"ok-name", 5}, Case{"ok-name", -1}}) {
    SCOPED_TRACE(testing::Message() << "'" << c.name << "' context " << c.context);
    CommunicationBridge bridge;
    EXPECT_EQ(bridge.initCommBridge(c.context, c.name, true, 1000), -7);
    EXPECT_FALSE(bridge.isConnected());
  }
  // Looks at the directory itself, since a refusal that came after mkfifo would return the same
  // -7.
  DIR* d = opendir(root_.Path("/tmp").c_str());
  int entries = 0;
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 0) << "a refused name created something";
}

TEST_F(CommunicationBridgeTest, PlantedPathsAreRefused) {
  std::string elsewhere = root_.dir() + "/elsewhere";
  ASSERT_EQ(mkfifo(elsewhere.c_str(), 0666), 0);
  // mkfifo's mode is cut by the umask; chmod sets all of 0666, so that a later tightening through
  // the link would be noticed.
  chmod(elsewhere.c_str(), 0666);
  std::string plainFile = root_.dir() + "/plain";
  testing_support::WriteFile(plainFile, "keep");
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& out, const std::string& in)> plant;
  };
  std::vector<Case> cases = {
      {"regular file at _OUT", false,
       [](const std::string& out, const std::string&) { testing_support::WriteFile(out, ""); }},
      {"regular file at _IN", false,
       [](const std::string&, const std::string& in) { testing_support::WriteFile(in, ""); }},
      {"link to a FIFO at _IN", false,
       [&](const std::string&, const std::string& in) { symlink(elsewhere.c_str(), in.c_str()); }},
      {"link to a file at _OUT", false,
       [&](const std::string& out, const std::string&) { symlink(plainFile.c_str(), out.c_str()); }},
      {"FIFO of another user at _OUT", true,
       [](const std::string& out, const std::string&) {
         mkfifo(out.c_str(), 0666);
         chmod(out.c_str(), 0666);
         ASSERT_EQ(chown(out.c_str(), 54321, 54321), 0);
       }},
      {"FIFO of another user at _IN", true,
       [](const std::string&, const std::string& in) {
         // Here the mode is already right and root could open the FIFO anyway, which leaves the
         // owner as the only ground for refusal.
         mkfifo(in.c_str(), 0600);
         ASSERT_EQ(chown(in.c_str(), 54321, 54321), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user needs root, so these two cases are passed over for ordinary
    // users.
    if (c.needsRoot && geteuid() != 0) continue;
    std::string name = NewName();
    c.plant(Fifo("_OUT", name), Fifo("_IN", name));
    // Counted after planting, so any difference comes from the channel. A refusal of the second
    // FIFO must also release whatever was opened for the first.
    int before = OpenDescriptors();
    CommunicationBridge bridge;
    // -6 and not 4: the path is turned down, and not merely left without a peer.
    EXPECT_EQ(bridge.initCommBridge(1, name, false, 0), -6);
    EXPECT_FALSE(bridge.isConnected());
    EXPECT_EQ(OpenDescriptors(), before);
  }
  // Neither link target may be touched: the FIFO keeps its wide mode and the file its content.
  EXPECT_EQ(ModeOf(elsewhere), 0666u);
  EXPECT_EQ(testing_support::ReadFile(plainFile), "keep");
}

TEST_F(CommunicationBridgeTest, OwnFifosFromAnEarlierRunAreReusedAndTightened) {
  for (const char* suffix : {"_IN", "_OUT"}) {
    ASSERT_EQ(mkfifo(Fifo(suffix).c_str(), 0600), 0);
    chmod(Fifo(suffix).c_str(), 0666);
  }
  mode_t old = umask(022);
  CommunicationBridge a, b;
  Connect(a, 1, b, 3, name_);
  // umask returns the previous mask while setting the new one, so this single call both checks for
  // 022 and restores the old value.
  EXPECT_EQ(umask(old), 022u) << "the process umask was changed";
  EXPECT_EQ(ModeOf(Fifo("_IN")), 0600u);
  EXPECT_EQ(ModeOf(Fifo("_OUT")), 0600u);
  EXPECT_EQ(a.writePacket(Make(3, "again")), 0);
  Packet p;
  EXPECT_EQ(Next(b, p), 0);
  a.closeBridge();
  b.closeBridge();
  // The FIFOs stay, and the channel can be opened again on them.
  EXPECT_EQ(ModeOf(Fifo("_IN")), 0600u);
  Connect(a, 1, b, 3, name_);
  EXPECT_EQ(b.writePacket(Make(4, "third")), 0);
  ASSERT_EQ(Next(a, p), 0);
  EXPECT_EQ(p.data, "third");
}

TEST_F(CommunicationBridgeTest, WithoutPeerTheOpenGivesUpAfterItsAttempts) {
  struct Case {
    bool waitForPeer;
    unsigned timeoutMs;
    int64_t minMs, maxMs;  // the interval is 10 ms here
  };
  // Without waiting, init gives up after about one interval despite the 60000 ms. A timeout of 9
  // ms is shorter than an interval, so no minimum is required; 200 ms must be used in full. The
  // upper bounds are loose to allow for slow machines.
  for (const Case& c : {Case{false, 60000, 10, 2000}, Case{true, 9, 0, 1000},
                        Case{true, 200, 200, 5000}}) {
    SCOPED_TRACE(testing::Message() << c.waitForPeer << " " << c.timeoutMs);
    CommunicationBridge bridge;
    int before = OpenDescriptors();
    auto start = Clock::now();
    EXPECT_EQ(bridge.initCommBridge(1, NewName(), c.waitForPeer, c.timeoutMs), 4);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_FALSE(bridge.isConnected());
    EXPECT_EQ(OpenDescriptors(), before) << "the read end was left open";
  }
}

TEST_F(CommunicationBridgeTest, MalformedOrEndingStreamsEndTheChannel) {
  struct Expected {
    uint32_t type, size;
    std::string data;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter;
    std::vector<Expected> packets;
  };
  // The explicit length keeps the inner NUL and takes in the literal's own one: 6 bytes in all.
  // The text stops at the first NUL, giving "ab" with size 3.
  std::string embedded("ab\0cd", 6);
  std::vector<Case> cases = {
      {"size 0", Header(1, 0), false, {}},
      {"size above the limit", Header(1, 409601), false, {}},
      {"short header", std::string("\x01\x00\x00\x00\xff", 5), false, {}},
      {"embedded NUL, then the peer closes", Header(7, 6) + embedded, true, {{7, 3, "ab"}}},
      {"two frames, then the peer closes",
       Header(8, 2) + std::string("a\0", 2) + Header(9, 3) + std::string("bc\0", 3), true,
       {{8, 2, "a"}, {9, 3, "bc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the peer is built, whose paths come from name_.
    name_ = NewName();
    RawPeer peer(Fifo("_OUT"), Fifo("_IN"));
    CommunicationBridge bridge;
    ConnectRaw(bridge, peer);
    peer.Send(c.bytes);
    // The first three streams stay open, so the channel has to give up by itself on a bad size or
    // on 5 bytes of a 12-byte header.
    if (c.closeAfter) peer.CloseWriter();
    Packet p;
    for (const Expected& e : c.packets) {
      ASSERT_EQ(Next(bridge, p), 0);
      EXPECT_EQ(p.type, e.type);
      EXPECT_EQ(p.size, e.size);
      EXPECT_EQ(p.data, e.data);
    }
    ASSERT_EQ(Next(bridge, p), 0);
    EXPECT_EQ(p.type, CB_PktID_Terminate);
    EXPECT_EQ(p.data, kClosedText);
    EXPECT_EQ(Next(bridge, p), -4);
    EXPECT_EQ(bridge.closeBridge(), 0);
  }
}

TEST_F(CommunicationBridgeTest, APeerMayOpenItsWriteEndLate) {
  RawPeer peer(Fifo("_OUT"), Fifo("_IN"));
  CommunicationBridge bridge;
  ASSERT_EQ(bridge.initCommBridge(1, name_, true, 5000), 0);
  // A FIFO without a writer reads like one whose writer has left. The channel must not take this
  // for a lost peer before one has ever appeared.
  std::this_thread::sleep_for(300ms);
  Packet p;
  EXPECT_EQ(bridge.readPacket(p), 1);
  ASSERT_TRUE(peer.OpenWriter());
  peer.Send(Header(3, 4) + std::string("hey\0", 4));
  ASSERT_EQ(Next(bridge, p), 0);
  EXPECT_EQ(p.data, "hey");
  EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(CommunicationBridgeTest, CloseReturnsWhilePeerStallsInTheMiddleOfAFrame) {
  RawPeer peer(Fifo("_OUT"), Fifo("_IN"));
  CommunicationBridge bridge;
  ConnectRaw(bridge, peer);
  // Announces 1000 bytes and delivers 10, so the reader is left waiting for the other 990.
  peer.Send(Header(1, 1000) + std::string(10, 'x'));
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  EXPECT_EQ(bridge.closeBridge(), 0);
  EXPECT_LT(Clock::now() - start, 2s);
  Packet p;
  // A close from this side queues no terminate packet either, so -4 comes straight away.
  EXPECT_EQ(bridge.readPacket(p), -4) << "the unfinished packet must be dropped";
}

TEST_F(CommunicationBridgeTest, PeerThatDoesNotReadStallsTheWriter) {
  root_.Set("pipe_write_pauses", "20");
  RawPeer peer(Fifo("_OUT"), Fifo("_IN"));
  CommunicationBridge bridge;
  ConnectRaw(bridge, peer);
  int capacity = fcntl(peer.fromBridge(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 13);
  // One frame fills the FIFO exactly; the next header cannot go out.
  EXPECT_EQ(bridge.writePacket(Make(1, std::string(capacity - 13, 'f'))), 0);
  // No part of this frame went out, so the stream is still cut at a frame boundary and the channel
  // can stay connected.
  EXPECT_EQ(bridge.writePacket(Make(2, "x")), 3);
  EXPECT_TRUE(bridge.isConnected());
  Packet p;
  EXPECT_EQ(bridge.readPacket(p), 1);
  // Drain it; a payload larger than the FIFO then stalls half way.
  std::vector<char> sink(capacity);
  // The channel still holds its write end, so an empty FIFO gives -1 here and not 0; either one
  // ends the loop.
  while (read(peer.fromBridge(), sink.data(), sink.size()) > 0) {
  }
  // Part of this frame is already in the FIFO, and the peer could not find the next header after
  // it. That is why this failure ends the connection while a stalled header does not.
  EXPECT_EQ(bridge.writePacket(Make(3, std::string(409599, 's'))), -1);
  EXPECT_FALSE(bridge.isConnected());
  ASSERT_EQ(Next(bridge, p), 0);
  EXPECT_EQ(p.type, CB_PktID_Terminate);
  EXPECT_EQ(p.data, "Error in sending the data to the pipe");
  EXPECT_EQ(Next(bridge, p), -4);
  EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(CommunicationBridgeTest, ConcurrentWritersNeverInterleaveFrames) {
  CommunicationBridge a, b;
  Connect(a, 1, b, 3, name_);
  constexpr int kEach = 12;
  // Far more than a FIFO takes in one atomic write, so frames stay whole only if a writer keeps
  // the others out until its last byte.
  constexpr size_t kSize = 150000;
  auto writer = [&](char fill) {
    // The fill character is also the type, so each frame shows by itself whether foreign bytes got
    // in.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(a.writePacket(Make(fill, std::string(kSize, fill))), 0);
  };
  std::thread w1(writer, 'A'), w2(writer, 'B');
  int seen[2] = {0, 0};
  for (int i = 0; i < 2 * kEach; ++i) {
    Packet p;
    ASSERT_EQ(Next(b, p, 10s), 0);
    ASSERT_TRUE(p.type == 'A' || p.type == 'B');
    EXPECT_EQ(p.data, std::string(kSize, static_cast<char>(p.type)));
    ++seen[p.type - 'A'];
  }
  w1.join();
  w2.join();
  EXPECT_EQ(seen[0], kEach);
  EXPECT_EQ(seen[1], kEach);
}

TEST_F(CommunicationBridgeTest, OwnerClosingUnderARunningReaderThenReconnecting) {
  CommunicationBridge a, b;
  Connect(a, 1, b, 3, name_);
  Packet p;
  ASSERT_EQ(a.writePacket(Make(1, "first")), 0);
  ASSERT_EQ(Next(b, p), 0);
  int before = OpenDescriptors();
  // The reader thread is still running and alone may close the read descriptor, so the descriptor
  // count falls a little later and has to be polled. Each channel holds two, four in all.
  EXPECT_TRUE(a.closeAllPipes());
  EXPECT_FALSE(a.isConnected());
  EXPECT_EQ(a.readPacket(p), -4);
  // a's reader lets go of its end by itself; b closes both of its ends when
  // it sees a's write end gone.
  auto deadline = Clock::now() + 5s;
  while (OpenDescriptors() != before - 4 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(OpenDescriptors(), before - 4);
  // After its first frame the peer sees the close at once.
  ASSERT_EQ(Next(b, p), 0);
  EXPECT_EQ(p.type, CB_PktID_Terminate);
  EXPECT_EQ(Next(b, p), -4);
  b.closeBridge();
  // a was never given to closeBridge, so init has to cope with a reader thread left from the first
  // connection.
  Connect(a, 1, b, 3, name_);
  ASSERT_EQ(b.writePacket(Make(2, "second")), 0);
  ASSERT_EQ(Next(a, p), 0);
  EXPECT_EQ(p.data, "second");
  EXPECT_EQ(a.closeBridge(), 0);
  EXPECT_EQ(b.closeBridge(), 0);
}

TEST_F(CommunicationBridgeTest, DestroyingAConnectedChannelStopsItsReader) {
  auto a = std::make_unique<CommunicationBridge>();
  auto b = std::make_unique<CommunicationBridge>();
  Connect(*a, 1, *b, 3, name_);
  int before = OpenDescriptors();
  a.reset();
  b.reset();
  // Checked without polling: each destructor must have its reader stopped and both descriptors
  // closed by the time it returns.
  EXPECT_EQ(OpenDescriptors(), before - 4);
}

// The elevated child (root) and the UI process (the console user) on one
// channel, in either order of creation.
class CommunicationBridgeIntegration : public CommunicationBridgeTest {};

TEST_F(CommunicationBridgeIntegration, RootAndConsoleUserTalk) {
  const char* userName = getenv("KIV_TEST_USER");
  if (geteuid() != 0 || !userName) GTEST_SKIP() << "needs root and KIV_TEST_USER";
  passwd* pw = getpwnam(userName);
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // Names the user who is to own the FIFOs, whichever side creates them.
  root_.Set("console_user", userName);
  for (bool userFirst : {false, true}) {
    SCOPED_TRACE(userFirst ? "user side creates the FIFOs" : "root side creates the FIFOs");
    name_ = NewName();
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
      if (!userFirst) {
        // Let root make them.
        auto deadline = Clock::now() + 5s;
        while (access(Fifo("_OUT").c_str(), F_OK) != 0 && Clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
      }
      CommunicationBridge ui;
      if (ui.initCommBridge(1, name_, true, 5000) != 0) _exit(1);
      if (ui.writePacket(Make(2, "from the user")) != 0) _exit(2);
      Packet p;
      if (Next(ui, p) != 0 || p.data != "from root") _exit(3);
      ui.closeBridge();
      _exit(0);
    }
    if (userFirst) {
      auto deadline = Clock::now() + 5s;
      // Holds root back until the user's FIFO exists, so that the order under test is the one that
      // happens. After 5 seconds it goes on regardless.
      while (access(Fifo("_IN").c_str(), F_OK) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    CommunicationBridge child;
    ASSERT_EQ(child.initCommBridge(3, name_, true, 5000), 0);
    for (const char* suffix : {"_IN", "_OUT"}) {
      struct stat st;
      ASSERT_EQ(lstat(Fifo(suffix).c_str(), &st), 0);
      // With mode 0600 only the owner and root can open a FIFO. It must therefore belong to the
      // user, or the user's side would be shut out.
      EXPECT_EQ(st.st_uid, uid) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
    Packet p;
    ASSERT_EQ(Next(child, p), 0);
    EXPECT_EQ(p.data, "from the user");
    EXPECT_EQ(child.writePacket(Make(3, "from root")), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    child.closeBridge();
  }
}

}  // namespace

namespace {

std::string Frame(uint32_t type, uint32_t id, uint32_t size, const std::string& payload) {
  // Unlike Header, this takes any id and never compares size with the payload, so a case can
  // announce more than it delivers.
  uint32_t header[3] = {type, id, size};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

TEST(CommunicationBridgeFrameTest, DecodesWholeFramesOnly) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::string data;
    size_t used;
  } cases[] = {
      {"text and its NUL", Frame(1, 65535, 4, "abc\0"s), true, "abc", 16},
      {"text ends at the first NUL", Frame(2, 7, 6, "ab\0cd\0"s), true, "ab", 18},
      {"payload without a NUL", Frame(3, 1, 3, "xyz"), true, "xyz", 15},
      {"a second frame follows", Frame(1, 1, 2, "a\0"s) + Frame(4, 1, 1, "\0"s), true, "a", 14},
      {"largest payload", Frame(1, 1, kCBMaxPayload, std::string(kCBMaxPayload, 'p')), true,
       std::string(kCBMaxPayload, 'p'), 12 + kCBMaxPayload},
      {"empty input", "", false, "", 0},
      {"header cut short", Frame(1, 1, 4, "").substr(0, 11), false, "", 0},
      {"payload cut short", Frame(1, 1, 4, "ab"), false, "", 0},
      {"size zero", Frame(1, 1, 0, "abcd"), false, "", 0},
      {"size over the limit", Frame(1, 1, kCBMaxPayload + 1, std::string(kCBMaxPayload + 1, 'p')), false,
       "", 0},
      {"size wraps", Frame(1, 1, 0xFFFFFFFF, "abcd"), false, "", 0},
  };
  // A good frame uses 12 bytes plus the size on the wire, even when the text ends early: size 6
  // with "ab" uses 18. The size 0xFFFFFFFF checks that the limit holds before any addition, as 12
  // more would wrap to 11 in 32 bits.
  for (const Case& c : cases) {
    Packet packet;
    size_t used = 0;
    EXPECT_EQ(CommunicationBridge::decodeFrame(c.bytes.data(), c.bytes.size(), packet, used), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(packet.data, c.data) << c.what;
    // The packet's size follows from the text and not from the wire: "xyz" without a NUL is sent
    // with 3 and decoded with 4.
    EXPECT_EQ(packet.size, c.data.size() + 1) << c.what;
    EXPECT_EQ(used, c.used) << c.what;
  }
}

}  // namespace
