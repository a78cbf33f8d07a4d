// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Running a built program for the end-to-end tests: its standard output,
// standard error and exit status, compared byte for byte.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The emulator's command, if any, then the program. Set from the command line.
inline std::vector<std::string> command;

inline const std::string &program() {
  return command.back();
}

struct result {
  std::string out;
  std::string err;
  int status = -1;
  bool operator==(const result &) const = default;
};

inline void PrintTo(const result &r, std::ostream *os) {
  *os << "status " << r.status << "\n--- stdout\n"
      << r.out << "\n--- stderr\n"
      << r.err;
}

enum class stdout_to { file, full_device, closed };

struct how {
  std::string stdin_path = "/dev/null";
  stdout_to out = stdout_to::file;
  bool empty_argv = false;
  bool unprivileged = false;     // without the right to read any file
  bool as_nobody = false;        // as the unprivileged user 65534
  const char *charset = nullptr; // GLib's CHARSET; unset when null
};

inline bool on_path(const char *name) {
  gchar *found = g_find_program_in_path(name);
  const bool present = found != nullptr;
  g_free(found);
  return present;
}

// Whether this machine's setpriv takes `options` (busybox's lacks most).
inline bool setpriv_takes(const std::string &options) {
  return on_path("setpriv") &&
         system(("setpriv " + options + " true >/dev/null 2>&1").c_str()) == 0;
}

// Runs `words` without CAP_LEASE, for a file root does not own: no lease
// to be had, as for a user who is not the file's owner.
inline std::vector<std::string> without_lease(std::vector<std::string> words) {
  words.insert(words.begin(),
               {"setpriv", "--inh-caps=-lease", "--bounding-set=-lease"});
  return words;
}

// Whether the program runs as itself, without an emulator or valgrind.
inline bool native() {
  return command.size() == 1;
}

// LeakSanitizer stops the process with ptrace at its exit, which a traced
// process refuses.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Whether strace can trace the program: natively, without a sanitizer.
inline bool can_trace() {
  return native() && !sanitized && on_path("strace") &&
         system("strace -o /dev/null true 2>/dev/null") == 0;
}

// A tmpfs of the test's own, mounted as root: one it may fill or make
// read-only, with ACLs, extended attributes and device nodes.
class scratch_mount {
public:
  explicit scratch_mount(const std::string &options) {
    if (geteuid() != 0)
      return;
    const std::string mount_command =
        "mount -t tmpfs -o " + options + " kelvaron-test " + dir_.path();
    mounted_ = system((mount_command + " 2>/dev/null").c_str()) == 0;
  }
  ~scratch_mount() {
    if (mounted_)
      system(("umount " + dir_.path()).c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string &path() const { return dir_.path(); }

private:
  temp_dir dir_;
  bool mounted_ = false;
};

// Skips the test where its scratch_mount `mount` could not be mounted.
#define NEED_TMPFS(mount)                                                      \
  if (!(mount).mounted())                                                      \
  GTEST_SKIP() << "needs root to mount a tmpfs"

// The program under test with `args`: the emulator's command, if any, first.
inline std::vector<std::string>
program_with(const std::vector<std::string> &args) {
  std::vector<std::string> words = command;
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The program `name` beside the one under test, in the build or the
// install, as program_with() would run it.
inline std::vector<std::string> sibling(const std::string &name) {
  std::vector<std::string> words(command.begin(), command.end() - 1);
  words.push_back(std::filesystem::path(program()).parent_path() / name);
  return words;
}

// Whether the program runs under valgrind, whose log file would take a
// closed descriptor 1.
inline bool under_valgrind() {
  return !native() && command.front().find("valgrind") != std::string::npos;
}

// Starts `words` as a child process that runs `prepare` (its redirections
// and environment) before the exec; with `empty_argv`, the program gets no
// argv[0] at all. Returns the child's process id.
inline pid_t start_command(std::vector<std::string> words,
                           const std::function<void()> &prepare = {},
                           bool empty_argv = false) {
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (prepare)
      prepare();
    char *no_words[] = {nullptr};
    execvp(argv[0], empty_argv ? no_words : argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the child `pid` to end: its exit status, or 128 and the signal
// that killed it, as a shell gives it.
inline int wait_for_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Files of their own for a started program's standard output and error and
// for valgrind's report.
class output_files {
public:
  std::string path(const char *name) const { return dir_.path() + "/" + name; }
  // In the child: standard output as `out` says, standard error to its
  // file, and where valgrind writes its report.
  void redirect(stdout_to out = stdout_to::file) const {
    if (out == stdout_to::closed) {
      close(1);
    } else {
      const int fd = out == stdout_to::full_device
                         ? open("/dev/full", O_WRONLY)
                         : open(path("out").c_str(), O_WRONLY | O_CREAT, 0600);
      dup2(fd, 1);
      close(fd);
    }
    const int err = open(path("err").c_str(), O_WRONLY | O_CREAT, 0600);
    dup2(err, 2);
    close(err);
    setenv("KELVARON_VALGRIND_LOG", path("valgrind.log").c_str(), 1);
  }
  // What the program wrote and its exit status `status`.
  result collect(int status) const {
    result r{slurp(path("out")), slurp(path("err")), status};
    // Under memcheck, anything valgrind reports fails the comparison.
    if (std::string log = slurp(path("valgrind.log")); !log.empty())
      r.err += "\n--- valgrind\n" + log;
    return r;
  }

private:
  temp_dir dir_;
};

// Runs `command_words` as a command.
inline result run_command(const std::vector<std::string> &command_words,
                          const how &h = {}) {
  const output_files files;
  std::vector<std::string> words;
  // Root reads any file; without these capabilities it is bound by the
  // file's mode like anyone else.
  if (h.unprivileged && geteuid() == 0)
    words = {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  if (h.as_nobody && geteuid() == 0)
    words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  words.insert(words.end(), command_words.begin(), command_words.end());
  const pid_t pid = start_command(
      words,
      [&] {
        int in = open(h.stdin_path.c_str(), O_RDONLY);
        dup2(in, 0);
        close(in);
        files.redirect(h.out);
        if (h.charset != nullptr)
          setenv("CHARSET", h.charset, 1);
        else
          unsetenv("CHARSET");
      },
      h.empty_argv);
  return files.collect(wait_for_exit(pid));
}

// Runs the program under test with `args`.
inline result run(const std::vector<std::string> &args, const how &h = {}) {
  return run_command(program_with(args), h);
}

// Runs the test program's cases against the program its command line names,
// after the emulator's command, if any.
inline int run_all_tests(int argc, char **argv, const char *program_name) {
  testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s [EMULATOR...] %s\n", argv[0], program_name);
    return 2;
  }
  command.assign(argv + 1, argv + argc);
  return RUN_ALL_TESTS();
}
