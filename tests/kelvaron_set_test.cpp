// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of kelvaron_set: the file it leaves, byte for byte, its
// messages and statuses, and what it does when a write fails, is killed or
// races another.

#include "run_program.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string sample_bytes = slurp("examples/Kelvaron.txt");
const std::string sample_hwid = "KV-HW-2041-A3";

// What the sample becomes with HWID set to NEW.
std::string sample_with_hwid(const std::string &value) {
  std::string bytes = sample_bytes;
  bytes.replace(3, sample_hwid.size(), value);
  return bytes;
}

// The usage text, naming the program as run.
std::string help() {
  return "Kelvaron File Writer v" KELVARON_VERSION "\n"
         "\nUsage: " +
         program() +
         " [-nRvp] [--crlf] [-H <file>] [-w <secs>] [-f <file>]...\n"
         "       [-r <name>]... [<name>=<value>]...\n\n"
         "Options:\n"
         "  --dry-run        -n         Print what would change; write "
         "nothing\n"
         "  --repair         -R         Keep only the lines the reader takes\n"
         "  --crlf                      Repair, lone LF and CR ending lines "
         "too\n"
         "  --kelvaron-file  -H <arg>   Alt. location to Kelvaron file\n"
         "  --remove         -r <name>  Remove the field's or key's records\n"
         "  --wait           -w <secs>  Wait for another writer's lock "
         "(Default: 10)\n"
         "  --from           -f <file>  Also set the NAME=VALUE lines of a "
         "file (- stdin)\n"
         "  --verbose        -v         Print what changed, as -n would\n"
         "  --parents        -p         Create the file's missing directories\n"
         "  --help           -h         Display this message\n"
         "  --version                   Print the name and version\n"
         "\n"
         "NAME is HWID, BoardID, MAC or ProductionDate (any case), or a key "
         "from\n0 to 256. ProductionDate takes\nYYYY-MM-DD hh:mm:00 or "
         "YYYY-MM-DD hh:mm (a T for the space too), or now,\nstored as UTC by "
         "convention.\n\n"
         "Exit status: 0 done, 1 refused (nothing changed: fix the input),\n"
         "2 usage error, 3 could not read, lock or write (nothing changed: a\n"
         "retry may help), 4 the change is in place but needs a look\n";
}

