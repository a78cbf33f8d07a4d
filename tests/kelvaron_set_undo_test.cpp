// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// End-to-end tests of the previous version that kelvaron_set keeps beside
// the file, --undo that exchanges the two, and --drop-previous: the files
// themselves (inodes, modes, owners, bytes) at each step, refusals, a full
// file system, a file system that cannot exchange, and a kill at every
// system call of a write and of an undo.

#include "kelvaron_set_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string file_name = "Kelvaron.txt";
const std::string previous_name = previous_version_name(file_name);

// What a file is: its inode, mode, owner, user attribute and bytes, or
// "absent".
std::string identity(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return "absent";
  std::string tag(64, '\0');
  const ssize_t got =
      lgetxattr(path.c_str(), "user.tag", tag.data(), tag.size());
  tag.resize(got > 0 ? static_cast<size_t>(got) : 0);
  std::ostringstream out;
  out << "inode " << info.st_ino << std::oct << " mode "
      << (info.st_mode & 07777) << std::dec << " owner " << info.st_uid << ":"
      << info.st_gid << " tag " << tag << " bytes "
      << testing::PrintToString(slurp(path));
  return out.str();
}

// A file with the sample, and its previous version's path.
struct unit_file {
  temp_dir dir;
  std::string path = dir.file(file_name, sample_bytes);
  std::string previous = dir.path() + "/" + previous_name;
  std::string record = dir.path() + "/" + written_record_name(file_name);
  // What is beside the file but the record of the last write.
  std::vector<std::string> left() const {
    std::vector<std::string> names = others_in(dir.path(), file_name);
    std::erase(names, written_record_name(file_name));
    return names;
  }
};

// The permission bits of the file at `path`.
unsigned mode_of(const std::string &path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// What `identity` says of a file, but its inode and with its mode `mode`.
std::string as_if(const std::string &identity, const char *mode) {
  return std::string("mode ") + mode +
         identity.substr(identity.find(" owner "));
}

// A write keeps the old file itself as the previous version, readable by
// its owner alone; an undo writes the previous version's bytes with the
// file's identity as it is now, and the file becomes the previous version;
// a second undo redoes.
TEST(undo, set_undo_and_undo_again_swap_the_two_versions) {
  unit_file unit;
  ASSERT_EQ(chmod(unit.path.c_str(), 0640), 0);
  // Where the file system takes user attributes, they come along too.
  setxattr(unit.path.c_str(), "user.tag", "old", 3, 0);
  const std::string old_file = identity(unit.path);
  EXPECT_EQ(run({"-H", unit.path, "hwid=NEW"}), (result{"", "", 0}));
  EXPECT_EQ(identity(unit.previous),
            old_file.substr(0, old_file.find(" mode ")) + " " +
                as_if(old_file, "600"));
  EXPECT_EQ(slurp(unit.path), sample_with_hwid("NEW"));
  // The file's mode since the write is what an undo keeps.
  ASSERT_EQ(chmod(unit.path.c_str(), 0604), 0);
  const std::string new_file = identity(unit.path);

  EXPECT_EQ(run({"-H", unit.path, "--undo"}), (result{"", "", 0}));
  EXPECT_EQ(as_if(identity(unit.path), "604"), as_if(old_file, "604"));
  EXPECT_EQ(identity(unit.previous),
            new_file.substr(0, new_file.find(" mode ")) + " " +
                as_if(new_file, "600"));
  EXPECT_EQ(run({"-H", unit.path, "-u"}), (result{"", "", 0}));
  EXPECT_EQ(as_if(identity(unit.path), "604"), as_if(new_file, "604"));
  EXPECT_EQ(as_if(identity(unit.previous), "600"), as_if(old_file, "600"));
  EXPECT_EQ(unit.left(), std::vector<std::string>{previous_name});
}

// -n --undo shows the record changes and changes nothing; -v --undo shows
// them once done.
TEST(undo, dry_run_and_verbose_show_the_record_changes) {
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=NEW", "42=x"}).status, 0);
  const std::string file = identity(unit.path);
  const std::string previous = identity(unit.previous);
  const std::string changes = "0: 'NEW' -> 'KV-HW-2041-A3'\n42: 'x' -> "
                              "(removed)\n";
  EXPECT_EQ(run({"-n", "-H", unit.path, "--undo"}), (result{changes, "", 0}));
  EXPECT_EQ(identity(unit.path), file);
  EXPECT_EQ(identity(unit.previous), previous);
  EXPECT_EQ(run({"-v", "-H", unit.path, "--undo"}), (result{changes, "", 0}));
  EXPECT_EQ(slurp(unit.path), sample_bytes);
}

// Without a previous version, an undo, dry or not, changes nothing and
// says why.
TEST(undo, without_a_previous_version_nothing_changes) {
  unit_file unit;
  const std::string message = program() + ": '" + unit.path +
                              "' has no previous version ('" + unit.previous +
                              "') to put back; nothing was changed\n";
  for (const char *dry : {"-u", "-n"}) {
    EXPECT_EQ(run({dry, "-H", unit.path, "--undo"}), (result{"", message, 1}))
        << dry;
    EXPECT_EQ(slurp(unit.path), sample_bytes);
    EXPECT_EQ(unit.left(), std::vector<std::string>{});
  }
}

// Without the file, the previous version stays where it is: an undo
// exchanges the two, and there is nothing to exchange it with.
TEST(undo, without_the_file_nothing_changes) {
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0);
  ASSERT_EQ(unlink(unit.path.c_str()), 0);
  const std::string previous = identity(unit.previous);
  EXPECT_EQ(run({"-H", unit.path, "-u"}),
            (result{"",
                    program() + ": refused '" + unit.path +
                        "': there is no file to exchange with its previous "
                        "version\n",
                    1}));
  EXPECT_EQ(identity(unit.previous), previous);
  EXPECT_EQ(identity(unit.path), "absent");
}

