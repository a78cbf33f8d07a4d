// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of kelvaron_set beside the programs that write the same
// file without its lock (an in-place writer, an editor's rename, a shell's
// >>) and as users other than root (tests/test_users.sh makes them): each
// asserts the status, the message and the bytes and metadata on disk
// afterwards.

#include "kelvaron_set_support.h"
#include "kelvaron_set_users.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The mode, owner, ACL and bytes of `path`: what a run keeps or changes.
std::string metadata(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return "absent";
  std::string acl(4096, '\0');
  const ssize_t got = lgetxattr(path.c_str(), "system.posix_acl_access",
                                acl.data(), acl.size());
  acl.resize(got > 0 ? static_cast<size_t>(got) : 0);
  std::ostringstream out;
  out << std::oct << "mode " << (info.st_mode & 07777) << std::dec << " owner "
      << info.st_uid << ":" << info.st_gid << " acl "
      << testing::PrintToString(acl) << " bytes "
      << testing::PrintToString(slurp(path));
  return out.str();
}

// An in-place writer (cp, an editor that writes in place) between its
// truncate and its write, which holds the file open: the run refuses it,
// and the other program's write is whole afterwards.
TEST(set_writers, file_open_for_writing_elsewhere_is_refused) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const result r = run({"-H", path, "hwid=NEW"});
  ASSERT_TRUE(write_all(fd, sample_bytes));
  close(fd);
  EXPECT_EQ(
      r,
      (result{"",
              program() + ": Could not write data file, another program has '" +
                  path + "' open for writing; nothing was written\n",
              3}));
  EXPECT_EQ(slurp(path), sample_bytes);
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// An in-place writer that opens the file while the run flushes (strace
// holds that fsync): its open breaks the run's lease and waits; the run,
// which the lease-break signal must not end, gives the lease up at once
// (its temporary file, held at the unlink, is still there when the open
// returns), writes nothing and says so. The other program's write is whole.
// A caller may start the run with SIGIO blocked, a mask that exec keeps:
// the break still shows.
TEST(set_writers, file_opened_for_writing_during_the_run) {
  NEED_TRACE();
  for (const bool sigio_blocked : {false, true}) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    const std::string foreign = "0\t:FOREIGN\r\n";
    sigset_t io, old;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    ASSERT_EQ(
        pthread_sigmask(sigio_blocked ? SIG_BLOCK : SIG_UNBLOCK, &io, &old), 0);
    started_run writer(traced(
        {"fsync:delay_exit=2000000:when=1", "unlinkat:delay_enter=2000000"},
        {"-H", path, "hwid=NEW"}));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_FALSE(temporary_in(dir.path()).empty()) << sigio_blocked;
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool run_still_at_it = !temporary_now_in(dir.path()).empty();
    ASSERT_GE(fd, 0) << sigio_blocked;
    EXPECT_TRUE(write_all(fd, foreign));
    close(fd);
    EXPECT_EQ(writer.finish(), (result{"", opened_message(path), 3}))
        << sigio_blocked;
    EXPECT_TRUE(run_still_at_it) << sigio_blocked;
    EXPECT_EQ(slurp(path), foreign) << sigio_blocked;
    EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
              std::vector<std::string>{})
        << sigio_blocked;
  }
}

