// Data events of a scan job (outside the 200 dpi path): raw blocks, JPEG pages, the back side
// held aside in duplex sheets.
#ifndef BACKEND_DATA_SCAN_DATA_H
#define BACKEND_DATA_SCAN_DATA_H

#include <stddef.h>
#include <stdint.h>

#include <sane/sane.h>

#include "backend/data/device_read.h"
#include "backend/pages/image_buffer.h"
#include "support/export.h"

struct ScanDevice;

extern "C" {
// Rows received since load, for debug lines only (the 200 dpi path keeps its own).
SANE_EXPORT extern int32_t totalRowsNum;

// One data event of a job whose resolution is not 200 dpi; byte_count is the event's data_len.
// Every failure is also stored in dev->state.
SANE_EXPORT SANE_Status handle_scan_data(ScanDevice *dev, uint32_t byte_count);
}

// Whether a raw block of `rows` rows of `width` pixels of `data_type` fits into `data_bytes`
// bytes, and the band formatter's work on it stays inside a buffer of `capacity` bytes.
bool raw_block_fits(const ScanDevice *dev, uint32_t data_type, uint64_t data_bytes, int64_t rows,
                    int64_t width, size_t capacity);

#endif
