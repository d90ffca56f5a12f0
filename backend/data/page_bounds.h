// The start and the end of a page, front or back: the margins of a new page, its page buffer
// (opened, queued and only then counted), the 300 dpi files of a 200 dpi job, the white fill of
// a page's missing bytes and its completion. Used by the scan job thread at the scanner's page
// start and end, by the duplex step for a sheet's back page and by the 200 dpi path.
#ifndef BACKEND_DATA_PAGE_BOUNDS_H
#define BACKEND_DATA_PAGE_BOUNDS_H

#include <stdint.h>

#include <sane/sane.h>

struct ScanDevice;

// The margin counters of a new page: rows done 0, bottom margin not reached, the top white rows
// for the job's source.
void reset_page_margins(ScanDevice *dev);

// The scanner's page start: margins, the page buffer (numbered scan_page_count + 1), the sheet's
// flags and, on the 200 dpi path, the 300 dpi files of the page. False when the page cannot be
// started (no buffer free or usable, a file that cannot be created).
bool start_page(ScanDevice *dev);

// The back page of a duplex sheet: margins and a page buffer of its own, numbered one above the
// front page. Without one: the scanner is unlocked and the job ends with SANE_STATUS_INVAL.
SANE_Status start_back_page(ScanDevice *dev);

// Appends `count` bytes of white (0x00 for lineart, 0xFF otherwise) to the device's write_fifo,
// in bounded pieces, counting them in total_size_from_scanner.
void fill_page_white(ScanDevice *dev, int64_t count);

// The end-of-page fill: the bytes the page still lacks of page_size, in white, unless the job is
// being cancelled.
void fill_missing_bytes(ScanDevice *dev);

// The end of the page being written: marks write_fifo complete (waking its reader). A page whose
// bytes could not all be written ends the job with SANE_STATUS_IO_ERROR first.
void complete_page(ScanDevice *dev);

#endif
