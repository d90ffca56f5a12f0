// The built-in tables of known models: the model rows, and the model series that decide the
// source capability and which network devices discovery keeps.
#ifndef BACKEND_CORE_MODEL_TABLE_H
#define BACKEND_CORE_MODEL_TABLE_H

#include <stdint.h>

#include "support/export.h"

// Model types of 90 and above run in secure mode.
constexpr int32_t kSecureModelType = 90;

constexpr int kModelRowCount = 52;
constexpr int kDuplexSeriesCount = 11;
constexpr int kFlatbedSeriesCount = 11;
constexpr int kSupportedSeriesCount = 4;

extern "C" {

struct PrinterModelInfo {
  char model[128];
  int32_t model_type;
  char syslog_ident[128];
  char syslog_ident_clear[128];
};

// Searched in row order: the first row whose model occurs in a device's model text is its row.
SANE_EXPORT extern const PrinterModelInfo printerInfoMap[kModelRowCount];
// Models with a feeder that scans both sides, matched as prefixes of the model name.
SANE_EXPORT extern const char *const duplex_series[kDuplexSeriesCount];
// Models without a feeder, matched as prefixes; a match here overrides a duplex match.
SANE_EXPORT extern const char *const flatbed_series[kFlatbedSeriesCount];
// The model series that network discovery accepts, ended by a null entry.
SANE_EXPORT extern const char *const supported_series[kSupportedSeriesCount + 1];
}

// The row of printerInfoMap for a device's model text, or -1 when no row's model occurs in it.
int find_model_index(const char *model_text);

#endif
