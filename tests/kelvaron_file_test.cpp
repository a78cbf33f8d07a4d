// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "kelvaron_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct load_case {
  const char *name;
  std::string bytes;
  std::optional<records> expected; // nullopt: "no valid entries found"
};

const load_case load_cases[] = {
    {"one record", "0\t:ABC\r\n", records{{0, "ABC"}}},
    {"last line without CR LF is ignored", "0\t:ABC", std::nullopt},
    {"empty file", "", std::nullopt},
    {"only empty lines", "\r\n\r\n\r\n", std::nullopt},
    {"LF line ends hold no lines", "0\t:a\n1\t:b\n", std::nullopt},
    {"every line dropped", "x\r\n1\t:a\t:b\r\n", std::nullopt},
    {"key limits", "256\t:x\r\n257\t:y\r\n-1\t:z\r\n", records{{256, "x"}}},
    {"key without digits reads as 0", "\t:abc\r\n", records{{0, "abc"}}},
    {"key of letters reads as 0", "abc\t:def\r\n", records{{0, "def"}}},
    {"space, digits and trailing text", " 7x\t:v\r\n+12\t:p\r\n",
     records{{7, "v"}, {12, "p"}}},
    {"short keys of digits and more",
     "02x\t:two\r\n10 \t:ten\r\n00 \t:zero\r\n",
     records{{0, "zero"}, {2, "two"}, {10, "ten"}}},
    {"empty value", "1\t:\r\n", records{{1, ""}}},
    {"two separators, or TAB and colon apart, are dropped",
     "2\t:a\t:b\r\n3\ta:b\r\n3 \t :c\r\n", std::nullopt},
    {"value keeps colons and lone TABs", "4\t:x:y\tz \t\r\n",
     records{{4, "x:y\tz \t"}}},
    {"value keeps a CR without LF", "5\t:a\rb\r\n6\t:c\r\r\n",
     records{{5, "a\rb"}, {6, "c\r"}}},
    {"last duplicate wins", "0\t:first\r\n1\t:b\r\n0\t:second\r\n",
     records{{0, "second"}, {1, "b"}}},
    // Far enough apart that the read buffer is reused between them.
    {"key rewritten with a far longer value",
     "4\t:ab\r\n" + std::string(400000, 'x') +
         "\r\n4\t:" + std::string(1000, 'w') + "\r\n",
     records{{4, std::string(1000, 'w')}}},
    {"NUL ends reading", std::string("0\t:a\r\n1\t:b\0\r\n2\t:c\r\n", 18),
     records{{0, "a"}}},
    // The whole 64-bit key is checked: none of these may land on key 0.
    {"overflowing keys are dropped",
     "0\t:hwid\r\n4294967296\t:a\r\n-99999999999999999999\t:b\r\n"
     "99999999999999999999\t:c\r\n4294967295\t:d\r\n-4294967296\t:e\r\n"
     "2147483648\t:f\r\n9223372036854775807\t:g\r\n"
     "2147483647\t:h\r\n-2147483648\t:i\r\n-9223372036854775808\t:j\r\n"
     "4294967552\t:k\r\n4294967297\t:l\r\n-4294967295\t:m\r\n",
     records{{0, "hwid"}}},
    {"empty lines and junk between records",
     "\r\n\r\r\n0\t:a\r\n\r\ngarbage\r\n2\t:c\r\n",
     records{{0, "a"}, {2, "c"}}},
};

class load : public testing::TestWithParam<load_case> {};

TEST_P(load, gives_records_or_no_valid_entries) {
  temp_dir dir;
  const load_case &c = GetParam();
  std::string path = dir.file("Kelvaron.txt", c.bytes);
  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(path.c_str(), &error));
  if (c.expected) {
    ASSERT_TRUE(table) << error->message;
    EXPECT_EQ(records_of(*table), *c.expected);
    EXPECT_EQ(error, nullptr);
  } else {
    EXPECT_FALSE(table);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KELVARON_ERROR, -1));
    EXPECT_STREQ(error->message, "no valid entries found");
    g_error_free(error);
  }
}