// A new file has no previous version: one that a removed file left goes.
TEST(previous_version, a_new_file_removes_one_left_there) {
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=OLD-UNIT"}).status, 0);
  ASSERT_EQ(unlink(unit.path.c_str()), 0);
  EXPECT_EQ(run({"-H", unit.path, "hwid=NEW-UNIT"}), (result{"", "", 0}));
  EXPECT_EQ(slurp(unit.path), "0\t:NEW-UNIT\r\n");
  EXPECT_EQ(unit.left(), std::vector<std::string>{});
}

// An undo takes the directory's lock, as a write does: while another
// process holds it, nothing changes.
TEST(undo, takes_the_lock) {
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0);
  const std::string file = identity(unit.path);
  const std::string previous = identity(unit.previous);
  const int held =
      open(unit.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const result r = run({"-w", "0", "-H", unit.path, "-u"});
  close(held);
  EXPECT_EQ(r, (result{"",
                       program() +
                           ": Could not write data file, another process "
                           "holds the lock of '" +
                           unit.dir.path() + "'; nothing was written\n",
                       3}));
  EXPECT_EQ(identity(unit.path), file);
  EXPECT_EQ(identity(unit.previous), previous);
}

// An undo takes no edit; nor does it drop the version it puts back.
TEST(undo, takes_no_change) {
  unit_file unit;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--undo", "hwid=X"},
        {"--undo", "-r", "mac"},
        {"--undo", "-R"},
        {"--undo", "--drop-previous"},
        {"--undo", "--seal"}}) {
    std::vector<std::string> words{"-H", unit.path};
    words.insert(words.end(), args.begin(), args.end());
    const result r = run(words);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_NE(r.err.find("--undo takes no change"), std::string::npos) << r.err;
  }
  EXPECT_EQ(slurp(unit.path), sample_bytes);
}

