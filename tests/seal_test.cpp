// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
#include "seal.h"

#include "edit_check.h"
#include "file_check.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string sealed(const std::string &bytes) {
  GString *out = with_true_seal(bytes);
  std::string result(out->str, out->len);
  g_string_free(out, TRUE);
  return result;
}

std::string seal_text(const records &wanted) {
  entry_table_ptr table = make_table(wanted);
  g_autofree char *seal = seal_of(table.get());
  return seal;
}

const std::string sample = slurp(KELVARON_SAMPLE);

struct checked_seal {
  seal_state state;
  std::vector<std::string> seal_findings; // "LINE: TEXT"
  int status;
};

checked_seal check_seal_of(const std::string &bytes) {
  check_result *result = check_kelvaron_bytes(bytes);
  checked_seal c{result->seal, {}, check_status(*result)};
  for (guint i = 0; i < result->findings->len; ++i) {
    const finding &f = g_array_index(result->findings, finding, i);
    if (f.kind == finding_kind::seal_mismatch)
      c.seal_findings.push_back(std::to_string(f.line) + ": " + f.text);
  }
  free_check_result(result);
  return c;
}

// The digest of each record as KEY TAB colon VALUE CR LF, in key order,
// whatever order and form the file gives them in; the seal's own record
// left out. The figures are SHA-256 as another tool computes it.
TEST(seal, is_sha256_of_the_records_in_key_order) {
  EXPECT_EQ(seal_text({{7, "x y"}, {0, "a"}}),
            "sha256:"
            "f70bbd531a4b9d313d950712f973efc2d0822733849c03c0bc2c20916611e335");
  EXPECT_EQ(seal_text({{7, "x y"}, {0, "a"}, {SEAL_KEY, "anything"}}),
            seal_text({{0, "a"}, {7, "x y"}}));
  EXPECT_EQ(seal_text({}), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b"
                           "934ca495991b7852b855");
  EXPECT_EQ(seal_text({{0, "a"}, {10, ""}}), seal_text({{0, "a"}, {10, ""}}));
  EXPECT_NE(seal_text({{0, "a"}, {10, ""}}), seal_text({{0, "a"}}));
  EXPECT_NE(seal_text({{1, "0a"}}), seal_text({{10, "a"}}));
}

TEST(seal, with_true_seal_adds_or_replaces_the_last_record) {
  const std::string once = sealed(sample);
  ASSERT_EQ(once.substr(0, sample.size()), sample);
  EXPECT_EQ(once.substr(sample.size()),
            "256\t:" + seal_text(read_records_of(sample)) + "\r\n");
  EXPECT_EQ(sealed(once), once);
  EXPECT_EQ(judge_seal_bytes(once), seal_state::ok);
  EXPECT_EQ(judge_seal_bytes(sample), seal_state::none);
}

// Files whose records the reader takes as the sealed file's, however their
// lines are written: the seal holds, and the checker's other findings are
// what they were.
TEST(seal, holds_for_what_the_reader_reads_the_same) {
  const std::string file = sealed(sample);
  const size_t mac = file.find("2\t:");
  const size_t revision = file.find("3\t:");
  const std::string mac_line = file.substr(mac, revision - mac);
  const std::string rest = file.substr(revision);
  const std::string reordered = rest + file.substr(0, revision);
  const size_t seal_line = file.rfind("\n256") + 1;
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"reordered lines", reordered},
      {"a key written +0", "+" + file},
      {"leading blanks", "  " + file},
      {"a duplicate dropped",
       file.substr(0, mac) + "2\t:old\r\n" + mac_line + rest},
      {"a line dropped", "no separator\r\n" + file},
      {"a tail ignored", file + "7\t:2020"},
      {"the seal's key +256",
       file.substr(0, seal_line) + "+" + file.substr(seal_line)},
  };
  for (const auto &[name, bytes] : cases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(read_records_of(bytes), read_records_of(file));
    const checked_seal c = check_seal_of(bytes);
    EXPECT_EQ(c.state, seal_state::ok);
    EXPECT_TRUE(c.seal_findings.empty());
    EXPECT_EQ(judge_seal_bytes(bytes), seal_state::ok);
  }
}

// Every byte of the sealed sample changed to every other value: where the
// reader takes other records (the seal's among them), the checker finds
// the seal false, as an error, and the writer's judgement agrees; where it
// takes the same, the seal holds.
TEST(seal, every_byte_change_that_the_reader_sees_is_found) {
  const std::string file = sealed(sample);
  const record_map original = read_records_of(file);
  size_t found = 0;
  size_t kept = 0;
  for (size_t at = 0; at < file.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      if (static_cast<char>(value) == file[at])
        continue;
      std::string changed = file;
      changed[at] = static_cast<char>(value);
      check_result *result =
          check_kelvaron_bytes(changed, finding_texts::omitted);
      const seal_state writer = judge_seal_bytes(changed);
      const bool same = read_records_of(changed) == original;
      if (same) {
        ++kept;
        EXPECT_EQ(result->seal, seal_state::ok) << at << " " << value;
        EXPECT_EQ(writer, seal_state::ok) << at << " " << value;
      } else {
        ++found;
        EXPECT_NE(result->seal, seal_state::ok) << at << " " << value;
        EXPECT_STREQ(seal_state_name(result->seal), "mismatch");
        EXPECT_EQ(check_status(*result), 1) << at << " " << value;
        EXPECT_TRUE(writer == seal_state::mismatch ||
                    writer == seal_state::not_a_seal)
            << at << " " << value;
      }
      free_check_result(result);
    }
  }
  // The sweep reached both sides: a blank before a key reads the same.
  EXPECT_GT(found, file.size() * 200);
  EXPECT_GT(kept, 0u);
}

