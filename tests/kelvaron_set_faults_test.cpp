// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of kelvaron_set under faults: a full or read-only file
// system, a run killed or failing at each system call, the order of its
// calls that a power cut needs, its lock and concurrent runs, and other
// programs that change the file during a run. Each asserts the status, the
// message and what is on disk afterwards.

#include "kelvaron_set_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(set, full_file_system_leaves_the_old_file) {
  scratch_mount mount("size=8k");
  NEED_TMPFS(mount);
  const std::string path = mount.path() + "/Kelvaron.txt";
  const std::string old_bytes = sample_bytes + std::string(3000, 'x') + "\r\n";
  write_file(path, old_bytes);
  const result r = run({"-H", path, "3=" + std::string(6000, 'v')});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, program() +
                       ": Could not write data file, there is no room for a "
                       "new version of '" +
                       path +
                       "' beside the old one and any previous version: No "
                       "space left on device; nothing was changed\n");
  EXPECT_EQ(slurp(path), old_bytes);
  EXPECT_EQ(leftovers_beside(mount.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// Where a previous version takes the room, the message names the option
// that frees it, which then works; without one it is not named.
TEST(set, full_file_system_names_drop_previous) {
  scratch_mount mount("size=8k");
  NEED_TMPFS(mount);
  const std::string path = mount.path() + "/Kelvaron.txt";
  write_file(path, sample_bytes);
  write_file(mount.path() + "/" + previous_version_name("Kelvaron.txt"),
             sample_bytes);
  const result r = run({"-H", path, "hwid=NEW"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err.ends_with(
      "; nothing was changed (--drop-previous makes room: it removes the "
      "previous version, the way back)\n"))
      << r.err;
  EXPECT_EQ(slurp(path), sample_bytes);
  EXPECT_EQ(run({"-H", path, "--drop-previous", "hwid=NEW"}),
            (result{"", "", 0}));
  EXPECT_EQ(slurp(path), new_sample);
}

// A full file system or a full quota, said by the temporary file's write
// or, with delayed allocation, only by its flush (strace injects each, on
// the run's first write and first flush, the temporary's): each is no room,
// and the file stays as it was.
TEST(set, no_room_from_a_write_or_a_flush_leaves_the_old_file) {
  NEED_TRACE();
  for (const char *call : {"write", "fsync"}) {
    for (const auto &[errnum, text] :
         {std::pair{"ENOSPC", "No space left on device"},
          std::pair{"EDQUOT", "Disk quota exceeded"}}) {
      temp_dir dir;
      const std::string path = dir.file("Kelvaron.txt", sample_bytes);
      const std::string injection =
          std::string("inject=") + call + ":error=" + errnum + ":when=1";
      EXPECT_EQ(
          run_command({"strace", "-o", "/dev/null", "-e", injection, program(),
                       "-H", path, "hwid=NEW"}),
          (result{"",
                  program() +
                      ": Could not write data file, there is no room "
                      "for a new version of '" +
                      path + "' beside the old one and any previous version: " +
                      text + "; nothing was changed\n",
                  3}))
          << injection;
      EXPECT_EQ(slurp(path), sample_bytes) << injection;
      EXPECT_EQ(others_in(dir.path(), "Kelvaron.txt"),
                std::vector<std::string>{})
          << injection;
    }
  }
}

TEST(set, read_only_file_system_leaves_the_old_file) {
  scratch_mount mount("size=64k");
  NEED_TMPFS(mount);
  const std::string path = mount.path() + "/Kelvaron.txt";
  write_file(path, sample_bytes);
  ASSERT_EQ(system(("mount -o remount,ro " + mount.path()).c_str()), 0);
  const result r = run({"-H", path, "hwid=x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, program() +
                       ": Could not write data file, failed to create "
                       "a file beside '" +
                       path + "': Read-only file system\n");
  EXPECT_EQ(slurp(path), sample_bytes);
}

// Runs, all at once, a writer for each path in `paths`, the i-th setting key
// 100 + i, and checks that the file at `path` holds every update.
void expect_no_update_lost(const std::string &path,
                           const std::vector<std::string> &paths) {
  std::vector<pid_t> children;
  for (size_t i = 0; i < paths.size(); ++i) {
    children.push_back(start_command(
        program_with({"-H", paths[i],
                      std::to_string(100 + i) + "=value " + std::to_string(i)}),
        [] { setenv("KELVARON_VALGRIND_LOG", "/dev/null", 1); }));
  }
  for (pid_t pid : children)
    EXPECT_EQ(wait_for_exit(pid), 0);
  const std::string bytes = slurp(path);
  EXPECT_EQ(bytes.substr(0, sample_bytes.size()), sample_bytes);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string line =
        std::to_string(100 + i) + "\t:value " + std::to_string(i) + "\r\n";
    EXPECT_NE(bytes.find(line), std::string::npos) << line;
  }
}

// Writers take turns on the lock: no update is lost.
TEST(set, concurrent_runs_lose_no_update) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  expect_no_update_lost(path, std::vector<std::string>(16, path));
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// The turns are the file's, wherever a symbolic link to it lies: a writer
// through a link in another directory and one through the file's own path
// take turns too.
TEST(set, runs_through_a_link_and_the_file_lose_no_update) {
  temp_dir dir, link_dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string link = link_dir.path() + "/Kelvaron.txt";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i)
    paths.push_back(i % 2 == 0 ? link : path);
  expect_no_update_lost(path, paths);
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
  EXPECT_EQ(leftovers_beside(link_dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// Killed at each system call it makes, the run leaves the old file or the
// new one, whole; the next run succeeds and leaves no temporary file.
TEST(set, killed_at_any_system_call_leaves_a_whole_file) {
  NEED_TRACE();
  const std::string new_bytes = sample_with_hwid("NEW");
  int killed = 0;
  for (const char *call :
       {"openat", "newfstatat", "read", "flock", "getdents64", "write",
        "fchmod", "fchown", "flistxattr", "fsync", "close", "renameat",
        "renameat2", "fcntl", "unlinkat"}) {
    for (int when = 1; when <= 6; ++when) {
      temp_dir dir;
      const std::string path = dir.file("Kelvaron.txt", sample_bytes);
      const result r =
          run_command({"strace", "-f", "-o", "/dev/null", "-e",
                       "inject=" + std::string(call) +
                           ":signal=KILL:when=" + std::to_string(when),
                       program(), "-H", path, "hwid=NEW"});
      killed += r.status == 128 + SIGKILL;
      const std::string left = slurp(path);
      EXPECT_TRUE(left == sample_bytes || left == new_bytes)
          << call << " #" << when;
      EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}))
          << call << " #" << when;
      EXPECT_EQ(slurp(path), new_bytes) << call << " #" << when;
      EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
                std::vector<std::string>{})
          << call << " #" << when;
    }
  }
  EXPECT_GT(killed, 20); // the injections did hit
}

// Failing at each time it makes each call, the run leaves the old file or
// the new one, whole. A failure of a step of the writing (a write, a mode
// or owner, a flush or the close of the temporary file, its rename, the
// directory's flush) fails the run, which says so, and before the rename
// leaves the old file; other failures may be survived. The next run
// succeeds and leaves no temporary file.
TEST(set, failing_system_call_is_reported_and_leaves_a_whole_file) {
  NEED_TRACE();
  const std::string new_bytes = sample_with_hwid("NEW");
  const std::string calls =
      "write,fchmod,fchown,?fchown32,fsync,fdatasync,close,rename,renameat,"
      "renameat2";
  temp_dir trace_dir;
  const std::string trace = trace_dir.path() + "/trace";
  std::map<std::string, int> made;
  {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    ASSERT_EQ(run_command({"strace", "-o", trace, "-e", "trace=" + calls,
                           program(), "-H", path, "hwid=NEW"})
                  .status,
              0);
    // Each line a call, but for signals and the exit.
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("---") && line.find('(') != std::string::npos)
        ++made[line.substr(0, line.find('('))];
    }
  }
  // Which kinds of step were made to fail: a flush, say, stands for fsync
  // and fdatasync alike.
  std::map<std::string, int> failed_steps;
  const std::regex created(
      R"re(^openat\(.*"([^"]*)", [A-Z_|]*O_CREAT.*\) = (\d+))re");
  for (const auto &[call, times] : made) {
    for (int when = 1; when <= times; ++when) {
      const std::string what = call + " #" + std::to_string(when);
      temp_dir dir;
      const std::string path = dir.file("Kelvaron.txt", sample_bytes);
      const std::string previous =
          dir.file(previous_version_name("Kelvaron.txt"), "0\t:older\r\n");
      const result r = run_command(
          {"strace", "-o", trace, "-e",
           "inject=" + call + ":error=EIO:when=" + std::to_string(when),
           program(), "-H", path, "hwid=NEW"});
      // The new version's temporary file, the first one created, and
      // whether the failed call came after the exchange put it in place.
      std::string temporary, injected;
      bool exchanged = false, after_exchange = false;
      std::ifstream in(trace);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (temporary.empty() && std::regex_search(line, m, created))
          temporary = m[1];
        if (line.find("RENAME_EXCHANGE) = 0") != std::string::npos)
          exchanged = true;
        if (line.find("(INJECTED)") != std::string::npos) {
          injected = line;
          after_exchange = exchanged;
        }
      }
      ASSERT_FALSE(injected.empty()) << what;
      const bool flush = call == "fsync" || call == "fdatasync";
      const std::string left = slurp(path);
      EXPECT_TRUE(left == sample_bytes || left == new_bytes) << what;
      // The previous version is the one before the file's, or none: the
      // older one came back where nothing changed.
      const std::string kept = std::filesystem::exists(previous)
                                   ? slurp(previous)
                                   : std::string("(none)");
      EXPECT_TRUE(left == sample_bytes
                      ? kept == "0\t:older\r\n"
                      : kept == sample_bytes || kept == "(none)")
          << what << ": " << kept;
      // After the exchange, the old file, at the temporary's name, is made
      // readable by its owner alone and takes the previous version's.
      const bool keeping_old =
          after_exchange && (call == "fchmod" || call.starts_with("rename"));
      if (keeping_old) {
        ++failed_steps["keep"];
        EXPECT_EQ(r, (result{"",
                             program() +
                                 ": the change is in place, but keeping the "
                                 "old file of '" +
                                 path +
                                 "' as its previous version failed: "
                                 "Input/output error; it is '" +
                                 temporary +
                                 "' beside it, which the next run keeps as "
                                 "the previous version\n",
                             4}))
            << what;
        EXPECT_EQ(left, new_bytes) << what;
        EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
                  std::vector<std::string>{temporary})
            << what;
      } else if (after_exchange && flush) {
        ++failed_steps["flush"];
        EXPECT_EQ(r, (result{"",
                             program() + ": the change is in place, but "
                                         "flushing the directory failed: "
                                         "Input/output error; it may not "
                                         "survive a power cut\n",
                             4}))
            << what;
        EXPECT_EQ(left, new_bytes) << what;
      } else if (!after_exchange && r.status != 0 && r.status != 127) {
        // (127: the loader's own close failed, before main.)
        // 32-bit Arm names its chown with 32-bit IDs fchown32.
        ++failed_steps[flush                        ? "flush"
                       : call.starts_with("rename") ? "rename"
                       : call == "fchown32"         ? "fchown"
                                                    : call];
        // Before the exchange, nothing changed, the record neither.
        EXPECT_EQ(r.status, 3) << what << ": " << injected;
        EXPECT_TRUE(r.err.starts_with(program() + ": ") &&
                    r.err.ends_with(": Input/output error\n"))
            << what << ": " << r.err;
        EXPECT_EQ(left, sample_bytes) << what;
        EXPECT_FALSE(std::filesystem::exists(
            dir.path() + "/" + written_record_name("Kelvaron.txt")))
            << what;
      } else {
        EXPECT_TRUE(r.status == 0 ? left == new_bytes : !r.err.empty())
            << what << ": " << injected;
      }
      if (!keeping_old) {
        EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
                  std::vector<std::string>{})
            << what;
      }
      // The next run finishes what was left: the file is new, and its
      // previous version the one before, whatever failed.
      EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0})) << what;
      EXPECT_EQ(slurp(path), new_bytes) << what;
      EXPECT_EQ(slurp(previous), sample_bytes) << what;
      EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
                std::vector<std::string>{})
          << what;
    }
  }
  // The injections did hit each step.
  for (const char *step :
       {"write", "fchmod", "fchown", "flush", "close", "rename", "keep"})
    EXPECT_GT(failed_steps[step], 0) << step;
}

