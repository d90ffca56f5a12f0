// Data events of a scan job: raw blocks, JPEG pages, the back side held aside in duplex sheets.
#ifndef BACKEND_SCAN_DATA_H
#define BACKEND_SCAN_DATA_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <sane/sane.h>

#include "backend/jpeg_decode.h"
#include "backend/temp_file.h"
#include "support/export.h"

struct ScanDevice;

// Every data event reads its data into one buffer of this size; a block must fit into it.
constexpr size_t kScanBlockSize = 2097152;
// Raw data is asked from the device in pieces of at most this many bytes, JPEG data in chunks.
constexpr size_t kRawRequestSize = 10240;
constexpr size_t kJpegChunkSize = 16384;
// Decoded JPEG rows reach the band formatter in bands of at most this many rows.
constexpr uint32_t kJpegBandRows = 128;

constexpr const char *kEvenImageRawPath = "/tmp/xelu_printer.evenImage.raw";
constexpr const char *kJpegPagePrefix = "/tmp/com.xelu_printer.";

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
SANE_EXPORT extern int32_t g_duplex;         // the job is ADF duplex
SANE_EXPORT extern int32_t duplexScanParam;  // side of the current data event: 0 front, 1 back
SANE_EXPORT extern int32_t g_duplex_first;   // set at every duplex page start
SANE_EXPORT extern int32_t g_jpeg_duplex;    // this duplex sheet arrives as JPEG
SANE_EXPORT extern int32_t g_jpeg_ppr;       // pixels_per_row_padded of the duplex JPEG sheet
SANE_EXPORT extern FILE *oddImageFile;       // front side file of the current sheet
SANE_EXPORT extern FILE *evenImageFile;      // back side file of the current sheet
SANE_EXPORT extern int32_t totalRowsNum;     // rows received since load, for debug lines only
                                             // (the 200 dpi path keeps its own)

// One data event of a job whose resolution is not 200 dpi; byte_count is the event's data_len.
// Every failure is also stored in dev->state.
SANE_EXPORT SANE_Status handle_scan_data(ScanDevice *dev, uint32_t byte_count);

// Decodes the whole JPEG stream into raw rows written to raw from its start; stores the decoded
// width (pixels) and height (rows). A stream libjpeg cannot decode sets dev->state to
// SANE_STATUS_IO_ERROR (width and height then 0), memory shortage to SANE_STATUS_NO_MEM.
SANE_EXPORT void jpegToRaw(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width, int64_t *height);
}

// Like jpegToRaw, but writes the rows at the raw stream's current position, within `limits`.
// A cancel of the job ends the decode early: the rows written so far count, state stays.
void jpeg_append_raw(ScanDevice *dev, FILE *jpeg, FILE *raw, int64_t *width, int64_t *height,
                     const JpegLimits &limits);

// Decodes a JPEG stream from its start into the current page buffer through the band formatter,
// in bands of 128 rows of `width` pixels. side_label null: the debug lines of a simplex page;
// otherwise "Odd" or "Even" for a duplex side. Result GOOD, NO_MEM, or IO_ERROR for a stream
// that cannot be decoded, passes the job's JPEG bounds or whose rows do not hold `width`
// pixels. A cancel of the job ends the decode early with GOOD.
SANE_Status decode_jpeg_to_page(ScanDevice *dev, FILE *jpeg, int32_t width, const char *side_label);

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
// Whether writing to a temporary file failed (a full disk): flushes the stream and looks at its
// error indicator.
bool stream_failed(FILE *stream);

// Whether a side's stream holds any bytes (a sheet may bring no data for one side).
bool side_has_data(FILE *stream);
// The bytes a side's stream holds (0 when none is open).
uint64_t side_bytes(FILE *stream);
// Whether evenImageFile holds the back-side raw records of the current sheet.
bool back_side_raw_pending();

// Removes every temporary file of the scan-data handlers, the duplex sides and the 200 dpi path
// that this job created and still holds open (side files, back-side raw file, 300 and 200 dpi
// files); a file of such a name that the job does not hold is left alone. The scan job thread
// calls it when a job ends, however it ended.
void release_scan_data_files(ScanDevice *dev);

// Whether a raw block of `rows` rows of `width` pixels of `data_type` fits into `data_bytes`
// bytes, and the band formatter's work on it stays inside a buffer of `capacity` bytes.
bool raw_block_fits(const ScanDevice *dev, uint32_t data_type, uint64_t data_bytes, int64_t rows,
                    int64_t width, size_t capacity);

#endif