// Loaded into lent room, as kelvaron_info loads: the same records and the
// same verdict, whether the entries and lines fit the room or not.
TEST_P(load, into_lent_storage_gives_the_same) {
  temp_dir dir;
  const load_case &c = GetParam();
  std::string path = dir.file("Kelvaron.txt", c.bytes);
  auto storage = std::make_unique<table_storage>();
  GError *error = nullptr;
  const entry_table *table =
      parse_kelvaron_file_into(path.c_str(), *storage, &error);
  if (c.expected) {
    ASSERT_EQ(table, &storage->table) << error->message;
    EXPECT_EQ(records_of(*table), *c.expected);
    EXPECT_EQ(error, nullptr);
  } else {
    EXPECT_EQ(table, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KELVARON_ERROR, -1));
    EXPECT_STREQ(error->message, "no valid entries found");
    g_error_free(error);
  }
  release_table_storage(*storage);
  EXPECT_EQ(storage->table.used_slots, 0U);
}

INSTANTIATE_TEST_SUITE_P(cases, load, testing::ValuesIn(load_cases),
                         [](const auto &param_info) {
                           return test_name(param_info.param.name);
                         });

struct read_failure {
  GQuark domain;
  int code;
  std::string message;
};

read_failure load_failure(const std::string &path) {
  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(path.c_str(), &error));
  EXPECT_FALSE(table);
  if (error == nullptr)
    return {0, 0, "(no error)"};
  read_failure failure{error->domain, error->code, error->message};
  g_error_free(error);
  return failure;
}

bool in_lent_room(const table_storage &storage, const kelvaron_entry *entry) {
  const char *block = reinterpret_cast<const char *>(entry);
  return block >= storage.entries &&
         block < storage.entries + sizeof storage.entries;
}

