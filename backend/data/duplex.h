// The end of an ADF duplex sheet (outside the 200 dpi path): the front side's JPEG decode and the
// back page built from the data held aside while the sheet was scanned.
#ifndef BACKEND_DATA_DUPLEX_H
#define BACKEND_DATA_DUPLEX_H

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

#endif
