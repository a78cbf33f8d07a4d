// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Built with -D_GLIBCXX_ASSERTIONS (the default of several distributions),
// the standard headers check their preconditions and report a failed one
// through this function, which libstdc++ would otherwise bring, and with it
// a library that multiplies a call's cost. The check then fails through
// GLib's assertion report, which names the condition and aborts. libstdc++'s
// own header declares the function, so this unit has none.
#include <glib.h>

namespace std {

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is libstdc++'s
[[noreturn]] void __glibcxx_assert_fail(const char *file, int line,
                                        const char *function,
                                        const char *condition) noexcept {
  g_assertion_message_expr(nullptr, file, line, function, condition);
}

} // namespace std
