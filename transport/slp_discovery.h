// SLP network discovery: finds the network scanners of the series it is given and their model
// names.
#ifndef TRANSPORT_SLP_DISCOVERY_H
#define TRANSPORT_SLP_DISCOVERY_H

#include <pthread.h>
#include <stdint.h>

#include "support/export.h"

constexpr int kMaxDiscoveredPrinters = 16;
constexpr int kSlpRequestLength = 56;

extern "C" {

// One discovered device: the model from its answer and its numeric address text.
struct printer_info {
  char model[256];
  char ip[256];
};

// Records filled by the running discovery (0 to 16); guarded by mtx_printer_nfo while it runs.
SANE_EXPORT extern int32_t p_cnt;
SANE_EXPORT extern pthread_mutex_t mtx_printer_nfo;
// The SLPv2 attribute request for "service:printer:raw-tcp" that every probe sends.
SANE_EXPORT extern const unsigned char requestCmd2[kSlpRequestLength];

// Copies the text between the first `key` within the reply's `length` bytes and the first `end`
// within the 32 bytes after it into model; the copied length, or 0 when there is none.
SANE_EXPORT int findPrintName(const char *reply, int length, const char *key, const char *end,
                              char *model);
}

// The discovery knows no models of its own: the caller names the series it keeps, as a list of
// names ended by a null entry (a null list keeps none).

// Runs one discovery on every interface address but those of "lo" into records (at least 16,
// cleared by the caller) and returns when every probe has ended; only devices whose model belongs
// to one of the series are recorded. Never run two at once.
void discover_series_devices(printer_info *records, const char *const *series);
// Whether the model contains one of the series names (tried in list order).
bool model_of_series(const char *model, const char *const *series);

#endif
