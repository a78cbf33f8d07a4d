// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "replace/file_replace.h"

#include "file_error.h"
#include "replace/errors.h"
#include "replace/file_identity.h"
#include "replace/file_lease.h"
#include "replace/names.h"
#include "replace/written_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace {

// What a write or an undo replaces, and with what, for every step of the
// protocol, which takes it first.
struct replacement {
  int directory; // the target's, locked
  const update_target &target;
  const source_file &source; // the target as read
  // What an undo puts in place: the previous version's target and the
  // file read from it, looked at again before it goes in. Null for a
  // write, whose temporary file was made here.
  const update_target *incoming_target = nullptr;
  const source_file *incoming_read = nullptr;
  // The source's access ACL as the new file got it, for the look after the
  // exchange; null where nothing is exchanged.
  GString *copied_acl = nullptr;
};

// Whether another program opened the leased file for writing since it was
// leased; if so, the lease is given up at once, since that program's open
// waits until then.
bool opened_by_another(const source_file &source) {
  if (source.lease != lease_outcome::held || !lease_broken(source.fd))
    return false;
  give_up_lease(source.fd);
  return true;
}

// Whether the file at the target is still the one that was read (or there
// is still none): another program that ignores the lock, an editor say, may
// have replaced or written it since. Leaves errno set when the look fails.
race_outcome look_since_read(int directory, const update_target &target,
                             const source_file &source) {
  struct stat now;
  if (fstatat(directory, target.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return race_outcome::failed;
    return source.exists ? race_outcome::changed : race_outcome::done;
  }
  const struct stat &was = source.info;
  const bool same = source.exists && now.st_dev == was.st_dev &&
                    now.st_ino == was.st_ino && now.st_size == was.st_size &&
                    now.st_mtim.tv_sec == was.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
                    now.st_ctim.tv_sec == was.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
  return same ? race_outcome::done : race_outcome::changed;
}

// Whether a raced step was done; else sets `error`: another program's
// change, or the step's failure, `failed` saying what it was.
bool raced_step_done(race_outcome outcome, const char *failed,
                     const update_target &target, GError **error) {
  switch (outcome) {
  case race_outcome::done:
    return true;
  case race_outcome::changed:
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED,
                "another program changed '%s' during the run; nothing was "
                "written",
                target.path);
    return false;
  case race_outcome::opened:
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED,
                "another program opened '%s' for writing during the run; "
                "nothing was written",
                target.path);
    return false;
  case race_outcome::failed:
    set_file_error(error, errno, failed, target.path);
    return false;
  }
  return false;
}

// Whether another program had the file read as `source`, at `target`,
// open for writing when it was leased; if so, `error` says so.
bool open_for_writing(const source_file &source, const update_target &target,
                      GError **error) {
  if (source.lease != lease_outcome::open_for_writing)
    return false;
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED,
              "another program has '%s' open for writing; nothing was "
              "written",
              target.path);
  return true;
}

// The checks.

// Whether the caller may write the file itself: a file its owner made
// read-only is not replaced behind its mode, as a shell's >> would not
// write it either. Root may write any file. Only a plain "no" refuses: a
// read-only file system or an immutable file fail later, where they are
// named.
bool check_writable(const replacement &r, GError **error) {
  if (faccessat(r.directory, r.target.name, W_OK,
                AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != EACCES)
    return true;
  g_autofree char *reason =
      g_strdup_printf("you cannot write it (mode %04o)",
                      static_cast<unsigned>(r.source.info.st_mode & 07777));
  set_refusal(error, r.target.path, reason);
  return false;
}

// Refuses, before anything is written, what the run must not write: more
// than the reader takes, a file that another program has open for writing,
// one the caller could not write.
bool check_may_replace(const replacement &r, std::string_view content,
                       GError **error) {
  if (content.size() > r.source.max_size) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_RESULT_TOO_LARGE,
                "the new content of '%s' would be larger than %zu MiB, which "
                "the reader refuses; nothing was written",
                r.target.path, r.source.max_size / (size_t{1024} * 1024));
    return false;
  }
  return !open_for_writing(r.source, r.target, error) &&
         (!r.source.exists || check_writable(r, error));
}

// The temporary file.

