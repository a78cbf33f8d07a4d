// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of what the factory line's scripts use of kelvaron_set:
// values from a file or standard input, the date "now", -v, -p, the exit
// statuses they branch on, and the messages of a relative path.

#include "kelvaron_set_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The file's fields as kelvaron_info -o keyvalue prints them.
std::string keyvalue(const std::string &path) {
  std::vector<std::string> info = sibling("kelvaron_info");
  info.insert(info.end(), {"-H", path, "-o", "keyvalue", "hwid", "boardid",
                           "mac", "productiondate"});
  return run_command(info).out;
}

// -f's input, from a file or standard input, is applied with the operands
// in command-line order, or refused whole, each bad line by its number.
TEST(set_script, values_from_a_file) {
  const std::string before = "0\t:KV-1\r\n3\t:rev A\r\n";
  const struct {
    const char *name;
    std::string input;
    std::vector<std::string> args; // around "-f INPUT"; "F" stands for it
    std::string after;             // the file, when accepted
    std::string refused;           // after "PROGRAM: INPUT:"
    std::string skipped = {};      // the same, of an accepted input
  } cases[] = {
      {"good lines",
       "HWID=KV-9\nMAC=00:1B:C5:4A:12:7F\n3=rev C\n",
       {"F"},
       "0\t:KV-9\r\n3\t:rev C\r\n2\t:00:1B:C5:4A:12:7F\r\n",
       ""},
      {"CR LF lines, the last without an end",
       "hwid=KV-9\r\n3=rev C",
       {"F"},
       "0\t:KV-9\r\n3\t:rev C\r\n",
       ""},
      {"an empty file beside an operand changes nothing",
       "",
       {"F", "3=b"},
       "0\t:KV-1\r\n3\t:b\r\n",
       ""},
      {"what kelvaron_info prints of no record sets nothing",
       "HWID=KV-1\nBoardID=\nProductionDate=<INVALID>\n",
       {"F"},
       before,
       "",
       "2: skipped 'BoardID=': an empty value sets nothing\nINPUT:3: skipped "
       "'ProductionDate=<INVALID>': \"<INVALID>\" sets nothing\n"},
      // The last change to a key wins, in command-line order.
      {"operands after the file win",
       "3=a\n",
       {"F", "3=b"},
       "0\t:KV-1\r\n3\t:b\r\n",
       ""},
      {"the file after operands wins",
       "3=a\n",
       {"3=b", "F"},
       "0\t:KV-1\r\n3\t:a\r\n",
       ""},
      {"a bad line at line 3",
       "hwid=KV-9\n3=x\nmac\n5=y\n",
       {"F"},
       "",
       "3: refused 'mac': give NAME=VALUE\n"},
      {"a control byte",
       "hwid=KV-9\n3=a\x1b[2Jb\n",
       {"F"},
       "",
       "2: refused '3=a\\x1b[2Jb': the value holds the control byte 0x1b at "
       "byte 2\n"},
      {"every bad line is named",
       "nosuch=1\n8=13\n",
       {"F"},
       "",
       "1: refused 'nosuch=1': no field or key of that name (fields: HWID, "
       "BoardID, MAC, ProductionDate; keys: 0 to 256)\nINPUT:2: refused "
       "'8=13': ProductionDate is <INVALID>: the month '13' reads as 13, "
       "outside 1 to 12\n"},
  };
  for (const bool from_stdin : {false, true}) {
    for (const auto &c : cases) {
      temp_dir dir;
      const std::string path = dir.file("Kelvaron.txt", before);
      // A long name, which the messages show whole.
      const std::string input = dir.file(std::string(60, 'i'), c.input);
      const std::string shown =
          from_stdin ? "standard input" : "'" + input + "'";
      std::vector<std::string> args = {"-H", path};
      for (const std::string &arg : c.args) {
        if (arg == "F")
          args.insert(args.end(), {"-f", from_stdin ? "-" : input});
        else
          args.push_back(arg);
      }
      const result r =
          run(args, {.stdin_path = from_stdin ? input : "/dev/null"});
      const std::string what = std::string(c.name) + (from_stdin ? " (-)" : "");
      const auto message = [&](const std::string &lines) {
        if (lines.empty())
          return lines;
        const std::string text = std::regex_replace(
            program() + ": INPUT:" + lines, std::regex("\nINPUT:"),
            "\n" + program() + ": INPUT:");
        return std::regex_replace(text, std::regex("INPUT"), shown);
      };
      if (c.refused.empty()) {
        EXPECT_EQ(r, (result{"", message(c.skipped), 0})) << what;
        EXPECT_EQ(slurp(path), c.after) << what;
      } else {
        EXPECT_EQ(r, (result{"", message(c.refused), 1})) << what;
        EXPECT_EQ(slurp(path), before) << what;
      }
    }
  }
}