// GNU's conventions: --help and --version on standard output with status
// 0; a usage error in one line, and where to look, with status 2.
TEST(set, help_version_and_usage_errors) {
  EXPECT_EQ(run({"--help"}), (result{help(), "", 0}));
  EXPECT_EQ(
      run({"--version"}),
      (result{"kelvaron_set (kelvaron_info) " KELVARON_VERSION "\n", "", 0}));
  const std::string try_help = "Try '" + program() + " --help'.\n";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } errors[] = {
      {{"-H", "/nonexistent/file"}, "Nothing to set or remove"},
      {{"--nosuch", "hwid=x"}, "unrecognized option '--nosuch'"},
      {{"hwid=x", "-f"}, "option requires an argument -- 'f'"},
      {{"-w", "1.5", "hwid=x"},
       "Invalid wait, give whole seconds from 0 to 86400"},
      // A day is the longest wait.
      {{"-w", "86401", "-H", "/nonexistent/file", "hwid=x"},
       "Invalid wait, give whole seconds from 0 to 86400"},
  };
  for (const auto &e : errors)
    EXPECT_EQ(run(e.args),
              (result{"", program() + ": " + e.line + "\n" + try_help, 2}))
        << e.line;
  EXPECT_EQ(
      run({"--help"}, {.out = stdout_to::full_device}),
      (result{"", "Could not write output, No space left on device\n", 1}));
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  EXPECT_EQ(run({"-w", "86400", "-H", path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(path), sample_with_hwid("NEW"));
}

TEST(set, short_help_and_empty_argv) {
  EXPECT_EQ(run({"-h"}), (result{help(), "", 0}));
  // An emulator or valgrind cannot start a program with no argv[0].
  if (!native())
    return;
  EXPECT_EQ(run({}, {.empty_argv = true}),
            (result{"",
                    "kelvaron_set: Nothing to set or remove\n"
                    "Try 'kelvaron_set --help'.\n",
                    2}));
}

// How operands are read: the name ends at the first '=', "--" ends the
// options but not the operands, and a name of digits is the key it reads
// as, however many digits it has.
TEST(set, operands_as_read) {
  const std::string no_name =
      ": no field or key of that name (fields: HWID, BoardID, MAC, "
      "ProductionDate; keys: 0 to 256)";
  const struct {
    std::vector<std::string> args;
    std::string bytes; // the file afterwards
    std::string refused;
  } cases[] = {
      {{"hwid=abc=="}, sample_with_hwid("abc=="), ""},
      {{"5=x=y"}, sample_bytes + "5\t:x=y\r\n", ""},
      {{"hwid=NEW", "--", "5=rev D"},
       sample_with_hwid("NEW") + "5\t:rev D\r\n",
       ""},
      {{"--", "-r"},
       sample_bytes,
       "refused '-r': give NAME=VALUE, or -r NAME to remove"},
      {{"000000000000000005=x"}, sample_bytes + "5\t:x\r\n", ""},
      {{"0000000000000000005=x"}, sample_bytes + "5\t:x\r\n", ""},
      {{"99999999999999999999=x"},
       sample_bytes,
       "refused '99999999999999999999=x': key 99999999999999999999 is "
       "outside 0 to 256"},
      {{"x5=x"}, sample_bytes, "refused 'x5=x'" + no_name},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    std::vector<std::string> args = {"-H", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(run(args),
              c.refused.empty()
                  ? (result{"", "", 0})
                  : (result{"", program() + ": " + c.refused + "\n", 1}))
        << shown;
    EXPECT_EQ(slurp(path), c.bytes) << shown;
  }
}

// A new file takes its mode as a shell's redirection would: 0644 under the
// caller's umask.
TEST(set, creates_a_new_file_with_mode_0644_under_the_umask) {
  temp_dir dir;
  const std::string path = dir.path() + "/Kelvaron.txt";
  const mode_t old_umask = umask(077);
  result r = run({"-H", path, "hwid=KV", "productiondate=2019-05-14 08:30:00",
                  "3=rev C", "mac=00:1B"});
  umask(old_umask);
  EXPECT_EQ(r, (result{"", "", 0}));
  EXPECT_EQ(slurp(path), "0\t:KV\r\n7\t:2019\r\n8\t:5\r\n9\t:14\r\n10\t:8\r\n"
                         "11\t:30\r\n3\t:rev C\r\n2\t:00:1B\r\n");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(others_in(dir.path(), "Kelvaron.txt"), std::vector<std::string>{});
}

// A repair: the value replaces its line in place, every other byte stays,
// and kelvaron_info prints what was set, byte for byte.
TEST(set, repair_keeps_every_other_byte) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string value = "caf\xc3\xa9 \xff here: 100%";
  EXPECT_EQ(run({"-H", path, "HWID=" + value}), (result{"", "", 0}));
  EXPECT_EQ(slurp(path), sample_with_hwid(value));
  std::vector<std::string> info = sibling("kelvaron_info");
  info.insert(info.end(), {"-H", path, "-o", "raw", "hwid"});
  EXPECT_EQ(run_command(info, {.charset = "UTF-8"}), (result{value, "", 0}));
  // What kelvaron_info prints, written back, changes nothing.
  info.back() = "productiondate";
  const result date = run_command(info);
  EXPECT_EQ(run({"-H", path, "productiondate=" + date.out}),
            (result{"", "", 0}));
  EXPECT_EQ(slurp(path), sample_with_hwid(value));
}

TEST(set, refused_operands_leave_the_file_as_it_was) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"hwid=a\t:b"},
       "refused 'hwid=a\\t:b': the value holds a TAB colon, which would be "
       "read as a second separator"},
      {{"3=a\r\nb"},
       "refused '3=a\\r\\nb': the value holds a CR LF, which would end its "
       "line"},
      {{"257=x"}, "refused '257=x': key 257 is outside 0 to 256"},
      {{"nosuch=x"},
       "refused 'nosuch=x': no field or key of that name (fields: HWID, "
       "BoardID, MAC, ProductionDate; keys: 0 to 256)"},
      {{"-r", "nosuch"},
       "refused -r 'nosuch': no field or key of that name (fields: HWID, "
       "BoardID, MAC, ProductionDate; keys: 0 to 256)"},
      {{"hwid"}, "refused 'hwid': give NAME=VALUE, or -r NAME to remove"},
      {{"productiondate=2019-13-14 08:30"},
       "refused 'productiondate=2019-13-14 08:30': not a production date: "
       "the month 13 is outside 1 to 12"},
      // All or nothing: the valid operand before is not written either.
      {{"hwid=NEW", "mac=a\t:b"},
       "refused 'mac=a\\t:b': the value holds a TAB colon, which would be "
       "read as a second separator"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"-H", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), (result{"", program() + ": " + c.message + "\n", 1}))
        << c.message;
    EXPECT_EQ(slurp(path), sample_bytes) << c.message;
  }
  EXPECT_EQ(others_in(dir.path(), "Kelvaron.txt"), std::vector<std::string>{});
}

