// JPEG decoding in bands of rows, with an error manager that reports a status instead of ending
// the process, and bounds on what one image may cost.
#ifndef BACKEND_IMAGE_JPEG_DECODE_H
#define BACKEND_IMAGE_JPEG_DECODE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include <sane/sane.h>

struct JpegImageInfo {
  uint32_t image_width;
  uint32_t image_height;
  uint32_t output_width;
  uint32_t output_height;
  int components;
  size_t row_stride;  // output_width x components
};

// What one image may cost. The stream comes from the device: its header may declare any size,
// and a multi-scan image makes libjpeg buffer the whole image before the first row.
struct JpegLimits {
  uint32_t max_width = 0;  // a larger declared image size is refused before decoding starts
  uint32_t max_height = 0;
  // libjpeg's working memory: this many bytes for each pixel of the declared image size once
  // that is taken, and a slack; memory_per_pixel 0: no bound.
  uint64_t memory_per_pixel = 0;
  uint64_t memory_slack = 0;
  int max_scans = 0;  // input scans of a multi-scan image; 0: no bound
  // libjpeg's working memory (compressed input, sample and coefficient rows) is overwritten
  // before libjpeg releases it: a secure model's.
  bool clear_memory = false;
  // Decoding stops between bands once this is set (a cancel of the job); null: never.
  const std::atomic<int32_t> *cancel = nullptr;
};

// Receives the decoded rows. begin() is called once after the header is read and decompression
// has started; it returns the band buffer (at least band_rows x row_stride bytes) or null when
// none can be had. band() gets each band: `rows` rows, one after the other at row_stride.
class JpegBandSink {
 public:
  virtual unsigned char *begin(const JpegImageInfo &info, uint32_t band_rows) = 0;
  virtual void band(unsigned char *rows_data, uint32_t rows) = 0;

 protected:
  ~JpegBandSink() = default;
};

// Decodes the JPEG stream from its current position. Result: SANE_STATUS_GOOD; SANE_STATUS_NO_MEM
// when begin() gave no buffer; SANE_STATUS_IO_ERROR when the stream is not a JPEG image, is
// corrupt, ends before its last row, or passes one of the limits; SANE_STATUS_CANCELLED when
// the cancel flag stopped it (bands delivered before a fault or a cancel stay delivered).
SANE_Status decode_jpeg_bands(FILE *stream, JpegBandSink &sink, uint32_t band_rows,
                              const JpegLimits &limits);

#endif
