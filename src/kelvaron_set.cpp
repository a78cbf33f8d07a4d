// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// kelvaron_set: sets or removes records of the factory data file, keeping
// every other byte (or, repairing, every record the reader takes), and
// replaces the file atomically and durably.

#include "change_log.h"
#include "fields.h"
#include "file_check.h"
#include "file_error.h"
#include "kelvaron_file.h"
#include "program.h"
#include "quote.h"
#include "record_edit.h"
#include "replace/directory_lock.h"
#include "replace/errors.h"
#include "replace/file_identity.h"
#include "replace/file_lease.h"
#include "replace/file_replace.h"
#include "replace/names.h"
#include "replace/parent_directories.h"
#include "replace/source_file.h"
#include "replace/stale_files.h"
#include "replace/target.h"
#include "seal.h"

#include <glib.h>

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace {

// A leading '-': operands come back in command-line order, among the
// removals and -f, since the order decides which change to a key wins.
constexpr char short_options[] = "-nRuH:r:w:f:vph";
// --crlf has no short option: it changes what the reader reads.
constexpr int CRLF_OPTION = 256;
// Nor has --drop-previous: the previous version is a unit's way back.
constexpr int DROP_PREVIOUS_OPTION = 257;
// Nor have the seal's: each changes what the file vouches for.
constexpr int SEAL_OPTION = 258;
constexpr int UNSEAL_OPTION = 259;
constexpr int RESEAL_OPTION = 260;
constexpr int STRICT_OPTION = 261;
constexpr option long_options[] = {
    {"dry-run", no_argument, nullptr, 'n'},
    {"repair", no_argument, nullptr, 'R'},
    {"crlf", no_argument, nullptr, CRLF_OPTION},
    {"undo", no_argument, nullptr, 'u'},
    {"drop-previous", no_argument, nullptr, DROP_PREVIOUS_OPTION},
    {"seal", no_argument, nullptr, SEAL_OPTION},
    {"unseal", no_argument, nullptr, UNSEAL_OPTION},
    {"reseal", no_argument, nullptr, RESEAL_OPTION},
    {"strict", no_argument, nullptr, STRICT_OPTION},
    KELVARON_FILE_OPTION,
    {"remove", required_argument, nullptr, 'r'},
    {"wait", required_argument, nullptr, 'w'},
    {"from", required_argument, nullptr, 'f'},
    {"verbose", no_argument, nullptr, 'v'},
    {"parents", no_argument, nullptr, 'p'},
    HELP_OPTION,
    VERSION_OPTION,
    END_OF_OPTIONS,
};
constexpr char dry_run_usage[] =
    "  --dry-run        -n         Print what would change; write nothing\n"
    "  --repair         -R         Keep only the lines the reader takes\n"
    "  --crlf                      Repair, lone LF and CR ending lines too\n"
    "  --undo           -u         Put the previous version back\n"
    "  --drop-previous             Keep no previous version\n"
    "  --seal                      Seal the records (a digest of them)\n"
    "  --unseal                    Remove the seal\n"
    "  --reseal                    Seal the records as they are, whatever "
    "the seal\n"
    "  --strict                    Refuse warnings, and a field left "
    "missing\n";
constexpr char remove_usage[] =
    "  --remove         -r <name>  Remove the field's or key's records\n";
constexpr char from_usage[] =
    "  --from           -f <file>  Also set the NAME=VALUE lines of a file "
    "(- stdin)\n"
    "  --verbose        -v         Print what changed, as -n would\n"
    "  --parents        -p         Create the file's missing directories\n";
constexpr char status_usage[] =
    "Exit status: 0 done, 1 refused (nothing changed: fix the input),\n"
    "2 usage error, 3 could not read, lock or write (nothing changed: a\n"
    "retry may help), 4 the change is in place but needs a look\n";

// The wait for another writer's lock without -w, and the longest -w: a day.
constexpr unsigned DEFAULT_WAIT_SECONDS = 10;
constexpr unsigned MAX_WAIT_SECONDS = 86400;

// What a run's status tells a script to do.
enum exit_status : int {
  EXIT_DONE = 0,
  EXIT_REFUSED = 1, // an operand, -f's input or the file: nothing changed
  EXIT_USAGE = USAGE_ERROR_STATUS,
  EXIT_NOT_DONE = 3,   // could not read, lock or write: nothing changed
  EXIT_NEEDS_LOOK = 4, // the change is in place, but check the unit
};

struct run_options {
  bool dry_run = false;
  bool repair = false;
  bool crlf = false;
  bool undo = false;
  bool drop_previous = false;
  bool strict = false;
  bool verbose = false;
  bool parents = false;
  bool from_file = false;
  seal_request seal = seal_request::keep;
  // Each -f input that holds no line, shown as messages name it.
  GPtrArray *inputs_without_lines = nullptr;
  const char *path = DEFAULT_KELVARON_FILE;
  unsigned wait_seconds = DEFAULT_WAIT_SECONDS;
  GArray *changes = nullptr;
  bool refused = false;
};

// The help on standard output; a usage error's line on standard error.
[[noreturn]] void print_usage(const char *message, int) {
  if (message != nullptr)
    exit_usage_error(message);
  g_print("%s", "Kelvaron File Writer v" KELVARON_VERSION "\n");
  g_print(
      "\nUsage: %s [-nRvp] [--crlf] [--drop-previous] [--strict] [-H <file>]\n"
      "       [-w <secs>] [--seal | --unseal | --reseal]\n"
      "       [-f <file>]... [-r <name>]... [<name>=<value>]...\n"
      "       %s -u [-nv] [-H <file>] [-w <secs>]\n\n",
      prog_name, prog_name);
  g_print("Options:\n%s%s%s  --wait           -w <secs>  Wait for another "
          "writer's lock (Default: %u)\n%s%s%s\n",
          dry_run_usage, KELVARON_FILE_USAGE, remove_usage,
          DEFAULT_WAIT_SECONDS, from_usage, HELP_USAGE, VERSION_USAGE);
  g_autofree char *fields = field_names(" or ");
  g_print("NAME is %s (any case), or a key from\n0 to %d. %s takes\n%s,\n"
          "stored as UTC by convention.\n\n%s",
          fields, MAX_KELVARON_KEY, production_date_row().name.data(),
          ACCEPTED_DATE_FORMS, status_usage);
  exit_after_stdout();
}

// Checks one operand (or, with `removal`, one -r) and adds its changes;
// every operand is checked before anything is written.
void add_operand(run_options &options, const char *operand, bool removal) {
  g_autofree char *name = g_strdup(operand);
  const char *value = nullptr;
  char *reason = nullptr;
  if (!removal) {
    // Found through memchr and strlen, which are bound already, where
    // strchr would bind another function at start-up (the start-up rule,
    // in kelvaron_info.cpp).
    const size_t equals = std::string_view(name).find('=');
    if (equals == std::string_view::npos) {
      reason = g_strdup("give NAME=VALUE, or -r NAME to remove");
    } else {
      name[equals] = '\0';
      value = name + equals + 1;
    }
  }
  if (reason == nullptr)
    reason = add_changes(options.changes, name, value);
  if (reason != nullptr) {
    g_autofree char *shown = quote_bytes(operand);
    g_printerr("%s: refused %s%s: %s\n", prog_name, removal ? "-r " : "", shown,
               reason);
    g_free(reason);
    options.refused = true;
  }
}

// Where -f's input is, for its lines' messages.
struct input_lines {
  const char *shown_path;
};

// "PROGRAM: INPUT:NUMBER: WHAT 'LINE': REASON".
void say_about_line(void *context, size_t number, std::string_view line,
                    const char *what, const char *reason) {
  const auto &input = *static_cast<const input_lines *>(context);
  g_autofree char *shown = quote_bytes(line);
  g_printerr("%s: %s:%zu: %s %s: %s\n", prog_name, input.shown_path, number,
             what, shown, reason);
}

void say_line_refused(void *context, size_t number, std::string_view line,
                      const char *reason) {
  say_about_line(context, number, line, "refused", reason);
}

// A script that copies what kelvaron_info printed expects an empty value
// to set nothing; one that reads a CSV line may have lost a column, so
// each is named.
void say_line_skipped(void *context, size_t number, std::string_view line,
                      const char *reason) {
  say_about_line(context, number, line, "skipped", reason);
}

// A path between single quotes, escaped as a message shows bytes, and
// whole, however long.
char *quoted_path(const char *path) {
  GString *shown = g_string_new("'");
  append_escaped(shown, path);
  g_string_append_c(shown, '\'');
  return g_string_free(shown, FALSE);
}

// Prints "PROGRAM: PREFIX, MESSAGE" (or without a prefix; `join` for
// the comma) with the bytes of the paths in the message escaped.
void print_failure(const char *prefix, const char *message,
                   const char *join = ", ") {
  GString *line = g_string_new(prog_name);
  append_text(line, ": ");
  if (prefix != nullptr) {
    append_text(line, prefix);
    append_text(line, join);
  }
  append_message(line, message);
  g_string_append_c(line, '\n');
  g_printerr("%s", line->str);
  g_string_free(line, TRUE);
}

// Reads -f's input `fd`, named `path` in messages, onto `bytes`: no more
// than a data file holds, since its lines go into one.
bool read_input(int fd, const char *path, GString *bytes, GError **error) {
  char block[4096];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got == 0)
      return true;
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      set_file_error(error, errno, "failed to read", path);
      return false;
    }
    g_string_append_len(bytes, block, got);
    if (bytes->len > MAX_KELVARON_FILE_SIZE) {
      set_too_large_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, path,
                          MAX_KELVARON_FILE_SIZE);
      return false;
    }
  }
}

