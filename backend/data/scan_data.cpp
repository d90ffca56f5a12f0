// The data events of a job at the scanner's own resolution: raw blocks go to the page at once
// (a duplex back side is held as records until the page end), JPEG pages are decoded whole.
#include "backend/data/scan_data.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/core/wire_types.h"
#include "backend/data/data_failure.h"
#include "backend/data/device_read.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_bounds.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/sheet.h"
#include "backend/image/band_format.h"
#include "backend/pages/image_buffer.h"
#include "backend/pages/temp_file.h"
#include "backend/protocol/protocol.h"

extern "C" {
int32_t totalRowsNum = 0;
}

namespace {

using scan_data_io::end_job_failed;
using scan_data_io::RawBlockSink;
using scan_data_io::read_jpeg_bytes;
using scan_data_io::read_raw_block;
using scan_data_io::Unlock;

// JPEG data beyond what the page can hold ends the job. The scanner is still in the job, so it
// is unlocked.
SANE_Status refuse_jpeg_data(ScanDevice *dev) {
  return end_job_failed(dev, SANE_STATUS_IO_ERROR, Unlock::kYes);
}

// A raw block of the 300 dpi path: the back side of a duplex sheet is held aside as records in
// evenImageFile until the page end; every other block goes to the page at once.
class PageSink final : public RawBlockSink {
 public:
  bool checked_before_read() const override { return false; }
  bool fits(const ScanDevice *dev, const ScanDataHeader &header,
            uint64_t data_bytes) const override {
    return raw_block_fits(dev, header.dataType, data_bytes, header.rows,
                          header.pixels_per_row_padded, kImageBlockSize);
  }
  SANE_Status store(ScanDevice *dev, const ScanDataHeader &header, uint64_t data_bytes,
                    ImageBuffer &block) override {
    if (g_duplex && duplexScanParam == 1) return hold_back_side(dev, header, data_bytes, block);
    if (header.rows > 0)
      format_scan_data(dev, static_cast<int32_t>(header.dataType), static_cast<int32_t>(data_bytes),
                       static_cast<int32_t>(header.rows),
                       static_cast<int32_t>(header.pixels_per_row_padded), block.get());
    return SANE_STATUS_GOOD;
  }

