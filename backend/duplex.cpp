#include "backend/duplex.h"

#include <stdlib.h>
#include <string.h>

#include "backend/band_format.h"
#include "backend/device_read.h"
#include "backend/page_fifo.h"
#include "backend/protocol.h"
#include "backend/scan_data.h"
#include "backend/scan_device.h"
#include "backend/secure.h"
#include "backend/tone_margin.h"
#include "support/debug.h"

namespace {

using scan_data_io::fail;

constexpr size_t kFillPiece = 1048576;

// Replays the back-side records of this sheet, in the order written, one band each.
SANE_Status replay_back_side(ScanDevice *dev) {
  FILE *records = evenImageFile;
  if (stream_failed(records)) {
    DBG(1, "%s: cannot write %s\n", "duplex_back_page", kEvenImageRawPath);
    return fail(dev, SANE_STATUS_IO_ERROR);
  }
  rewind(records);
  unsigned char *buffer = static_cast<unsigned char *>(malloc(kScanBlockSize));
  if (buffer == nullptr) {
    return fail(dev, SANE_STATUS_NO_MEM);
  }
  EvenImageRecord record;
  while (fread(&record, sizeof record, 1, records) == 1) {
    // The writer checked each block; a record that does not fit ends the replay all the same.
    if (record.numofData > kScanBlockSize ||
        fread(buffer, 1, static_cast<size_t>(record.numofData), records) != record.numofData ||
        !raw_block_fits(dev, record.dataType, record.numofData, record.rows,
                        record.pixels_per_row_padded, kScanBlockSize)) {
      DBG(1, "%s: damaged back-side record, replay stops\n", "duplex_back_page");
      break;
    }
    DBG(4,
        "read from evenFilePath:numofData = %d,dataType = %d,rows = %d, pixels_per_row_padded = "
        "%d\n",
        static_cast<int>(record.numofData), static_cast<int>(record.dataType),
        static_cast<int>(record.rows), static_cast<int>(record.pixels_per_row_padded));
    if (record.rows > 0)
      format_scan_data(dev, static_cast<int32_t>(record.dataType),
                       static_cast<int32_t>(record.numofData), static_cast<int32_t>(record.rows),
                       static_cast<int32_t>(record.pixels_per_row_padded), buffer);
  }
  secure_free(dev, buffer, kScanBlockSize);
  return SANE_STATUS_GOOD;
}

// A side that cannot be decoded, or records that cannot be replayed, end the job while the
// scanner is still in it: the scanner is released, as on the other failed page ends. Memory
// that cannot be had leaves it as it is.
void fail_sheet(ScanDevice *dev, SANE_Status status) {
  if (status != SANE_STATUS_NO_MEM) dev_unlock_scan(dev);
  dev->state = status;
}

}  // namespace

void reset_page_margins(ScanDevice *dev) {
  g_rows_done = 0;
  g_bottom_margin_done = 0;
  int32_t source = dev->doc_source & 0xff00;
  bool feeder = source == 0x200 || source == 0x400;
  if (feeder && g_adf_present == 1)
    white_lines_top = static_cast<int32_t>(dev->resolution * 2.5 / 25.4);
  else if (dev->win_off_y == 0)
    white_lines_top = static_cast<int32_t>(2.0 * dev->resolution / 25.4);
}

SANE_Status open_back_page(ScanDevice *dev) {
  PageFifo *fifo = get_available_fifo(dev);
  if (fifo == nullptr || fifo_init(fifo, dev->scan_page_count + 1) == 0) {
    dev_unlock_scan(dev);
    dev->state = SANE_STATUS_INVAL;
    return SANE_STATUS_INVAL;
  }
  dev->write_fifo = fifo;
  if (enqueue(g_file_queue, fifo) == 0) {
    fifo_destroy(dev, fifo);
    dev->write_fifo = nullptr;
    dev_unlock_scan(dev);
    dev->state = SANE_STATUS_INVAL;
    return SANE_STATUS_INVAL;
  }
  dev->scan_page_count = dev->scan_page_count + 1;
  dev->total_size_from_scanner = 0;
  DBG(4, "start even page: scanning: %d, reading: %d\n", dev->scan_page_count.load(),
      dev->read_page_no.load());
  return SANE_STATUS_GOOD;
}

