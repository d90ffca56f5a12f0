// Per-module debug output: standard error, or the system log when standard error is a socket.
#include "support/debug.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
int sanei_debug_sanei_debug = 0;
int sanei_debug_sanei_config = 0;
int sanei_debug_sanei_usb = 0;
int sanei_debug_sanei_tcp = 0;
int sanei_debug_sanei_thread = 0;
int sanei_debug_xelu_printer = 0;
}

namespace {

bool stderr_is_socket() {
  struct stat st;
  return fstat(fileno(stderr), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

extern "C" void sanei_debug_msg(int level, int max_level, const char *module, const char *format,
                                va_list ap) {
  if (level > max_level) return;
  if (stderr_is_socket()) {
    size_t size = strlen(module) + strlen(format) + 4;
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr) {
      syslog(LOG_DEBUG, "[sanei_debug] malloc() failed\n");
      vsyslog(LOG_DEBUG, format, ap);
      return;
    }
    snprintf(text, size, "[%s] %s", module, format);
    vsyslog(LOG_DEBUG, text, ap);
    free(text);
    return;
  }
  fprintf(stderr, "[%s] ", module);
  vfprintf(stderr, format, ap);
}

extern "C" void sanei_init_debug(const char *module, int *level_variable) {
  char name[256];
  size_t i = 0;
  static constexpr char kPrefix[] = "SANE_DEBUG_";
  for (; kPrefix[i] != '\0'; ++i) name[i] = kPrefix[i];
  // Upper-case by the "C" locale's rules without touching the process locale.
  for (const char *p = module; *p != '\0' && i < sizeof(name) - 1; ++p, ++i)
    name[i] = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 'a' + 'A') : *p;
  name[i] = '\0';
  const char *value = getenv(name);
  long level = 0;
  if (value != nullptr) {
    // Values beyond the int range are clamped rather than wrapped.
    level = strtol(value, nullptr, 10);
    if (level > INT_MAX) level = INT_MAX;
    if (level < INT_MIN) level = INT_MIN;
  }
  // Stored once, and only when it changes: an init again while a job thread writes debug lines
  // leaves the word that thread reads alone.
  if (*level_variable != static_cast<int>(level)) *level_variable = static_cast<int>(level);
  if (value == nullptr) return;
  sanei_debug_sanei_debug_call(0, "Setting debug level of %s to %d.\n", module, *level_variable);
}

#define DEFINE_PRINT_OPERATION(function, module, variable) \
  void function(int level, const char *format, ...) {      \
    va_list ap;                                            \
    va_start(ap, format);                                  \
    sanei_debug_msg(level, variable, module, format, ap);  \
    va_end(ap);                                            \
  }

DEFINE_PRINT_OPERATION(sanei_debug_sanei_debug_call, "sanei_debug", sanei_debug_sanei_debug)
DEFINE_PRINT_OPERATION(sanei_debug_sanei_config_call, "sanei_config", sanei_debug_sanei_config)
DEFINE_PRINT_OPERATION(sanei_debug_sanei_usb_call, "sanei_usb", sanei_debug_sanei_usb)
DEFINE_PRINT_OPERATION(sanei_debug_sanei_tcp_call, "sanei_tcp", sanei_debug_sanei_tcp)
DEFINE_PRINT_OPERATION(sanei_debug_sanei_thread_call, "sanei_thread", sanei_debug_sanei_thread)
extern "C" DEFINE_PRINT_OPERATION(sanei_debug_xelu_printer_call, "xelu_printer",
                                  sanei_debug_xelu_printer)
