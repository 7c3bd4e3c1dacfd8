/*
 * Tests the helper's messages in three settings: byte strings in memory, a connected socket pair,
 * and a real listener below a temporary root. Most malformed input is built with a hand-made
 * header, so a frame can announce a length it does not hold. In the stream tests raw bytes go in
 * at one end of the pair and the receive function reads at the other. The last test runs listener
 * and client in one process, from creating the socket to connecting after it has closed.
 */
#include "platform/helper_socket.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/safe_fs.h"
#include "testing/temp_root.h"

namespace {

using platform::HelperFrame;
using platform::HelperReceive;

// Works without the encoder, so it also makes lengths the encoder should not be given: 65537
// becomes 00 01 00 01.
std::string Header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(HelperSocketTest, MessagesAreTheirBigEndianLengthThenTheText) {
  // The explicit size 7 is needed because the literal starts with NUL bytes and would otherwise be
  // taken as empty.
  EXPECT_EQ(platform::EncodeHelperMessage("abc"), std::string("\0\0\0\3abc", 7));
  const std::string max(platform::kHelperMaxMessage, 'm');
  struct Case {
    const char* what;
    std::string bytes;
    HelperFrame frame;
    std::string text;
    // Counts the header as well. With a second message behind the first it is 4 + 1 = 5, the
    // offset at which the next one starts.
    size_t used;
  } cases[] = {
      {"a message", Header(3) + "abc", HelperFrame::kWhole, "abc", 7},
      {"an empty message", Header(0), HelperFrame::kWhole, "", 4},
      {"a message with the next one behind it", Header(1) + "a" + Header(1) + "b", HelperFrame::kWhole, "a", 5},
      {"text holding NUL bytes", Header(3) + std::string("a\0b", 3), HelperFrame::kWhole, std::string("a\0b", 3), 7},
      {"the largest message", Header(platform::kHelperMaxMessage) + max, HelperFrame::kWhole, max,
       4 + platform::kHelperMaxMessage},
      {"nothing", "", HelperFrame::kPartial, "", 0},
      {"half a length", Header(3).substr(0, 2), HelperFrame::kPartial, "", 0},
      {"the text cut short", Header(3) + "ab", HelperFrame::kPartial, "", 0},
      {"one byte over the bound", Header(platform::kHelperMaxMessage + 1), HelperFrame::kTooLong, "", 0},
      {"a length that would wrap", Header(0xFFFFFFFFu) + "abc", HelperFrame::kTooLong, "", 0},
  };
  // In the last case 0xFFFFFFFF + 4 would wrap to 3 in 32 bits and seem to fit the 7 bytes given,
  // so the length has to be refused before it enters a sum.
  for (const Case& c : cases) {
    // The preset text lets the empty message prove that the old content is replaced.
    std::string text = "kept";
    size_t used = 0;
    EXPECT_EQ(platform::DecodeHelperMessage(c.bytes.data(), c.bytes.size(), &text, &used), c.frame) << c.what;
    if (c.frame != HelperFrame::kWhole) continue;
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(used, c.used) << c.what;
  }
}

// The tests read from fds_[0] and write to fds_[1]. A closed end is set to -1 so that TearDown
// does not close its number again, which might belong to another file by then.
class HelperSocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  void Put(const std::string& bytes) { ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void CloseWriter() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(HelperSocketStreamTest, OneMessageIsReadWholeAndNothingOfTheNext) {
  // Both messages are waiting before the first read, so a reader that took more than it needed
  // would swallow the start of the second.
  Put(Header(5) + "first" + Header(6) + "second");
  std::string text;
  EXPECT_EQ(platform::ReceiveHelperMessage(fds_[0], 1000, &text), HelperReceive::kMessage);
  EXPECT_EQ(text, "first");
  EXPECT_EQ(platform::ReceiveHelperMessage(fds_[0], 1000, &text), HelperReceive::kMessage);
  EXPECT_EQ(text, "second");
  // Nothing more: the wait runs out.
  EXPECT_EQ(platform::ReceiveHelperMessage(fds_[0], 20, &text), HelperReceive::kTimedOut);
  // A timeout leaves the text of the last good message alone.
  EXPECT_EQ(text, "second");
}

TEST_F(HelperSocketStreamTest, AStreamThatEndsOrLiesAboutItsLengthGivesNoMessage) {
  struct Case {
    const char* what;
    std::string bytes;
    // Whether the writer hangs up after the bytes. It alone separates kClosed from kTimedOut for
    // the two cases that send the same cut text.
    bool close;
    HelperReceive result;
  } cases[] = {
      {"closed before a length", "", true, HelperReceive::kClosed},
      {"closed within the length", Header(4).substr(0, 3), true, HelperReceive::kClosed},
      {"closed within the text", Header(4) + "ab", true, HelperReceive::kClosed},
      {"silent within the text", Header(4) + "ab", false, HelperReceive::kTimedOut},
      {"a length over the bound", Header(platform::kHelperMaxMessage + 1) + "x", false, HelperReceive::kTooLong},
  };
  for (const Case& c : cases) {
    // A new pair for each case, since the one before may have lost its writer or still hold unread
    // bytes.
    TearDown();
    SetUp();
    Put(c.bytes);
    if (c.close) CloseWriter();
    std::string text = "kept";
    // The length over the bound is reported from the header, without waiting for a text that does
    // not come.
    EXPECT_EQ(platform::ReceiveHelperMessage(fds_[0], 50, &text), c.result) << c.what;
    EXPECT_EQ(text, "kept") << c.what;
  }
}

TEST_F(HelperSocketStreamTest, SendingToAClosedPeerFailsWithoutASignal) {
  close(fds_[0]);
  fds_[0] = -1;
  errno = 0;
  // A SIGPIPE would end the whole test program here, so getting as far as the errno check is part
  // of the test.
  EXPECT_FALSE(platform::SendHelperMessage(fds_[1], "request"));
  EXPECT_EQ(errno, EPIPE);
  // The peer is still closed, so EMSGSIZE instead of EPIPE shows that the size is checked before
  // anything is sent.
  EXPECT_FALSE(platform::SendHelperMessage(fds_[1], std::string(platform::kHelperMaxMessage + 1, 'x')));
  EXPECT_EQ(errno, EMSGSIZE);
}

TEST(HelperSocketTest, ASocketOnALongPathListensOnlyOnceInPlaceAndKnowsItsPeer) {
  testing_support::TempRoot root;
  // Longer than a socket address can hold.
  const std::string folder = root.Path("/var/run/" + std::string(100, 'f'));
  ASSERT_TRUE(platform::MakeFoldersNoFollow(folder, 0755, 0, 0));
  // Below the root the path already has 9 + 100 + 12 = 121 bytes, while sun_path holds 108 on
  // Linux.
  const std::string path = folder + "/helper.sock";
  int listener = platform::ListenHelperSocket(path, 0666);
  ASSERT_GE(listener, 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The exact mode shows that the umask has no say: after bind alone, a umask of 022 would leave
  // 0755.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // No temporary name is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"helper.sock"});
  // The kernel completes the connection from the listen queue, so connecting before accept does
  // not block this single thread.
  int client = platform::ConnectHelperSocket(path);
  ASSERT_GE(client, 0) << strerror(errno);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  pid_t pid = 0;
  // Starts at 1 so that a run as root cannot pass with the value left untouched.
  uid_t uid = 1;
  ASSERT_TRUE(platform::HelperPeer(served, &pid, &uid));
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(uid, geteuid());
  ASSERT_TRUE(platform::SendHelperMessage(client, "ping"));
  std::string text;
  EXPECT_EQ(platform::ReceiveHelperMessage(served, 1000, &text), HelperReceive::kMessage);
  EXPECT_EQ(text, "ping");
  close(served);
  close(client);
  close(listener);
  // Nobody listens any more; the name is still there.
  errno = 0;
  // Closing a listener does not remove its name, so a stopped helper gives ECONNREFUSED and one
  // that never made its socket ENOENT.
  EXPECT_EQ(platform::ConnectHelperSocket(path), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(platform::ConnectHelperSocket(folder + "/none"), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
