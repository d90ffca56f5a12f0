// Band formatter throughput on A4 bands (300 and 600 dpi) for each composition and layout, each
// beside its floor measured in the same run: one 256-entry table pass plus one memcpy over the
// same bytes. The formatted band goes to a real page buffer file; run it under tools/nsrun so
// that file lands in a private /tmp.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/document_source.h"
#include "backend/core/model_table.h"
#include "backend/core/scan_device.h"
#include "backend/core/wire_types.h"
#include "backend/image/band_format.h"
#include "backend/image/tone_margin.h"
#include "backend/pages/page_fifo.h"
#include "common/test_device.h"

namespace {

constexpr int32_t kBandLimit = 2 * 1024 * 1024;  // one raw block at most
constexpr int32_t kA4Pixels300 = 2480;           // 210 mm at 300 dpi

struct Layout {
  const char *name;
  int32_t composition;
  int32_t data_type;
  int32_t extra_pixels;  // delivered row padding beyond the frame width (cut off)
};

constexpr Layout kLayouts[] = {
    {"gray", 2, e_RGBPacked, 0},
    {"gray_cut", 2, e_RGBPacked, 8},
    {"colour_rgb", 3, e_RGBPacked, 0},
    {"colour_rgb_cut", 3, e_RGBPacked, 8},
    {"colour_xrgb", 3, e_xRGBPacked, 0},
    {"colour_interlaced", 3, e_BRGInterlaced, 0},
    {"colour_mirrored", 3, e_BRGInterlacedMirrored, 0},
    {"colour_bgr", 3, e_RGBPackedData, 0},
    {"lineart", 1, e_RGBPacked, 0},
    {"lineart_cut", 1, e_RGBPacked, 8},
};

struct Band {
  int32_t ppl, width, rows, length;
};

Band band_for(const Layout &layout, int32_t dpi) {
  Band b;
  b.ppl = kA4Pixels300 * dpi / 300;
  b.width = b.ppl + layout.extra_pixels;
  const int32_t delivered =
      layout.composition == 3 ? (layout.data_type == e_xRGBPacked ? 4 : 3) : 1;
  b.rows = std::min(128, kBandLimit / (b.width * delivered));
  b.length = b.rows * b.width * delivered;
  return b;
}

std::vector<unsigned char> sample_band(int32_t length) {
  std::vector<unsigned char> band(static_cast<size_t>(length));
  for (size_t i = 0; i < band.size(); ++i) band[i] = static_cast<unsigned char>(i * 131 + i / 977);
  return band;
}

void BM_format(benchmark::State &state, Layout layout, int32_t dpi) {
  const Band b = band_for(layout, dpi);
  test_device::DevicePtr dev = test_device::make_device(nullptr, "R5300");  // gamma 1.8
  dev->model_index = find_model_index("R5300");
  dev->composition = layout.composition;
  dev->doc_source = kDocFlatbed;
  dev->win_off_x = 0;  // a left margin on every row
  dev->win_off_y = 50;
  dev->resolution = dpi;
  dev->threshold = 128;
  dev->para.pixels_per_line = b.ppl;
  dev->page_size = 0x7fffffff;
  PageFifo *fifo = &dev->fifo_pool[0];
  fifo->in_use = 1;
  if (fifo_init(fifo, 1) != 1) {
    state.SkipWithError("no page buffer file");
    return;
  }
  dev->write_fifo = fifo;
  const std::vector<unsigned char> source = sample_band(b.length);
  std::vector<unsigned char> band(source.size());
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(band.data(), source.data(), band.size());  // the layouts convert in place
    fifo->write_pos = 0;                              // the same file bytes every band
    dev->total_size_from_scanner = 0;
    state.ResumeTiming();
    format_scan_data(dev.get(), layout.data_type, b.length, b.rows, b.width, band.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t{b.length} * state.iterations());
  fifo_destroy(dev.get(), fifo);
}

// The floor: the same bytes once through a 256-entry table and once copied.
void BM_floor(benchmark::State &state, Layout layout, int32_t dpi) {
  const Band b = band_for(layout, dpi);
  const std::vector<unsigned char> source = sample_band(b.length);
  std::vector<unsigned char> band(source.size()), copy(source.size());
  unsigned char table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(255 - i);
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(band.data(), source.data(), band.size());
    state.ResumeTiming();
    unsigned char *p = band.data();
    for (size_t i = 0; i < band.size(); ++i) p[i] = table[p[i]];
    memcpy(copy.data(), band.data(), band.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t{b.length} * state.iterations());
}

int register_all() {
  for (int32_t dpi : {300, 600})
    for (const Layout &layout : kLayouts) {
      const std::string suffix = std::string(layout.name) + "/" + std::to_string(dpi);
      benchmark::RegisterBenchmark(("format/" + suffix).c_str(), BM_format, layout, dpi)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("floor/" + suffix).c_str(), BM_floor, layout, dpi)
          ->Unit(benchmark::kMicrosecond);
    }
  return 0;
}
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
