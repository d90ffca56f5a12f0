// JPEG pages: a page's or a side's JPEG stream decoded into the page buffer through the band
// formatter, or into raw rows for the 200 dpi path, in bands of rows and within the job's bounds.
#ifndef BACKEND_DATA_JPEG_PAGE_H
#define BACKEND_DATA_JPEG_PAGE_H

#include <stdint.h>
#include <stdio.h>

#include <memory>

#include <sane/sane.h>

#include "backend/image/jpeg_decode.h"
#include "support/export.h"

struct ScanDevice;

// Decoded JPEG rows reach the band formatter in bands of at most this many rows.
constexpr uint32_t kJpegBandRows = 128;

extern "C" {
// Decodes the whole JPEG stream into raw rows, written to `raw` from its start, and stores the
// decoded width (pixels) and height (rows). When libjpeg cannot decode the stream, dev->state
// becomes SANE_STATUS_IO_ERROR and width and height 0; when memory runs short, dev->state becomes
// SANE_STATUS_NO_MEM. Once the job was given up on, either failure is stored as a cancel, as
// every failure of the data path is.
SANE_EXPORT void jpegToRaw(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width, int64_t *height);
}

// jpegToRaw's decode, but the rows are written at the raw stream's current position, within
// `limits`, and the decode's own status is handed back (what it stores in dev->state becomes a
// cancel once the job was given up on). When the job is cancelled the decode ends early: the
// rows written so far count, and dev->state stays as it is.
SANE_Status append_jpeg_as_raw_rows(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width,
                                    int64_t *height, const JpegLimits &limits);

// Decodes a JPEG stream from its start into the current page buffer through the band formatter,
// in bands of kJpegBandRows rows of `width` pixels. The band buffer is the decoder's: it is
// released with the decoder, so that a caller can remove the stream's file first.
class JpegPageDecoder {
 public:
  // side_label null: the debug lines of a simplex page; otherwise "Odd" or "Even" for a duplex
  // side.
  JpegPageDecoder(ScanDevice *dev, int32_t width, const char *side_label);
  ~JpegPageDecoder();
  JpegPageDecoder(const JpegPageDecoder &) = delete;
  JpegPageDecoder &operator=(const JpegPageDecoder &) = delete;
  // GOOD, NO_MEM, or IO_ERROR for a stream that cannot be decoded, passes the job's JPEG bounds
  // or whose rows do not hold `width` pixels. A cancel of the job ends the decode early with
  // GOOD.
  SANE_Status decode(FILE *jpeg);

 private:
  class FormatSink;
  ScanDevice *dev_;
  std::unique_ptr<FormatSink> sink_;
};

#endif
