// The bounds a JPEG page must keep, from the job's window at the scanner's resolution: twice the
// window's size each way and twice its raw bytes, with libjpeg's memory bounded to match.
#include "backend/data/jpeg_bounds.h"

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/scan_device.h"
#include "backend/core/scan_resolution.h"

namespace {

constexpr uint64_t kJpegByteSlack = 65536;
// libjpeg's own tables and row buffers besides the image.
constexpr uint64_t kJpegMemorySlack = 4u * 1024 * 1024;
// A multi-scan image is buffered as 16-bit coefficients of up to three full-size components.
constexpr uint64_t kCoefficientBytesPerPixel = 3 * 2;

uint64_t scan_resolution(const ScanDevice *dev) {
  const int32_t dpi = scanner_resolution(dev->resolution);
  return dpi > 0 ? static_cast<uint64_t>(dpi) : 0;
}

// Pixels of a window edge given in 1/100 inch.
uint64_t window_pixels(int32_t hundredths, uint64_t dpi) {
  return hundredths > 0 ? static_cast<uint64_t>(hundredths) * dpi / 100 : 0;
}

uint32_t clamp32(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

}  // namespace

JpegPageBounds jpeg_page_bounds(const ScanDevice *dev) {
  const uint64_t dpi = scan_resolution(dev);
  const uint64_t width = window_pixels(dev->win_width, dpi);
  const uint64_t height = window_pixels(dev->win_len, dpi);
  const uint64_t raw = width * height * (dev->composition == kColourComposition ? 3 : 1);
  JpegPageBounds b;
  b.max_width = clamp32(2 * width);
  b.max_height = clamp32(2 * height);
  b.max_bytes = 2 * raw + kJpegByteSlack;
  return b;
}

JpegLimits jpeg_decode_limits(ScanDevice *dev) {
  const JpegPageBounds b = jpeg_page_bounds(dev);
  JpegLimits limits;
  limits.max_width = b.max_width;
  limits.max_height = b.max_height;
  limits.memory_per_pixel = kCoefficientBytesPerPixel;
  limits.memory_slack = kJpegMemorySlack;
  limits.max_scans = kMaxJpegScans;
  limits.clear_memory = dev->secure_mode != 0;
  limits.cancel = &dev->cancel_started;
  return limits;
}

bool jpeg_bytes_fit(const ScanDevice *dev, uint64_t held, uint64_t more) {
  const uint64_t cap = jpeg_page_bounds(dev).max_bytes;
  if (held <= cap && more <= cap - held) return true;
  DBG(1, "%s: %llu more JPEG bytes on a page side holding %llu pass its %llu bytes\n",
      "jpeg_bytes_fit", static_cast<unsigned long long>(more),
      static_cast<unsigned long long>(held), static_cast<unsigned long long>(cap));
  return false;
}
