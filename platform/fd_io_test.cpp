/*
 * Checks the whole-write functions on a real file and a real pipe: where the bytes land, whether
 * the file position moves, and which errno a failed write leaves.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "testing/temp_root.h"

namespace {

TEST(FdIoTest, WholeWritesLandAtTheirPlaceAndOnlyPlainWritesMoveThePosition) {
  testing_support::TempRoot root;
  const std::string path = root.dir() + "/file";
  testing_support::WriteFile(path, "0123456789");
  platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(platform::PwriteFully(fd.get(), "ab", 2, 3));
  ASSERT_TRUE(platform::PwriteFully(fd.get(), "yz", 2, 12));
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
  ASSERT_TRUE(platform::WriteFully(fd.get(), std::string("AB")));
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 2);
  // "ab" lands on positions 3 and 4, "yz" at 12 leaves two zero bytes after the old end at 10, and
  // "AB" goes to the start. The length 14 is given because the text holds zeros.
  EXPECT_EQ(testing_support::ReadFile(path), std::string("AB2ab56789\0\0yz", 14));
}

TEST(FdIoTest, ALargeWriteThroughAPipeArrivesWholeAndAClosedPipeFailsWithItsError) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(platform::WriteFully(fds[1], data.data(), data.size()));
  // The reader's loop ends only when the write end is closed; joining first would hang.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(received == data) << received.size();

  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  // By default SIGPIPE would end the process before the write could return EPIPE.
  struct sigaction ignore = {}, kept = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &kept);
  errno = 0;
  EXPECT_FALSE(platform::WriteFully(fds[1], std::string("x")));
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &kept, nullptr);
  close(fds[1]);
}

}  // namespace
