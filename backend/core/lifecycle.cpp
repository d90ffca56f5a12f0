// The library's phase, read by calls that may come at any moment.
#include "backend/core/lifecycle.h"

std::atomic<int32_t> g_library_phase{kLibraryLoaded};
