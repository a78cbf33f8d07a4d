// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// What kelvaron_set's end-to-end tests share: the sample and what a write
// makes of it, what a run leaves in a directory, descriptions of directory
// entries that a failed comparison shows whole, and runs that go on while
// a test acts.
#pragma once

#include "run_program.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline const std::string sample_hwid = "KV-HW-2041-A3";

// The sample, at the path the build gives (the source tree's), or beside
// the installed suite that a ptest run starts in its own directory. A
// suite that cannot read it stops before any test, naming it, rather than
// compare every file with nothing.
inline std::string read_sample() {
  const std::string built = KELVARON_SAMPLE;
  const std::string path =
      std::filesystem::exists(built) ? built : "examples/Kelvaron.txt";
  std::string bytes = slurp(path);
  if (!bytes.starts_with("0\t:" + sample_hwid + "\r\n")) {
    std::fprintf(stderr, "cannot read the sample '%s' (or '%s')\n",
                 built.c_str(), path.c_str());
    std::exit(1);
  }
  return bytes;
}
inline const std::string sample_bytes = read_sample();

// What the sample becomes with HWID set to `value`.
inline std::string sample_with_hwid(const std::string &value) {
  std::string bytes = sample_bytes;
  bytes.replace(3, sample_hwid.size(), value);
  return bytes;
}

inline const std::string new_sample = sample_with_hwid("NEW");

// The fault of a write's last flush, its directory's after the exchange:
// the fsyncs before it are the new file's, the record's (written_record.h)
// and its directory's.
inline constexpr const char *last_flush_fails = "fsync:error=EIO:when=4";

// The entries of `dir` beside the file `name`, its previous version, the
// record of the last write and `also_there` (other names the test itself
// put there): what a run left behind. Every test that a run leaves nothing
// beside the file asks this; what the previous version and the record hold
// is the undo tests' to say.
inline std::vector<std::string>
leftovers_beside(const std::string &dir, const std::string &name,
                 const std::vector<std::string> &also_there = {}) {
  std::vector<std::string> left = others_in(dir, name);
  std::erase_if(left, [&](const std::string &found) {
    return found == previous_version_name(name) ||
           found == written_record_name(name) ||
           std::ranges::find(also_there, found) != also_there.end();
  });
  return left;
}

// Everything about one directory entry that a run must keep or change on
// purpose, as text that a failed comparison shows whole.
inline std::string describe(const std::string &path) {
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
// Not the record of the last write, whose digests the undo tests judge.
inline std::map<std::string, std::string> describe_all(const std::string &dir) {
  std::map<std::string, std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".kelvaron_set-written"))
      continue;
    found[entry.path().filename()] = describe(entry.path());
    // Not through a link: is_directory() follows one, and throws on a loop.
    if (!entry.is_symlink() && entry.is_directory()) {
      for (const auto &[name, text] : describe_all(entry.path()))
        found[entry.path().filename().string() + "/" + name] = text;
    }
  }
  return found;
}

// The description of the file at `path`, all it is, as its previous
// version is once a write replaces it: readable by its owner alone, as a
// chmod to its owner's bits makes it, its ACL's mask with them. The file
// gets its mode back after the look.
inline std::string described_as_previous(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 ||
      chmod(path.c_str(), info.st_mode & 0700) != 0)
    return "cannot be narrowed";
  const std::string narrowed = describe(path);
  chmod(path.c_str(), info.st_mode & 07777);
  return narrowed;
}

// The description of `path` with its bytes replaced by `bytes`.
inline std::string with_bytes(std::string description,
                              const std::string &bytes) {
  const size_t at = description.find(" bytes ");
  return description.substr(0, at) + " bytes " + testing::PrintToString(bytes);
}

inline std::string with_dir(std::string text, const std::string &dir) {
  for (size_t at; (at = text.find("DIR")) != std::string::npos;)
    text.replace(at, 3, dir);
  return text;
}

inline void make_sample(const std::string &dir, const std::string &name,
                        int mode, uid_t uid, gid_t gid) {
  const std::string path = dir + "/" + name;
  write_file(path, sample_bytes);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
}

