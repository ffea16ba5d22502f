// The progress page's logic: the engines' job records built from the wizards' choices, the outcome
// of a job, what happens when a job ends, the tray tip and the remaining-time text.
#pragma once

#include "platform/win32/types.h"
#include "zovbak/restore.h"

#include <functional>

struct THREAD_GUI_DATA;
struct RESTORE_WIZARD_DATA;
struct FILE_BACKUP_WIZARD_DATA;
struct FILE_RESTORE_WIZARD_DATA;

// What the jobs take from the process-wide choices.
struct JobChoices {
    WString folder, name, file;  // archive folder, base name, chosen volume file
    int archiveKind = 3;         // 2 file archive, 3 disk image
    zovimg::SNAP_DATA* snapshot = nullptr;
    bool winpe = false;
    void* siblingRecord = nullptr;
    // Backup options.
    int mode = 1, level = 1;
    ULONGLONG splitSize = 0;  // bytes; 0: no limit
    WString comment;
};

void ZovFillBackupParam(DISK_BACKUP_PARAM& p, const JobChoices& c, DWORD append);
void ZovFillRestoreParam(RESTORE_PARAM& p, const JobChoices& c, const RESTORE_WIZARD_DATA& w, bool clone);
void ZovFillValidateParam(RESTORE_PARAM& p, const JobChoices& c);

// A disk job succeeded when neither the stop flag nor the error count is set.
bool ZovJobSucceeded(const THREAD_GUI_DATA& gui);

// The tray tip for a work type, empty for work types without one.
WString ZovTrayTip(int workType, int percent);

// The remaining-time text changes only when the seconds do; the first value remembered is 0.
class RemainTimeText {
public:
    // True when the text is to be replaced by *text.
    bool Update(DWORD seconds, WString* text);

private:
    DWORD last_ = 0;
};

// What an IZovNotify report does.
enum class ReportAction { MessageBox, Status, LogAndAppend, Append };
ReportAction ZovReportAction(UINT kind, DWORD* logType);

// End of a job, in the page's order; each step may end the sequence.
struct JobEndInput {
    bool success = false;
    int workType = 0;
    bool* validateOption = nullptr;  // cleared at once, so that a run validates at most once
    int afterJob = 0;                // 0 nothing, 1 restart, 2 shut down
    bool winpe = false;
    bool mailConfigured = false;  // server and recipient both set
};
struct JobEndActions {
    std::function<bool()> startValidation;         // true: a validation runs now
    std::function<bool(bool reboot)> exitWindows;  // true: the machine goes down
    std::function<void()> fullBars;
    std::function<void()> sendMail;
    std::function<void(bool success)> finish;  // buttons Done or Exit, Cancel off, tray back
};
enum class JobEndResult { Validating, ExitingWindows, Ended };
JobEndResult ZovRunJobEnd(const JobEndInput& in, const JobEndActions& act);
