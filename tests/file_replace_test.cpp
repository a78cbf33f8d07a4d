// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// The file replacement and the directory lock, on real files: what the
// end-to-end tests cannot reach, another program's change between the read
// and the rename, and the state that a default or failed step leaves.
#include "replace/directory_lock.h"
#include "replace/errors.h"
#include "replace/file_replace.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The target at `path`, its directory open and its file read, as a run of
// kelvaron_set holds them.
struct opened_target {
  update_target target;
  int directory = -1;
  source_file source;

  explicit opened_target(const std::string &path, size_t max_size = 1024) {
    GError *error = nullptr;
    EXPECT_TRUE(resolve_update_target(path.c_str(), target, &error));
    directory = open_target_directory(target, &error);
    EXPECT_GE(directory, 0);
    EXPECT_TRUE(read_source_file(directory, target, max_size, source, &error));
    EXPECT_EQ(error, nullptr);
    g_clear_error(&error);
  }
  ~opened_target() {
    clear_source_file(source);
    if (directory >= 0)
      close(directory);
    clear_update_target(target);
  }
  opened_target(const opened_target &) = delete;
  opened_target &operator=(const opened_target &) = delete;
};

std::vector<std::string> names_in(const std::string &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Clearing what was never read closes nothing: standard input stays open.
TEST(source_file, a_default_one_closes_no_descriptor) {
  source_file source;
  EXPECT_EQ(source.fd, -1);
  if (fcntl(0, F_GETFD) == -1) {
    ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
  }
  clear_source_file(source);
  EXPECT_NE(fcntl(0, F_GETFD), -1);
}

// The message names the limit the file was read with, not the loader's.
TEST(read_source_file, refuses_a_file_beyond_the_limit) {
  temp_dir dir;
  constexpr size_t mib = size_t{1024} * 1024;
  const std::string path = dir.file("file", std::string(mib + 1, 'x'));
  update_target target;
  GError *error = nullptr;
  ASSERT_TRUE(resolve_update_target(path.c_str(), target, &error));
  const int directory = open_target_directory(target, &error);
  source_file source;
  EXPECT_TRUE(read_source_file(directory, target, mib + 1, source, &error));
  clear_source_file(source);
  EXPECT_FALSE(read_source_file(directory, target, mib, source, &error));
  ASSERT_TRUE(g_error_matches(error, REPLACE_ERROR, REPLACE_ERROR_TOO_LARGE));
  EXPECT_EQ(std::string(error->message), "'" + path + "' is larger than 1 MiB");
  g_clear_error(&error);
  clear_source_file(source);
  close(directory);
  clear_update_target(target);
}

const std::string previous_of_file = ".file.kelvaron_set-previous";

// Another program that replaces or creates the file after the read stops
// the replacement, which leaves its file, the previous version as it was
// and no temporary one.
TEST(replace_file, another_programs_change_wins_and_no_temporary_stays) {
  for (const bool existed : {true, false}) {
    temp_dir dir;
    const std::string path = dir.path() + "/file";
    std::vector<std::string> names{"file"};
    if (existed) {
      write_file(path, "0\t:old\r\n");
      dir.file(previous_of_file, "0\t:older\r\n");
      names.insert(names.begin(), previous_of_file);
    }
    opened_target opened(path);
    write_file(path + ".other", "0\t:theirs\r\n");
    std::filesystem::rename(path + ".other", path);
    GError *error = nullptr;
    EXPECT_EQ(replace_file(opened.directory, opened.target, opened.source,
                           "0\t:ours\r\n", replaced_file::kept_as_previous,
                           &error),
              replace_result::not_done);
    EXPECT_TRUE(g_error_matches(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED))
        << (error != nullptr ? error->message : "no error");
    g_clear_error(&error);
    EXPECT_EQ(slurp(path), "0\t:theirs\r\n");
    EXPECT_EQ(names_in(dir.path()), names);
    if (existed) {
      EXPECT_EQ(slurp(dir.path() + "/" + previous_of_file), "0\t:older\r\n");
    }
  }
}

// The old file becomes the previous version, the older one going, with a
// record of what the write left; or it goes with the previous version and
// the record. No temporary file stays.
TEST(replace_file, keeps_the_old_file_as_the_previous_version_or_not) {
  for (const replaced_file old_file :
       {replaced_file::kept_as_previous, replaced_file::removed}) {
    temp_dir dir;
    const std::string path = dir.file("file", "0\t:old\r\n");
    const std::string previous = dir.file(previous_of_file, "0\t:older\r\n");
    dir.file(written_record_name("file"), "left sha256:stale\n");
    struct stat old_info {};
    ASSERT_EQ(stat(path.c_str(), &old_info), 0);
    opened_target opened(path);
    GError *error = nullptr;
    EXPECT_EQ(replace_file(opened.directory, opened.target, opened.source,
                           "0\t:new\r\n", old_file, &error),
              replace_result::done);
    EXPECT_EQ(error, nullptr);
    g_clear_error(&error);
    EXPECT_EQ(slurp(path), "0\t:new\r\n");
    const bool kept = old_file == replaced_file::kept_as_previous;
    EXPECT_EQ(names_in(dir.path()),
              kept ? (std::vector<std::string>{
                         previous_of_file, written_record_name("file"), "file"})
                   : std::vector<std::string>{"file"});
    if (!kept)
      continue;
    EXPECT_EQ(slurp(previous), "0\t:old\r\n");
    // It is the old file itself, not a copy, readable by its owner alone.
    struct stat previous_info {};
    ASSERT_EQ(stat(previous.c_str(), &previous_info), 0);
    EXPECT_EQ(previous_info.st_ino, old_info.st_ino);
    EXPECT_EQ(previous_info.st_mode & 07777, old_info.st_mode & 0700);
    // The file it replaced was no write's that the stale record told of.
    EXPECT_EQ(slurp(dir.path() + "/" + written_record_name("file")),
              "left sha256:" + sha256_hex("0\t:new\r\n") +
                  "\nreplaced-changed sha256:" + sha256_hex("0\t:old\r\n") +
                  "\n");
  }
}

void never_told(const char *) {}

struct sigaction alarm_action() {
  struct sigaction now {};
  sigaction(SIGALRM, nullptr, &now);
  return now;
}

// Another writer's lock: LOCK_ERROR_HELD. Without a wait no signal state
// changes; after a wait SIGALRM is left ignored, as the header says.
TEST(lock_directory, held_lock_and_the_signal_state_it_leaves) {
  temp_dir dir;
  const int other = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  struct sigaction before {};
  before.sa_handler = SIG_DFL;
  sigemptyset(&before.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &before, nullptr), 0);
  for (const unsigned wait : {0u, 1u}) {
    GError *error = nullptr;
    EXPECT_FALSE(lock_directory(directory, dir.path().c_str(), "file", wait,
                                never_told, &error));
    EXPECT_TRUE(g_error_matches(error, LOCK_ERROR, LOCK_ERROR_HELD)) << wait;
    g_clear_error(&error);
    EXPECT_EQ(alarm_action().sa_handler, wait == 0 ? SIG_DFL : SIG_IGN) << wait;
  }
  ASSERT_EQ(sigaction(SIGALRM, &before, nullptr), 0);
  // Once it is free, it is taken.
  ASSERT_EQ(flock(other, LOCK_UN), 0);
  GError *error = nullptr;
  EXPECT_TRUE(lock_directory(directory, dir.path().c_str(), "file", 0,
                             never_told, &error));
  EXPECT_EQ(error, nullptr);
  g_clear_error(&error);
  close(directory);
  close(other);
}

} // namespace
