// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of kelvaron_set's record in syslog: a datagram socket of
// the test's own at /dev/log, in a mount namespace of this process's own
// (a tmpfs over /dev, with the few device nodes the runs use), receives
// one message per real write and none for a dry run; no receiver, or one
// that does not read, neither fails nor holds up the write.

#include "kelvaron_set_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char LOG_SOCKET[] = "/dev/log";

// A /dev of this process's own, with no /dev/log, or nothing when it
// cannot be made (not root).
class private_dev {
public:
  private_dev() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return;
    if (mount("kelvaron-log-test", "/dev", "tmpfs", 0, "mode=0755") != 0)
      return;
    mounted_ = true;
    const struct {
      const char *path;
      unsigned minor;
    } nodes[] = {{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/full", 7}};
    for (const auto &node : nodes) {
      mknod(node.path, S_IFCHR | 0666, makedev(1, node.minor));
      chmod(node.path, 0666);
    }
  }
  ~private_dev() {
    if (mounted_)
      umount("/dev");
  }
  bool mounted() const { return mounted_; }

private:
  bool mounted_ = false;
};

const private_dev *dev = nullptr;

#define NEED_PRIVATE_DEV()                                                     \
  if (dev == nullptr || !dev->mounted())                                       \
  GTEST_SKIP() << "needs root for a mount namespace with a /dev of its own"

// A datagram socket bound at /dev/log, which reads only when asked. Only
// in the private /dev: the system's own is never touched.
class log_receiver {
public:
  log_receiver() {
    if (dev == nullptr || !dev->mounted())
      return;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, LOG_SOCKET);
    bound_ = bind(fd_, reinterpret_cast<const sockaddr *>(&address),
                  sizeof address) == 0;
  }
  ~log_receiver() {
    if (fd_ >= 0)
      close(fd_);
    if (bound_)
      unlink(LOG_SOCKET);
  }
  bool bound() const { return bound_; }
  // Every message received so far.
  std::vector<std::string> messages() const {
    std::vector<std::string> got;
    std::string buffer(65536, '\0');
    for (;;) {
      const ssize_t length =
          recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (length < 0)
        return got;
      got.emplace_back(buffer.data(), static_cast<size_t>(length));
    }
  }
  // Fills its queue, as a receiver that has stopped reading has it.
  void fill() const {
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, LOG_SOCKET);
    const std::string message(512, 'x');
    while (sendto(sender, message.data(), message.size(), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr *>(&address),
                  sizeof address) >= 0) {
    }
    close(sender);
  }

private:
  int fd_ = -1;
  bool bound_ = false;
};

// A message's text after the head that names the writer's process.
std::string body_of(const std::string &message) {
  static const std::regex head(R"(^<13>kelvaron_set\[[0-9]+\]: )");
  std::smatch m;
  if (!std::regex_search(message, m, head))
    return "(no head) " + message;
  return m.suffix();
}

std::string uid_text() {
  return "uid " + std::to_string(getuid());
}

// A test with a receiver at /dev/log and a copy of the sample at `path`.
class with_receiver : public testing::Test {
protected:
  void SetUp() override {
    NEED_PRIVATE_DEV();
    ASSERT_TRUE(receiver.bound());
    path = dir.file("Kelvaron.txt", sample_bytes);
  }
  log_receiver receiver;
  temp_dir dir;
  std::string path;
};

TEST_F(with_receiver, one_message_per_real_write_none_for_a_dry_run) {
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}));
  std::vector<std::string> got = receiver.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body_of(got[0]), "changed " + path + " (" + uid_text() +
                                 "): HWID 'KV-HW-2041-A3' -> 'NEW'");
  // Nothing written, nothing logged: a dry run, no change, a refusal.
  EXPECT_EQ(run({"-n", "-H", path, "hwid=OTHER"}).status, 0);
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(run({"-H", path, "-R"}), (result{"", "", 0}));
  EXPECT_EQ(run({"-H", path, "hwid=a\t:b"}).status, 1);
  EXPECT_EQ(receiver.messages(), std::vector<std::string>{});
  // A repair that changes no value is a write too.
  write_file(path, sample_bytes + "junk\r\n");
  EXPECT_EQ(run({"-H", path, "-R"}), (result{"", "", 0}));
  got = receiver.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body_of(got[0]), "changed " + path + " (" + uid_text() +
                                 ", --repair): no value changed");
  // An undo is a write too; a dry one is not.
  EXPECT_EQ(run({"-H", path, "hwid=UNDONE"}).status, 0);
  EXPECT_EQ(receiver.messages().size(), 1u);
  EXPECT_EQ(run({"-n", "-H", path, "-u"}).status, 0);
  EXPECT_EQ(run({"-H", path, "-u"}), (result{"", "", 0}));
  got = receiver.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body_of(got[0]), "changed " + path + " (" + uid_text() +
                                 ", --undo): HWID 'UNDONE' -> "
                                 "'KV-HW-2041-A3'");
}

