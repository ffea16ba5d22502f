// The library's exported functions over its build of the image reader.
#include "zov_reader_config.h"
#include "image_reader.h"

#include "image_text.h"
#include "zovimg/zovimg.h"

#include <cstdlib>
#include <cstring>

#if defined(ZOVIMG_WITH_PUB) && __has_include("zovpub/thread_gui.h")
#include "zovpub/thread_gui.h"
// Puts plain C functions in front of the image reader's C++ ones. Where a wrapper uses Guard, an
// exception becomes that function's failure value, and strings go out as heap copies that the
// caller releases with libzovimg_free. The host installs its report pointers first, then loads
// into a storage, reads partitions and unloads. A load also builds the disk models where the build
// includes them, and the reader's errors and questions come back to the host through ReportError
// and Ask, which share one process-wide set of pointers.
#define ZOVIMG_ASK_THROUGH_RECORD 1
#endif

namespace {

namespace lib = zovimg::lib;

_STORAGE_DATA_ g_storage;

// The host's pointers are borrowed: sink, buffer and flag must stay valid until
// libzovimg_set_thread_gui replaces them. A null dialog selects AskRecord.
struct FirstErrorSink {
    THREAD_GUI_DATA* sink = nullptr;
    WCHAR* buffer = nullptr;
    int* flag = nullptr;
    ZOVIMG_DIALOG_FN dialog = nullptr;
} g_report;

constexpr int kDialogError = 3, kOptionsOk = 8;
constexpr size_t kBufferChars = 5120;

// calloc leaves the last character zero, which terminates the copy. An empty string gives an
// allocated string of length 0, so null here means that memory ran out.
WCHAR* HeapCopy(std::u16string_view s) {
    auto* p = static_cast<WCHAR*>(std::calloc(s.size() + 1, sizeof(WCHAR)));
    if (p)
        std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    return p;
}

// The record's own question operation, used when the host installed no hook.
int AskRecord(THREAD_GUI_DATA* sink, int kind, int options, const WCHAR* text) {
#ifdef ZOVIMG_ASK_THROUGH_RECORD
    // A record without a question operation counts as nobody having answered.
    if (!sink->ops || !sink->ops->throw_dlg)
        return 0;
    return int(ZovThrowDlg(sink, kind, DWORD(options), u"%s", text));
#else
    (void)sink, (void)kind, (void)options, (void)text;
    return 0;
#endif
}

ZOVIMG_DIALOG_FN Dialog() {
    return g_report.dialog ? g_report.dialog : AskRecord;
}

// Keeps exceptions from leaving the extern "C" functions, whose callers may have no C++ handler.
// The failure argument's type sets the return type, so 64-bit results need int64_t(-1) and pointer
// results a cast null.
template <class F, class R>
R Guard(R failure, F&& f) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

}  // namespace

namespace zovimg::lib::cfg {

void ReportError(const std::u16string& text) {
    // Without both a buffer and a sink the report is dropped.
    if (!g_report.buffer || !g_report.sink)
        return;
    // One place is kept for the terminator: a text of 6000 characters is cut to 5119, with the
    // zero at index 5119. Each report overwrites the buffer, even when no question follows.
    size_t n = std::min(text.size(), kBufferChars - 1);
    std::memcpy(g_report.buffer, text.data(), n * sizeof(WCHAR));
    g_report.buffer[n] = 0;
    // The flag is set once the question has been asked, so later errors reach the buffer without
    // another dialog. With a null flag, each error asks.
    if (!g_report.flag || *g_report.flag == 0) {
        // The text goes as data, never as a format.
        Dialog()(g_report.sink, kDialogError, kOptionsOk, g_report.buffer);
        if (g_report.flag)
            *g_report.flag = 1;
    }
}

// Unlike ReportError this ignores the flag, because the caller needs an answer to every question;
// without a sink the answer is 0.
int Ask(int kind, int options, const std::u16string& text) {
    if (!g_report.sink)
        return 0;
    return Dialog()(g_report.sink, kind, options, text.c_str());
}

}  // namespace zovimg::lib::cfg

// Without a sink or a buffer, errors are not reported. Clearing the flag lets the next error ask
// again; an installed dialog hook stays in place.
ZOVIMG_API void libzovimg_set_thread_gui(THREAD_GUI_DATA* sink, WCHAR* buffer, int* flag) {
    g_report.sink = sink;
    g_report.buffer = buffer;
    g_report.flag = flag;
    if (flag)
        *flag = 0;
}

ZOVIMG_API void libzovimg_set_dialog_hook(ZOVIMG_DIALOG_FN fn) {
    g_report.dialog = fn;
}

// Returns the same object each time; it has static lifetime and isn't the caller's to free.
ZOVIMG_API _STORAGE_DATA_* libzovimg_get_storage_data(void) {
    return &g_storage;
}

