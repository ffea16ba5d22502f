/*
 * Judges the archive path a user enters and prepares the chosen place for a backup.
 * ZovValidateArchiveText has ZovParseArchiveText split the text and recognise an existing file,
 * then weighs the result against work type and backup mode, asking about drives through a
 * replaceable ArchivePathProbe. Old volumes are deleted later: the record behind
 * ZovWinPendingOverwrite keeps folder and base name until ZovRunPendingOverwrite acts on them. The
 * remaining functions find the network share behind a folder, ask for missing snapshot volumes and
 * give a folder its POSIX form.
 */
#include "zovwin/archsel.h"
#include "zovwin/inforows.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/errors.h"
#include "zovpub/util.h"
#include "zovwin/workstate.h"
#include "zovwin/strtable.h"

using platform::win32::EqualsNoCase;

namespace {

int Key(WStringView key) {
    return ZovWinStringIndex(key);
}

WString Trim(WStringView s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r' || s[e - 1] == u'\n')) --e;
    return WString(s.substr(b, e - b));
}

bool EndsWithZir(WStringView name) {
    return name.size() >= 4 && EqualsNoCase(name.substr(name.size() - 4), u".zir");
}

size_t LastSeparator(WStringView s) {
    const size_t b = s.find_last_of(u"\\/");
    return b;
}

ArchiveVerdict Verdict(bool valid, int message) {
    return {valid, message, GetUIString(message)};
}

}  // namespace

ArchivePathProbe ArchivePathProbe::Real() {
    ArchivePathProbe p;
    p.driveType = [](WStringView path) -> UINT {
        const char letter = platform::win32::DriveLetterOf(path);
        return letter ? platform::win32::GetDriveType(letter) : DRIVE_UNKNOWN;
    };
    p.writable = [](WStringView folder) {
        std::string posix;
        // Creating and deleting entries in a directory takes both write and search permission,
        // hence the two flags; a folder without a POSIX path counts as not writable.
        return ZovPosixPath(folder, posix) && access(posix.c_str(), W_OK | X_OK) == 0;
    };
    p.onBackedUpPartition = [](WStringView path) {
        const WString t(path);
        BACKUP_PARTITION_INFO* part = zov_path_to_part(t.c_str());
        return part && (part->selected || (part->disk && part->disk->whole_disk));
    };
    return p;
}

// Needs a drive letter path of at least "D:\"; a UNC path, or a probe without driveType, gives
// false.
bool ZovIsCdromPath(WStringView path, const ArchivePathProbe& probe) {
    return path.size() >= 3 && path[1] == u':' && probe.driveType &&
           probe.driveType(path.substr(0, 3)) == DRIVE_CDROM;
}

// Fills info from a full path: "D:\bak\set" and a new "D:\bak\set.zir" both give folder "D:\bak\",
// volume "set.zir" and base "set". FALSE means no separator, one only at the very start, no such
// folder or an empty name; info then holds nothing but the type.
BOOL ZovParseArchiveText(WStringView textIn, BAKFILE_INFO& info) {
    info = BAKFILE_INFO();
    info.type = ARCH_TYPE_NEW;
    const WString text(textIn);
    const size_t sep = LastSeparator(text);
    if (sep == WString::npos || sep == 0)
        return FALSE;
    const WString folder = text.substr(0, sep + 1);
    if (!ZovIsDir(folder.c_str()))
        return FALSE;
    const WString name = Trim(WStringView(text).substr(sep + 1));
    if (name.empty())
        return FALSE;
    info.folder = folder;
    // An existing file starts as OTHER and gets a better type only if it ends in .zir and one of
    // the engines recognises it; otherwise ZovValidateArchiveText refuses it.
    if (ZovIsFile(text.c_str()))
        info.type = ARCH_TYPE_OTHER;
    if (!EndsWithZir(name)) {
        info.volumeName = name + u".zir";
        info.baseName = name;
        return TRUE;
    }
    if (info.type == ARCH_TYPE_OTHER) {
        BAKFILE_INFO described;
        if (ZovGetFileBakInfo(text.c_str(), described)) {
            info = described;
            info.type = ARCH_TYPE_FILE;
            return TRUE;
        }
        if (ZovDescribeImageVolume(text, described, nullptr)) {
            info = described;
            info.folder = folder;
            info.type = ARCH_TYPE_IMAGE;
            return TRUE;
        }
    }
    info.volumeName = name;
    info.baseName = name.substr(0, name.size() - 4);
    return TRUE;
}

