#include "backend/scan_data.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/band_format.h"
#include "backend/device_read.h"
#include "backend/jpeg_bounds.h"
#include "backend/jpeg_decode.h"
#include "backend/protocol.h"
#include "backend/resize_200.h"
#include "backend/scan_device.h"
#include "backend/secure.h"
#include "support/debug.h"

extern "C" {
int32_t g_duplex = 0;
int32_t duplexScanParam = 0;
int32_t g_duplex_first = 0;
int32_t g_jpeg_duplex = 0;
int32_t g_jpeg_ppr = 0;
FILE *oddImageFile = nullptr;
FILE *evenImageFile = nullptr;
int32_t totalRowsNum = 0;
}

namespace {

using scan_data_io::fail;
using scan_data_io::read_exactly;
using scan_data_io::read_pieces;

// Paths of the files behind oddImageFile and evenImageFile (empty while closed), so that they can
// be removed after use and when a job ends early.
char g_odd_path[64];
char g_even_path[64];

// A buffer that goes back through secure_free on every path (or, once it is done, silently).
class SecureBuffer {
 public:
  SecureBuffer(ScanDevice *dev, size_t size, bool zeroed)
      : dev_(dev), size_(size),
        data_(static_cast<unsigned char *>(zeroed ? calloc(size, 1) : malloc(size))) {}
  ~SecureBuffer() { release(); }
  SecureBuffer(const SecureBuffer &) = delete;
  SecureBuffer &operator=(const SecureBuffer &) = delete;
  unsigned char *get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Released now, through secure_free.
  void release() {
    if (data_ != nullptr) secure_free(dev_, data_, size_);
    data_ = nullptr;
  }
  // Cleared and released without an audit line of its own.
  void release_silently() {
    secure_free_silently(dev_, data_, size_);
    data_ = nullptr;
  }

 private:
  ScanDevice *dev_;
  size_t size_;
  unsigned char *data_;
};

// Only a file the stream holds goes: a name whose creation failed is not the job's.
void close_and_remove(ScanDevice *dev, FILE **stream, char *path) {
  discard_temp_file(dev, stream, path);
  path[0] = '\0';
}

// Decoded JPEG bands go straight to the band formatter.
class FormatSink final : public JpegBandSink {
 public:
  FormatSink(ScanDevice *dev, int32_t width, const char *side_label)
      : dev_(dev), width_(width), side_label_(side_label) {}
  ~FormatSink() {
    if (band_ != nullptr) secure_free(dev_, band_, size_);
  }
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
    size_ = jpeg_band_size(dev_, info, band_rows);
    band_ = static_cast<unsigned char *>(calloc(size_, 1));
    return band_;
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
    size_t needed = static_cast<size_t>(width) * (dev->composition == 3 ? 3 : 1);
    return needed <= info.row_stride;
  }
  // Big enough for the decoded rows and for the lineart packing done in place.
  static size_t jpeg_band_size(const ScanDevice *dev, const JpegImageInfo &info, uint32_t rows) {
    size_t row = info.row_stride;
    size_t packed = (static_cast<size_t>(dev->para.pixels_per_line > 0 ? dev->para.pixels_per_line : 0) + 7) / 8;
    if (packed > row) row = packed;
    return row * rows;
  }

 private:
  ScanDevice *dev_;
  int32_t width_;
  const char *side_label_;
  size_t row_stride_ = 0;
  size_t size_ = 0;
  unsigned char *band_ = nullptr;
  bool bad_header_ = false;
};

// Decoded rows appended to a raw stream.
class RawFileSink final : public JpegBandSink {
 public:
  RawFileSink(ScanDevice *dev, FILE *raw) : dev_(dev), raw_(raw) {}
  ~RawFileSink() {
    if (band_ != nullptr) secure_free(dev_, band_, size_);
  }
  unsigned char *begin(const JpegImageInfo &info, uint32_t band_rows) override {
    row_stride_ = info.row_stride;
    width_ = info.output_width;
    height_ = info.output_height;
    size_ = info.row_stride * band_rows;
    band_ = static_cast<unsigned char *>(calloc(size_, 1));
    if (band_ == nullptr) DBG(4, "Fail to realloc buf for raw data!\n");
    return band_;
  }
  void band(unsigned char *rows_data, uint32_t rows) override {
    fwrite(rows_data, 1, row_stride_ * rows, raw_);
    rows_written_ += rows;
  }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  int64_t rows_written() const { return rows_written_; }

 private:
  ScanDevice *dev_;
  FILE *raw_;
  size_t row_stride_ = 0;
  size_t size_ = 0;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t rows_written_ = 0;
  unsigned char *band_ = nullptr;
};