// A factory file's entries all lie in the lent room: its load allocates
// nothing. Those that do not fit are allocated, and the values stay whole.
TEST(load, into_lent_storage_keeps_a_factory_file_in_it) {
  temp_dir dir;
  std::string bytes;
  for (int key = 0; key < 12; ++key)
    bytes += std::to_string(key) + "\t:value " + std::to_string(key) + "\r\n";
  auto storage = std::make_unique<table_storage>();
  ASSERT_NE(parse_kelvaron_file_into(dir.file("small.txt", bytes).c_str(),
                                     *storage, nullptr),
            nullptr);
  for (int key = 0; key < 12; ++key) {
    const kelvaron_entry *entry = find_entry(storage->table, key);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(in_lent_room(*storage, entry)) << key;
    EXPECT_EQ(std::string(entry->value), "value " + std::to_string(key));
  }
  release_table_storage(*storage);

  records expected;
  bytes.clear();
  for (int key = 0; key <= MAX_KELVARON_KEY; ++key) {
    expected[key] = std::string(static_cast<size_t>(key) * 3, 'v');
    bytes += std::to_string(key) + "\t:" + expected[key] + "\r\n";
  }
  storage = std::make_unique<table_storage>();
  const entry_table *table = parse_kelvaron_file_into(
      dir.file("large.txt", bytes).c_str(), *storage, nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(records_of(*table), expected);
  EXPECT_TRUE(in_lent_room(*storage, find_entry(*table, 0)));
  EXPECT_FALSE(in_lent_room(*storage, find_entry(*table, MAX_KELVARON_KEY)));
  release_table_storage(*storage);
}

TEST(load_failure, into_lent_storage_names_the_same_failure) {
  temp_dir dir;
  const std::string path = dir.path() + "/absent";
  const read_failure expected = load_failure(path);
  auto storage = std::make_unique<table_storage>();
  GError *error = nullptr;
  EXPECT_EQ(parse_kelvaron_file_into(path.c_str(), *storage, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, expected.domain);
  EXPECT_EQ(error->code, expected.code);
  EXPECT_EQ(error->message, expected.message);
  g_error_free(error);
  release_table_storage(*storage);
}

TEST(load_failure, missing_file_and_empty_path_are_not_found) {
  temp_dir dir;
  for (const std::string &path : {dir.path() + "/absent", std::string()}) {
    read_failure failure = load_failure(path);
    EXPECT_EQ(failure.domain, G_FILE_ERROR) << path;
    EXPECT_EQ(failure.code, G_FILE_ERROR_NOENT) << path;
  }
}

TEST(load_failure, directory_names_path_and_reason) {
  temp_dir dir;
  read_failure failure = load_failure(dir.path());
  EXPECT_EQ(failure.domain, G_FILE_ERROR);
  EXPECT_EQ(failure.code, G_FILE_ERROR_ISDIR);
  EXPECT_EQ(failure.message,
            "failed to read '" + dir.path() + "': Is a directory");
}

// Records filling more than the first read, so that the file's size is seen
// before its first NUL byte.
std::string many_records() {
  std::string bytes;
  for (int i = 0; bytes.size() < 5000; ++i)
    bytes += std::to_string(i % 7) + "\t:record " + std::to_string(i) + "\r\n";
  return bytes;
}

TEST(load_failure, file_over_64_mib_is_refused) {
  temp_dir dir;
  std::string path = dir.file("big", many_records());
  ASSERT_EQ(truncate(path.c_str(), MAX_KELVARON_FILE_SIZE + 1), 0);
  read_failure failure = load_failure(path);
  EXPECT_EQ(failure.domain, KELVARON_ERROR);
  EXPECT_EQ(failure.code, KELVARON_ERROR_TOO_LARGE);
  EXPECT_EQ(failure.message, "'" + path + "' is larger than 64 MiB");
}

TEST(load_failure, file_of_exactly_64_mib_is_read) {
  temp_dir dir;
  std::string bytes = many_records();
  std::string path = dir.file("big", bytes);
  // The rest reads as NUL bytes, which end the text.
  ASSERT_EQ(truncate(path.c_str(), MAX_KELVARON_FILE_SIZE), 0);
  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(path.c_str(), &error));
  ASSERT_TRUE(table);
  EXPECT_EQ(records_of(*table).size(), 7u);
}

// `size` bytes of ordinary records, without a NUL byte: HWID first, then
// filler lines of key 5, the last of them cut to fit.
std::string records_of_size(size_t size) {
  std::string bytes = "0\t:HW\r\n";
  const std::string line = "5\t:" + std::string(1000, 'f') + "\r\n";
  while (bytes.size() + line.size() <= size)
    bytes += line;
  const size_t rest = size - bytes.size();
  if (rest >= 5)
    bytes += "5\t:" + std::string(rest - 5, 'g') + "\r\n";
  else
    bytes += std::string(rest, '\r');
  return bytes;
}

TEST(load, file_of_exactly_64_mib_of_records_is_read) {
  temp_dir dir;
  std::string bytes = records_of_size(MAX_KELVARON_FILE_SIZE);
  ASSERT_EQ(bytes.size(), MAX_KELVARON_FILE_SIZE);
  std::string path = dir.file("big", bytes);
  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(path.c_str(), &error));
  ASSERT_TRUE(table) << error->message;
  records found = records_of(*table);
  EXPECT_EQ(found[0], "HW");
  EXPECT_EQ(found[5].find_first_not_of('g'), std::string::npos);
}

// A pipe has no size to look at: the bytes are counted as they come.
TEST(load, pipe_of_more_than_64_mib_is_refused) {
  for (size_t size : {MAX_KELVARON_FILE_SIZE, MAX_KELVARON_FILE_SIZE + 1}) {
    const pipe_feed feed({records_of_size(size)});
    ASSERT_TRUE(feed.opened());
    const std::string path = feed.path();
    GError *error = nullptr;
    entry_table_ptr table(parse_kelvaron_file(path.c_str(), &error));
    if (size == MAX_KELVARON_FILE_SIZE) {
      ASSERT_TRUE(table) << error->message;
      EXPECT_EQ(records_of(*table)[0], "HW");
    } else {
      EXPECT_FALSE(table);
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(
          g_error_matches(error, KELVARON_ERROR, KELVARON_ERROR_TOO_LARGE));
      EXPECT_EQ(std::string(error->message),
                "'" + path + "' is larger than 64 MiB");
      g_error_free(error);
    }
  }
}

// Loads what `fd` (a pipe's read end) gives, through its /proc path.
entry_table_ptr load_fd(int fd, GError **error) {
  return entry_table_ptr(parse_kelvaron_file(fd_path(fd).c_str(), error));
}

TEST(load_failure, dev_zero_ends_at_its_first_byte) {
  read_failure failure = load_failure("/dev/zero");
  EXPECT_EQ(failure.domain, KELVARON_ERROR);
  EXPECT_EQ(failure.message, "no valid entries found");
}

