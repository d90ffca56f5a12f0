// Band formatting: layout conversion, margins, tone curve, fitting rows to the frame width,
// lineart packing and the append to the page buffer.
#include "backend/image/band_format.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/model_table.h"
#include "backend/core/scan_device.h"
#include "backend/core/wire_types.h"
#include "backend/image/tone_margin.h"
#include "backend/pages/image_buffer.h"
#include "backend/pages/page_fifo.h"

namespace {

constexpr unsigned char kWhite = 0xFF;

// Work memory of the scan job thread, one of each kind, kept between bands outside secure mode
// (see ImageBuffer: in secure mode each use takes its own buffer, audited when released).
thread_local ThreadCache t_row_buffer;
thread_local ThreadCache t_band_buffer;

// Runs `convert_row` (source row, converted row) over every whole row of `length` bytes through
// one temporary row of `out_row_bytes`, copying each converted row back over its source or, when
// `pack_rows`, to row r x out_row_bytes. False when the temporary row cannot be had.
template <typename ConvertRow>
bool convert_rows(ScanDevice *dev, int32_t row_bytes, int32_t length, unsigned char *band,
                  size_t out_row_bytes, bool pack_rows, ConvertRow convert_row) {
  if (dev == nullptr || band == nullptr || row_bytes <= 0 || length < 0) return false;
  if (out_row_bytes == 0) return true;
  const uint32_t rows = static_cast<uint32_t>(length) / static_cast<uint32_t>(row_bytes);
  ImageBuffer row(dev, t_row_buffer, out_row_bytes, out_row_bytes);
  unsigned char *converted = row.get();
  if (converted == nullptr) return false;
  for (uint32_t r = 0; r < rows; ++r) {
    unsigned char *source = band + size_t{r} * static_cast<size_t>(row_bytes);
    convert_row(source, converted);
    unsigned char *target = pack_rows ? band + size_t{r} * out_row_bytes : source;
    memcpy(target, converted, out_row_bytes);
  }
  return true;
}

// Swaps the first and third byte of every 3-byte pixel of each row.
bool convert_bgr_rows(ScanDevice *dev, int32_t row_bytes, int32_t length, unsigned char *band) {
  const size_t n = static_cast<size_t>(row_bytes > 0 ? row_bytes : 0) / 3;
  return convert_rows(dev, row_bytes, length, band, 3 * n, false,
                      [n](const unsigned char *s, unsigned char *t) {
                        for (size_t j = 0; j < n; ++j, s += 3, t += 3) {
                          t[0] = s[2];
                          t[1] = s[1];
                          t[2] = s[0];
                        }
                      });
}

// Planes of blue, red, green (each plane's pixels right to left when `mirrored`) become pixels.
bool convert_interlaced_rows(ScanDevice *dev, int32_t row_bytes, int32_t length,
                             unsigned char *band, bool mirrored) {
  const size_t n = static_cast<size_t>(row_bytes > 0 ? row_bytes : 0) / 3;
  return convert_rows(dev, row_bytes, length, band, 3 * n, false,
                      [n, mirrored](const unsigned char *s, unsigned char *t) {
                        const unsigned char *blue = s, *red = s + n, *green = s + 2 * n;
                        for (size_t k = 0; k < n; ++k, t += 3) {
                          const size_t j = mirrored ? n - 1 - k : k;
                          t[0] = red[j];
                          t[1] = green[j];
                          t[2] = blue[j];
                        }
                      });
}

// Maps `count` bytes through a 256-entry table while copying them.
void map_copy(unsigned char *out, const unsigned char *in, size_t count,
              const unsigned char (&table)[256]) {
  for (size_t i = 0; i < count; ++i) out[i] = table[in[i]];
}

double model_gamma(const ScanDevice *dev) {
  if (dev->model_index >= 0 && dev->model_index < kModelRowCount) {
    const int32_t type = printerInfoMap[dev->model_index].model_type;
    if (type == 4 || type == 94) return 1.0;
  }
  return 1.8;
}

bool tone_curve_skipped(const ScanDevice *dev) {
  return dev->sane.model != nullptr && strstr(dev->sane.model, "WS7510") != nullptr;
}

// Bytes the current page buffer still lacks of the page size.
int64_t page_remaining(const ScanDevice *dev) {
  const int64_t left = int64_t{dev->page_size} - dev->total_size_from_scanner;
  return left > 0 ? left : 0;
}

// How many of `rows` rows of `row_bytes` bytes the page still takes, in bytes.
int64_t bytes_to_write(int64_t rows, int64_t row_bytes, int64_t remaining) {
  return rows <= remaining / row_bytes ? rows * row_bytes : remaining;
}

void write_page(ScanDevice *dev, const unsigned char *data, int64_t count) {
  if (count <= 0) return;
  fifo_write(dev->write_fifo, data, static_cast<int32_t>(count));
  dev->total_size_from_scanner += static_cast<int32_t>(count);
}

// Gray and colour: rows of `width` pixels fitted to the frame width and appended.
void write_gray_or_colour(ScanDevice *dev, int32_t rows, int32_t width, int64_t bytes_a_pixel,
                          bool toned, double gamma, unsigned char *band) {
  const int32_t depth = bytes_a_pixel == 3 ? 24 : 8;
  const int64_t ppl = dev->para.pixels_per_line;
  const int64_t in_row = width * bytes_a_pixel;
  const int64_t remaining = page_remaining(dev);
  if (ppl == width) {
    DBG(4, "Not padded data.\n");
    const int64_t n = bytes_to_write(rows, in_row, remaining);
    // Only the bytes that go out need the curve; the call still keeps the table up to date.
    if (toned) apply_tone_curve(band, static_cast<int32_t>(n), depth, gamma);
    write_page(dev, band, n);
    return;
  }
  DBG(4, "Formatting scanned data padded.\n");
  // The curve is applied while the rows are copied; the padding stays untoned white.
  if (toned) apply_tone_curve(band, 0, depth, gamma);
  const int64_t out_row = ppl * bytes_a_pixel;
  const int64_t n = bytes_to_write(rows, out_row, remaining);
  // Only the rows the page still takes are built; a secure model's padded band is taken whole
  // all the same, also when the page is full.
  if (n == 0 && !dev->secure_mode) return;
  ImageBuffer padded(dev, t_band_buffer, static_cast<size_t>(n),
                     static_cast<size_t>(rows * out_row));
  if (n == 0) return;
  unsigned char *out = padded.get();
  if (out == nullptr) {
    DBG(1, "%s: no memory for %lld padded bytes, band dropped\n", "format_scan_data",
        static_cast<long long>(n));
    return;
  }
  const int64_t copied = std::min<int64_t>(width, ppl) * bytes_a_pixel;
  // A private copy, taken once for the band, lets the compiler keep the table apart from the rows.
  unsigned char table[256];
  memcpy(table, tone_table, sizeof table);
  const unsigned char *source = band;
  for (int64_t offset = 0; offset < n; offset += out_row, source += in_row) {
    const int64_t room = std::min(out_row, n - offset);
    const int64_t c = std::min(copied, room);
    unsigned char *target = out + offset;
    if (toned)
      map_copy(target, source, static_cast<size_t>(c), table);
    else
      memcpy(target, source, static_cast<size_t>(c));
    memset(target + c, kWhite, static_cast<size_t>(room - c));
  }
  write_page(dev, out, n);
}

// Lineart: gray rows thresholded to bits (1 black, leftmost pixel in bit 7), each row fitted to
// the frame width, padding white. The curve and the threshold go through one table; padding is
// compared untoned.
void write_lineart(ScanDevice *dev, int32_t rows, int32_t width, bool toned, double gamma,
                   unsigned char *band) {
  fill_white_margin(dev, rows, width, band);
  if (toned) apply_tone_curve(band, 0, 8, gamma);
  const int64_t remaining = page_remaining(dev);
  const int64_t ppl = dev->para.pixels_per_line;
  // The rows are fitted and packed in one go into a work buffer of the packed bytes; a secure
  // model's has the size of the rows fitted at one byte a pixel and is taken (and cleared) also
  // when the page is full.
  const size_t padded_size = static_cast<size_t>(rows * ppl);
  if (remaining <= 0) {
    if (dev->secure_mode) {
      ImageBuffer padded(dev, t_band_buffer, 0, padded_size);
    }
    return;
  }
  const int64_t packed_row = (ppl + 7) / 8;
  const int64_t n = bytes_to_write(rows, packed_row, remaining);
  ImageBuffer packed(dev, t_band_buffer, static_cast<size_t>(n), padded_size);
  unsigned char *out = packed.get();
  if (out == nullptr) {
    DBG(1, "%s: no memory for %lld packed bytes, band dropped\n", "format_scan_data",
        static_cast<long long>(n));
    return;
  }
  const int32_t threshold = dev->threshold;
  unsigned char black[256];
  for (int v = 0; v < 256; ++v) black[v] = (toned ? tone_table[v] : v) < threshold ? 1 : 0;
  const unsigned char pad_black = 255 < threshold ? 1 : 0;
  const int64_t pixels = std::min<int64_t>(width, ppl);
  const unsigned char *source = band;
  for (int64_t offset = 0; offset < n; offset += packed_row, source += width) {
    const int64_t room = std::min(packed_row, n - offset);
    const int64_t whole = std::min(room, pixels / 8);
    unsigned char *target = out + offset;
    for (int64_t b = 0; b < whole; ++b) {
      const unsigned char *s = source + 8 * b;
      target[b] = static_cast<unsigned char>(
          (black[s[0]] << 7) | (black[s[1]] << 6) | (black[s[2]] << 5) | (black[s[3]] << 4) |
          (black[s[4]] << 3) | (black[s[5]] << 2) | (black[s[6]] << 1) | black[s[7]]);
    }
    for (int64_t b = whole; b < room; ++b) {
      unsigned bits = 0;
      for (int64_t i = 0, x = 8 * b; i < 8 && x < ppl; ++i, ++x) {
        const unsigned bit = x < width ? black[source[x]] : pad_black;
        bits |= bit << (7 - i);
      }
      target[b] = static_cast<unsigned char>(bits);
    }
  }
  DBG(3, "%s: %p, dev->threshold=%d bytes_need=%d, bytes_to_write=%d , gamma = %f\n",
      "image_rescaling_bw", static_cast<void *>(dev), threshold, static_cast<int>(remaining),
      static_cast<int>(n), toned ? gamma : 1.0);
  write_page(dev, out, n);
}

}  // namespace

