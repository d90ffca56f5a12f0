// The feeder state of the running job.
#include "backend/core/feeder_state.h"

extern "C" {
int32_t g_adf_present = 0;
int32_t g_duplex = 0;
}