// A step of writing a new file failed. Where the file system is full, the
// message says what must fit: the new file beside the old one, which stays
// until the new one is in place, and the previous version.
void set_write_failure(GError **error, int errnum, const char *failed,
                       const replacement &r) {
  if (errnum != ENOSPC && errnum != EDQUOT) {
    set_file_error(error, errnum, failed, r.target.path);
    return;
  }
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_NO_ROOM,
              "there is no room for a new version of '%s'%s: %s; nothing was "
              "changed",
              r.target.path,
              r.source.exists ? " beside the old one and any previous version"
                              : "",
              g_strerror(errnum));
}

// Creates a temporary file beside the target, for new content or a copy of
// the source: with the file's mode given once its ACL is in place (until
// then, only its owner may open it), or, for a new file, the mode a shell's
// redirection would give it, under the umask or the default ACL.
bool create_beside(const replacement &r, temporary_file &temporary,
                   GError **error) {
  temporary.fd =
      create_temporary(r.directory, r.target,
                       r.source.exists ? 0600 : NEW_FILE_MODE, temporary.name);
  if (temporary.fd >= 0)
    return true;
  if (errno == EACCES) {
    g_autofree char *reason = g_strdup_printf(
        "you cannot write its directory '%s', where its new version is made "
        "and renamed into place; this tool never writes a file in place",
        r.target.directory);
    set_refusal(error, r.target.path, reason);
  } else {
    set_write_failure(error, errno, "failed to create a file beside", r);
  }
  return false;
}

// Writes `content` to `temporary` with what it keeps of the source, and
// closes it: the bytes and what the file was all before the flush, and the
// flush before any rename, so that a name never leads to bytes not yet on
// the disk. A copy that is to be the previous version (`as_previous`) gets
// the mode only its owner can read, where the file system keeps modes.
bool write_temporary(const replacement &r, temporary_file &temporary,
                     std::string_view content, bool as_previous,
                     GError **error) {
  const source_file &source = r.source;
  if (source.exists &&
      !keep_inode_flags(source.fd, temporary.fd, r.target.path, error))
    return false;
  if (!write_all(temporary.fd, content)) {
    set_write_failure(error, errno, "failed to write", r);
    return false;
  }
  struct stat identity = source.info;
  if (as_previous && !on_fat(r.directory))
    identity.st_mode = previous_version_mode(identity.st_mode);
  if (!keep_identity(source.fd, source.exists ? &identity : nullptr,
                     temporary.fd, r.target.path, error))
    return false;
  if (!as_previous && r.copied_acl != nullptr &&
      !read_access_acl(temporary.fd, r.copied_acl)) {
    set_file_error(error, errno, "failed to read the ACL of", r.target.path);
    return false;
  }
  if (fsync(temporary.fd) != 0) {
    set_write_failure(error, errno, "failed to flush", r);
    return false;
  }
  // NFS reports a deferred write error only here.
  if (close(std::exchange(temporary.fd, -1)) != 0) {
    set_write_failure(error, errno, "failed to write", r);
    return false;
  }
  return true;
}

// Makes the new version of the target in `temporary`: created beside it
// and written.
bool make_new_version(const replacement &r, temporary_file &temporary,
                      std::string_view content, GError **error) {
  return create_beside(r, temporary, error) &&
         write_temporary(r, temporary, content, false, error);
}

// The last look.

// Whether the target is still the file that was read, and no other program
// opened it for writing since. Checked right before the rename, so that
// another program's window is the smallest this side of the kernel.
bool still_as_read(const replacement &r, GError **error) {
  if (opened_by_another(r.source))
    return raced_step_done(race_outcome::opened, nullptr, r.target, error);
  return raced_step_done(look_since_read(r.directory, r.target, r.source),
                         "failed to look up", r.target, error);
}

// The exchange.

