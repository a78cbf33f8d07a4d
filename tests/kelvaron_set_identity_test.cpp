// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of what the file kelvaron_set leaves keeps of the one
// it replaces (owner, mode, ACL, extended attributes, inode flags), the
// links it follows to its target, and what it refuses to replace: each
// asserts the status, the message and what is on disk afterwards.

#include "kelvaron_set_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// A new file takes its mode as a shell's redirection would: 0644 under the
// caller's umask.
TEST(set, creates_a_new_file_with_mode_0644_under_the_umask) {
  temp_dir dir;
  const std::string path = dir.path() + "/Kelvaron.txt";
  const mode_t old_umask = umask(077);
  result r = run({"-H", path, "hwid=KV", "productiondate=2019-05-14 08:30:00",
                  "3=rev C", "mac=00:1B:C5:4A:12:7F"});
  umask(old_umask);
  EXPECT_EQ(r, (result{"", "", 0}));
  EXPECT_EQ(slurp(path), "0\t:KV\r\n7\t:2019\r\n8\t:5\r\n9\t:14\r\n10\t:8\r\n"
                         "11\t:30\r\n3\t:rev C\r\n2\t:00:1B:C5:4A:12:7F\r\n");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

TEST(set, symbolic_link_is_kept_and_its_target_replaced) {
  temp_dir dir;
  const std::string target = dir.file("real.txt", sample_bytes);
  const std::string link = dir.path() + "/Kelvaron.txt";
  ASSERT_EQ(symlink("real.txt", link.c_str()), 0);
  EXPECT_EQ(run({"-H", link, "hwid=NEW"}), (result{"", "", 0}));
  struct stat info;
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(slurp(target), sample_with_hwid("NEW"));
}

TEST(set, missing_directory_is_not_created) {
  temp_dir dir;
  const std::string path = dir.path() + "/absent/Kelvaron.txt";
  // No retry helps: refused, with the question a unit's technician asks
  // first, and the way out; a dry run says the same.
  const std::string refused =
      program() + ": the directory '" + dir.path() +
      "/absent' does not exist: is its file system mounted? -p creates it\n";
  EXPECT_EQ(run({"-H", path, "hwid=x"}), (result{"", refused, 1}));
  EXPECT_EQ(run({"-n", "-H", path, "hwid=x"}), (result{"", refused, 1}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/absent"));
}

// Root writes another user's file, which keeps its owner and mode; that
// user's file cannot even be read by another.
TEST(set, file_of_another_user_keeps_owner_and_mode) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to own files as another user";
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(path), sample_with_hwid("NEW"));

  // Natively: neither valgrind's log nor the emulator's files are that
  // user's to use.
  if (!native() || !setpriv_takes("--reuid=65534 --regid=65534 --clear-groups"))
    return;
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const result r = run({"-H", path, "hwid=x"}, {.as_nobody = true});
  EXPECT_EQ(r, (result{"",
                       program() +
                           ": Could not read data file, failed to "
                           "open '" +
                           path + "': Permission denied\n",
                       3}));
  EXPECT_EQ(slurp(path), sample_with_hwid("NEW"));
}

// Makes a Unix socket at `path`, which stays when its descriptor closes.
void make_socket(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address),
            0);
  close(fd);
}

// One row: what the directory holds, the path given to -H, and what the
// run must say and leave.
struct target_case {
  const char *name;
  std::function<void(const std::string &dir)> make;
  std::string path; // relative to the directory
  int status;
  std::string message; // after "PROGRAM: ", with DIR for the directory
  // The entries whose description changes, and to what bytes (all their
  // other metadata kept); everything else stays as it was.
  std::map<std::string, std::string> written;
};

