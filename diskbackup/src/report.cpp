// The engine's reporting path and its language table.
#include "report.h"

#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/lang.h"

#include <algorithm>
#include <cstring>

namespace zovbak {
namespace {

// The pair of null pointers ends the table: neither registration nor lookup is given a count.
// Texts holding %c need a drive letter formatted in before they are shown.
ZOVSTR g_lang[] = {
    {u"STR_DONE", u"Done"},
    {u"STR_FAILED", u"Failed"},
    {u"STR_CANCELED", u"Canceled"},
    {u"STR_ERROR_OCCUR", u"Unknown error occured, stop!"},
    {u"STR_FINISHED", u"Finished"},
    {u"STR_1CLICK_RES_PROMPT", u"Restoring system..."},
    {u"STR_PREPARING_BAK", u"Preparing backup..."},
    {u"STR_PREPARING_RES", u"Preparing restore..."},
    {u"STR_PREPARING_CLONE", u"Preparing cloning..."},
    {u"STR_PREPARING_VALID", u"Preparing validation..."},
    {u"STR_ACCESS_DISK_FAILED", u"Accessing disk failed, Retry?"},
    {u"STR_BAK_PROMPT", u"Backup %c: ..."},
    {u"STR_BAK_LOCK_INFO", u"Locking drive %c:"},
    {u"STR_BAK_UNLOCK_INFO", u"Unlocking drive %c:"},
    {u"STR_BAK_FINISH", u"Backup finished successfully"},
    {u"STR_CLONE_PROMPT", u"Clone to %c:..."},
    {u"STR_CLONE_FINISH", u"Clone finished successfully"},
    {u"STR_RES_PROMPT", u"Restore to %c:..."},
    {u"STR_RES_FINISH", u"Restore finished successfully"},
    {u"STR_VALID_PART_PROMPT", u"Validate %c: ..."},
    {u"STR_VALID_FINISH", u"Validation finished successfully"},
    {u"STR_DISK_READ_FAILED", u"Reading disk failed, Retry?"},
    {u"STR_DISK_WRITE_FAILED", u"Writting disk failed, Retry?"},
    {nullptr, nullptr},
};

// The disk model reaches the holders' progress record (the same record this engine reports to)
// through these.
const ZOVDISK_PROGRESS_OPS kRecordOps = {
    [](void* record, INT kind, DWORD options, const WCHAR* text) -> DWORD {
        auto* g = static_cast<THREAD_GUI_DATA*>(record);
        // The text goes in as an argument of "%s", so a percent sign inside it is not taken for a
        // format. With no dialog function the answer is 0.
        return g->ops && g->ops->throw_dlg ? ZovThrowDlg(g, kind, options, u"%s", text) : 0;
    },
    [](void* record, INT amount) {
        auto* g = static_cast<THREAD_GUI_DATA*>(record);
        if (g->ops && g->ops->sub_progress_update)
            g->ops->sub_progress_update(g, amount);
    },
    [](void* record) { return static_cast<THREAD_GUI_DATA*>(record)->stop.load() != 0 ? 1 : 0; },
    [](void* record) { static_cast<THREAD_GUI_DATA*>(record)->errorCount.fetch_add(1); },
};

// Runs when the library is loaded, so the texts and the progress operations are in place before a
// job starts.
__attribute__((constructor)) void LoadEngine() {
    ZovInitializeLang(g_lang, ZOV_MODULE_BAK);
    libzovdisk_set_progress_ops(&kRecordOps);
}
// Undoes LoadEngine in reverse order; the disk library must not keep a pointer to kRecordOps once
// this library is gone.
__attribute__((destructor)) void UnloadEngine() {
    libzovdisk_set_progress_ops(nullptr);
    ZovUninitializeLang(g_lang);
}

// Must match the holder's buffer, which arrives as a bare pointer without its size.
constexpr size_t kBufferChars = 5120;

std::mutex g_target_lock;
ReportTarget g_target;

WString Where(const char* source, int line, const char* function) {
    return W8(std::string(source) + "(" + std::to_string(line) + ")-" + function + ".");
}

}  // namespace

// Replaces the whole triple under the lock, so a reader never sees the record of one holder with
// the buffer of another.
void SetReportTarget(const ReportTarget& target) {
    std::lock_guard<std::mutex> lock(g_target_lock);
    g_target = target;
    if (target.flag)
        *target.flag = 0;
}

ReportTarget CurrentReportTarget() {
    std::lock_guard<std::mutex> lock(g_target_lock);
    return g_target;
}

// The common path of failures and warnings: `count` adds to the record's errors, `use_flag` takes
// the first-error flag. Without a buffer nothing is shown, but a failure is still counted, so
// Halted still sees it.
void Reporter::Show(const WString& message, INT kind, bool count, bool use_flag) {
    if (!t_.buffer || !t_.gui) {
        if (count && t_.gui)
            ++t_.gui->errorCount;
        return;
    }
    bool show;
    {
        // Testing and setting the flag under one lock lets just one of two threads failing
        // together in this reporter show its dialog.
        std::lock_guard<std::mutex> lock(lock_);
        // Leaves room for the terminator: a message of 6000 characters is cut to 5119, with the
        // zero at index 5119.
        size_t n = std::min(message.size(), kBufferChars - 1);
        std::memcpy(t_.buffer, message.data(), n * sizeof(WCHAR));
        t_.buffer[n] = 0;
        show = !t_.flag || *t_.flag == 0;
        if (show && use_flag && t_.flag)
            *t_.flag = 1;
    }
    // The lock is released by now, so an open dialog does not block other reporting threads. They
    // may overwrite the buffer meanwhile, hence the separate copy.
    if (show && t_.gui->ops) {
        WString copy(message.substr(0, kBufferChars - 1));
        ZovThrowDlg(t_.gui, kind, ZOV_ANSWER_OK, u"%s", copy.c_str());
    }
    if (count)
        ++t_.gui->errorCount;
}

void Reporter::Fail(const char* source, int line, const char* function, const WString& text) {
    Show(Where(source, line, function) + text, ZOV_DLG_ERROR, true, true);
}

// Once a failure has set the flag, a warning still replaces the buffer's text but opens no dialog.
void Reporter::Warn(const char* source, int line, const char* function, const WString& text) {
    Show(Where(source, line, function) + text, ZOV_DLG_WARNING, false, false);
}

void Reporter::WarnText(const WString& text) {
    Show(text, ZOV_DLG_WARNING, false, false);
}

void Reporter::ClearFlag() {
    std::lock_guard<std::mutex> lock(lock_);
    if (t_.flag)
        *t_.flag = 0;
}

// Without a progress record this is false, so loops that poll it run on.
bool Reporter::Halted() const {
    return t_.gui && (t_.gui->errorCount.load() != 0 || t_.gui->stop.load() != 0);
}

bool Reporter::Stopped() const {
    return t_.gui && t_.gui->stop.load() != 0;
}

void Reporter::Prompt(const WString& text) {
    if (t_.gui && t_.gui->ops)
        t_.gui->ops->set_prompt_message(t_.gui, text.c_str());
}

void Reporter::Info(const WString& text) {
    if (t_.gui && t_.gui->ops)
        t_.gui->ops->append_message_to_info_box(t_.gui, text.c_str());
}

void Reporter::PostProgress() {
    if (t_.gui && t_.gui->ops)
        t_.gui->ops->update_percentage(t_.gui);
}

WString W8(const std::string& utf8) {
    return platform::win32::FromUtf8(utf8);
}

// Returning an empty string instead of null lets callers build a WString from the result directly.
const WCHAR* Text(const char* key) {
    WString k = W8(key);
    const WCHAR* t = ZovGetLangText(g_lang, k.c_str());
    return t ? t : u"";
}

}  // namespace zovbak