// What an undo would put in place must be a file a write would replace,
// and one that neither another user nor a link could have planted, nor
// users other than its owner and root could have written; a dry run
// refuses it alike.
TEST(undo, refuses_a_previous_version_it_must_not_put_in_place) {
  const struct {
    const char *name;
    bool needs_root;
    std::string reason;
  } cases[] = {
      {"another user's", true,
       "its owner (uid 65534) is not the file's (uid 0), and may have made "
       "it; remove it, or give it the file's owner"},
      {"writable by others", false,
       "users other than its owner and root may have written it (mode 0646, "
       "the group bits an ACL's named entries among them); check it, and "
       "chmod go-w it"},
      {"writable by the file's group, as the file is", true,
       "users other than its owner and root may have written it (mode 0664, "
       "the group bits an ACL's named entries among them); check it, and "
       "chmod go-w it"},
      {"a hard link", false,
       "the previous version has 2 hard links, and another name may have "
       "changed it; remove the other names (find -samefile lists them), or "
       "remove it, and run again"},
      {"a symbolic link", false,
       "it is not a regular file; only a regular file is replaced"},
  };
  for (const auto &c : cases) {
    if (c.needs_root && geteuid() != 0)
      continue;
    unit_file unit;
    const std::string other = unit.dir.file("other", sample_with_hwid("X"));
    const std::string name = c.name;
    ASSERT_EQ(chmod(unit.path.c_str(), 0644), 0);
    if (name == "another user's") {
      std::filesystem::copy_file(other, unit.previous);
      ASSERT_EQ(chown(unit.previous.c_str(), 65534, 65534), 0);
    } else if (name == "writable by others") {
      std::filesystem::copy_file(other, unit.previous);
      // Others, not the group: each is refused on its own.
      ASSERT_EQ(chmod(unit.previous.c_str(), 0646), 0);
    } else if (name == "writable by the file's group, as the file is") {
      ASSERT_EQ(chmod(unit.path.c_str(), 0664), 0);
      std::filesystem::copy_file(other, unit.previous);
      ASSERT_EQ(chown(unit.previous.c_str(), 0, 65534), 0);
      ASSERT_EQ(chmod(unit.previous.c_str(), 0664), 0);
    } else if (name == "a hard link") {
      ASSERT_EQ(link(other.c_str(), unit.previous.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(other.c_str(), unit.previous.c_str()), 0);
    }
    const std::string previous = identity(unit.previous);
    for (const char *dry : {"-u", "-n"}) {
      EXPECT_EQ(run({dry, "-H", unit.path, "--undo"}),
                (result{"",
                        program() + ": refused '" + unit.previous +
                            "': " + c.reason + "\n",
                        1}))
          << c.name << " " << dry;
    }
    EXPECT_EQ(slurp(unit.path), sample_bytes) << c.name;
    EXPECT_EQ(identity(unit.previous), previous) << c.name;
  }
}

// A file others or its group may write keeps a previous version that only
// its owner and root can read or write; the undo gives the file back its
// mode and group, and the version it replaces is private in turn.
TEST(undo, previous_version_of_a_shared_file_is_private) {
  const struct {
    const char *name;
    const char *mode;
    bool other_group; // the file's group is not the caller's
  } cases[] = {
      {"writable by others", "666", false},
      {"writable by the file's group, not the caller's", "664", true},
  };
  for (const auto &c : cases) {
    if (c.other_group && geteuid() != 0)
      continue;
    unit_file unit;
    if (c.other_group) {
      ASSERT_EQ(chown(unit.path.c_str(), 0, 65534), 0);
    }
    const mode_t mode = static_cast<mode_t>(std::stoi(c.mode, nullptr, 8));
    ASSERT_EQ(chmod(unit.path.c_str(), mode), 0);
    const std::string old_file = identity(unit.path);
    ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0) << c.name;
    EXPECT_EQ(as_if(identity(unit.previous), "600"), as_if(old_file, "600"))
        << c.name;
    const std::string file = identity(unit.path);
    EXPECT_EQ(run({"-H", unit.path, "--undo"}), (result{"", "", 0})) << c.name;
    EXPECT_EQ(as_if(identity(unit.path), c.mode), as_if(old_file, c.mode))
        << c.name;
    EXPECT_EQ(identity(unit.previous),
              file.substr(0, file.find(" mode ")) + " " + as_if(file, "600"))
        << c.name;
  }
}

// --drop-previous: a write keeps no previous version and removes the one
// there was; alone, it removes it and writes nothing; a dry run keeps it.
TEST(drop_previous, no_previous_version_is_kept) {
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0);
  EXPECT_EQ(run({"-H", unit.path, "--drop-previous", "hwid=NEW"}),
            (result{"", "", 0}));
  EXPECT_EQ(slurp(unit.path), sample_with_hwid("NEW"));
  EXPECT_EQ(unit.left(), std::vector<std::string>{});

  ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0);
  const std::string file = identity(unit.path);
  EXPECT_EQ(run({"-n", "-H", unit.path, "--drop-previous"}),
            (result{"", "", 0}));
  EXPECT_EQ(unit.left(), std::vector<std::string>{previous_name});
  EXPECT_EQ(run({"-H", unit.path, "--drop-previous"}), (result{"", "", 0}));
  EXPECT_EQ(identity(unit.path), file);
  EXPECT_EQ(unit.left(), std::vector<std::string>{});
}

