// Reading one data event from the device: the header, then its raw block or JPEG bytes.
#include "backend/data/device_read.h"

#include <stdint.h>

#include "backend/core/debug.h"
#include "backend/core/job_deadline.h"
#include "backend/core/scan_device.h"
#include "backend/data/data_failure.h"
#include "backend/protocol/protocol.h"
#include "transport/transport.h"

namespace scan_data_io {

bool read_device(ScanDevice *dev, unsigned char *buffer, size_t wanted, size_t *received) {
  size_t length = wanted;
  SANE_Status status = dev->transport->dev_request(dev, nullptr, 0, buffer, &length);
  if (status != SANE_STATUS_GOOD || length == 0 || length > wanted) return false;
  *received = length;
  return true;
}

SANE_Status read_raw_block(ScanDevice *dev, const char *handler, const ScanDataHeader &header,
                           uint64_t data_bytes, RawBlockSink &sink) {
  if (data_bytes > kImageBlockSize) {
    DBG(1, "%s: data block of %llu bytes exceeds the %zu-byte block buffer\n", handler,
        static_cast<unsigned long long>(data_bytes), kImageBlockSize);
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  auto misfit = [&]() {
    DBG(1, "%s: block of %u rows x %u pixels does not fit its %llu data bytes\n", handler,
        header.rows, header.pixels_per_row_padded, static_cast<unsigned long long>(data_bytes));
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  };
  const bool check_first = sink.checked_before_read();
  if (check_first && !sink.fits(dev, header, data_bytes)) return misfit();
  ImageBuffer block(dev, kImageBlockSize, Fill::kAsTaken);
  if (!block) return end_job_failed(dev, SANE_STATUS_NO_MEM);
  const bool read_ok = read_pieces(dev, block.get(), data_bytes, kRawRequestSize,
                                   [](unsigned char *at, size_t got) { return at + got; });
  if (!read_ok) {
    DBG(1, "read scan data error\n");
    block.release();
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  if (!check_first && !sink.fits(dev, header, data_bytes)) return misfit();
  return sink.store(dev, header, data_bytes, block);
}

bool read_jpeg_bytes(ScanDevice *dev, uint64_t data_bytes, ImageBuffer &chunk, FILE *target) {
  unsigned char *start = chunk.get();
  const bool read_ok =
      read_pieces(dev, start, data_bytes, kJpegChunkSize, [&](unsigned char *at, size_t got) {
        if (target != nullptr) fwrite(at, 1, got, target);
        return start;
      });
  if (read_ok) return true;
  DBG(1, "read scan data error\n");
  DBG(3, "Fill with 0 because read nothing from scanner.\n");
  return false;
}

SANE_Status read_event_header(ScanDevice *dev, uint32_t byte_count, ScanDataHeader *header,
                              uint64_t *data_bytes, int32_t *rows_total) {
  *data_bytes = 0;
  uint8_t raw_header[kScanDataHeaderSize] = {};
  // An event too short for a header holds only the bytes it names: reading a whole header would
  // take bytes of the next message and put the stream out of step.
  size_t received = byte_count < kScanDataHeaderSize ? byte_count : kScanDataHeaderSize;
  if (received == 0) return SANE_STATUS_GOOD;
  if (dev->transport->dev_request(dev, nullptr, 0, raw_header, &received) != SANE_STATUS_GOOD) {
    DBG(1, "read scan data header error\n");
    return end_job_failed(dev, SANE_STATUS_IO_ERROR);
  }
  if (received > kScanDataHeaderSize) received = kScanDataHeaderSize;
  // No data follows a header that fills the event, nor an event of a header's size or less.
  if (received >= byte_count || byte_count <= kScanDataHeaderSize) return SANE_STATUS_GOOD;
  *header = decode_scan_data_header(raw_header);
  // The row count is the device's word: checked before it is added.
  const int64_t counted = int64_t{*rows_total} + header->rows;
  if (counted >= 0 && counted <= INT32_MAX)
    *rows_total = static_cast<int32_t>(counted);
  else
    DBG(4, "%s: %u rows not counted\n", "read_event_header", header->rows);
  DBG(4, "totalRowsNum = %d\n", *rows_total);
  DBG(4, "datatype 0x%x\n", header->dataType);
  *data_bytes = byte_count - received;
  return SANE_STATUS_GOOD;
}

}  // namespace scan_data_io