// Reads -f's input whole, now, before the lock, so that a slow pipe holds
// nothing, and adds its lines' changes; every line is checked.
void add_input(run_options &options, const char *path) {
  options.from_file = true;
  const bool standard_input = std::string_view(path) == "-";
  g_autofree char *shown_path =
      standard_input ? g_strdup("standard input") : quoted_path(path);
  GError *error = nullptr;
  GString *bytes = g_string_new(nullptr);
  const int fd =
      standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    set_file_error(&error, errno, "failed to open", path);
  else
    read_input(fd, standard_input ? "standard input" : path, bytes, &error);
  if (fd >= 0 && !standard_input)
    close(fd);
  if (error != nullptr) {
    print_failure("refused -f", error->message, ": ");
    g_error_free(error);
    options.refused = true;
  } else {
    input_lines input{shown_path};
    const lines_read read =
        add_line_changes(options.changes, {bytes->str, bytes->len},
                         {say_line_refused, say_line_skipped, &input});
    options.refused |= !read.accepted;
    if (read.lines == 0)
      g_ptr_array_add(options.inputs_without_lines,
                      g_steal_pointer(&shown_path));
  }
  g_string_free(bytes, TRUE);
}

[[noreturn]] void exit_invalid_wait() {
  static char message[64];
  g_snprintf(message, sizeof message,
             "Invalid wait, give whole seconds from 0 to %u", MAX_WAIT_SECONDS);
  exit_usage_error(message);
}