// Whether the file at `name` is the one that was read as `source`, after
// an exchange or a rename moved it there: both set its change time, so
// what is compared is what another program's change sets besides, its
// size, modification time, mode, owner and group, and, where `acl` is
// given, its access ACL against those bytes. A change to another extended
// attribute alone goes unseen here; the lease sees a writer's open.
race_outcome look_at_file_read(int directory, const char *name,
                               const source_file &source, const GString *acl) {
  struct stat out;
  const struct stat &was = source.info;
  if (fstatat(directory, name, &out, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? race_outcome::changed : race_outcome::failed;
  if (out.st_dev != was.st_dev || out.st_ino != was.st_ino ||
      out.st_size != was.st_size || out.st_mtim.tv_sec != was.st_mtim.tv_sec ||
      out.st_mtim.tv_nsec != was.st_mtim.tv_nsec ||
      out.st_mode != was.st_mode || out.st_uid != was.st_uid ||
      out.st_gid != was.st_gid)
    return race_outcome::changed;
  if (acl == nullptr)
    return race_outcome::done;
  g_autoptr(GString) now = g_string_new(nullptr);
  if (!read_access_acl(source.fd, now))
    return race_outcome::failed;
  return g_string_equal(now, acl) ? race_outcome::done : race_outcome::changed;
}

// How exchanging a file into the target's place ends.
enum class exchange_outcome : uint8_t {
  exchanged,       // the file is in place; the old one has its name
  cannot_exchange, // the file system cannot exchange; nothing changed
  failed,          // nothing changed; `error` is set
  other_file_out,  // the file is in place, but another program's, taken
                   // out, could not go back and has its name; `error` set
};

// Exchanges the file `incoming` with the existing target, rather than
// renaming it over: what comes out can be looked at, and goes back in when
// another program replaced or changed the file since the look, or opened it
// for writing, which leaves that program's file as it made it. A file
// system that cannot exchange (EINVAL: jffs2, FAT before Linux 6.0) is the
// caller's to replace otherwise.
exchange_outcome exchange_into_place(const replacement &r, const char *incoming,
                                     GError **error) {
  const int directory = r.directory;
  const update_target &target = r.target;
  if (renameat2(directory, incoming, directory, target.name, RENAME_EXCHANGE) !=
      0) {
    if (errno == EINVAL || errno == ENOSYS)
      return exchange_outcome::cannot_exchange;
    raced_step_done(errno == ENOENT ? race_outcome::changed // removed since
                                    : race_outcome::failed,
                    "failed to replace", target, error);
    return exchange_outcome::failed;
  }
  // Once the lease is given up, no open can show any more; one that came
  // before, and waited for it, goes to the old file, which still has a name
  // to swap back to.
  race_outcome outcome =
      look_at_file_read(directory, incoming, r.source, r.copied_acl);
  const int look_errno = errno;
  if (give_up_lease(r.source.fd) && r.source.lease == lease_outcome::held &&
      outcome == race_outcome::done)
    outcome = race_outcome::opened;
  if (outcome == race_outcome::done)
    return exchange_outcome::exchanged;
  // A failed look cannot tell whose file came out: it goes back too.
  if (renameat2(directory, incoming, directory, target.name, RENAME_EXCHANGE) !=
      0) {
    // The other program's file keeps the incoming name, which the next
    // run would remove as a killed run's, or keep as the previous version.
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OTHER_CHANGE_LOST,
                "the change is in place, but another program changed '%s' "
                "during the run, and putting its file back failed: %s; its "
                "file is '%s' beside it: move it before the next run, which "
                "would remove it",
                target.path, g_strerror(errno), incoming);
    return exchange_outcome::other_file_out;
  }
  errno = look_errno;
  raced_step_done(outcome, "failed to look at the file exchanged out of",
                  target, error);
  return exchange_outcome::failed;
}

// The old file, and the flushes.

// The old file, where neither keeping it as the previous version nor
// removing it went through: it keeps a temporary's name, which the next
// run keeps as the previous version, or removes.
struct old_file_left {
  const char *name = nullptr; // nullptr when it went as planned
  bool to_keep = false;       // whether it was to be the previous version
  int errnum = 0;             // why it did not
};

// The old file's step done: left where it failed, as `left` says.
old_file_left old_file_step(bool done, const char *name, bool to_keep) {
  if (done)
    return {};
  return {name, to_keep, errno};
}

// Makes the renames durable (flush_renames), removes the older previous
// version moved aside, if any, and, where no previous version is kept,
// the record of the last write; then reports the outcome, the old file's
// with it. The removals go before the directory's flush, which then
// carries them, except the older version's on FAT: a cut in the middle of
// a flush keeps some of its blocks, and FAT's table, which frees the
// removed file's clusters, lies before the directory whose entries stop
// naming them; the previous version's old entry then names freed clusters,
// which fsck cuts to an empty file (power cuts left it so). There it goes
// once the renames are on the disk, with a flush of its own. Called once
// the change is in: the older version never goes back, whatever follows.
replace_result flush_replacement(const replacement &r,
                                 const old_file_left &left,
                                 previous_moved *older, replaced_file old_file,
                                 GError **error) {
  const bool fat = on_fat(r.directory);
  if (older != nullptr)
    older->put_back = false;
  bool older_gone = older == nullptr || fat || older->remove(false);
  const int older_errno = errno;
  // Without a previous version, a record would only mislead the sweep.
  if (old_file == replaced_file::removed)
    remove_written_record(r.directory, r.target);
  // By now the change is in place: saying "Could not write" would lie.
  if (!flush_renames(r.directory, fat)) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_NOT_DURABLE,
                "the change is in place, but flushing the directory failed: "
                "%s; it may not survive a power cut",
                g_strerror(errno));
    return replace_result::needs_look;
  }
  if (older != nullptr && fat)
    older_gone = older->remove(true);
  if (left.name != nullptr) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OLD_FILE_LEFT,
                "the change is in place, but %s the old file of '%s'%s "
                "failed: %s; it is '%s' beside it, which the next run %s",
                left.to_keep ? "keeping" : "removing", r.target.path,
                left.to_keep ? " as its previous version" : "",
                g_strerror(left.errnum), left.name,
                left.to_keep ? "keeps as the previous version" : "removes");
    return replace_result::needs_look;
  }
  if (older_gone)
    return replace_result::done;
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OLD_FILE_LEFT,
              "the change is in place, but removing the older previous "
              "version of '%s' failed: %s; it is '%s' beside it, which the "
              "next run removes",
              r.target.path, g_strerror(fat ? errno : older_errno),
              older->name);
  // It stays as the message says, for the next run: removed by the guard
  // now, past the directory's flush, it would be gone unflushed.
  g_clear_pointer(&older->name, g_free);
  return replace_result::needs_look;
}

