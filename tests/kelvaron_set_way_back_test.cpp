// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of the way back as a second copy of the unit's
// identity: the previous version never more open than the file, an undo
// that gives the file its current identity and refuses to lose another
// program's change, the record of the last write that tells it, the sweep
// that keeps a whole former version after a kill, the look after the
// exchange, and --drop-previous only with a write that goes in. Each case
// asserts the status, the message, and what both versions are afterwards.

#include "kelvaron_set_support.h"
#include "kelvaron_set_users.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string file_name = "Kelvaron.txt";
const std::string previous_name = previous_version_name(file_name);
const std::string mid = sample_with_hwid("MID");

// A file with the sample in a directory of its own that every test user
// may enter, owned by `owner` as the file is (by default, the caller).
struct unit_file {
  explicit unit_file(uid_t owner = static_cast<uid_t>(-1),
                     gid_t group = static_cast<gid_t>(-1), int mode = 0644) {
    std::filesystem::create_directory(dir);
    EXPECT_EQ(chown(dir.c_str(), owner, group), 0);
    EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
    make_sample(dir, file_name, mode, owner, group);
  }
  shared_dir top;
  std::string dir = top.path() + "/d";
  std::string path = dir + "/" + file_name;
  std::string previous = dir + "/" + previous_name;
  std::string record = dir + "/" + written_record_name(file_name);
  std::vector<std::string> left() const {
    return leftovers_beside(dir, file_name);
  }
  // `text` with PATH and PREVIOUS made this unit's.
  std::string named(std::string text) const {
    for (const auto &[word, value] :
         {std::pair{"PREVIOUS", previous}, {"PATH", path}}) {
      const std::string key = word;
      // On past each value, which a temporary directory's random name
      // may make hold a word.
      for (size_t at = 0; (at = text.find(key, at)) != std::string::npos;
           at += value.size())
        text.replace(at, key.size(), value);
    }
    return text;
  }
};

// The access ACL of `path` as getfacl lists it, without the header and
// the effective rights.
std::string acl_of(const std::string &path) {
  FILE *listing = popen(("getfacl -cEp '" + path + "' 2>&1").c_str(), "r");
  std::string text;
  char line[256];
  while (listing != nullptr && fgets(line, sizeof line, listing) != nullptr)
    text += line;
  if (listing != nullptr)
    pclose(listing);
  if (const size_t end = text.find("\n\n"); end != std::string::npos)
    text.resize(end + 1);
  return text;
}

// Whether `user` can open `path` with `flags`: 0, or the open's errno.
int open_as(const test_user &user, const std::string &path, int flags) {
  const pid_t pid = fork();
  if (pid == 0) {
    become(user);
    const int fd = open(path.c_str(), flags | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : errno);
  }
  return wait_for_exit(pid);
}

void run_shell(const std::string &shell) {
  ASSERT_EQ(system(shell.c_str()), 0) << shell;
}

