// The English text of every SANE status.
#include <stdio.h>

#include <sane/sane.h>

#include "support/export.h"

namespace {

constexpr const char *kStatusTexts[] = {
    "Success",
    "Operation not supported",
    "Operation was cancelled",
    "Device busy",
    "Invalid argument",
    "End of file reached",
    "Document feeder jammed",
    "Document feeder out of documents",
    "Scanner cover is open",
    "Error during device I/O",
    "Out of memory",
    "Access to resource has been denied",
};
constexpr int kStatusCount = static_cast<int>(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]));

// Texts of unknown codes share one buffer; each such call overwrites it.
char g_unknown_status_text[80];

}  // namespace

extern "C" SANE_EXPORT SANE_String_Const sane_strstatus(SANE_Status status) {
  int code = static_cast<int>(status);
  if (code >= 0 && code < kStatusCount) return kStatusTexts[code];
  snprintf(g_unknown_status_text, sizeof(g_unknown_status_text), "Unknown SANE status code %d",
           code);
  return g_unknown_status_text;
}
