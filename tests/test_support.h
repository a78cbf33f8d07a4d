// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Helpers shared by the unit tests.
#pragma once

#include "kelvaron_file.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Records by key, as a table holds them.
using records = std::map<int, std::string>;

// An entry table holding `wanted`, built the way the loader builds one.
inline entry_table_ptr make_table(const records &wanted) {
  entry_table_ptr table(new_entry_table());
  for (const auto &[key, value] : wanted)
    store_entry(*table, key, value);
  return table;
}

// What `table` holds, for all 257 keys. Each entry must carry its own key,
// and its value's length must be where its NUL is.
inline records records_of(const entry_table &table) {
  records found;
  for (int key = 0; key <= MAX_KELVARON_KEY; ++key) {
    if (const kelvaron_entry *entry = find_entry(table, key)) {
      EXPECT_EQ(entry->key, key);
      EXPECT_EQ(strlen(entry->value), entry->length) << "key " << key;
      found[key] = std::string(entry->value, entry->length);
    }
  }
  return found;
}

// The whole file at `path`, or "" when there is none.
inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `bytes` to a new or emptied file at `path`.
inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Files in `dir` other than `name`: what a run left behind.
inline std::vector<std::string> others_in(const std::string &dir,
                                          const std::string &name) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != name)
      found.push_back(entry.path().filename());
  }
  return found;
}

// The name of the previous version that a write keeps beside the file
// `name`.
inline std::string previous_version_name(const std::string &name) {
  return "." + name + ".kelvaron_set-previous";
}

// The SHA-256 of `bytes` in hex, as the record of a write gives it.
inline std::string sha256_hex(const std::string &bytes) {
  gchar *hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()),
      bytes.size());
  std::string text = hex;
  g_free(hex);
  return text;
}

// The name of the record of what the last write left, beside the file
// `name`.
inline std::string written_record_name(const std::string &name) {
  return "." + name + ".kelvaron_set-written";
}

// `name` as a test's name: letters and digits, the rest '_'.
inline std::string test_name(std::string name) {
  for (char &c : name) {
    if (!g_ascii_isalnum(c))
      c = '_';
  }
  return name;
}

// A scratch directory, removed with everything in it.
class temp_dir {
public:
  temp_dir() {
    gchar *path = g_dir_make_tmp("kelvaron-test-XXXXXX", nullptr);
    path_ = path;
    g_free(path);
  }
  ~temp_dir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string &name, const std::string &bytes) const {
    std::string path = path_ + "/" + name;
    g_file_set_contents(path.c_str(), bytes.data(),
                        static_cast<gssize>(bytes.size()), nullptr);
    return path;
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// The path by which this process opens its descriptor `fd` again.
inline std::string fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Writes all of `bytes` to `fd`; false when a write fails, as it does once
// the reader has gone.
inline bool write_all(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0)
      return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// A pipe that a thread fills with `pieces`, then closes: the reader opens
// path(). With a pause, the writer waits after each piece, so that the
// reader sees it on its own. A reader that stops early makes the writer's
// next write fail (SIGPIPE is ignored), and the writer gives up.
class pipe_feed {
public:
  explicit pipe_feed(std::vector<std::string> pieces,
                     std::chrono::microseconds pause = {})
      : pieces_(std::move(pieces)) {
    signal(SIGPIPE, SIG_IGN);
    if (pipe(ends_) != 0)
      return;
    writer_ = std::thread([this, pause] {
      for (const std::string &piece : pieces_) {
        if (!write_all(ends_[1], piece))
          break;
        std::this_thread::sleep_for(pause);
      }
      close(ends_[1]);
    });
  }
  // The read end closes first, so that a writer still blocked gives up.
  ~pipe_feed() {
    if (opened()) {
      close(ends_[0]);
      writer_.join();
    }
  }
  pipe_feed(const pipe_feed &) = delete;
  pipe_feed &operator=(const pipe_feed &) = delete;
  bool opened() const { return writer_.joinable(); }
  std::string path() const { return fd_path(ends_[0]); }

private:
  std::vector<std::string> pieces_;
  int ends_[2] = {-1, -1};
  std::thread writer_;
};

// A random file of lines that the rules accept, drop or ignore in every way.
inline std::string random_data_file(std::mt19937 &random) {
  static const char *const keys[] = {"0",   "1",   "2",  "7",   "8",
                                     "9",   "10",  "11", "257", "-1",
                                     "abc", " 7x", "",   "00",  "4294967296"};
  static const char *const values[] = {
      "",   "v",  "2019", "5",     "14", "5th",  "13",       "0",
      "59", "-1", "x\n",  "a\t:b", "\r", "2038", "<INVALID>"};
  static const char *const ends[] = {"\r\n", "\r\n", "\r\n", "\n", "\r", ""};
  std::string bytes;
  const int lines = static_cast<int>(random() % 14);
  for (int i = 0; i < lines; ++i) {
    bytes += keys[random() % std::size(keys)];
    bytes += random() % 8 == 0 ? "\t" : "\t:";
    bytes += values[random() % std::size(values)];
    bytes += ends[random() % std::size(ends)];
    if (random() % 40 == 0)
      bytes += '\0';
  }
  return bytes;
}

// What a child process wrote to standard output and standard error, and
// its exit status.
struct child_output {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs `body` in a child process whose GLib CHARSET is `charset` (unset when
// null), standard output and error going to files; the child exits with
// `body`'s status. GLib keeps the character set it first found, so the
// child checks that it is the one asked for: this process must not have
// asked GLib for it before.
inline child_output run_in_child(const char *charset,
                                 const std::function<int()> &body) {
  const temp_dir dir;
  const std::string out = dir.path() + "/out";
  const std::string err = dir.path() + "/err";
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (charset != nullptr)
      setenv("CHARSET", charset, 1);
    else
      unsetenv("CHARSET");
    const char *found = nullptr;
    g_get_charset(&found);
    if (std::string(found) != (charset != nullptr ? charset : "ANSI_X3.4-1968"))
      _exit(99);
    for (const auto &[path, fd] : {std::pair{&out, 1}, std::pair{&err, 2}}) {
      const int file = open(path->c_str(), O_WRONLY | O_CREAT, 0600);
      dup2(file, fd);
      close(file);
    }
    const int status = body();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {slurp(out), slurp(err), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// What g_print("%s", out) and g_printerr("%s", err) write under `charset`:
// the reference for what the programs write.
inline child_output glib_reference(const std::string &out,
                                   const std::string &err,
                                   const char *charset) {
  const child_output printed = run_in_child(charset, [&] {
    g_print("%s", out.c_str());
    // Where GLib cannot convert, it says so once, at the first text it
    // tries: an empty one must not be that text.
    if (!err.empty())
      g_printerr("%s", err.c_str());
    return 0;
  });
  EXPECT_EQ(printed.status, 0) << "charset " << (charset ? charset : "unset");
  return printed;
}

// The CHARSET values the output is checked under, unset among them: GLib
// writes ASCII unchanged under the first two, converts it to EBCDIC under
// IBM037, and converts what is not ASCII under all but UTF-8.
inline const char *const reference_charsets[] = {nullptr, "UTF-8", "IBM037",
                                                 "ISO-8859-1"};