TEST(set_targets, each_kind_of_target_and_what_it_keeps) {
  scratch_mount mount("size=1m");
  NEED_TMPFS(mount);
  const std::string only_regular = "; only a regular file is replaced\n";
  const target_case cases[] = {
      {"character device",
       [](const std::string &d) {
         ASSERT_EQ(mknod((d + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)),
                   0);
       },
       "dev",
       1,
       "refused 'DIR/dev': it is a character device" + only_regular,
       {}},
      {"FIFO without a writer",
       [](const std::string &d) {
         ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
       },
       "fifo",
       1,
       "refused 'DIR/fifo': it is a FIFO" + only_regular,
       {}},
      {"directory",
       [](const std::string &d) {
         std::filesystem::create_directory(d + "/sub");
       },
       "sub",
       1,
       "refused 'DIR/sub': it is a directory" + only_regular,
       {}},
      {"block device",
       [](const std::string &d) {
         ASSERT_EQ(mknod((d + "/blk").c_str(), S_IFBLK | 0660, makedev(7, 250)),
                   0);
       },
       "blk",
       1,
       "refused 'DIR/blk': it is a block device" + only_regular,
       {}},
      {"socket",
       [](const std::string &d) { make_socket(d + "/sock"); },
       "sock",
       1,
       "refused 'DIR/sock': it is a socket" + only_regular,
       {}},
      // Nothing is made inside the directory, or as a file in its place.
      {"a directory named with a trailing slash",
       [](const std::string &d) {
         std::filesystem::create_directory(d + "/sub");
       },
       "sub/",
       1,
       "refused 'DIR/sub/': a path that ends in '/' names a directory\n",
       {}},
      {"nothing there, named with a trailing slash",
       [](const std::string &) {},
       "new/",
       1,
       "refused 'DIR/new/': a path that ends in '/' names a directory\n",
       {}},
      {"a path through a regular file",
       [](const std::string &d) { make_sample(d, "f.txt", 0644, 0, 0); },
       "f.txt/x",
       3,
       "Could not read data file, failed to look up 'DIR/f.txt/x': Not a "
       "directory\n",
       {}},
      {"a symbolic link loop",
       [](const std::string &d) {
         ASSERT_EQ(symlink("loop", (d + "/loop").c_str()), 0);
       },
       "loop",
       3,
       "Could not read data file, failed to follow the symbolic link "
       "'DIR/loop': Too many levels of symbolic links\n",
       {}},
      {"dangling link: the target is created, the link kept",
       [](const std::string &d) {
         ASSERT_EQ(symlink("made.txt", (d + "/link").c_str()), 0);
       },
       "link",
       0,
       "",
       {{"made.txt", "mode 100644 owner 0:0 links 1 bytes "
                     "\"0\\t:NEW\\r\\n\""}}},
      {"dangling link into a missing directory",
       [](const std::string &d) {
         ASSERT_EQ(symlink("absent/made.txt", (d + "/link").c_str()), 0);
       },
       "link",
       1,
       "the directory 'DIR/absent' does not exist: is its file system "
       "mounted? -p creates it\n",
       {}},
      {"link chain: every link kept, the last target replaced",
       [](const std::string &d) {
         make_sample(d, "real.txt", 0640, 65534, 65534);
         std::filesystem::create_directory(d + "/sub");
         ASSERT_EQ(symlink("../real.txt", (d + "/sub/second").c_str()), 0);
         ASSERT_EQ(symlink("sub/second", (d + "/first").c_str()), 0);
       },
       "first",
       0,
       "",
       {{"real.txt", new_sample}}},
      {"hard link",
       [](const std::string &d) {
         make_sample(d, "one.txt", 0644, 0, 0);
         ASSERT_EQ(link((d + "/one.txt").c_str(), (d + "/two.txt").c_str()), 0);
       },
       "one.txt",
       1,
       "refused 'DIR/one.txt': it has 2 hard links, and replacing it would "
       "part them, the other names keeping the old content; remove the other "
       "names (find -samefile lists them) and run again\n",
       {}},
      {"mode 6755",
       [](const std::string &d) { make_sample(d, "f", 06755, 0, 0); },
       "f",
       0,
       "",
       {{"f", new_sample}}},
      {"mode 4750, another owner",
       [](const std::string &d) { make_sample(d, "f", 04750, 65534, 100); },
       "f",
       0,
       "",
       {{"f", new_sample}}},
      {"mode 2640, another group",
       [](const std::string &d) { make_sample(d, "f", 02640, 0, 65534); },
       "f",
       0,
       "",
       {{"f", new_sample}}},
      {"mode 1644",
       [](const std::string &d) { make_sample(d, "f", 01644, 0, 0); },
       "f",
       0,
       "",
       {{"f", new_sample}}},
      {"ACL with a named user and group::---",
       [](const std::string &d) {
         make_sample(d, "f", 0640, 65534, 65534);
         run_or_fail("setfacl -m u:100:rw-,g::--- " + d + "/f");
       },
       "f",
       0,
       "",
       {{"f", new_sample}}},
      {"user.* and security.* attributes",
       [](const std::string &d) {
         make_sample(d, "f", 0644, 0, 0);
         const std::string path = d + "/f";
         ASSERT_EQ(setxattr(path.c_str(), "user.note", "kept", 4, 0), 0);
         ASSERT_EQ(setxattr(path.c_str(), "security.label", "unit\0x", 6, 0),
                   0);
       },
       "f",
       0,
       "",
       {{"f", new_sample}}},
      {"inode flags: no dump, no atime",
       [](const std::string &d) {
         make_sample(d, "f", 0644, 0, 0);
         run_or_fail("chattr +dA " + d + "/f");
       },
       "f",
       0,
       "",
       {{"f", new_sample}}},
      // The kernel refuses the rename; the temporary file, which never gets
      // these flags, goes.
      {"immutable file: the run fails, nothing changes",
       [](const std::string &d) {
         make_sample(d, "f", 0644, 0, 0);
         run_or_fail("chattr +i " + d + "/f");
       },
       "f",
       3,
       "Could not write data file, failed to replace 'DIR/f': Operation not "
       "permitted\n",
       {}},
      {"append-only file: the run fails, nothing changes",
       [](const std::string &d) {
         make_sample(d, "f", 0644, 0, 0);
         run_or_fail("chattr +a " + d + "/f");
       },
       "f",
       3,
       "Could not write data file, failed to replace 'DIR/f': Operation not "
       "permitted\n",
       {}},
      // A kept flag beside them: the temporary file gets that one alone, or
      // it could be neither written nor removed.
      {"immutable file with no dump: the run fails, nothing changes",
       [](const std::string &d) {
         make_sample(d, "f", 0644, 0, 0);
         run_or_fail("chattr +id " + d + "/f");
       },
       "f",
       3,
       "Could not write data file, failed to replace 'DIR/f': Operation not "
       "permitted\n",
       {}},
      {"a default ACL of the directory is not added to a file without one",
       [](const std::string &d) {
         std::filesystem::create_directory(d + "/sub");
         make_sample(d + "/sub", "f", 0600, 0, 0);
         run_or_fail("setfacl -d -m u:100:rwx " + d + "/sub");
       },
       "sub/f",
       0,
       "",
       {{"sub/f", new_sample}}},
  };
  int row = 0;
  for (const auto &c : cases) {
    const std::string dir = mount.path() + "/" + std::to_string(row++);
    std::filesystem::create_directory(dir);
    c.make(dir);
    std::map<std::string, std::string> expected = describe_all(dir);
    for (const auto &[name, bytes] : c.written) {
      if (expected.count(name) == 0) {
        expected[name] = bytes; // a new file: described whole
        continue;
      }
      // The old file, all it was but its mode, is the previous version.
      const std::filesystem::path written(name);
      expected[(written.parent_path() /
                previous_version_name(written.filename()))
                   .string()] = described_as_previous(dir + "/" + name);
      expected[name] = with_bytes(expected[name], bytes);
    }
    // Bounded: a run that waited on a FIFO would hang the test.
    std::vector<std::string> words = {"timeout", "60"};
    for (const std::string &word :
         program_with({"-H", dir + "/" + c.path, "hwid=NEW"}))
      words.push_back(word);
    const result r = run_command(words);
    EXPECT_EQ(r, (result{"",
                         c.message.empty()
                             ? ""
                             : program() + ": " + with_dir(c.message, dir),
                         c.status}))
        << c.name;
    EXPECT_EQ(describe_all(dir), expected) << c.name;
  }
}

