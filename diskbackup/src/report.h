// How the engine reports: the holder's reporting triple (progress record, message buffer and
// first-error flag, handed over once with libzovbak_set_thread_gui), and the reporter a job is given
// at its start, through which every step of that job reports.
#pragma once

#include "zovpub/thread_gui.h"

#include "platform/win32/types.h"

#include <mutex>
#include <string>

namespace zovbak {

// What the holder handed over; kept until the next libzovbak_set_thread_gui.
struct ReportTarget {
    THREAD_GUI_DATA* gui = nullptr;
    WCHAR* buffer = nullptr;  // 5120 characters
    int* flag = nullptr;      // first-error flag, shared with the image and disk libraries
};
void SetReportTarget(const ReportTarget& target);
ReportTarget CurrentReportTarget();

// The reporting of one job. A failure is formatted as "<source>(<line>)-<function>." + text into the
// holder's buffer, shown once while the first-error flag is clear, and counted in the record; a
// warning is shown (kind 2) but neither counted nor allowed to use up the flag.
class Reporter {
public:
    explicit Reporter(const ReportTarget& target) : t_(target) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    void Fail(const char* source, int line, const char* function, const WString& text);
    void Warn(const char* source, int line, const char* function, const WString& text);
    // Shown through the first-error path as it stands (the text carries its own source and line).
    void WarnText(const WString& text);
    // Clears the first-error flag: every job shows its own first error.
    void ClearFlag();

    THREAD_GUI_DATA* gui() const { return t_.gui; }
    bool Halted() const;  // errors counted or a stop asked for
    bool Stopped() const;
    void Prompt(const WString& text);
    void Info(const WString& text);
    void PostProgress();

private:
    void Show(const WString& message, INT kind, bool count, bool use_flag);

    ReportTarget t_;
    std::mutex lock_;
};

WString W8(const std::string& utf8);
// The engine's language text of a key ("STR_DONE"), empty for an unknown key.
const WCHAR* Text(const char* key);

#define ZOVBAK_FAIL(rep, text) (rep).Fail(".\\backup.cpp", __LINE__, __func__, (text))
#define ZOVBAK_WARN(rep, text) (rep).Warn(".\\backup.cpp", __LINE__, __func__, (text))

}  // namespace zovbak
