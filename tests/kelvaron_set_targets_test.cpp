// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of what kelvaron_set writes to, and what it keeps: each
// kind of file a path can name, links, owners, modes, ACLs and extended
// attributes, another program changing the file, a held lock, failing
// system calls. Each asserts the status, the message and what is on disk
// afterwards.

#include "run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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

const std::string sample_bytes = slurp("examples/Kelvaron.txt");
const std::string new_sample =
    std::string(sample_bytes).replace(3, 13, "NEW"); // HWID set to NEW

// Everything about one directory entry that a run must keep or change on
// purpose, as text that a failed comparison shows whole.
std::string describe(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return "absent";
  std::ostringstream out;
  out << std::oct << "mode " << info.st_mode << std::dec << " owner "
      << info.st_uid << ":" << info.st_gid << " links " << info.st_nlink;
  if (S_ISLNK(info.st_mode)) {
    out << " -> " << std::filesystem::read_symlink(path).string();
    return out.str();
  }
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
    out << " device " << major(info.st_rdev) << "," << minor(info.st_rdev);
  std::string names(65536, '\0');
  const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
  names.resize(length > 0 ? static_cast<size_t>(length) : 0);
  std::map<std::string, std::string> attributes;
  for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
    std::string value(65536, '\0');
    const ssize_t got =
        lgetxattr(path.c_str(), &names[at], value.data(), value.size());
    value.resize(got > 0 ? static_cast<size_t>(got) : 0);
    attributes[&names[at]] = value;
  }
  for (const auto &[name, value] : attributes)
    out << " " << name << "=" << testing::PrintToString(value);
  if (S_ISREG(info.st_mode)) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && flags != 0)
      out << " flags " << std::hex << flags << std::dec;
    if (fd >= 0)
      close(fd);
    out << " bytes " << testing::PrintToString(slurp(path));
  }
  return out.str();
}

// Every entry of `dir`, described; temporary files left behind show too.
std::map<std::string, std::string> describe_all(const std::string &dir) {
  std::map<std::string, std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    found[entry.path().filename()] = describe(entry.path());
    // Not through a link: is_directory() follows one, and throws on a loop.
    if (!entry.is_symlink() && entry.is_directory()) {
      for (const auto &[name, text] : describe_all(entry.path()))
        found[entry.path().filename().string() + "/" + name] = text;
    }
  }
  return found;
}