#ifdef ZOVIMG_WITH_DISK_MODEL
namespace zovimg::lib::cfg {
// Every loaded snapshot's disks as disk-model objects (disk_model.cpp).
bool BuildStorageModels(_STORAGE_DATA_* s);
}  // namespace zovimg::lib::cfg
#endif

namespace {

// A load hands out its snapshots' disks as disk-model objects at once, so every disk and partition
// handed out stays valid until the unload.
int WithModels(_STORAGE_DATA_* s, int loaded) {
#ifdef ZOVIMG_WITH_DISK_MODEL
    // Models are built only for a load that returned 0. If that fails, the snapshots stay loaded
    // although the result is -1, so the caller still has to unload.
    if (loaded == 0 && !lib::cfg::BuildStorageModels(s)) {
        lib::cfg::ReportError(u"building the disk model of the loaded snapshots failed (out of memory)");
        return -1;
    }
#else
    (void)s;
#endif
    return loaded;
}

}  // namespace

ZOVIMG_API int libzovimg_load_image2(_STORAGE_DATA_* s, const WCHAR* folder, const WCHAR* base,
                                     int first_only) {
    // Guard spans the load and the model building, so an exception in either ends as -1.
    return Guard(-1, [&] { return WithModels(s, lib::load_image2(s, folder, base, first_only)); });
}

ZOVIMG_API int libzovimg_load_specified_range_snaps(_STORAGE_DATA_* s, const WCHAR* folder, const WCHAR* base,
                                                    DWORD first, DWORD last) {
    return Guard(
        -1, [&] { return WithModels(s, lib::load_specified_range_snaps(s, folder, base, first, last)); });
}

ZOVIMG_API void libzovimg_unload_image(_STORAGE_DATA_* s) {
    // Guard needs a value to return, hence the dummy 0.
    Guard(0, [&] {
        lib::unload_image(s);
        return 0;
    });
}

ZOVIMG_API void libzovimg_close_all_image_file(_STORAGE_DATA_* s) {
    lib::close_all_image_file(s);
}

ZOVIMG_API IMAGE_DISK* libzovimg_get_image_disks_list(SNAP_DATA* snap) {
    return snap ? snap->FirstDisk() : nullptr;
}

ZOVIMG_API SNAP_DATA* libzovimg_find_last_snap(_STORAGE_DATA_* s, DWORD signature, DWORD inner_seq,
                                               UINT64 time, DWORD* index) {
    if (!s)
        return nullptr;
    return lib::find_last_snap(s, signature, inner_seq, int64_t(time), index);
}

ZOVIMG_API IMAGE_PART* libzovimg_get_part_from_signature(IMAGE_DISK* first, DWORD signature) {
    return lib::get_part_from_signature(first, signature);
}

ZOVIMG_API int libzovimg_get_max_inner_snap_seq(_STORAGE_DATA_* s) {
    return s ? lib::get_max_inner_snap_seq(s) : -1;
}

ZOVIMG_API WCHAR* libzovimg_get_snap_comment(SNAP_DATA* snap) {
    // Null stands for no snapshot or no comment, and the caller may pass it to libzovimg_free all
    // the same.
    if (!snap || snap->comment.empty())
        return nullptr;
    return HeapCopy(snap->comment);
}

ZOVIMG_API SNAP_DATA* libzovimg_get_part_snap(IMAGE_PART* part) {
    return lib::get_part_snap(part);
}

ZOVIMG_API IMAGE_PART* libzovimg_next_partition(IMAGE_DISK* disk, IMAGE_PART* prev) {
    return lib::zov_disk_next_partition(disk, prev);
}

ZOVIMG_API int libzovimg_start_read_part(IMAGE_PART* part) {
    return Guard(-1, [&] { return lib::zov_start_read_part(part); });
}

ZOVIMG_API int libzovimg_stop_read_part(IMAGE_PART* part) {
    return lib::zov_stop_read_part(part);
}

ZOVIMG_API INT64 libzovimg_read_sectors(IMAGE_PART* part, UINT64 sector, DWORD count, void* buffer) {
    return Guard(int64_t(-1), [&] { return lib::image_part_read_sectors(part, sector, count, buffer); });
}

// Pairs with the calloc in HeapCopy, so strings go back to the C runtime that allocated them even
// if the host uses another one.
ZOVIMG_API void libzovimg_free(void* p) {
    std::free(p);
}

ZOVIMG_API WCHAR* libzovimg_create_image_name(const WCHAR* folder, const WCHAR* base, INT vol) {
    return Guard(static_cast<WCHAR*>(nullptr), [&]() -> WCHAR* {
        if (!folder || !base) {
            lib::ReportError("..\\driver_code\\image_misc.cpp", __LINE__, __func__,
                             "!path || !basename || vol < 0");
            return nullptr;
        }
        std::u16string name = lib::create_image_name(folder, base, vol);
        return name.empty() ? nullptr : HeapCopy(name);
    });
}