// A FIFO that a writer holds open, with data in it: refused without
// reading a byte of it, and without waiting.
TEST(set_targets, fifo_with_a_writer_is_not_read) {
  temp_dir dir;
  const std::string path = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  // Open for reading and writing, which Linux allows without a partner.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0\t:x\r\n", 6), 6);
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}),
            (result{"",
                    program() + ": refused '" + path +
                        "': it is a FIFO; only a regular file is replaced\n",
                    1}));
  char left[16];
  EXPECT_EQ(read(fd, left, sizeof left), 6);
  close(fd);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(leftovers_beside(dir.path(), "fifo"), std::vector<std::string>{});
}

// A device or a FIFO is refused on a look at its name, before any open:
// opening a device can act (a watchdog starts its count), and opening a
// FIFO waits for a writer.
TEST(set_targets, device_and_fifo_are_not_opened) {
  if (!can_trace() || geteuid() != 0)
    GTEST_SKIP() << "needs root and strace, natively, without a sanitizer";
  temp_dir dir, trace_dir;
  const std::string device = dir.path() + "/dev";
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string &path : {device, fifo}) {
    const std::string trace = trace_dir.path() + "/trace";
    const result r = run_command({"timeout", "60", "strace", "-o", trace, "-e",
                                  "trace=open,openat,openat2", program(), "-H",
                                  path, "hwid=NEW"});
    EXPECT_EQ(r.status, 1) << path;
    const std::string name = std::filesystem::path(path).filename();
    EXPECT_EQ(slurp(trace).find("\"" + name + "\""), std::string::npos)
        << slurp(trace);
  }
}

