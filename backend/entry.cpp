// The SANE API entry points: each hands its call unchanged to the backend function of the same
// suffix. sane_strstatus lives with the status texts.
#include <sane/sane.h>

#include "backend/core/api.h"

#define SANE_ENTRY extern "C" SANE_EXPORT

SANE_ENTRY SANE_Status sane_init(SANE_Int *version_code, SANE_Auth_Callback authorize) {
  return sane_xelu_printer_init(version_code, authorize);
}

SANE_ENTRY void sane_exit(void) { sane_xelu_printer_exit(); }

SANE_ENTRY SANE_Status sane_get_devices(const SANE_Device ***device_list, SANE_Bool local_only) {
  return sane_xelu_printer_get_devices(device_list, local_only);
}

SANE_ENTRY SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle *handle) {
  return sane_xelu_printer_open(devicename, handle);
}

SANE_ENTRY void sane_close(SANE_Handle handle) { sane_xelu_printer_close(handle); }

SANE_ENTRY const SANE_Option_Descriptor *sane_get_option_descriptor(SANE_Handle handle,
                                                                    SANE_Int option) {
  return sane_xelu_printer_get_option_descriptor(handle, option);
}

SANE_ENTRY SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                           void *value, SANE_Int *info) {
  return sane_xelu_printer_control_option(handle, option, action, value, info);
}

SANE_ENTRY SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters *params) {
  return sane_xelu_printer_get_parameters(handle, params);
}

SANE_ENTRY SANE_Status sane_start(SANE_Handle handle) { return sane_xelu_printer_start(handle); }

SANE_ENTRY SANE_Status sane_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                                 SANE_Int *length) {
  return sane_xelu_printer_read(handle, data, max_length, length);
}

SANE_ENTRY void sane_cancel(SANE_Handle handle) { sane_xelu_printer_cancel(handle); }

SANE_ENTRY SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
  return sane_xelu_printer_set_io_mode(handle, non_blocking);
}

SANE_ENTRY SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int *fd) {
  return sane_xelu_printer_get_select_fd(handle, fd);
}