TEST(set_script, unreadable_input_is_refused) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string absent = dir.path() + "/absent";
  EXPECT_EQ(run({"-H", path, "hwid=x", "-f", absent}),
            (result{"",
                    program() + ": refused -f: failed to open '" + absent +
                        "': No such file or directory\n",
                    1}));
  EXPECT_EQ(run({"-H", path, "-f", dir.path()}),
            (result{"",
                    program() + ": refused -f: failed to read '" + dir.path() +
                        "': Is a directory\n",
                    1}));
  // Past the data file's own limit, before its lines are looked at.
  const std::string large = dir.file("large", "");
  std::filesystem::resize_file(large, size_t{64} * 1024 * 1024 + 1);
  EXPECT_EQ(run({"-H", path, "-f", large}),
            (result{"",
                    program() + ": refused -f: '" + large +
                        "' is larger than 64 MiB\n",
                    1}));
  EXPECT_EQ(slurp(path), sample_bytes);
}

// What kelvaron_info prints, fed back, gives a file that prints the same.
TEST(set_script, round_trip_from_keyvalue_output) {
  temp_dir dir;
  const std::string old_path = dir.file("old.txt", sample_bytes);
  const std::string partial = dir.file("partial.txt", "0\t:only\r\n");
  for (const std::string &from : {old_path, partial}) {
    const std::string input = dir.file("input", keyvalue(from));
    const std::string new_path = dir.path() + "/new.txt";
    std::filesystem::remove(new_path);
    // The partial file's empty fields are named as they are skipped.
    const result r = run({"-f", "-", "-H", new_path}, {.stdin_path = input});
    EXPECT_EQ(r.status, 0) << from;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'),
              from == partial ? 3 : 0)
        << r.err;
    EXPECT_EQ(keyvalue(new_path), keyvalue(from)) << from;
  }
}

// Standard input is read whole before the lock is taken: a slow pipe holds
// no lock.
TEST(set_script, standard_input_is_read_before_the_lock) {
  NEED_TRACE();
  temp_dir dir, trace_dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string trace = trace_dir.path() + "/trace";
  // A pipe whose writer pauses between its lines.
  const std::string feed = "(echo hwid=NEW; sleep 0.3; echo 3=x) | exec "
                           "strace -o " +
                           trace + " -e trace=read,flock " + program() +
                           " -H " + path + " -f -";
  ASSERT_EQ(run_command({"sh", "-c", feed}).status, 0);
  const std::string calls = slurp(trace);
  const size_t end_of_input = calls.find("read(0, \"\", ");
  ASSERT_NE(end_of_input, std::string::npos) << calls;
  EXPECT_LT(end_of_input, calls.find("flock(")) << calls;
  EXPECT_NE(slurp(path).find("3\t:x\r\n"), std::string::npos);
}

