// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of kelvaron_set's command line: its operands and
// options, what it prints and the statuses it exits with, and the bytes of
// the file it leaves.

#include "kelvaron_set_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The usage text, naming the program as run.
std::string help() {
  return "Kelvaron File Writer v" KELVARON_VERSION "\n"
         "\nUsage: " +
         program() +
         " [-nRvp] [--crlf] [--drop-previous] [--strict] [-H <file>]\n"
         "       [-w <secs>] [--seal | --unseal | --reseal]\n"
         "       [-f <file>]... [-r <name>]... [<name>=<value>]...\n"
         "       " +
         program() +
         " -u [-nv] [-H <file>] [-w <secs>]\n\n"
         "Options:\n"
         "  --dry-run        -n         Print what would change; write "
         "nothing\n"
         "  --repair         -R         Keep only the lines the reader takes\n"
         "  --crlf                      Repair, lone LF and CR ending lines "
         "too\n"
         "  --undo           -u         Put the previous version back\n"
         "  --drop-previous             Keep no previous version\n"
         "  --seal                      Seal the records (a digest of them)\n"
         "  --unseal                    Remove the seal\n"
         "  --reseal                    Seal the records as they are, "
         "whatever the seal\n"
         "  --strict                    Refuse warnings, and a field left "
         "missing\n"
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
      {{"--seal", "--unseal"}, "Give one of --seal, --unseal and --reseal"},
      {{"--reseal", "--seal", "--reseal"},
       "Give one of --seal, --unseal and --reseal"},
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

// A repair: the value replaces its line in place, every other byte stays,
// and kelvaron_info prints what was set, byte for byte.
TEST(set, repair_keeps_every_other_byte) {
  temp_dir dir;
  const std::string path = dir.file("Kelvaron.txt", sample_bytes);
  const std::string value = "caf\xc3\xa9 \xe2\x82\xac here: 100%";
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
  EXPECT_EQ(leftovers_beside(dir.path(), "Kelvaron.txt"),
            std::vector<std::string>{});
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

} // namespace

// One program runs the three files' cases: the set suite is the program's
// own (the package build's and the unit's too), set_targets root's.
int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "KELVARON_SET");
}
