// The USB transport: the device protocol over the USB layer's bulk endpoints, with its time-outs,
// open attempts and the mapping of every transfer fault to an I/O error.
#include "transport/usb_transport.h"

#include <unistd.h>

#include "backend/core/job_deadline.h"
#include "backend/core/scan_device.h"
#include "backend/job/job_end.h"
#include "support/usb.h"
#include "transport/debug.h"

namespace {

constexpr int kRequestTimeoutMs = 180000;
constexpr int kConfigureTimeoutMs = 1000;
constexpr int kDefaultTimeoutMs = 30000;
constexpr int kOpenAttempts = 3;
constexpr unsigned kOpenRetryWaitS = 1;
// What a device still has queued from a job given up on is read in reads that each wait this
// long, for at most this long in all.
constexpr unsigned kStaleReadTimeoutMs = 100;
constexpr int64_t kStaleDrainLimitMs = 2000;

}  // namespace

extern "C" SANE_Status usb_dev_request(ScanDevice *dev, const void *command, size_t command_length,
                                       void *reply, size_t *reply_length) {
  com_kibrel_sanei_usb_set_timeout(kRequestTimeoutMs);
  if (dev == nullptr) return SANE_STATUS_IO_ERROR;

  // After a job given up on, the device may still be sending that job's data: it is read and
  // dropped first, so that this request reads its own reply.
  if (dev->job_given_up.exchange(0) != 0) {
    const size_t dropped =
        com_kibrel_sanei_usb_drain_bulk_in(dev->handle, kStaleReadTimeoutMs, kStaleDrainLimitMs);
    DBG(4, "%s: %lu bytes of a job given up on dropped\n", __func__,
        static_cast<unsigned long>(dropped));
  }

  if (command != nullptr && command_length != 0) {
    DBG(4, "%s, com_kibrel_sanei_usb_write_bulk\n", __func__);
    size_t sent = command_length;
    const SANE_Status status = com_kibrel_sanei_usb_write_bulk(
        dev->handle, static_cast<const SANE_Byte *>(command), &sent);
    if (status != SANE_STATUS_GOOD) {
      DBG(1, "%s: com_kibrel_sanei_usb_write_bulk: %s\n", __func__, sane_strstatus(status));
      return SANE_STATUS_IO_ERROR;
    }
    if (sent != command_length) {
      DBG(1, "%s: com_kibrel_sanei_usb_write_bulk: wanted %lu bytes, wrote %lu bytes\n", __func__,
          static_cast<unsigned long>(command_length), static_cast<unsigned long>(sent));
      return SANE_STATUS_IO_ERROR;
    }
  }
  if (reply == nullptr || reply_length == nullptr) return SANE_STATUS_GOOD;

  DBG(4, "%s, com_kibrel_sanei_usb_read_bulk\n", __func__);
  const SANE_Status status =
      com_kibrel_sanei_usb_read_bulk(dev->handle, static_cast<SANE_Byte *>(reply), reply_length);
  if (status != SANE_STATUS_GOOD) {
    DBG(1, "%s: com_kibrel_sanei_usb_read_bulk: %s\n", __func__, sane_strstatus(status));
    return SANE_STATUS_IO_ERROR;
  }
  note_device_sent(dev);
  return SANE_STATUS_GOOD;
}

extern "C" SANE_Status usb_dev_open(ScanDevice *dev) {
  if (dev == nullptr) return SANE_STATUS_INVAL;
  if (dev->handle != -1) {
    DBG(3, "%s: has been opened %p\n", __func__, static_cast<void *>(dev));
    return SANE_STATUS_GOOD;
  }
  DBG(3, "%s: open %p\n", __func__, static_cast<void *>(dev));
  SANE_Status status = SANE_STATUS_INVAL;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    SANE_Int dn = -1;
    status = com_kibrel_sanei_usb_open(dev->sane.name, &dn);
    if (status == SANE_STATUS_GOOD) {
      dev->handle = dn;
      // The layer gives up a pending transfer once the job's patience runs out.
      com_kibrel_sanei_usb_watch_deadline(dn, &dev->transfer_deadline_ms);
      return SANE_STATUS_GOOD;
    }
    DBG(1, "%s: com_kibrel_sanei_usb_open(%s): %s\n", __func__,
        dev->sane.name != nullptr ? dev->sane.name : "(null)", sane_strstatus(status));
    dev->handle = -1;
    sleep(kOpenRetryWaitS);
  }
  return status;
}

extern "C" void usb_dev_close(ScanDevice *dev) {
  if (dev == nullptr) return;
  DBG(3, "%s: closing dev %p\n", __func__, static_cast<void *>(dev));
  // A front end that closes without cancelling: the job thread may be inside a transfer on the
  // handle. The job is ended first (bounded), so the handle is released only once it is unused.
  end_job_before_close(dev);
  com_kibrel_sanei_usb_watch_deadline(dev->handle, nullptr);
  com_kibrel_sanei_usb_set_altinterface(dev->handle, 0);
  com_kibrel_sanei_usb_close(dev->handle);
  dev->handle = -1;
}

extern "C" int usb_dev_conn_state(ScanDevice *dev) {
  if (dev == nullptr) return 0;
  DBG(4, "usb_dev_conn_state, dev->sane.name = %s\n",
      dev->sane.name != nullptr ? dev->sane.name : "(null)");
  com_kibrel_sanei_usb_init();
  int vendor = 0;
  int product = 0;
  return com_kibrel_sanei_usb_get_vendor_product_byname(dev->sane.name, &vendor, &product) ==
                 SANE_STATUS_GOOD
             ? 1
             : 0;
}

extern "C" int usb_configure_device(const char *config_line, DeviceAttachFn attach) {
  com_kibrel_sanei_usb_set_timeout(kConfigureTimeoutMs);
  com_kibrel_sanei_usb_attach_matching_devices(config_line, attach);
  com_kibrel_sanei_usb_set_timeout(kDefaultTimeoutMs);
  return 0;
}