// Where the old file cannot be removed, --drop-previous says so: the old
// identity is still on the disk, under the name it names.
TEST(drop_previous, old_file_left_is_reported) {
  NEED_TRACE();
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0);
  // The first removal is the old file's, after the exchange.
  const result r = run_command(
      {"strace", "-o", "/dev/null", "-e", "inject=unlinkat:error=EIO:when=1",
       program(), "-H", unit.path, "--drop-previous", "hwid=NEW"});
  EXPECT_EQ(r.status, 4);
  const std::vector<std::string> left = unit.left();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(r.err, program() +
                       ": the change is in place, but removing the "
                       "old file of '" +
                       unit.path + "' failed: Input/output error; it is '" +
                       left[0] + "' beside it, which the next run removes\n");
  EXPECT_EQ(slurp(unit.dir.path() + "/" + left[0]), sample_with_hwid("MID"));
  EXPECT_EQ(slurp(unit.path), sample_with_hwid("NEW"));
}

// A file's first write has no previous version to remove: --drop-previous
// writes the edit, or alone changes nothing, and both go through.
TEST(drop_previous, without_a_previous_version_goes_through) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string bytes;
  } cases[] = {
      {"with an edit", {"--drop-previous", "hwid=NEW"}, new_sample},
      {"alone", {"--drop-previous"}, sample_bytes},
  };
  for (const auto &c : cases) {
    unit_file unit;
    std::vector<std::string> words{"-H", unit.path};
    words.insert(words.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(words), (result{"", "", 0})) << c.name;
    EXPECT_EQ(slurp(unit.path), c.bytes) << c.name;
    EXPECT_EQ(unit.left(), std::vector<std::string>{}) << c.name;
  }
}

// --drop-previous alone flushes the directory after the removal: a power
// cut after it exits cannot bring the previous version back.
TEST(drop_previous, removal_alone_is_flushed) {
  NEED_TRACE();
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0);
  // Then the record's, flushed too.
  EXPECT_EQ(
      calls_made("unlinkat,fsync", {"-H", unit.path, "--drop-previous"}),
      (std::vector<std::string>{"unlinkat", "fsync", "unlinkat", "fsync"}));
  EXPECT_FALSE(std::filesystem::exists(unit.record));
  EXPECT_EQ(unit.left(), std::vector<std::string>{});
}

