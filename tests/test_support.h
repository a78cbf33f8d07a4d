// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Helpers shared by the unit tests.
#pragma once

#include "kelvaron_file.h"

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>

// An entry table holding `records`, built the way the loader builds one.
inline entry_table_ptr make_table(const std::map<int, std::string> &records) {
  entry_table_ptr table(new_entry_table());
  for (const auto &[key, value] : records)
    store_entry(*table, key, value);
  return table;
}

// The whole file at `path`, or "" when there is none.
inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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
