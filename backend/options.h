// The twelve options of a device: their lists, the option table and the option calls.
#ifndef BACKEND_OPTIONS_H
#define BACKEND_OPTIONS_H

#include <sane/sane.h>

#include "backend/scan_device.h"
#include "support/export.h"

// Document sources; only bits 8-15 of ScanDevice::doc_source carry one.
constexpr int32_t kDocSourceMask = 0xff00;
constexpr int32_t kDocFlatbed = 0x100;
constexpr int32_t kDocFeeder = 0x200;
constexpr int32_t kDocFeederDuplex = 0x400;

// Whether the document source bits of doc_source name a feeder (simplex or duplex).
constexpr bool is_feeder_source(int32_t doc_source) {
  const int32_t source = doc_source & kDocSourceMask;
  return source == kDocFeeder || source == kDocFeederDuplex;
}

extern "C" {
// Range of the lineart threshold.
SANE_EXPORT extern const SANE_Range threshold_range;

// The list's own entry equal to text ignoring case (the first such entry), else the list's first
// entry; null for an empty list.
SANE_EXPORT SANE_String_Const string_match(const SANE_String_Const *list, SANE_String_Const text);
// The source list for a source capability, under the current front end and language.
SANE_EXPORT const SANE_String_Const *get_source_list(int source_cap);
}

// The mode list of the current front end and language: lineart, gray, colour.
const SANE_String_Const *get_mode_list(void);
// The paper list offered for a document source (a feeder source or the flatbed).
const SANE_String_Const *get_paper_list(int32_t doc_source);
// Size of a paper entry in millimetres (SANE_Fixed); false for an entry without a size.
bool get_paper_size(SANE_String_Const entry, SANE_Fixed *br_x, SANE_Fixed *br_y);
// Position of text in the list ignoring case, or -1.
int string_list_position(const SANE_String_Const *list, SANE_String_Const text);
// Byte length of the list's longest entry plus one: the size of a string option.
SANE_Int string_list_size(const SANE_String_Const *list);

// Builds the twelve descriptors and their default values; source_cap must be known.
void init_options(ScanDevice *dev);

#endif