// Decodes a JPEG stream from its start through `sink` into the page, within the job's bounds.
SANE_Status decode_into_page(ScanDevice *dev, FILE *jpeg, FormatSink &sink) {
  fflush(jpeg);
  rewind(jpeg);
  SANE_Status status = decode_jpeg_bands(jpeg, sink, kJpegBandRows, jpeg_decode_limits(dev));
  if (status == SANE_STATUS_NO_MEM && sink.bad_header()) return SANE_STATUS_IO_ERROR;
  if (status == SANE_STATUS_NO_MEM) DBG(4, "Fail to realloc buf for raw data!\n");
  // A cancelled job keeps the rows decoded so far; the cancel itself ends the job.
  if (status == SANE_STATUS_CANCELLED) return SANE_STATUS_GOOD;
  return status;
}

// JPEG data beyond what the page can hold ends the job; the scanner is still in it.
SANE_Status refuse_jpeg_data(ScanDevice *dev) {
  dev_unlock_scan(dev);
  return fail(dev, SANE_STATUS_IO_ERROR);
}

SANE_Status handle_raw_block(ScanDevice *dev, const ScanDataHeader &header, uint64_t data_bytes) {
  if (data_bytes > kScanBlockSize) {
    DBG(1, "%s: data block of %llu bytes exceeds the %zu-byte block buffer\n", "handle_scan_data",
        static_cast<unsigned long long>(data_bytes), kScanBlockSize);
    return fail(dev, SANE_STATUS_IO_ERROR);
  }
  SecureBuffer block(dev, kScanBlockSize, false);
  if (!block) return fail(dev, SANE_STATUS_NO_MEM);
  if (!read_exactly(dev, block.get(), static_cast<size_t>(data_bytes), kRawRequestSize)) {
    DBG(1, "read scan data error\n");
    return fail(dev, SANE_STATUS_IO_ERROR);
  }
  if (!raw_block_fits(dev, header.dataType, data_bytes, header.rows, header.pixels_per_row_padded,
                      kScanBlockSize)) {
    DBG(1, "%s: block of %u rows x %u pixels does not fit its %llu data bytes\n",
        "handle_scan_data", header.rows, header.pixels_per_row_padded,
        static_cast<unsigned long long>(data_bytes));
    return fail(dev, SANE_STATUS_IO_ERROR);
  }

  if (g_duplex && duplexScanParam == 1) {
    if (g_jpeg_duplex) {
      // The sheet's back side already streams as JPEG into evenImageFile.
      DBG(1, "%s: raw back-side block in a JPEG sheet\n", "handle_scan_data");
      return fail(dev, SANE_STATUS_IO_ERROR);
    }
    if (g_duplex_first) {
      if (!open_side_file(dev, SheetSide::kBack, kEvenImageRawPath)) {
        DBG(4, "in_file: open file error: %s!\n", kEvenImageRawPath);
        g_even_path[0] = '\0';
        return fail(dev, SANE_STATUS_INVAL);
      }
      g_duplex_first = 0;
    }
    if (evenImageFile == nullptr) {
      DBG(1, "%s: no back-side file open\n", "handle_scan_data");
      return fail(dev, SANE_STATUS_IO_ERROR);
    }
    DBG(4, "fwrite data into evenImageFile\n");
    EvenImageRecord record{data_bytes, header.dataType, header.rows, header.pixels_per_row_padded};
    if (fwrite(&record, sizeof record, 1, evenImageFile) != 1 ||
        fwrite(block.get(), 1, static_cast<size_t>(data_bytes), evenImageFile) != data_bytes) {
      DBG(1, "%s: cannot write %s\n", "handle_scan_data", kEvenImageRawPath);
      discard_side_file(dev, SheetSide::kBack);
      return fail(dev, SANE_STATUS_IO_ERROR);
    }
    return SANE_STATUS_GOOD;
  }
  if (header.rows > 0)
    format_scan_data(dev, static_cast<int32_t>(header.dataType), static_cast<int32_t>(data_bytes),
                     static_cast<int32_t>(header.rows),
                     static_cast<int32_t>(header.pixels_per_row_padded), block.get());
  return SANE_STATUS_GOOD;
}