// A program that writes the previous version while the undo exchanges it
// (the exchange held back by strace) is seen: the file goes back.
TEST(undo, previous_version_written_during_the_exchange_goes_back) {
  NEED_TRACE();
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0);
  const pid_t pid = start_command({"strace", "-o", "/dev/null", "-e",
                                   "inject=renameat2:delay_enter=3000000",
                                   program(), "-H", unit.path, "-u"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  write_file(unit.previous, "0\t:theirs\r\n");
  EXPECT_EQ(wait_for_exit(pid), 3);
  EXPECT_EQ(slurp(unit.path), sample_with_hwid("MID"));
  EXPECT_EQ(slurp(unit.previous), "0\t:theirs\r\n");
}

// An undo under strace with `injections`, which goes on while the test
// acts: its calls of `traced` go to a trace that the test reads meanwhile.
class traced_undo {
public:
  traced_undo(const std::string &path, const std::string &traced,
              const std::vector<std::string> &injections)
      : run_(strace_words(path, traced, injections)) {}
  // Waits until the trace shows `call` made, or held, for up to ten seconds.
  bool wait_for(const std::string &call) const {
    for (int i = 0; i < 2000; ++i) {
      if (slurp(trace_).find(call + "(") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The renames it made that went through.
  int renames() const {
    std::istringstream in(slurp(trace_));
    int done = 0;
    for (std::string line; std::getline(in, line);)
      done += line.starts_with("renameat") && line.ends_with(" = 0");
    return done;
  }
  result finish() { return run_.finish(); }

private:
  std::vector<std::string>
  strace_words(const std::string &path, const std::string &traced,
               const std::vector<std::string> &injections) const {
    std::vector<std::string> words = {"strace", "-o", trace_, "-e",
                                      "trace=" + traced};
    for (const std::string &injection : injections)
      words.insert(words.end(), {"-e", "inject=" + injection});
    words.insert(words.end(), {program(), "-H", path, "--undo"});
    return words;
  }
  temp_dir trace_dir_;
  const std::string trace_ = trace_dir_.path() + "/trace";
  started_run run_;
};

// A previous version that another program changes after the undo read it
// is refused before any rename, the message naming it, and the other
// program's file stays: changed before the look that comes ahead of the
// exchange (an editor's save, within the held check that the file may be
// written, where the undo still holds the previous version's lease, which
// a rename does not break), or, where the file system cannot exchange,
// while the copy of the file is flushed (held), before the look that comes
// ahead of the rename.
TEST(undo, previous_version_changed_after_the_read_is_refused) {
  NEED_TRACE();
  const struct {
    const char *name;
    std::vector<std::string> injections;
    const char *held_call;
    std::function<void(const std::string &path)> change;
  } cases[] = {
      {"before the exchange",
       {"faccessat2:delay_exit=1000000"},
       "faccessat2",
       save_as_an_editor_does},
      {"during the copy, without the exchange",
       {"renameat2:error=EINVAL", "fsync:delay_exit=1000000:when=1"},
       "fsync",
       [](const std::string &path) { write_file(path, "0\t:theirs\r\n"); }},
  };
  for (const auto &c : cases) {
    unit_file unit;
    ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0) << c.name;
    const std::string file = identity(unit.path);
    traced_undo undo(unit.path,
                     std::string(c.held_call) + ",renameat,renameat2",
                     c.injections);
    ASSERT_TRUE(undo.wait_for(c.held_call)) << c.name;
    c.change(unit.previous);
    const std::string theirs = identity(unit.previous);
    EXPECT_EQ(undo.finish(), (result{"", changed_message(unit.previous), 3}))
        << c.name;
    // The file, inode and all, was never exchanged.
    EXPECT_EQ(identity(unit.path), file) << c.name;
    EXPECT_EQ(identity(unit.previous), theirs) << c.name;
    EXPECT_EQ(unit.left(), std::vector<std::string>{previous_name}) << c.name;
  }
}

// Another program's open of the previous version for writing, while the
// undo is held at its exchange, goes on at once: the undo gave up that
// lease before its look. By the time the open returns, the file has not
// moved (an exchange would have set its change time); the open wrote
// nothing, and the undo goes through.
TEST(undo, previous_version_opened_during_the_undo_does_not_wait) {
  NEED_TRACE();
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0);
  // The file and its change time.
  const auto file_now = [&] {
    struct stat info;
    EXPECT_EQ(lstat(unit.path.c_str(), &info), 0);
    return identity(unit.path) + " changed " +
           std::to_string(info.st_ctim.tv_sec) + "." +
           std::to_string(info.st_ctim.tv_nsec);
  };
  const std::string before = file_now();
  traced_undo undo(unit.path, "renameat2",
                   {"renameat2:delay_enter=1000000:when=1"});
  ASSERT_TRUE(undo.wait_for("renameat2"));
  const int fd = open(unit.previous.c_str(), O_WRONLY | O_CLOEXEC);
  const std::string at_open = file_now();
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(at_open, before);
  EXPECT_EQ(undo.finish(), (result{"", "", 0}));
  EXPECT_EQ(slurp(unit.path), sample_bytes);
  EXPECT_EQ(slurp(unit.previous), new_sample);
}

// Whether /proc/locks shows the lease on each file at `paths` breaking,
// within ten seconds: another program's open has begun. A lease's line
// names its file's inode last in MAJOR:MINOR:INODE.
bool leases_breaking(const std::vector<std::string> &paths) {
  std::vector<std::string> inodes;
  for (const std::string &path : paths) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    inodes.push_back(std::to_string(info.st_ino));
  }
  for (int i = 0; i < 2000; ++i) {
    std::istringstream in(slurp("/proc/locks"));
    size_t breaking = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      bool is_breaking = false;
      for (std::string field; fields >> field;) {
        is_breaking = is_breaking || field == "BREAKING";
        if (is_breaking && std::count(field.begin(), field.end(), ':') == 2)
          breaking += std::count(inodes.begin(), inodes.end(),
                                 field.substr(field.rfind(':') + 1));
      }
    }
    if (breaking == paths.size())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Another program's open for writing of the previous version alone, or of
// both files at once, while the undo still holds both leases (held at its
// check that the file may be written): the undo is refused before any
// rename, naming the file that was opened (the file itself first), and
// both files stay as they were. Each open waits for its lease and goes on.
TEST(undo, opened_for_writing_during_the_undo_names_the_file_opened) {
  NEED_TRACE();
  for (const bool both : {false, true}) {
    unit_file unit;
    ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0) << both;
    const std::string file = identity(unit.path);
    const std::string previous = identity(unit.previous);
    traced_undo undo(unit.path, "faccessat2,renameat,renameat2",
                     {"faccessat2:delay_exit=1000000"});
    ASSERT_TRUE(undo.wait_for("faccessat2")) << both;
    std::vector<std::string> opened{unit.previous};
    if (both)
      opened.push_back(unit.path);
    std::vector<std::thread> opens;
    for (const std::string &path : opened)
      opens.emplace_back([path] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        close(fd);
      });
    EXPECT_TRUE(leases_breaking(opened)) << both;
    EXPECT_EQ(undo.finish(),
              (result{"", opened_message(both ? unit.path : unit.previous), 3}))
        << both;
    for (std::thread &open_thread : opens)
      open_thread.join();
    EXPECT_EQ(undo.renames(), 0) << both;
    EXPECT_EQ(identity(unit.path), file) << both;
    EXPECT_EQ(identity(unit.previous), previous) << both;
    EXPECT_EQ(unit.left(), std::vector<std::string>{previous_name}) << both;
  }
}

