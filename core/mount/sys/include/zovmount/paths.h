// Where the host publishes the driver's devices in the file system.
#pragma once

#include "platform/kernel/control_device.h"
#include "platform/win32/dirs.h"
#include "zovmount/mount_info.h"

#include <string>

namespace zovmount {

// The control device's socket ("\\.\Zovmount").
inline std::string ControlSocketPath() {
    return platform::kernel::DosDevicePath(kDosDeviceName);
}
// The folder the unit files are served in, and a unit's file ("\Device\Zovmount\Zovmount<unit>").
inline std::string UnitFolder() {
    return platform::win32::RuntimeDir() + "/zovkernel/units";
}
inline std::string UnitFilePath(uint32_t unit) {
    return UnitFolder() + "/Zovmount" + std::to_string(unit);
}
// The host's process id, written once it serves.
inline std::string HostPidFile() {
    return platform::win32::RuntimeDir() + "/zovkernel/Zovmount.pid";
}

}  // namespace zovmount