// A dry run, held as it prints (strace holds its write), holds no lease:
// another program's open for writing goes on at once, and the dry run
// prints what it read.
TEST(set_writers, dry_run_holds_no_lease_while_it_prints) {
  NEED_TRACE();
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  started_run dry_run(traced({"write:delay_enter=3000000:when=1"},
                             {"-n", "-H", path, "hwid=NEW"}));
  // It has read the file when its standard output's write is held; the
  // open below would wait on a lease until the run closed the file, after
  // that write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const bool still_printing = dry_run.out().empty();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_all(fd, "9\t:x\r\n"));
  close(fd);
  EXPECT_TRUE(still_printing);
  EXPECT_EQ(dry_run.finish(), (result{"0: 'KV-HW-2041-A3' -> 'NEW'\n", "", 0}));
  EXPECT_EQ(slurp(path), sample_bytes + "9\t:x\r\n");
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// Another program changes the file while strace holds the run's exchange,
// after its last look: the run swaps the file back, writes nothing and
// says so, and the other program's change stays. With a lease, an open for
// writing shows; without one (the file is another user's and root lacks
// CAP_LEASE), the exchange's look sees a rename, an append and a same-size
// write alike. A file renamed over it with the old one's size and
// modification time, as cp -p leaves them, shows only by its inode.
TEST(set_writers, file_changed_at_the_exchange) {
  NEED_TRACE();
  if (geteuid() != 0 || !setpriv_takes("--bounding-set=-lease"))
    GTEST_SKIP() << "needs root and setpriv";
  const struct {
    const char *name;
    std::function<void(const std::string &path)> change;
    bool opens; // opens the file for writing
  } changes[] = {
      {"a rename over it, as an editor saves", save_as_an_editor_does, false},
      {"an append, as a shell's >>", append_in_place, true},
      {"a write in place, to the same size",
       [](const std::string &path) {
         std::fstream(path, std::ios::binary | std::ios::in | std::ios::out)
             << "1";
       },
       true},
      {"a rename over it of other bytes, its size and modification time",
       [](const std::string &path) {
         struct stat was, now;
         ASSERT_EQ(stat(path.c_str(), &was), 0);
         const std::string other = path + ".new";
         write_file(other, sample_with_hwid("KV-HW-2041-B3"));
         // As cp -p and touch -r put it back, to the nanosecond.
         const timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         std::filesystem::rename(other, path);
         // Only the inode tells it from the file read.
         ASSERT_EQ(stat(path.c_str(), &now), 0);
         EXPECT_EQ(now.st_size, was.st_size);
         EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
         EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
         EXPECT_NE(now.st_ino, was.st_ino);
       },
       false},
  };
  for (const bool leased : {true, false}) {
    for (const auto &c : changes) {
      const std::string what =
          std::string(c.name) + (leased ? ", leased" : ", without a lease");
      temp_dir dir;
      const std::string path = dir.file("Kelvaron.txt", sample_bytes);
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      // The second renameat2, after the setting aside of a previous version.
      std::vector<std::string> words = traced(
          {"renameat2:delay_enter=3000000:when=2"}, {"-H", path, "hwid=NEW"});
      started_run writer(leased ? words : without_lease(words));
      ASSERT_FALSE(temporary_in(dir.path()).empty()) << what;
      // Past the flush and the look, within the held exchange.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // An open for writing waits while the lease is held.
      std::thread other(c.change, path);
      const result r = writer.finish();
      other.join();
      EXPECT_EQ(r, (result{"",
                           leased && c.opens ? opened_message(path)
                                             : changed_message(path),
                           3}))
          << what;
      // The other program's change, made to the sample alone.
      temp_dir scratch;
      const std::string copy = scratch.file("f", sample_bytes);
      c.change(copy);
      EXPECT_EQ(slurp(path), slurp(copy)) << what;
      EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
                std::vector<std::string>{})
          << what;
    }
  }
}

// A rewrite in place, to the same size, after the run's last look and
// before its exchange (strace holds the renames), within the second of the
// file's last change, where no lease shows the open: only the modification
// time's nanoseconds tell what the exchange took out. Tried until the
// file's making and the rewrite fall within one second.
TEST(set_writers, file_rewritten_within_the_second_at_the_exchange) {
  NEED_TRACE();
  if (geteuid() != 0 || !setpriv_takes("--bounding-set=-lease"))
    GTEST_SKIP() << "needs root and setpriv";
  bool within_a_second = false;
  for (int attempt = 0; attempt < 5 && !within_a_second; ++attempt) {
    sleep_past_the_start_of_a_second();
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    struct stat made, rewritten;
    ASSERT_EQ(stat(path.c_str(), &made), 0);
    started_run writer(without_lease(
        traced({"renameat2:delay_enter=500000"}, {"-H", path, "hwid=NEW"})));
    ASSERT_FALSE(temporary_in(dir.path()).empty());
    // Past the look, within the held setting aside of a previous version.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "1";
    ASSERT_EQ(stat(path.c_str(), &rewritten), 0);
    const result r = writer.finish();
    if (rewritten.st_mtim.tv_sec != made.st_mtim.tv_sec)
      continue;
    within_a_second = true;
    EXPECT_EQ(r, (result{"", changed_message(path), 3}));
    EXPECT_EQ(slurp(path), "1" + sample_bytes.substr(1));
    EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
              std::vector<std::string>{});
  }
  EXPECT_TRUE(within_a_second);
}

