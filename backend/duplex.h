// The end of an ADF duplex sheet (outside the 200 dpi path): the front side's JPEG decode and the
// back page built from the data held aside while the sheet was scanned.
#ifndef BACKEND_DUPLEX_H
#define BACKEND_DUPLEX_H

#include <stdint.h>

#include <sane/sane.h>

#include "support/export.h"

struct ScanDevice;

extern "C" {
// At e_EndPage of a duplex sheet, before the front page's fill: when the sheet came as JPEG,
// decodes the front side file into the current page buffer. Failures are stored in dev->state.
SANE_Status duplex_decode_front(ScanDevice *dev);

// After the front page is filled and complete: opens, queues and fills the back page
// (numbered scan_page_count + 1) from the back side's JPEG file or raw records; a sheet
// without back-side data gives a white back page. Failures are stored in dev->state.
SANE_Status duplex_back_page(ScanDevice *dev);
}

// The margin counters of a new page: rows done 0, bottom margin not reached, the top white rows
// for the job's source.
void reset_page_margins(ScanDevice *dev);

// Opens and queues the back page's buffer (number scan_page_count + 1) and counts it. Without a
// free or usable buffer: unlocks the scanner and stores SANE_STATUS_INVAL.
SANE_Status open_back_page(ScanDevice *dev);

// The end of the page being written: marks write_fifo complete (waking its reader). A page whose
// bytes could not all be written ends the job with SANE_STATUS_IO_ERROR first.
void complete_page(ScanDevice *dev);

// Appends `count` bytes of white (0x00 for lineart, 0xFF otherwise) to the device's write_fifo,
// in bounded pieces, counting them in total_size_from_scanner.
void fill_page_white(ScanDevice *dev, int64_t count);

#endif