SANE_Status handle_simplex_jpeg(ScanDevice *dev, const ScanDataHeader &header, uint64_t data_bytes) {
  // The event is the page's JPEG image, all of it in one file.
  if (!jpeg_bytes_fit(dev, 0, data_bytes)) return refuse_jpeg_data(dev);
  char path[64];
  jpeg_page_path(dev->scan_page_count, path);
  FILE *file = create_temp_file(path);
  if (file == nullptr) {
    // Whatever blocked the creation is not this job's file: it is left alone.
    DBG(4, "in_file: open file error: %s!\n", path);
    return fail(dev, SANE_STATUS_INVAL);
  }
  // The file lives only during this event.
  auto drop_file = [&]() { discard_temp_file(dev, &file, path); };
  {
    SecureBuffer chunk(dev, kJpegChunkSize, true);
    if (!chunk) {
      drop_file();
      return fail(dev, SANE_STATUS_NO_MEM);
    }
    bool read_ok = read_pieces(dev, chunk.get(), data_bytes, kJpegChunkSize,
                             [&](const unsigned char *data, size_t n) {
      fwrite(data, 1, n, file);
    });
    if (!read_ok) {
      DBG(1, "read scan data error\n");
      DBG(3, "Fill with 0 because read nothing from scanner.\n");
      chunk.release();  // the chunk's lines, then the file's
      drop_file();
      return fail(dev, SANE_STATUS_IO_ERROR);
    }
    // The event's one block buffer becomes the band buffer below: its release is audited once,
    // as the band's.
    chunk.release_silently();
  }
  if (stream_failed(file)) {
    DBG(1, "%s: cannot write %s\n", "handle_scan_data", path);
    drop_file();
    return fail(dev, SANE_STATUS_IO_ERROR);
  }
  DBG(4, "%s: Libjpeg decompress ...\n", "handle_scan_data");
  SANE_Status status;
  {
    // The file goes before the band buffer is released.
    FormatSink sink(dev, static_cast<int32_t>(header.pixels_per_row_padded), nullptr);
    status = decode_into_page(dev, file, sink);
    drop_file();
  }
  if (status == SANE_STATUS_GOOD) return SANE_STATUS_GOOD;
  // An image that cannot be decoded ends the job while the scanner is still in it: release it,
  // as a failed page end does. Memory that cannot be had leaves it as it is.
  if (status != SANE_STATUS_NO_MEM) dev_unlock_scan(dev);
  return fail(dev, status);
}

SANE_Status handle_duplex_jpeg(ScanDevice *dev, const ScanDataHeader &header, uint64_t data_bytes) {
  if (!g_duplex_first && !g_jpeg_duplex) {
    // Back-side raw records of this sheet sit in evenImageFile.
    DBG(1, "%s: JPEG block in a raw duplex sheet\n", "handle_scan_data");
    return fail(dev, SANE_STATUS_IO_ERROR);
  }
  g_jpeg_duplex = 1;
  g_jpeg_ppr = static_cast<int32_t>(header.pixels_per_row_padded);
  if (g_duplex_first) {
    char front[64];
    char back[64];
    jpeg_page_path(dev->scan_page_count, front);
    jpeg_page_path(dev->scan_page_count + 1, back);
    bool front_ok = open_side_file(dev, SheetSide::kFront, front);
    bool back_ok = open_side_file(dev, SheetSide::kBack, back);
    g_duplex_first = 0;
    if (!front_ok || !back_ok) {
      DBG(4, "oddImageFile or evenImageFile: open file error: %s!\n", back);
      discard_sheet_files(dev);
      return fail(dev, SANE_STATUS_INVAL);
    }
  }
  int32_t side = duplexScanParam;
  FILE *side_file = side == 0 ? oddImageFile : side == 1 ? evenImageFile : nullptr;
  if (side_file != nullptr && !jpeg_bytes_fit(dev, side_bytes(side_file), data_bytes)) {
    discard_sheet_files(dev);
    return refuse_jpeg_data(dev);
  }
  SecureBuffer chunk(dev, kJpegChunkSize, true);
  if (!chunk) {
    discard_sheet_files(dev);
    return fail(dev, SANE_STATUS_NO_MEM);
  }
  bool read_ok = read_pieces(dev, chunk.get(), data_bytes, kJpegChunkSize,
                             [&](const unsigned char *data, size_t n) {
    FILE *target = side == 0 ? oddImageFile : side == 1 ? evenImageFile : nullptr;
    if (target != nullptr) fwrite(data, 1, n, target);
  });
  if (!read_ok) {
    DBG(1, "read scan data error\n");
    DBG(3, "Fill with 0 because read nothing from scanner.\n");
    discard_sheet_files(dev);
    return fail(dev, SANE_STATUS_IO_ERROR);
  }
  if (stream_failed(oddImageFile) || stream_failed(evenImageFile)) {
    DBG(1, "%s: cannot write the side files\n", "handle_scan_data");
    discard_sheet_files(dev);
    return fail(dev, SANE_STATUS_IO_ERROR);
  }
  return SANE_STATUS_GOOD;
}

}  // namespace