// Whole seconds in plain digits, at most MAX_WAIT_SECONDS.
bool parse_wait(const char *text, unsigned &seconds) {
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned(text, 10, 0, MAX_WAIT_SECONDS, &value,
                                  nullptr) ||
      !g_ascii_isdigit(text[0]))
    return false;
  seconds = static_cast<unsigned>(value);
  return true;
}

// One of --seal, --unseal and --reseal, given once or more.
void set_seal_request(run_options &options, seal_request request) {
  if (options.seal != seal_request::keep && options.seal != request)
    exit_usage_error("Give one of --seal, --unseal and --reseal");
  options.seal = request;
  if (request == seal_request::unseal) {
    const record_change removal{SEAL_KEY, nullptr};
    g_array_append_val(options.changes, removal);
  }
}

run_options parse_options(int argc, char **argv) {
  run_options options;
  options.changes = new_change_list();
  options.inputs_without_lines = g_ptr_array_new_with_free_func(g_free);
  int option;
  while ((option = next_option(argc, argv, short_options, long_options,
                               options.path, print_usage, EXIT_USAGE)) != -1) {
    switch (option) {
    case 1:
      add_operand(options, optarg, false);
      break;
    case 'n':
      options.dry_run = true;
      break;
    case CRLF_OPTION:
      options.crlf = true;
      options.repair = true;
      break;
    case 'R':
      options.repair = true;
      break;
    case 'u':
      options.undo = true;
      break;
    case DROP_PREVIOUS_OPTION:
      options.drop_previous = true;
      break;
    case SEAL_OPTION:
    case UNSEAL_OPTION:
    case RESEAL_OPTION:
      set_seal_request(options, option == SEAL_OPTION ? seal_request::seal
                                : option == UNSEAL_OPTION
                                    ? seal_request::unseal
                                    : seal_request::reseal);
      break;
    case STRICT_OPTION:
      options.strict = true;
      break;
    case 'w':
      if (!parse_wait(optarg, options.wait_seconds))
        exit_invalid_wait();
      break;
    case 'r':
      add_operand(options, optarg, true);
      break;
    case 'f':
      add_input(options, optarg);
      break;
    case 'v':
      options.verbose = true;
      break;
    case 'p':
      options.parents = true;
      break;
    case 'V':
      exit_version("kelvaron_set");
    }
  }
  for (int i = optind; i < argc; ++i) // after "--"
    add_operand(options, argv[i], false);
  const bool edits = options.changes->len != 0 || options.refused ||
                     options.from_file || options.repair ||
                     options.seal != seal_request::keep;
  if (options.undo && (edits || options.drop_previous))
    exit_usage_error(
        "--undo takes no change, --repair, --drop-previous or seal option");
  if (!edits && !options.undo && !options.drop_previous)
    exit_usage_error("Nothing to set or remove");
  // An empty input where nothing else is asked (every operand adds a
  // change) is most likely a script's lost line: a run that writes nothing
  // would look like a success.
  if (options.inputs_without_lines->len > 0 && options.changes->len == 0 &&
      !options.repair && !options.drop_previous && !options.refused) {
    for (guint i = 0; i < options.inputs_without_lines->len; ++i)
      g_printerr("%s: refused -f: %s holds no line\n", prog_name,
                 static_cast<const char *>(
                     g_ptr_array_index(options.inputs_without_lines, i)));
    options.refused = true;
  }
  // Else the empty name would reach the directory's calls as ".".
  if (options.path[0] == '\0') {
    g_printerr("%s: refused -H '': an empty path names no file\n", prog_name);
    options.refused = true;
  }
  return options;
}

