// The mount driver: two disk units in the kernel layer's name space. Unit 0 (behind "\\.\Zovmount")
// takes the control codes, unit 1 is the read-only disk of the mounted partition. One system thread
// per unit drains its request queue; one lock serialises every use of the image reader.
#pragma once

#include "platform/kernel/kernel.h"

#include <cstdint>

namespace zovmount {

// Creates the units, their queues and workers, and the symbolic link. One driver per process.
platform::kernel::NTSTATUS DriverEntry(platform::kernel::DriverObject* driver);
// Stops the workers (pending requests fail with no media), deletes the devices and names.
void DriverUnload(platform::kernel::DriverObject* driver);

platform::kernel::DeviceObject* UnitDevice(uint32_t unit);
// The mounted partition's length in bytes; 0 while nothing is mounted.
uint64_t MountedBytes();
// A number that changes whenever the unit's contents may change (every mount and unmount), so that
// a cache of the unit's bytes knows when to let them go.
uint64_t MediaGeneration();
// Called on unit 0's worker after every mount and unmount request, before it completes, with no
// driver lock held: the host drops the kernel's cached pages of unit 1 there.
void SetMediaChangeHook(void (*hook)());

}  // namespace zovmount
