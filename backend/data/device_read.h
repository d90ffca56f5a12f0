// Reading the data of one scan-data event from the device, shared by the data handlers of the
// 300 dpi and the 200 dpi paths. Internal to the library.
#ifndef BACKEND_DATA_DEVICE_READ_H
#define BACKEND_DATA_DEVICE_READ_H

#include <stddef.h>
#include <stdint.h>

#include <sane/sane.h>

#include "backend/core/wire_types.h"

struct ScanDevice;

namespace scan_data_io {

// One read-only request of at most `wanted` bytes. A transport that says GOOD but delivers
// nothing, or more than asked, cannot go on: that is a failed request too.
bool read_device(ScanDevice *dev, unsigned char *buffer, size_t wanted, size_t *received);

// Reads `count` bytes into buffer in requests of at most `piece` bytes.
bool read_exactly(ScanDevice *dev, unsigned char *buffer, size_t count, size_t piece);

// Reads `count` bytes in requests of at most `piece` bytes into buffer (of at least `piece`
// bytes), handing each piece to `sink` (which may drop it).
template <typename Sink>
bool read_pieces(ScanDevice *dev, unsigned char *buffer, uint64_t count, size_t piece, Sink sink) {
  while (count > 0) {
    size_t want = count < piece ? static_cast<size_t>(count) : piece;
    size_t got = 0;
    if (!read_device(dev, buffer, want, &got)) return false;
    sink(buffer, got);
    count -= got;
  }
  return true;
}

// Reads the header of a data event of `byte_count` bytes and counts its rows in *rows_total
// (a debug counter: rows that would carry it past INT32_MAX are not counted). GOOD with
// *data_bytes 0: an event that brings no data. A failed read is stored in dev->state.
SANE_Status read_event_header(ScanDevice *dev, uint32_t byte_count, ScanDataHeader *header,
                              uint64_t *data_bytes, int32_t *rows_total);

}  // namespace scan_data_io

#endif
