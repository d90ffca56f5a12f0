// Device bands of any shape through the band formatter: it must never read outside the band it
// is given, never write more than the page lacks, and never crash, whatever the header says.
//
// Input: a 16-byte header, then the band bytes (the band is exactly the rest of the input, copied
// to a heap block of its own so any read past it is caught).
//   0 composition  1 data type selector  2-3 rows  4-5 width  6-7 frame pixels per line
//   8-9 page size (x 16)  10 threshold  11 model selector  12 margin flags  13 resolution selector
//   14 top rows  15 a length cut (0: the whole band)
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "backend/core/document_source.h"
#include "backend/core/feeder_state.h"
#include "backend/core/model_table.h"
#include "backend/core/scan_device.h"
#include "backend/core/wire_types.h"
#include "backend/image/band_format.h"
#include "backend/image/tone_margin.h"
#include "backend/pages/page_fifo.h"

namespace {

constexpr size_t kHeader = 16;
constexpr int32_t kDataTypes[] = {
    e_RGBPacked, e_xRGBPacked, e_BRGInterlaced, e_BRGInterlacedMirrored, e_RGBPackedData, e_JPEG, 2,
    -1};
constexpr const char *kModels[] = {"WS7510DN", "PW2255ADN", "PW2250", "R5300", "unknown"};
constexpr int32_t kResolutions[] = {75, 100, 150, 200, 300, 600, 1200, 0, -300, 2147483647};

uint16_t word(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One device and one open page buffer for the whole run; each input starts a fresh page.
struct Harness {
  std::unique_ptr<ScanDevice> dev{new ScanDevice()};
  PageFifo *fifo = nullptr;
  Harness() {
    fifo = &dev->fifo_pool[0];
    fifo->in_use = 1;
    if (fifo_init(fifo, 1) != 1) __builtin_trap();
    dev->write_fifo = fifo;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness h;
  if (size < kHeader) return 0;
  ScanDevice *dev = h.dev.get();
  const uint8_t *head = data;
  dev->composition = head[0] % 4;
  const int32_t type = kDataTypes[head[1] % (sizeof kDataTypes / sizeof kDataTypes[0])];
  const int32_t rows = word(head + 2) - (head[0] & 0x80 ? 65536 : 0);
  const int32_t width = word(head + 4);
  dev->para.pixels_per_line = word(head + 6);
  dev->para.lines = word(head + 2) / 2 + head[14];
  dev->page_size = word(head + 8) * 16;
  dev->threshold = head[10];
  const size_t model = head[11] % (sizeof kModels / sizeof kModels[0]);
  dev->sane.model = kModels[model];
  dev->model_index = find_model_index(kModels[model]);
  dev->doc_source = head[12] & 1 ? kDocFeeder : kDocFlatbed;
  g_adf_present = head[12] >> 1 & 1;
  dev->win_off_x = head[12] & 4 ? 0 : 10;
  dev->win_off_y = head[12] & 8 ? 0 : 10;
  g_rows_done = head[12] & 16 ? 0 : word(head + 2) / 3;
  g_bottom_margin_done = head[12] >> 5 & 1;
  dev->resolution = kResolutions[head[13] % (sizeof kResolutions / sizeof kResolutions[0])];
  white_lines_top = head[14] - 100;

  const size_t band_size = size - kHeader;
  const size_t length = head[15] != 0 && head[15] < band_size ? head[15] : band_size;
  // The band is exactly `length` bytes: anything read beyond it is a heap overflow.
  std::unique_ptr<unsigned char[]> band(new unsigned char[length ? length : 1]);
  if (length) memcpy(band.get(), data + kHeader, length);

  h.fifo->write_pos = 0;
  const int32_t before = head[13] & 0x80 ? dev->page_size / 2 : 0;
  dev->total_size_from_scanner = before;
  format_scan_data(dev, type, static_cast<int32_t>(length), rows, width, band.get());
  const int64_t written = int64_t{dev->total_size_from_scanner} - before;
  if (written < 0 || written != h.fifo->write_pos ||
      (dev->page_size >= before && dev->total_size_from_scanner > dev->page_size))
    __builtin_trap();

  // The converters on their own, over the same band.
  const int32_t row_bytes = static_cast<int32_t>(word(head + 4)) - 3;
  switch (head[1] >> 5) {
    case 1: convertInterlaceData(dev, row_bytes, static_cast<int32_t>(length), band.get()); break;
    case 2:
      convertInterlaceMirroredData(dev, row_bytes, static_cast<int32_t>(length), band.get());
      break;
    case 3: convertXRGBData(dev, row_bytes, static_cast<int32_t>(length), band.get()); break;
    case 4: convertGraytoBW(dev, row_bytes, static_cast<int32_t>(length), band.get()); break;
    default: break;
  }
  return 0;
}
