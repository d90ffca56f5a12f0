// The start and the end of a page.
#include "backend/data/page_bounds.h"

#include <string.h>

#include "backend/core/composition.h"
#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/core/wire_types.h"
#include "backend/data/data_failure.h"
#include "backend/data/job_files.h"
#include "backend/data/sheet.h"
#include "backend/image/tone_margin.h"
#include "backend/pages/image_buffer.h"
#include "backend/pages/page_fifo.h"
#include "backend/pages/temp_file.h"
#include "backend/protocol/protocol.h"

namespace {

constexpr size_t kFillPiece = 1048576;

// Opens, queues and counts the buffer of a new page: the read side, which waits for the count,
// then finds the buffer queued. False without a free or usable buffer (none is left taken).
bool open_page(ScanDevice *dev) {
  PageFifo *fifo = get_available_fifo(dev);
  if (fifo == nullptr) return false;
  if (fifo_init(fifo, dev->scan_page_count + 1) == 0 || enqueue(g_file_queue, fifo) == 0) {
    // Give the slot back so that a failed page start does not shrink the pool for later jobs.
    fifo_destroy(dev, fifo);
    dev->write_fifo = nullptr;
    return false;
  }
  dev->write_fifo = fifo;
  dev->total_size_from_scanner = 0;
  dev->scan_page_count = dev->scan_page_count + 1;
  return true;
}

// The 300 dpi files of a 200 dpi page, one per side of the job.
bool create_300_dpi_files(ScanDevice *dev) {
  dev->data_type_300 = e_RGBPacked;  // a page without data keeps nothing of the page before
  struct Side {
    FILE **file;
    const char *path;
    int64_t *height;
    int64_t *width;
  };
  const Side sides[] = {
      {&dev->file_300_odd, kFile300OddPath, &dev->height_odd, &dev->width_odd},
      {&dev->file_300_even, kFile300EvenPath, &dev->height_even, &dev->width_even}};
  for (int i = 0; i < (g_duplex ? 2 : 1); ++i) {
    discard_temp_file(dev, sides[i].file, sides[i].path);  // one an earlier page left open
    *sides[i].file = create_temp_file(dev, sides[i].path);
    if (*sides[i].file == nullptr) {
      DBG(4, "failed to create file (%s)\n", sides[i].path);
      return false;
    }
    *sides[i].height = 0;
    *sides[i].width = 0;
  }
  return true;
}

}  // namespace

void reset_page_margins(ScanDevice *dev) {
  g_rows_done = 0;
  g_bottom_margin_done = 0;
  if (is_feeder_source(dev->doc_source) && g_adf_present == 1)
    white_lines_top = static_cast<int32_t>(dev->resolution * 2.5 / 25.4);
  else if (dev->win_off_y == 0)
    white_lines_top = static_cast<int32_t>(2.0 * dev->resolution / 25.4);
}

bool start_page(ScanDevice *dev) {
  DBG(4, "Start Page\n");
  reset_page_margins(dev);
  if (!open_page(dev)) return false;
  DBG(4, "start page: scanning: %d, reading: %d\n", static_cast<int>(dev->scan_page_count),
      static_cast<int>(dev->read_page_no));
  if (g_duplex) g_duplex_first = 1;
  g_jpeg_duplex = 0;
  return dev->resolution != 200 || create_300_dpi_files(dev);
}

SANE_Status start_back_page(ScanDevice *dev) {
  reset_page_margins(dev);
  if (!open_page(dev)) {
    (void)scan_data_io::end_job_failed(dev, SANE_STATUS_INVAL, scan_data_io::Unlock::kYes);
    return SANE_STATUS_INVAL;
  }
  DBG(4, "start even page: scanning: %d, reading: %d\n", static_cast<int>(dev->scan_page_count),
      static_cast<int>(dev->read_page_no));
  return SANE_STATUS_GOOD;
}

void fill_page_white(ScanDevice *dev, int64_t count) {
  if (count <= 0 || dev->write_fifo == nullptr) return;
  size_t piece = count < static_cast<int64_t>(kFillPiece) ? static_cast<size_t>(count) : kFillPiece;
  ImageBuffer fill(dev, piece, Fill::kAsTaken);
  if (!fill) return;  // the page stays short; it is still completed
  // The piece only keeps memory bounded: the audit shows the whole fill, one buffer of its size.
  fill.audit_as(static_cast<size_t>(count));
  memset(fill.get(), dev->composition == kLineartComposition ? 0x00 : 0xFF, piece);
  while (count > 0) {
    size_t n = count < static_cast<int64_t>(piece) ? static_cast<size_t>(count) : piece;
    fifo_write(dev->write_fifo, fill.get(), static_cast<int32_t>(n));
    dev->total_size_from_scanner += static_cast<int32_t>(n);
    count -= static_cast<int64_t>(n);
  }
}

void fill_missing_bytes(ScanDevice *dev) {
  const int64_t missing = int64_t{dev->page_size} - dev->total_size_from_scanner;
  if (missing <= 0 || dev->cancel_started) return;
  DBG(4, "before fill , dev->total_size_from_scanner = %d \n", dev->total_size_from_scanner);
  fill_page_white(dev, missing);
  DBG(4, "after filled , dev->total_size_from_scanner = %d \n", dev->total_size_from_scanner);
}

void complete_page(ScanDevice *dev) {
  PageFifo *page = dev->write_fifo;
  if (page == nullptr) return;
  if (page->write_failed && dev->state == SANE_STATUS_GOOD)
    (void)scan_data_io::end_job_failed(dev, SANE_STATUS_IO_ERROR);
  fifo_mark_complete(page);
}
