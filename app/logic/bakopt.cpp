/*
 * Turns what the option and wizard pages hold into the records that backup and restore jobs run
 * on. Saving the options settles the split size first and goes on to compression, comment and mail
 * only if that size is accepted. The page functions look at the work type, store a choice where
 * there is one, and answer with a page id, 0 or -1. The job builders copy the strings into the
 * output record and set its param from those copies. A last helper creates the temporary file for
 * a selection list.
 */
#include "zovwin/bakopt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/win32/drives.h"
#include "platform/win32/text.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovwin/workstate.h"
#include "zovwin/splitsize.h"
#include "zovwin/strtable.h"

// Shared state: ZovSiblingBackupSteps writes backupMode here when a protected backup is chosen.
BAKOPT g_bakOpt;

namespace {

constexpr int kErrorBox = 5, kOk = 8;

// For a string of blanks b runs up to e, the second loop has nothing left to do, and the result is
// empty.
WString Trim(const WString& s) {
    size_t b = 0, e = s.size();
    auto blank = [](WCHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

void SetField(char (&field)[ZOV_MAIL_FIELD], const WString& text) {
    ZovMailSetField(field, platform::win32::ToUtf8(text).c_str());
}

}  // namespace

BOOL ZovCheckSplitSize(IPrompter& ui, bool disk, ULONGLONG size) {
    const ULONGLONG min = ZovMinSplitSize(disk);
    // The minimum itself is accepted. Only a smaller size brings up the message, which names the
    // minimum for disk or file volumes.
    if (size >= min)
        return TRUE;
    ui.MsgBox(FormatUIString(ZovWinStringIndex(disk ? u"STR_DISK_VOL_MINSIZE" : u"STR_FILE_VOL_MINSIZE"),
                             ZovFormatSize(min)),
              kErrorBox, kOk);
    return FALSE;
}

ULONGLONG ZovMaxFileSizeForFolder(const WString& folder) {
    std::string posix;
    struct statfs st {};
    // A path that cannot be converted or queried gets the same limit as an unknown file system.
    if (!ZovPosixPath(folder, posix) || statfs(posix.c_str(), &st) != 0)
        return ZOV_MAX_FILE_OTHER;
    // The cast matters for the btrfs value, which has bit 31 set: where f_type is a signed 32-bit
    // word it would be negative and match no case.
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x7366746E:  // ntfs3
        case 0x5346544E:  // ntfs
        case 0x01021994:  // tmpfs
            return ZOV_MAX_FILE_NTFS;
        default:  // FAT, network and FUSE file systems, unknown kinds
            return ZOV_MAX_FILE_OTHER;
    }
}

void ZovMailFromForm(const MailForm& form, MAILMSG& mail) {
    // Starting from a fresh record keeps text of an earlier, longer entry from staying behind in
    // the fixed-size fields.
    mail = MAILMSG{};
    SetField(mail.szMailAddr, Trim(form.address));
    SetField(mail.szSmtpServer, Trim(form.server));
    mail.nSmtpPort = form.port;
    SetField(mail.szAccount, Trim(form.account));
    // Unlike the other fields the password is not trimmed, because blanks can be part of it.
    SetField(mail.szPassword, form.password);
    mail.nSecType = form.security < 0 || form.security > 2 ? 0 : form.security;
}

bool ZovTestMailEnabled(const WString& address, const WString& server, bool winpe) {
    // The texts are trimmed as in ZovMailFromForm, so an address made of spaces counts as missing.
    return !winpe && !Trim(address).empty() && !Trim(server).empty();
}

BOOL ZovSaveOptions(IPrompter& ui, bool disk, const OptionForm& form, const WString& archiveFolder,
                    BAKOPT& opt) {
    opt.autoSplit = form.autoSplit;
    if (form.autoSplit) {
        // The automatic size comes from the file system of the archive folder and is not put
        // through the minimum check; a typed size is.
        opt.splitSize = ZovMaxFileSizeForFolder(archiveFolder);
    } else {
        opt.splitSize = ZovParseSplitSize(form.splitText);
        // A refusal leaves opt with the new autoSplit and splitSize but the old compression,
        // comment, mail and validate values.
        if (!ZovCheckSplitSize(ui, disk, opt.splitSize))
            return FALSE;
    }
    // Values outside 0 to 2 fall back to 1, so both -1 and 3 are stored as 1.
    opt.compression = BYTE(form.compression < 0 || form.compression > 2 ? 1 : form.compression);
    opt.comment = form.comment.substr(0, ZOV_MAX_COMMENT);
    ZovMailFromForm(form.mail, opt.mail);
    opt.validate = form.validate;
    return TRUE;
}

// Hidden files together with a type list give 2 | 4 = 6. typesOut is emptied before types is read,
// so the two must not be the same string.
DWORD ZovExclusionFromForm(bool hidden, bool system, bool byType, const WString& types, WString& typesOut) {
    DWORD flags = 0;
    if (hidden)
        flags |= 2;
    if (system)
        flags |= 1;
    typesOut.clear();
    if (byType) {
        flags |= 4;
        typesOut = types;
    }
    return flags;
}

bool ZovOriginAllowed(int archiveKind) {
    return archiveKind == 2;
}

LRESULT ZovResDestNext(int workType, bool newFolderTicked, FILE_RESTORE_WIZARD_DATA& data) {
    if (workType != ZOV_WT_RESFILE)
        return -1;
    // The empty destination also records the route taken: ZovResModeBack returns IDD_RESDEST when
    // it finds it empty.
    data.destination.clear();
    return newFolderTicked ? 0 : LRESULT(IDD_RESMODE);
}

LRESULT ZovResModeNext(int workType, int tickedMode, FILE_RESTORE_WIZARD_DATA& data) {
    if (workType != ZOV_WT_RESFILE || tickedMode < 0 || tickedMode > 2)
        return -1;
    data.overwrite = BYTE(tickedMode);
    return 0;
}

LRESULT ZovResModeBack(int workType, const FILE_RESTORE_WIZARD_DATA& data) {
    if (workType != ZOV_WT_RESFILE)
        return -1;
    return data.destination.empty() ? LRESULT(IDD_RESDEST) : 0;
}

LRESULT ZovSelResFileBack(int workType, int archiveKind) {
    if (workType != ZOV_WT_RESFILE)
        return -1;
    return archiveKind == 2 ? LRESULT(IDD_PAGE_COMMON) : 0;
}

LRESULT ZovBakDateNext(int workType, int archiveKind) {
    return workType == ZOV_WT_RESFILE && archiveKind == 2 ? LRESULT(IDD_SELRESFILE) : 0;
}

LRESULT ZovExcludeNext(int workType, bool hidden, bool system, bool byType, const WString& types,
                       FILE_BACKUP_WIZARD_DATA& data) {
    if (workType != ZOV_WT_BAKFILE)
        return -1;
    data.exclusion = ZovExclusionFromForm(hidden, system, byType, types, data.excludedTypes);
    return 0;
}

LRESULT ZovBakModeNext(int workType, bool overwriteChecked, int checkedMode, BAKOPT& opt) {
    if (workType != ZOV_WT_BAKDISK && workType != ZOV_WT_BAKFILE)
        return -1;
    // The overwrite choice is stored before the mode is checked, so it is kept even when the mode
    // is out of range and the answer is -1.
    opt.overwrite = overwriteChecked;
    if (checkedMode < 0 || checkedMode > 2)
        return -1;
    // Choices 0 to 2 are stored as 1 to 3, the range ZovFileBackupParams accepts; choice 1 becomes
    // mode 2.
    opt.backupMode = DWORD(checkedMode + 1);
    return 0;
}

void ZovFileBackupParams(const BAKOPT& opt, const WString& folder, const WString& baseName,
                         const FILE_BACKUP_WIZARD_DATA& data, const WString& selection, FileJobParams& out) {
    // The strings must be in out before param is filled, since param is set from these copies and
    // not from the arguments. Whoever changes one of the strings later has to set the matching
    // param field again.
    out.folder = folder;
    out.name = baseName;
    out.selection = selection;
    out.excludeExt = data.excludedTypes;
    out.comment = opt.comment;
    out.param = WORK_PARAM();
    out.param.folder = out.folder.c_str();
    out.param.name = out.name.c_str();
    out.param.selection = out.selection.c_str();
    out.param.excludeFlags = data.exclusion;
    out.param.excludeExt = out.excludeExt.c_str();
    out.param.volumeSize = opt.splitSize;
    // A mode outside 1 to 3, such as 0 in options never set, runs as mode 1.
    out.param.kind = BYTE(opt.backupMode >= 1 && opt.backupMode <= 3 ? opt.backupMode : 1);
    out.param.compression = opt.compression > 2 ? 1 : opt.compression;
    out.param.comment = out.comment.c_str();
}

void ZovFileRestoreParams(const WString& folder, const WString& volumeFile,
                          const FILE_RESTORE_WIZARD_DATA& data, const WString& selection,
                          FileJobParams& out) {
    out.folder = folder;
    out.name = volumeFile;
    out.selection = selection;
    out.destination = data.destination;
    out.param = WORK_PARAM();
    out.param.folder = out.folder.c_str();
    out.param.name = out.name.c_str();
    out.param.selection = out.selection.c_str();
    // An overwrite value above 2 is replaced by 0.
    out.param.overwrite = data.overwrite > 2 ? 0 : data.overwrite;
    out.param.destination = out.destination.c_str();
}

// Creates an empty file and leaves it on disk; path receives its name, and removing the file is up
// to the caller.
BOOL ZovCreateSelectionFile(WString& path) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zovsel-XXXXXX";
    // The umask belongs to the whole process, so the old one is put back right after the file is
    // created.
    const mode_t old = umask(077);
    // mkstemp replaces the X characters in place, so from here on pattern holds the real file
    // name.
    const int fd = mkstemp(pattern.data());
    umask(old);
    if (fd < 0)
        return FALSE;
    fchmod(fd, 0600);
    close(fd);
    // If the location has no Windows form, path carries the POSIX name instead, so callers can
    // meet either kind.
    if (!platform::win32::PosixPathToWindows(pattern, path))
        path = platform::win32::FromUtf8(pattern);
    return TRUE;
}