// Another program's file that the exchange took out cannot be put back
// (strace holds both exchanges; between them a bind mount makes the path a
// mount point, which no rename moves): the run says that its change is in
// place and where the other program's file is, and leaves that file there.
TEST(set_writers, file_that_cannot_be_swapped_back) {
  NEED_TRACE();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to bind-mount a file";
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string other = "0\t:EDITOR\r\n";
  started_run writer(
      traced({"renameat2:delay_enter=2000000"}, {"-H", path, "hwid=NEW"}));
  ASSERT_FALSE(temporary_in(dir.path()).empty());
  std::string temporary;
  temporary = temporary_now_in(dir.path());
  // Past the look, within the held exchange, as an editor saves.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  write_file(path + ".new", other);
  std::filesystem::rename(path + ".new", path);
  // Exchanged: the other program's file has the temporary's name. Within
  // the held swap back, the path becomes a mount point.
  for (int i = 0; i < 2000 && slurp(temporary) != other; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string mounted = dir.file("mounted", "");
  ASSERT_EQ(system(("mount --bind " + mounted + " " + path).c_str()), 0);
  const result r = writer.finish();
  system(("umount " + path).c_str());
  std::filesystem::remove(mounted);
  EXPECT_EQ(r,
            (result{"",
                    program() +
                        ": the change is in place, but another program "
                        "changed '" +
                        path +
                        "' during the run, and putting its file back "
                        "failed: Device or resource busy; its file is '" +
                        std::filesystem::path(temporary).filename().string() +
                        "' beside it: move it before the next run, which "
                        "would remove it\n",
                    4}));
  EXPECT_EQ(slurp(path), new_sample);
  EXPECT_EQ(slurp(temporary), other);
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{
                std::filesystem::path(temporary).filename().string()});
}

