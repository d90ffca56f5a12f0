// The front end and language facts that start-up records.
#include "backend/core/front_end.h"

extern "C" {
int32_t g_front_end = FRONT_END_OTHERS;
bool g_is_lang_zh = false;
}
