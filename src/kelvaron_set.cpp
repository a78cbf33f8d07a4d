// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// kelvaron_set: sets or removes records of the factory data file, keeping
// every other byte (or, repairing, every record the reader takes), and
// replaces the file atomically and durably.

#include "change_log.h"
#include "directory_lock.h"
#include "fields.h"
#include "file_check.h"
#include "file_replace.h"
#include "kelvaron_file.h"
#include "program.h"
#include "quote.h"
#include "record_edit.h"

#include <glib.h>

#include <getopt.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>

namespace {

// A leading '-': operands come back in command-line order, among the
// removals, since the order decides which change to a key wins.
constexpr char short_options[] = "-nRH:r:w:h";
// --crlf has no short option: it changes what the reader reads.
constexpr int CRLF_OPTION = 256;
constexpr option long_options[] = {
    {"dry-run", no_argument, nullptr, 'n'},
    {"repair", no_argument, nullptr, 'R'},
    {"crlf", no_argument, nullptr, CRLF_OPTION},
    KELVARON_FILE_OPTION,
    {"remove", required_argument, nullptr, 'r'},
    {"wait", required_argument, nullptr, 'w'},
    HELP_OPTION,
    END_OF_OPTIONS,
};
constexpr char dry_run_usage[] =
    "  --dry-run        -n         Print what would change; write nothing\n"
    "  --repair         -R         Keep only the lines the reader takes\n"
    "  --crlf                      Repair, lone LF and CR ending lines too\n";
constexpr char remove_usage[] =
    "  --remove         -r <name>  Remove the field's or key's records\n";

// The wait for another writer's lock without -w, and the longest -w: a day.
constexpr unsigned DEFAULT_WAIT_SECONDS = 10;
constexpr unsigned MAX_WAIT_SECONDS = 86400;

struct run_options {
  bool dry_run = false;
  bool repair = false;
  bool crlf = false;
  const char *path = DEFAULT_KELVARON_FILE;
  unsigned wait_seconds = DEFAULT_WAIT_SECONDS;
  GArray *changes = nullptr;
  bool refused = false;
};

[[noreturn]] void print_usage(const char *message, int status) {
  print_usage_head("Kelvaron File Writer v" KELVARON_VERSION, message);
  g_printerr(
      "\nUsage: %s [-nR] [--crlf] [-H <file>] [-w <secs>] [-r <name>]... "
      "[<name>=<value>]...\n\n",
      prog_name);
  g_printerr("Options:\n%s%s%s  --wait           -w <secs>  Wait for another "
             "writer's lock (Default: %u)\n%s\n",
             dry_run_usage, KELVARON_FILE_USAGE, remove_usage,
             DEFAULT_WAIT_SECONDS, HELP_USAGE);
  g_autofree char *fields = field_names(" or ");
  g_printerr("NAME is %s (any case), or a key from\n0 to %d. %s takes %s.\n",
             fields, MAX_KELVARON_KEY, production_date_row().name.data(),
             ACCEPTED_DATE_FORMS);
  exit(status);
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

[[noreturn]] void print_invalid_wait() {
  static char message[64];
  g_snprintf(message, sizeof message,
             "Invalid wait, give whole seconds from 0 to %u", MAX_WAIT_SECONDS);
  print_usage(message, 1);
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

run_options parse_options(int argc, char **argv) {
  run_options options;
  options.changes = new_change_list();
  int option;
  while ((option = next_option(argc, argv, short_options, long_options,
                               options.path, print_usage, 1)) != -1) {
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
    case 'w':
      if (!parse_wait(optarg, options.wait_seconds))
        print_invalid_wait();
      break;
    case 'r':
      add_operand(options, optarg, true);
      break;
    }
  }
  for (int i = optind; i < argc; ++i) // after "--"
    add_operand(options, argv[i], false);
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

// What the message of `error`, which says what happened, starts with: a
// refusal, and a change in place that may not be durable or may have cost
// another program's write, say all themselves; a file too large was not
// read; a result too large, another program's change and another process's
// lock stopped the write; a failed system call says which side failed.
const char *failure_prefix(const GError *error, run_stage stage) {
  if (error->domain == REPLACE_ERROR) {
    switch (static_cast<replace_error_code>(error->code)) {
    case REPLACE_ERROR_REFUSED:
    case REPLACE_ERROR_NOT_DURABLE:
    case REPLACE_ERROR_OTHER_CHANGE_LOST:
      return nullptr;
    case REPLACE_ERROR_TOO_LARGE:
      return READ_FAILED;
    case REPLACE_ERROR_CHANGED:
    case REPLACE_ERROR_RESULT_TOO_LARGE:
      return WRITE_FAILED;
    }
  }
  if (g_error_matches(error, LOCK_ERROR, LOCK_ERROR_HELD))
    return WRITE_FAILED;
  return stage == run_stage::reading ? READ_FAILED : WRITE_FAILED;
}

// Reports `error` in the one place a run's failures are reported.
int fail(GError *error, run_stage stage) {
  if (const char *prefix = failure_prefix(error, stage))
    g_printerr("%s: %s, %s\n", prog_name, prefix, error->message);
  else
    g_printerr("%s: %s\n", prog_name, error->message);
  g_error_free(error);
  return 1;
}

void say_waiting(const char *directory) {
  g_printerr("%s: another process holds the lock of '%s'; waiting\n", prog_name,
             directory);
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

// Lists what a repair of `text` drops, in the checker's words.
void print_repair(const char *path, std::string_view text) {
  check_result *result = check_kelvaron_bytes(text);
  GArray *findings = result->findings;
  for (guint i = findings->len; i-- > 0;) {
    if (!repair_drops(g_array_index(findings, finding, i)))
      g_array_remove_index(findings, i);
  }
  GString *out = g_string_new(nullptr);
  append_findings(out, path, *result);
  g_print("%s", out->str);
  g_string_free(out, TRUE);
  free_check_result(result);
}

std::string_view view(const GString *text) {
  return {text->str, text->len};
}

// The new bytes of the file `bytes`: the changes applied, to the repaired
// records when it is a repair. A dry run prints what would change.
GString *new_content(const run_options &options, std::string_view bytes,
                     GArray *diffs) {
  if (!options.repair) {
    accepted_lines found = find_accepted_lines(bytes);
    GString *content = apply_changes(bytes, found, options.changes, diffs);
    clear_accepted_lines(found);
    return content;
  }
  GString *crlf_text = options.crlf ? with_crlf_line_ends(bytes) : nullptr;
  const std::string_view text = crlf_text != nullptr ? view(crlf_text) : bytes;
  GString *content = repair_records(bytes, text, options.changes, diffs);
  if (options.dry_run)
    print_repair(options.path, text);
  if (crlf_text != nullptr)
    g_string_free(crlf_text, TRUE);
  return content;
}

// Reads the file in `directory`, applies the changes and, unless it is a
// dry run, writes the result if it differs, and logs the write.
int change(const run_options &options, int directory,
           const update_target &target) {
  source_file source;
  GError *error = nullptr;
  int status = 0;
  if (!read_source_file(directory, target, MAX_KELVARON_FILE_SIZE, source,
                        &error)) {
    status = fail(error, run_stage::reading);
  } else {
    const std::string_view bytes = view(source.bytes);
    GArray *diffs = new_diff_list();
    GString *content = new_content(options, bytes, diffs);
    if (options.dry_run) {
      // It writes nothing: another program's open for writing must not wait
      // on its lease while it prints, to a pager say.
      give_up_lease(source.fd);
      print_diffs(diffs);
      if (const int write_errno = stdout_write_errno()) {
        report_write_failure(write_errno);
        status = 1;
      }
    } else if (view(content) != bytes) {
      const bool replaced =
          replace_file(directory, target, source, view(content), &error);
      // A change that is in place is logged, durable or not.
      if (replaced ||
          g_error_matches(error, REPLACE_ERROR, REPLACE_ERROR_NOT_DURABLE))
        log_change({target.path, bytes, view(content), diffs, options.repair});
      if (!replaced)
        status = fail(error, run_stage::writing);
    }
    g_string_free(content, TRUE);
    g_array_free(diffs, TRUE);
  }
  clear_source_file(source);
  return status;
}

// Finds the file, and holds the directory's lock, which writers take
// turns on, while a real run reads and replaces it.
int update(const run_options &options) {
  update_target target;
  GError *error = nullptr;
  int status = 1;
  int directory = -1;
  if (!resolve_update_target(options.path, target, &error)) {
    fail(error, run_stage::reading);
  } else if ((directory = open_target_directory(target, &error)) < 0 ||
             (!options.dry_run &&
              !lock_directory(directory, target.directory, target.path,
                              options.wait_seconds, say_waiting, &error))) {
    fail(error, options.dry_run ? run_stage::reading : run_stage::writing);
  } else {
    if (!options.dry_run)
      remove_stale_temporaries(directory, target);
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
  int status = 1;
  if (options.changes->len == 0 && !options.repair && !options.refused)
    print_usage("Nothing to set or remove", 1);
  if (!options.refused)
    status = update(options);
  g_array_free(options.changes, TRUE);
  return status;
}
