// The process-wide device list: built once from the configuration file (or from one network
// device name), opened by exact name, released at exit.
#include "backend/devices/device_list.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "backend/core/api.h"
#include "backend/core/debug.h"
#include "backend/core/front_end.h"
#include "backend/core/lifecycle.h"
#include "backend/core/model_table.h"
#include "backend/core/signal_context.h"
#include "backend/devices/inquiry.h"
#include "support/config.h"
#include "support/device_name.h"
#include "transport/transport.h"

namespace {

// Keeps device records in a linked list headed by g_first_dev, plus g_devlist, a null-terminated
// array of pointers into those records. A non-null g_devlist means the list has been built; the
// first enumeration or open builds it. Configuration lines, or one given name, end in
// list_one_device, which probes the device, fills a record and puts it at the head;
// build_device_array then collects the addresses. Opening picks a record by exact name and returns
// the record itself as the handle, so records, array and handles share one lifetime, ended by
// free_devices.
constexpr const char kConfigFile[] = "xelu_printer.conf";

ScanDevice *find_device(const char *name) {
  for (ScanDevice *dev = g_first_dev; dev != nullptr; dev = dev->next) {
    if (dev->sane.name != nullptr && strcmp(dev->sane.name, name) == 0) return dev;
  }
  return nullptr;
}

// Fills g_devlist from the list, newest first, then a null pointer.
SANE_Status build_device_array(const char *function) {
  // The extra slot holds the closing null: three records need four slots. With no record the array
  // still has one slot, so g_devlist becomes non-null and an empty result also counts as built.
  size_t count = 0;
  for (ScanDevice *dev = g_first_dev; dev != nullptr; dev = dev->next) ++count;
  auto **array = static_cast<const SANE_Device **>(malloc((count + 1) * sizeof(SANE_Device *)));
  if (array == nullptr) {
    DBG(1, "%s: malloc: no memory\n", function);
    return SANE_STATUS_NO_MEM;
  }
  size_t i = 0;
  for (ScanDevice *dev = g_first_dev; dev != nullptr; dev = dev->next) array[i++] = &dev->sane;
  array[i] = nullptr;
  g_devlist = array;
  return SANE_STATUS_GOOD;
}

void free_text(const char *text) { free(const_cast<char *>(text)); }

// Steps of an open once the record is chosen: reset the job fields, probe, find the model row.
SANE_Status open_device(ScanDevice *dev, SANE_Handle *handle) {
  // The job fields and the connection are the running job thread's: another open of the device
  // changes none of them (its probe would close the connection under the thread).
  if (dev->job_thread_live != 0 && dev->job_thread_ended == 0) {
    DBG(3, "[%s:%d] %s\n", "sane_xelu_printer_open", __LINE__, "SANE_STATUS_DEVICE_BUSY");
    return SANE_STATUS_DEVICE_BUSY;
  }
  *handle = dev;
  // These resets come before the probe, so they stay in force, and *handle stays set, even when
  // the open fails further down.
  dev->handle_phase = kHandleOpen;
  dev->read_page_no = 1;
  dev->reading = 0;
  dev->scanning = 0;
  dev->cancel_started = 0;
  dev->cancel_ended = 0;
  // A job thread that has ended keeps reader_tid until it is joined: by the probe's close below,
  // or else by the next start, cancel, close or exit.
  note_front_end_signal_mask();

  // The connection serves as a test here and is closed again at once; a successful open leaves the
  // device unconnected.
  const SANE_Status probe = dev->transport->dev_open(dev);
  if (probe == SANE_STATUS_GOOD) dev->transport->dev_close(dev);

  // The look-up runs even after a failed probe, so an unknown model yields SANE_STATUS_INVAL and
  // hides the probe's own status.
  dev->model_index = find_model_index(dev->sane.model);
  if (dev->model_index < 0) {
    DBG(3, "[%s:%d] %s\n", "sane_xelu_printer_open", __LINE__, "SANE_STATUS_INVAL");
    return SANE_STATUS_INVAL;
  }
  return probe;
}

SANE_Status open_by_name(const char *name, SANE_Handle *handle) {
  DBG(3, "%s: '%s'\n", "sane_xelu_printer_open", "name not empty");
  ScanDevice *found = nullptr;
  for (ScanDevice *dev = g_first_dev; dev != nullptr; dev = dev->next) {
    DBG(4, "%s: dev->sane.name: '%s', name: '%s'\n", "sane_xelu_printer_open",
        dev->sane.name != nullptr ? dev->sane.name : "", name);
    if (dev->sane.name != nullptr && strcmp(dev->sane.name, name) == 0) {
      found = dev;
      break;
    }
  }
  if (found == nullptr) {
    DBG(3, "[%s:%d] %s\n", "sane_xelu_printer_open", __LINE__, "SANE_STATUS_INVAL");
    return SANE_STATUS_INVAL;
  }
  return open_device(found, handle);
}

}  // namespace

