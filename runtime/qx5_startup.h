// Start-up steps of the runtime that need no display: the GPIO device and power relay, the
// device type, and the persistent memory. `main` (with the display) calls them in its order.
#ifndef QX5_STARTUP_H
#define QX5_STARTUP_H

#include "R8K2_support_functions.h"

#define QX5_DEVICE_TYPE_FILE "/usr/apps/etc/device_type.conf"
// The loader's own device: its type file is never touched.
#define QX5_LOADER_SHORT_NAME "VELA12_Marlin"

// Opens the GPIO device and closes the power relay (pin 18 := 1). The error of qx5_open_gpio,
// after which start-up ends the process with status -1.
R8K2_ERR_t qx5_init_gpio_and_relay(void);
// Makes the device-type file name short_name ("[DEVICE_CFG]\ndev_type = <name>"), except for the
// loader's own short name. The new file replaces the old one whole (written beside it, then
// renamed); "device type configurated" only after that succeeded. A file that cannot be written
// is left as it is, the reason is logged, and start-up continues.
void qx5_check_device_type(const char *short_name);
// Chooses the retentive-memory file and loads the P, R and F arrays.
void qx5_load_persistent_memory(void);

#endif