inline void run_or_fail(const std::string &shell) {
  ASSERT_EQ(system(shell.c_str()), 0) << shell;
}

// A run that goes on while the test acts, with `prepare` run in the child
// before the exec, after the redirections: its output goes to files in a
// directory of its own.
class started_run {
public:
  explicit started_run(const std::vector<std::string> &words,
                       const std::function<void()> &prepare = {})
      : pid_(start_command(words, [this, &prepare] {
          files_.redirect();
          if (prepare)
            prepare();
        })) {}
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
  pid_t pid() const { return pid_; }
  // What it has written to standard output so far.
  std::string out() const { return slurp(files_.path("out")); }

private:
  output_files files_;
  pid_t pid_;
};

// The path of a run's temporary file in `dir` now, or "".
inline std::string temporary_now_in(const std::string &dir) {
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.find(".kelvaron_set-") != std::string::npos &&
        !name.ends_with("-previous") && !name.ends_with("-written"))
      return entry.path();
  }
  return "";
}

// The path of the run's temporary file in `dir`, once it shows (for up to
// ten seconds), or "".
inline std::string temporary_in(const std::string &dir) {
  for (int i = 0; i < 2000; ++i) {
    if (std::string found = temporary_now_in(dir); !found.empty())
      return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

// Sleeps until just past the start of a second of the system's clock, so
// that a test's quick steps after it fall within one second.
inline void sleep_past_the_start_of_a_second() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(1030000000 - now.tv_nsec));
}

// Skips a test that traces the program where strace cannot.
#define NEED_TRACE()                                                           \
  if (!can_trace())                                                            \
  GTEST_SKIP() << "needs strace, natively, without a sanitizer"

// The program, under strace with `injections` (each "-e inject=..."), with
// `args`.
inline std::vector<std::string>
traced(const std::vector<std::string> &injections,
       const std::vector<std::string> &args) {
  std::vector<std::string> words = {"strace", "-o", "/dev/null"};
  for (const std::string &injection : injections)
    words.insert(words.end(), {"-e", "inject=" + injection});
  words.push_back(program());
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The names of the calls of `traced` (strace's -e trace=) that a run
// with `args` makes, in order; the run must succeed.
inline std::vector<std::string>
calls_made(const std::string &traced, const std::vector<std::string> &args) {
  temp_dir trace_dir;
  const std::string trace = trace_dir.path() + "/trace";
  std::vector<std::string> words = {"strace",          "-o",     trace, "-e",
                                    "trace=" + traced, program()};
  words.insert(words.end(), args.begin(), args.end());
  EXPECT_EQ(run_command(words).status, 0);
  std::vector<std::string> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find('(') != std::string::npos)
      calls.push_back(line.substr(0, line.find('(')));
  }
  return calls;
}

// What the run says when another program changed the file at `path`
// during it, or opened it for writing.
inline std::string changed_message(const std::string &path) {
  return program() + ": Could not write data file, another program changed '" +
         path + "' during the run; nothing was written\n";
}

inline std::string opened_message(const std::string &path) {
  return program() + ": Could not write data file, another program opened '" +
         path + "' for writing during the run; nothing was written\n";
}

// Other programs' changes of the file at `path`, which take no lock: a new
// file renamed over it, as an editor saves, and a record appended in
// place, as a shell's >> does.
inline void save_as_an_editor_does(const std::string &path) {
  write_file(path + ".new", "0\t:EDITOR\r\n");
  std::filesystem::rename(path + ".new", path);
}

inline void append_in_place(const std::string &path) {
  std::ofstream(path, std::ios::binary | std::ios::app) << "9\t:x\r\n";
}

// An ext4 file system of the test's own, for what tmpfs lacks (the
// synchronous-update flag, times in whole seconds), made with
// `mkfs_options`: an image on a loop device, mounted as root. Unmounted,
// the device detached and the image removed with it.
class scratch_ext4 {
public:
  explicit scratch_ext4(const std::string &mkfs_options = "") {
    if (geteuid() != 0)
      return;
    const std::string image = image_dir_.path() + "/ext4.img";
    if (system(("truncate -s 16M " + image + " && mkfs.ext4 -q " +
                mkfs_options + " " + image + " >/dev/null 2>&1")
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
