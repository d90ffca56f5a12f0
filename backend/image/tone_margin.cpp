// Tone curve, gamma correction and white page margins.
#include "backend/image/tone_margin.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/feeder_state.h"
#include "backend/core/scan_device.h"

extern "C" {
// Maps image bytes through a 256-entry lookup table and paints white over the edges of a page that
// arrives in bands. The table starts as a fixed colour or gray curve, is gamma corrected in place
// and is kept between calls. The margin counters carry the position in the page from one band to
// the next, so the bands of a page must come in order and once each. Toning and margin painting
// share no state.
SANE_EXPORT unsigned char tone_table[256] = {};
SANE_EXPORT int32_t tone_table_ready = 0;
SANE_EXPORT double last_gamma = 1.0;
SANE_EXPORT int32_t white_lines_top = 0;
SANE_EXPORT int32_t g_rows_done = 0;
SANE_EXPORT int32_t g_bottom_margin_done = 0;
}

namespace {

constexpr unsigned char kWhite = 0xFF;
constexpr int32_t kColourDepth = 24;

// ((i x a + b) - i^2 x c) + i^3 x d, with the powers taken as integers.
double cubic(int i, double a, double b, double c, double d) {
  // The integer powers cannot overflow for table indexes: 255 cubed is 16581375.
  const double i2 = static_cast<double>(i * i);
  const double i3 = static_cast<double>(i * i * i);
  return ((i * a + b) - i2 * c) + i3 * d;
}

// Input 100 takes the middle branch: 138.14 - 28.27 + 9.11 = 118.98, which is stored as 118. The
// last branch divides by i squared, which is at least 160 squared there.
double colour_curve(int i) {
  if (i < 50) return (i * 326.56441) / (i + 223.04027);
  if (i < 160) return cubic(i, 1.3679907, 1.3433091, 0.0028273626, 9.1069919e-06);
  return (382.17813 - i * 0.2533356) - 3965432.2 / static_cast<double>(i * i);
}

double gray_curve(int i) {
  if (i < 80) return cubic(i, 1.8279807, 0.56917985, 0.015226293, 0.00013340606);
  return cubic(i, 1.4804465, 2.4442346, 0.0024925889, 5.6432708e-06);
}

unsigned char clamp_to_byte(double v) {
  // Truncated toward zero first, then clamped; the curves stay far inside the int range.
  const double t = trunc(v);
  // Written as a negated comparison so that NaN also gives 0 instead of reaching the cast.
  if (!(t > 0.0)) return 0;
  if (t >= 255.0) return 255;
  return static_cast<unsigned char>(t);
}

void fill_table_from_curve(bool colour) {
  for (int i = 0; i < 256; ++i)
    tone_table[i] = clamp_to_byte(colour ? colour_curve(i) : gray_curve(i));
}

// Margin width: 1.5 mm in pixels.
int64_t side_margin_pixels(int32_t resolution) {
  // At 300 dpi this is 17.7, cut to 17 pixels; a resolution of zero or below gives no margin.
  const double m = trunc(resolution * 1.5 / 25.4);
  return m > 0.0 ? static_cast<int64_t>(m) : 0;
}

void paint_rows(unsigned char *band, int64_t first_row, int64_t count, int64_t row_bytes) {
  // A negative count must stop here, since the cast to size_t would turn it into a huge length.
  if (count <= 0 || row_bytes <= 0) return;
  memset(band + first_row * row_bytes, kWhite, static_cast<size_t>(count * row_bytes));
}

// The top rows still owed to this page, taken from this band.
void paint_top_rows(int32_t rows, int32_t row_bytes, unsigned char *band) {
  if (white_lines_top <= 0) return;
  if (rows < white_lines_top) {
    DBG(4, "rows < white_lines_top\n");
    paint_rows(band, 0, rows, row_bytes);
    // The remainder carries over to the next band: with 40 rows owed and bands of 16, three calls
    // paint 16, 16 and 8.
    white_lines_top -= rows;
  } else {
    DBG(4, "rows >= white_lines_top: %d\n", white_lines_top);
    paint_rows(band, 0, white_lines_top, row_bytes);
    white_lines_top = 0;
  }
}

void paint_sides(unsigned char *band, int32_t rows, int64_t row_bytes, int64_t side, bool left,
                 bool right) {
  if (side <= 0) return;
  unsigned char *row = band;
  for (int32_t r = 0; r < rows; ++r, row += row_bytes) {
    if (left) memset(row, kWhite, static_cast<size_t>(side));
    // Stays inside the row only while side is at most row_bytes, which the caller ensures.
    if (right) memset(row + row_bytes - side, kWhite, static_cast<size_t>(side));
  }
}

bool feeder_mode(const ScanDevice *dev) {
  return is_feeder_source(dev->doc_source) && g_adf_present == 1;
}

}  // namespace

