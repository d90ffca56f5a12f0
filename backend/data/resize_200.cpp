// 200 dpi pages: the scanner sends 300 dpi data, which is kept per side in a 300 dpi file and, at
// the page end, resized by nearest neighbour into the 200 dpi file that feeds the page.
#include "backend/data/resize_200.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <vector>

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/data/data_failure.h"
#include "backend/data/device_read.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_bounds.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/image/band_format.h"
#include "backend/pages/image_buffer.h"
#include "backend/pages/page_fifo.h"
#include "backend/pages/temp_file.h"
#include "backend/protocol/protocol.h"
#include "support/fd_io.h"

namespace resize_path {
// This path's own count of the rows received, for its debug lines.
int32_t totalRowsNum = 0;
}  // namespace resize_path

namespace {

using scan_data_io::end_job_failed;
using scan_data_io::RawBlockSink;
using scan_data_io::read_jpeg_bytes;
using scan_data_io::read_raw_block;
using scan_data_io::Unlock;

constexpr size_t kWriteBatchBytes = 65536;

// JPEG data that fails ends the job while the scanner is still in it, so the scanner is
// unlocked (unless memory ran short).
SANE_Status jpeg_failed(ScanDevice *dev, SANE_Status status) {
  return end_job_failed(dev, status, Unlock::kUnlessNoMemory);
}

// Raw data of one event: appended to the side's 300 dpi file; sides other than 0 and 1 dropped.
class File300Sink final : public RawBlockSink {
 public:
  bool checked_before_read() const override { return true; }
  // A colour block is converted in the block buffer: its rows of 4-byte pixels must fit there.
  bool fits(const ScanDevice *dev, const ScanDataHeader &header,
            uint64_t data_bytes) const override {
    return raw_block_fits(dev, header.dataType, data_bytes, header.rows,
                          header.pixels_per_row_padded, kImageBlockSize) &&
           static_cast<uint64_t>(header.pixels_per_row_padded) * 4 <= kImageBlockSize;
  }
  SANE_Status store(ScanDevice *dev, const ScanDataHeader &header, uint64_t data_bytes,
                    ImageBuffer &block) override {
    bool back = g_duplex && duplexScanParam == 1;
    bool front = duplexScanParam == 0 || (!g_duplex && duplexScanParam == 1);
    FILE *target = back ? dev->file_300_even : front ? dev->file_300_odd : nullptr;
    size_t stored = static_cast<size_t>(data_bytes);
    if (target != nullptr && dev->composition == kColourComposition &&
        header.pixels_per_row_padded > 0) {
      // The resize moves whole 3-byte pixels: colour is stored as packed red, green, blue.
      const int32_t width = static_cast<int32_t>(header.pixels_per_row_padded);
      const size_t delivered_row =
          size_t{header.pixels_per_row_padded} * (header.dataType == e_xRGBPacked ? 4 : 3);
      PackedRgbRows packed =
          convert_to_packed_rgb(dev, static_cast<int32_t>(header.dataType), width,
                                static_cast<int32_t>(data_bytes), block.get());
      if (!packed.converted) {
        block.release();
        DBG(1, "%s: no memory to convert a colour block\n", "handle_scan_data_300_to_200");
        return end_job_failed(dev, SANE_STATUS_NO_MEM);
      }
      if (static_cast<size_t>(packed.row_bytes) != delivered_row)
        stored = stored / delivered_row * static_cast<size_t>(packed.row_bytes);
    }
    if (target != nullptr) fwrite(block.get(), 1, stored, target);
    block.release();
    if (target != nullptr && ferror(target)) {
      DBG(1, "%s: cannot write the 300 dpi file\n", "handle_scan_data_300_to_200");
      return end_job_failed(dev, SANE_STATUS_IO_ERROR);
    }
    if (target == nullptr) {
      DBG(4, "%s: data of side %d dropped\n", "handle_scan_data_300_to_200", duplexScanParam);
      return SANE_STATUS_GOOD;
    }
    dev->data_type_300 = header.dataType;
    if (back) {
      dev->height_even += header.rows;
      dev->width_even = header.pixels_per_row_padded;
    } else {
      dev->height_odd += header.rows;
      dev->width_odd = header.pixels_per_row_padded;
    }
    return SANE_STATUS_GOOD;
  }
};

// JPEG data of one event. Simplex: the event is a complete image, decoded at once and its rows
// appended to the front 300 dpi file. Duplex: a side's stream may span events, so every event
// is appended to that side's file, decoded at the end of the page.
SANE_Status store_jpeg(ScanDevice *dev, uint64_t data_bytes) {
  int32_t side = duplexScanParam;
  bool keep = side == 0 || side == 1;
  if (keep && !g_duplex && !jpeg_bytes_fit(dev, 0, data_bytes))
    return jpeg_failed(dev, SANE_STATUS_IO_ERROR);
  ImageBuffer chunk(dev, kJpegChunkSize, Fill::kZeros);
  if (!chunk) return end_job_failed(dev, SANE_STATUS_NO_MEM);
  FILE *target = nullptr;
  char path[64] = "";
  bool simplex_file = false;
  if (keep) {
    dev->data_type_300 = e_JPEG;
    if (!g_duplex) {
      jpeg_page_path(dev->scan_page_count, path);
      target = create_temp_file(dev, path);
      simplex_file = true;
    } else {
      FILE **stream = side == 0 ? &oddImageFile : &evenImageFile;
      SheetSide which = side == 0 ? SheetSide::kFront : SheetSide::kBack;
      jpeg_page_path(dev->scan_page_count + side, path);
      if (*stream == nullptr) open_side_file(dev, which, path);
      target = *stream;
    }
    if (target == nullptr) {
      // Whatever blocked the creation is not this job's file: it is left alone.
      DBG(4, "oddImageFile or evenImageFile: open file error: %s!\n", path);
      chunk.release();
      return end_job_failed(dev, SANE_STATUS_INVAL);
    }
  }
  // A failed event leaves no JPEG data behind: neither the simplex image nor the sheet's sides.
  auto drop_jpeg_files = [&]() {
    if (simplex_file)
      discard_temp_file(dev, &target, path);
    else
      discard_sheet_files(dev);
  };
  if (!simplex_file && target != nullptr && !jpeg_bytes_fit(dev, side_bytes(target), data_bytes)) {
    chunk.release();
    drop_jpeg_files();
    return jpeg_failed(dev, SANE_STATUS_IO_ERROR);
  }
  const bool ok = read_jpeg_bytes(dev, data_bytes, chunk, target);
  chunk.release();
  if (!ok) {
    drop_jpeg_files();
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  if (stream_failed(target)) {
    DBG(1, "%s: cannot write %s\n", "handle_scan_data_300_to_200", path);
    drop_jpeg_files();
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  if (!simplex_file) return SANE_STATUS_GOOD;
  int64_t width = 0;
  int64_t height = 0;
  SANE_Status decoded = SANE_STATUS_GOOD;
  if (dev->file_300_odd != nullptr) {
    // The page's rows so far count against the height a page may have.
    JpegLimits limits = jpeg_decode_limits(dev);
    const int64_t rows_left = int64_t{limits.max_height} - dev->height_odd;
    limits.max_height = rows_left > 0 ? static_cast<uint32_t>(rows_left) : 0;
    fseeko(dev->file_300_odd, 0, SEEK_END);
    decoded = append_jpeg_as_raw_rows(dev, target, dev->file_300_odd, &width, &height, limits);
  }
  discard_temp_file(dev, &target, path);
  if (decoded != SANE_STATUS_GOOD) return jpeg_failed(dev, decoded);
  dev->height_odd += height;
  dev->width_odd = width;
  return SANE_STATUS_GOOD;
}

// Decodes a duplex side's JPEG file into its 300 dpi file and removes the JPEG file.
void decode_side(ScanDevice *dev, SheetSide side, FILE *raw, int64_t *width, int64_t *height) {
  FILE *jpeg = side == SheetSide::kFront ? oddImageFile : evenImageFile;
  DBG(4,
      side == SheetSide::kFront ? "%s: Libjpeg decompress(oddImageFile) ...\n"
                                : "%s: Libjpeg decompress(evenImageFile) ...\n",
      "handle_end_page_300_to_200");
  if (side_has_data(jpeg) && raw != nullptr) jpegToRaw(dev, jpeg, raw, width, height);
  discard_side_file(dev, side);
}

struct ResizeGeometry {
  uint64_t bpp;
  uint64_t out_width;
  uint64_t out_height;
};

ResizeGeometry geometry_of(const ScanDevice *dev) {
  ResizeGeometry g;
  g.bpp = dev->composition == kColourComposition ? 3 : 1;
  int32_t bpl = dev->para.bytes_per_line > 0 ? dev->para.bytes_per_line : 0;
  g.out_width = dev->composition == kLineartComposition ? static_cast<uint64_t>(bpl) * 8
                                                        : static_cast<uint64_t>(bpl) / g.bpp;
  g.out_height = dev->para.lines > 0 ? static_cast<uint64_t>(dev->para.lines) : 0;
  return g;
}

// Feeds the resized page from file_200 to the band formatter, kResizeBandRows rows at a time.
void feed_page(ScanDevice *dev, const ResizeGeometry &g, unsigned char *buffer) {
  uint64_t row_bytes = g.out_width * g.bpp;
  if (row_bytes == 0) return;
  uint64_t band_limit = kResizeBandRows;
  if (band_limit * row_bytes > kImageBlockSize) band_limit = kImageBlockSize / row_bytes;
  if (band_limit == 0) {
    DBG(1, "%s: a row of %llu bytes does not fit the band buffer\n", "handle_end_page_300_to_200",
        static_cast<unsigned long long>(row_bytes));
    return;
  }
  // Raw colour blocks were brought to packed red, green, blue as they were stored.
  const int32_t band_type = dev->composition == kColourComposition && dev->data_type_300 != e_JPEG
                                ? static_cast<int32_t>(e_RGBPacked)
                                : static_cast<int32_t>(dev->data_type_300);
  for (uint64_t done = 0; done < g.out_height;) {
    uint64_t rows = g.out_height - done < band_limit ? g.out_height - done : band_limit;
    size_t want = static_cast<size_t>(rows * row_bytes);
    size_t got = fread(buffer, 1, want, dev->file_200);
    if (got != want) {
      DBG(4, "*** Data Error: bytesRead != bytesToRead\n");
      memset(buffer + got, 0xFF, want - got);
    }
    format_scan_data(dev, band_type, static_cast<int32_t>(want), static_cast<int32_t>(rows),
                     static_cast<int32_t>(g.out_width), buffer);
    done += rows;
  }
}

// A page end that cannot go on releases the feed buffer and the job's files, unlocks the scanner
// and stores the failure.
void end_page_failed(ScanDevice *dev, SANE_Status status, ImageBuffer &feed) {
  feed.release();
  release_scan_data_files(dev);
  (void)end_job_failed(dev, status, Unlock::kYes);
}

void resize_file(FILE *in, FILE *out, uint64_t bpp, uint64_t in_width, uint64_t in_height,
                 uint64_t out_width, uint64_t out_height, ScanDevice *dev);

// One side of the sheet as a page of its own: its 300 dpi file and the size it holds.
struct SidePage {
  SheetSide side;
  FILE **file_300;
  const char *path_300;
  int64_t *width;
  int64_t *height;
};

SidePage side_page(ScanDevice *dev, SheetSide side) {
  if (side == SheetSide::kFront)
    return {side, &dev->file_300_odd, kFile300OddPath, &dev->width_odd, &dev->height_odd};
  return {side, &dev->file_300_even, kFile300EvenPath, &dev->width_even, &dev->height_even};
}

// The end of one side's page, the same steps for the front and the back: a duplex JPEG side is
// decoded into its 300 dpi file, which is resized into file_200 (made for the front, emptied for
// the back), fed to the page in bands through `feed` (taken at the first side that needs it),
// and the page completed and its 300 dpi file discarded. False when the page failed: the job's
// files are then released, the scanner unlocked and the failure stored; the back page, which
// this page end started, is completed first.
bool end_side_page(ScanDevice *dev, const SidePage &page, const ResizeGeometry &g,
                   ImageBuffer &feed) {
  const bool back = page.side == SheetSide::kBack;
  auto failed = [&](SANE_Status status) {
    if (back) complete_page(dev);
    end_page_failed(dev, status, feed);
    return false;
  };
  if (dev->data_type_300 == e_JPEG && g_duplex)
    decode_side(dev, page.side, *page.file_300, page.width, page.height);
  if (dev->state != SANE_STATUS_GOOD) return failed(dev->state);
  if (!back) {
    dev->file_200 = create_temp_file(dev, kFile200Path);
    if (dev->file_200 == nullptr) {
      DBG(4, "failed to create file (%s)\n", kFile200Path);
      return failed(SANE_STATUS_INVAL);
    }
  } else {
    fflush(dev->file_200);
    if (ftruncate(fileno(dev->file_200), 0) != 0)
      DBG(4, "%s: cannot empty %s\n", "handle_end_page_300_to_200", kFile200Path);
    rewind(dev->file_200);
  }
  resize_file(*page.file_300, dev->file_200, g.bpp, static_cast<uint64_t>(*page.width),
              static_cast<uint64_t>(*page.height), g.out_width, g.out_height, dev);
  if (stream_failed(*page.file_300) || stream_failed(dev->file_200)) {
    DBG(1, "%s: cannot write the page files\n", "handle_end_page_300_to_200");
    return failed(SANE_STATUS_IO_ERROR);
  }
  rewind(dev->file_200);
  if (!feed && !feed.allocate(kImageBlockSize, Fill::kAsTaken)) {
    DBG(4, "failed to malloc(%d)\n", static_cast<int>(kImageBlockSize));
    return failed(SANE_STATUS_NO_MEM);
  }
  feed_page(dev, g, feed.get());
  complete_page(dev);
  discard_temp_file(dev, page.file_300, page.path_300);
  return true;
}

}  // namespace

extern "C" SANE_Status handle_scan_data_300_to_200(ScanDevice *dev, uint32_t byte_count) {
  DBG(4, "%s, length %d\n", "handle_scan_data_300_to_200", static_cast<int>(byte_count));
  if (dev == nullptr) return SANE_STATUS_INVAL;
  ScanDataHeader header{};
  uint64_t data_bytes = 0;
  SANE_Status status = scan_data_io::read_event_header(dev, byte_count, &header, &data_bytes,
                                                       &resize_path::totalRowsNum);
  if (status != SANE_STATUS_GOOD || data_bytes == 0) return status;  // a failure, or no data
  if (header.dataType != e_JPEG) {
    File300Sink file_300;
    return read_raw_block(dev, "handle_scan_data_300_to_200", header, data_bytes, file_300);
  }
  return store_jpeg(dev, data_bytes);
}

extern "C" void handle_end_page_300_to_200(ScanDevice *dev) {
  if (dev == nullptr) return;
  if (dev->write_fifo == nullptr) {
    // An end of page without a page start: nothing to complete.
    release_scan_data_files(dev);
    return;
  }
  const ResizeGeometry g = geometry_of(dev);
  ImageBuffer feed(dev);
  if (!end_side_page(dev, side_page(dev, SheetSide::kFront), g, feed)) return;
  if (g_duplex) {
    if (start_back_page(dev) != SANE_STATUS_GOOD) {
      // start_back_page unlocked the scanner and stored the status.
      feed.release();
      release_scan_data_files(dev);
      return;
    }
    if (!end_side_page(dev, side_page(dev, SheetSide::kBack), g, feed)) return;
  }
  discard_temp_file(dev, &dev->file_200, kFile200Path);
  discard_sheet_files(dev);
  feed.release();
}

extern "C" void resizeRawFile(FILE *in, FILE *out, uint64_t bpp, uint64_t in_width,
                              uint64_t in_height, uint64_t out_width, uint64_t out_height) {
  resize_file(in, out, bpp, in_width, in_height, out_width, out_height, nullptr);
}

namespace {

// Image rows of the resize, white to begin with; a secure model's are overwritten, without audit
// lines, before they are given back. Taking them throws, so that a resize without its buffers
// writes nothing.
class ResizeRows {
 public:
  ResizeRows(ScanDevice *dev, size_t size) : rows_(dev, Clearing::kSilent) {
    if (!rows_.allocate(size, Fill::kAsTaken)) throw std::bad_alloc();
    memset(rows_.get(), 0xFF, size);
  }
  unsigned char *data() const { return rows_.get(); }

 private:
  ImageBuffer rows_;
};

// Whether the sizes and byte offsets of a resize fit 64 bits (the single-precision positions of
// sizes below 2^62 convert back to integers safely).
bool resize_fits(uint64_t bpp, uint64_t in_width, uint64_t in_height, uint64_t out_width) {
  constexpr uint64_t kLimit = uint64_t{1} << 62;
  uint64_t bytes = 0;
  return in_width < kLimit && in_height < kLimit && out_width < kLimit && bpp < kLimit &&
         !__builtin_mul_overflow(out_width, bpp, &bytes) && bytes < kLimit &&
         !__builtin_mul_overflow(in_width, bpp, &bytes) && bytes < kLimit &&
         !__builtin_mul_overflow(bytes, in_height, &bytes);
}

void resize_rows(FILE *in, FILE *out, uint64_t bpp, uint64_t in_width, uint64_t in_height,
                 uint64_t out_width, uint64_t out_height, ScanDevice *dev);

void resize_file(FILE *in, FILE *out, uint64_t bpp, uint64_t in_width, uint64_t in_height,
                 uint64_t out_width, uint64_t out_height, ScanDevice *dev) {
  if (out == nullptr) return;
  rewind(out);
  DBG(1, "inWidth = %lu, inHeight = %lu\n", static_cast<unsigned long>(in_width),
      static_cast<unsigned long>(in_height));
  DBG(1, "outWidth = %lu, outHeight = %lu\n", static_cast<unsigned long>(out_width),
      static_cast<unsigned long>(out_height));
  if (out_width == 0 || out_height == 0 || bpp == 0) {
    fflush(out);
    return;
  }
  if (!resize_fits(bpp, in_width, in_height, out_width)) {
    DBG(1, "%s: sizes too large for the row buffers, nothing written\n", "resizeRawFile");
    fflush(out);
    return;
  }
  // Every buffer is taken before the first row is written: a failure writes nothing.
  try {
    resize_rows(in, out, bpp, in_width, in_height, out_width, out_height, dev);
  } catch (const std::exception &e) {
    DBG(1, "%s: cannot take the row buffers (%s), nothing written\n", "resizeRawFile", e.what());
  } catch (...) {
    DBG(1, "%s: resize failed, nothing written\n", "resizeRawFile");
  }
  fflush(out);
}

// Reads `size` bytes at `offset` of the input; bytes past its end are white.
void read_span(FILE *in, int fd, uint64_t offset, unsigned char *span, size_t size) {
  size_t got = 0;
  if (fd >= 0) {
    got = pread_full(fd, span, size, static_cast<off_t>(offset));
  } else if (in != nullptr && fseeko(in, static_cast<off_t>(offset), SEEK_SET) == 0) {
    got = fread(span, 1, size, in);
  }
  memset(span + got, 0xFF, size - got);
}

// Three-byte pixels move as four-byte words; the fourth byte is overwritten by the next pixel
// (span and row carry one byte of slack for the last one).
void gather3(const unsigned char *span, const std::vector<uint64_t> &source_offset,
             unsigned char *row) {
  for (uint64_t offset : source_offset) {
    uint32_t pixel;
    memcpy(&pixel, span + offset, sizeof pixel);
    memcpy(row, &pixel, sizeof pixel);
    row += 3;
  }
}

void gather1(const unsigned char *span, const std::vector<uint64_t> &source_offset,
             unsigned char *row) {
  for (uint64_t offset : source_offset) *row++ = span[offset];
}

void resize_rows(FILE *in, FILE *out, uint64_t bpp, uint64_t in_width, uint64_t in_height,
                 uint64_t out_width, uint64_t out_height, ScanDevice *dev) {
  const float xs = static_cast<float>(in_width) / static_cast<float>(out_width);
  const float ys = static_cast<float>(in_height) / static_cast<float>(out_height);
  // The byte offset in a source row of every output column; a row reads one span covering all
  // of them (columns never decrease), and an output row whose source row is the previous one's
  // is written again without reading.
  std::vector<uint64_t> source_offset(out_width);
  for (uint64_t x = 0; x < out_width; ++x)
    source_offset[x] = static_cast<uint64_t>(static_cast<float>(x) * xs) * bpp;
  const size_t span_size = source_offset[out_width - 1] + bpp;
  ResizeRows span(dev, span_size + 1);
  // Output rows are gathered into a batch of a few rows and written together.
  const size_t out_row_bytes = out_width * bpp;
  const size_t batch_rows =
      out_row_bytes >= kWriteBatchBytes ? 1 : kWriteBatchBytes / out_row_bytes;
  ResizeRows batch(dev, batch_rows * out_row_bytes + 1);
  size_t batched = 0;
  unsigned char *row = batch.data();
  // Written data may still sit in the stream's buffer; positioned reads then go to the file.
  int fd = -1;
  if (in != nullptr && fflush(in) == 0) fd = fileno(in);
  bool have_row = false;
  uint64_t last_sy = 0;
  for (uint64_t y = 0; y < out_height; ++y) {
    uint64_t sy = static_cast<uint64_t>(static_cast<float>(y) * ys);
    if (!have_row || sy != last_sy) {
      if (in == nullptr)
        memset(span.data(), 0xFF, span_size);
      else
        read_span(in, fd, sy * in_width * bpp, span.data(), span_size);
      unsigned char *target = batch.data() + batched * out_row_bytes;
      if (bpp == 3)
        gather3(span.data(), source_offset, target);
      else if (bpp == 1)
        gather1(span.data(), source_offset, target);
      else
        for (uint64_t x = 0; x < out_width; ++x)
          memcpy(target + x * bpp, span.data() + source_offset[x], bpp);
      row = target;
      have_row = true;
      last_sy = sy;
    } else if (row != batch.data() + batched * out_row_bytes) {
      memcpy(batch.data() + batched * out_row_bytes, row, out_row_bytes);
      row = batch.data() + batched * out_row_bytes;
    }
    if (++batched == batch_rows) {
      fwrite(batch.data(), 1, batched * out_row_bytes, out);
      // The last row gathered stays available for a repeat at the batch's start.
      memmove(batch.data(), row, out_row_bytes);
      row = batch.data();
      batched = 0;
    }
  }
  if (batched > 0) fwrite(batch.data(), 1, batched * out_row_bytes, out);
}

}  // namespace
