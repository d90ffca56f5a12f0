// In-memory JPEG encoding through libjpeg for the simulated scanner, the benchmarks and the
// unit tests, row by row.
#ifndef TESTS_SIM_JPEG_ENCODE_H
#define TESTS_SIM_JPEG_ENCODE_H

#include <stdint.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <vector>

namespace jpeg_encode {

struct Settings {
  int quality = 90;
  // Chroma at full resolution: colour edges survive the round trip.
  bool full_chroma = false;
  // Colour kept in RGB rather than YCbCr (with flat 8x8 blocks and quality 100: lossless).
  bool rgb = false;
  // A progressive image in libjpeg's usual scans, or in these scans when there are any.
  bool progressive = false;
  std::vector<jpeg_scan_info> scans;
  // A restart marker after every this many rows of blocks; 0: none.
  int restart_rows = 0;
};

// A JPEG of `width` x `rows` pixels of `components` bytes (1 gray, 3 RGB, others of no colour
// space). `row_of(y, scratch)` gives
// row y: it fills `scratch` (width * components bytes) and returns it, or returns its own row.
template <typename RowOf>
std::vector<uint8_t> encode(int width, int rows, int components, const Settings &settings,
                            RowOf row_of) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(rows);
  c.input_components = components;
  c.in_color_space = components == 3 ? JCS_RGB : components == 1 ? JCS_GRAYSCALE : JCS_UNKNOWN;
  jpeg_set_defaults(&c);
  if (settings.rgb && components == 3) jpeg_set_colorspace(&c, JCS_RGB);
  jpeg_set_quality(&c, settings.quality, TRUE);
  if (settings.full_chroma)
    for (int i = 0; i < c.num_components; ++i)
      c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (!settings.scans.empty()) {
    c.scan_info = settings.scans.data();
    c.num_scans = static_cast<int>(settings.scans.size());
  } else if (settings.progressive) {
    jpeg_simple_progression(&c);
  }
  c.restart_in_rows = settings.restart_rows;
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> scratch(static_cast<size_t>(width) * static_cast<size_t>(components));
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(row_of(static_cast<int>(c.next_scanline), scratch.data()));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> result(out, out + out_size);
  free(out);
  jpeg_destroy_compress(&c);
  return result;
}

}  // namespace jpeg_encode

#endif