// Where a lease cannot be had, the run goes on as before and writes.
TEST(set_writers, without_a_lease_the_run_writes) {
  if (geteuid() != 0 || !setpriv_takes("--bounding-set=-lease"))
    GTEST_SKIP() << "needs root and setpriv";
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const std::string before = metadata(path);
  EXPECT_EQ(run_command(without_lease(program_with({"-H", path, "hwid=NEW"}))),
            (result{"", "", 0}));
  EXPECT_EQ(metadata(path), before.substr(0, before.find(" bytes ")) +
                                " bytes " + testing::PrintToString(new_sample));
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// Where the file system refuses the exchange (EINVAL, injected), the file
// is renamed over, as before, and a copy of the old one is the previous
// version; after a second such write, the previous version is the first
// write's result, not the older one set aside.
TEST(set_writers, without_the_exchange_a_rename_replaces) {
  NEED_TRACE();
  temp_dir dir, trace_dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  const std::string before = metadata(path);
  const std::string trace = trace_dir.path() + "/trace";
  EXPECT_EQ(
      run_command({"strace", "-o", trace, "-e", "trace=renameat,renameat2",
                   "-e", "inject=renameat2:error=EINVAL", program(), "-H", path,
                   "hwid=NEW"}),
      (result{"", "", 0}));
  const std::string calls = slurp(trace);
  EXPECT_NE(calls.find("RENAME_EXCHANGE) = -1 EINVAL"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\nrenameat("), std::string::npos) << calls;
  EXPECT_EQ(slurp(path), new_sample);
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
  // The previous version, a copy made before the rename, is the old file
  // with all it had, but readable by its owner alone.
  const std::string previous =
      dir.path() + "/" + previous_version_name("Kelvaron.txt");
  const std::string as_previous =
      "mode 600" + before.substr(before.find(" owner "));
  EXPECT_EQ(metadata(previous), as_previous);
  const std::string later = sample_with_hwid("LATER");
  EXPECT_EQ(run_command(
                traced({"renameat2:error=EINVAL"}, {"-H", path, "hwid=LATER"})),
            (result{"", "", 0}));
  EXPECT_EQ(slurp(path), later);
  EXPECT_EQ(metadata(previous),
            as_previous.substr(0, as_previous.find(" bytes ")) + " bytes " +
                testing::PrintToString(new_sample));
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// Without the exchange too, the older previous version set aside is gone
// from the disk once the run has exited 0: as where the exchange works, it
// is removed before the directory's flush, which carries its removal with
// the rename, after the flushes of the new file, of the record of the
// write and its directory, and of the copy that becomes the previous
// version.
TEST(set_writers, without_the_exchange_the_older_previous_version_goes) {
  NEED_TRACE();
  temp_dir dir, trace_dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  ASSERT_EQ(run({"-H", path, "hwid=MID"}).status, 0);
  const std::string trace = trace_dir.path() + "/trace";
  EXPECT_EQ(run_command({"strace", "-o", trace, "-e",
                         "trace=renameat2,unlinkat,fsync", "-e",
                         "inject=renameat2:error=EINVAL", program(), "-H", path,
                         "hwid=NEW"}),
            (result{"", "", 0}));
  std::vector<std::string> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::string call = line.substr(0, line.find('('));
    if (call == "unlinkat" || call == "fsync")
      calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync", "fsync", "fsync", "fsync",
                                             "unlinkat", "fsync"}));
  EXPECT_EQ(slurp(dir.path() + "/" + previous_version_name("Kelvaron.txt")),
            sample_with_hwid("MID"));
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// The process that the process `pid` started (strace's tracee), or 0.
pid_t child_of(pid_t pid) {
  std::istringstream children(slurp("/proc/" + std::to_string(pid) + "/task/" +
                                    std::to_string(pid) + "/children"));
  pid_t child = 0;
  children >> child;
  return child;
}

// The path, under /proc, of the descriptor by which the process that
// strace, as process `strace_pid`, traces has the file that was at `path`
// open, once it has (for up to ten seconds). strace starts a child of its
// own first, to learn what the kernel's ptrace can do.
std::string descriptor_of(pid_t strace_pid, const std::string &path) {
  for (int i = 0; i < 2000; ++i) {
    const std::string fds =
        "/proc/" + std::to_string(child_of(strace_pid)) + "/fd";
    std::error_code failed;
    for (const auto &entry : std::filesystem::directory_iterator(fds, failed)) {
      const auto target = std::filesystem::read_symlink(entry.path(), failed);
      if (!failed && target.string().starts_with(path))
        return entry.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

// Where the file system cannot exchange (EINVAL, injected), another
// program that opens the old file for writing as the plain rename replaces
// it (through the run's own descriptor of it, while strace holds the
// rename's return) writes to a file no name leads to: the run says so, and
// the new content is in place.
TEST(set_writers, opened_as_a_plain_rename_replaces_it) {
  NEED_TRACE();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to open the run's descriptor";
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  started_run writer(
      traced({"renameat2:error=EINVAL", "renameat:delay_exit=2000000"},
             {"-H", path, "hwid=NEW"}));
  const std::string old_file = descriptor_of(writer.pid(), path);
  ASSERT_FALSE(old_file.empty());
  // Renamed: the path holds the new file.
  for (int i = 0; i < 2000 && slurp(path) != new_sample; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int fd = open(old_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_all(fd, "9\t:lost\r\n"));
  close(fd);
  EXPECT_EQ(writer.finish(),
            (result{"",
                    program() +
                        ": the change is in place, but another program "
                        "opened '" +
                        path +
                        "' for writing as it was replaced, on a file system "
                        "that cannot exchange files; what it writes goes to "
                        "the old file, which no name leads to\n",
                    4}));
  EXPECT_EQ(slurp(path), new_sample);
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// How many of a run's temporary files are in `dir` now.
int temporaries_now_in(const std::string &dir) {
  int found = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.find(".kelvaron_set-") != std::string::npos &&
        !name.ends_with("-previous"))
      ++found;
  }
  return found;
}

// Where the file system cannot exchange (EINVAL, injected), another program
// that saves the file as an editor does while the run makes and flushes
// the copy of the old file (strace holds that flush, the run's second),
// after the look before the exchange: the run looks again before its
// rename, which would put the new file over the other program's, and
// writes nothing.
TEST(set_writers, changed_as_the_copy_of_the_old_file_is_made) {
  NEED_TRACE();
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  started_run writer(
      traced({"renameat2:error=EINVAL", "fsync:delay_exit=1500000:when=2"},
             {"-H", path, "hwid=NEW"}));
  // The copy is the run's second temporary file.
  for (int i = 0; i < 2000 && temporaries_now_in(dir.path()) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool copying = temporaries_now_in(dir.path()) == 2;
  save_as_an_editor_does(path);
  EXPECT_EQ(writer.finish(), (result{"", changed_message(path), 3}));
  EXPECT_TRUE(copying);
  EXPECT_EQ(slurp(path), "0\t:EDITOR\r\n");
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// The run in a loop against an in-place writer that truncates the file and
// writes the sample back, as cp does: no run ever leaves a file that lost
// the other records, and no run dies of the lease-break signal.
TEST(set_writers, loop_against_an_in_place_writer_keeps_every_record) {
  if (!native())
    GTEST_SKIP() << "a loop of runs, natively";
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  std::atomic<bool> stop = false;
  std::thread copier([&] {
    for (int copy = 1; !stop; ++copy) {
      // As cp from a slow source: the file stays empty a while.
      const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      if (fd >= 0) {
        write_all(fd, sample_bytes);
        close(fd);
      }
      // A longer pause now and then, which a run slowed by a sanitizer
      // also fits in: some runs must write for the test to judge them.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(copy % 8 == 0 ? 150 : 3));
    }
  });
  const std::string hwid = "0\t:KV-HW-2041-A3\r\n";
  const std::string mac = "2\t:00:1B:C5:4A:12:7E\r\n";
  int written = 0, wiped = 0, other = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    const std::string value = "run " + std::to_string(i);
    const result r = run({"-H", path, "40=" + value});
    if (r.status == 0) {
      ++written;
      // Ours until the writer's next truncate: with our record, whole.
      const std::string now = slurp(path);
      if (now.find("40\t:" + value) != std::string::npos &&
          (now.find(hwid) == std::string::npos ||
           now.find(mac) == std::string::npos))
        ++wiped;
    } else if (r.status != 3 ||
               (r.err.find("open for writing; nothing was written") ==
                    std::string::npos &&
                r.err != opened_message(path) &&
                r.err != changed_message(path))) {
      ++other;
      ADD_FAILURE() << testing::PrintToString(r);
    }
  }
  stop = true;
  copier.join();
  EXPECT_EQ(wiped, 0) << written << " runs wrote";
  EXPECT_EQ(other, 0);
  EXPECT_GT(written, 0);
  const std::string left = slurp(path);
  EXPECT_NE(left.find(hwid), std::string::npos) << left;
  EXPECT_NE(left.find(mac), std::string::npos) << left;
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// A change that would take the file past the reader's 64 MiB is refused
// before anything is written; one that reaches it exactly is written.
TEST(set_writers, result_larger_than_the_reader_takes) {
  const size_t limit = size_t{64} * 1024 * 1024;
  const std::string value(100, 'v');
  const std::string record = "40\t:" + value + "\r\n";
  for (const size_t over : {size_t{0}, size_t{1}}) {
    temp_dir dir;
    // An ignored line fills the file up to the record's room.
    std::string bytes = sample_bytes;
    bytes += std::string(limit + over - bytes.size() - record.size() - 2, 'x');
    bytes += "\r\n";
    const std::string path = dir.file("Kelvaron.txt", bytes);
    const result r = run({"-H", path, "40=" + value});
    if (over == 0) {
      EXPECT_EQ(r, (result{"", "", 0}));
      EXPECT_EQ(std::filesystem::file_size(path), limit);
    } else {
      EXPECT_EQ(r, (result{"",
                           program() +
                               ": Could not write data file, the new content "
                               "of '" +
                               path +
                               "' would be larger than 64 MiB, which the "
                               "reader refuses; nothing was written\n",
                           1}));
      EXPECT_TRUE(slurp(path) == bytes);
    }
    EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
              std::vector<std::string>{});
  }
}

// `-H /proc/self/fd/0` on a pipe or a socket is refused as what it is,
// and nothing of it is read.
TEST(set_writers, pipe_or_socket_behind_a_link) {
  for (const bool socket : {false, true}) {
    int ends[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends),
              0);
    ASSERT_EQ(write(ends[1], "0\t:x\r\n", 6), 6);
    for (const char *path : {"/proc/self/fd/0", "/dev/stdin"}) {
      output_files files;
      const pid_t pid =
          start_command(program_with({"-H", path, "hwid=NEW"}), [&] {
            dup2(ends[0], 0);
            files.redirect();
          });
      EXPECT_EQ(files.collect(wait_for_exit(pid)),
                (result{"",
                        program() + ": refused '" + path + "': it is a " +
                            (socket ? "socket" : "pipe") +
                            "; only a regular file is replaced\n",
                        1}))
          << path;
    }
    char left[16];
    EXPECT_EQ(read(ends[0], left, sizeof left), 6) << socket;
    close(ends[0]);
    close(ends[1]);
  }
}

// A file system that keeps no owner or mode (FAT) says it cannot set them
// ("not supported", or "Function not implemented"); where the values it
// reports already equal the old file's, the run goes on. Injected, on a
// file whose owner and mode the new file has anyway.
TEST(set_writers, owner_and_mode_not_supported_where_they_match) {
  NEED_TRACE();
  const struct {
    const char *injection;
    int mode;
    int status;
    std::string message; // after "PROGRAM: ", with PATH
  } cases[] = {
      {"fchown:error=EOPNOTSUPP", 0644, 0, ""},
      {"fchown:error=ENOSYS", 0644, 0, ""},
      {"fchmod:error=EOPNOTSUPP", 0600, 0, ""},
      {"fchmod:error=EOPNOTSUPP", 0644, 3,
       "Could not write data file, failed to set the mode of 'PATH': "
       "Operation not supported\n"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
    std::string message = c.message;
    if (const size_t at = message.find("PATH"); at != std::string::npos)
      message.replace(at, 4, path);
    const std::string before = metadata(path);
    EXPECT_EQ(run_command(traced({c.injection}, {"-H", path, "hwid=NEW"})),
              (result{"", message.empty() ? "" : program() + ": " + message,
                      c.status}))
        << c.injection << " " << c.mode;
    EXPECT_EQ(metadata(path), c.status != 0
                                  ? before
                                  : before.substr(0, before.find(" bytes ")) +
                                        " bytes " +
                                        testing::PrintToString(new_sample))
        << c.injection << " " << c.mode;
    EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
              std::vector<std::string>{});
  }
}

// A new file's mode is 0644 under the directory's default ACL, or else the
// umask, as a shell's redirection would make it.
TEST(set_writers, new_file_mode_follows_default_acl_and_umask) {
  scratch_mount mount("size=1m");
  NEED_TMPFS(mount);
  const struct {
    const char *default_acl; // none when null
    mode_t umask;
    std::string metadata;
  } cases[] = {
      {"u::rwx,g::r-x,o::---", 022,
       "mode 640 owner 0:0 acl \"\" bytes \"0\\t:NEW\\r\\n\""},
      {nullptr, 077, "mode 600 owner 0:0 acl \"\" bytes \"0\\t:NEW\\r\\n\""},
      {nullptr, 002, "mode 644 owner 0:0 acl \"\" bytes \"0\\t:NEW\\r\\n\""},
  };
  int row = 0;
  for (const auto &c : cases) {
    const std::string dir = mount.path() + "/" + std::to_string(row++);
    std::filesystem::create_directory(dir);
    if (c.default_acl != nullptr) {
      ASSERT_EQ(
          system(("setfacl -d -m " + std::string(c.default_acl) + " " + dir)
                     .c_str()),
          0);
    }
    const std::string path = dir + "/Kelvaron.txt";
    const mode_t old_umask = umask(c.umask);
    const result r = run({"-H", path, "hwid=NEW"});
    umask(old_umask);
    EXPECT_EQ(r, (result{"", "", 0})) << row;
    EXPECT_EQ(metadata(path), c.metadata) << row;
    EXPECT_EQ(leftovers_beside(dir, "Kelvaron.txt"),
              std::vector<std::string>{});
  }
}

// Each user's write of a file: the owner's, refused where the owner made
// it read-only or cannot keep its group; a group member's or an ACL's,
// refused as only its owner or root can replace it; root's, which may
// write any file. The directory is everyone's to write but where a row
// says.
TEST(set_writers, users_other_than_root) {
  NEED_USERS();
  const test_user owner = *find_user("kv28own");
  const test_user member = *find_user("kv28grp");
  const test_user granted = *find_user("kv28acl");
  const gid_t group = test_group();
  const std::string only_owner = "only its owner (uid " +
                                 std::to_string(owner.uid) +
                                 ") or root can replace it, keeping its "
                                 "owner; this tool never writes a file in "
                                 "place\n";
  const struct {
    const char *name;
    std::optional<test_user> user; // root when empty
    int mode;
    gid_t gid;
    const char *acl; // setfacl -m, none when null
    mode_t directory_mode;
    std::string message; // after "PROGRAM: refused 'PATH': "; "" writes
  } cases[] = {
      {"the owner", owner, 0644, group, nullptr, 0777, ""},
      {"the owner, mode 0444", owner, 0444, group, nullptr, 0777,
       "you cannot write it (mode 0444)\n"},
      {"root, mode 0444", std::nullopt, 0444, group, nullptr, 0755, ""},
      {"a group member with group write", member, 0664, group, nullptr, 0777,
       only_owner},
      {"a user granted write by an ACL", granted, 0644, group, "u:kv28acl:rw-",
       0777, only_owner},
      {"the owner, outside the file's group", owner, 0644, 0, nullptr, 0777,
       "only a member of its group (gid 0) or root can replace it, keeping "
       "its group; this tool never writes a file in place\n"},
      {"the owner, in a directory it cannot write", owner, 0644, group, nullptr,
       0755,
       "you cannot write its directory 'DIR', where its new version is made "
       "and renamed into place; this tool never writes a file in place\n"},
  };
  for (const auto &c : cases) {
    shared_dir top;
    const std::string dir = top.path() + "/d";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(chmod(dir.c_str(), c.directory_mode), 0);
    const std::string path = dir + "/Kelvaron.txt";
    write_file(path, sample_bytes);
    ASSERT_EQ(chown(path.c_str(), owner.uid, c.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
    if (c.acl != nullptr) {
      ASSERT_EQ(
          system(("setfacl -m " + std::string(c.acl) + " " + path).c_str()), 0);
    }
    const std::string before = metadata(path);
    std::string message = c.message;
    if (const size_t at = message.find("DIR"); at != std::string::npos)
      message.replace(at, 3, dir);
    const result r = run_as(c.user, {"-H", path, "hwid=NEW"});
    if (message.empty()) {
      EXPECT_EQ(r, (result{"", "", 0})) << c.name;
      EXPECT_EQ(metadata(path), before.substr(0, before.find(" bytes ")) +
                                    " bytes " +
                                    testing::PrintToString(new_sample))
          << c.name;
    } else {
      EXPECT_EQ(r, (result{"",
                           program_for_users() + ": refused '" + path +
                               "': " + message,
                           1}))
          << c.name;
      EXPECT_EQ(metadata(path), before) << c.name;
    }
    EXPECT_EQ(leftovers_beside(dir, "Kelvaron.txt"), std::vector<std::string>{})
        << c.name;
  }
}

// A user who can only read the directory takes its lock, which writers
// take turns on: root's run waits as -w says, then says that another
// process holds it, and writes nothing.
TEST(set_writers, reader_holding_the_lock) {
  NEED_USERS();
  const test_user reader = *find_user("kv28acl");
  shared_dir dir;
  const std::string path = dir.path() + "/Kelvaron.txt";
  write_file(path, sample_bytes);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    become(reader);
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
      _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const result r = run({"-w", "1", "-H", path, "hwid=NEW"});
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(r, (result{"",
                       program() +
                           ": Could not write data file, another process "
                           "still holds the lock of '" +
                           dir.path() + "' after 1 s; nothing was written\n",
                       3}));
  EXPECT_EQ(slurp(path), sample_bytes);
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "KELVARON_SET");
}