// The order of the checks decides which message the user sees. Source mode returns early, as an
// archive to be read may lie on a CD; the checks after it concern a place to be written. A refusal
// can leave info filled, so look at the verdict first.
ArchiveVerdict ZovValidateArchiveText(WStringView text, const ArchiveContext& ctx,
                                      const ArchivePathProbe& probe, BAKFILE_INFO& info) {
    if (ctx.mode == ARCH_MODE_FOLDER) {
        info = BAKFILE_INFO();
        const WString t(text);
        return Verdict(ZovIsDir(t.c_str()) && !ZovIsCdromPath(t, probe), Key(u"STR_TIP_SEL_FOLDER"));
    }
    const bool parsed = ZovParseArchiveText(text, info);
    if (ctx.mode == ARCH_MODE_SOURCE) {
        switch (ctx.workType) {
            case ZOV_WT_RESDISK:
            case ZOV_WT_MOUNT:
                return Verdict(parsed && info.type == ARCH_TYPE_IMAGE, Key(u"STR_TIP_SEL_DISKARCH"));
            case ZOV_WT_VALIDATE:
            case ZOV_WT_RESFILE:
                return Verdict(parsed && (info.type == ARCH_TYPE_FILE || info.type == ARCH_TYPE_IMAGE),
                               Key(u"STR_TIP_SEL_VALIDARCH"));
            default:
                return Verdict(false, Key(u"STR_TIP_SEL_VALIDARCH"));
        }
    }
    // A backslash needs no place in this list, since parsing already cut the name at the last
    // separator.
    if (parsed && info.baseName.find_first_of(u"/:*?|\"<>") != WString::npos)
        return Verdict(false, Key(u"STR_HAS_INVAL_CHAR"));
    if (ZovIsCdromPath(text, probe))
        return Verdict(false, Key(u"STR_FILE_SEL_READONLY_PART"));
    if (ctx.workType == ZOV_WT_BAKDISK && probe.onBackedUpPartition && probe.onBackedUpPartition(text))
        return Verdict(false, Key(u"STR_FILE_SEL_BACK_PART"));
    if (ctx.workType != ZOV_WT_BAKDISK && ctx.workType != ZOV_WT_BAKFILE)
        return Verdict(false, Key(u"STR_TIP_SEL_VALIDARCH"));
    const int hint = ctx.backupMode == 2   ? Key(u"STR_FILE_SEL_INCR")
                     : ctx.backupMode == 3 ? Key(u"STR_FILE_SEL_DIFF")
                                           : Key(u"STR_FILE_SEL_FULL");
    if (!parsed)
        return Verdict(false, hint);
    // A new set must be writable and its volume names must fit a path.
    if (info.type == ARCH_TYPE_NEW) {
        if (probe.writable && !probe.writable(info.folder))
            return Verdict(false, Key(u"STR_FILE_SEL_READONLY_PART"));
        // Leaves room for nine characters after the base name. The path limit counts UTF-16 units,
        // the name limit UTF-8 bytes: 82 characters of three bytes make 246 + 9 = 255 and pass, 83
        // make 258 and are refused.
        const size_t volumePath = info.folder.size() + info.baseName.size() + 5 + 4;
        if (volumePath > ZOV_MAX_VOLUME_PATH || platform::win32::ToUtf8(info.baseName).size() + 5 + 4 > 255)
            return {false, -1, ZovFormatMessage(int32_t(ERROR_FILENAME_EXCED_RANGE))};
    }
    const bool file = ctx.workType == ZOV_WT_BAKFILE;
    const WORD refusedOther = file ? ARCH_TYPE_IMAGE : ARCH_TYPE_FILE;
    const int kindMessage = file ? Key(u"STR_TIP_SEL_FILEARCH") : Key(u"STR_TIP_SEL_DISKARCH");
    if (info.type == ARCH_TYPE_OTHER || info.type == refusedOther)
        return Verdict(false, kindMessage);
    // Incremental and differential backups build on an existing set; only a task may name one that
    // does not exist yet.
    if (ctx.backupMode != 1 && !ctx.task && info.type == ARCH_TYPE_NEW)
        return Verdict(false, hint);
    if (info.type == ARCH_TYPE_NEW || info.type == (file ? ARCH_TYPE_FILE : ARCH_TYPE_IMAGE))
        return {true, Key(u"STR_CLICK_NEXT_CONTINUE"), GetUIString(Key(u"STR_CLICK_NEXT_CONTINUE"))};
    return Verdict(false, kindMessage);
}

