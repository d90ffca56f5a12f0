// The option lists: modes, document sources and papers, as each front end and language sees them,
// the threshold range and the look-ups in a list.
#include "backend/devices/option_lists.h"

#include <string.h>
#include <strings.h>

#include "backend/core/document_source.h"
#include "backend/core/front_end.h"

namespace {

// Mode lists: an entry's position gives the composition (lineart, gray, colour).
constexpr SANE_String_Const kModeList[] = {"Lineart", "Gray", "Color", nullptr};
// The wording may differ between mode lists but the order may not: lineart stays at 0, gray at 1
// and colour at 2 in all three.
constexpr SANE_String_Const kXsaneModeList[] = {"BW (1bit)", "Gray (8bit)", "Color (24bit)",
                                                nullptr};
constexpr SANE_String_Const kXsaneZhModeList[] = {"黑白（1位）", "灰度（8位）", "彩色（24位）",
                                                  nullptr};

// Source lists: an entry's position gives the document source (flatbed, feeder, duplex feeder).
constexpr SANE_String_Const kFlatbedOnly[] = {"Flatbed", nullptr};
// The flatbed entry stays first even for feeder models, which keeps the feeder at position 1 and
// the duplex feeder at 2.
constexpr SANE_String_Const kFeeder[] = {"Flatbed", "Automatic Document Feeder", nullptr};
constexpr SANE_String_Const kFeederDuplex[] = {"Flatbed", "Automatic Document Feeder",
                                               "Automatic Document Feeder(Duplex)", nullptr};
constexpr SANE_String_Const kSimpleScanFeederDuplex[] = {"Flatbed", "ADF Simplex", "ADF Duplex",
                                                         nullptr};
constexpr SANE_String_Const kZhFlatbedOnly[] = {"稿台", nullptr};
constexpr SANE_String_Const kZhFeeder[] = {"平板", "自动文档传送器", nullptr};
constexpr SANE_String_Const kZhFeederDuplex[] = {"稿台", "文档进纸器", "文档进纸器 (自动双面)",
                                                 nullptr};

// The first entry has no row in kPaperSizes, so get_paper_size returns false for it. It is also
// what string_match falls back to for a text this list lacks.
constexpr SANE_String_Const kFlatbedPapers[] = {"稿台",   "A4",        "A5",   "JIS B5",
                                                "Letter", "Full size", nullptr};
// Positions differ from the flatbed list: "A4" is 0 here and 1 there, so a position is meaningful
// only together with its list.
constexpr SANE_String_Const kFeederPapers[] = {"A4",    "A5",    "JIS B5", "Letter",
                                               "Legal", "Folio", nullptr};

// Bottom-right corner in millimetres as SANE_Fixed, with 16 fraction bits: a width of 210 is
// stored as 210 * 65536 = 13762560.
struct PaperSize {
  const char *name;
  SANE_Fixed br_x;
  SANE_Fixed br_y;
};

// Letter is cut to whole 1/65536 mm, a little below 215.9 x 279.4.
constexpr PaperSize kPaperSizes[] = {
    {"A4", SANE_FIX(210), SANE_FIX(297)},     {"A5", SANE_FIX(148), SANE_FIX(210)},
    {"JIS B5", SANE_FIX(182), SANE_FIX(257)}, {"Letter", SANE_FIX(215.9), SANE_FIX(279.4)},
    {"Legal", SANE_FIX(216), SANE_FIX(356)},  {"Full size", SANE_FIX(216), SANE_FIX(297)},
    {"Folio", SANE_FIX(216), SANE_FIX(330)},
};

}  // namespace

extern "C" {

// The zero is the SANE quantisation step and means none, so every whole value from 1 to 255 is
// allowed.
constexpr SANE_Range threshold_range = {1, 255, 0};

// Returns the list's own spelling, never the caller's pointer: with the plain mode list "gray"
// gives "Gray", and an unknown or null text gives the first entry, "Lineart". Null comes back only
// for a missing or empty list.
SANE_String_Const string_match(const SANE_String_Const *list, SANE_String_Const text) {
  if (list == nullptr || list[0] == nullptr) return nullptr;
  const int position = string_list_position(list, text);
  return list[position < 0 ? 0 : position];
}

// An unrecognised capability ends at the flatbed-only list. Simple Scan differs from the default
// in its duplex names alone, and XSane in another language uses the default lists.
const SANE_String_Const *get_source_list(int source_cap) {
  if (g_front_end == FRONT_END_SIMPLE_SCAN) {
    if (source_cap == kSourceCapFeederDuplex) return kSimpleScanFeederDuplex;
    if (source_cap == kSourceCapFeeder) return kFeeder;
    return kFlatbedOnly;
  }
  if (g_front_end == FRONT_END_XSANE && g_is_lang_zh) {
    if (source_cap == kSourceCapFeederDuplex) return kZhFeederDuplex;
    if (source_cap == kSourceCapFeeder) return kZhFeeder;
    return kZhFlatbedOnly;
  }
  if (source_cap == kSourceCapFeederDuplex) return kFeederDuplex;
  if (source_cap == kSourceCapFeeder) return kFeeder;
  return kFlatbedOnly;
}

}  // extern "C"

const SANE_String_Const *get_mode_list(void) {
  if (g_front_end == FRONT_END_XSANE) return g_is_lang_zh ? kXsaneZhModeList : kXsaneModeList;
  return kModeList;
}

const SANE_String_Const *get_paper_list(int32_t doc_source) {
  return is_feeder_source(doc_source) ? kFeederPapers : kFlatbedPapers;
}

// The comparison is case-sensitive, unlike string_match, so "a4" is not found; pass an entry taken
// from a paper list. On false both outputs keep their earlier values.
bool get_paper_size(SANE_String_Const entry, SANE_Fixed *br_x, SANE_Fixed *br_y) {
  if (entry == nullptr) return false;
  for (const PaperSize &paper : kPaperSizes) {
    if (strcmp(paper.name, entry) == 0) {
      *br_x = paper.br_x;
      *br_y = paper.br_y;
      return true;
    }
  }
  return false;
}

// Case is ignored and the first match wins; -1 stands for a missing list, a null text or no match,
// so check it before indexing.
int string_list_position(const SANE_String_Const *list, SANE_String_Const text) {
  if (list == nullptr || text == nullptr) return -1;
  for (int i = 0; list[i] != nullptr; ++i) {
    if (strcasecmp(list[i], text) == 0) return i;
  }
  return -1;
}

// Counts bytes, not characters, which matters for the Chinese entries, and adds the terminator:
// the plain mode list gives 8, from "Lineart". A null or empty list gives 1.
SANE_Int string_list_size(const SANE_String_Const *list) {
  size_t longest = 0;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
    const size_t length = strlen(list[i]);
    if (length > longest) longest = length;
  }
  return static_cast<SANE_Int>(longest + 1);
}