 private:
  static SANE_Status hold_back_side(ScanDevice *dev, const ScanDataHeader &header,
                                    uint64_t data_bytes, ImageBuffer &block) {
    if (g_jpeg_duplex) {
      // The sheet's back side already streams as JPEG into evenImageFile.
      DBG(1, "%s: raw back-side block in a JPEG sheet\n", "handle_scan_data");
      return end_job_failed(dev, SANE_STATUS_IO_ERROR);
    }
    if (g_duplex_first) {
      if (!open_side_file(dev, SheetSide::kBack, kEvenImageRawPath)) {
        DBG(4, "in_file: open file error: %s!\n", kEvenImageRawPath);
        return end_job_failed(dev, SANE_STATUS_INVAL);
      }
      g_duplex_first = 0;
    }
    if (evenImageFile == nullptr) {
      DBG(1, "%s: no back-side file open\n", "handle_scan_data");
      return end_job_failed(dev, SANE_STATUS_IO_ERROR);
    }
    DBG(4, "fwrite data into evenImageFile\n");
    EvenImageRecord record{data_bytes, header.dataType, header.rows, header.pixels_per_row_padded};
    if (fwrite(&record, sizeof record, 1, evenImageFile) != 1 ||
        fwrite(block.get(), 1, static_cast<size_t>(data_bytes), evenImageFile) != data_bytes) {
      DBG(1, "%s: cannot write %s\n", "handle_scan_data", kEvenImageRawPath);
      discard_side_file(dev, SheetSide::kBack);
      return end_job_failed(dev, SANE_STATUS_IO_ERROR);
    }
    return SANE_STATUS_GOOD;
  }
};

SANE_Status handle_simplex_jpeg(ScanDevice *dev, const ScanDataHeader &header,
                                uint64_t data_bytes) {
  // The event is the page's JPEG image, all of it in one file.
  if (!jpeg_bytes_fit(dev, 0, data_bytes)) return refuse_jpeg_data(dev);
  char path[64];
  jpeg_page_path(dev->scan_page_count, path);
  FILE *file = create_temp_file(dev, path);
  if (file == nullptr) {
    // Whatever blocked the creation is not this job's file: it is left alone.
    DBG(4, "in_file: open file error: %s!\n", path);
    return end_job_failed(dev, SANE_STATUS_INVAL);
  }
  // The file lives only during this event.
  auto drop_file = [&]() { discard_temp_file(dev, &file, path); };
  {
    ImageBuffer chunk(dev, kJpegChunkSize, Fill::kZeros);
    if (!chunk) {
      drop_file();
      return end_job_failed(dev, SANE_STATUS_NO_MEM);
    }
    if (!read_jpeg_bytes(dev, data_bytes, chunk, file)) {
      chunk.release();  // the chunk's lines, then the file's
      drop_file();
      return end_job_failed(dev, SANE_STATUS_IO_ERROR);
    }
    // The event's one block buffer becomes the band buffer below: its release is audited once,
    // as the band's.
    chunk.release_silently();
  }
  if (stream_failed(file)) {
    DBG(1, "%s: cannot write %s\n", "handle_scan_data", path);
    drop_file();
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  DBG(4, "%s: Libjpeg decompress ...\n", "handle_scan_data");
  SANE_Status status;
  {
    JpegPageDecoder decoder(dev, static_cast<int32_t>(header.pixels_per_row_padded), nullptr);
    status = decoder.decode(file);
    // The file goes before the decoder's band buffer is released.
    drop_file();
  }
  if (status == SANE_STATUS_GOOD) return SANE_STATUS_GOOD;
  // An image that cannot be decoded ends the job while the scanner is still in it: release it,
  // as a failed page end does.
  return end_job_failed(dev, status, Unlock::kUnlessNoMemory);
}

SANE_Status handle_duplex_jpeg(ScanDevice *dev, const ScanDataHeader &header, uint64_t data_bytes) {
  if (!g_duplex_first && !g_jpeg_duplex) {
    // Back-side raw records of this sheet sit in evenImageFile.
    DBG(1, "%s: JPEG block in a raw duplex sheet\n", "handle_scan_data");
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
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
      return end_job_failed(dev, SANE_STATUS_INVAL);
    }
  }
  int32_t side = duplexScanParam;
  FILE *side_file = side == 0 ? oddImageFile : side == 1 ? evenImageFile : nullptr;
  if (side_file != nullptr && !jpeg_bytes_fit(dev, side_bytes(side_file), data_bytes)) {
    discard_sheet_files(dev);
    return refuse_jpeg_data(dev);
  }
  ImageBuffer chunk(dev, kJpegChunkSize, Fill::kZeros);
  if (!chunk) {
    discard_sheet_files(dev);
    return end_job_failed(dev, SANE_STATUS_NO_MEM);
  }
  if (!read_jpeg_bytes(dev, data_bytes, chunk, side_file)) {
    discard_sheet_files(dev);
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  if (stream_failed(oddImageFile) || stream_failed(evenImageFile)) {
    DBG(1, "%s: cannot write the side files\n", "handle_scan_data");
    discard_sheet_files(dev);
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  return SANE_STATUS_GOOD;
}

}  // namespace

bool raw_block_fits(const ScanDevice *dev, uint32_t data_type, uint64_t data_bytes, int64_t rows,
                    int64_t width, size_t capacity) {
  if (rows < 0 || rows > INT32_MAX || width > INT32_MAX) return false;
  if (rows == 0) return true;  // nothing is formatted
  if (width < 1) return false;
  uint64_t bytes_per_pixel =
      dev->composition == kColourComposition ? (data_type == e_xRGBPacked ? 4 : 3) : 1;
  uint64_t row_bytes = static_cast<uint64_t>(width) * bytes_per_pixel;
  if (row_bytes * static_cast<uint64_t>(rows) > data_bytes) return false;
  if (data_bytes > capacity) return false;
  if (dev->composition == kLineartComposition) {
    uint64_t packed =
        (static_cast<uint64_t>(dev->para.pixels_per_line > 0 ? dev->para.pixels_per_line : 0) + 7) /
        8;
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
  if (header.dataType != e_JPEG) {
    PageSink page;
    return read_raw_block(dev, "handle_scan_data", header, data_bytes, page);
  }
  if (!g_duplex) return handle_simplex_jpeg(dev, header, data_bytes);
  return handle_duplex_jpeg(dev, header, data_bytes);
}
