// Turns one band of device rows into the bytes of the SANE frame and appends them to the page
// buffer being received; the colour layout converters and the gray-to-bit packer.
#ifndef BACKEND_BAND_FORMAT_H
#define BACKEND_BAND_FORMAT_H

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
// bytes, or 0 when nothing was converted.
SANE_EXPORT int32_t convertXRGBData(ScanDevice *dev, int32_t row_bytes, int32_t length,
                                    unsigned char *band);
// Rows of gray bytes become rows of bits (least significant first, 1 for a non-zero byte)
// packed from the band's start; the bytes of one packed row, or 0 when nothing was packed.
SANE_EXPORT int32_t convertGraytoBW(ScanDevice *dev, int32_t row_bytes, int32_t length,
                                    unsigned char *band);
}

#endif
