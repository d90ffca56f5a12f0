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

bool read_exactly(ScanDevice *dev, unsigned char *buffer, size_t count, size_t piece) {
  while (count > 0) {
    size_t got = 0;
    if (!read_device(dev, buffer, count < piece ? count : piece, &got)) return false;
    buffer += got;
    count -= got;
  }
  return true;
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
    return fail(dev, SANE_STATUS_IO_ERROR);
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