SANE_Status decode_jpeg_to_page(ScanDevice *dev, FILE *jpeg, int32_t width, const char *side_label) {
  FormatSink sink(dev, width, side_label);
  return decode_into_page(dev, jpeg, sink);
}

void jpeg_page_path(int32_t page_no, char out[64]) {
  snprintf(out, 64, "%s%d.jpeg", kJpegPagePrefix, page_no);
}

void discard_side_file(ScanDevice *dev, SheetSide side) {
  if (side == SheetSide::kFront)
    close_and_remove(dev, &oddImageFile, g_odd_path);
  else
    close_and_remove(dev, &evenImageFile, g_even_path);
}

void discard_sheet_files(ScanDevice *dev) {
  discard_side_file(dev, SheetSide::kFront);
  discard_side_file(dev, SheetSide::kBack);
}

bool open_side_file(ScanDevice *dev, SheetSide side, const char *path) {
  FILE **stream = side == SheetSide::kFront ? &oddImageFile : &evenImageFile;
  char *name = side == SheetSide::kFront ? g_odd_path : g_even_path;
  discard_side_file(dev, side);  // whatever an earlier sheet left on this side
  snprintf(name, sizeof g_odd_path, "%s", path);
  *stream = create_temp_file(path);
  return *stream != nullptr;
}

bool stream_failed(FILE *stream) {
  if (stream == nullptr) return false;
  bool flushed = fflush(stream) == 0;
  return !flushed || ferror(stream) != 0;
}

bool side_has_data(FILE *stream) {
  if (stream == nullptr) return false;
  fflush(stream);
  struct stat st;
  return fstat(fileno(stream), &st) == 0 && st.st_size > 0;
}

uint64_t side_bytes(FILE *stream) {
  if (stream == nullptr) return 0;
  fflush(stream);
  struct stat st;
  return fstat(fileno(stream), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool back_side_raw_pending() {
  return evenImageFile != nullptr && strcmp(g_even_path, kEvenImageRawPath) == 0;
}

void release_scan_data_files(ScanDevice *dev) {
  discard_sheet_files(dev);  // the side files and the back-side raw file
  discard_temp_file(dev, &dev->file_300_odd, kFile300OddPath);
  discard_temp_file(dev, &dev->file_300_even, kFile300EvenPath);
  discard_temp_file(dev, &dev->file_200, kFile200Path);
}

bool raw_block_fits(const ScanDevice *dev, uint32_t data_type, uint64_t data_bytes, int64_t rows,
                    int64_t width, size_t capacity) {
  if (rows < 0 || rows > INT32_MAX || width > INT32_MAX) return false;
  if (rows == 0) return true;  // nothing is formatted
  if (width < 1) return false;
  uint64_t bytes_per_pixel = dev->composition == 3 ? (data_type == e_xRGBPacked ? 4 : 3) : 1;
  uint64_t row_bytes = static_cast<uint64_t>(width) * bytes_per_pixel;
  if (row_bytes * static_cast<uint64_t>(rows) > data_bytes) return false;
  if (data_bytes > capacity) return false;
  if (dev->composition == 1) {
    uint64_t packed = (static_cast<uint64_t>(dev->para.pixels_per_line > 0 ? dev->para.pixels_per_line : 0) + 7) / 8;
    if (packed * static_cast<uint64_t>(rows) > capacity) return false;
  }
  return true;
}

extern "C" SANE_Status handle_scan_data(ScanDevice *dev, uint32_t byte_count) {
  DBG(4, "%s, length %d\n", "handle_scan_data", static_cast<int>(byte_count));
  if (dev == nullptr) return SANE_STATUS_INVAL;
  ScanDataHeader header{};
  uint64_t data_bytes = 0;
  SANE_Status status =
      scan_data_io::read_event_header(dev, byte_count, &header, &data_bytes, &totalRowsNum);
  if (status != SANE_STATUS_GOOD || data_bytes == 0) return status;  // a failure, or no data
  if (header.dataType != e_JPEG) return handle_raw_block(dev, header, data_bytes);
  if (!g_duplex) return handle_simplex_jpeg(dev, header, data_bytes);
  return handle_duplex_jpeg(dev, header, data_bytes);
}

extern "C" void jpegToRaw(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width, int64_t *height) {
  if (raw != nullptr) rewind(raw);
  if (dev == nullptr) {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    return;
  }
  jpeg_append_raw(dev, jpeg, raw, width, height, jpeg_decode_limits(dev));
}

void jpeg_append_raw(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width, int64_t *height,
                     const JpegLimits &limits) {
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (dev == nullptr || jpeg == nullptr || raw == nullptr) return;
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
    dev->state = status;
    return;
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
}