// The previous version, and the record that ties it to the file.

// The record as it was before a write wrote its own, put back when the
// write does not go in: a failed run leaves everything as it was.
struct record_before {
  record_state state = record_state::none;
  written_record record;
};

// Writes the record of what this write leaves, `content`, in place of the
// file as read, before anything is exchanged; `before` keeps the one it
// replaces.
bool record_write(const replacement &r, std::string_view content,
                  record_before &before, GError **error) {
  written_record record;
  digest_of(content, record.left);
  if (r.source.exists) {
    before.state = read_written_record(r.directory, r.target,
                                       r.source.info.st_uid, before.record);
    g_strlcpy(record.replaced, r.source.digest, DIGEST_SIZE);
    record.replaced_was_left =
        before.state == record_state::read &&
        left_by_last_write(before.record, r.source.digest);
  }
  return write_written_record(r.directory, r.target, record, error);
}

// Puts back the record a write replaced, the write having not gone in. A
// failure leaves the write's, which still tells of the file: the file it
// replaced was what the write before left, if the record before said so.
void restore_record(const replacement &r, const record_before &before) {
  if (before.state == record_state::read)
    write_written_record(r.directory, r.target, before.record, nullptr);
  else
    remove_written_record(r.directory, r.target);
}

// Whether the previous version that an undo puts back, now at the name
// `older` moved it to, is still the one it read: another program may have
// written it since, which would be lost.
bool incoming_still_as_read(const replacement &r, const previous_moved &older,
                            GError **error) {
  const race_outcome outcome =
      older.name == nullptr ? race_outcome::changed // removed since
                            : look_at_file_read(r.directory, older.name,
                                                *r.incoming_read, nullptr);
  return raced_step_done(outcome, "failed to look up", *r.incoming_target,
                         error);
}

// Where the file system cannot exchange.

// How renaming over the target ends.
enum class rename_outcome : uint8_t {
  failed,                // nothing replaced; `error` is set
  replaced,              // the file is in place, the old one gone
  replaced_while_opened, // in place, but another program opened the old
                         // file for writing meanwhile: what it writes is lost
};

// Renames `incoming` over the target, where the file system cannot
// exchange: nothing comes out to look at or swap back.
rename_outcome rename_over(const replacement &r, const char *incoming,
                           GError **error) {
  if (renameat(r.directory, incoming, r.directory, r.target.name) != 0) {
    raced_step_done(race_outcome::failed, "failed to replace", r.target, error);
    return rename_outcome::failed;
  }
  return give_up_lease(r.source.fd) && r.source.lease == lease_outcome::held
             ? rename_outcome::replaced_while_opened
             : rename_outcome::replaced;
}

