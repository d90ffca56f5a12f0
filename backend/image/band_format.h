// Turns one band of device rows into the bytes of the SANE frame and appends them to the page
// buffer being received; the colour layout converters and the gray-to-bit packer.
#ifndef BACKEND_IMAGE_BAND_FORMAT_H
#define BACKEND_IMAGE_BAND_FORMAT_H

#include <stdint.h>

#include "support/export.h"

struct ScanDevice;

extern "C" {
// `length` bytes of `band` hold `rows` rows of `width` delivered pixels (4 bytes a pixel for
// e_xRGBPacked colour, 3 for other colour layouts, 1 for gray and lineart). A band whose rows do
// not fit `length` is dropped. The band is changed in place; at most what the page still lacks
// of `page_size` is written to the device's `write_fifo`.
SANE_EXPORT void format_scan_data(ScanDevice *dev, int32_t data_type, int32_t length, int32_t rows,
                                  int32_t width, unsigned char *band);

// In-place layout converters over the whole rows of `length` bytes.
SANE_EXPORT void convertInterlaceData(ScanDevice *dev, int32_t row_bytes, int32_t length,
                                      unsigned char *band);
SANE_EXPORT void convertInterlaceMirroredData(ScanDevice *dev, int32_t row_bytes, int32_t length,
                                              unsigned char *band);
// Rows of 4-byte pixels become rows of 3-byte pixels packed from the band's start; the new row
// bytes (also for a band without rows), or 0 when the work row cannot be had.
SANE_EXPORT int32_t convertXRGBData(ScanDevice *dev, int32_t row_bytes, int32_t length,
                                    unsigned char *band);
// Rows of gray bytes become rows of bits (least significant first, 1 for a non-zero byte)
// packed from the band's start; the bytes of one packed row (also for a band without rows), or 0
// when the work row cannot be had.
SANE_EXPORT int32_t convertGraytoBW(ScanDevice *dev, int32_t row_bytes, int32_t length,
                                    unsigned char *band);
}

// Brings the whole rows of `length` colour bytes, rows of `width` pixels delivered in the layout
// `data_type`, to packed red, green, blue in place; e_xRGBPacked rows shrink to three bytes a
// pixel and lie one after the other from the band's start. `row_bytes` is the length of a row
// after it; `converted` is false when the work row could not be had and the band stayed as
// delivered (an e_xRGBPacked band then has row bytes 0).
struct PackedRgbRows {
  int32_t row_bytes;
  bool converted;
};
PackedRgbRows convert_to_packed_rgb(ScanDevice *dev, int32_t data_type, int32_t width,
                                    int32_t length, unsigned char *band);

#endif
