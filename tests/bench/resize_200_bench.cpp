// The 200 dpi resize of an A4 colour page (300 dpi in, 200 dpi out), beside its floor: the same
// output bytes copied row by row with memcpy and written to a file.
#include <stdio.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/resize_200.h"
#include "backend/data/sheet.h"
#include "backend/pages/temp_file.h"

namespace {

constexpr uint64_t kInWidth = 2480;  // A4 at 300 dpi
constexpr uint64_t kInHeight = 3508;
constexpr uint64_t kOutWidth = 1653;  // A4 at 200 dpi
constexpr uint64_t kOutHeight = 2338;
constexpr uint64_t kBpp = 3;

FILE *input_page() {
  static FILE *page = [] {
    FILE *f = tmpfile();
    std::vector<unsigned char> row(kInWidth * kBpp);
    for (uint64_t y = 0; y < kInHeight; ++y) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 7 + y);
      fwrite(row.data(), 1, row.size(), f);
    }
    fflush(f);
    return f;
  }();
  return page;
}

void BM_ResizeA4Colour(benchmark::State &state) {
  FILE *in = input_page();
  FILE *out = tmpfile();
  for (auto _ : state) {
    resizeRawFile(in, out, kBpp, kInWidth, kInHeight, kOutWidth, kOutHeight);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutWidth * kOutHeight * kBpp));
  fclose(out);
}
BENCHMARK(BM_ResizeA4Colour)->Unit(benchmark::kMillisecond);

void BM_MemcpyAndWriteFloor(benchmark::State &state) {
  FILE *out = tmpfile();
  std::vector<unsigned char> source(kOutWidth * kBpp, 0x5a);
  std::vector<unsigned char> row(kOutWidth * kBpp);
  for (auto _ : state) {
    rewind(out);
    for (uint64_t y = 0; y < kOutHeight; ++y) {
      memcpy(row.data(), source.data(), row.size());
      source[y % source.size()] ^= 1;
      fwrite(row.data(), 1, row.size(), out);
    }
    fflush(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutWidth * kOutHeight * kBpp));
  fclose(out);
}
BENCHMARK(BM_MemcpyAndWriteFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
