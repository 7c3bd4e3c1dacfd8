// Tests only: another process holding a database EXCLUSIVE.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lun_testing {

// Another process holds the database EXCLUSIVE until told to let go.
class Locker {
 public:
  // The child opens its own connection, as an SQLite connection must not be carried across fork,
  // and sends one byte once it has the lock. The parent closes its copy of the ready pipe's write
  // end, so a child that fails and exits makes the read return 0 instead of blocking.
  explicit Locker(const std::string& path) {
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      sqlite3* db = nullptr;
      char c = 0;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        _exit(1);
      }
      (void)!write(ready[1], "r", 1);
      (void)!read(release[0], &c, 1);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the locker could not lock";
    close(ready[0]);
  }
  // Closing the pipe ends the child's read, and it commits; waitpid then returns only after the
  // lock is gone.
  ~Locker() {
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace lun_testing