TEST(load, reads_a_pipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than one read's worth, so the buffer has to grow.
  std::string bytes;
  for (int i = 0; i < 2000; ++i)
    bytes += std::to_string(i % 3) + "\t:value " + std::to_string(i) + "\r\n";
  ASSERT_LT(bytes.size(), 65536u); // fits the pipe without a reader
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  GError *error = nullptr;
  entry_table_ptr table = load_fd(fds[0], &error);
  close(fds[0]);
  ASSERT_TRUE(table);
  EXPECT_EQ(records_of(*table),
            (records{{0, "value 1998"}, {1, "value 1999"}, {2, "value 1997"}}));
}

// Larger files are read piece by piece: values kept from early pieces, lines
// across piece boundaries and lines longer than a piece must all come out
// whole.
TEST(load, large_file_keeps_every_value_whole) {
  std::string bytes = "0\t:first value\r\n";
  records expected{{0, "first value"}};
  for (int i = 0; bytes.size() < 700000; ++i)
    bytes += "5\t:filler line " + std::to_string(i) + "\r\n";
  expected[5] = bytes.substr(bytes.rfind("\r\n5\t:") + 5);
  expected[5].resize(expected[5].size() - 2);
  const std::string long_value(600000, 'L');
  bytes += "2\t:" + long_value + "\r\n";
  expected[2] = long_value;
  bytes += std::string(5000, '\r') + "\r\n"; // one line of lone CRs
  bytes += "7\t:" + std::string(300000, '\t') + "x\r\n";
  expected[7] = std::string(300000, '\t') + "x";
  bytes += "7\t:dropped\t:\r\n256\t:last";
  temp_dir dir;
  std::string path = dir.file("large", bytes);
  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(path.c_str(), &error));
  ASSERT_TRUE(table);
  EXPECT_EQ(records_of(*table), expected);
}

// The filler line's CR LF and then the record's pass over the end of the
// first read: the CR as its last byte, the LF as the next read's first.
// The second line ends, CR LF included, at `end`: from well before the end
// of the first read to past it, whatever the read size (the line is at
// least 12 bytes from the file's start).
TEST(load, line_ends_across_the_first_read) {
  temp_dir dir;
  constexpr size_t shortest = 12;
  const size_t first = std::max(READ_SIZE, shortest + 12) - 12;
  for (size_t end = first; end <= std::max(READ_SIZE, first) + 2; ++end) {
    const std::string filler(end - shortest, 'f');
    std::string bytes = "0\t:HW\r\n5\t:" + filler + "\r\n";
    bytes += "12\t:across\r\n";
    std::string path = dir.file("split", bytes);
    GError *error = nullptr;
    entry_table_ptr table(parse_kelvaron_file(path.c_str(), &error));
    ASSERT_TRUE(table) << end;
    records found = records_of(*table);
    EXPECT_EQ(found[0], "HW") << end;
    EXPECT_EQ(found[5], filler) << end;
    EXPECT_EQ(found[12], "across") << end;
    EXPECT_EQ(found.size(), 3u) << end;
  }
}

void ignore_signal(int) {}

// A signal whose handler is installed without SA_RESTART makes a blocked
// read fail with EINTR; the loader reads on.
TEST(load, read_interrupted_by_a_signal) {
  struct sigaction action = {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction old_action;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old_action), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    for (int i = 0; i < 5; ++i) {
      usleep(20000); // the reader is blocked in read by now
      pthread_kill(reader, SIGUSR1);
    }
    const std::string bytes = "0\t:late\r\n";
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
  });
  GError *error = nullptr;
  entry_table_ptr table = load_fd(fds[0], &error);
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old_action, nullptr);
  ASSERT_TRUE(table) << error->message;
  EXPECT_EQ(records_of(*table), (records{{0, "late"}}));
}

// A pipe hands the loader whatever has been written so far: here reads end
// between a TAB and its colon, between a CR and its LF, and inside a long
// value.
TEST(load, pipe_written_in_pieces) {
  const std::string long_value(300000, 'v');
  const std::vector<std::string> pieces = {"0\t",
                                           ":first\r",
                                           "\n1\t:",
                                           long_value.substr(0, 100000),
                                           long_value.substr(100000),
                                           "\r",
                                           "\n",
                                           "2\t:a\t",
                                           ":b\r\n3",
                                           "\t:c\r\n"};
  const pipe_feed feed(pieces, std::chrono::milliseconds(2));
  ASSERT_TRUE(feed.opened());
  GError *error = nullptr;
  entry_table_ptr table(parse_kelvaron_file(feed.path().c_str(), &error));
  ASSERT_TRUE(table);
  EXPECT_EQ(records_of(*table),
            (records{{0, "first"}, {1, long_value}, {3, "c"}}));
}

