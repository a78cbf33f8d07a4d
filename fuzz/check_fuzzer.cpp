// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
//
// Arbitrary bytes as the data file: kelvaron_check and kelvaron_info must
// agree on it.
#include "check_agreement.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (check_disagreement(as_data_file(data, size)) != nullptr)
    abort();
  return 0;
}