// As root, a link in a sticky world-writable directory is followed only
// where the kernel's protected-symlinks rule would follow it.
TEST(set_targets, links_in_a_sticky_shared_directory) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to own links as another user";
  const struct {
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
    mode_t directory_mode = 01777;
    // Reached through a link of the caller's in a private directory first,
    // so that the shared one is a later link of the chain.
    bool chained = false;
  } cases[] = {
      {0, 65534, false},    // another user's link, as in /tmp
      {0, 0, true},         // the caller's own
      {65534, 65534, true}, // the directory owner's
      {65534, 100, false},  // neither's
      {65534, 0, true},     // the caller's own, the directory another's
      // Not both sticky and world-writable: the rule does not apply.
      {0, 65534, true, 01755},
      {0, 65534, true, 00777},
      {0, 65534, false, 01777, true}, // later in a chain
  };
  for (const auto &c : cases) {
    temp_dir safe, shared;
    const std::string target = safe.file("Kelvaron.txt", sample_bytes);
    ASSERT_EQ(chown(shared.path().c_str(), c.directory_owner, 0), 0);
    ASSERT_EQ(chmod(shared.path().c_str(), c.directory_mode), 0);
    const std::string link = shared.path() + "/Kelvaron.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, 0), 0);
    const std::string first = safe.path() + "/first.txt";
    if (c.chained) {
      ASSERT_EQ(symlink(link.c_str(), first.c_str()), 0);
    }
    const result r = run({"-H", c.chained ? first : link, "hwid=NEW"});
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", c.directory_mode);
    const std::string trace = std::to_string(c.directory_owner) + "/" +
                              std::to_string(c.link_owner) + " in " + mode +
                              (c.chained ? ", chained" : "");
    if (c.followed) {
      EXPECT_EQ(r, (result{"", "", 0})) << trace;
      EXPECT_EQ(slurp(target), new_sample) << trace;
    } else {
      EXPECT_EQ(r, (result{"",
                           program() + ": refused '" + link +
                               "': a symbolic link in a sticky "
                               "world-writable directory is followed only "
                               "when the directory's owner or you own it\n",
                           1}))
          << trace;
      EXPECT_EQ(slurp(target), sample_bytes) << trace;
    }
    EXPECT_EQ(std::filesystem::read_symlink(link), target) << trace;
    EXPECT_EQ(leftovers_beside(shared.path(), "Kelvaron.txt"),
              std::vector<std::string>{})
        << trace;
  }
}

