// The file jobs' records, built from the wizards' choices. Kept apart from the wizard headers: the
// file engine names its work kinds with the same words as the wizards' work types.
#pragma once

#include "zovfile/zovfile.h"
#include "zovwin/jobplan.h"

struct FILE_BACKUP_WIZARD_DATA;
struct FILE_RESTORE_WIZARD_DATA;

// The record points into c, w and selection, which must outlive the job's start.
WORK_PARAM ZovFileBackupWork(const JobChoices& c, const FILE_BACKUP_WIZARD_DATA& w, const WString& selection);
WORK_PARAM ZovFileRestoreWork(const JobChoices& c, const FILE_RESTORE_WIZARD_DATA& w,
                              const WString& selection);
WORK_PARAM ZovFileValidateWork(const JobChoices& c);
// Work kind of a file restore: out of a disk image for a disk image, else from a file archive.
DWORD ZovFileRestoreWorkType(int archiveKind);