// Values a line-based reader of kelvaron_info could not take back, or that
// kelvaron_check would call an error, are refused in the checker's words.
TEST(set_script, refused_values) {
  const struct {
    std::string operand;
    std::string reason;
  } cases[] = {
      {"mac=", "MAC is empty (record 2)"},
      {"0=", "HWID is empty (record 0)"},
      {"boardid=", "BoardID is empty (record 1)"},
      {"10=24",
       "ProductionDate is <INVALID>: the hour '24' reads as 24, outside 0 to "
       "23"},
      {"boardid=x\ny", "the value holds the control byte 0x0a at byte 2"},
      {"hwid=a\tb", "the value holds the control byte 0x09 at byte 2"},
      {"3=\x7f", "the value holds the control byte 0x7f at byte 1"},
      {"3=ab\x1f", "the value holds the control byte 0x1f at byte 3"},
      {"productiondate=2019-05-14T08:30Z",
       "not a production date: give it as YYYY-MM-DD hh:mm:00 or YYYY-MM-DD "
       "hh:mm (a T for the space too), or now"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.file("Kelvaron.txt", sample_bytes);
    const result r = run({"-H", path, "hwid=NEW", c.operand});
    g_autofree char *shown = g_strescape(c.operand.c_str(), nullptr);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_TRUE(r.err.ends_with(": " + c.reason + "\n")) << r.err;
    EXPECT_EQ(slurp(path), sample_bytes) << shown;
  }
  // A removal is explicit, and stays allowed.
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  EXPECT_EQ(run({"-H", path, "-r", "mac"}), (result{"", "", 0}));
  EXPECT_EQ(keyvalue(path).find("MAC=\n") != std::string::npos, true);
}

// "now" is the clock's time in UTC, whatever the time zone; the ISO form
// is the same date as the space form.
TEST(set_script, now_and_the_iso_form) {
  temp_dir dir;
  const std::string path = dir.path() + "/Kelvaron.txt";
  const auto minute = [](time_t t) {
    char text[32];
    struct tm parts;
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:00", gmtime_r(&t, &parts));
    return std::string(text);
  };
  // In any case, as field names are.
  for (const char *now : {"now", "NOW", "Now"}) {
    setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14: a local time is a day off
    const time_t before = time(nullptr);
    const result r = run({"-H", path, std::string("productiondate=") + now});
    const time_t after = time(nullptr);
    unsetenv("TZ");
    ASSERT_EQ(r, (result{"", "", 0})) << now;
    const std::string printed = keyvalue(path);
    const std::string date =
        printed.substr(printed.find("ProductionDate=") + 15, 19);
    EXPECT_TRUE(date == minute(before) || date == minute(after)) << date;
    write_file(path, sample_bytes);
  }

  EXPECT_EQ(run({"-H", path, "productiondate=2019-05-14T08:30"}),
            (result{"", "", 0}));
  EXPECT_NE(keyvalue(path).find("ProductionDate=2019-05-14 08:30:00\n"),
            std::string::npos);
  EXPECT_EQ(run({"-n", "-H", path, "productiondate=2019-05-14 08:30:00",
                 "productiondate=2019-05-14T08:30:00"}),
            (result{"", "", 0}));
}

// A script's batch: a spreadsheet's CSV line turned into lines, its
// byte-order mark and CR LF; each empty column named; an input with no
// line refused where nothing else is asked, since a run that writes
// nothing would pass for the unit's provisioning.
TEST(set_script, batch_input_a_script_can_trust) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string csv = "\xef\xbb\xbf# exported\r\nHWID=KV-1\r\nBoardID=\r\n"
                          "MAC=00:1B:C5:4A:12:7F\r\n";
  const std::string input = dir.file("input", csv);
  EXPECT_EQ(
      run({"-H", path, "-f", "-"}, {.stdin_path = input}),
      (result{"",
              program() + ": standard input:3: skipped 'BoardID=': an empty "
                          "value sets nothing\n",
              0}));
  EXPECT_EQ(keyvalue(path), "HWID=KV-1\nBoardID=FSN19051400372\n"
                            "MAC=00:1B:C5:4A:12:7F\nProductionDate=2019-05-14 "
                            "08:30:00\n");
  // A new unit's file, --strict: the lost column leaves BoardID missing.
  const std::string fresh = dir.path() + "/fresh";
  const result strict = run({"-H", fresh, "--strict", "-f", input,
                             "productiondate=2019-05-14 08:30"});
  EXPECT_EQ(strict.status, 1) << strict.err;
  EXPECT_NE(strict.err.find("refused '" + fresh +
                            "' (--strict): BoardID has no record (key 1)\n"),
            std::string::npos)
      << strict.err;
  EXPECT_FALSE(std::filesystem::exists(fresh));

  const std::string empty = dir.file("empty", "");
  const std::string comments = dir.file("comments", "# none\r\n\r\n");
  write_file(path, sample_bytes);
  const struct {
    std::vector<std::string> args;
    std::string refused; // the message after "PROGRAM: "
  } cases[] = {
      {{"-f", "-"}, "refused -f: standard input holds no line\n"},
      {{"-f", empty}, "refused -f: '" + empty + "' holds no line\n"},
      {{"-f", comments}, "refused -f: '" + comments + "' holds no line\n"},
      {{"-f", empty, "-f", "-"},
       "refused -f: '" + empty + "' holds no line\n" + program() +
           ": refused -f: standard input holds no line\n"},
      // Something else asked: the empty input is no lost line.
      {{"-f", "-", "hwid=NEW"}, ""},
      {{"-f", "-", "-r", "20"}, ""},
      {{"-f", "-", "-R"}, ""},
      {{"-f", "-", "--drop-previous"}, ""},
      {{"-f", empty, "-f", input}, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"-n", "-H", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const result r = run(args, {.stdin_path = "/dev/null"});
    const std::string shown = testing::PrintToString(c.args);
    if (c.refused.empty()) {
      EXPECT_EQ(r.status, 0) << shown << r.err;
    } else {
      EXPECT_EQ(r, (result{"", program() + ": " + c.refused, 1})) << shown;
    }
  }
  EXPECT_EQ(slurp(path), sample_bytes);
}

// The README's provisioning script, run as it stands against CSV lines a
// spreadsheet or a hand gives: only a sound line writes the unit.
TEST(set_script, readme_provisioning_script) {
  const std::string readme = slurp("README.md");
  const size_t start = readme.find("    IFS=, read -r hwid boardid mac\n");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("    esac\n", start);
  ASSERT_NE(end, std::string::npos);
  std::string script;
  std::istringstream lines(readme.substr(start, end + 9 - start));
  for (std::string line; std::getline(lines, line);)
    script += line.substr(4) + "\n";
  const struct {
    std::string csv;
    std::string said; // the script's last line
  } cases[] = {
      {"KV-1,FSN1,00:1B:C5:4A:12:7E\n", ""},
      {"KV-1,FSN1,00:1B:C5:4A:12:7E\r\n", ""},
      {"KV-1,,00:1B:C5:4A:12:7E\r\n", "fix the input: nothing was written"},
      {"\xef\xbb\xbfKV-1,FSN1,00:1B:C5:4A:12:7E\r\n",
       "fix the input: nothing was written"},
      {"KV-1 ,FSN1,00:1B:C5:4A:12:7E\n", "fix the input: nothing was written"},
      {"KV-1,FSN1, 00:1B:C5:4A:12:7E\n", "fix the input: nothing was written"},
      {"KV-1,FSN1,ff:ff:ff:ff:ff:ff\n", "fix the input: nothing was written"},
      {"KV-1,FSN1,001BC54A127E\n", "fix the input: nothing was written"},
      {"\n", "fix the input: nothing was written"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string path = dir.path() + "/Kelvaron.txt";
    // Each program as the suite runs it: under an emulator, through it.
    std::string setter, checker;
    for (const std::string &word : sibling("kelvaron_set"))
      setter += word + " ";
    for (const std::string &word : sibling("kelvaron_check"))
      checker += word + " ";
    std::string run_script = std::regex_replace(
        script, std::regex("kelvaron_set "), setter + "-H '" + path + "' ");
    run_script = std::regex_replace(run_script, std::regex("kelvaron_check "),
                                    checker + "-H '" + path + "' ");
    const std::string input = dir.file("line.csv", c.csv);
    const result r =
        run_command({"bash", "-c", run_script}, {.stdin_path = input});
    const std::string shown = testing::PrintToString(c.csv);
    EXPECT_EQ(r.status, 0) << shown;
    const bool written = c.said.empty();
    if (written)
      EXPECT_EQ(r.out.find("0: (none) -> 'KV-1'\n"), 0u) << shown << r.out;
    else
      EXPECT_TRUE(r.out.ends_with(c.said + "\n")) << shown << r.out << r.err;
    EXPECT_EQ(std::filesystem::exists(path), written) << shown << r.err;
    if (written) {
      EXPECT_EQ(keyvalue(path).substr(0, 56),
                "HWID=KV-1\nBoardID=FSN1\nMAC=00:1B:C5:4A:12:7E\nProductionD")
          << shown;
    }
  }
}

// -v: after a real write, what it changed, as -n prints it; nothing when
// nothing changed; lost output after the write says the change needs a
// look.
TEST(set_script, verbose_prints_what_changed) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string diffs = "0: 'KV-HW-2041-A3' -> 'NEW'\n5: (none) -> 'x'\n";
  EXPECT_EQ(run({"-n", "-H", path, "hwid=NEW", "5=x"}), (result{diffs, "", 0}));
  EXPECT_EQ(slurp(path), sample_bytes);
  EXPECT_EQ(run({"-v", "-H", path, "hwid=NEW", "5=x"}), (result{diffs, "", 0}));
  EXPECT_NE(slurp(path), sample_bytes);
  EXPECT_EQ(run({"--verbose", "-H", path, "hwid=NEW", "5=x"}),
            (result{"", "", 0}));
  EXPECT_EQ(
      run({"-v", "-H", path, "3=y"}, {.out = stdout_to::full_device}),
      (result{"", "Could not write output, No space left on device\n", 4}));
  EXPECT_NE(slurp(path).find("3\t:y\r\n"), std::string::npos);
  // A refused run prints nothing on standard output.
  EXPECT_EQ(run({"-v", "-H", path, "3=\x01"}).out, "");
}

// -p: the missing directories, with mkdir's mode under the umask, each new
// one's parent flushed; with -n, nothing is created.
TEST(set_script, parents_are_created) {
  temp_dir dir;
  const std::string top = dir.path() + "/a";
  const std::string path = top + "/b/Kelvaron.txt";
  EXPECT_EQ(run({"-n", "-p", "-H", path, "hwid=NEW"}),
            (result{"0: (none) -> 'NEW'\n", "", 0}));
  EXPECT_FALSE(std::filesystem::exists(top));

  // 002: what mkdir's 0777 keeps differs from any narrower mode's.
  const mode_t old_umask = umask(002);
  const result r = run({"-p", "-H", path, "hwid=NEW"});
  umask(old_umask);
  EXPECT_EQ(r, (result{"", "", 0}));
  EXPECT_EQ(slurp(path), "0\t:NEW\r\n");
  for (const std::string &made : {top, top + "/b"}) {
    struct stat info;
    ASSERT_EQ(stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 07777, 0775u) << made;
  }
  // Existing directories are fine; a file in the way is not.
  EXPECT_EQ(run({"--parents", "-H", path, "hwid=x"}), (result{"", "", 0}));
  const std::string blocked = dir.file("file", "") + "/sub/Kelvaron.txt";
  EXPECT_EQ(
      run({"-p", "-H", blocked, "hwid=x"}),
      (result{"",
              program() + ": Could not read data file, failed to look up '" +
                  blocked + "': Not a directory\n",
              3}));
}

// -p creates the directory of the file the links lead to, not the one of
// the link's own path.
TEST(set_script, parents_after_links) {
  temp_dir dir;
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink("sub/deeper/made.txt", link.c_str()), 0);
  EXPECT_EQ(run({"-p", "-H", link, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(dir.path() + "/sub/deeper/made.txt"), "0\t:NEW\r\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A line feed or another byte in a path forges no line of a script's log:
// every message shows the path escaped.
TEST(set_script, paths_in_messages_are_escaped) {
  temp_dir dir;
  const std::string odd = dir.path() + "/a\nb\xff";
  const std::string shown = dir.path() + "/a\\nb\\xff";
  EXPECT_EQ(run({"-H", odd + "/Kelvaron.txt", "hwid=x"}),
            (result{"",
                    program() + ": the directory '" + shown +
                        "' does not exist: is its file system mounted? -p "
                        "creates it\n",
                    1}));
  EXPECT_EQ(run({"-H", dir.path() + "/k", "hwid=x", "-f", odd}),
            (result{"",
                    program() + ": refused -f: failed to open '" + shown +
                        "': No such file or directory\n",
                    1}));
  std::filesystem::create_directory(odd);
  const std::string path = dir.file("a\nb\xff/Kelvaron.txt", "0\t:lf\n");
  EXPECT_EQ(run({"-H", path, "hwid=x"}),
            (result{"",
                    program() + ": refused '" + shown +
                        "/Kelvaron.txt': kelvaron_info takes no line of its 6 "
                        "bytes, and the write would leave none of them "
                        "readable; its line ends are LF alone, which --crlf "
                        "reads as line ends\n",
                    1}));
  write_file(path, sample_bytes);
  EXPECT_EQ(run({"-H", path, "mac=garbage"}),
            (result{"",
                    program() + ": warning: '" + shown +
                        "/Kelvaron.txt': MAC 'garbage' is no address in a "
                        "common notation (xx:xx:xx:xx:xx:xx, "
                        "xx-xx-xx-xx-xx-xx or xxxx.xxxx.xxxx)\n",
                    0}));
  EXPECT_EQ(run({"-H", path, "-f", odd, "hwid=y"}),
            (result{"",
                    program() + ": refused -f: failed to read '" + shown +
                        "': Is a directory\n",
                    1}));
}

TEST(set_script, parents_are_flushed) {
  NEED_TRACE();
  temp_dir dir, trace_dir;
  const std::string trace = trace_dir.path() + "/trace";
  const std::string path = dir.path() + "/a/b/Kelvaron.txt";
  ASSERT_EQ(run_command({"strace", "-o", trace, "-e",
                         "trace=mkdir,mkdirat,openat,fsync,flock", program(),
                         "-p", "-H", path, "hwid=NEW"})
                .status,
            0);
  // Each mkdir, then its parent opened and flushed, all before the lock.
  std::ifstream in(trace);
  std::vector<std::string> made, flushed;
  std::string pending_fd;
  bool locked = false;
  const std::regex opened(R"re(^openat\(AT_FDCWD, "([^"]*)", .*\) = (\d+))re");
  std::string last_opened;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.starts_with("mkdir") && line.ends_with(" = 0")) {
      EXPECT_FALSE(locked) << line;
      const size_t quote = line.find('"');
      made.push_back(
          line.substr(quote + 1, line.find('"', quote + 1) - quote - 1));
    } else if (std::regex_search(line, m, opened)) {
      last_opened = m[1];
      pending_fd = m[2];
    } else if (!locked && line.starts_with("fsync(" + pending_fd + ")")) {
      flushed.push_back(last_opened);
    } else if (line.starts_with("flock(")) {
      locked = true;
    }
  }
  EXPECT_EQ(made,
            (std::vector<std::string>{dir.path() + "/a", dir.path() + "/a/b"}));
  EXPECT_EQ(flushed, (std::vector<std::string>{dir.path(), dir.path() + "/a"}));
}

// Each status a script branches on, provoked: 1 refused, 2 usage, 3 not
// done (a held lock, a full file system), 4 in place but needs a look (the
// directory's flush failing after the rename).
TEST(set_script, exit_statuses) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  EXPECT_EQ(run({"-H", path, "mac="}).status, 1);
  EXPECT_EQ(run({"-H", path, "--bogus"}).status, 2);
  const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(run({"-w", "0", "-H", path, "hwid=x"}).status, 3);
  close(held);
  EXPECT_EQ(slurp(path), sample_bytes);

  scratch_mount mount("size=8k");
  if (mount.mounted()) {
    const std::string full = mount.path() + "/Kelvaron.txt";
    write_file(full, sample_bytes + std::string(3000, 'x') + "\r\n");
    EXPECT_EQ(run({"-H", full, "3=" + std::string(6000, 'v')}).status, 3);
  }
  if (can_trace()) {
    const result r = run_command({"strace", "-o", "/dev/null", "-e",
                                  std::string("inject=") + last_flush_fails,
                                  program(), "-H", path, "hwid=NEW"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(slurp(path).find("0\t:NEW\r\n"), std::string::npos);
  }
}

// A relative path's messages name its real directory, from the root: not
// '.', nor a directory relative to the current one.
TEST(set_script, relative_path_names_the_real_directory) {
  temp_dir dir;
  const std::string sub = dir.path() + "/sub";
  std::filesystem::create_directory(sub);
  write_file(sub + "/Kelvaron.txt", sample_bytes);
  const int held = open(sub.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const struct {
    std::string run_in;
    std::string path;
  } cases[] = {{sub, "Kelvaron.txt"}, {dir.path(), "sub/Kelvaron.txt"}};
  for (const auto &c : cases) {
    // The program's own path may be relative to this directory; the
    // operands stay as they are, though a file of their name sits here.
    std::vector<std::string> words = {"env", "-C", c.run_in};
    for (const std::string &word : program_with({}))
      words.push_back(!word.starts_with('/') && std::filesystem::exists(word)
                          ? std::filesystem::absolute(word).string()
                          : word);
    words.insert(words.end(), {"-w", "0", "-H", c.path, "hwid=x"});
    EXPECT_EQ(run_command(words),
              (result{"",
                      std::filesystem::absolute(program()).string() +
                          ": Could not write data file, another process "
                          "holds the lock of '" +
                          sub + "'; nothing was written\n",
                      3}))
        << c.path;
  }
  close(held);
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "KELVARON_SET");
}