extern "C" {

void apply_gamma_to_table(double gamma) {
  const double e = 1.0 / gamma;
  // Scales the power so that 255 maps to itself. With gamma 2, entry 64 becomes 15.97 x 8 =
  // 127.75, stored as 128.
  const double k = 255.0 * pow(255.0, -e);
  for (unsigned char &entry : tone_table) {
    const double v = k * pow(static_cast<double>(entry), e);
    entry = v > 255.0 ? 255 : static_cast<unsigned char>(floor(v + 0.5));
  }
}

int32_t apply_tone_curve(unsigned char *band, int32_t length, int32_t depth, double gamma) {
  // The negated test also turns away a NaN gamma, and the table is then neither built nor changed.
  if (band == nullptr || !(gamma > 0.0)) return 0;
  if (tone_table_ready == 0) {
    tone_table_ready = 1;
    fill_table_from_curve(depth == kColourDepth);
    apply_gamma_to_table(gamma);
    last_gamma = gamma;
  } else if (gamma != last_gamma) {
    last_gamma = gamma;
    apply_gamma_to_table(gamma);
  }
  // A private copy lets the compiler keep the table apart from the band it rewrites.
  unsigned char table[256];
  memcpy(table, tone_table, sizeof table);
  for (int32_t i = 0; i < length; ++i) band[i] = table[band[i]];
  return 0;
}

void fill_white_margin(ScanDevice *dev, int32_t rows, int32_t row_bytes, unsigned char *band) {
  if (dev == nullptr || band == nullptr) return;
  DBG(4, "%s, fill white margin if needed.\n", "fill_white_margin");
  if (rows < 0 || row_bytes < 0) return;
  const int64_t bytes_a_pixel = dev->composition == kColourComposition ? 3 : 1;
  const int64_t m = side_margin_pixels(dev->resolution);
  // Capped at the row length, so a very narrow image is painted white across without writing
  // outside its rows.
  const int64_t side = std::min<int64_t>(m * bytes_a_pixel, row_bytes);

  if (feeder_mode(dev)) {
    DBG(4, "Fill white 2.5mm at four margins for ADF scanning.\n");
    if (white_lines_top > 0) {
      DBG(4, "should fill 2.5mm white from top for ADF scanning.\n");
      paint_top_rows(rows, row_bytes, band);
    }
    // Counts this band as well, so it is the page row just past the band; the sum is made in 64
    // bits and held at INT32_MAX.
    const int64_t done = std::min<int64_t>(int64_t{g_rows_done} + rows, INT32_MAX);
    g_rows_done = static_cast<int32_t>(done);
    const int64_t bottom_start = int64_t{dev->para.lines} - m;
    // The margin began in an earlier band, so this whole band lies below its first row.
    if (g_bottom_margin_done == 1) {
      paint_rows(band, 0, rows, row_bytes);
    } else if (done >= bottom_start) {
      // Rows of this band from page row lines - m on; a page longer than announced is white
      // beyond its end, so the count never exceeds the band.
      const int64_t k = std::min<int64_t>(m - (int64_t{dev->para.lines} - done), rows);
      g_bottom_margin_done = 1;
      paint_rows(band, rows - k, k, row_bytes);
    }
    paint_sides(band, rows, row_bytes, side, true, true);
  } else {
    DBG(4, "Fill white 2mm on top and 1.5mm on left four margin for FB scanning.\n");
    // The flatbed gets a top or left margin only where the scan window starts at offset 0; its
    // right and bottom edges stay as scanned and the row counter does not move.
    if (dev->win_off_y == 0 && white_lines_top > 0) {
      DBG(4, "should fill 2mm white from top for flatbed scanning.\n");
      paint_top_rows(rows, row_bytes, band);
    }
    if (dev->win_off_x == 0) paint_sides(band, rows, row_bytes, side, true, false);
  }
}

}  // extern "C"
