// JPEG pages: a page's or a side's JPEG stream decoded into the page buffer through the band
// formatter, or into raw rows for the 200 dpi path, in bands of rows and within the job's bounds.
#ifndef BACKEND_DATA_JPEG_PAGE_H
#define BACKEND_DATA_JPEG_PAGE_H

#include <stdint.h>
#include <stdio.h>

#include <sane/sane.h>

#include "backend/image/jpeg_decode.h"
#include "support/export.h"

struct ScanDevice;

// Decoded JPEG rows reach the band formatter in bands of at most this many rows.
constexpr uint32_t kJpegBandRows = 128;

extern "C" {
// Decodes the whole JPEG stream into raw rows written to raw from its start; stores the decoded
// width (pixels) and height (rows). A stream libjpeg cannot decode sets dev->state to
// SANE_STATUS_IO_ERROR (width and height then 0), memory shortage to SANE_STATUS_NO_MEM (either
// a cancel once the job was given up on, as every failure of the data path).
SANE_EXPORT void jpegToRaw(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width, int64_t *height);
}

// Like jpegToRaw, but writes the rows at the raw stream's current position, within `limits`,
// and hands back the decode's own status (what it stores in dev->state is a cancel once the job
// was given up on). A cancel of the job ends the decode early: the rows written so far count,
// state stays.
SANE_Status jpeg_append_raw(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width, int64_t *height,
                            const JpegLimits &limits);

// Decodes a JPEG stream from its start into the current page buffer through the band formatter,
// in bands of 128 rows of `width` pixels. side_label null: the debug lines of a simplex page;
// otherwise "Odd" or "Even" for a duplex side. Result GOOD, NO_MEM, or IO_ERROR for a stream
// that cannot be decoded, passes the job's JPEG bounds or whose rows do not hold `width`
// pixels. A cancel of the job ends the decode early with GOOD.
// `after_decode` (when given) runs with `context` once the decode is over, before the band buffer
// is released.
SANE_Status decode_jpeg_to_page(ScanDevice *dev, FILE *jpeg, int32_t width, const char *side_label,
                                void (*after_decode)(void *) = nullptr, void *context = nullptr);

#endif