// Waits, for up to ten seconds, until nothing is at `path`: the run has
// set the previous version aside, past its last look before the exchange.
bool gone_soon(const std::string &path) {
  for (int i = 0; i < 2000; ++i) {
    if (!std::filesystem::exists(std::filesystem::symlink_status(path)))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

const std::string changed_since =
    "another program changed 'PATH' since the last write; an undo would lose "
    "that change; nothing was changed; the previous version is 'PREVIOUS', "
    "to take by hand if it is wanted\n";

// The owner writes MID over the sample, then the row's change is made;
// the owner's undo (root's where the owner could not write the file
// then) gives the file the previous version's bytes with the file's
// identity as it is now, or is refused with both versions untouched. A
// user the file no longer lets in cannot open the previous version before
// the undo, nor either version after it. `-n -u` says what `-u` says.
TEST(way_back, undo_keeps_the_file_s_protections_and_another_s_change) {
  NEED_USERS();
  const test_user owner = *find_user("kv28own");
  const test_user member = *find_user("kv28grp");
  const test_user granted = *find_user("kv28acl");
  const gid_t group = test_group();
  const std::string back = "0: 'MID' -> 'KV-HW-2041-A3'\n";
  const struct {
    const char *name;
    int mode;               // the file's before the write
    const char *acl_before; // setfacl -m on the file before the write
    std::function<void(const unit_file &)> change;
    bool by_root;             // root undoes, not the owner
    const test_user *denied;  // who must not open the previous version
    int flags;                // so
    std::string out;          // what -n -u prints
    std::string message;      // after "PROGRAM: "; "" where the undo goes in
    const char *file_acl;     // the file's ACL after, where it has one
    const char *previous_acl; // the previous version's
  } cases[] = {
      {"a named ACL entry removed from the file", 0644, "u:kv28acl:rw-",
       [&](const unit_file &unit) {
         run_shell("setfacl -x u:kv28acl " + unit.path);
       },
       false, &granted, O_WRONLY, back, "",
       "user::rw-\ngroup::r--\nmask::r--\nother::r--\n",
       "user::rw-\ngroup::r--\nmask::---\nother::---\n"},
      {"the file made private by chmod 600", 0644, nullptr,
       [](const unit_file &unit) {
         ASSERT_EQ(chmod(unit.path.c_str(), 0600), 0);
       },
       false, &granted, O_RDONLY, back, "", nullptr, nullptr},
      {"the file given a narrower group by chgrp", 0640, nullptr,
       [&](const unit_file &unit) {
         ASSERT_EQ(chown(unit.path.c_str(), owner.uid, 65534), 0);
       },
       true, &member, O_RDONLY, back, "", nullptr, nullptr},
      {"the file edited in place since", 0644, nullptr,
       [](const unit_file &unit) { append_in_place(unit.path); }, false,
       nullptr, 0, back + "9: 'x' -> '14'\n", changed_since, nullptr, nullptr},
      {"the file replaced by another unit's since", 0644, nullptr,
       [&](const unit_file &unit) {
         const std::string other = unit.path + ".new";
         write_file(other, sample_with_hwid("OTHER"));
         ASSERT_EQ(chown(other.c_str(), owner.uid, group), 0);
         std::filesystem::rename(other, unit.path);
       },
       false, nullptr, 0, "0: 'OTHER' -> 'KV-HW-2041-A3'\n", changed_since,
       nullptr, nullptr},
      {"the previous version given to another user", 0644, nullptr,
       [&](const unit_file &unit) {
         // Readable, as one who means it to be put back leaves it.
         ASSERT_EQ(chown(unit.previous.c_str(), granted.uid, group), 0);
         ASSERT_EQ(chmod(unit.previous.c_str(), 0644), 0);
       },
       false, nullptr, 0, "",
       "refused 'PREVIOUS': its owner (uid " + std::to_string(granted.uid) +
           ") is not the file's (uid " + std::to_string(owner.uid) +
           "), and may have made it; remove it, or give it the file's "
           "owner\n",
       nullptr, nullptr},
      {"the previous version made writable by its group", 0644, nullptr,
       [](const unit_file &unit) {
         ASSERT_EQ(chmod(unit.previous.c_str(), 0620), 0);
       },
       false, nullptr, 0, "",
       "refused 'PREVIOUS': users other than its owner and root may have "
       "written it (mode 0620, the group bits an ACL's named entries among "
       "them); check it, and chmod go-w it\n",
       nullptr, nullptr},
      {"a named ACL entry given on the previous version", 0644, nullptr,
       [](const unit_file &unit) {
         run_shell("setfacl -m u:kv28acl:rw- " + unit.previous);
       },
       false, nullptr, 0, "",
       "refused 'PREVIOUS': users other than its owner and root may have "
       "written it (mode 0660, the group bits an ACL's named entries among "
       "them); check it, and chmod go-w it\n",
       nullptr, nullptr},
  };
  for (const auto &c : cases) {
    unit_file unit(owner.uid, group, c.mode);
    if (c.acl_before != nullptr)
      run_shell("setfacl -m " + std::string(c.acl_before) + " " + unit.path);
    ASSERT_EQ(run_as(owner, {"-H", unit.path, "hwid=MID"}), (result{"", "", 0}))
        << c.name;
    c.change(unit);
    if (c.denied != nullptr) {
      EXPECT_EQ(open_as(*c.denied, unit.previous, c.flags), EACCES) << c.name;
    }
    const std::string file = describe(unit.path);
    const std::string previous = describe(unit.previous);
    const std::string record = slurp(unit.record);
    const std::string file_as_previous = described_as_previous(unit.path);
    const std::optional<test_user> undoer =
        c.by_root ? std::nullopt : std::optional(owner);
    const std::string message =
        c.message.empty() ? ""
                          : program_for_users() + ": " + unit.named(c.message);
    const int status = c.message.empty() ? 0 : 1;
    EXPECT_EQ(run_as(undoer, {"-n", "-u", "-H", unit.path}),
              (result{c.out, message, status}))
        << c.name;
    EXPECT_EQ(run_as(undoer, {"-u", "-H", unit.path}),
              (result{"", message, status}))
        << c.name;
    if (status == 0) {
      EXPECT_EQ(describe(unit.path), with_bytes(file, sample_bytes)) << c.name;
      EXPECT_EQ(describe(unit.previous), file_as_previous) << c.name;
    } else {
      EXPECT_EQ(describe(unit.path), file) << c.name;
      EXPECT_EQ(describe(unit.previous), previous) << c.name;
      EXPECT_EQ(slurp(unit.record), record) << c.name;
    }
    if (c.file_acl != nullptr) {
      EXPECT_EQ(acl_of(unit.path), c.file_acl) << c.name;
    }
    if (c.previous_acl != nullptr) {
      EXPECT_EQ(acl_of(unit.previous), c.previous_acl) << c.name;
    }
    if (c.denied != nullptr) {
      EXPECT_EQ(open_as(*c.denied, unit.path, c.flags), EACCES) << c.name;
      EXPECT_EQ(open_as(*c.denied, unit.previous, c.flags), EACCES) << c.name;
    }
    EXPECT_EQ(unit.left(), std::vector<std::string>{}) << c.name;
  }
}

// A previous version that an older release left has no record: the undo
// puts it back, warning that changes since the last write cannot be
// checked. A record that cannot be trusted refuses the undo.
TEST(way_back, undo_without_a_trusted_record) {
  const std::string damaged =
      "the record of the last write beside 'PATH' is damaged, or users other "
      "than the file's owner and root could have written it, so an undo "
      "cannot tell whether another program changed the file since; nothing "
      "was changed; the previous version is 'PREVIOUS'\n";
  const struct {
    const char *name;
    std::function<void(const unit_file &)> change;
    std::string message; // after "PROGRAM: "
    int status;
  } cases[] = {
      {"none, as an older release left the previous version",
       [](const unit_file &unit) {
         ASSERT_TRUE(std::filesystem::remove(unit.record));
         ASSERT_EQ(chmod(unit.previous.c_str(), 0644), 0);
       },
       "warning: no record of the last write of 'PATH': changes since the "
       "last write cannot be checked\n",
       0},
      {"one whose digest is not one",
       [](const unit_file &unit) {
         write_file(unit.record, "left sha256:" + std::string(64, 'z') + "\n");
       },
       damaged, 1},
      {"one cut short",
       [](const unit_file &unit) {
         write_file(unit.record, slurp(unit.record).substr(0, 40));
       },
       damaged, 1},
      {"one its group may write",
       [](const unit_file &unit) {
         ASSERT_EQ(chmod(unit.record.c_str(), 0620), 0);
       },
       damaged, 1},
  };
  for (const auto &c : cases) {
    unit_file unit;
    ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0) << c.name;
    c.change(unit);
    const std::string file = describe(unit.path);
    const std::string previous = describe(unit.previous);
    EXPECT_EQ(run({"-u", "-H", unit.path}),
              (result{"", program() + ": " + unit.named(c.message), c.status}))
        << c.name;
    if (c.status == 0) {
      EXPECT_EQ(slurp(unit.path), sample_bytes) << c.name;
      EXPECT_EQ(slurp(unit.previous), mid) << c.name;
    } else {
      EXPECT_EQ(describe(unit.path), file) << c.name;
      EXPECT_EQ(describe(unit.previous), previous) << c.name;
    }
    EXPECT_EQ(unit.left(), std::vector<std::string>{}) << c.name;
  }
}

// --drop-previous removes the previous version and the record only with a
// write that goes in: every status that says nothing changed leaves both
// as they were. Where the new version has no room, the previous version
// goes first, and the message says so.
TEST(way_back, drop_previous_only_once_the_write_goes_in) {
  const std::string unwritable =
      "refused 'PATH': you cannot write it (mode 0444)\n";
  const std::string held = "Could not write data file, another program has "
                           "'PATH' open for writing; nothing was written\n";
  const auto read_only = [](const unit_file &unit) {
    EXPECT_EQ(chmod(unit.path.c_str(), 0444), 0);
    return -1;
  };
  const auto hold_open = [](const unit_file &unit) {
    return open(unit.path.c_str(), O_WRONLY);
  };
  const struct {
    const char *name;
    // Each run's HWID with --drop-previous, or null for it alone.
    std::vector<const char *> hwids;
    const char *injection; // strace's -e inject=, or null
    std::function<int(const unit_file &)> prepare; // a descriptor it holds
    bool unprivileged;   // root without the right to write any file
    std::string message; // after "PROGRAM: "
    int status;
    bool kept; // the previous version and the record
  } cases[] = {
      {"a 0444 file",
       {nullptr, "NEW"},
       nullptr,
       read_only,
       true,
       unwritable,
       1,
       true},
      {"another program holding the file open for writing",
       {nullptr, "NEW"},
       nullptr,
       hold_open,
       false,
       held,
       3,
       true},
      {"nothing to change", {"MID"}, nullptr, {}, false, "", 0, true},
      {"the new version's flush fails",
       {"NEW"},
       "fsync:error=EIO:when=1",
       {},
       false,
       "Could not write data file, failed to flush 'PATH': Input/output "
       "error\n",
       3,
       true},
      {"the exchange fails",
       {"NEW"},
       "renameat2:error=EIO:when=2",
       {},
       false,
       "Could not write data file, failed to replace 'PATH': Input/output "
       "error\n",
       3,
       true},
      {"the removal fails",
       {nullptr},
       "unlinkat:error=EIO:when=1",
       {},
       false,
       "Could not write data file, failed to remove the previous version of "
       "'PATH': Input/output error\n",
       3,
       true},
      {"no room until the previous version goes",
       {"NEW"},
       "write:error=ENOSPC:when=1",
       {},
       false,
       "",
       0,
       false},
      {"no room even once the previous version went",
       {"NEW"},
       "write:error=ENOSPC:when=1..2",
       {},
       false,
       "Could not write data file, there is no room for a new version of "
       "'PATH' beside the old one and any previous version: No space left on "
       "device; the previous version was removed to make room; 'PATH' is "
       "unchanged\n",
       3,
       false},
      {"nothing in the way",
       {nullptr, "NEW"},
       nullptr,
       {},
       false,
       "",
       0,
       false},
  };
  for (const auto &c : cases) {
    if ((c.injection != nullptr && !can_trace()) ||
        (c.unprivileged &&
         (geteuid() != 0 ||
          !setpriv_takes("--bounding-set=-dac_override,-dac_read_search"))))
      continue;
    for (const char *hwid : c.hwids) {
      const std::string what =
          std::string(c.name) + (hwid != nullptr ? ", with a write" : "");
      unit_file unit;
      ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0) << what;
      const int held_fd = c.prepare ? c.prepare(unit) : -1;
      const std::string file = describe(unit.path);
      const std::string previous = describe(unit.previous);
      const std::string record = slurp(unit.record);
      std::vector<std::string> args = {"-H", unit.path, "--drop-previous"};
      if (hwid != nullptr)
        args.push_back("hwid=" + std::string(hwid));
      const result r = c.injection != nullptr
                           ? run_command(traced({c.injection}, args))
                           : run(args, {.unprivileged = c.unprivileged});
      if (held_fd >= 0)
        close(held_fd);
      const std::string message =
          c.message.empty() ? "" : program() + ": " + unit.named(c.message);
      EXPECT_EQ(r, (result{"", message, c.status})) << what;
      const std::string bytes =
          c.status == 0 && hwid != nullptr ? sample_with_hwid(hwid) : mid;
      EXPECT_EQ(describe(unit.path), with_bytes(file, bytes)) << what;
      if (c.kept) {
        EXPECT_EQ(describe(unit.previous), previous) << what;
        EXPECT_EQ(slurp(unit.record), record) << what;
        EXPECT_EQ(unit.left(), std::vector<std::string>{}) << what;
      } else {
        EXPECT_EQ(others_in(unit.dir, file_name), std::vector<std::string>{})
            << what;
      }
    }
  }
}

