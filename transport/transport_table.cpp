// The two transport records; the backend picks one by index when it creates a device record.
#include "transport/transport.h"

#include "transport/tcp_transport.h"
#include "transport/usb_transport.h"

extern "C" {
const DeviceTransport available_transports[2] = {
    {"usb", usb_dev_request, usb_dev_open, usb_dev_close, usb_dev_conn_state, usb_configure_device},
    {"tcp", tcp_dev_request, tcp_dev_open, tcp_dev_close, tcp_dev_conn_state, tcp_configure_device},
};
}
