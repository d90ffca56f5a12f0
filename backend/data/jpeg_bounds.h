// What the JPEG data of one page may cost, derived from the job's scan window at the resolution
// the scanner was asked for: the data comes from the device and is checked against the page it
// claims to be before it fills the disk, the memory or the processor.
#ifndef BACKEND_DATA_JPEG_BOUNDS_H
#define BACKEND_DATA_JPEG_BOUNDS_H

#include <stdint.h>

#include "backend/image/jpeg_decode.h"

struct ScanDevice;

// A progressive image has about ten scans; far more only multiplies the decoding work.
constexpr int kMaxJpegScans = 100;

struct JpegPageBounds {
  uint32_t max_width;  // declared image size: twice the window's each way
  uint32_t max_height;
  uint64_t max_bytes;  // JPEG bytes one side of a page may bring: twice its raw size and a slack
};

JpegPageBounds jpeg_page_bounds(const ScanDevice *dev);

// The decoder's limits for one image of the job: libjpeg's memory that of a full-chroma multi-scan
// image of the declared size taken (the job's cancel ends a decode between bands).
JpegLimits jpeg_decode_limits(ScanDevice *dev);

// Whether `more` bytes of JPEG data still fit a page side that holds `held` bytes already.
bool jpeg_bytes_fit(const ScanDevice *dev, uint64_t held, uint64_t more);

#endif
