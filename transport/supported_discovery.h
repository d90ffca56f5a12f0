// Discovery of the supported series: the exported search and series test, which hand the model
// table's supported_series to the discovery. The TCP transport and the device inquiry find their
// network devices through them.
#ifndef TRANSPORT_SUPPORTED_DISCOVERY_H
#define TRANSPORT_SUPPORTED_DISCOVERY_H

#include "support/export.h"
#include "transport/slp_discovery.h"

extern "C" {

// Runs one discovery of the devices of a supported series into records (at least 16, cleared by
// the caller) and returns when every probe has ended. Never run two at once.
SANE_EXPORT void search_net_mfp(printer_info *records);
// Whether the model contains the name of a supported series.
SANE_EXPORT bool IsSupportedSeries(const char *model);
}

#endif
