// One A4 page at 300 dpi in colour through a page buffer, beside plain stdio writing and reading
// the same bytes in the same bands and chunks: the floor the page buffer is measured against.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/core/scan_device.h"
#include "backend/pages/page_fifo.h"
#include "common/test_device.h"

namespace {

constexpr size_t kRowBytes = 2480 * 3;
constexpr size_t kRows = 3508;
constexpr size_t kPageBytes = kRowBytes * kRows;
constexpr size_t kBandBytes = kRowBytes * 64;  // bands as the formatter appends them
constexpr size_t kReadBytes = 32768;           // a front end's read

const std::vector<unsigned char> &page() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> v(kPageBytes);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 131 >> 5);
    return v;
  }();
  return bytes;
}

void write_page(PageFifo *fifo) {
  const std::vector<unsigned char> &data = page();
  for (size_t done = 0; done < kPageBytes; done += kBandBytes)
    fifo_write(fifo, data.data() + done,
               static_cast<int32_t>(std::min(kBandBytes, kPageBytes - done)));
}

size_t read_page(ScanDevice *dev, PageFifo *fifo, unsigned char *out) {
  size_t got = 0;
  while (got < kPageBytes) {
    const size_t n = std::min(kReadBytes, kPageBytes - got);
    fifo_read(dev, fifo, out, static_cast<int32_t>(n));
    got += n;
  }
  return got;
}

// The page written whole, then read whole (the reader never waits).
void BM_PageFifoWriteThenRead(benchmark::State &state) {
  test_device::DevicePtr dev = test_device::make_device();
  std::vector<unsigned char> out(kReadBytes);
  for (auto _ : state) {
    PageFifo *fifo = get_available_fifo(dev.get());
    if (fifo == nullptr || fifo_init(fifo, 1) == 0) {
      state.SkipWithError("no page buffer");
      break;
    }
    write_page(fifo);
    fifo->complete = 1;
    benchmark::DoNotOptimize(read_page(dev.get(), fifo, out.data()));
    fifo_destroy(dev.get(), fifo);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_PageFifoWriteThenRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scan job thread writing while the front end's thread reads, as in a job.
void BM_PageFifoTwoThreads(benchmark::State &state) {
  test_device::DevicePtr dev = test_device::make_device();
  std::vector<unsigned char> out(kReadBytes);
  for (auto _ : state) {
    PageFifo *fifo = get_available_fifo(dev.get());
    if (fifo == nullptr || fifo_init(fifo, 1) == 0) {
      state.SkipWithError("no page buffer");
      break;
    }
    std::thread writer([fifo] {
      write_page(fifo);
      fifo->complete = 1;
    });
    benchmark::DoNotOptimize(read_page(dev.get(), fifo, out.data()));
    writer.join();
    fifo_destroy(dev.get(), fifo);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_PageFifoTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes through a plain stdio update stream.
void BM_StdioWriteThenRead(benchmark::State &state) {
  const std::vector<unsigned char> &data = page();
  std::vector<unsigned char> out(kReadBytes);
  const char *name = "/tmp/page_fifo_bench.stdio";
  for (auto _ : state) {
    FILE *fp = fopen(name, "w+");
    if (fp == nullptr) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (size_t done = 0; done < kPageBytes; done += kBandBytes)
      fwrite(data.data() + done, 1, std::min(kBandBytes, kPageBytes - done), fp);
    fseek(fp, 0, SEEK_SET);
    size_t got = 0;
    while (got < kPageBytes)
      got += fread(out.data(), 1, std::min(kReadBytes, kPageBytes - got), fp);
    benchmark::DoNotOptimize(got);
    fclose(fp);
    unlink(name);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_StdioWriteThenRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
