// The resolution the scanner is asked for. 200 dpi is not one of the scanner's own: a 200 dpi
// page is scanned at 300 dpi and resized (backend/data/resize_200).
#ifndef BACKEND_CORE_SCAN_RESOLUTION_H
#define BACKEND_CORE_SCAN_RESOLUTION_H

#include <stdint.h>

constexpr int32_t kResizedResolution = 200;
constexpr int32_t kResizedFromResolution = 300;

// The scanner's resolution for a job at `resolution` dpi.
constexpr int32_t scanner_resolution(int32_t resolution) {
  return resolution == kResizedResolution ? kResizedFromResolution : resolution;
}

#endif
