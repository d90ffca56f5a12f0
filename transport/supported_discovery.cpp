// Discovery of the supported series: the one place where the model table's series list reaches
// the discovery.
#include "transport/supported_discovery.h"

#include "backend/core/model_table.h"

extern "C" {

void search_net_mfp(printer_info *records) { discover_series_devices(records, supported_series); }

bool IsSupportedSeries(const char *model) { return model_of_series(model, supported_series); }

}  // extern "C"
