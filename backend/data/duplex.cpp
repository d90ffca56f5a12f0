// The end of a duplex sheet on the 300 dpi path: the front side's JPEG file decoded into its
// page, then the back page built from what was held aside for it (a JPEG file or raw records).
#include "backend/data/duplex.h"

#include <string.h>

#include "backend/core/debug.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/data/data_failure.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/image/band_format.h"
#include "backend/pages/image_buffer.h"
#include "backend/protocol/protocol.h"

namespace {

using scan_data_io::end_job_failed;
using scan_data_io::Unlock;

// Replays the back-side records of this sheet, in the order written, one band each.
SANE_Status replay_back_side(ScanDevice *dev) {
  FILE *records = evenImageFile;
  if (stream_failed(records)) {
    DBG(1, "%s: cannot write %s\n", "duplex_back_page", kEvenImageRawPath);
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  rewind(records);
  ImageBuffer buffer(dev, kImageBlockSize, Fill::kAsTaken);
  if (!buffer) return end_job_failed(dev, SANE_STATUS_NO_MEM);
  EvenImageRecord record;
  while (fread(&record, sizeof record, 1, records) == 1) {
    // The writer checked each block; a record that does not fit ends the replay all the same.
    if (record.numofData > kImageBlockSize ||
        fread(buffer.get(), 1, static_cast<size_t>(record.numofData), records) !=
            record.numofData ||
        !raw_block_fits(dev, record.dataType, record.numofData, record.rows,
                        record.pixels_per_row_padded, kImageBlockSize)) {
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
                       static_cast<int32_t>(record.pixels_per_row_padded), buffer.get());
  }
  return SANE_STATUS_GOOD;
}

}  // namespace

extern "C" SANE_Status duplex_decode_front(ScanDevice *dev) {
  if (dev == nullptr) return SANE_STATUS_INVAL;
  if (!g_jpeg_duplex) return SANE_STATUS_GOOD;
  DBG(4, "%s: libjpeg decompress(oddImageFile) ...\n", "reader_process");
  SANE_Status status = SANE_STATUS_GOOD;
  if (side_has_data(oddImageFile))
    status = JpegPageDecoder(dev, g_jpeg_ppr, "Odd").decode(oddImageFile);
  discard_side_file(dev, SheetSide::kFront);
  // A side that cannot be decoded ends the job while the scanner is still in it.
  if (status != SANE_STATUS_GOOD) end_job_failed(dev, status, Unlock::kUnlessNoMemory);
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
  SANE_Status status = start_back_page(dev);
  if (status != SANE_STATUS_GOOD) {
    discard_sheet_files(dev);
    return status;
  }
  if (jpeg_sheet) {
    DBG(4, "%s: libjpeg decompress(evenImageFile) ...\n", "reader_process");
    if (side_has_data(evenImageFile))
      status = JpegPageDecoder(dev, g_jpeg_ppr, "Even").decode(evenImageFile);
  } else if (raw_records) {
    status = replay_back_side(dev);
  }
  discard_sheet_files(dev);
  DBG(4, "end even Page\n");
  if (status == SANE_STATUS_GOOD) fill_missing_bytes(dev);
  // A side that cannot be decoded, or records that cannot be replayed, end the job while the
  // scanner is still in it.
  if (status != SANE_STATUS_GOOD) end_job_failed(dev, status, Unlock::kUnlessNoMemory);
  complete_page(dev);
  return status;
}