// KEY: OLD -> NEW, one line per record whose value changes.
void print_diffs(const GArray *diffs) {
  for (guint i = 0; i < diffs->len; ++i) {
    const auto &diff = g_array_index(diffs, record_diff, i);
    g_autofree char *old_value = diff.old_value != nullptr
                                     ? quote_bytes(diff.old_value)
                                     : g_strdup("(none)");
    g_autofree char *new_value = diff.new_value != nullptr
                                     ? quote_bytes(diff.new_value)
                                     : g_strdup("(removed)");
    g_print("%d: %s -> %s\n", diff.key, old_value, new_value);
  }
}

// The side of the run that a failed system call was on.
enum class run_stage : uint8_t { reading, writing };

constexpr char READ_FAILED[] = "Could not read data file";
constexpr char WRITE_FAILED[] = "Could not write data file";

// What a failure is, from its error's domain and code: the start of its
// message and what its status tells a script to do.
struct failure {
  const char *prefix; // before the error's message, or nullptr
  exit_status status;
};

// A refusal, and a change in place that may not be durable or may have
// cost another program's write, say all themselves; a file too large was
// not read; a result too large, another program's change and another
// process's lock stopped the write; a failed system call says which side
// failed. A refused file or a result too large: fix it; a failed system
// call, another process's lock or another program's change: retry; a
// change in place that may not be durable, or that another program's
// write may have missed: look at the unit.
failure classify(const GError *error, run_stage stage) {
  if (error->domain == REPLACE_ERROR) {
    switch (static_cast<replace_error_code>(error->code)) {
    case REPLACE_ERROR_REFUSED:
    case REPLACE_ERROR_NO_PREVIOUS:
    case REPLACE_ERROR_CHANGED_SINCE:
      return {nullptr, EXIT_REFUSED};
    case REPLACE_ERROR_NOT_DURABLE:
    case REPLACE_ERROR_OTHER_CHANGE_LOST:
    case REPLACE_ERROR_OLD_FILE_LEFT:
      return {nullptr, EXIT_NEEDS_LOOK};
    case REPLACE_ERROR_RESULT_TOO_LARGE:
      return {WRITE_FAILED, EXIT_REFUSED};
    case REPLACE_ERROR_TOO_LARGE:
      return {READ_FAILED, EXIT_REFUSED};
    case REPLACE_ERROR_CHANGED:
    case REPLACE_ERROR_NO_ROOM:
      return {WRITE_FAILED, EXIT_NOT_DONE};
    }
  }
  if (error->domain == LOCK_ERROR) {
    switch (static_cast<lock_error_code>(error->code)) {
    case LOCK_ERROR_HELD:
      return {WRITE_FAILED, EXIT_NOT_DONE};
    }
  }
  return {stage == run_stage::reading ? READ_FAILED : WRITE_FAILED,
          EXIT_NOT_DONE};
}

// Reports `error` in the one place a run's failures are reported, and
// returns its status.
int fail(GError *error, run_stage stage) {
  const failure found = classify(error, stage);
  print_failure(found.prefix, error->message);
  g_error_free(error);
  return found.status;
}

void say_waiting(const char *directory) {
  g_autofree char *shown = quoted_path(directory);
  g_printerr("%s: another process holds the lock of %s; waiting\n", prog_name,
             shown);
}

// What a repair drops, as the checker tells of it: every finding about a
// line, but an LF in a record's value, which the record keeps, and the
// count of findings past the checker's limit.
bool repair_drops(const finding &found) {
  if (found.kind == finding_kind::unshown)
    return true;
  return is_line_finding(found) && !(found.kind == finding_kind::line_ends &&
                                     found.level == severity::warning);
}

std::string_view view(const GString *text) {
  return {text->str, text->len};
}

// The text the reader reads of `bytes`: with --crlf, every line end made
// CR LF; else nullptr, and the bytes themselves.
GString *repair_text(const run_options &options, std::string_view bytes) {
  return options.crlf ? with_crlf_line_ends(bytes) : nullptr;
}