// The four fields with their values, escaped; other keys by number only;
// the user sudo names; a relative path from the root.
TEST_F(with_receiver, message_names_fields_keys_and_the_caller) {
  write_file(path, sample_bytes + "tail");
  const std::string relative =
      std::filesystem::relative(path, std::filesystem::current_path());
  setenv("SUDO_USER", "al'ice\n", 1);
  const result r = run({"-H", relative, "--repair", "hwid=caf\xc3\xa9'", "-r",
                        "boardid", "mac=00:1B:C5:4A:12:7F",
                        "productiondate=2020-01-02 "
                        "03:04",
                        "3=secret", "99=secret"});
  unsetenv("SUDO_USER");
  EXPECT_EQ(r, (result{"", "", 0}));
  const std::vector<std::string> got = receiver.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body_of(got[0]),
            "changed " + path + " (" + uid_text() +
                ", SUDO_USER 'al\\'ice\\n', --repair): "
                "HWID 'KV-HW-2041-A3' -> 'caf\\xc3\\xa9\\'', "
                "BoardID 'FSN19051400372' -> (removed), "
                "MAC '00:1B:C5:4A:12:7E' -> '00:1B:C5:4A:12:7F', "
                "ProductionDate '2019-05-14 08:30:00' -> "
                "'2020-01-02 03:04:00', key 3, key 99");
}

std::string repeated(const std::string &piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// A list too long for one datagram is cut, with a count of the rest.
TEST_F(with_receiver, long_change_list_is_cut) {
  std::vector<std::string> args = {"-H", path,
                                   "hwid=" + repeated("\xc3\xa9", 50)};
  for (int key = 21; key < 256; ++key) // 256 is the seal's
    args.push_back(std::to_string(key) + "=v");
  EXPECT_EQ(run(args), (result{"", "", 0}));
  const std::vector<std::string> got = receiver.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].size(), 1024u);
  const std::string body = body_of(got[0]);
  const std::string quoted_value = repeated("\\xc3\\xa9", 20);
  EXPECT_TRUE(body.starts_with("changed " + path + " (" + uid_text() +
                               "): HWID 'KV-HW-2041-A3' -> '" + quoted_value +
                               "' (100 bytes in all), key 21, key 22, "))
      << body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      body, m, std::regex(R"((, key [0-9]+)+ and ([0-9]+) more$)")))
      << body;
  // One comma before each key shown.
  const auto shown =
      static_cast<int>(std::count(body.begin(), body.end(), ','));
  EXPECT_EQ(shown + std::stoi(m[2]), 255 - 21 + 1) << body;
}

// A change in place that needs a look (the directory's flush failed,
// injected) is a change made: it is logged.
TEST_F(with_receiver, change_in_place_that_needs_a_look_is_logged) {
  NEED_TRACE();
  const result r = run_command({"strace", "-o", "/dev/null", "-e",
                                std::string("inject=") + last_flush_fails,
                                program(), "-H", path, "hwid=NEW"});
  EXPECT_EQ(r.status, 4) << r.err;
  const std::vector<std::string> got = receiver.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body_of(got[0]), "changed " + path + " (" + uid_text() +
                                 "): HWID 'KV-HW-2041-A3' -> 'NEW'");
}

// The file is named by its path from the root, however the run reached
// it: through a symbolic link to its directory, or through a directory
// descriptor's link in /proc, which names nothing outside the run.
TEST_F(with_receiver, message_names_the_path_from_the_root) {
  const std::string link = dir.path() + "/via";
  ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
  // Inherited by the run, as descriptor `held`.
  const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  for (const std::string &through :
       {link + "/Kelvaron.txt", fd_path(held) + "/Kelvaron.txt"}) {
    write_file(path, sample_bytes);
    EXPECT_EQ(run({"-H", through, "hwid=NEW"}), (result{"", "", 0})) << through;
    const std::vector<std::string> got = receiver.messages();
    ASSERT_EQ(got.size(), 1u) << through;
    EXPECT_EQ(body_of(got[0]), "changed " + path + " (" + uid_text() +
                                   "): HWID 'KV-HW-2041-A3' -> 'NEW'")
        << through;
  }
  close(held);
}

TEST(log, no_receiver_loses_the_message_and_the_run_goes_on) {
  NEED_PRIVATE_DEV();
  ASSERT_FALSE(std::filesystem::exists(LOG_SOCKET));
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_NE(slurp(path), sample_bytes);
}

// A receiver that does not read, stopped or too slow, must not hold up
// the writer: it is given a minute, far more than a run takes.
TEST_F(with_receiver, full_receiver_does_not_hang_the_writer) {
  receiver.fill();
  const output_files files;
  const pid_t pid = start_command(program_with({"-H", path, "hwid=NEW"}),
                                  [&] { files.redirect(); });
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < 600 && !ended; ++waited) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the writer hung on a full receiver";
  }
  EXPECT_EQ(files.collect(WIFEXITED(status) ? WEXITSTATUS(status) : -1),
            (result{"", "", 0}));
  EXPECT_NE(slurp(path), sample_bytes);
}

} // namespace

int main(int argc, char **argv) {
  // Before any test runs: the namespace is the process's, and its
  // children's.
  const private_dev made;
  dev = &made;
  return run_all_tests(argc, argv, "kelvaron_set");
}
