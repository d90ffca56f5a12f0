// The tone curve with its gamma correction, and the white margins painted into each band of a
// page. Both keep process-wide state that only the scan job thread touches (one job a process).
#ifndef BACKEND_IMAGE_TONE_MARGIN_H
#define BACKEND_IMAGE_TONE_MARGIN_H

#include <stdint.h>

#include "support/export.h"

struct ScanDevice;

extern "C" {
// Entry v is the output byte for the input byte v; built on the first toned band, never reset.
SANE_EXPORT extern unsigned char tone_table[256];
SANE_EXPORT extern int32_t tone_table_ready;
SANE_EXPORT extern double last_gamma;

// Per-page margin counters, reset by the scan job thread at every page start.
SANE_EXPORT extern int32_t white_lines_top;
SANE_EXPORT extern int32_t g_rows_done;
SANE_EXPORT extern int32_t g_bottom_margin_done;

// Maps the first `length` bytes of `band` through the tone table, building the table on the
// first call (depth 24: colour curve, otherwise gray) and correcting it whenever `gamma` changes.
// A gamma of 0 or less changes nothing. Always returns 0.
SANE_EXPORT int32_t apply_tone_curve(unsigned char *band, int32_t length, int32_t depth,
                                     double gamma);
// Corrects every entry t of the tone table to 255 x (t / 255)^(1 / gamma), rounded.
SANE_EXPORT void apply_gamma_to_table(double gamma);
// Paints white the page margins that fall into this band of `rows` rows of `row_bytes` bytes:
// the caller guarantees the band holds rows x row_bytes bytes.
SANE_EXPORT void fill_white_margin(ScanDevice *dev, int32_t rows, int32_t row_bytes,
                                   unsigned char *band);
}

#endif