// The bytes a repair drops, each with the line it starts on, counted by
// LF as the checker counts: the lines the reader drops, and what follows
// the last CR LF.
struct dropped_piece {
  size_t line;
  std::string_view bytes;
};

struct dropped_pieces {
  GArray *pieces; // of dropped_piece, in file order
  size_t next_line = 1;
};

void on_dropped_line(void *context, std::string_view text,
                     const line_reading &reading) {
  auto &found = *static_cast<dropped_pieces *>(context);
  if (reading.kind != line_kind::record && reading.kind != line_kind::empty) {
    const dropped_piece piece{found.next_line, text};
    g_array_append_val(found.pieces, piece);
  }
  for (const char byte : text)
    found.next_line += byte == '\n';
  ++found.next_line;
}

void on_dropped_end(void *context, std::string_view ignored, bool) {
  auto &found = *static_cast<dropped_pieces *>(context);
  if (!ignored.empty()) {
    const dropped_piece piece{found.next_line, ignored};
    g_array_append_val(found.pieces, piece);
  }
}

// The dropped piece that starts on `line`, or nullptr.
const dropped_piece *piece_on(const dropped_pieces &found, size_t line) {
  for (guint i = 0; i < found.pieces->len; ++i) {
    const auto &piece = g_array_index(found.pieces, dropped_piece, i);
    if (piece.line == line)
      return &piece;
  }
  return nullptr;
}

// Lists what a repair of `bytes` drops, in the checker's words, each
// dropped line and ignored tail followed by its bytes, escaped and whole,
// so that a value can be salvaged from them.
void print_repair(const run_options &options, std::string_view bytes) {
  GString *crlf_text = repair_text(options, bytes);
  const std::string_view text = crlf_text != nullptr ? view(crlf_text) : bytes;
  check_result *result = check_kelvaron_bytes(text);
  GArray *findings = result->findings;
  for (guint i = findings->len; i-- > 0;) {
    if (!repair_drops(g_array_index(findings, finding, i)))
      g_array_remove_index(findings, i);
  }
  dropped_pieces found{g_array_new(FALSE, FALSE, sizeof(dropped_piece))};
  observe_kelvaron_bytes(text, {&found, on_dropped_line, on_dropped_end});
  GString *lines = g_string_new(nullptr);
  append_findings(lines, options.path, *result);
  GString *out = g_string_new(nullptr);
  const char *line = lines->str;
  for (guint i = 0; i < findings->len; ++i) {
    const char *end = strchr(line, '\n');
    g_string_append_len(out, line, end - line + 1);
    line = end + 1;
    const finding &f = g_array_index(findings, finding, i);
    const dropped_piece *piece = f.kind == finding_kind::dropped_line ||
                                         f.kind == finding_kind::ignored_tail
                                     ? piece_on(found, f.line)
                                     : nullptr;
    if (piece == nullptr)
      continue;
    append_escaped(out, options.path);
    g_string_append_c(out, ':');
    append_decimal(out, f.line);
    append_text(out, ": note: its bytes: '");
    append_escaped(out, piece->bytes);
    append_text(out, "'\n");
  }
  g_print("%s", out->str);
  g_string_free(out, TRUE);
  g_string_free(lines, TRUE);
  g_array_free(found.pieces, TRUE);
  free_check_result(result);
  if (crlf_text != nullptr)
    g_string_free(crlf_text, TRUE);
}

// Refuses a write to the file `bytes` of which the reader takes no line:
// a repair would keep none of them, a write would leave them all behind
// records it cannot read. Says why, and what helps; returns whether it
// refused.
bool refuse_unreadable(const run_options &options, std::string_view bytes) {
  if (bytes.empty())
    return false;
  GString *crlf_text = repair_text(options, bytes);
  accepted_lines found =
      find_accepted_lines(crlf_text != nullptr ? view(crlf_text) : bytes);
  const bool none = found.lines->len == 0;
  clear_accepted_lines(found);
  if (crlf_text != nullptr)
    g_string_free(crlf_text, TRUE);
  if (!none)
    return false;
  const bool crlf = bytes.find("\r\n") != std::string_view::npos;
  const char *help = "; kelvaron_check tells what it holds";
  if (!options.crlf && !crlf && bytes.find('\n') != std::string_view::npos)
    help = "; its line ends are LF alone, which --crlf reads as line ends";
  else if (!options.crlf && !crlf && bytes.find('\r') != std::string_view::npos)
    help = "; its line ends are CR alone, which --crlf reads as line ends";
  g_autofree char *shown = quoted_path(options.path);
  g_printerr("%s: refused %s: kelvaron_info takes no line of its %zu bytes, "
             "and the write would leave none of them readable%s\n",
             prog_name, shown, bytes.size(), help);
  return true;
}

