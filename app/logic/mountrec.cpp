/*
 * Builds the record that describes an image to mount, and lists the free drive letters. Folder and
 * base name lie back to back in one array, so the two byte counts are what tells a reader where
 * each ends. A network folder gets no record, just its rewritten path.
 */
#include "zovwin/mountrec.h"

#include <cstring>

namespace {

bool IsSeparator(WCHAR c) {
    return c == u'\\' || c == u'/';
}

}  // namespace

MountRecordResult ZovBuildMountRecord(const MountRecordInput& in, zovmount::_MOUNT_INFORMATION& out,
                                      WString* shareName) {
    std::memset(&out, 0, sizeof out);
    const WString& f = in.folder;
    if (f.size() >= 2 && IsSeparator(f[0]) && IsSeparator(f[1])) {
        if (shareName)
            *shareName = u"\\??\\UNC" + f.substr(1);
        return MountRecordResult::NetworkShare;
    }
    const WString folder = (!f.empty() && f[0] == u'\\') ? f : u"\\??\\" + f;
    // Both sides count characters, not bytes, and no room is kept for a terminator.
    if (folder.size() + in.base.size() > std::size(out.data))
        return MountRecordResult::TooLong;
    out.drive_letter = in.letter;
    out.result = 0;
    out.inner_seq = in.innerSeq;
    out.snap_time = in.snapTime;
    out.signature = in.signature;
    out.first_vol = in.firstVol;
    out.last_vol = in.lastVol;
    out.folder_bytes = uint16_t(folder.size() * 2);
    out.base_bytes = uint16_t(in.base.size() * 2);
    std::memcpy(out.data, folder.data(), folder.size() * 2);
    std::memcpy(out.data + folder.size(), in.base.data(), in.base.size() * 2);
    return MountRecordResult::Ok;
}

std::vector<WString> ZovFreeDriveLetters(DWORD usedMask) {
    std::vector<WString> letters;
    // Bit 0 of the mask is A, so C is tested with bit 2. A and B are not offered.
    for (WCHAR c = u'C'; c <= u'Z'; ++c)
        if (!(usedMask & (1u << (c - u'A'))))
            letters.push_back(WString{c, u':'});
    return letters;
}