void set_opened_while_renamed(GError **error, const update_target &target) {
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_OTHER_CHANGE_LOST,
              "the change is in place, but another program opened '%s' for "
              "writing as it was replaced, on a file system that cannot "
              "exchange files; what it writes goes to the old file, which "
              "no name leads to",
              target.path);
}

// Replaces the target by the file `incoming` where the file system cannot
// exchange: a copy of the old file, made and flushed first, takes the name
// `keep_as` (none when it is null), since the rename over the old file
// ends it. The copy takes that name after the rename, so that a kill
// between the two leaves none. `older`, the older previous version moved
// aside, goes with the flush as on the exchange's path.
replace_result replace_by_rename(const replacement &r, const char *incoming,
                                 const char *keep_as, previous_moved &older,
                                 replaced_file old_file, GError **error) {
  const source_file &source = r.source;
  temporary_file copy{r.directory};
  if (keep_as != nullptr &&
      (!create_beside(r, copy, error) ||
       !write_temporary(r, copy, {source.bytes->str, source.bytes->len}, true,
                        error) ||
       !still_as_read(r, error)))
    return replace_result::not_done;
  const rename_outcome renamed = rename_over(r, incoming, error);
  if (renamed == rename_outcome::failed)
    return replace_result::not_done;
  const bool kept = keep_as != nullptr &&
                    renameat(r.directory, copy.name, r.directory, keep_as) == 0;
  const old_file_left left =
      old_file_step(kept || keep_as == nullptr, copy.name, true);
  const replace_result result =
      flush_replacement(r, left, &older, old_file, error);
  if (keep_as != nullptr)
    copy.renamed(); // kept, or its name is in the message
  if (result == replace_result::done &&
      renamed == rename_outcome::replaced_while_opened) {
    set_opened_while_renamed(error, r.target);
    return replace_result::needs_look;
  }
  return result;
}

// Replaces the existing target by `temporary`; the old file becomes the
// previous version, or goes with the previous version.
replace_result replace_existing(const replacement &r, temporary_file &temporary,
                                replaced_file old_file, GError **error) {
  g_autofree char *previous = previous_name(r.target);
  // A name too long for a previous version keeps none.
  const bool keep =
      old_file == replaced_file::kept_as_previous && previous != nullptr;
  previous_moved older{r.directory, previous};
  if (previous != nullptr && !move_previous_aside(r.target, older, error))
    return replace_result::not_done;
  if (r.incoming_read != nullptr && !incoming_still_as_read(r, older, error))
    return replace_result::not_done;
  switch (exchange_into_place(r, temporary.name, error)) {
  case exchange_outcome::failed:
    return replace_result::not_done;
  case exchange_outcome::other_file_out:
    temporary.renamed(); // it holds the other program's file
    return replace_result::needs_look;
  case exchange_outcome::cannot_exchange: {
    const replace_result result = replace_by_rename(
        r, temporary.name, keep ? previous : nullptr, older, old_file, error);
    if (result != replace_result::not_done)
      temporary.renamed();
    return result;
  }
  case exchange_outcome::exchanged:
    break;
  }
  // The old file has the temporary's name.
  const bool done =
      // The old file no longer follows the file's mode, which may narrow
      // after it.
      keep ? narrow_to_previous_version(r.source.fd, r.source.info.st_mode,
                                        on_fat(r.directory)) &&
                 renameat(r.directory, temporary.name, r.directory, previous) ==
                     0
           : unlinkat(r.directory, temporary.name, 0) == 0;
  const old_file_left left = old_file_step(done, temporary.name, keep);
  const replace_result result =
      flush_replacement(r, left, &older, old_file, error);
  temporary.renamed(); // gone, kept, or its name is in the message
  return result;
}

// Replaces the target by a new file that was made: it goes in place of the
// file, or where there was none, of nothing.
replace_result replace_or_create(const replacement &r,
                                 temporary_file &temporary,
                                 replaced_file old_file, GError **error) {
  // Within the locked directory's descriptor, so that no change to the
  // path's directories since it was opened can redirect it.
  if (r.source.exists)
    return replace_existing(r, temporary, old_file, error);
  // The version before a new file is none: a previous version left by a
  // file removed since is another unit's, or an older one, and goes.
  g_autofree char *previous = previous_name(r.target);
  previous_moved older{r.directory, previous};
  if (previous != nullptr && !move_previous_aside(r.target, older, error))
    return replace_result::not_done;
  if (!raced_step_done(
          rename_without_replacing(r.directory, temporary.name, r.target.name),
          "failed to replace", r.target, error))
    return replace_result::not_done;
  temporary.renamed();
  return flush_replacement(r, {}, &older, old_file, error);
}

