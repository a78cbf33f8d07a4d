// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// kelvaron_set run as the users of tests/test_users.sh, which a ctest
// fixture makes once and removes: kv28own owns the files, in the group
// kv28g; kv28grp is a member of kv28g; kv28acl is in neither.
#pragma once

#include "kelvaron_set_support.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The users of tests/test_users.sh, looked up; empty where they are
// missing.
struct test_user {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::optional<test_user> find_user(const char *name) {
  const passwd *entry = getpwnam(name);
  if (entry == nullptr)
    return std::nullopt;
  return test_user{name, entry->pw_uid, entry->pw_gid};
}

inline gid_t test_group() {
  const group *entry = getgrnam("kv28g");
  return entry != nullptr ? entry->gr_gid : 0;
}

#define NEED_USERS()                                                           \
  if (!native() || geteuid() != 0 || !find_user("kv28own") ||                  \
      !find_user("kv28grp") || !find_user("kv28acl"))                          \
  GTEST_SKIP() << "needs root and the users of tests/test_users.sh, natively"

// In the child: becomes `user`, with its groups.
inline void become(const test_user &user) {
  if (initgroups(user.name.c_str(), user.gid) != 0 || setgid(user.gid) != 0 ||
      setuid(user.uid) != 0)
    _exit(126);
}

// The program where every test user can run it: a copy in a directory
// that all may enter, since the build tree may lie where others cannot
// reach it (a clone in a private directory, say). Removed at exit.
inline const std::string &program_for_users() {
  static const temp_dir dir;
  static const std::string copy = [] {
    chmod(dir.path().c_str(), 0755);
    const std::string path = dir.path() + "/kelvaron_set";
    std::filesystem::copy_file(program(), path);
    chmod(path.c_str(), 0755);
    return path;
  }();
  return copy;
}

// Runs the program with `args` as `user`, or as root without one.
inline result run_as(const std::optional<test_user> &user,
                     const std::vector<std::string> &args) {
  output_files files;
  std::vector<std::string> words = program_with(args);
  words[command.size() - 1] = program_for_users();
  const pid_t pid = start_command(words, [&] {
    files.redirect();
    if (user)
      become(*user);
  });
  return files.collect(wait_for_exit(pid));
}

// A directory that every test user may enter, removed with its contents.
class shared_dir {
public:
  shared_dir() { chmod(dir_.path().c_str(), 0755); }
  const std::string &path() const { return dir_.path(); }

private:
  temp_dir dir_;
};
