// Locks between processes over System V semaphores, found through ftok on a
// path and a fixed number. Sibling installers use the same numbers, so the
// numbers and the key rule must stay as they are. Taking a unit never waits.
//
// The path "/tmp" of these locks is the ipc_key_path setting.
#pragma once

#include <cstdint>
#include <string>

// A counting lock that also counts the lock objects (in all processes)
// attached to its set and removes the set when the last one leaves. Every
// change carries SEM_UNDO, so a process that dies gives back what it held.
class InterProcessLock {
 public:
  // pathKind 0: the ipc key folder, 1: the user's home; with a name, "/" and
  // the name are appended. Any other kind takes the name as the whole path.
  // lockIsSecond swaps the lock and user-count semaphores.
  InterProcessLock(int32_t keyId, int32_t initialValue = 1, int pathKind = 0,
                   const std::string& name = "", bool lockIsSecond = false);
  ~InterProcessLock();
  InterProcessLock(const InterProcessLock&) = delete;
  InterProcessLock& operator=(const InterProcessLock&) = delete;

  bool TryAcquire();
  bool Release();

  bool IsAttached() const { return semid_ != -1; }
  bool IsHeld() const { return held_; }
  // The free units, or -1 when detached or unreadable.
  int FreeUnits() const;

 private:
  bool Attach();
  void Detach() { semid_ = -1; }

  int32_t keyId_;
  int32_t semid_ = -1;
  int32_t initialValue_;
  bool held_ = false;
  std::string path_;
  uint16_t lockSemNum_;
  uint16_t userSemNum_;
};

// A single-unit lock whose set is never removed.
class SimpleInterProcessLock {
 public:
  explicit SimpleInterProcessLock(int32_t keyId) : keyId_(keyId) {}
  ~SimpleInterProcessLock();
  SimpleInterProcessLock(const SimpleInterProcessLock&) = delete;
  SimpleInterProcessLock& operator=(const SimpleInterProcessLock&) = delete;

  bool TryAcquire();
  bool Release();
  bool IsHeld() const { return held_; }

 private:
  int32_t keyId_;
  int32_t semid_ = -1;
  bool held_ = false;
};

// Whether a counting lock has a unit taken (true also when it cannot be
// reached). Creates the set when it is missing and removes it again.
bool isInterProcessLockBusy(int32_t keyId, int32_t initialValue = 1, int pathKind = 0,
                            const std::string& name = "", bool lockIsSecond = false);

// Whether a single-unit lock is taken. Never creates the set.
bool isSimpleLockHeld(int32_t keyId);