// Prints what the run changes in `bytes`, as -n and -v do: what a repair
// drops, then the diffs. `status` when it was written, else
// `unwritten_status`.
int print_changes(const run_options &options, std::string_view bytes,
                  const GArray *diffs, int status, int unwritten_status) {
  if (options.repair)
    print_repair(options, bytes);
  print_diffs(diffs);
  if (const int write_errno = stdout_write_errno()) {
    report_write_failure(write_errno);
    return unwritten_status;
  }
  return status;
}

// Judges the file `after` as kelvaron_check would, for the fields whose
// records the diffs change (the date as a whole, after every change to
// it): prints each finding that refuses the write and each it warns of.
// Returns whether it may be written.
bool judge_result(const run_options &options, std::string_view after,
                  const GArray *diffs) {
  std::array<bool, field_defs.size()> changed{};
  for (guint i = 0; i < diffs->len; ++i) {
    if (const field_def *row =
            field_of_key(g_array_index(diffs, record_diff, i).key))
      changed[static_cast<size_t>(row - field_defs.data())] = true;
  }
  check_result *result = check_kelvaron_bytes(after);
  g_autofree char *shown = quoted_path(options.path);
  bool allowed = true;
  for (guint i = 0; i < result->findings->len; ++i) {
    const finding &found = g_array_index(result->findings, finding, i);
    const bool field_changed =
        found.field != NO_FIELD && changed[static_cast<size_t>(found.field)];
    const change_action action =
        act_on_finding(found, field_changed, options.strict);
    switch (action) {
    case change_action::refuse:
    case change_action::refuse_strict:
      g_printerr("%s: refused %s%s: %s\n", prog_name, shown,
                 action == change_action::refuse_strict ? " (--strict)" : "",
                 found.text);
      allowed = false;
      break;
    case change_action::warn:
      g_printerr("%s: warning: %s: %s\n", prog_name, shown, found.text);
      break;
    case change_action::none:
      break;
    }
  }
  free_check_result(result);
  return allowed;
}

// The new bytes of the file `bytes`: the changes applied, to the repaired
// records when it is a repair; the caller frees them and the diffs.
GString *changed_content(const run_options &options, std::string_view bytes,
                         GArray *diffs) {
  if (!options.repair) {
    accepted_lines found = find_accepted_lines(bytes);
    GString *content = apply_changes(bytes, found, options.changes, diffs);
    clear_accepted_lines(found);
    return content;
  }
  GString *crlf_text = repair_text(options, bytes);
  GString *content =
      repair_records(bytes, crlf_text != nullptr ? view(crlf_text) : bytes,
                     options.changes, diffs);
  if (crlf_text != nullptr)
    g_string_free(crlf_text, TRUE);
  return content;
}

// The same, with a true seal where the file's, whose state is `seal`, is
// kept or made; the diffs then tell of the seal too.
GString *new_content(const run_options &options, std::string_view bytes,
                     seal_state seal, GArray *diffs) {
  GString *content = changed_content(options, bytes, diffs);
  if (!seals_result(seal, options.seal))
    return content;
  // Nothing else changes the seal's key, the last of all: its diff goes
  // after the others.
  GString *sealed = with_true_seal(view(content), diffs);
  g_string_free(content, TRUE);
  return sealed;
}

// What a run writes: the file's bytes before and after, their records'
// diffs, and the option that made it, for the log.
struct planned_write {
  std::string_view before;
  std::string_view after;
  const GArray *diffs;
  const char *mode;
};

// The end of a real write that `result` tells of, `error` set unless it
// was done: a change that is in place is logged, durable or not, and with
// -v printed. Returns the run's status.
int finish_write(const run_options &options, int directory,
                 const update_target &target, const planned_write &plan,
                 replace_result result, GError *error) {
  if (result == replace_result::not_done)
    return fail(error, run_stage::writing);
  int status = EXIT_DONE;
  if (result == replace_result::needs_look)
    status = fail(error, run_stage::writing);
  g_autofree char *logged_path = path_from_root(directory, target);
  log_change({logged_path, plan.before, plan.after, plan.diffs, plan.mode});
  if (!options.verbose)
    return status;
  return print_changes(options, plan.before, plan.diffs, status,
                       EXIT_NEEDS_LOOK);
}

// The option a write's log line names.
const char *write_mode(const run_options &options) {
  if (options.seal == seal_request::reseal)
    return "--reseal";
  return options.repair ? "--repair" : nullptr;
}