// Records the write, where a previous version is kept, and puts the new
// file in place; the record goes back where it does not go in.
replace_result put_in_place(const replacement &r, temporary_file &temporary,
                            std::string_view content, replaced_file old_file,
                            GError **error) {
  g_autofree char *previous = previous_name(r.target);
  const bool recorded =
      old_file == replaced_file::kept_as_previous && previous != nullptr;
  record_before before;
  const replace_result result =
      recorded && !record_write(r, content, before, error)
          ? replace_result::not_done
          : replace_or_create(r, temporary, old_file, error);
  if (recorded && result == replace_result::not_done)
    restore_record(r, before);
  return result;
}

// What a failure's message ends with where nothing changed.
constexpr std::string_view NOTHING_CHANGED[] = {"; nothing was changed",
                                                "; nothing was written"};

// Says, in a failure's message, that the previous version went to make
// room for the new one: that much changed, whatever the message said.
void say_previous_dropped(const update_target &target, GError *error) {
  std::string_view said = error->message;
  for (const std::string_view nothing : NOTHING_CHANGED) {
    if (said.ends_with(nothing))
      said.remove_suffix(nothing.size());
  }
  char *message =
      g_strdup_printf("%.*s; the previous version was removed to "
                      "make room; '%s' is unchanged",
                      static_cast<int>(said.size()), said.data(), target.path);
  g_free(error->message);
  error->message = message;
}

// The write of `content` in place of the source, for a write and an undo
// alike: refused by the checks, or made in a temporary file, looked at
// against the file as read, recorded, and put in place. Where the old file
// goes with the previous version, and the file system has no room for the
// new one, the previous version goes first, and it is tried once more.
replace_result replace_with(const replacement &r, std::string_view content,
                            replaced_file old_file, GError **error) {
  if (!check_may_replace(r, content, error))
    return replace_result::not_done;
  // Durability, step by step. The new bytes go to a temporary file in the
  // file's own directory, since a rename is atomic only within one.
  temporary_file temporary{r.directory};
  bool dropped = false;
  if (!make_new_version(r, temporary, content, error)) {
    if (old_file != replaced_file::removed ||
        !g_error_matches(*error, REPLACE_ERROR, REPLACE_ERROR_NO_ROOM))
      return replace_result::not_done;
    g_clear_error(error);
    temporary.discard();
    if (!drop_previous_version(r.directory, r.target, error))
      return replace_result::not_done;
    remove_written_record(r.directory, r.target);
    dropped = true;
    if (!make_new_version(r, temporary, content, error)) {
      say_previous_dropped(r.target, *error);
      return replace_result::not_done;
    }
  }
  replace_result result = replace_result::not_done;
  if (still_as_read(r, error))
    result = put_in_place(r, temporary, content, old_file, error);
  if (result == replace_result::not_done && dropped)
    say_previous_dropped(r.target, *error);
  return result;
}