// A member of the file's group who may write it but not replace it, since
// only its owner or root can keep the owner, is refused an undo and the
// removal of the previous version as a write is, with nothing changed.
TEST(way_back, group_member_cannot_undo_or_drop_the_previous_version) {
  NEED_USERS();
  const test_user owner = *find_user("kv28own");
  const test_user member = *find_user("kv28grp");
  unit_file unit(owner.uid, test_group(), 0664);
  ASSERT_EQ(chmod(unit.dir.c_str(), 0777), 0);
  ASSERT_EQ(run_as(owner, {"-H", unit.path, "hwid=MID"}), (result{"", "", 0}));
  const std::string file = describe(unit.path);
  const std::string previous = describe(unit.previous);
  const std::string record = slurp(unit.record);
  const std::string refused =
      program_for_users() + ": refused '" + unit.path +
      "': only its owner (uid " + std::to_string(owner.uid) +
      ") or root can replace it, keeping its owner; this tool never writes a "
      "file in place\n";
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"-u"},
                                             {"-n", "-u"},
                                             {"--drop-previous"},
                                             {"--drop-previous", "hwid=NEW"},
                                             {"hwid=NEW"}}) {
    std::vector<std::string> words = {"-H", unit.path};
    words.insert(words.end(), args.begin(), args.end());
    EXPECT_EQ(run_as(member, words), (result{"", refused, 1})) << args[0];
    EXPECT_EQ(describe(unit.path), file) << args[0];
    EXPECT_EQ(describe(unit.previous), previous) << args[0];
    EXPECT_EQ(slurp(unit.record), record) << args[0];
    EXPECT_EQ(unit.left(), std::vector<std::string>{}) << args[0];
  }
}

