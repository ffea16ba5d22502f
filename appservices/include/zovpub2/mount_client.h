// The mount client and driver installer: starts the mount driver's host when the driver does not
// answer version 5000, mounts an image partition described by a _MOUNT_INFORMATION record as a
// read-only virtual drive, unmounts it and asks what is mounted.
#pragma once

#include "platform/win32/types.h"
#include "zovmount/mount_info.h"

#include <string>

using zovmount::_MOUNT_INFORMATION;

namespace platform::kernel {
struct ClientIdentity;
}

// States of InternalMountStatus.
constexpr DWORD ZOV_MOUNT_STATE_NO_DRIVER = 1;
constexpr DWORD ZOV_MOUNT_STATE_QUERY_FAILED = 2;
constexpr DWORD ZOV_MOUNT_STATE_MOUNTED = 3;
constexpr DWORD ZOV_MOUNT_STATE_BAD_ARGS = 4;
constexpr DWORD ZOV_MOUNT_STATE_SHORT_REPLY = 5;

extern "C" {
BOOL ZovStartDriver();
BOOL InternalMount(_MOUNT_INFORMATION* info, DWORD size, DWORD unit);
BOOL InternalUnmount(_MOUNT_INFORMATION* info, DWORD size);
void InternalMountStatus(_MOUNT_INFORMATION* info, DWORD size, DWORD* state);
BOOL ZovMountDrive(_MOUNT_INFORMATION* info, DWORD size);
BOOL ZovUnmountDrive(WCHAR letter);
WCHAR ZovGetMountedDrive();
}

// The folder the host program is started from (default: the running executable's folder). For
// tests, whose programs live outside the program folder.
void ZovMountSetProgramFolder(const std::string& folder);
// Stops a host started from the program folder (the driver's "service stop"). TRUE when none runs.
BOOL ZovStopDriverForTesting();

// For the scheduler service, which mounts for its callers: the identity under which this thread's
// InternalMount opens the driver, so that the driver reads the image volumes as that caller (as it
// does for a caller mounting in its own process). Null restores the process's own identity.
void ZovMountSetRequestor(const platform::kernel::ClientIdentity* who);