// The first file of the other backup kind settles the prompt. An empty list gives the plain
// prompt, the one ZovOverwriteAllowsAppend accepts, so appending is allowed only where no file of
// the other kind was found.
int ZovOverwritePrompt(bool fileBackup, const WString& folder, const std::vector<WString>& names) {
    for (const WString& n : names) {
        const WString path = folder + n;
        BAKFILE_INFO info;
        if (fileBackup && ZovDescribeImageVolume(path, info, nullptr))
            return Key(u"STR_OW_PROMPT_DISK");
        if (!fileBackup && ZovGetFileBakInfo(path.c_str(), info))
            return Key(u"STR_OW_PROMPT_FILE");
    }
    return Key(u"STR_OW_PROMPT");
}

bool ZovOverwriteAllowsAppend(int promptIndex) {
    return promptIndex == Key(u"STR_OW_PROMPT");
}

PendingOverwrite& ZovWinPendingOverwrite() {
    static PendingOverwrite pending;
    return pending;
}

BOOL ZovDeleteOldVolumes(const WString& folder, const WString& baseName, std::vector<WString>& remaining) {
    remaining.clear();
    std::vector<WString> names;
    ZovGetOverWriteFiles(folder.c_str(), baseName.c_str(), names);
    for (const WString& n : names) {
        const WString path = folder + n;
        // A failed delete counts only while the file is still there; one that has vanished
        // meanwhile is no obstacle.
        if (!ZovRemoveFile(path.c_str()) && ZovIsFile(path.c_str()))
            remaining.push_back(n);
    }
    return remaining.empty();
}

BOOL ZovRunPendingOverwrite(IPrompter& ui, const std::function<void()>& unloadImage) {
    PendingOverwrite& p = ZovWinPendingOverwrite();
    if (!p.active)
        return TRUE;
    // The unload comes before the deletion, so the callback still finds the volumes on disk.
    if (unloadImage)
        unloadImage();
    std::vector<WString> remaining;
    if (!ZovDeleteOldVolumes(p.folder, p.baseName, remaining)) {
        WString text = GetUIString(Key(u"STR_CANNOT_DEL_FILE"));
        for (const WString& n : remaining) text += u"\n" + p.folder + n;
        ui.MsgBox(text, 5, 8);
        // The record stays active here, so the next call tries again; it is cleared only after a
        // deletion that left nothing behind.
        return FALSE;
    }
    p.Clear();
    return TRUE;
}