// A run that goes on while the test acts: its output goes to files in a
// directory of its own.
class started_run {
public:
  explicit started_run(const std::vector<std::string> &words)
      : pid_(start_command(words, [this] { files_.redirect(); })) {}
  // Waits until standard error holds `text`, for up to a minute.
  bool wait_for_error(const std::string &text) const {
    for (int i = 0; i < 6000; ++i) {
      if (slurp(files_.path("err")).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  result finish() { return files_.collect(wait_for_exit(pid_)); }

private:
  output_files files_;
  pid_t pid_;
};

void run_or_fail(const std::string &shell) {
  ASSERT_EQ(system(shell.c_str()), 0) << shell;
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

std::string with_dir(std::string text, const std::string &dir) {
  for (size_t at; (at = text.find("DIR")) != std::string::npos;)
    text.replace(at, 3, dir);
  return text;
}

void make_sample(const std::string &dir, const std::string &name, int mode,
                 uid_t uid, gid_t gid) {
  const std::string path = dir + "/" + name;
  write_file(path, sample_bytes);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
}

// The description of `path` with its bytes replaced by `bytes`.
std::string with_bytes(std::string description, const std::string &bytes) {
  const size_t at = description.find(" bytes ");
  return description.substr(0, at) + " bytes " + testing::PrintToString(bytes);
}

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
       3,
       "Could not write data file, failed to open the directory of "
       "'DIR/absent/made.txt': No such file or directory\n",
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
      if (expected.count(name) == 0)
        expected[name] = bytes; // a new file: described whole
      else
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
  EXPECT_EQ(describe_all(dir.path()).size(), 1u);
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
    EXPECT_EQ(describe_all(shared.path()).size(), 1u) << trace;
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

// An ext4 file system of the test's own, for what tmpfs lacks (the
// synchronous-update flag): an image on a loop device, mounted as root.
// Unmounted, the device detached and the image removed with it.
class scratch_ext4 {
public:
  scratch_ext4() {
    if (geteuid() != 0)
      return;
    const std::string image = image_dir_.path() + "/ext4.img";
    if (system(("truncate -s 16M " + image + " && mkfs.ext4 -q " + image +
                " >/dev/null 2>&1")
                   .c_str()) != 0)
      return;
    FILE *attach = popen(("losetup --find --show " + image).c_str(), "r");
    char name[64] = "";
    if (attach == nullptr)
      return;
    if (fgets(name, sizeof name, attach) == nullptr)
      name[0] = '\0';
    pclose(attach);
    device_ = std::string(name).substr(0, strcspn(name, "\n"));
    mounted_ =
        !device_.empty() &&
        system(("mount -t ext4 " + device_ + " " + dir_.path()).c_str()) == 0;
  }
  ~scratch_ext4() {
    if (mounted_)
      system(("umount " + dir_.path()).c_str());
    if (!device_.empty())
      system(("losetup -d " + device_).c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string &path() const { return dir_.path(); }

private:
  temp_dir image_dir_, dir_;
  std::string device_;
  bool mounted_ = false;
};

// A flag that ext4 has and tmpfs lacks is kept too.
TEST(set_targets, synchronous_update_flag_is_kept) {
  scratch_ext4 ext4;
  if (!ext4.mounted())
    GTEST_SKIP() << "needs root to mount an ext4 image";
  const std::string dir = ext4.path() + "/data";
  std::filesystem::create_directory(dir);
  make_sample(dir, "f", 0644, 0, 0);
  run_or_fail("chattr +S " + dir + "/f");
  const std::string expected = with_bytes(describe(dir + "/f"), new_sample);
  ASSERT_NE(expected.find(" flags "), std::string::npos) << expected;
  EXPECT_EQ(run({"-H", dir + "/f", "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(describe_all(dir),
            (std::map<std::string, std::string>{{"f", expected}}));
}

// An empty -H is refused before anything, a temporary file in the current
// directory say, is created.
TEST(set_targets, empty_path_is_refused) {
  temp_dir dir;
  std::vector<std::string> words = program_with({"-H", "", "hwid=NEW"});
  for (std::string &word : words) {
    if (std::filesystem::exists(word))
      word = std::filesystem::absolute(word);
  }
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const result r = run_command(words);
  std::filesystem::current_path(here);
  const std::string &prog_name = words[words.size() - 4];
  EXPECT_EQ(
      r,
      (result{"", prog_name + ": refused -H '': an empty path names no file\n",
              1}));
  EXPECT_TRUE(describe_all(dir.path()).empty());
}

// A name of 250 bytes is legal, and so is its temporary file's; a stale
// one that a killed run left is found and removed.
TEST(set_targets, long_file_name) {
  temp_dir dir;
  const std::string name(250, 'k');
  const std::string path = dir.path() + "/" + name;
  write_file(path, sample_bytes);
  const std::string stale =
      dir.path() + "/." + name.substr(0, 234) + ".kelvaron_set-AbC123";
  write_file(stale, "stale");
  ASSERT_TRUE(std::filesystem::exists(stale));
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(path), new_sample);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(describe_all(dir.path()).size(), 1u);
}

// The dry run's output, lost, is an error, in the words kelvaron_info
// uses for the same loss.
TEST(set_targets, dry_run_output_that_cannot_be_written) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  std::vector<std::string> info = sibling("kelvaron_info");
  info.insert(info.end(), {"-H", path, "hwid"});
  for (const stdout_to out : {stdout_to::full_device, stdout_to::closed}) {
    // valgrind's log file would take the closed descriptor 1.
    if (out == stdout_to::closed && under_valgrind())
      continue;
    const result r = run({"-n", "-H", path, "hwid=NEW"}, {.out = out});
    const result reader = run_command(info, {.out = out});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.err.starts_with("Could not write output, ")) << r.err;
    EXPECT_EQ(r.err, reader.err);
    EXPECT_EQ(slurp(path), sample_bytes);
  }
}

// Holds the lock of `dir` that writers take while the descriptor is open.
int hold_lock(const std::string &dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(flock(fd, LOCK_EX), 0);
  return fd;
}

TEST(set_targets, held_lock) {
  const struct {
    std::vector<std::string> wait;
    std::string message; // after "PROGRAM: ", DIR for the directory
  } cases[] = {
      {{"-w", "1"},
       "Could not write data file, another process still holds the lock of "
       "'DIR' after 1 s; nothing was written\n"},
      {{"--wait=0"},
       "Could not write data file, another process holds the lock of 'DIR'; "
       "nothing was written\n"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    const int held = hold_lock(dir.path());
    std::vector<std::string> args = c.wait;
    args.insert(args.end(), {"-H", path, "hwid=NEW"});
    const result r = run(args);
    close(held);
    EXPECT_EQ(
        r, (result{"", program() + ": " + with_dir(c.message, dir.path()), 3}))
        << c.wait.front();
    EXPECT_EQ(slurp(path), sample_bytes);
    EXPECT_EQ(describe_all(dir.path()).size(), 1u);
  }
}

// The default waits, says once why, and writes once the lock is free.
TEST(set_targets, held_lock_is_waited_for) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const int held = hold_lock(dir.path());
  const std::string notice = program() +
                             ": another process holds the lock of '" +
                             dir.path() + "'; waiting\n";
  started_run writer(program_with({"-H", path, "hwid=NEW"}));
  EXPECT_TRUE(writer.wait_for_error(notice));
  // Once, however long the wait: the run looks at the time ten times a
  // second.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(slurp(path), sample_bytes);
  close(held);
  EXPECT_EQ(writer.finish(), (result{"", notice, 0}));
  EXPECT_EQ(slurp(path), new_sample);
  EXPECT_EQ(describe_all(dir.path()).size(), 1u);
}

// A dry run takes no lock: it prints at once while a writer holds it, and
// leaves the temporary files alone, which may be that writer's.
TEST(set_targets, dry_run_takes_no_lock) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  dir.file(".Kelvaron.txt.kelvaron_set-AbC123", "being written");
  const auto before = describe_all(dir.path());
  const int held = hold_lock(dir.path());
  const result r = run({"-n", "-H", path, "hwid=NEW"});
  close(held);
  EXPECT_EQ(r, (result{"0: 'KV-HW-2041-A3' -> 'NEW'\n", "", 0}));
  EXPECT_EQ(describe_all(dir.path()), before);
}

// A failing system call, injected: the run fails, says why, and the file
// is what the message says it is.
TEST(set_targets, failing_system_calls) {
  if (!can_trace())
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const struct {
    const char *injection;
    std::string message; // after "PROGRAM: ", DIR for the directory; none
                         // for a run that succeeds
    std::string bytes;   // what the target holds afterwards
    int status; // 0: done; 3: nothing changed; 4: the change needs a look
  } cases[] = {
      // A file system without inode flags or extended attributes has none
      // to keep.
      {"ioctl:error=ENOTTY", "", new_sample, 0},
      {"ioctl:error=EOPNOTSUPP", "", new_sample, 0},
      {"flistxattr:error=EOPNOTSUPP", "", new_sample, 0},
      // Not only a missing file: no link is taken for the file itself.
      {"readlink,readlinkat:error=EIO",
       "Could not read data file, failed to follow the symbolic link "
       "'DIR/Kelvaron.txt': Input/output error\n",
       sample_bytes, 3},
      // The second fsync is the directory's, after the rename.
      {"fsync:error=EIO:when=2",
       "the change is in place, but flushing the directory failed: "
       "Input/output error; it may not survive a power cut\n",
       new_sample, 4},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string target = dir.file("real.txt", sample_bytes);
    const std::string link = dir.path() + "/Kelvaron.txt";
    ASSERT_EQ(symlink("real.txt", link.c_str()), 0);
    const result r = run_command({"strace", "-f", "-o", "/dev/null", "-e",
                                  std::string("inject=") + c.injection,
                                  program(), "-H", link, "hwid=NEW"});
    EXPECT_EQ(
        r, c.message.empty()
               ? (result{"", "", 0})
               : (result{"", program() + ": " + with_dir(c.message, dir.path()),
                         c.status}))
        << c.injection;
    EXPECT_EQ(slurp(target), c.bytes) << c.injection;
    EXPECT_EQ(std::filesystem::read_symlink(link), "real.txt");
    EXPECT_EQ(describe_all(dir.path()).size(), 2u) << c.injection;
  }
}

// Which of a run's calls of `call` with `args`, counted from 1 as strace's
// when= counts them, is the first (or, with `last`, the last) whose line
// holds `text`; 0 when none does. The run is traced on a copy of the
// sample named Kelvaron.txt in a directory of its own.
int call_number(const std::string &call, const std::string &text, bool last,
                const std::vector<std::string> &args) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string trace = dir.path() + "/trace";
  std::vector<std::string> words = {"strace",        "-o",      trace, "-e",
                                    "trace=" + call, program(), "-H",  path};
  words.insert(words.end(), args.begin(), args.end());
  EXPECT_EQ(run_command(words).status, 0);
  std::ifstream in(trace);
  int number = 0, found = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(call + "("))
      continue;
    ++number;
    if (line.find(text) != std::string::npos && (last || found == 0))
      found = number;
  }
  return found;
}

// The look at the file by name in its directory, before it is opened, and
// the last one, before the rename.
const std::string look_by_name = ", \"Kelvaron.txt\", ";

// What the run looked at is swapped for a FIFO or a device before it opens
// it (strace holds the look for three seconds): refused on the descriptor,
// nothing read from it and nothing written.
TEST(set_targets, file_swapped_after_the_look_is_refused) {
  if (!can_trace() || geteuid() != 0)
    GTEST_SKIP() << "needs root and strace, natively, without a sanitizer";
  scratch_mount mount("size=1m");
  NEED_TMPFS(mount);
  const int look = call_number("newfstatat", look_by_name, false, {"hwid=NEW"});
  ASSERT_GT(look, 0);
  const struct {
    const char *name;
    std::function<void(const std::string &path)> make;
    std::string refusal;
  } cases[] = {
      {"FIFO",
       [](const std::string &path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
       },
       "it is a FIFO"},
      {"character device",
       [](const std::string &path) {
         ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       "it is a character device"},
  };
  int row = 0;
  for (const auto &c : cases) {
    const std::string dir = mount.path() + "/" + std::to_string(row++);
    std::filesystem::create_directory(dir);
    const std::string path = dir + "/Kelvaron.txt";
    write_file(path, sample_bytes);
    started_run writer(
        {"strace", "-o", "/dev/null", "-e",
         "inject=newfstatat:delay_exit=3000000:when=" + std::to_string(look),
         program(), "-H", path, "hwid=NEW"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.make(dir + "/swapped");
    // Open for reading and writing, which Linux allows a FIFO without a
    // partner, and holding a line: a run that read it would take it.
    const int fd =
        open((dir + "/swapped").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.name;
    const bool fifo = c.refusal == "it is a FIFO";
    if (fifo) {
      ASSERT_EQ(write(fd, "0\t:x\r\n", 6), 6);
    }
    std::filesystem::rename(dir + "/swapped", path);
    const auto swapped = describe_all(dir);
    EXPECT_EQ(writer.finish(),
              (result{"",
                      program() + ": refused '" + path + "': " + c.refusal +
                          "; only a regular file is replaced\n",
                      1}))
        << c.name;
    EXPECT_EQ(describe_all(dir), swapped) << c.name;
    char left[16];
    if (fifo) {
      EXPECT_EQ(read(fd, left, sizeof left), 6);
    }
    close(fd);
  }
}

// The last look before the rename fails: the run says so, and does not
// take it for another program's change.
TEST(set_targets, failing_last_look_is_reported_as_such) {
  if (!can_trace())
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const int last_look =
      call_number("newfstatat", look_by_name, true, {"hwid=NEW"});
  ASSERT_GT(last_look, 0);
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const result r = run_command(
      {"strace", "-o", "/dev/null", "-e",
       "inject=newfstatat:error=EIO:when=" + std::to_string(last_look),
       program(), "-H", path, "hwid=NEW"});
  EXPECT_EQ(r, (result{"",
                       program() +
                           ": Could not write data file, failed to look up '" +
                           path + "': Input/output error\n",
                       3}));
  EXPECT_EQ(slurp(path), sample_bytes);
  EXPECT_EQ(describe_all(dir.path()).size(), 1u);
}

// Writes a byte of `path` in place, to the same size, and puts its access
// and modification times back.
void rewrite_keeping_times(const std::string &path) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "1";
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Another program, which takes no lock, changes the file while the run
// flushes its temporary file (strace holds that fsync for two seconds):
// the run writes nothing and says so, and the other program's file stays.
// An open for writing breaks the run's lease, and waits until the run
// gives it up.
TEST(set_targets, file_changed_by_another_program_during_the_run) {
  if (!can_trace())
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const struct {
    const char *name;
    std::function<void(const std::string &path)> change;
    bool opens; // opens the file for writing
  } cases[] = {
      {"replaced, as an editor saves",
       [](const std::string &path) {
         write_file(path + ".new", "0\t:EDITOR\r\n");
         std::filesystem::rename(path + ".new", path);
       },
       false},
      {"written in place",
       [](const std::string &path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "9\t:x\r\n";
       },
       true},
      {"removed",
       [](const std::string &path) { std::filesystem::remove(path); }, false},
      {"rewritten in place, to the same size",
       [](const std::string &path) {
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         std::fstream(path, std::ios::binary | std::ios::in | std::ios::out)
             << "1";
       },
       true},
      // As cp -p or touch -r leave it: only the change time tells, where
      // no lease shows the open.
      {"rewritten in place, to the same size, its times put back",
       [](const std::string &path) {
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         rewrite_keeping_times(path);
       },
       true},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    started_run writer({"strace", "-o", "/dev/null", "-e",
                        "inject=fsync:delay_exit=2000000:when=1", program(),
                        "-H", path, "hwid=NEW"});
    // The temporary file shows that the run is at its flush.
    bool at_flush = false;
    for (int i = 0; i < 1000 && !at_flush; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      at_flush = describe_all(dir.path()).size() > 1;
    }
    EXPECT_TRUE(at_flush) << c.name;
    c.change(path);
    const std::string changed = describe(path);
    EXPECT_EQ(writer.finish(),
              (result{"",
                      program() + ": Could not write data file, another " +
                          (c.opens ? "program opened '" + path +
                                         "' for writing during the run"
                                   : "program changed '" + path +
                                         "' during the run") +
                          "; nothing was written\n",
                      3}))
        << c.name;
    // The other program's change stays, and no temporary file.
    EXPECT_EQ(describe(path), changed) << c.name;
    auto left = describe_all(dir.path());
    left.erase("Kelvaron.txt");
    EXPECT_TRUE(left.empty()) << c.name;
  }
}

// The name of the run's temporary file in `dir`, once it shows (for up to
// ten seconds), or "".
std::string temporary_in(const std::string &dir) {
  for (int i = 0; i < 2000; ++i) {
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      if (name.find(".kelvaron_set-") != std::string::npos)
        return entry.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

// A rewrite in place, to the same size and its times put back, within the
// second of the file's last change: only the change time's nanoseconds
// tell, where no lease shows the open (a lease would hold the rewrite past
// the second). Tried until the file's making and the rewrite fall within
// one second of the file system's clock.
TEST(set_targets, file_rewritten_within_the_second_of_its_last_change) {
  if (!can_trace() || geteuid() != 0 || !setpriv_takes("--bounding-set=-lease"))
    GTEST_SKIP() << "needs root, setpriv and strace, natively, without a "
                    "sanitizer";
  bool within_a_second = false;
  for (int attempt = 0; attempt < 5 && !within_a_second; ++attempt) {
    // Just past the start of a second.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(1030000000 - now.tv_nsec));
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    struct stat made, rewritten;
    ASSERT_EQ(stat(path.c_str(), &made), 0);
    started_run writer(without_lease({"strace", "-o", "/dev/null", "-e",
                                      "inject=fsync:delay_exit=2000000:when=1",
                                      program(), "-H", path, "hwid=NEW"}));
    ASSERT_FALSE(temporary_in(dir.path()).empty());
    rewrite_keeping_times(path);
    ASSERT_EQ(stat(path.c_str(), &rewritten), 0);
    const result r = writer.finish();
    if (rewritten.st_ctim.tv_sec != made.st_ctim.tv_sec)
      continue;
    within_a_second = true;
    ASSERT_NE(rewritten.st_ctim.tv_nsec, made.st_ctim.tv_nsec);
    EXPECT_EQ(r, (result{"",
                         program() +
                             ": Could not write data file, another program "
                             "changed '" +
                             path + "' during the run; nothing was written\n",
                         3}));
    EXPECT_EQ(slurp(path), "1" + sample_bytes.substr(1));
    EXPECT_EQ(describe_all(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(within_a_second);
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

// A caller may start the run with SIGALRM blocked, a mask that exec
// keeps: the wait still ends when -w says.
TEST(set_targets, lock_wait_ends_with_the_alarm_signal_blocked) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const int held = hold_lock(dir.path());
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, &old), 0);
  started_run writer(program_with({"-w", "1", "-H", path, "hwid=NEW"}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  const std::string message =
      program() +
      ": Could not write data file, another process still holds the lock of "
      "'" +
      dir.path() + "' after 1 s; nothing was written\n";
  EXPECT_TRUE(writer.wait_for_error(message));
  // A run that waits on gets the lock now, and writes.
  close(held);
  EXPECT_EQ(writer.finish(), (result{"", message, 3}));
  EXPECT_EQ(slurp(path), sample_bytes);
  EXPECT_EQ(describe_all(dir.path()).size(), 1u);
}

// A file that another program creates while the run renames its new file
// into place (strace holds the rename for three seconds) is not replaced.
TEST(set_targets, file_created_by_another_program_at_the_rename) {
  if (!can_trace())
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  temp_dir dir;
  const std::string path = dir.path() + "/Kelvaron.txt";
  started_run writer({"strace", "-o", "/dev/null", "-e",
                      "inject=renameat,renameat2:delay_enter=3000000",
                      program(), "-H", path, "hwid=NEW"});
  ASSERT_FALSE(temporary_in(dir.path()).empty());
  // Past the flush and the look, within the held rename.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  write_file(path, "0\t:OTHER\r\n");
  EXPECT_EQ(writer.finish(),
            (result{"",
                    program() +
                        ": Could not write data file, another program "
                        "changed '" +
                        path + "' during the run; nothing was written\n",
                    3}));
  EXPECT_EQ(slurp(path), "0\t:OTHER\r\n");
  EXPECT_EQ(describe_all(dir.path()).size(), 1u);
}

// Where the file system refuses RENAME_NOREPLACE (EINVAL, injected), a new
// file is still made by a plain rename; the last look then has to keep a
// file that another program created since the run found none (made while
// strace holds the temporary file's flush for two seconds).
TEST(set_targets, new_file_where_the_rename_cannot_refuse_to_replace) {
  if (!can_trace())
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const std::vector<std::string> no_noreplace = {
      "strace", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL"};
  {
    temp_dir dir;
    const std::string path = dir.path() + "/Kelvaron.txt";
    std::vector<std::string> words = no_noreplace;
    words.insert(words.end(), {program(), "-H", path, "hwid=NEW"});
    EXPECT_EQ(run_command(words), (result{"", "", 0}));
    EXPECT_EQ(slurp(path), "0\t:NEW\r\n");
    EXPECT_EQ(describe_all(dir.path()).size(), 1u);
  }
  temp_dir dir;
  const std::string path = dir.path() + "/Kelvaron.txt";
  std::vector<std::string> words = no_noreplace;
  words.insert(words.end(), {"-e", "inject=fsync:delay_exit=2000000:when=1",
                             program(), "-H", path, "hwid=NEW"});
  started_run writer(words);
  ASSERT_FALSE(temporary_in(dir.path()).empty());
  write_file(path, "0\t:OTHER\r\n");
  EXPECT_EQ(writer.finish(),
            (result{"",
                    program() +
                        ": Could not write data file, another program "
                        "changed '" +
                        path + "' during the run; nothing was written\n",
                    3}));
  EXPECT_EQ(slurp(path), "0\t:OTHER\r\n");
  EXPECT_EQ(describe_all(dir.path()).size(), 1u);
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "KELVARON_SET");
}