// The older previous version, set aside, is removed before the directory's
// flush, which carries its removal with the renames: once a write has
// exited 0, the older identity is on the disk under no name.
TEST(previous_version, older_one_is_removed_before_the_directory_flush) {
  NEED_TRACE();
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0);
  // The temporary file's flush, the record's and its directory's, the
  // older version's removal, the directory's flush.
  EXPECT_EQ(calls_made("unlinkat,fsync", {"-H", unit.path, "hwid=NEW"}),
            (std::vector<std::string>{"fsync", "fsync", "fsync", "unlinkat",
                                      "fsync"}));
  EXPECT_EQ(slurp(unit.previous), sample_with_hwid("MID"));
}

// An undo's exchange is made durable, as a write's is, by the directory's
// flush after it; the new version and the record are flushed before the
// previous version is set aside and the exchange.
TEST(undo, exchange_is_flushed) {
  NEED_TRACE();
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0);
  EXPECT_EQ(calls_made("renameat2,fsync", {"-H", unit.path, "-u"}),
            (std::vector<std::string>{"fsync", "fsync", "fsync", "renameat2",
                                      "renameat2", "fsync"}));
  EXPECT_EQ(slurp(unit.path), sample_bytes);
}

// Where the file system is full, a write says that the new version must
// fit beside the old one and the previous version, and changes nothing;
// dropping the previous version makes the room.
TEST(previous_version, no_room_for_both_versions_changes_nothing) {
  scratch_mount mount("size=64k");
  NEED_TMPFS(mount);
  const std::string path = mount.path() + "/" + file_name;
  const std::string previous = mount.path() + "/" + previous_name;
  const std::string big(20000, 'x');
  write_file(path, sample_bytes + "40\t:" + big + "\r\n");
  ASSERT_EQ(run({"-H", path, "40=" + big + "y"}).status, 0);
  {
    std::ofstream filler(mount.path() + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i)
      filler.flush();
  }
  const std::string file = identity(path);
  const std::string kept = identity(previous);
  EXPECT_EQ(run({"-H", path, "40=" + big + "z"}),
            (result{"",
                    program() +
                        ": Could not write data file, there is no room for a "
                        "new version of '" +
                        path +
                        "' beside the old one and any previous version: No "
                        "space left on device; nothing was changed "
                        "(--drop-previous makes room: it removes the previous "
                        "version, the way back)\n",
                    3}));
  EXPECT_EQ(identity(path), file);
  EXPECT_EQ(identity(previous), kept);
  std::vector<std::string> left = others_in(mount.path(), file_name);
  std::erase(left, written_record_name(file_name));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{previous_name, "filler"}));
  EXPECT_EQ(run({"-H", path, "--drop-previous", "40=" + big + "z"}),
            (result{"", "", 0}));
  EXPECT_EQ(identity(previous), "absent");
}

