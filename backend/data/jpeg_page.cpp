// JPEG pages decoded in bands: into the page buffer, or into a raw stream.
#include "backend/data/jpeg_page.h"

#include <stdlib.h>

#include <memory>

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/scan_device.h"
#include "backend/core/wire_types.h"
#include "backend/data/data_failure.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_bounds.h"
#include "backend/image/band_format.h"
#include "backend/pages/image_buffer.h"

// Decoded JPEG bands go straight to the band formatter.
class JpegPageDecoder::FormatSink final : public JpegBandSink {
 public:
  FormatSink(ScanDevice *dev, int32_t width, const char *side_label)
      : dev_(dev), width_(width), side_label_(side_label), band_(dev) {}
  unsigned char *begin(const JpegImageInfo &info, uint32_t band_rows) override {
    if (side_label_ == nullptr) {
      DBG(4, "Nominal Image width: %u, height: %u\n", info.image_width, info.image_height);
      DBG(4, "Image width: %lu, height: %lu\n", static_cast<unsigned long>(info.output_width),
          static_cast<unsigned long>(info.output_height));
    } else {
      DBG(4, "JPEGAutoDuplexScan_%s Page:Nominal Image width: %u, height: %u\n", side_label_,
          info.image_width, info.image_height);
      DBG(4, "JPEGAutoDuplexScan_%s Page:Image width: %lu, height: %lu\n", side_label_,
          static_cast<unsigned long>(info.output_width),
          static_cast<unsigned long>(info.output_height));
    }
    row_stride_ = info.row_stride;
    if (!jpeg_band_fits(dev_, info, width_)) {
      DBG(1, "%s: JPEG image of %u pixels x %d components does not hold rows of %d pixels\n",
          "decode_jpeg_to_page", info.output_width, info.components, width_);
      bad_header_ = true;
      return nullptr;
    }
    band_.allocate(jpeg_band_size(dev_, info, band_rows), Fill::kZeros);
    return band_.get();
  }
  void band(unsigned char *rows_data, uint32_t rows) override {
    format_scan_data(dev_, e_JPEG, static_cast<int32_t>(row_stride_ * rows),
                     static_cast<int32_t>(rows), width_, rows_data);
  }
  bool bad_header() const { return bad_header_; }

  // The band formatter reads `width` pixels of 3 bytes (colour) or 1 byte from every row of the
  // band: the decoded rows must hold them.
  static bool jpeg_band_fits(const ScanDevice *dev, const JpegImageInfo &info, int32_t width) {
    if (width < 1) return false;
    size_t needed = static_cast<size_t>(width) * (dev->composition == kColourComposition ? 3 : 1);
    return needed <= info.row_stride;
  }
  // Big enough for the decoded rows and for the lineart packing done in place.
  static size_t jpeg_band_size(const ScanDevice *dev, const JpegImageInfo &info, uint32_t rows) {
    size_t row = info.row_stride;
    size_t packed =
        (static_cast<size_t>(dev->para.pixels_per_line > 0 ? dev->para.pixels_per_line : 0) + 7) /
        8;
    if (packed > row) row = packed;
    return row * rows;
  }

 private:
  ScanDevice *dev_;
  int32_t width_;
  const char *side_label_;
  size_t row_stride_ = 0;
  ImageBuffer band_;
  bool bad_header_ = false;
};

namespace {

// Decoded rows appended to a raw stream.
class RawFileSink final : public JpegBandSink {
 public:
  RawFileSink(ScanDevice *dev, FILE *raw) : raw_(raw), band_(dev) {}
  unsigned char *begin(const JpegImageInfo &info, uint32_t band_rows) override {
    row_stride_ = info.row_stride;
    width_ = info.output_width;
    height_ = info.output_height;
    if (!band_.allocate(info.row_stride * band_rows, Fill::kZeros))
      DBG(4, "Fail to realloc buf for raw data!\n");
    return band_.get();
  }
  void band(unsigned char *rows_data, uint32_t rows) override {
    fwrite(rows_data, 1, row_stride_ * rows, raw_);
    rows_written_ += rows;
  }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  int64_t rows_written() const { return rows_written_; }

 private:
  FILE *raw_;
  size_t row_stride_ = 0;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t rows_written_ = 0;
  ImageBuffer band_;
};

}  // namespace

JpegPageDecoder::JpegPageDecoder(ScanDevice *dev, int32_t width, const char *side_label)
    : dev_(dev), sink_(std::make_unique<FormatSink>(dev, width, side_label)) {}

JpegPageDecoder::~JpegPageDecoder() = default;

SANE_Status JpegPageDecoder::decode(FILE *jpeg) {
  fflush(jpeg);
  rewind(jpeg);
  SANE_Status status = decode_jpeg_bands(jpeg, *sink_, kJpegBandRows, jpeg_decode_limits(dev_));
  if (status == SANE_STATUS_NO_MEM && sink_->bad_header()) return SANE_STATUS_IO_ERROR;
  if (status == SANE_STATUS_NO_MEM) DBG(4, "Fail to realloc buf for raw data!\n");
  // A cancelled job keeps the rows decoded so far; the cancel itself ends the job.
  if (status == SANE_STATUS_CANCELLED) return SANE_STATUS_GOOD;
  return status;
}

extern "C" void jpegToRaw(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width, int64_t *height) {
  if (raw != nullptr) rewind(raw);
  if (dev == nullptr) {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    return;
  }
  (void)append_jpeg_as_raw_rows(dev, jpeg, raw, width, height, jpeg_decode_limits(dev));
}

SANE_Status append_jpeg_as_raw_rows(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width,
                                    int64_t *height, const JpegLimits &limits) {
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (dev == nullptr || jpeg == nullptr || raw == nullptr) return SANE_STATUS_GOOD;
  fflush(jpeg);
  rewind(jpeg);
  SANE_Status status;
  int64_t w = 0;
  int64_t h = 0;
  {
    RawFileSink sink(dev, raw);
    status = decode_jpeg_bands(jpeg, sink, kJpegBandRows, limits);
    w = sink.width();
    h = sink.height();
    // A cancelled job keeps the rows decoded so far; the cancel itself ends the job.
    if (status == SANE_STATUS_CANCELLED) {
      h = sink.rows_written();
      status = SANE_STATUS_GOOD;
    }
  }
  if (status == SANE_STATUS_GOOD && stream_failed(raw)) {
    DBG(1, "%s: cannot write the decoded rows\n", "jpegToRaw");
    status = SANE_STATUS_IO_ERROR;
  }
  if (status != SANE_STATUS_GOOD) {
    (void)scan_data_io::end_job_failed(dev, status);
    return status;
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return SANE_STATUS_GOOD;
}
