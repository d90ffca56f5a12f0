// The backend's SANE functions, behind the sane_* entry points.
#ifndef BACKEND_CORE_API_H
#define BACKEND_CORE_API_H

#include <sane/sane.h>

#include "support/export.h"

extern "C" {
SANE_EXPORT SANE_Status sane_xelu_printer_init(SANE_Int *version_code,
                                               SANE_Auth_Callback authorize);
SANE_EXPORT void sane_xelu_printer_exit(void);
SANE_EXPORT SANE_Status sane_xelu_printer_get_devices(const SANE_Device ***device_list,
                                                      SANE_Bool local_only);
SANE_EXPORT SANE_Status sane_xelu_printer_open(SANE_String_Const name, SANE_Handle *handle);
SANE_EXPORT void sane_xelu_printer_close(SANE_Handle handle);
SANE_EXPORT const SANE_Option_Descriptor *sane_xelu_printer_get_option_descriptor(
    SANE_Handle handle, SANE_Int option);
SANE_EXPORT SANE_Status sane_xelu_printer_control_option(SANE_Handle handle, SANE_Int option,
                                                         SANE_Action action, void *value,
                                                         SANE_Int *info);
SANE_EXPORT SANE_Status sane_xelu_printer_get_parameters(SANE_Handle handle,
                                                         SANE_Parameters *params);
SANE_EXPORT SANE_Status sane_xelu_printer_start(SANE_Handle handle);
SANE_EXPORT SANE_Status sane_xelu_printer_read(SANE_Handle handle, SANE_Byte *data,
                                               SANE_Int max_length, SANE_Int *length);
SANE_EXPORT void sane_xelu_printer_cancel(SANE_Handle handle);
SANE_EXPORT SANE_Status sane_xelu_printer_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
SANE_EXPORT SANE_Status sane_xelu_printer_get_select_fd(SANE_Handle handle, SANE_Int *fd);
}

#endif
