/*
 * Fills the work parameters of file backup, restore and validate jobs from the choices made in the
 * wizard; fields not set here keep the defaults of WORK_PARAM. The texts are taken with c_str()
 * from the caller's strings, so those should stay alive and unchanged while the result is in use.
 */
#include "zovwin/filejob.h"

#include "zovwin/wizflow.h"

WORK_PARAM ZovFileBackupWork(const JobChoices& c, const FILE_BACKUP_WIZARD_DATA& w,
                             const WString& selection) {
    WORK_PARAM p;
    p.folder = c.folder.c_str();
    p.name = c.name.c_str();
    p.selection = selection.c_str();
    p.excludeFlags = w.exclusion;
    p.excludeExt = w.excludedTypes.c_str();
    // A split size of 0 becomes the largest 64-bit value, a limit that no volume reaches.
    p.volumeSize = c.splitSize ? c.splitSize : UINT64_MAX;
    p.kind = BYTE(c.mode);
    p.compression = BYTE(c.level);
    p.comment = c.comment.c_str();
    return p;
}

WORK_PARAM ZovFileRestoreWork(const JobChoices& c, const FILE_RESTORE_WIZARD_DATA& w,
                              const WString& selection) {
    WORK_PARAM p;
    p.folder = c.folder.c_str();
    // Restore and validate start from an existing archive file, c.file, where backup uses c.name.
    p.name = c.file.c_str();
    p.selection = selection.c_str();
    p.overwrite = w.overwrite;
    p.destination = w.destination.c_str();
    return p;
}

WORK_PARAM ZovFileValidateWork(const JobChoices& c) {
    WORK_PARAM p;
    p.folder = c.folder.c_str();
    p.name = c.file.c_str();
    return p;
}

DWORD ZovFileRestoreWorkType(int archiveKind) {
    return archiveKind == 3 ? ZOV_WORK_RESIMAGE : ZOV_WORK_RESTORE;
}
