// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
// Throughput of parse_kelvaron_file on generated data, in-process, so that
// loader changes can be judged without process start-up in the way.
#include "kelvaron_file.h"
#include "records.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <string>

namespace {

void parse_generated_file(benchmark::State &state) {
  const std::string text = generate_records(uint64_t(state.range(0)));
  gchar *path = nullptr;
  int fd = g_file_open_tmp("kelvaron-bench-XXXXXX", &path, nullptr);
  g_file_set_contents(path, text.data(), gssize(text.size()), nullptr);
  for (auto _ : state) {
    entry_table_ptr table(parse_kelvaron_file(path, nullptr));
    benchmark::DoNotOptimize(table.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  close(fd);
  g_unlink(path);
  g_free(path);
}

} // namespace

BENCHMARK(parse_generated_file)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
