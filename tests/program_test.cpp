// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "program.h"

#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

// The name program.cpp's messages use, which each program defines.
const char *prog_name = "program_test";

namespace {

// write_output's run in a child under `charset`: 0 when it says the output
// was written.
child_output written(const std::string &text, const char *charset) {
  return run_in_child(
      charset, [&] { return write_output(text.c_str(), text.size()) ? 0 : 1; });
}

// Whatever the text and the character set, the bytes are g_print's: ASCII
// (of every length about a word's, NUL aside), UTF-8, bytes that are not
// UTF-8, a byte past ASCII in the last word or past it, and a NUL that ends
// what "%s" prints, after the blocks or within one.
TEST(write_output, writes_the_bytes_g_print_writes) {
  const std::string texts[] = {
      "",
      "a",
      "ab\n",
      "abcd",
      "abcde",
      "           HWID: KV-HW-2041-A3       (Ulvo Hardware ID (HWID))\n",
      "\x01\t\r\n\x7f ~",
      "caf\xc3\xa9\n",
      "abcdefg\xc3\xa9",
      "abcd\xff",
      "bad \xff byte\r",
      std::string("ab\0cd", 5),
      std::string("abcde\0f", 7),
      std::string("abcdefgh\0ijk", 12),
      // A NUL within an eight-byte block, in its first word and its second.
      std::string("a\0cdefghijklmnop", 16),
      std::string("abcde\0ghijklmnop", 16),
  };
  for (const char *charset : reference_charsets) {
    for (const std::string &text : texts) {
      const child_output got = written(text, charset);
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.out, glib_reference(text.c_str(), "", charset).out)
          << "charset " << (charset ? charset : "unset") << ", text '" << text
          << "'";
    }
  }
}

// A failed write is said on standard error as the programs have always
// said it, and returns false, on either road.
TEST(write_output, reports_a_failed_write) {
  for (const char *charset : {static_cast<const char *>(nullptr), "IBM037"}) {
    for (const int lost : {ENOSPC, EBADF}) {
      const child_output got = run_in_child(charset, [&] {
        if (lost == EBADF) {
          close(1);
        } else {
          const int full = open("/dev/full", O_WRONLY);
          dup2(full, 1);
          close(full);
        }
        return write_output("HWID=x\n", 7) ? 0 : 1;
      });
      const child_output reported = run_in_child(charset, [&] {
        g_printerr("Could not write output, %s\n", g_strerror(lost));
        return 1;
      });
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.err, reported.err) << g_strerror(lost);
      EXPECT_NE(got.err, "");
    }
  }
}

// A pipe takes a large output in pieces, and a signal interrupts the
// writes: every byte still arrives, once, in order.
TEST(write_output, writes_on_after_short_writes_and_signals) {
  std::string text;
  for (int i = 0; text.size() < (4 << 20); ++i)
    text += "line " + std::to_string(i) + "\n";
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    dup2(ends[1], 1);
    close(ends[1]);
    struct sigaction on_alarm = {};
    on_alarm.sa_handler = [](int) {};
    sigaction(SIGALRM, &on_alarm, nullptr); // no SA_RESTART
    const itimerval every_ms = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
    _exit(write_output(text.c_str(), text.size()) ? 0 : 1);
  }
  close(ends[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<size_t>(n));
    if (got.size() % 65536 < 4096)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(got == text) << got.size() << " bytes of " << text.size();
}

} // namespace
