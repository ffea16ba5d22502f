// Checks that every volume file a stored partition needs is in the image folder and readable: its own
// snapshot's volumes and those of each earlier snapshot of its chain, loading missing parents into the
// image storage on the way. Missing or unreadable files are listed to the user, who may copy them into
// the folder and try again.
#pragma once

#include "platform/win32/types.h"
#include "zovwin/prompter.h"

struct BACKUP_PARTITION_INFO;

// folder ends with a separator; volumes are "<folder><base><n>.zir".
BOOL image_files_exist(IPrompter& ui, const WString& folder, const WString& base, DWORD first, DWORD last);
BOOL image_files_valid(IPrompter& ui, const WString& folder, const WString& base, DWORD first, DWORD last);

// part: a partition of a loaded image (private kind image). With skip_file_checks only the parents
// that are not loaded yet are looked for, one first volume each.
BOOL part_all_snap_files_exist(IPrompter& ui, BACKUP_PARTITION_INFO* part, const WString& folder,
                               const WString& base, BOOL skip_file_checks);
