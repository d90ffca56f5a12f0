// The 300-to-200 dpi path: 300 dpi data collected per side in files, resized at the page end.
#ifndef BACKEND_DATA_RESIZE_200_H
#define BACKEND_DATA_RESIZE_200_H

#include <stdint.h>
#include <stdio.h>

#include <sane/sane.h>

#include "support/export.h"

struct ScanDevice;

// The resized page reaches the band formatter in bands of at most this many rows.
constexpr uint64_t kResizeBandRows = 30;

extern "C" {
// One data event of a 200 dpi job: stores its data at 300 dpi. Failures are stored in dev->state.
SANE_EXPORT SANE_Status handle_scan_data_300_to_200(ScanDevice *dev, uint32_t byte_count);

// The whole end of page of a 200 dpi job: resizes, feeds and completes the page, and in a duplex
// job builds the back page. Failures unlock the scanner and are stored in dev->state.
SANE_EXPORT void handle_end_page_300_to_200(ScanDevice *dev);

// Nearest-neighbour resize of the packed image in `in` (in_width x in_height pixels of bpp
// bytes) to out_width x out_height, written to `out` from its start. Source pixels beyond the
// end of the input are white (0xFF). Sizes whose rows cannot be held or whose byte offsets do not
// fit 64 bits write nothing.
SANE_EXPORT void resizeRawFile(FILE *in, FILE *out, uint64_t bpp, uint64_t in_width,
                               uint64_t in_height, uint64_t out_width, uint64_t out_height);
}

#endif