// Who may have written the previous version: no one but the file's owner
// and root may have. In a directory others may write, another user may
// have put it there, or written it while its mode let them, for root's
// undo to put in place. Its mode's group bits are an ACL's mask, which
// bounds every named entry: without their write bit, and others', no
// user but its owner can write it. Why it is refused, or nullptr.
char *undo_refusal(const source_file &previous, const source_file &source) {
  const struct stat &was = previous.info, &file = source.info;
  if (was.st_uid != file.st_uid)
    return g_strdup_printf(
        "its owner (uid %ju) is not the file's (uid %ju), and may have made "
        "it; remove it, or give it the file's owner",
        static_cast<uintmax_t>(was.st_uid),
        static_cast<uintmax_t>(file.st_uid));
  if ((was.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return nullptr;
  return g_strdup_printf(
      "users other than its owner and root may have written it (mode %04o, "
      "the group bits an ACL's named entries among them); check it, and "
      "chmod go-w it",
      static_cast<unsigned>(was.st_mode & 07777));
}

// Refuses an undo over a file that is not what the record says the last
// write left: another program changed it since, and that change would be
// lost. `found` says what was read of the record.
bool check_since_last_write(int directory, const update_target &target,
                            const source_file &source,
                            const update_target &previous_target,
                            bool change_is_damage, record_state &found,
                            GError **error) {
  written_record record;
  found = read_written_record(directory, target, source.info.st_uid, record);
  if (found == record_state::untrusted) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED_SINCE,
                "the record of the last write beside '%s' is damaged, or "
                "users other than the file's owner and root could have "
                "written it, so an undo cannot tell whether another program "
                "changed the file since; nothing was changed; the previous "
                "version is '%s'",
                target.path, previous_target.path);
    return false;
  }
  if (found == record_state::none || change_is_damage ||
      left_by_last_write(record, source.digest))
    return true;
  g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_CHANGED_SINCE,
              "another program changed '%s' since the last write; an undo "
              "would lose that change; nothing was changed; the previous "
              "version is '%s', to take by hand if it is wanted",
              target.path, previous_target.path);
  return false;
}

} // namespace

replace_result replace_file(int directory, const update_target &target,
                            const source_file &source, std::string_view content,
                            replaced_file old_file, GError **error) {
  g_autoptr(GString) copied_acl = g_string_new(nullptr);
  const replacement write{directory, target,  source,
                          nullptr,   nullptr, copied_acl};
  return replace_with(write, content, old_file, error);
}

replace_result drop_previous(int directory, const update_target &target,
                             const source_file &source, GError **error) {
  const replacement drop{directory, target, source};
  if (source.exists && (open_for_writing(source, target, error) ||
                        !check_writable(drop, error) ||
                        !check_may_keep_owner(source.info, target.path, error)))
    return replace_result::not_done;
  // The record after it, so that a failure leaves both; alone, it would
  // only say what the last write left.
  if (!drop_previous_version(directory, target, error))
    return replace_result::not_done;
  if (remove_written_record(directory, target))
    fsync(directory);
  return replace_result::done;
}

bool check_undo(int directory, const update_target &target,
                const source_file &source, const update_target &previous_target,
                const source_file &previous, bool change_is_damage,
                record_state &found, GError **error) {
  if (!previous.exists) {
    g_set_error(error, REPLACE_ERROR, REPLACE_ERROR_NO_PREVIOUS,
                "'%s' has no previous version ('%s') to put back; nothing was "
                "changed",
                target.path, previous_target.path);
    return false;
  }
  if (!source.exists) {
    set_refusal(error, target.path,
                "there is no file to exchange with its previous version");
    return false;
  }
  if (open_for_writing(previous, previous_target, error) ||
      !check_may_replace({directory, target, source},
                         {previous.bytes->str, previous.bytes->len}, error) ||
      !check_may_keep_owner(source.info, target.path, error))
    return false;
  g_autofree char *reason = undo_refusal(previous, source);
  if (reason != nullptr) {
    set_refusal(error, previous_target.path, reason);
    return false;
  }
  return check_since_last_write(directory, target, source, previous_target,
                                change_is_damage, found, error);
}

replace_result undo_replace(int directory, const update_target &target,
                            const source_file &source,
                            const update_target &previous_target,
                            const source_file &previous, bool change_is_damage,
                            record_state &found, GError **error) {
  if (!check_undo(directory, target, source, previous_target, previous,
                  change_is_damage, found, error))
    return replace_result::not_done;
  // Only the file's own lease tells of another program's open from here on;
  // the previous version is looked at again once it is set aside. An open
  // of the previous version before its lease was given up stops the undo
  // too, named as its own; one of the file is named first.
  if (opened_by_another(source)) {
    raced_step_done(race_outcome::opened, nullptr, target, error);
    return replace_result::not_done;
  }
  if (give_up_lease(previous.fd) && previous.lease == lease_outcome::held) {
    raced_step_done(race_outcome::opened, nullptr, previous_target, error);
    return replace_result::not_done;
  }
  g_autoptr(GString) copied_acl = g_string_new(nullptr);
  const replacement undo{directory,        target,    source,
                         &previous_target, &previous, copied_acl};
  // The previous version's bytes, written as a write writes: the file's
  // identity, as it is now, goes with them.
  return replace_with(undo, {previous.bytes->str, previous.bytes->len},
                      replaced_file::kept_as_previous, error);
}
