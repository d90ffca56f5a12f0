// Test support for the scan-data handlers: a device record on the scripted transport with
// predictable formatting (no tone curve, no margins), page-buffer readers and JPEG helpers built
// on libjpeg.
#ifndef TESTS_COMMON_SCAN_DATA_SCRIPT_H
#define TESTS_COMMON_SCAN_DATA_SCRIPT_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "backend/core/document_source.h"
#include "backend/core/scan_device.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/image/tone_margin.h"
#include "backend/pages/page_fifo.h"
#include "backend/pages/temp_file.h"
#include "backend/protocol/protocol.h"
#include "common/scripted_transport.h"
#include "common/test_device.h"
#include "sim/jpeg_encode.h"

namespace script {

inline Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// The scan window (1/100 inch) whose frame at the device's resolution is `pixels_per_line` x
// `lines`; a 200 dpi job's window is measured at 200 dpi, its data comes at 300.
inline void set_window_for_frame(ScanDevice *dev, int pixels_per_line, int lines) {
  const int dpi = dev->resolution;
  dev->win_width = (pixels_per_line * 100 + dpi - 1) / dpi;
  dev->win_len = (lines * 100 + dpi - 1) / dpi;
}

// A device record on the scripted transport whose bands reach the page unchanged: a model text
// that skips the tone curve, a flatbed window away from the glass edges (no margins), frame
// width = delivered width.
using DevicePtr = test_device::DevicePtr;

inline DevicePtr make_device(int composition, int pixels_per_line, int lines) {
  DevicePtr dev = test_device::make_device(nullptr, "WS7510 scripted");
  dev->transport = &kScriptedTransport;
  dev->handle = 3;
  dev->model_index = 0;
  dev->composition = composition;
  dev->doc_source = kDocFlatbed;
  dev->win_off_x = 10;
  dev->win_off_y = 10;
  dev->resolution = 300;
  dev->threshold = 128;
  dev->para.pixels_per_line = pixels_per_line;
  dev->para.bytes_per_line = composition == 3   ? pixels_per_line * 3
                             : composition == 1 ? (pixels_per_line + 7) / 8
                                                : pixels_per_line;
  dev->para.lines = lines;
  set_window_for_frame(dev.get(), pixels_per_line, lines);
  dev->page_size = dev->para.bytes_per_line * lines;
  dev->state = SANE_STATUS_GOOD;
  white_lines_top = 0;
  g_adf_present = 0;
  return dev;
}

// Opens, queues and counts a page as a page start does.
inline PageFifo *start_page(ScanDevice *dev) {
  if (g_file_queue == nullptr) g_file_queue = creat_queue();
  PageFifo *fifo = get_available_fifo(dev);
  if (fifo == nullptr || fifo_init(fifo, dev->scan_page_count + 1) == 0) return nullptr;
  enqueue(g_file_queue, fifo);
  dev->write_fifo = fifo;
  dev->total_size_from_scanner = 0;
  dev->scan_page_count = dev->scan_page_count + 1;
  if (g_duplex) g_duplex_first = 1;
  g_jpeg_duplex = 0;
  return fifo;
}

// Every byte written into a page buffer so far.
inline Bytes page_bytes(PageFifo *fifo) {
  Bytes out(static_cast<size_t>(fifo->write_pos));
  fflush(fifo->fp);
  if (fseek(fifo->fp, 0, SEEK_SET) != 0) return {};
  size_t got = fread(out.data(), 1, out.size(), fifo->fp);
  out.resize(got);
  return out;
}

// Takes every queued page buffer off the queue and destroys it.
inline void drain(ScanDevice *dev) {
  while (g_file_queue != nullptr && !is_empty(g_file_queue)) {
    PageFifo *fifo = popqueue(g_file_queue);
    dequeue(g_file_queue, fifo);
    fifo_destroy(dev, fifo);
  }
  dev->write_fifo = nullptr;
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline Bytes file_bytes(FILE *f) {
  fflush(f);
  long pos = ftell(f);
  fseek(f, 0, SEEK_END);
  Bytes out(static_cast<size_t>(ftell(f)));
  fseek(f, 0, SEEK_SET);
  size_t got = fread(out.data(), 1, out.size(), f);
  out.resize(got);
  fseek(f, pos, SEEK_SET);
  return out;
}

// A JPEG of `width` x `height` pixels of `components` (1 or 3), from a smooth pattern.
inline Bytes encode_jpeg(int width, int height, int components, int seed,
                         const jpeg_encode::Settings &settings = jpeg_encode::Settings{}) {
  return jpeg_encode::encode(width, height, components, settings, [&](int y, unsigned char *row) {
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        row[static_cast<size_t>(x * components + c)] =
            static_cast<unsigned char>((x * 3 + y * 2 + c * 40 + seed * 17) & 0xFF);
    return row;
  });
}

// What libjpeg alone decodes from a JPEG: the rows one after the other.
inline Bytes decode_jpeg(const Bytes &jpeg, int *width = nullptr, int *height = nullptr) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  size_t stride = cinfo.output_width * static_cast<size_t>(cinfo.output_components);
  Bytes out(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {out.data() + stride * cinfo.output_scanline};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  if (width != nullptr) *width = static_cast<int>(cinfo.output_width);
  if (height != nullptr) *height = static_cast<int>(cinfo.output_height);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// The resize as defined pixel by pixel: one positioned read of bpp bytes per output pixel;
// a pixel beyond the input's end is white.
inline Bytes reference_resize(const Bytes &in, uint64_t bpp, uint64_t in_w, uint64_t in_h,
                              uint64_t out_w, uint64_t out_h) {
  Bytes out;
  float xs = static_cast<float>(in_w) / static_cast<float>(out_w);
  float ys = static_cast<float>(in_h) / static_cast<float>(out_h);
  for (uint64_t y = 0; y < out_h; ++y) {
    uint64_t sy = static_cast<uint64_t>(static_cast<float>(y) * ys);
    for (uint64_t x = 0; x < out_w; ++x) {
      uint64_t sx = static_cast<uint64_t>(static_cast<float>(x) * xs);
      uint64_t at = (sy * in_w + sx) * bpp;
      for (uint64_t b = 0; b < bpp; ++b) out.push_back(at + b < in.size() ? in[at + b] : 0xFF);
    }
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string jpeg_path(int page) {
  char name[64];
  jpeg_page_path(page, name);
  return name;
}

}  // namespace script

#endif