TEST(set, dry_run_prints_each_change_and_writes_nothing) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  EXPECT_EQ(run({"-n", "-H", path, "hwid=NEW", "-r", "mac", "99=\x80",
                 "3=rev C", "boardid=x", "boardid=FSN19051400372"}),
            (result{"0: 'KV-HW-2041-A3' -> 'NEW'\n"
                    "2: '00:1B:C5:4A:12:7E' -> (removed)\n"
                    "99: (none) -> '\\x80'\n",
                    "", 0}));
  EXPECT_EQ(slurp(path), sample_bytes);
}

// The last change to a key wins, in command-line order, removals included.
TEST(set, last_change_to_a_key_wins) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", "0\t:a\r\n0\t:b\r\n");
  EXPECT_EQ(run({"-H", path, "hwid=x", "-r", "hwid", "1=y", "--remove=1"}),
            (result{"", "", 0}));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(run({"-H", path, "-r", "hwid", "hwid=z"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(path), "0\t:z\r\n");
}

TEST(set, unchanged_content_is_not_written) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_EQ(run({"-H", path, "hwid=" + sample_hwid, "-r", "99"}),
            (result{"", "", 0}));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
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
  EXPECT_EQ(run({"-H", path, "hwid=x"}),
            (result{"",
                    program() +
                        ": Could not write data file, failed to open "
                        "the directory of '" +
                        path + "': No such file or directory\n",
                    3}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/absent"));
}

TEST(set, file_the_reader_refuses_is_refused) {
  temp_dir dir;
  const std::string path = dir.file("big", sample_bytes);
  ASSERT_EQ(truncate(path.c_str(), 64 * 1024 * 1024 + 1), 0);
  EXPECT_EQ(run({"-H", path, "hwid=x"}),
            (result{"",
                    program() + ": Could not read data file, '" + path +
                        "' is larger than 64 MiB\n",
                    1}));
  EXPECT_EQ(std::filesystem::file_size(path), 64u * 1024 * 1024 + 1);
}

// The largest file the reader takes is written too.
TEST(set, file_of_the_largest_size_is_updated) {
  temp_dir dir;
  const size_t largest = 64u * 1024 * 1024;
  std::string bytes = sample_bytes + "3\t:";
  bytes += std::string(largest - bytes.size() - 2, 'x') + "\r\n";
  const std::string path = dir.file("big", bytes);
  ASSERT_EQ(std::filesystem::file_size(path), largest);
  EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(path), bytes.replace(3, sample_hwid.size(), "NEW"));
}

TEST(set, full_file_system_leaves_the_old_file) {
  scratch_mount mount("size=8k");
  NEED_TMPFS(mount);
  const std::string path = mount.path() + "/Kelvaron.txt";
  const std::string old_bytes = sample_bytes + std::string(3000, 'x') + "\r\n";
  write_file(path, old_bytes);
  const result r = run({"-H", path, "3=" + std::string(6000, 'v')});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, program() +
                       ": Could not write data file, failed to write '" + path +
                       "': No space left on device\n");
  EXPECT_EQ(slurp(path), old_bytes);
  EXPECT_EQ(others_in(mount.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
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
  EXPECT_EQ(others_in(dir.path(), "Kelvaron.txt"), std::vector<std::string>{});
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
  EXPECT_EQ(others_in(dir.path(), "Kelvaron.txt"), std::vector<std::string>{});
  EXPECT_EQ(others_in(link_dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
}

// Killed at each system call it makes, the run leaves the old file or the
// new one, whole; the next run succeeds and leaves no temporary file.
TEST(set, killed_at_any_system_call_leaves_a_whole_file) {
  if (!can_trace())
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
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
      EXPECT_EQ(others_in(dir.path(), "Kelvaron.txt"),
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
  if (!can_trace())
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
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
      const result r = run_command(
          {"strace", "-o", trace, "-e",
           "inject=" + call + ":error=EIO:when=" + std::to_string(when),
           program(), "-H", path, "hwid=NEW"});
      // What the failed call was about: the temporary file, by its
      // descriptor or its name, once it was created.
      std::string temporary, temporary_fd, injected;
      bool on_temporary = false;
      std::ifstream in(trace);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, created)) {
          temporary = m[1];
          temporary_fd = m[2];
        }
        const bool injected_here = line.find("(INJECTED)") != std::string::npos;
        // Once closed, its number may name another file (the log's socket).
        if (!injected_here && !temporary_fd.empty() &&
            line.starts_with("close(" + temporary_fd + ")"))
          temporary_fd.clear();
        if (!injected_here)
          continue;
        injected = line;
        on_temporary =
            !temporary.empty() &&
            ((!temporary_fd.empty() &&
              (line.starts_with(call + "(" + temporary_fd + ",") ||
               line.starts_with(call + "(" + temporary_fd + ")"))) ||
             line.find("\"" + temporary + "\"") != std::string::npos);
      }
      ASSERT_FALSE(injected.empty()) << what;
      const bool flush = call == "fsync" || call == "fdatasync";
      const std::string left = slurp(path);
      EXPECT_TRUE(left == sample_bytes || left == new_bytes) << what;
      if (on_temporary || flush) {
        // 32-bit Arm names its chown with 32-bit IDs fchown32.
        ++failed_steps[flush                        ? "flush"
                       : call.starts_with("rename") ? "rename"
                       : call == "fchown32"         ? "fchown"
                                                    : call];
        // Before the rename, nothing changed; after it, the change is in
        // place but may not survive a power cut.
        EXPECT_EQ(r.status, on_temporary ? 3 : 4) << what << ": " << injected;
        if (on_temporary) {
          EXPECT_TRUE(r.err.starts_with(program() + ": ") &&
                      r.err.ends_with(": Input/output error\n"))
              << what << ": " << r.err;
          EXPECT_EQ(left, sample_bytes) << what;
        } else {
          // The directory's flush comes after the rename.
          EXPECT_EQ(r.err, program() + ": the change is in place, but "
                                       "flushing the directory failed: "
                                       "Input/output error; it may not "
                                       "survive a power cut\n")
              << what;
          EXPECT_EQ(left, new_bytes) << what;
        }
      } else {
        EXPECT_TRUE(r.status == 0 ? left == new_bytes : !r.err.empty())
            << what << ": " << injected;
      }
      EXPECT_EQ(others_in(dir.path(), "Kelvaron.txt"),
                std::vector<std::string>{})
          << what;
      EXPECT_EQ(run({"-H", path, "hwid=NEW"}), (result{"", "", 0})) << what;
      EXPECT_EQ(slurp(path), new_bytes) << what;
    }
  }
  // The injections did hit each step.
  for (const char *step :
       {"write", "fchmod", "fchown", "flush", "close", "rename"})
    EXPECT_GT(failed_steps[step], 0) << step;
}

