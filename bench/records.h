// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Generated factory data for the benchmarks: random keys 0..300 (some out of
// range, so dropped) and values of random length, from a fixed seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>

inline std::string generate_records(uint64_t count, uint32_t seed = 20191405) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> key(0, 300);
  std::uniform_int_distribution<int> length(0, 44);
  std::uniform_int_distribution<int> letter(0, 35);
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  text.reserve(count * 30);
  for (uint64_t i = 0; i < count; ++i) {
    text += std::to_string(key(random));
    text += "\t:";
    for (int n = length(random); n > 0; --n)
      text += letters[letter(random)];
    text += "\r\n";
  }
  return text;
}