ZOVIMG_API int libzovimg_parse_image_pathfilename(const WCHAR* path, WCHAR** file, WCHAR** folder,
                                                  WCHAR** base) {
    // The outputs are cleared before anything can fail, so the caller may free them whatever the
    // result. Success is 1 here, and 0 covers both a name that doesn't parse and an exception.
    if (file)
        *file = nullptr;
    if (folder)
        *folder = nullptr;
    if (base)
        *base = nullptr;
    return Guard(0, [&] {
        std::u16string f, d, b;
        if (!path || !lib::parse_image_pathfilename(path, &f, &d, &b))
            return 0;
        if (file)
            *file = HeapCopy(f);
        if (folder)
            *folder = HeapCopy(d);
        if (base)
            *base = HeapCopy(b);
        return 1;
    });
}

ZOVIMG_API int libzovimg_is_image_file(const WCHAR* name) {
    return lib::is_image_file(name);
}

ZOVIMG_API int libzovimg_my_strnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
    // Null sorts before a string: null against a string gives -1, the reverse gives 1 and two
    // nulls give 0.
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return lib::my_strnicmp(a, b, n);
}

ZOVIMG_API int libzovimg_get_image_header(const WCHAR* path, void* header610) {
    if (!path || !header610)
        return -1;
    return Guard(-1, [&] { return lib::get_image_header(path, static_cast<uint8_t*>(header610)); });
}

ZOVIMG_API int ZovIsDiskVol(const WCHAR* path, DWORD* major, DWORD* minor) {
    if (!path)
        return 0;
    return Guard(0, [&] { return lib::ZovIsDiskVol(path, major, minor); });
}

ZOVIMG_API int libzovimg_get_imagefile_info(const WCHAR* path, UINT64* time, DWORD* signature,
                                            DWORD* inner_seq, DWORD* first_vol_copy, DWORD* vol,
                                            DWORD* first_vol, DWORD* total_vol, DWORD* major, DWORD* minor,
                                            DWORD* kind, DWORD* compression, WCHAR** folder, WCHAR** base,
                                            WCHAR** comment) {
    zovimg::IMAGEFILE_INFO info;
    auto put = [](auto* p, auto v) {
        if (p)
            *p = v;
    };
    auto fill = [&] {
        put(time, UINT64(info.time));
        put(signature, info.signature);
        put(inner_seq, info.inner_seq);
        put(first_vol_copy, info.first_vol_copy);
        put(vol, info.vol);
        put(first_vol, info.first_vol);
        put(total_vol, info.total_vol);
        put(major, info.major);
        put(minor, info.minor);
        put(kind, info.kind);
        put(compression, info.compression);
    };
    // The first fill writes the values of a fresh IMAGEFILE_INFO, so the outputs are defined even
    // when the path is null or the volume can't be read. The second, after success, writes what
    // was found.
    fill();
    put(folder, static_cast<WCHAR*>(nullptr));
    put(base, static_cast<WCHAR*>(nullptr));
    put(comment, static_cast<WCHAR*>(nullptr));
    if (!path) {
        lib::ReportError("..\\driver_code\\image_misc.cpp", __LINE__, __func__, "!path_name");
        return 0;
    }
    // The last two arguments tell the reader which strings are wanted: folder and base together,
    // the comment on its own.
    int ok =
        Guard(0, [&] { return lib::get_imagefile_info(path, &info, folder || base, comment != nullptr); });
    if (!ok)
        return 0;
    fill();
    if (folder)
        *folder = HeapCopy(info.folder);
    if (base)
        *base = HeapCopy(info.base);
    // An empty comment stays null, whereas an empty folder or base comes out as an empty string.
    if (comment && !info.comment.empty())
        *comment = HeapCopy(info.comment);
    return 1;
}

ZOVIMG_API int libzovimg_get_imagefile_range(_STORAGE_DATA_* s, DWORD* last, DWORD* first) {
    return lib::get_imagefile_range(s, last, first);
}

// The disk argument is ignored; the match rests on the live key, the storage, the mode and the
// taken list.
ZOVIMG_API IMAGE_PART* zov_match_part_from_storage(void*, const LIVE_PART_KEY* live, _STORAGE_DATA_* s,
                                                   int mode, IMAGE_PART* const* taken, size_t taken_count) {
    if (!live)
        return nullptr;
    return lib::zov_match_part_from_storage(*live, s, mode, taken, taken_count);
}

ZOVIMG_API DWORD libzovimg_calc_struct_sum32(const void* rec, DWORD len) {
    return rec ? lib::calc_struct_sum32(rec, len) : 0;
}

ZOVIMG_API int libzovimg_check_struct_sum32(const void* rec, DWORD len, const void* sum_field) {
    return rec && sum_field ? lib::check_struct_sum32(rec, len, sum_field) : 0;
}

ZOVIMG_API void libzovimg_dword_convert_systime(DWORD packed, BYTE* out8) {
    lib::dword_convert_systime(packed, out8);
}