// Sets universal to folder unchanged in every case. share is filled only together with TRUE, which
// takes a remote drive letter or a UNC path with a further separator after the server.
BOOL ZovNetworkShareOf(const WString& folder, WString& share, WString& universal,
                       const ArchivePathProbe& probe) {
    share.clear();
    universal = folder;
    if (folder.size() >= 2 && folder[1] == u':') {
        if (!probe.driveType || probe.driveType(folder.substr(0, 3)) != DRIVE_REMOTE)
            return FALSE;
        // The share is the source of the mount that holds the folder ("//server/share" or
        // "server:/export"); the folder keeps its local form, which every process of the machine sees.
        std::string posix;
        if (ZovPosixPath(folder, posix)) {
            std::ifstream in("/proc/self/mountinfo");
            std::string line, best, source;
            while (std::getline(in, line)) {
                std::istringstream f(line);
                std::string id, parent, dev, root, point, rest;
                f >> id >> parent >> dev >> root >> point;
                const size_t dash = line.find(" - ");
                if (dash == std::string::npos)
                    continue;
                std::istringstream tail(line.substr(dash + 3));
                std::string type, src;
                tail >> type >> src;
                // The slash test keeps "/mnt/nas" from matching "/mnt/nas2/bak". Of several mounts
                // above the folder the longest point wins, so "/mnt/nas" beats "/"; on equal
                // length the later line wins, as a later mount at the same point covers the
                // earlier.
                const bool under = posix == point || point == "/" ||
                                   (posix.compare(0, point.size(), point) == 0 && posix[point.size()] == '/');
                if (under && point.size() >= best.size()) {
                    best = point;
                    source = src;
                }
            }
            for (char& c : source)
                if (c == '/')
                    c = '\\';
            share = platform::win32::FromUtf8(source);
        }
        // Without a mount source, "Z:\bak\" yields "Z:" as its share.
        if (share.empty())
            share = folder.substr(0, 2);
        while (share.size() > 2 && share.back() == u'\\') share.pop_back();
        return TRUE;
    }
    if (folder.size() > 2 && folder[0] == u'\\' && folder[1] == u'\\') {
        // \\server\share\dir\ -> \\server\share
        const size_t s1 = folder.find(u'\\', 2);
        if (s1 == WString::npos)
            return FALSE;
        const size_t s2 = folder.find(u'\\', s1 + 1);
        share = folder.substr(0, s2 == WString::npos ? folder.size() : s2);
        return TRUE;
    }
    return FALSE;
}

// Succeeds once each snapshot of the loaded image has from_first set. For one that lacks it the
// user is asked for the volume named from first_vol: base "set" and 3 give "set3.zir". FALSE
// without storage data, on a null entry or when the answer is not 8.
BOOL ZovCheckSnapshotFiles(IPrompter& ui, const WString& folder, const WString& base) {
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    if (!s)
        return FALSE;
    for (size_t i = 0; i < s->snaps.size(); ++i) {
        SNAP_DATA* snap = s->snaps[i].get();
        if (!snap) {
            ui.MsgBox(u"psnap is null!", 5, 8);
            return FALSE;
        }
        if (snap->from_first)
            continue;
        const WString name =
            platform::win32::Format(u"%s%s%d%s", folder, base, int(snap->first_vol), u".zir");
        if (ui.MsgBox(FormatUIString(Key(u"STR_IMAGE_NOT_EXIST"), name), 3, 8 | 64) != 8) {
            ui.MsgBox(u"is all snaps metafile exist failed!", 5, 8);
            return FALSE;
        }
        libzovimg_load_specified_range_snaps(s, folder.c_str(), base.c_str(), snap->first_vol,
                                             snap->first_vol);
        // The loop's increment wraps this to 0. The load may have changed the list, so entries are
        // fetched afresh, and a snapshot still incomplete is asked for once more.
        i = size_t(-1);  // from the first snapshot again
    }
    return TRUE;
}

// A folder that has no POSIX form comes back unchanged; otherwise the result ends in a slash, so a
// file name can be appended directly.
WString ZovImageFolder(const WString& folder) {
    std::string posix;
    if (!ZovPosixPath(folder, posix))
        return folder;
    if (posix.empty() || posix.back() != '/')
        posix += '/';
    return platform::win32::FromUtf8(posix);
}
