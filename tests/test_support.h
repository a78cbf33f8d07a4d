// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Helpers shared by the unit tests.
#pragma once

#include "kelvaron_file.h"

#include <glib.h>

#include <filesystem>
#include <map>
#include <string>

// An entry table holding `records`, built the way the loader builds one.
inline entry_table_ptr make_table(const std::map<int, std::string> &records) {
  entry_table_ptr table(new_entry_table());
  for (const auto &[key, value] : records)
    store_entry(*table, key, value);
  return table;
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