// The order that makes a power cut safe: the temporary file is written and
// flushed before the renames, the directory is flushed after them, and the
// data file itself is never opened for writing, and opened once: all that
// is known of it comes from one descriptor. It is read and exchanged by
// name in the locked directory.
TEST(set, system_calls_come_in_a_safe_order) {
  NEED_TRACE();
  temp_dir dir, trace_dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string trace = trace_dir.path() + "/trace";
  ASSERT_EQ(run_command({"strace", "-o", trace, "-e",
                         "trace=openat,write,fsync,rename,renameat,renameat2,"
                         "close",
                         program(), "-H", path, "hwid=NEW"})
                .status,
            0);
  std::ifstream in(trace);
  std::string line;
  std::string temporary_fd, directory_fd, temporary, record_temporary;
  bool written = false, flushed = false, recorded = false, renamed = false,
       directory_flushed = false;
  size_t renames = 0;
  int data_file_opens = 0;
  const std::regex open_call(
      R"re(^openat\((AT_FDCWD|\d+), "([^"]*)", ([A-Z_|]+).*\) = (\d+))re");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, open_call)) {
      const std::string at = m[1], opened = m[2], flags = m[3];
      if (opened == path || opened == "Kelvaron.txt") {
        EXPECT_EQ(flags.find("O_RDONLY"), 0u) << line;
        // What the path holds now may be a FIFO or a link put there since
        // the look.
        EXPECT_NE(flags.find("O_NONBLOCK"), std::string::npos) << line;
        EXPECT_NE(flags.find("O_NOFOLLOW"), std::string::npos) << line;
        ++data_file_opens;
      }
      // The first is the lock's, which is flushed; later ones list it.
      if (flags.find("O_DIRECTORY") != std::string::npos &&
          opened == dir.path() && directory_fd.empty())
        directory_fd = m[4];
      if (flags.find("O_CREAT") != std::string::npos) {
        EXPECT_EQ(at, directory_fd) << line;
        // A new file of this run's own, never one planted under its name.
        EXPECT_NE(flags.find("O_EXCL"), std::string::npos) << line;
        // The new version first, then the record of the write.
        if (temporary.empty()) {
          temporary = opened;
          temporary_fd = m[4];
        } else {
          EXPECT_TRUE(flushed) << line;
          record_temporary = opened;
        }
      }
    } else if (!temporary_fd.empty() &&
               line.starts_with("write(" + temporary_fd + ",") && !flushed) {
      written = true;
    } else if (!temporary_fd.empty() &&
               line.starts_with("fsync(" + temporary_fd + ")") && !flushed) {
      EXPECT_TRUE(written && renames == 0) << line;
      flushed = true;
    } else if (line.starts_with("rename")) {
      // The record of the write put in place; the older previous version
      // set aside (there is none here); the flushed temporary exchanged
      // with the file; and the old file, now at the temporary's name,
      // renamed to the previous version's.
      const std::string d = directory_fd;
      const std::string previous =
          "\"" + previous_version_name("Kelvaron.txt") + "\"";
      const std::string expected[] = {
          "renameat(" + d + ", \"" + record_temporary + "\", " + d + ", \"" +
              written_record_name("Kelvaron.txt") + "\") = 0",
          "renameat2(" + d + ", " + previous + ", " + d +
              ", \".Kelvaron.txt.kelvaron_set-",
          "renameat2(" + d + ", \"" + temporary + "\", " + d +
              ", \"Kelvaron.txt\", RENAME_EXCHANGE) = 0",
          "renameat(" + d + ", \"" + temporary + "\", " + d + ", " + previous +
              ") = 0",
      };
      ASSERT_LT(renames, std::size(expected)) << line;
      EXPECT_EQ(line.rfind(expected[renames], 0), 0u) << line;
      EXPECT_TRUE(flushed) << line;
      // The record's rename is on the disk before the exchange.
      EXPECT_TRUE(renames < 2 || recorded) << line;
      renamed = ++renames == std::size(expected);
    } else if (!directory_fd.empty() &&
               line.starts_with("fsync(" + directory_fd + ")")) {
      EXPECT_TRUE(renames == 1 || renamed) << line;
      recorded = true;
      directory_flushed = renamed;
    }
  }
  EXPECT_TRUE(written && flushed && recorded && renamed && directory_flushed)
      << written << flushed << recorded << renamed << directory_flushed;
  EXPECT_EQ(data_file_opens, 1);
  EXPECT_EQ(temporary.rfind(".Kelvaron.txt.kelvaron_set-", 0), 0u) << temporary;
  EXPECT_EQ(slurp(path), sample_with_hwid("NEW"));
}