// Killed where a whole former version has a temporary's name, a write
// leaves it to the next run, which tells it by the record: the file the
// write replaced becomes the previous version, readable by its owner
// alone; a new version never exchanged goes, and the previous version set
// aside comes back. An undo then puts back the version before the file's.
TEST(way_back, sweep_keeps_the_version_before_the_file_s) {
  NEED_TRACE();
  const std::string newer = new_sample;
  const struct {
    const char *name;
    const char *kill; // strace's -e inject=
    const std::string &file;
    bool mid_before; // the previous version is MID afterwards, not the sample
  } cases[] = {
      {"at the rename of the old file to the previous version's name",
       "renameat:signal=KILL:when=2", newer, true},
      {"at the old file's narrowing", "fchmod:signal=KILL:when=2", newer, true},
      {"at the exchange, once the write is recorded",
       "renameat2:signal=KILL:when=2", mid, false},
  };
  for (const auto &c : cases) {
    unit_file unit;
    ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0) << c.name;
    const std::string older_previous = describe(unit.previous);
    const std::string mid_as_previous = described_as_previous(unit.path);
    EXPECT_EQ(
        run_command(traced({c.kill}, {"-H", unit.path, "hwid=NEW"})).status,
        128 + SIGKILL)
        << c.name;
    ASSERT_EQ(slurp(unit.path), c.file) << c.name;
    // The whole versions the kill left under temporaries' names.
    std::vector<std::string> versions;
    for (const std::string &name : unit.left())
      versions.push_back(slurp(unit.dir + "/" + name));
    std::vector<std::string> expected = {sample_bytes,
                                         c.mid_before ? mid : newer};
    std::ranges::sort(versions);
    std::ranges::sort(expected);
    EXPECT_EQ(versions, expected) << c.name;
    // A run with nothing to change sorts them.
    const std::string value = c.file == mid ? "MID" : "NEW";
    EXPECT_EQ(run({"-H", unit.path, "hwid=" + value}), (result{"", "", 0}))
        << c.name;
    EXPECT_EQ(unit.left(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(describe(unit.previous),
              c.mid_before ? mid_as_previous : older_previous)
        << c.name;
    EXPECT_EQ(run({"-u", "-H", unit.path}), (result{"", "", 0})) << c.name;
    EXPECT_EQ(slurp(unit.path), c.mid_before ? mid : sample_bytes) << c.name;
    EXPECT_EQ(slurp(unit.previous), c.file) << c.name;
  }
}

// Another program's change to the file's mode, owner or ACL at the moment
// of the exchange (strace holds it) is seen by the look after it, which
// the change time cannot serve, and the exchange goes back: the other
// program's file stays as it made it. On ext4 with 128-byte inodes too,
// whose times are whole seconds.
TEST(way_back, change_of_identity_at_the_exchange_goes_back) {
  NEED_TRACE();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to chown";
  const struct {
    const char *name;
    std::function<void(const std::string &)> change;
  } changes[] = {
      {"a chmod",
       [](const std::string &path) {
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
       }},
      {"a chown",
       [](const std::string &path) {
         ASSERT_EQ(chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       }},
      {"a chgrp",
       [](const std::string &path) {
         ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), 65534), 0);
       }},
      {"an ACL entry that leaves the mode",
       [](const std::string &path) {
         run_shell("setfacl -m u:65534:r-- " + path);
       }},
  };
  scratch_ext4 small_inodes("-I 128");
  temp_dir plain;
  for (const std::string &base : {plain.path(), small_inodes.path()}) {
    if (base == small_inodes.path() && !small_inodes.mounted())
      continue;
    for (const auto &c : changes) {
      const std::string dir = base + "/" + test_name(c.name);
      std::filesystem::create_directory(dir);
      const std::string what = std::string(c.name) + " in " + dir;
      const std::string path = dir + "/" + file_name;
      const std::string previous = dir + "/" + previous_name;
      write_file(path, sample_bytes);
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      ASSERT_EQ(run({"-H", path, "hwid=MID"}).status, 0) << what;
      const std::string previous_before = describe(previous);
      // The second renameat2 is the exchange, after the setting aside.
      started_run writer(traced({"renameat2:delay_enter=1000000:when=2"},
                                {"-H", path, "hwid=NEW"}));
      ASSERT_TRUE(gone_soon(previous)) << what;
      c.change(path);
      const std::string changed = describe(path);
      EXPECT_EQ(writer.finish(), (result{"", changed_message(path), 3}))
          << what;
      EXPECT_EQ(describe(path), changed) << what;
      EXPECT_EQ(describe(previous), previous_before) << what;
      EXPECT_EQ(leftovers_beside(dir, file_name), std::vector<std::string>{})
          << what;
    }
  }
}