// The seal's finding names its line, and says what a seal that is not one,
// and one out of its place, are.
TEST(seal, the_checker_names_the_seal_line) {
  const std::string file = sealed("0\t:a\r\n1\t:b\r\n");
  const size_t seal = file.find("256");
  const std::string mismatch = "0\t:A\r\n" + file.substr(file.find("1\t:"));
  std::string not_a_seal = file;
  not_a_seal[seal + 5] = 'S';
  std::string moved = file;
  moved[seal + 2] = '7'; // 257: outside the keys, dropped
  std::string renamed = file;
  renamed[seal + 2] = '5'; // 255
  const std::string past_nul =
      file.substr(0, seal) + std::string(1, '\0') + file.substr(seal);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {mismatch, "3: the seal does not match the records: they changed since "
                 "the file was sealed"},
      {not_a_seal, "3: key 256 holds no seal (sha256: and 64 lowercase hex "
                   "digits): the seal or the records changed since the file "
                   "was sealed"},
      {moved, "3: a seal the reader does not take as the file's (key 256): "
              "the file changed since it was sealed"},
      {renamed, "3: a seal the reader does not take as the file's (key 256): "
                "the file changed since it was sealed"},
      {past_nul, "3: a seal the reader does not take as the file's (key 256): "
                 "the file changed since it was sealed"},
  };
  for (const auto &[bytes, text] : cases) {
    SCOPED_TRACE(text);
    const checked_seal c = check_seal_of(bytes);
    EXPECT_EQ(c.seal_findings, std::vector<std::string>{text});
    EXPECT_EQ(c.status, 1);
  }
  EXPECT_EQ(check_seal_of("0\t:a\r\n").state, seal_state::none);
  EXPECT_EQ(check_seal_of(file).state, seal_state::ok);
}

// The file read from its path finds a seal past a NUL byte too.
TEST(seal, the_file_checker_reads_past_a_nul_byte) {
  const std::string file = sealed("0\t:a\r\n1\t:b\r\n");
  const size_t seal = file.find("256");
  temp_dir dir;
  const std::string path = dir.file(
      "K", file.substr(0, seal) + std::string(1, '\0') + file.substr(seal));
  check_result *result = check_kelvaron_file(path.c_str());
  EXPECT_EQ(result->seal, seal_state::mismatch);
  free_check_result(result);
}

// Only --seal and --unseal write the seal's key; a seal's form goes under
// no other key.
TEST(seal, changes_of_the_seal_key_are_refused) {
  for (const char *value : {"x", static_cast<const char *>(nullptr)}) {
    g_autofree char *fault = seal_change_fault(SEAL_KEY, value);
    EXPECT_NE(fault, nullptr);
  }
  const std::string form = seal_text({});
  g_autofree char *fault = seal_change_fault(20, form.c_str());
  EXPECT_NE(fault, nullptr);
  g_autofree char *removal = seal_change_fault(20, nullptr);
  EXPECT_EQ(removal, nullptr);
  for (const std::string &near :
       {form.substr(1), form.substr(0, 70) + "g", form.substr(0, 70) + "A"}) {
    g_autofree char *near_form = seal_change_fault(20, near.c_str());
    EXPECT_EQ(near_form, nullptr) << near;
  }
}

// What a write may do with the seal it finds.
TEST(seal, write_rules) {
  struct rule {
    seal_state state;
    seal_request request;
    bool crlf;
    bool refused;
    bool sealed;
  };
  using enum seal_state;
  using enum seal_request;
  const rule rules[] = {
      {none, keep, false, false, false},
      {none, seal, false, false, true},
      {none, seal, true, false, true},
      {ok, keep, false, false, true},
      {ok, keep, true, true, true},
      {ok, seal, true, true, true},
      {ok, reseal, true, false, true},
      {ok, unseal, true, false, false},
      {mismatch, keep, false, true, false},
      {mismatch, seal, false, true, true},
      {mismatch, reseal, false, false, true},
      {mismatch, unseal, false, false, false},
      {not_a_seal, keep, false, true, false},
      {not_a_seal, seal, false, true, true},
      {not_a_seal, reseal, false, false, true},
  };
  for (const rule &r : rules) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(r.state) << " "
                 << static_cast<int>(r.request) << " " << r.crlf);
    EXPECT_EQ(seal_write_refusal(r.state, r.request, r.crlf) != nullptr,
              r.refused);
    if (!r.refused) {
      EXPECT_EQ(seals_result(r.state, r.request), r.sealed);
    }
  }
  EXPECT_NE(undo_seal_refusal(mismatch), nullptr);
  EXPECT_NE(undo_seal_refusal(not_a_seal), nullptr);
  EXPECT_EQ(undo_seal_refusal(ok), nullptr);
  EXPECT_EQ(undo_seal_refusal(none), nullptr);
}

} // namespace
