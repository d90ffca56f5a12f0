// The current sheet of a job: whether the job is duplex, the side of the current data event, the
// sheet's flags, and the side files that hold what arrives for a side until the page end: the
// back side's raw records, or each side's JPEG stream.
#ifndef BACKEND_DATA_SHEET_H
#define BACKEND_DATA_SHEET_H

#include <stdint.h>
#include <stdio.h>

#include "backend/core/feeder_state.h"  // g_duplex, g_adf_present: the job's feeder state
#include "support/export.h"

struct ScanDevice;

// Head of one back-side record in the back-side raw file, host byte order, no padding; the
// block's numofData data bytes follow it.
struct __attribute__((packed)) EvenImageRecord {
  uint64_t numofData;
  uint32_t dataType;
  uint32_t rows;
  uint32_t pixels_per_row_padded;
};
static_assert(sizeof(EvenImageRecord) == 20, "the record head is 20 bytes");

extern "C" {
// Process-wide state of the running job, set by the scan job thread (one job per process).
SANE_EXPORT extern int32_t duplexScanParam;  // side of the current data event: 0 front, 1 back
SANE_EXPORT extern int32_t g_duplex_first;   // set at every duplex page start
SANE_EXPORT extern int32_t g_jpeg_duplex;    // this duplex sheet arrives as JPEG
SANE_EXPORT extern int32_t g_jpeg_ppr;       // pixels_per_row_padded of the duplex JPEG sheet
SANE_EXPORT extern FILE *oddImageFile;       // front side file of the current sheet
SANE_EXPORT extern FILE *evenImageFile;      // back side file of the current sheet
}

// The JPEG page file name for a page number: "/tmp/com.xelu_printer.<n>.jpeg".
void jpeg_page_path(int32_t page_no, char out[64]);

// Side files of the current duplex sheet (oddImageFile, evenImageFile): the file the stream
// holds is removed through discard_temp_file, the stream cleared.
enum class SheetSide { kFront, kBack };
void discard_side_file(ScanDevice *dev, SheetSide side);
// Both side files of the current sheet.
void discard_sheet_files(ScanDevice *dev);
// Creates a side's file afresh into its stream (an open stream of that side is closed first).
bool open_side_file(ScanDevice *dev, SheetSide side, const char *path);

// Whether a side's stream holds any bytes (a sheet may bring no data for one side).
bool side_has_data(FILE *stream);
// The bytes a side's stream holds (0 when none is open).
uint64_t side_bytes(FILE *stream);
// Whether evenImageFile holds the back-side raw records of the current sheet.
bool back_side_raw_pending();

#endif