void keep_message(const gchar *, GLogLevelFlags, const gchar *message,
                  gpointer kept) {
  *static_cast<std::string *>(kept) = message;
}

TEST(load, absent_path_gives_no_table_and_no_error) {
  std::string warning;
  const guint handler =
      g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, keep_message, &warning);
  GError *error = nullptr;
  EXPECT_EQ(parse_kelvaron_file(nullptr, &error), nullptr);
  g_log_remove_handler(nullptr, handler);
  EXPECT_EQ(error, nullptr);
  EXPECT_NE(warning.find("parse_kelvaron_file"), std::string::npos) << warning;
  EXPECT_NE(warning.find("'filepath != NULL'"), std::string::npos) << warning;
}

} // namespace

namespace {

// Everything the loader tells an observer, as text.
void note_line(void *context, std::string_view text,
               const line_reading &reading) {
  *static_cast<std::string *>(context) +=
      "line " + testing::PrintToString(std::string(text)) + " kind " +
      std::to_string(static_cast<int>(reading.kind)) + " key " +
      std::to_string(reading.key) + " separator " +
      std::to_string(
          reading.separator == nullptr ? -1 : reading.separator - text.data()) +
      "\n";
}

void note_end(void *context, std::string_view ignored, bool at_nul) {
  *static_cast<std::string *>(context) +=
      "end " + testing::PrintToString(std::string(ignored)) +
      (at_nul ? " at NUL" : "") + "\n";
}

// What the loader makes of `bytes`: the observer's calls, the records, the
// error; read from a file when `path` is given, else parsed in memory.
std::string loaded(const std::string &bytes, const std::string *path) {
  std::string told;
  const read_observer observer{&told, note_line, note_end};
  GError *error = nullptr;
  entry_table_ptr table(
      path != nullptr
          ? parse_kelvaron_file_observed(path->c_str(), observer, &error)
          : parse_kelvaron_bytes(bytes, observer, &error));
  if (table) {
    for (const auto &[key, value] : records_of(*table))
      told += std::to_string(key) + "=" + testing::PrintToString(value) + "\n";
  }
  told += error != nullptr ? error->message : "no error";
  g_clear_error(&error);
  return told;
}

// Inputs of the comparisons below: the edges of a line end, of a NUL byte
// and of the last read, then random files.
std::vector<std::string> compared_inputs() {
  std::mt19937 random(21);
  std::vector<std::string> inputs = {"", "\r", "0\t:a\r",
                                     std::string("0\t:a\r\n\0"
                                                 "1\t:b\r\n",
                                                 14),
                                     "x\r\r\n0\t:v\r\n"};
  for (int i = 0; i < 500; ++i)
    inputs.push_back(random_data_file(random));
  return inputs;
}

// Bytes in memory are parsed by the same rules as a file that is read, in
// every detail an observer sees. This test runs again with reads of 1 and
// 16 bytes (tests/CMakeLists.txt), so that lines split across reads are
// compared too; the loader fuzzer compares them at small reads.
TEST(parse_bytes, agrees_with_reading_the_file) {
  temp_dir dir;
  for (const std::string &bytes : compared_inputs()) {
    const std::string path = dir.file("file", bytes);
    EXPECT_EQ(loaded(bytes, nullptr), loaded(bytes, &path))
        << testing::PrintToString(bytes);
  }
}

// Without a table the observer is told the same, call for call.
TEST(observe_bytes, tells_what_the_parser_tells) {
  for (const std::string &bytes : compared_inputs()) {
    std::string parsed;
    std::string observed;
    entry_table_ptr table(
        parse_kelvaron_bytes(bytes, {&parsed, note_line, note_end}, nullptr));
    observe_kelvaron_bytes(bytes, {&observed, note_line, note_end});
    EXPECT_EQ(parsed, observed) << testing::PrintToString(bytes);
  }
}

} // namespace
