/*
 * Supplies the image reader with file access and error keeping inside the driver, and loads and
 * unloads the one global storage. File opens run under the identity last passed to
 * SetOpenIdentity, so that call has to come before a load. Failures flow into ReportError, which
 * feeds three records under one mutex: the latest text, the first text of an open window, and the
 * first-error buffer with its flag. init_image_data takes that buffer at the start of a load, and
 * unload_storage gives it up after the reader has let go of the image.
 */
#include "dummy_image.h"

#include "zov_reader_config.h"
#include "image_reader.h"
#include "image_text.h"

#include <cerrno>
#include <mutex>

namespace zovmount {
namespace {

constexpr char kSource[] = "..\\mount\\sys\\dummy_image.cpp";
constexpr size_t kBufferChars = 5120;

zovimg::_STORAGE_DATA_ g_storage;
// Reports come from the worker that holds the driver lock; the mutex only keeps readers of the
// state (tests, the trace) consistent.
std::mutex g_errLock;
int g_flag = 0;
bool g_haveBuffer = false;
std::u16string g_buffer;
std::u16string g_last;
bool g_windowOpen = false;
std::u16string g_windowFirst;
platform::kernel::ClientIdentity g_openAs;
// Per thread, so silencing a read-ahead thread leaves the reports of the other threads untouched.
thread_local bool t_quiet = false;

}  // namespace

namespace reader::cfg {

int OpenRead(const std::string& path) {
    // Only the open runs as the client; the identity is dropped on return, and ReadAt then works
    // on the descriptor without impersonating.
    platform::kernel::Impersonation as(g_openAs);
    int fd = platform::kernel::ZwOpenFileRead(path);
    if (fd < 0)
        reader::ReportError(kSource, __LINE__, "zov_try_file_open", "file open: status = %lx\n", long(errno));
    return fd;
}

int64_t ReadAt(int fd, uint64_t offset, void* buf, uint64_t n) {
    int64_t got = platform::kernel::ZwReadFileAt(fd, offset, buf, n);
    if (got < 0)
        reader::ReportError(kSource, __LINE__, "zov_try_file_read", "file read: status = %lx\n", long(errno));
    return got;
}

int64_t FileSize(int fd) {
    int64_t size = platform::kernel::ZwQueryFileSize(fd);
    if (size < 0)
        reader::ReportError(kSource, __LINE__, "zov_get_file_size", "get_file_size: status = %lx\n",
                            long(errno));
    return size;
}

void Close(int fd) {
    platform::kernel::ZwClose(fd);
}

bool IsFile(const std::string& path) {
    platform::kernel::Impersonation as(g_openAs);
    return platform::kernel::ZwFileExists(path);
}

void ReportError(const std::u16string& text) {
    // Returns before anything is touched, so a quiet thread changes neither the last report nor
    // the window nor the flag.
    if (t_quiet)
        return;
    std::lock_guard<std::mutex> g(g_errLock);
    g_last = text;
    if (g_windowOpen && g_windowFirst.empty())
        g_windowFirst = text;
    if (g_flag != 0)
        return;  // the first error of a mount is the one that stays
    // With no buffer the text is still kept as last report and window text, but the flag can only
    // say 2.
    if (!g_haveBuffer) {
        g_flag = 2;
        return;
    }
    g_flag = 1;
    // At most 5119 characters are kept, one fewer than the buffer size.
    g_buffer = text.substr(0, kBufferChars - 1);
}

}  // namespace reader::cfg

namespace drv {

_STORAGE_DATA_* Storage() {
    return &g_storage;
}

int FirstErrorFlag() {
    std::lock_guard<std::mutex> g(g_errLock);
    return g_flag;
}

void ClearFirstErrorFlag() {
    std::lock_guard<std::mutex> g(g_errLock);
    g_flag = 0;
}

std::u16string FirstErrorText() {
    std::lock_guard<std::mutex> g(g_errLock);
    return g_haveBuffer ? g_buffer : std::u16string();
}

bool HasFirstErrorBuffer() {
    std::lock_guard<std::mutex> g(g_errLock);
    return g_haveBuffer;
}

void FreeFirstErrorBuffer() {
    std::lock_guard<std::mutex> g(g_errLock);
    g_haveBuffer = false;
    g_buffer.clear();
    g_flag = 0;
}

std::u16string LastReport() {
    std::lock_guard<std::mutex> g(g_errLock);
    return g_last;
}

void OpenReportWindow() {
    std::lock_guard<std::mutex> g(g_errLock);
    g_windowOpen = true;
    g_windowFirst.clear();
}

std::u16string CloseReportWindow() {
    std::lock_guard<std::mutex> g(g_errLock);
    g_windowOpen = false;
    return std::move(g_windowFirst);
}

QuietReports::QuietReports() {
    t_quiet = true;
}

QuietReports::~QuietReports() {
    t_quiet = false;
}

void SetOpenIdentity(const platform::kernel::ClientIdentity& who) {
    g_openAs = who;
}

int init_image_data(_STORAGE_DATA_* s, const std::u16string& folder, const std::u16string& base) {
    {
        // The buffer is taken before the storage is reset, so a report from here on finds a place
        // for its text.
        std::lock_guard<std::mutex> g(g_errLock);
        g_flag = 0;
        g_haveBuffer = true;
        g_buffer = zovimg::text::FromUtf8(std::string(kSource) + "(" + std::to_string(__LINE__) +
                                          ")-init_image_data: allocating debug info ok!");
    }
    reader::ResetStorage(s, folder, base);
    return 0;
}

int zov_load_image3(_STORAGE_DATA_* s, const std::u16string& folder, const std::u16string& base,
                    uint32_t first, uint32_t last) {
    if (init_image_data(s, folder, base) != 0) {
        reader::ReportError(kSource, __LINE__, __func__, "init image data failed!");
        return -1;
    }
    if (reader::load_specified_range_snaps(s, folder.c_str(), base.c_str(), first, last) != 0) {
        reader::ReportError(kSource, __LINE__, __func__, "load_specified_range_snaps failed!");
        return -1;
    }
    // A range load can succeed without finding a snapshot; that counts as failure, and the
    // selection is reset because there is nothing to point at.
    if (s->snaps.empty()) {
        reader::ReportError(kSource, __LINE__, __func__, "Some wrong!");
        s->snap = nullptr;
        s->chain_index = -1;
        return -1;
    }
    s->chain_index = 0;
    s->snap = s->snaps.front().get();
    if (load_image_init(s) != 0) {
        reader::ReportError(kSource, __LINE__, __func__, "Some wrong!");
        return -1;
    }
    return 0;
}

int load_image_init(_STORAGE_DATA_* s) {
    if (reader::load_image_init(s) != 0)
        return -1;
    // Clears only the flag: the text stays in the buffer, and the next error can again be recorded
    // as the first.
    ClearFirstErrorFlag();
    return 0;
}

void unload_storage(_STORAGE_DATA_* s) {
    reader::unload_image(s);
    FreeFirstErrorBuffer();
}

}  // namespace drv
}  // namespace zovmount