TEST(set_targets, bind_mounted_file_is_refused) {
  scratch_mount mount("size=1m");
  NEED_TMPFS(mount);
  const std::string source = mount.path() + "/source.txt";
  const std::string path = mount.path() + "/Kelvaron.txt";
  write_file(source, "0\t:other\r\n");
  write_file(path, sample_bytes);
  ASSERT_EQ(system(("mount --bind " + source + " " + path).c_str()), 0);
  const auto before = describe_all(mount.path());
  const result r = run({"-H", path, "hwid=NEW"});
  const auto after = describe_all(mount.path());
  system(("umount " + path).c_str());
  EXPECT_EQ(r, (result{"",
                       program() + ": refused '" + path +
                           "': it is a mount point, which a rename cannot "
                           "replace; it could only be written in place, "
                           "which this tool never does\n",
                       1}));
  EXPECT_EQ(after, before);
  EXPECT_EQ(slurp(source), "0\t:other\r\n");
  EXPECT_EQ(slurp(path), sample_bytes);
}

// A flag that ext4 has and tmpfs lacks is kept too.
TEST(set_targets, synchronous_update_flag_is_kept) {
  scratch_ext4 ext4;
  if (!ext4.mounted())
    GTEST_SKIP() << "needs root to mount an ext4 image";
  const std::string dir = ext4.path() + "/data";
  std::filesystem::create_directory(dir);
  make_sample(dir, "f", 0644, 0, 0);
  run_or_fail("chattr +S " + dir + "/f");
  const std::string old_file = described_as_previous(dir + "/f");
  const std::string expected = with_bytes(describe(dir + "/f"), new_sample);
  ASSERT_NE(expected.find(" flags "), std::string::npos) << expected;
  EXPECT_EQ(run({"-H", dir + "/f", "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(describe_all(dir),
            (std::map<std::string, std::string>{
                {"f", expected}, {previous_version_name("f"), old_file}}));
}

// What opening `path` with `flags` as `uid` and `gid` alone gives: 0 a
// descriptor, 1 EACCES, 2 anything else.
int open_as(const std::string &path, int flags, uid_t uid, gid_t gid) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(2);
    const int fd = open(path.c_str(), flags);
    _exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

int open_for_writing_as(const std::string &path, uid_t uid, gid_t gid) {
  return open_as(path, O_WRONLY, uid, gid);
}

// An unprivileged user of the test's own, with a group of the same name:
// made as root, removed with it. The process id in the name keeps two runs
// of the test apart.
class scratch_user {
public:
  explicit scratch_user(const std::string &prefix)
      : name_(prefix + std::to_string(getpid())) {
    if (geteuid() != 0)
      return;
    // Another program may hold the user database's lock for a moment.
    for (int attempt = 0; attempt < 50 && !made_; ++attempt) {
      made_ = system(("useradd --no-create-home --user-group --shell "
                      "/usr/sbin/nologin " +
                      name_ + " 2>/dev/null")
                         .c_str()) == 0;
      if (!made_)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const passwd *entry = made_ ? getpwnam(name_.c_str()) : nullptr;
    if (entry != nullptr) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~scratch_user() {
    for (int attempt = 0; attempt < 50 && made_; ++attempt) {
      made_ = system(("userdel " + name_ + " 2>/dev/null").c_str()) != 0;
      if (made_)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Where userdel keeps the group of the same name.
    system(("groupdel " + name_ + " 2>/dev/null").c_str());
  }
  scratch_user(const scratch_user &) = delete;
  scratch_user &operator=(const scratch_user &) = delete;
  bool made() const { return made_ && uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Another user, even one of the file's group, can at no moment read the
// temporary file of a 0600 file: not before its owner is set (strace holds
// the fchown for two seconds), nor before its mode is (the listing of
// attributes held). Whatever the caller's umask.
TEST(set_targets, temporary_file_of_a_private_file_cannot_be_read) {
  if (!can_trace() || geteuid() != 0)
    GTEST_SKIP() << "needs root and strace, natively, without a sanitizer";
  scratch_user reader("kv26r");
  ASSERT_TRUE(reader.made());
  for (const char *held_call : {"fchown", "flistxattr"}) {
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    make_sample(dir.path(), "f", 0600, 65534, reader.gid());
    const std::string path = dir.path() + "/f";
    const std::string expected = with_bytes(describe(path), new_sample);
    const mode_t old_umask = umask(0);
    started_run writer(
        {"strace", "-o", "/dev/null", "-e",
         std::string("inject=") + held_call + ":delay_enter=2000000:when=1",
         program(), "-H", path, "hwid=NEW"});
    umask(old_umask);
    const std::string temporary = temporary_in(dir.path());
    ASSERT_FALSE(temporary.empty()) << held_call;
    // Within the held call.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(open_as(temporary, O_RDONLY, reader.uid(), reader.gid()), 1)
        << held_call;
    EXPECT_EQ(writer.finish(), (result{"", "", 0})) << held_call;
    EXPECT_EQ(describe(path), expected) << held_call;
  }
}

// Run by a user outside the group of a setgid directory, on a setgid file
// of that group: the kernel drops the temporary file's setgid bit, which
// the run cannot keep then. It fails, and the old file stays.
TEST(set_targets, mode_bit_the_kernel_drops_fails_the_run) {
  if (!native() || geteuid() != 0 || !setpriv_takes("--reuid=0 --clear-groups"))
    GTEST_SKIP() << "needs root and setpriv, natively";
  scratch_user user("kv26a"), other("kv26b");
  ASSERT_TRUE(user.made() && other.made());
  temp_dir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const std::string dir = top.path() + "/shared";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chown(dir.c_str(), user.uid(), other.gid()), 0);
  ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
  make_sample(dir, "Kelvaron.txt", 02644, user.uid(), other.gid());
  const std::string path = dir + "/Kelvaron.txt";
  const auto before = describe_all(dir);
  const result r =
      run_command({"setpriv", "--reuid=" + std::to_string(user.uid()),
                   "--regid=" + std::to_string(user.gid()), "--clear-groups",
                   program(), "-H", path, "hwid=NEW"});
  EXPECT_EQ(r, (result{"",
                       program() +
                           ": Could not write data file, failed to keep the "
                           "owner and mode of '" +
                           path + "': Operation not permitted\n",
                       3}));
  EXPECT_EQ(describe_all(dir), before);
}

// While the temporary file waits for its ACL (strace holds that call for
// two seconds), it gives no one a right that the file denies: a descriptor
// opened then would still write to the file after the rename.
TEST(set_targets, temporary_file_grants_no_access_the_file_denies) {
  if (!can_trace() || geteuid() != 0)
    GTEST_SKIP() << "needs root and strace, natively, without a sanitizer";
  scratch_mount mount("size=1m");
  NEED_TMPFS(mount);
  const struct {
    const char *name;
    const char *held_call;
    std::function<void(const std::string &dir)> make;
    uid_t uid; // who must not open the temporary file for writing
    gid_t gid;
  } cases[] = {
      {"an ACL's mask in the group bits, group::---", "fsetxattr",
       [](const std::string &d) {
         make_sample(d, "f", 0640, 65534, 65534);
         run_or_fail("setfacl -m u:100:rw-,g::--- " + d + "/f");
       },
       12345, 65534},
      {"a default ACL of the directory, which the file has not", "fremovexattr",
       [](const std::string &d) {
         make_sample(d, "f", 0664, 0, 0);
         run_or_fail("setfacl -d -m u:100:rwx " + d);
       },
       100, 12345},
  };
  int row = 0;
  for (const auto &c : cases) {
    const std::string dir = mount.path() + "/" + std::to_string(row++);
    std::filesystem::create_directory(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    c.make(dir);
    const std::string path = dir + "/f";
    const std::string expected = with_bytes(describe(path), new_sample);
    started_run writer(
        {"strace", "-o", "/dev/null", "-e",
         std::string("inject=") + c.held_call + ":delay_enter=2000000:when=1",
         program(), "-H", path, "hwid=NEW"});
    const std::string temporary = temporary_in(dir);
    ASSERT_FALSE(temporary.empty()) << c.name;
    // Past the owner, within the held call.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(open_for_writing_as(temporary, c.uid, c.gid), 1) << c.name;
    EXPECT_EQ(writer.finish(), (result{"", "", 0})) << c.name;
    EXPECT_EQ(describe(path), expected) << c.name;
  }
}

} // namespace