// Where the file system cannot exchange (EINVAL, injected), an undo puts
// the previous version's bytes in place by a rename, after a copy of the
// file is made to become the previous version; undone again, the same way,
// the versions are back. The file keeps its mode; the previous version is
// its owner's alone.
TEST(undo, without_the_exchange_a_copy_is_the_previous_version) {
  NEED_TRACE();
  unit_file unit;
  ASSERT_EQ(run({"-H", unit.path, "hwid=NEW"}).status, 0);
  ASSERT_EQ(chmod(unit.path.c_str(), 0604), 0);
  std::string file = slurp(unit.path);
  std::string previous = slurp(unit.previous);
  for (int undo = 1; undo <= 2; ++undo) {
    EXPECT_EQ(run_command({"strace", "-o", "/dev/null", "-e",
                           "inject=renameat2:error=EINVAL", program(), "-H",
                           unit.path, "--undo"}),
              (result{"", "", 0}))
        << undo;
    EXPECT_EQ(slurp(unit.path), previous) << undo;
    EXPECT_EQ(mode_of(unit.path), 0604u) << undo;
    EXPECT_EQ(slurp(unit.previous), file) << undo;
    EXPECT_EQ(mode_of(unit.previous), 0600u) << undo;
    EXPECT_EQ(unit.left(), std::vector<std::string>{previous_name}) << undo;
    std::swap(file, previous);
  }
}

// Killed at each system call it makes, a write or an undo leaves the file
// a whole version: the write's old or new file, the undo's file or its
// previous version. The previous version is the version before the file's
// or, while the run was between setting it aside and keeping the old file,
// none under its name: the next run, whatever it does, finds it and the old
// file under temporaries' names and, by the record of the write, keeps the
// version before the file's as the previous version. It leaves no
// temporary file.
TEST(previous_version, killed_at_any_system_call_leaves_whole_versions) {
  NEED_TRACE();
  const std::string older = sample_bytes, mid = sample_with_hwid("MID"),
                    newer = sample_with_hwid("NEW");
  int killed = 0;
  for (const bool undoing : {false, true}) {
    for (const char *call :
         {"openat", "newfstatat", "read", "flock", "getdents64", "write",
          "fsync", "close", "renameat", "renameat2", "unlinkat", "fcntl",
          "fchmod"}) {
      for (int when = 1; when <= 4; ++when) {
        const std::string what = std::string(undoing ? "undo " : "write ") +
                                 call + " #" + std::to_string(when);
        unit_file unit;
        ASSERT_EQ(run({"-H", unit.path, "hwid=MID"}).status, 0);
        const result r = run_command(
            {"strace", "-f", "-o", "/dev/null", "-e",
             "inject=" + std::string(call) +
                 ":signal=KILL:when=" + std::to_string(when),
             program(), "-H", unit.path, undoing ? "--undo" : "hwid=NEW"});
        killed += r.status == 128 + SIGKILL;
        const std::string file = slurp(unit.path);
        const std::string previous = std::filesystem::exists(unit.previous)
                                         ? slurp(unit.previous)
                                         : "(none)";
        const std::string before = file == mid ? older : mid;
        EXPECT_TRUE(undoing ? file == mid || file == older
                            : file == mid || file == newer)
            << what << ": " << file;
        EXPECT_TRUE(previous == before || previous == "(none)")
            << what << ": " << previous;
        // A run that changes nothing sorts what was left.
        EXPECT_EQ(run({"-H", unit.path, "-r", "99"}), (result{"", "", 0}))
            << what;
        EXPECT_EQ(slurp(unit.path), file) << what;
        EXPECT_EQ(slurp(unit.previous), before) << what;
        EXPECT_EQ(unit.left(), std::vector<std::string>{previous_name}) << what;
        EXPECT_EQ(run({"-H", unit.path, "hwid=LAST"}), (result{"", "", 0}))
            << what;
        EXPECT_EQ(slurp(unit.path), sample_with_hwid("LAST")) << what;
        EXPECT_EQ(slurp(unit.previous), file) << what;
        EXPECT_EQ(unit.left(), std::vector<std::string>{previous_name}) << what;
      }
    }
  }
  EXPECT_GT(killed, 40); // the injections did hit
}

} // namespace

int main(int argc, char **argv) {
  return run_all_tests(argc, argv, "kelvaron_set");
}
