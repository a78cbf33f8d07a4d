// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// bench_runner RUNS COMMAND...: runs each COMMAND (words split on spaces)
// RUNS times, interleaved so that machine noise hits all alike, after one
// warm-up run each. Prints per command: median wall seconds, peak resident
// KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Measures commands from outside, each as a child process. main splits the arguments into word
// lists, runs each once unrecorded, then goes round them RUNS times, filling two vectors indexed
// like the command list. A command that exits nonzero or dies by a signal ends the program before
// any result is printed.
struct measure {
  double seconds;
  long peak_kib;
};

measure run(const std::vector<std::string> &words) {
  // These pointers borrow from words, which must stay unchanged until execvp; the closing null
  // marks the list's end.
  std::vector<char *> argv;
  for (const std::string &word : words)
    argv.push_back(const_cast<char *>(word.c_str()));
  argv.push_back(nullptr);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(argv[0], argv.data());
    // _exit skips the stdio buffers and exit handlers inherited from the parent; 127 makes the
    // parent report failure.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // Gives this child's usage alone, where RUSAGE_CHILDREN would keep the largest peak of all
  // earlier ones.
  wait4(pid, &status, 0, &usage);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_runner: %s failed\n", words[0].c_str());
    std::exit(1);
  }
  // The nanosecond part may be negative: 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
  return {double(end.tv_sec - start.tv_sec) +
              double(end.tv_nsec - start.tv_nsec) / 1e9,
          usage.ru_maxrss};
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS COMMAND...\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<std::vector<std::string>> commands;
  for (int i = 2; i < argc; ++i) {
    std::istringstream words(argv[i]);
    commands.emplace_back();
    for (std::string word; words >> word;)
      commands.back().push_back(word);
  }
  std::vector<std::vector<double>> seconds(commands.size());
  std::vector<long> peak(commands.size(), 0);
  for (const auto &command : commands)
    run(command);
  for (int r = 0; r < runs; ++r) {
    for (size_t c = 0; c < commands.size(); ++c) {
      measure m = run(commands[c]);
      seconds[c].push_back(m.seconds);
      peak[c] = std::max(peak[c], m.peak_kib);
    }
  }
  for (size_t c = 0; c < commands.size(); ++c) {
    std::sort(seconds[c].begin(), seconds[c].end());
    // An even count takes the upper middle: of 4 runs, index 2, the third fastest.
    std::printf("%.6f %ld\n", seconds[c][seconds[c].size() / 2], peak[c]);
  }
  return 0;
}