// A directory at the previous version's name is no version this tool
// kept: every run that would move or read it is refused, naming it, and
// it stays as it is.
TEST(way_back, directory_at_the_previous_version_s_name_is_refused) {
  const std::string not_file =
      "refused 'PREVIOUS': it is not a regular file, so no previous version "
      "of the file this tool kept; move it away by hand\n";
  const struct {
    std::vector<std::string> args;
    std::string message; // after "PROGRAM: "
  } cases[] = {
      {{"hwid=NEW"}, not_file},
      {{"--drop-previous"}, not_file},
      {{"--drop-previous", "hwid=NEW"}, not_file},
      {{"-u"},
       "refused 'PREVIOUS': it is a directory; only a regular file is "
       "replaced\n"},
  };
  for (const auto &c : cases) {
    unit_file unit;
    std::filesystem::create_directory(unit.previous);
    write_file(unit.previous + "/kept", "by hand");
    const auto before = describe_all(unit.dir);
    std::vector<std::string> words = {"-H", unit.path};
    words.insert(words.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(words),
              (result{"", program() + ": " + unit.named(c.message), 1}))
        << c.args.back();
    EXPECT_EQ(describe_all(unit.dir), before) << c.args.back();
    EXPECT_EQ(others_in(unit.dir, file_name),
              std::vector<std::string>{previous_name})
        << c.args.back();
  }
}

// Where the older previous version cannot be removed, the change is in
// place but needs a look (status 4), and the message names what is left;
// the next run removes it.
TEST(way_back, failed_removal_of_the_older_previous_version_is_named) {
  NEED_TRACE();
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0);
  const result r = run_command(
      traced({"unlinkat:error=EIO:when=1"}, {"-H", unit.path, "hwid=NEW"}));
  const std::vector<std::string> left = unit.left();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(r,
            (result{"",
                    program() + ": " +
                        unit.named("the change is in place, but removing "
                                   "the older previous version of 'PATH' "
                                   "failed: Input/output error; it is '") +
                        left[0] + "' beside it, which the next run removes\n",
                    4}));
  EXPECT_EQ(slurp(unit.dir + "/" + left[0]), sample_bytes);
  EXPECT_EQ(slurp(unit.path), new_sample);
  EXPECT_EQ(slurp(unit.previous), mid);
  EXPECT_EQ(run({"-H", unit.path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(unit.left(), std::vector<std::string>{});
  EXPECT_EQ(slurp(unit.previous), mid);
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "kelvaron_set");
}