void complete_page(ScanDevice *dev) {
  PageFifo *page = dev->write_fifo;
  if (page == nullptr) return;
  if (page->write_failed && dev->state == SANE_STATUS_GOOD) dev->state = SANE_STATUS_IO_ERROR;
  fifo_mark_complete(page);
}

void fill_page_white(ScanDevice *dev, int64_t count) {
  if (count <= 0 || dev->write_fifo == nullptr) return;
  size_t piece = count < static_cast<int64_t>(kFillPiece) ? static_cast<size_t>(count) : kFillPiece;
  unsigned char *fill = static_cast<unsigned char *>(malloc(piece));
  if (fill == nullptr) return;  // the page stays short; it is still completed
  memset(fill, dev->composition == 1 ? 0x00 : 0xFF, piece);
  while (count > 0) {
    size_t n = count < static_cast<int64_t>(piece) ? static_cast<size_t>(count) : piece;
    fifo_write(dev->write_fifo, fill, static_cast<int32_t>(n));
    dev->total_size_from_scanner += static_cast<int32_t>(n);
    count -= static_cast<int64_t>(n);
  }
  secure_free(dev, fill, piece);
}

extern "C" SANE_Status duplex_decode_front(ScanDevice *dev) {
  if (dev == nullptr) return SANE_STATUS_INVAL;
  if (!g_jpeg_duplex) return SANE_STATUS_GOOD;
  DBG(4, "%s: libjpeg decompress(oddImageFile) ...\n", "reader_process");
  SANE_Status status = SANE_STATUS_GOOD;
  if (side_has_data(oddImageFile)) status = decode_jpeg_to_page(dev, oddImageFile, g_jpeg_ppr, "Odd");
  discard_side_file(dev, SheetSide::kFront);
  if (status != SANE_STATUS_GOOD) fail_sheet(dev, status);
  return status;
}

extern "C" SANE_Status duplex_back_page(ScanDevice *dev) {
  if (dev == nullptr) return SANE_STATUS_INVAL;
  if (dev->state != SANE_STATUS_GOOD) {
    discard_sheet_files(dev);
    return dev->state;
  }
  // Back data of this sheet only: an earlier sheet's file was removed after its own back page.
  bool jpeg_sheet = g_jpeg_duplex != 0;
  bool raw_records = !jpeg_sheet && back_side_raw_pending();
  reset_page_margins(dev);
  SANE_Status status = open_back_page(dev);
  if (status != SANE_STATUS_GOOD) {
    discard_sheet_files(dev);
    return status;
  }
  if (jpeg_sheet) {
    DBG(4, "%s: libjpeg decompress(evenImageFile) ...\n", "reader_process");
    if (side_has_data(evenImageFile)) status = decode_jpeg_to_page(dev, evenImageFile, g_jpeg_ppr, "Even");
  } else if (raw_records) {
    status = replay_back_side(dev);
  }
  discard_sheet_files(dev);
  DBG(4, "end even Page\n");
  if (status == SANE_STATUS_GOOD && !dev->cancel_started) {
    int64_t missing = static_cast<int64_t>(dev->page_size) - dev->total_size_from_scanner;
    if (missing > 0) {
      DBG(4, "before fill , dev->total_size_from_scanner = %d \n", dev->total_size_from_scanner);
      fill_page_white(dev, missing);
      DBG(4, "after filled , dev->total_size_from_scanner = %d \n", dev->total_size_from_scanner);
    }
  }
  if (status != SANE_STATUS_GOOD) fail_sheet(dev, status);
  complete_page(dev);
  return status;
}