// The flushes of a write over a file that has a previous version, as a
// trace shows them: the temporary file's and the directory's; on FAT the
// file system's first, since a file's directory entry holds where its data
// starts, which only the file's inode writes, and the renamed files'
// entries share a block; and there the older previous version goes only
// after those, with a flush of its own, since a cut within a flush keeps
// FAT's table, which frees its space, before the directory. Elsewhere it
// goes before the directory's flush, and there is no third flush. A
// previous version dropped alone on FAT goes the same way.
TEST(set, flushes_the_file_system_on_fat_only) {
  if (!can_trace() || geteuid() != 0 || !on_path("mkfs.vfat"))
    GTEST_SKIP() << "needs root, strace and mkfs.vfat, natively, without a "
                    "sanitizer";
  temp_dir image_dir, fat;
  const std::string image = image_dir.path() + "/fat.img";
  ASSERT_EQ(system(("truncate -s 4M " + image + " && mkfs.vfat " + image +
                    " >/dev/null 2>&1")
                       .c_str()),
            0);
  // Mode 0644 for every file, as kelvaron_set gives a new one.
  if (system(("mount -o loop,fmask=0133 " + image + " " + fat.path() +
              " 2>/dev/null")
                 .c_str()) != 0)
    GTEST_SKIP() << "needs a loop device and vfat to mount a FAT image";
  const std::unique_ptr<const std::string, void (*)(const std::string *)>
      unmount(&fat.path(), [](const std::string *path) {
        system(("umount " + *path).c_str());
      });
  scratch_mount tmpfs("size=1m");
  NEED_TMPFS(tmpfs);
  for (const auto &[where, on_fat] :
       {std::pair{fat.path(), true}, std::pair{tmpfs.path(), false}}) {
    const std::string path = where + "/Kelvaron.txt";
    write_file(path, sample_bytes);
    ASSERT_EQ(run({"-H", path, "hwid=MID"}).status, 0);
    // The temporary file's flush before the renames; after the record's,
    // the directory's; after the others, on FAT the file system's, then the
    // directory's, then the older previous version's removal and its flush.
    std::vector<std::string> flushes_after;
    bool renamed = false;
    for (const std::string &call :
         calls_made("fsync,syncfs,rename,renameat,renameat2,unlinkat",
                    {"-H", path, "hwid=NEW"})) {
      if (call.starts_with("rename"))
        renamed = true;
      else if (renamed)
        flushes_after.push_back(call);
    }
    EXPECT_EQ(flushes_after,
              on_fat ? (std::vector<std::string>{"fsync", "syncfs", "fsync",
                                                 "unlinkat", "fsync"})
                     : (std::vector<std::string>{"fsync", "unlinkat", "fsync"}))
        << where;
    EXPECT_EQ(slurp(path), sample_with_hwid("NEW")) << where;
    EXPECT_EQ(slurp(where + "/" + previous_version_name("Kelvaron.txt")),
              sample_with_hwid("MID"))
        << where;
    // Dropped alone, on FAT the previous version is renamed to a
    // temporary's name, and removed only once the rename is on the disk;
    // then the record goes, with a flush of its own.
    EXPECT_EQ(calls_made("fsync,syncfs,renameat2,unlinkat",
                         {"-H", path, "--drop-previous"}),
              on_fat ? (std::vector<std::string>{"renameat2", "syncfs", "fsync",
                                                 "unlinkat", "fsync",
                                                 "unlinkat", "fsync"})
                     : (std::vector<std::string>{"unlinkat", "fsync",
                                                 "unlinkat", "fsync"}))
        << where;
    EXPECT_EQ(others_in(where, "Kelvaron.txt"), std::vector<std::string>{})
        << where;
  }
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
  // A name too long to take the previous version's whole keeps none: cut,
  // two files' names could lead to one.
  EXPECT_EQ(others_in(dir.path(), name), std::vector<std::string>{});
  EXPECT_EQ(run({"-H", path, "-u"}),
            (result{"",
                    program() + ": '" + path +
                        "' has no previous version: its name is too long to "
                        "take one; nothing was changed\n",
                    1}));
  // The longest name that takes it whole: 232 bytes, 255 with it.
  const std::string longest(232, 'p');
  write_file(dir.path() + "/" + longest, sample_bytes);
  EXPECT_EQ(run({"-H", dir.path() + "/" + longest, "hwid=NEW"}),
            (result{"", "", 0}));
  EXPECT_EQ(slurp(dir.path() + "/" + previous_version_name(longest)),
            sample_bytes);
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
    EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
              std::vector<std::string>{});
  }
}

