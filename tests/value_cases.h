// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// The values of HWID, BoardID and MAC that the value rules judge, shared by
// the checker's test and the writer's, so that both hold the same table.
#pragma once

#include <string>
#include <vector>

enum class judged { clean, warning, error };

struct value_case {
  std::string field; // as kelvaron_set names it
  int key;
  std::string value;
  judged verdict;
  std::string words; // what the finding's text holds
};

inline const std::vector<value_case> &value_cases() {
  static const std::vector<value_case> cases = {
      {"HWID", 0, "KV-HW-2041-A3", judged::clean, ""},
      {"HWID", 0, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", judged::clean,
       ""},
      {"HWID", 0, "\xef\xbb\xbfKV-1", judged::error, "byte-order mark"},
      {"BoardID", 1, "FSN\xef\xbb\xbf", judged::error, "byte-order mark"},
      {"HWID", 0, "KV\xe2\x80\x8b-1", judged::error, "format character"},
      {"HWID", 0, "KV\xc2\xad-1", judged::error, "format character"},
      {"HWID", 0, "\xe2\x80\x8eKV", judged::error, "format character"},
      {"HWID", 0,
       "KV\xc2\xa0"
       "1",
       judged::error, "no-break space"},
      {"BoardID", 1,
       "FSN\xe2\x80\xaf"
       "1",
       judged::error, "no-break space"},
      {"HWID", 0, "KV\xff", judged::error, "not UTF-8 at byte 3"},
      {"HWID", 0, "KV\xc3", judged::error, "not UTF-8 at byte 3"},
      {"BoardID", 1, "\xc0\xaf", judged::error, "not UTF-8 at byte 1"},
      {"BoardID", 1, "a\xed\xa0\x80", judged::error, "not UTF-8 at byte 2"},
      {"BoardID", 1, "\xf4\x90\x80\x80", judged::error, "not UTF-8 at byte 1"},
      {"BoardID", 1, "\xe0\x80\xaf", judged::error, "not UTF-8 at byte 1"},
      {"BoardID", 1, "\xf0\x80\x80\xaf", judged::error, "not UTF-8 at byte 1"},
      {"BoardID", 1, "a\xe2\x82", judged::error, "not UTF-8 at byte 2"},
      {"HWID", 0, " KV-1", judged::warning, "leading or trailing blanks"},
      {"BoardID", 1, "FSN1 ", judged::warning, "leading or trailing blanks"},
      {"MAC", 2, "00:1B:C5:4A:12:7E", judged::clean, ""},
      {"MAC", 2, "00-1b-c5-4a-12-7e", judged::clean, ""},
      {"MAC", 2, "001b.c54a.127e", judged::clean, ""},
      {"MAC", 2, "02:00:00:00:00:01", judged::clean, ""},
      {"MAC", 2, "00:00:00:00:00:00", judged::error, "all-zero address"},
      {"MAC", 2, "00-00-00-00-00-00", judged::error, "all-zero address"},
      {"MAC", 2, "0000.0000.0000", judged::error, "all-zero address"},
      {"MAC", 2, "ff:ff:ff:ff:ff:ff", judged::error, "broadcast address"},
      {"MAC", 2, "FF-FF-FF-FF-FF-FF", judged::error, "broadcast address"},
      {"MAC", 2, "01:00:5e:00:00:01", judged::error, "multicast address"},
      {"MAC", 2, "33:33:00:00:00:01", judged::error, "multicast address"},
      {"MAC", 2, "0100.5e00.0001", judged::error, "multicast address"},
      {"MAC", 2, "00:1B:C5:4A:12:7E\xef\xbb\xbf", judged::error,
       "byte-order mark"},
      // A serial number may stand where the address does: it is warned of,
      // however it looks.
      {"MAC", 2, "001BC54A127E", judged::warning, "12 hex digits"},
      {"MAC", 2, "FFFFFFFFFFFF", judged::warning, "12 hex digits"},
      {"MAC", 2, "011BC54A127E", judged::warning, "12 hex digits"},
      {"MAC", 2, "garbage", judged::warning, "no address"},
      {"MAC", 2, "00:1B:C5:4A:12", judged::warning, "no address"},
      {"MAC", 2, "00:1B:C5:4A:12:7G", judged::warning, "no address"},
      {"MAC", 2, "00:1B-C5:4A:12:7E", judged::warning, "no address"},
      {"MAC", 2, "0:1B:C5:4A:12:7E:", judged::warning, "no address"},
      {"MAC", 2, "00:1B:C5:4A:12:7E:00", judged::warning, "no address"},
      {"MAC", 2, " 00:1B:C5:4A:12:7E", judged::warning, "blanks"},
      {"MAC", 2, "00:1B:C5:4A:12:7E ", judged::warning, "blanks"},
  };
  return cases;
}

// Dates as components: whether each is a real day.
struct day_case {
  int year, month, day;
  bool real;
};

inline const std::vector<day_case> day_cases = {
    {2019, 2, 28, true},  {2019, 2, 29, false},  {2020, 2, 29, true},
    {2020, 2, 30, false}, {2019, 4, 30, true},   {2019, 4, 31, false},
    {2019, 6, 31, false}, {2019, 12, 31, true},  {2019, 1, 31, true},
    {2019, 9, 31, false}, {2019, 11, 31, false}, {2036, 2, 29, true},
};
