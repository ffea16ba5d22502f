// The driver started in the test process, and requests sent to its units as the host sends them.
#pragma once

#include "mount_fixture.h"
#include "zovmount/mount.h"

#include <gtest/gtest.h>

namespace mounttest {

using namespace platform::kernel;

// Requests are built as Irps, sent to a unit's device in this process and waited for, and what
// comes back is packed into a Reply. Mount and Unmount go through Ioctl to unit 0, while Transfer
// moves sectors straight to or from the caller's buffer. DriverTest loads the driver before each
// test and unloads it after, so a mount needs that fixture or its own DriverEntry call.
struct Reply {
    NTSTATUS status = 0;
    uint64_t info = 0;
    std::vector<uint8_t> out;
};

inline Reply Ioctl(uint32_t unit, uint32_t code, const void* in, uint32_t in_len, uint32_t out_len) {
    Irp irp;
    irp.major = IrpMajor::DeviceControl;
    irp.ioctl = code;
    irp.input_length = in_len;
    irp.output_length = out_len;
    // One buffer carries the input in and the output back, so it has the larger of the two sizes.
    irp.system_buffer.assign(std::max(in_len, out_len), 0);
    if (in_len)
        std::memcpy(irp.system_buffer.data(), in, in_len);
    irp.requestor = ClientIdentity::OfCurrentProcess();
    Reply r;
    r.status = IoCallDriverAndWait(zovmount::UnitDevice(unit), irp);
    r.info = irp.information;
    size_t n = std::min<uint64_t>(irp.information, out_len);
    r.out.assign(irp.system_buffer.begin(), irp.system_buffer.begin() + long(n));
    return r;
}

inline Reply Transfer(uint32_t unit, IrpMajor major, uint64_t offset, uint32_t length, uint8_t* buf) {
    Irp irp;
    irp.major = major;
    irp.offset = offset;
    irp.length = length;
    irp.user_buffer = buf;
    Reply r;
    r.status = IoCallDriverAndWait(zovmount::UnitDevice(unit), irp);
    r.info = irp.information;
    return r;
}

inline Reply Mount(zovmount::_MOUNT_INFORMATION& mi) {
    Reply r = Ioctl(0, zovmount::IOCTL_ZOV_PART_OPEN, &mi, sizeof mi, sizeof mi);
    // A reply of another size leaves mi as the caller filled it. The status tells whether the
    // request went through; whether the mount worked is in mi.result.
    if (r.out.size() == sizeof mi)
        std::memcpy(&mi, r.out.data(), sizeof mi);
    return r;
}

inline Reply Unmount() {
    zovmount::_MOUNT_INFORMATION mi{};
    return Ioctl(0, zovmount::IOCTL_ZOV_PART_CLOSE, &mi, sizeof mi, sizeof mi);
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zovmount::DriverEntry(&driver_), STATUS_SUCCESS); }
    void TearDown() override { zovmount::DriverUnload(&driver_); }
    DriverObject driver_;
};

}  // namespace mounttest