// A write with no room, where a previous version takes some: says that
// --drop-previous makes it, which a technician on a full partition needs.
void name_drop_previous(const run_options &options, int directory,
                        const update_target &target, GError *error) {
  if (options.drop_previous ||
      !g_error_matches(error, REPLACE_ERROR, REPLACE_ERROR_NO_ROOM))
    return;
  g_autofree char *previous = previous_name(target);
  struct stat info;
  if (previous == nullptr ||
      fstatat(directory, previous, &info, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  char *message = g_strconcat(error->message,
                              " (--drop-previous makes room: it removes the "
                              "previous version, the way back)",
                              nullptr);
  g_free(error->message);
  error->message = message;
}

// Applies the changes to the file `source` and, unless it is a dry run,
// writes the result if it differs.
int edit(const run_options &options, int directory, const update_target &target,
         const source_file &source) {
  const std::string_view bytes = view(source.bytes);
  const seal_state seal = judge_seal_bytes(bytes);
  if (const char *refusal =
          seal_write_refusal(seal, options.seal, options.crlf)) {
    g_printerr("%s: refused: %s\n", prog_name, refusal);
    return EXIT_REFUSED;
  }
  GArray *diffs = new_diff_list();
  GString *content = new_content(options, bytes, seal, diffs);
  int status = EXIT_DONE;
  GError *error = nullptr;
  if (refuse_unreadable(options, bytes) ||
      !judge_result(options, view(content), diffs)) {
    status = EXIT_REFUSED;
  } else if (options.dry_run) {
    // It writes nothing: another program's open for writing must not wait
    // on its lease while it prints, to a pager say.
    give_up_lease(source.fd);
    status = print_changes(options, bytes, diffs, EXIT_DONE, EXIT_NOT_DONE);
  } else if (view(content) != bytes) {
    const replaced_file old_file = options.drop_previous
                                       ? replaced_file::removed
                                       : replaced_file::kept_as_previous;
    const replace_result result = replace_file(directory, target, source,
                                               view(content), old_file, &error);
    if (result == replace_result::not_done)
      name_drop_previous(options, directory, target, error);
    status = finish_write(options, directory, target,
                          {bytes, view(content), diffs, write_mode(options)},
                          result, error);
  } else if (options.verbose) {
    status = print_changes(options, bytes, diffs, EXIT_DONE, EXIT_NEEDS_LOOK);
  }
  g_string_free(content, TRUE);
  g_array_free(diffs, TRUE);
  return status;
}

// Warns, where an undo found no record of the last write, that it cannot
// tell whether the file changed since: an older release left the previous
// version.
void warn_unrecorded(record_state found, const update_target &target) {
  if (found != record_state::none)
    return;
  g_autofree char *shown = quoted_path(target.path);
  g_printerr("%s: warning: no record of the last write of %s: changes "
             "since the last write cannot be checked\n",
             prog_name, shown);
}

// Puts the previous version of the file `source` back, or with -n shows
// what that would change; a refusal for a change since the last write
// shows it too.
int undo(const run_options &options, int directory, const update_target &target,
         const source_file &source) {
  update_target previous_target;
  source_file previous;
  GError *error = nullptr;
  int status = EXIT_DONE;
  record_state found = record_state::read;
  // One who could not replace the file is refused as a write is, before
  // the previous version, which only the file's owner and root can read,
  // is opened.
  if (source.exists &&
      !check_may_keep_owner(source.info, target.path, &error)) {
    status = fail(error, run_stage::writing);
  } else if (!previous_version_target(target, previous_target, &error) ||
             !read_source_file(directory, previous_target,
                               MAX_KELVARON_FILE_SIZE, previous, &error,
                               source_role::previous_version)) {
    status = fail(error, run_stage::reading);
  } else if (const char *refusal =
                 undo_seal_refusal(judge_seal_bytes(view(previous.bytes)))) {
    g_printerr("%s: refused: %s\n", prog_name, refusal);
    status = EXIT_REFUSED;
  } else {
    // A file whose seal does not match is damaged: the undo is its remedy,
    // and the damage becomes the previous version, as a change would.
    const bool damaged =
        judge_seal_bytes(view(source.bytes)) == seal_state::mismatch;
    GArray *diffs = new_diff_list();
    const planned_write plan{view(source.bytes), view(previous.bytes), diffs,
                             "--undo"};
    diff_records(plan.before, plan.after, diffs);
    if (!options.dry_run) {
      const replace_result result =
          undo_replace(directory, target, source, previous_target, previous,
                       damaged, found, &error);
      warn_unrecorded(found, target);
      status = finish_write(options, directory, target, plan, result, error);
    } else if (!check_undo(directory, target, source, previous_target, previous,
                           damaged, found, &error)) {
      const bool changed_since =
          g_error_matches(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED_SINCE);
      status = fail(error, run_stage::writing);
      if (changed_since)
        status = print_changes(options, plan.before, diffs, status, status);
    } else {
      warn_unrecorded(found, target);
      give_up_lease(previous.fd);
      give_up_lease(source.fd);
      status =
          print_changes(options, plan.before, diffs, EXIT_DONE, EXIT_NOT_DONE);
    }
    g_array_free(diffs, TRUE);
  }
  clear_source_file(previous);
  clear_update_target(previous_target);
  return status;
}

// Whether the run asks only that the previous version go.
bool drops_only(const run_options &options) {
  return options.drop_previous && options.changes->len == 0 &&
         !options.from_file && !options.repair;
}

// Reads the file in `directory`, sorts what killed runs left beside it,
// and edits it, puts its previous version back, or removes that. With
// changes, --drop-previous removes it only with a write that goes in.
int change(const run_options &options, int directory,
           const update_target &target) {
  source_file source;
  GError *error = nullptr;
  int status = EXIT_DONE;
  if (!read_source_file(directory, target, MAX_KELVARON_FILE_SIZE, source,
                        &error)) {
    status = fail(error, run_stage::reading);
  } else {
    if (!options.dry_run)
      sweep_stale_files(directory, target, source);
    if (options.undo)
      status = undo(options, directory, target, source);
    else if (drops_only(options) && !options.dry_run &&
             drop_previous(directory, target, source, &error) ==
                 replace_result::not_done)
      status = fail(error, run_stage::writing);
    else if (!drops_only(options))
      status = edit(options, directory, target, source);
  }
  clear_source_file(source);
  return status;
}

// Whether the directory of `path` does not exist yet.
bool directory_is_missing(const char *path) {
  g_autofree char *directory = g_path_get_dirname(path);
  struct stat info;
  return stat(directory, &info) != 0 && errno == ENOENT;
}

// What a new file would get, as a dry run prints it.
int print_new_file_changes(const run_options &options) {
  GArray *diffs = new_diff_list();
  // Not a null view: the reader hands its bytes to memchr.
  GString *content = new_content(options, "", seal_state::none, diffs);
  const int status =
      judge_result(options, view(content), diffs)
          ? print_changes(options, "", diffs, EXIT_DONE, EXIT_NOT_DONE)
          : EXIT_REFUSED;
  g_string_free(content, TRUE);
  g_array_free(diffs, TRUE);
  return status;
}

// Refuses a target whose directory is missing without -p: on a unit that
// is most often a factory partition not mounted, where -p would put the
// identity on the root file system instead, and no retry helps.
bool refuse_missing_directory(const update_target &target) {
  struct stat info;
  if (stat(target.directory, &info) == 0 || errno != ENOENT)
    return false;
  g_autofree char *shown = quoted_path(target.directory);
  g_printerr("%s: the directory %s does not exist: is its file system "
             "mounted? -p creates it\n",
             prog_name, shown);
  return true;
}

// Finds the file, and holds the directory's lock, which writers take
// turns on, while a real run reads and replaces it.
int update(const run_options &options) {
  GError *error = nullptr;
  update_target target;
  int status = EXIT_NOT_DONE;
  int directory = -1;
  // -p acts after the links, on the directory of the file they lead to,
  // and before the lock, which is the directory's. A dry run creates
  // nothing: where the directory is missing, it shows what a new file
  // would get.
  if (!resolve_update_target(options.path, target, &error)) {
    status = fail(error, run_stage::reading);
  } else if (options.parents && options.dry_run &&
             directory_is_missing(target.path)) {
    status = print_new_file_changes(options);
  } else if (options.parents && !options.dry_run &&
             !make_parent_directories(target.path, &error)) {
    status = fail(error, run_stage::writing);
  } else if (!options.parents && refuse_missing_directory(target)) {
    status = EXIT_REFUSED;
  } else if ((directory = open_target_directory(target, &error)) < 0 ||
             (!options.dry_run &&
              !lock_directory(directory, target.directory, target.path,
                              options.wait_seconds, say_waiting, &error))) {
    status =
        fail(error, options.dry_run ? run_stage::reading : run_stage::writing);
  } else {
    status = change(options, directory, target);
  }
  if (directory >= 0)
    close(directory);
  clear_update_target(target);
  return status;
}

} // namespace

const char *prog_name = "kelvaron_set";

int main(int argc, char **argv) {
  keep_prog_name(argc, argv);
  run_options options = parse_options(argc, argv);
  const int status = options.refused ? EXIT_REFUSED : update(options);
  g_array_free(options.changes, TRUE);
  g_ptr_array_free(options.inputs_without_lines, TRUE);
  return status;
}