extern "C" {

void convertInterlaceData(ScanDevice *dev, int32_t row_bytes, int32_t length, unsigned char *band) {
  convert_interlaced_rows(dev, row_bytes, length, band, false);
}

void convertInterlaceMirroredData(ScanDevice *dev, int32_t row_bytes, int32_t length,
                                  unsigned char *band) {
  convert_interlaced_rows(dev, row_bytes, length, band, true);
}

int32_t convertXRGBData(ScanDevice *dev, int32_t row_bytes, int32_t length, unsigned char *band) {
  const size_t n = static_cast<size_t>(row_bytes > 0 ? row_bytes : 0) / 4;
  const bool done = convert_rows(dev, row_bytes, length, band, 3 * n, true,
                                 [n](const unsigned char *s, unsigned char *t) {
                                   for (size_t j = 0; j < n; ++j, s += 4, t += 3) {
                                     t[0] = s[2];
                                     t[1] = s[1];
                                     t[2] = s[0];
                                   }
                                 });
  return done ? static_cast<int32_t>(3 * n) : 0;
}

int32_t convertGraytoBW(ScanDevice *dev, int32_t row_bytes, int32_t length, unsigned char *band) {
  if (dev == nullptr || band == nullptr || row_bytes <= 0 || length < 0) return 0;
  const int64_t w = row_bytes;
  const int64_t p = (w + 7) / 8;
  const int64_t rows = length / w;
  ImageBuffer row(dev, t_row_buffer, static_cast<size_t>(p), static_cast<size_t>(p));
  unsigned char *bits = row.get();
  if (bits == nullptr) return 0;
  for (int64_t r = 0; r < rows; ++r) {
    const unsigned char *source = band + r * w;
    memset(bits, 0, static_cast<size_t>(p));
    for (int64_t x = 0; x < w; ++x)
      bits[x / 8] = static_cast<unsigned char>(bits[x / 8] | ((source[x] != 0) << (x % 8)));
    memcpy(band + r * p, bits, static_cast<size_t>(p));
  }
  return static_cast<int32_t>(p);
}

void format_scan_data(ScanDevice *dev, int32_t data_type, int32_t length, int32_t rows,
                      int32_t width, unsigned char *band) {
  if (dev == nullptr || band == nullptr) return;
  const bool lineart = dev->composition == kLineartComposition;
  const bool colour = dev->composition == kColourComposition;
  const int64_t delivered = colour ? (data_type == e_xRGBPacked ? 4 : 3) : 1;
  // Rows, widths and lengths come from the device: the rows must lie inside the band.
  // (Divided rather than multiplied: rows x width x 4 can exceed even 64 bits.)
  if (rows <= 0 || width <= 0 || length <= 0 || dev->para.pixels_per_line <= 0 ||
      width * delivered > length || rows > length / (width * delivered)) {
    DBG(1, "%s: %d bytes do not hold %d rows of %d pixels for a frame of %d, band dropped\n",
        "format_scan_data", length, rows, width, dev->para.pixels_per_line);
    return;
  }
  const double gamma = model_gamma(dev);
  const bool toned = !tone_curve_skipped(dev);
  if (lineart) {
    write_lineart(dev, rows, width, toned, gamma, band);
    return;
  }
  const int64_t bytes_a_pixel = colour ? 3 : 1;
  const int32_t row_bytes =
      colour ? convert_to_packed_rgb(dev, data_type, width, length, band).row_bytes : width;
  fill_white_margin(dev, rows, row_bytes, band);
  write_gray_or_colour(dev, rows, width, bytes_a_pixel, toned, gamma, band);
}

}  // extern "C"

PackedRgbRows convert_to_packed_rgb(ScanDevice *dev, int32_t data_type, int32_t width,
                                    int32_t length, unsigned char *band) {
  const int32_t packed_row = 3 * width;
  switch (data_type) {
    case e_RGBPacked: DBG(4, "Data type is e_RGBPacked\n"); return {packed_row, true};
    case e_xRGBPacked: {
      DBG(4, "Data type is e_xRGBPacked\n");
      const int32_t row_bytes = convertXRGBData(dev, 4 * width, length, band);
      return {row_bytes, row_bytes != 0};
    }
    case e_BRGInterlaced:
      DBG(4, "Data type is e_BRGInterlaced\n");
      return {packed_row, convert_interlaced_rows(dev, packed_row, length, band, false)};
    case e_BRGInterlacedMirrored:
      DBG(4, "Data type is e_BRGInterlacedMirrored\n");
      return {packed_row, convert_interlaced_rows(dev, packed_row, length, band, true)};
    case e_RGBPackedData:
      DBG(4, "Data type is e_RGBPackedData\n");
      return {packed_row, convert_bgr_rows(dev, packed_row, length, band)};
    default:  // e_JPEG and unknown layouts pass as they came
      return {packed_row, true};
  }
}