extern "C" {

ScanDevice *g_first_dev = nullptr;
const SANE_Device **g_devlist = nullptr;
bool g_local_only = false;

SANE_Status list_conf_devices(SaneiConfig *, const char *line) {
  DBG(4, "%s: %s\n", __func__, line);
  if (is_tcp_device_name(line)) {
    // A skipped network line reports success, since leaving it out is what was asked for, not a
    // failure to attach.
    if (g_local_only) return SANE_STATUS_GOOD;
    return static_cast<SANE_Status>(
        available_transports[kTcpTransport].configure_device(line, list_one_device));
  }
  return static_cast<SANE_Status>(
      available_transports[kUsbTransport].configure_device(line, list_one_device));
}

SANE_Status list_one_device(const char *name) {
  DBG(4, "%s: %s\n", __func__, name);
  if (name == nullptr) return SANE_STATUS_INVAL;
  if (find_device(name) != nullptr) return SANE_STATUS_GOOD;

  const DeviceTransport *transport =
      &available_transports[is_tcp_device_name(name) ? kTcpTransport : kUsbTransport];
  // The early exits below hand this record to dev_free, which frees all four SANE texts, so those
  // not yet filled have to be null from the start.
  auto *dev = new (std::nothrow) ScanDevice();
  if (dev == nullptr) return SANE_STATUS_NO_MEM;
  dev->sane.name = strdup(name);
  if (dev->sane.name == nullptr) {
    dev_free(dev);
    return SANE_STATUS_NO_MEM;
  }
  dev->transport = transport;
  dev->handle = -1;

  const SANE_Status status = transport->dev_open(dev);
  if (status != SANE_STATUS_GOOD) {
    dev_free(dev);
    DBG(4, "%s: %s dev_open failed\n", __func__, name);
    return status;
  }
  dev_inquiry(dev);
  transport->dev_close(dev);

  // The record joins the list only after probe and inquiry, so failed devices never appear there.
  // Attaching A and then B gives the order B, A.
  dev->next = g_first_dev;
  g_first_dev = dev;
  DBG(4, "%s: %s dev_open dev_close ok\n", __func__, name);
  return SANE_STATUS_GOOD;
}

SANE_Status sane_xelu_printer_get_devices(const SANE_Device ***device_list, SANE_Bool local_only) {
  DBG(3, "%s: %p, %d\n", __func__, static_cast<void *>(device_list), local_only);
  g_local_only = local_only != SANE_FALSE;
  if (g_front_end == FRONT_END_EFILEAPP) {
    DBG(4, "%s:UOS EFileApp ,need to set  local_scan=false [soft set is %d]\n", __func__,
        local_only);
    g_local_only = false;
  }

  // While g_devlist stands, later calls return it unchanged, whatever local_only they pass; a new
  // scan of the configuration needs free_devices first.
  if (g_devlist == nullptr) {
    // A null array does not prove an empty list: records may remain from a build whose array
    // allocation failed, or from a direct list_one_device call. They are dropped so that the
    // rebuild starts from nothing.
    free_devices();
    SaneiConfig config = {0, nullptr, nullptr};
    sanei_configure_attach(kConfigFile, &config, list_conf_devices);
    const SANE_Status status = build_device_array(__func__);
    if (status != SANE_STATUS_GOOD) return status;
  }
  if (device_list != nullptr) *device_list = g_devlist;
  return SANE_STATUS_GOOD;
}

SANE_Status kibrel_get_devices(const SANE_Device ***device_list, const char *name) {
  DBG(3, "%s: %p\n", __func__, static_cast<void *>(device_list));
  if (g_devlist == nullptr) {
    free_devices();
    // The status is not passed on: if the device cannot be attached, the array is built empty and
    // the call still succeeds. An open by that name then fails in open_by_name.
    list_one_device(name);
    const SANE_Status status = build_device_array(__func__);
    if (status != SANE_STATUS_GOOD) return status;
  }
  if (device_list != nullptr) *device_list = g_devlist;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_xelu_printer_open(SANE_String_Const name, SANE_Handle *handle) {
  DBG(3, "%s: '%s'\n", __func__, name != nullptr ? name : "");
  if (handle == nullptr) return SANE_STATUS_INVAL;
  // An open without an earlier enumeration builds the list itself. A TCP name attaches just that
  // device, and the list then holds nothing else until it is freed.
  if (g_devlist == nullptr) {
    if (is_tcp_device_name(name))
      kibrel_get_devices(nullptr, name);
    else
      sane_xelu_printer_get_devices(nullptr, SANE_TRUE);
  }

  if (name != nullptr && name[0] != '\0') return open_by_name(name, handle);

  // An empty name asks for the first available device: the first record, from the head, whose
  // open by its own name succeeds.
  SANE_Handle kept = *handle;
  // A failed attempt may already have stored its record in *handle, which is why the caller's
  // value is put back when no record opens.
  for (ScanDevice *dev = g_first_dev; dev != nullptr; dev = dev->next) {
    if (dev->sane.name != nullptr && open_by_name(dev->sane.name, handle) == SANE_STATUS_GOOD)
      return SANE_STATUS_GOOD;
  }
  *handle = kept;
  DBG(3, "[%s:%d] %s\n", __func__, __LINE__, "SANE_STATUS_INVAL");
  return SANE_STATUS_INVAL;
}

// The record owns its four texts, so they must come from malloc or strdup. The transport points
// into the shared available_transports table and is not freed.
void dev_free(ScanDevice *dev) {
  if (dev == nullptr) return;
  free_text(dev->sane.name);
  free_text(dev->sane.vendor);
  free_text(dev->sane.model);
  free_text(dev->sane.type);
  delete dev;
}

// Handles given out by sane_xelu_printer_open are these records, so none may be used after this
// call. Both globals are cleared before the records go, and calling it on an empty list does
// nothing.
void free_devices(void) {
  free(g_devlist);
  g_devlist = nullptr;
  ScanDevice *dev = g_first_dev;
  g_first_dev = nullptr;
  while (dev != nullptr) {
    ScanDevice *next = dev->next;
    dev_free(dev);
    dev = next;
  }
}

}  // extern "C"