// The order that makes a power cut safe: the temporary file is written and
// flushed before the rename, the directory is flushed after it, and the
// data file itself is never opened for writing, and opened once: all that
// is known of it comes from one descriptor. It is read and exchanged by
// name in the locked directory.
TEST(set, system_calls_come_in_a_safe_order) {
  if (!can_trace())
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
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
  std::string temporary_fd, directory_fd, temporary;
  bool written = false, flushed = false, renamed = false,
       directory_flushed = false;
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
        temporary = opened;
        temporary_fd = m[4];
      }
    } else if (!temporary_fd.empty() &&
               line.starts_with("write(" + temporary_fd + ",")) {
      written = true;
    } else if (!temporary_fd.empty() &&
               line.starts_with("fsync(" + temporary_fd + ")")) {
      EXPECT_TRUE(written && !renamed) << line;
      flushed = true;
    } else if (line.starts_with("rename")) {
      EXPECT_EQ(line.rfind("renameat2(" + directory_fd + ", \"" + temporary +
                               "\", " + directory_fd +
                               ", \"Kelvaron.txt\", RENAME_EXCHANGE)",
                           0),
                0u)
          << line;
      EXPECT_TRUE(flushed) << line;
      renamed = true;
    } else if (!directory_fd.empty() &&
               line.starts_with("fsync(" + directory_fd + ")")) {
      EXPECT_TRUE(renamed) << line;
      directory_flushed = true;
    }
  }
  EXPECT_TRUE(written && flushed && renamed && directory_flushed)
      << written << flushed << renamed << directory_flushed;
  EXPECT_EQ(data_file_opens, 1);
  EXPECT_EQ(temporary.rfind(".Kelvaron.txt.kelvaron_set-", 0), 0u) << temporary;
  EXPECT_EQ(slurp(path), sample_with_hwid("NEW"));
}

