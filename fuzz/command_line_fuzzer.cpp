// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// The whole command line, options and field names, with the data file, run
// through the code main runs. The input is the words, one per line, then a
// NUL byte, then the data file's bytes.
#include "fuzz_support.h"

#include <fcntl.h>
#include <getopt.h>
#include <setjmp.h>

#include <algorithm>
#include <string>
#include <vector>

int kelvaron_info_main(int argc, char **argv);

namespace {
jmp_buf *usage_exit = nullptr;
} // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// print_usage ends the process with exit(); inside a run it returns here.
extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (usage_exit != nullptr)
    longjmp(*usage_exit, 1);
  __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The tool's output is not wanted, and a read of /dev/stdin must not wait.
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *end = data + size;
  const auto *words_end = std::find(data, end, uint8_t{0});
  std::vector<std::string> words = {"kelvaron_info", "-H"};
  const auto *file = words_end == end ? end : words_end + 1;
  words.push_back(as_data_file(file, static_cast<size_t>(end - file)));
  for (const auto *word = data; word < words_end;) {
    const auto *word_end = std::find(word, words_end, uint8_t{'\n'});
    std::string text(word, word_end);
    // Only the data file above is read: a path of the machine might be a
    // device that never ends.
    if (text.find('/') == std::string::npos)
      words.push_back(text);
    word = word_end + 1;
  }
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  optind = 0; // getopt_long starts afresh
  jmp_buf here;
  if (setjmp(here) == 0) {
    usage_exit = &here;
    kelvaron_info_main(static_cast<int>(words.size()), argv.data());
  }
  usage_exit = nullptr;
  return 0;
}
