// The mount page's record: the 2048-byte mount record built from the chosen snapshot, partition,
// letter and the image's folder and base name, and the drive letters free for a virtual drive.
#pragma once

#include "platform/win32/types.h"
#include "zovmount/mount_info.h"

#include <vector>

enum class MountRecordResult {
    Ok,
    NetworkShare,  // the folder lies on a network share: the mount driver cannot read it
    TooLong,       // folder and base name do not fit the record
};

struct MountRecordInput {
    WCHAR letter = 0;
    DWORD innerSeq = 0;
    UINT64 snapTime = 0;  // packed time widened to 64 bits
    DWORD signature = 0;
    DWORD firstVol = 0, lastVol = 0;  // over every snapshot of the loaded image
    WString folder;                   // the image folder, with its trailing separator
    WString base;
};

// Fills out (zeroed first). For a network share, *shareName (when given) receives the name the error
// box shows: "\??\UNC" followed by the path without its first backslash.
MountRecordResult ZovBuildMountRecord(const MountRecordInput& in, zovmount::_MOUNT_INFORMATION& out,
                                      WString* shareName = nullptr);

// "C:" to "Z:" for every letter that the mask of drives in use (bit 0 = A) leaves free, in order.
std::vector<WString> ZovFreeDriveLetters(DWORD usedMask);