// The flushes of a write, as a trace shows them: the temporary file's and
// the directory's; on FAT also the renamed file's, after the rename, since
// its directory entry holds where its data starts and the directory's flush
// does not write that. Elsewhere no third flush.
TEST(set, flushes_the_renamed_file_on_fat_only) {
  if (!can_trace() || geteuid() != 0 || !on_path("mkfs.vfat"))
    GTEST_SKIP() << "needs root, strace and mkfs.vfat, natively, without a "
                    "sanitizer";
  temp_dir image_dir, fat, trace_dir;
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
  const std::string trace = trace_dir.path() + "/trace";
  const std::regex open_call(
      R"re(^openat\(\d+, "Kelvaron.txt", .*\) = (\d+))re");
  for (const auto &[where, on_fat] :
       {std::pair{fat.path(), true}, std::pair{tmpfs.path(), false}}) {
    const std::string path = where + "/Kelvaron.txt";
    write_file(path, sample_bytes);
    ASSERT_EQ(run_command({"strace", "-o", trace, "-e",
                           "trace=openat,fsync,rename,renameat,renameat2",
                           program(), "-H", path, "hwid=NEW"})
                  .status,
              0);
    std::ifstream in(trace);
    int flushes = 0;
    bool renamed = false, renamed_file_flushed = false;
    std::string reopened;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (line.starts_with("rename"))
        renamed = true;
      else if (renamed && std::regex_search(line, m, open_call))
        reopened = m[1];
      else if (line.starts_with("fsync(")) {
        ++flushes;
        renamed_file_flushed |=
            !reopened.empty() && line.starts_with("fsync(" + reopened + ")");
      }
    }
    EXPECT_EQ(flushes, on_fat ? 3 : 2) << where;
    EXPECT_EQ(renamed_file_flushed, on_fat) << where;
    EXPECT_EQ(slurp(path), sample_with_hwid("NEW")) << where;
  }
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "KELVARON_SET");
}
