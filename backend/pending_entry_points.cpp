// TEMPORARY: placeholders for backend functions whose own files are being written. Each owner
// deletes its functions from here when it adds the real ones; the file goes when it is empty.
#include "backend/api.h"
#include "backend/device_list.h"
#include "backend/page_fifo.h"
#include "transport/tcp_transport.h"
#include "transport/usb_transport.h"

extern "C" {
// job control (backend/job_control.cpp)
SANE_Status sane_xelu_printer_start(SANE_Handle) { return SANE_STATUS_UNSUPPORTED; }
SANE_Status sane_xelu_printer_read(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *) { return SANE_STATUS_UNSUPPORTED; }
void sane_xelu_printer_cancel(SANE_Handle) {}
}
