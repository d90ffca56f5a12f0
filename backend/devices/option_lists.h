// The option lists: modes, document sources and papers, as each front end and language sees them,
// the threshold range and the look-ups in a list.
#ifndef BACKEND_DEVICES_OPTION_LISTS_H
#define BACKEND_DEVICES_OPTION_LISTS_H

#include <stdint.h>

#include <sane/sane.h>

#include "support/export.h"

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

#endif
