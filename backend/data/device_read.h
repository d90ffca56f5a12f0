// Reading the data of one scan-data event from the device: its header, its raw block or its JPEG
// bytes. The data handlers of the 300 dpi and the 200 dpi paths share these readers and differ
// only in where the bytes go. Internal to the library.
#ifndef BACKEND_DATA_DEVICE_READ_H
#define BACKEND_DATA_DEVICE_READ_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <sane/sane.h>

#include "backend/core/wire_types.h"
#include "backend/pages/image_buffer.h"

struct ScanDevice;

// A raw data event's block is read whole into one buffer of kImageBlockSize bytes, asked from
// the device in pieces of at most kRawRequestSize bytes; JPEG data comes through a chunk.
constexpr size_t kRawRequestSize = 10240;
constexpr size_t kJpegChunkSize = 16384;

namespace scan_data_io {

// One read-only request of at most `wanted` bytes. A transport that says GOOD but delivers
// nothing, or more than asked, cannot go on: that is a failed request too.
bool read_device(ScanDevice *dev, unsigned char *buffer, size_t wanted, size_t *received);

// Reads `count` bytes in requests of at most `piece` bytes, each into `at` (first `buffer`),
// then hands it to `sink(at, got)`, which answers where the next piece goes: `at + got` to
// gather the bytes one after the other (the buffer holds `count` bytes), or `buffer` again to
// reuse a buffer of `piece` bytes once the sink has taken the piece.
template <typename Sink>
bool read_pieces(ScanDevice *dev, unsigned char *buffer, uint64_t count, size_t piece, Sink sink) {
  unsigned char *at = buffer;
  while (count > 0) {
    size_t want = count < piece ? static_cast<size_t>(count) : piece;
    size_t got = 0;
    if (!read_device(dev, at, want, &got)) return false;
    at = sink(at, got);
    count -= got;
  }
  return true;
}

// Where the raw block of one data event goes once it is read: the page, the back side's record
// file, or a 300 dpi file.
class RawBlockSink {
 public:
  // Whether the block's rows and width are checked before it is read (the 200 dpi path) or
  // after (the 300 dpi path, which reads the event's bytes whatever they describe).
  virtual bool checked_before_read() const = 0;
  // Whether `rows` x `width` of the header hold in the event's bytes and the sink's work on them
  // stays inside the block buffer.
  virtual bool fits(const ScanDevice *dev, const ScanDataHeader &header,
                    uint64_t data_bytes) const = 0;
  // Stores the block; a failure ends the job (end_job_failed).
  virtual SANE_Status store(ScanDevice *dev, const ScanDataHeader &header, uint64_t data_bytes,
                            ImageBuffer &block) = 0;

 protected:
  ~RawBlockSink() = default;
};

// Reads the raw block of one data event whole into a block buffer of kImageBlockSize bytes and
// hands it to `sink`. A block larger than the buffer, one that does not fit, no memory or a
// failed read end the job with their debug line; `handler` names the data handler in them.
SANE_Status read_raw_block(ScanDevice *dev, const char *handler, const ScanDataHeader &header,
                           uint64_t data_bytes, RawBlockSink &sink);

// Reads the JPEG bytes of one data event through `chunk` (kJpegChunkSize bytes) into `target`,
// or drops them when it is null. False after a failed read, with its debug lines.
bool read_jpeg_bytes(ScanDevice *dev, uint64_t data_bytes, ImageBuffer &chunk, FILE *target);

// Reads the header of a data event of `byte_count` bytes and counts its rows in *rows_total
// (a debug counter: rows that would carry it past INT32_MAX are not counted). GOOD with
// *data_bytes 0: an event that brings no data. A failed read is stored in dev->state.
SANE_Status read_event_header(ScanDevice *dev, uint32_t byte_count, ScanDataHeader *header,
                              uint64_t *data_bytes, int32_t *rows_total);

}  // namespace scan_data_io

#endif