// A wait whose ticks cannot be set (the SIGALRM handler or the timer,
// failed by injection) ends at once, rather than wait in flock until the
// lock is free: the lock is let go only once the run has ended, or has
// begun to wait for it.
TEST(set_targets, held_lock_without_ticks_fails_at_once) {
  NEED_TRACE();
  for (const std::string call : {"rt_sigaction", "setitimer"}) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    const int held = hold_lock(dir.path());
    temp_dir trace_dir;
    const std::string trace = trace_dir.path() + "/trace";
    started_run writer({"strace", "-o", trace, "-e", "trace=flock," + call,
                        "-e", "inject=" + call + ":error=EINVAL:when=1",
                        program(), "-w", "5", "-H", path, "hwid=NEW"});
    // Ended, or in the blocking flock that follows the one that failed.
    for (int i = 0; i < 2000; ++i) {
      const std::string calls = slurp(trace);
      const size_t first = calls.find("flock(");
      if (calls.find("+++ exited") != std::string::npos ||
          (first != std::string::npos &&
           calls.find("flock(", first + 1) != std::string::npos))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(held);
    EXPECT_EQ(writer.finish(),
              (result{"",
                      program() +
                          ": Could not write data file, failed to lock the "
                          "directory of '" +
                          path + "': Invalid argument\n",
                      3}))
        << call;
    EXPECT_EQ(slurp(path), sample_bytes) << call;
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
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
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
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// A failing system call, injected: the run fails, says why, and the file
// is what the message says it is.
TEST(set_targets, failing_system_calls) {
  NEED_TRACE();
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
      // Only "not supported": any other failure would drop them unseen.
      {"ioctl:error=EIO",
       "Could not write data file, failed to keep the inode flags (chattr) "
       "of 'DIR/real.txt': Input/output error\n",
       sample_bytes, 3},
      {"flistxattr:error=EIO",
       "Could not write data file, failed to keep the ACL and extended "
       "attributes of 'DIR/real.txt': Input/output error\n",
       sample_bytes, 3},
      // Not only a missing file: no link is taken for the file itself.
      {"readlink,readlinkat:error=EIO",
       "Could not read data file, failed to follow the symbolic link "
       "'DIR/Kelvaron.txt': Input/output error\n",
       sample_bytes, 3},
      {last_flush_fails,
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
    EXPECT_EQ(leftovers_beside(dir.path(), "real.txt", {"Kelvaron.txt"}),
              std::vector<std::string>{})
        << c.injection;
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
  NEED_TRACE();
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
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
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

// A run without a lease, held after its temporary file's flush, while
// another program rewrites the file at `path` in `dir` that way: what the
// run said, and the file as the rewrite left it.
struct run_beside_a_rewrite {
  result said;
  struct stat rewritten;
};
run_beside_a_rewrite run_while_rewritten(const std::string &dir,
                                         const std::string &path) {
  started_run writer(without_lease({"strace", "-o", "/dev/null", "-e",
                                    "inject=fsync:delay_exit=2000000:when=1",
                                    program(), "-H", path, "hwid=NEW"}));
  EXPECT_FALSE(temporary_in(dir).empty());
  rewrite_keeping_times(path);
  run_beside_a_rewrite run{};
  EXPECT_EQ(stat(path.c_str(), &run.rewritten), 0);
  run.said = writer.finish();
  return run;
}

// The run refused, and left the rewrite as it was and nothing beside it.
void expect_the_rewrite_kept(const result &said, const std::string &dir,
                             const std::string &path) {
  EXPECT_EQ(said, (result{"", changed_message(path), 3}));
  EXPECT_EQ(slurp(path), "1" + sample_bytes.substr(1));
  EXPECT_EQ(leftovers_beside(dir, "Kelvaron.txt"), std::vector<std::string>{});
}

// Another program, which takes no lock, changes the file while the run
// flushes its temporary file (strace holds that fsync for two seconds):
// the run writes nothing and says so, and the other program's file stays.
// An open for writing breaks the run's lease, and waits until the run
// gives it up.
TEST(set_targets, file_changed_by_another_program_during_the_run) {
  NEED_TRACE();
  const struct {
    const char *name;
    std::function<void(const std::string &path)> change;
    bool opens; // opens the file for writing
  } cases[] = {
      {"replaced, as an editor saves", save_as_an_editor_does, false},
      {"written in place", append_in_place, true},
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
    EXPECT_EQ(
        writer.finish(),
        (result{"", c.opens ? opened_message(path) : changed_message(path), 3}))
        << c.name;
    // The other program's change stays, and no temporary file.
    EXPECT_EQ(describe(path), changed) << c.name;
    EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
              std::vector<std::string>{})
        << c.name;
  }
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
    sleep_past_the_start_of_a_second();
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    struct stat made;
    ASSERT_EQ(stat(path.c_str(), &made), 0);
    const run_beside_a_rewrite run = run_while_rewritten(dir.path(), path);
    if (run.rewritten.st_ctim.tv_sec != made.st_ctim.tv_sec)
      continue;
    within_a_second = true;
    ASSERT_NE(run.rewritten.st_ctim.tv_nsec, made.st_ctim.tv_nsec);
    expect_the_rewrite_kept(run.said, dir.path(), path);
  }
  EXPECT_TRUE(within_a_second);
}

// The same rewrite a second or more after the file's last change, on a
// file system that keeps times in whole seconds (ext4 with 128-byte
// inodes, as older small images have): no nanoseconds tell there, only
// the change time's seconds.
TEST(set_targets, file_rewritten_where_times_are_whole_seconds) {
  if (!can_trace() || geteuid() != 0 || !setpriv_takes("--bounding-set=-lease"))
    GTEST_SKIP() << "needs root, setpriv and strace, natively, without a "
                    "sanitizer";
  scratch_ext4 ext4("-I 128");
  if (!ext4.mounted())
    GTEST_SKIP() << "needs root to mount an ext4 image";
  const std::string dir = ext4.path() + "/data";
  std::filesystem::create_directory(dir);
  const std::string path = dir + "/Kelvaron.txt";
  write_file(path, sample_bytes);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  struct stat made;
  ASSERT_EQ(stat(path.c_str(), &made), 0);
  ASSERT_EQ(made.st_ctim.tv_nsec, 0);
  // Past the second of the file's making, so that the rewrite falls in a
  // later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  expect_the_rewrite_kept(run_while_rewritten(dir, path).said, dir, path);
}

// A file that another program creates while the run renames its new file
// into place (strace holds the rename for three seconds) is not replaced.
TEST(set_targets, file_created_by_another_program_at_the_rename) {
  NEED_TRACE();
  temp_dir dir;
  const std::string path = dir.path() + "/Kelvaron.txt";
  started_run writer({"strace", "-o", "/dev/null", "-e",
                      "inject=renameat,renameat2:delay_enter=3000000",
                      program(), "-H", path, "hwid=NEW"});
  ASSERT_FALSE(temporary_in(dir.path()).empty());
  // Past the flush and the look, within the held rename.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  write_file(path, "0\t:OTHER\r\n");
  EXPECT_EQ(writer.finish(), (result{"", changed_message(path), 3}));
  EXPECT_EQ(slurp(path), "0\t:OTHER\r\n");
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// Where the file system refuses RENAME_NOREPLACE (EINVAL, injected), a new
// file is still made by a plain rename; the last look then has to keep a
// file that another program created since the run found none (made while
// strace holds the temporary file's flush for two seconds).
TEST(set_targets, new_file_where_the_rename_cannot_refuse_to_replace) {
  NEED_TRACE();
  const std::vector<std::string> no_noreplace = {
      "strace", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL"};
  {
    temp_dir dir;
    const std::string path = dir.path() + "/Kelvaron.txt";
    std::vector<std::string> words = no_noreplace;
    words.insert(words.end(), {program(), "-H", path, "hwid=NEW"});
    EXPECT_EQ(run_command(words), (result{"", "", 0}));
    EXPECT_EQ(slurp(path), "0\t:NEW\r\n");
    EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
              std::vector<std::string>{});
  }
  temp_dir dir;
  const std::string path = dir.path() + "/Kelvaron.txt";
  std::vector<std::string> words = no_noreplace;
  words.insert(words.end(), {"-e", "inject=fsync:delay_exit=2000000:when=1",
                             program(), "-H", path, "hwid=NEW"});
  started_run writer(words);
  ASSERT_FALSE(temporary_in(dir.path()).empty());
  write_file(path, "0\t:OTHER\r\n");
  EXPECT_EQ(writer.finish(), (result{"", changed_message(path), 3}));
  EXPECT_EQ(slurp(path), "0\t:OTHER\r\n");
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

} // namespace
