// Devices, dispatch, standard disk answers, the private control codes, the unit workers, and
// the mount and unmount steps.
#include "zovmount/mount.h"

#include "dummy_image.h"
#include "read_ahead.h"
#include "zovmount/mount_info.h"

#include "zov_reader_config.h"
#include "image_reader.h"
#include "image_text.h"

#include "zovpub/runs.h"
#include "zovpub/trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace zovmount {

using namespace platform::kernel;
using platform::win32::MutexLock;

namespace {

constexpr char kSource[] = "..\\mount\\sys\\mount.cpp";
constexpr uint32_t kSectorSize = 512;

// Per-unit state. The worker that serves a mount writes the names, letter and selection under
// reader_lock, and the query code reads the names and the letter back under the same lock.
struct UNIT_EXTENSION : DeviceExtension {
    uint32_t mounted = 0;
    std::u16string folder, base;
    char16_t drive_letter = 0;
    uint32_t inner_seq = 0;
    uint64_t snap_time = 0;
    uint32_t signature = 0;
    uint32_t first_vol = 0, last_vol = 0;
    uint32_t read_only = 1;
    uint32_t unit_number = 0;
    ClientIdentity client;
    RequestQueue queue;
    platform::win32::Thread worker;
    // Set before the worker is woken, so that the worker sees it when its wait returns and ends
    // instead of serving more requests.
    std::atomic<bool> terminate{false};
};

// State shared by the units. Dispatch runs on the caller's thread without the lock and reads the
// atomics; the partition pointer and the reader's storage are used under reader_lock.
struct DriverState {
    std::atomic<bool> mounted{false};
    zovimg::IMAGE_PART* part = nullptr;
    std::atomic<uint32_t> mount_count{0};
    std::atomic<uint64_t> length_sectors{0};
    std::atomic<uint8_t> part_type{0};
    DeviceObject* units[kUnitCount] = {};
    platform::win32::Mutex reader_lock;
    std::atomic<uint64_t> media{0};  // changes at every mount and unmount
    ReadAhead ahead;
};

// Null until DriverEntry and again after DriverUnload; the public query functions at the end test
// it and answer with null or zero.
DriverState* g = nullptr;
// Kept outside DriverState, so a hook can be set before the driver is loaded and survives an
// unload.
std::atomic<void (*)()> g_media_hook{nullptr};

UNIT_EXTENSION* Ext(DeviceObject* dev) {
    return static_cast<UNIT_EXTENSION*>(dev->extension.get());
}

template <typename T>
void Put(Irp& irp, const T& value) {
    // Writes without a size check of its own: callers compare the output length with the
    // structure's size first.
    std::memcpy(irp.system_buffer.data(), &value, sizeof value);
}

void Report(int line, const char* func, const char* fmt, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0,
            int64_t d = 0) {
    reader::ReportError(kSource, line, func, fmt, (unsigned long)a, (unsigned long)b, (unsigned long)c,
                        (long)d);
}

// ---- record ----

void WriteResult(Irp& irp, uint32_t result, const std::u16string& text) {
    // Needs a system buffer of at least one whole record, which dispatch ensures by resizing it
    // before an open or close is queued. The data area held the request's names, so it is zeroed
    // before the text goes in; a text longer than kMountTextChars is cut.
    _MOUNT_INFORMATION* mi = reinterpret_cast<_MOUNT_INFORMATION*>(irp.system_buffer.data());
    mi->result = result;
    size_t n = std::min<size_t>(text.size(), kMountTextChars);
    std::memset(mi->data, 0, sizeof mi->data);
    std::memcpy(mi->data, text.data(), n * sizeof(char16_t));
}

// ---- mount and unmount (on unit 0's worker) ----

zovimg::IMAGE_PART* get_mounting_part(uint32_t inner_seq, uint64_t time, uint32_t signature) {
    // Each way to a null result leaves a report. The load has just cleared the first-error flag,
    // so the report made here is the one that DoMount finds and returns to the caller.
    zovimg::SNAP_DATA* snap = reader::find_last_snap(drv::Storage(), 0, inner_seq, int64_t(time), nullptr);
    if (!snap) {
        Report(__LINE__, __func__, "get_mounting_part: !psnap");
        return nullptr;
    }
    // Zero is refused before the lookup, so it can never match a partition whose own signature is
    // zero.
    if (signature == 0) {
        Report(__LINE__, __func__, "get_mounting_part: signature is null");
        return nullptr;
    }
    zovimg::IMAGE_PART* part = reader::get_part_from_signature(snap->FirstDisk(), signature);
    if (!part)  // without a text of its own the mount would read as a success
        reader::ReportError(kSource, __LINE__, __func__, "get_mounting_part: no partition with signature %lu",
                            (unsigned long)signature);
    return part;
}

void ReleaseMount() {
    // Callers hold reader_lock and call drv::unload_storage afterwards: the part must stop reading
    // while the storage it belongs to still exists. It also works when nothing is mounted, as
    // after a failed mount or at unload, and the media generation still advances then.
    g->ahead.Stop();  // its workers read the same volumes: they end before the storage goes
    ++g->media;
    if (g->part)
        reader::zov_stop_read_part(g->part);
    g->part = nullptr;
    g->length_sectors = 0;
    g->part_type = 0;
}

// False when the request was completed already (refused).
bool DoMount(DeviceObject* dev, Irp& irp) {
    UNIT_EXTENSION* ext = Ext(dev);
    _MOUNT_INFORMATION mi;
    // Works on a copy, because WriteResult later overwrites the name area of the same buffer with
    // the reply text.
    std::memcpy(&mi, irp.system_buffer.data(), sizeof mi);
    MutexLock lock(g->reader_lock);
    // Two mount requests can both pass the dispatch check before either is served: the second
    // must not replace the first one's partition.
    if (g->mounted) {
        IoCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return false;
    }
    // The security context captured with the request; only this worker reads it.
    ext->client = irp.requestor;
    if (g->part) {
        ReleaseMount();
        drv::unload_storage(drv::Storage());
    }
    // The two names lie back to back and their sizes are in bytes. With folder_bytes 12 and
    // base_bytes 8, the folder is data[0] to data[5] and the base name is the 4 characters from
    // data[6].
    ext->folder.assign(mi.data, mi.folder_bytes / 2);
    ext->base.assign(mi.data + mi.folder_bytes / 2, mi.base_bytes / 2);
    ext->drive_letter = mi.drive_letter;
    ext->inner_seq = mi.inner_seq;
    ext->snap_time = mi.snap_time;
    ext->signature = mi.signature;
    ext->first_vol = mi.first_vol;
    ext->last_vol = mi.last_vol;

    // Has to come before the load, since the reader's opens impersonate whatever identity is
    // stored at that moment.
    drv::SetOpenIdentity(ext->client);
    bool ok = false;
    std::string folder = KernelPathToPosix(ext->folder);
    if (folder.empty()) {
        // No load runs on this path, so the error buffer is taken here. Without it the report
        // below would leave only flag 2 and no text.
        drv::init_image_data(drv::Storage(), u"", u"");
        Report(__LINE__, __func__, "mount: the folder is not a local path");
    } else if (drv::zov_load_image3(drv::Storage(), zovimg::text::FromUtf8(folder), ext->base, mi.first_vol,
                                    mi.last_vol) == 0) {
        zovimg::IMAGE_PART* part = get_mounting_part(mi.inner_seq, mi.snap_time, mi.signature);
        // g->part is set only once reading has started, so the failure path's ReleaseMount does
        // not stop a part that never started.
        if (part && reader::zov_start_read_part(part) == 0) {
            g->part = part;
            ok = true;
        }
    }
    if (ok) {
        ReadAheadSource src;
        src.folder = zovimg::text::FromUtf8(folder);
        src.base = ext->base;
        src.first_vol = mi.first_vol;
        src.last_vol = mi.last_vol;
        src.inner_seq = mi.inner_seq;
        src.snap_time = mi.snap_time;
        src.signature = mi.signature;
        // The partition length is in sectors: 2048 sectors give 1048576 bytes.
        src.bytes = g->part->length * kSectorSize;
        g->ahead.Start(src);
        ++g->media;
        dev->alignment_requirement = 0;  // a regular file's: byte alignment
        dev->characteristics |= ext->read_only ? FILE_READ_ONLY_DEVICE : 0;
        g->length_sectors = g->part->length;
        g->part_type = g->part->rec.type;
        // The load cleared the flag but not the buffer, so a successful reply carries whatever
        // text the buffer holds, normally the greeting from init_image_data.
        WriteResult(irp, kMountResultOk, drv::FirstErrorText());
        ++g->mount_count;
        ext->mounted = 1;
        // Set last: dispatch tests this flag without the lock, and once it reads true the length
        // and partition type must already be in place.
        g->mounted = true;
    } else {
        int flag = drv::FirstErrorFlag();
        if (flag == 0) {  // a failure always carries a result and a text
            Report(__LINE__, __func__, "mount failed");
            flag = drv::FirstErrorFlag();
        }
        // Copied now because unload_storage below frees the buffer, while the text is still needed
        // for the trace.
        std::u16string text = drv::FirstErrorText();
        ext->folder.clear();
        ext->base.clear();
        WriteResult(irp, uint32_t(flag ? flag : kMountResultError), text);
        ReleaseMount();
        drv::unload_storage(drv::Storage());
        ZovTrace(ZOV_TRACE_ERROR, 0, __func__, kSource, __LINE__, u"Mount failed: %s", text);
    }
    return true;
}

void DoUnmount(DeviceObject* dev, Irp& irp) {
    UNIT_EXTENSION* ext = Ext(dev);
    MutexLock lock(g->reader_lock);
    ext->drive_letter = 0;
    ext->folder.clear();
    ext->base.clear();
    drv::ClearFirstErrorFlag();
    // Read-ahead and the part's reading end first, then the storage goes, and only then the run
    // pool, which the reads draw on.
    ReleaseMount();
    drv::unload_storage(drv::Storage());
    // No run vector outlives a read: every run goes back to the pool and the pool's blocks are freed.
    libzovpub_run_uninit();
    ext->mounted = 0;
    // Two close requests can both pass the dispatch check before either is served. The test keeps
    // the second from wrapping the unsigned count from 0 to 4294967295.
    if (g->mount_count > 0)
        --g->mount_count;
    g->mounted = false;
    // unload_storage has just cleared the flag and dropped the buffer, so the reply carries result
    // 0 and an empty text.
    WriteResult(irp, uint32_t(drv::FirstErrorFlag()), drv::FirstErrorText());
}

void DoRead(Irp& irp) {
    if (!irp.user_buffer) {
        IoCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    // The image is read into a driver buffer first, so the caller's memory is written only when
    // the whole read succeeded. The unique_ptr frees it on every return.
    std::unique_ptr<uint8_t, void (*)(void*)> buf(static_cast<uint8_t*>(ExAllocatePoolZero(irp.length)),
                                                  ExFreePool);
    if (!buf) {
        IoCompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    // Stays -1 when the partition is gone: an unmount may have been served after dispatch accepted
    // this read, so g->part is tested again under the lock.
    int64_t got = -1;
    {
        MutexLock lock(g->reader_lock);
        drv::OpenReportWindow();
        if (g->part)
            got = reader::image_part_pos_read(g->part, irp.offset, irp.length, buf.get());
        // Closed before the summary below is reported, so the cause is the reader's own first
        // report and not that summary.
        const std::u16string cause = drv::CloseReportWindow();
        if (got != int64_t(irp.length)) {
            // Every failed read reaches the trace with the reader's own reason, not only the first.
            Report(__LINE__, "mount_read", "mount_read: sector=%lu, left=%lu, count=%lu, ret=%lu\n",
                   irp.offset / kSectorSize, irp.offset % kSectorSize, irp.length, uint64_t(got));
            ZovTrace(ZOV_TRACE_ERROR, 0, "mount_read", kSource, __LINE__,
                     u"Read failed: offset=%I64u, count=%u, ret=%I64d, %s", irp.offset, irp.length, got,
                     cause);
        }
    }
    // A short read fails as a whole: 4096 bytes asked and 3584 returned completes with 0 bytes,
    // not with a partial count.
    if (got != int64_t(irp.length)) {
        IoCompleteRequest(irp, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    std::memcpy(irp.user_buffer, buf.get(), irp.length);
    IoCompleteRequest(irp, STATUS_SUCCESS, irp.length);
}

void Process(DeviceObject* dev, Irp& irp) {
    switch (irp.major) {
        case IrpMajor::Read:
            DoRead(irp);
            return;
        case IrpMajor::Write:
            // A read-only disk, whatever its flag says: a write never reports success.
            IoCompleteRequest(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
            return;
        case IrpMajor::DeviceControl:
            if (irp.ioctl == IOCTL_ZOV_PART_OPEN || irp.ioctl == IOCTL_ZOV_PART_CLOSE) {
                // DoMount returns false when it has already completed the request, and completing
                // it again must not happen. A mount that failed returns true: the hook runs and
                // the request ends in STATUS_SUCCESS, with the real outcome in the record's result
                // field.
                if (irp.ioctl == IOCTL_ZOV_PART_OPEN ? DoMount(dev, irp) : (DoUnmount(dev, irp), true)) {
                    // Outside the reader lock: what the hook waits for may need a read served.
                    if (void (*hook)() = g_media_hook.load())
                        hook();
                    IoCompleteRequest(irp, STATUS_SUCCESS, kMountInfoSize);
                }
                return;
            }
            break;
        default:
            break;
    }
    IoCompleteRequest(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
}

void Worker(DeviceObject* dev) {
    UNIT_EXTENSION* ext = Ext(dev);
    for (;;) {
        // After each wake the queue is emptied, so requests pushed before the worker got to run
        // are served too. At termination the ones left are completed with an error, so no caller
        // waits for a request that nobody will serve.
        ext->queue.Wake().Wait();
        if (ext->terminate) {
            while (Irp* irp = ext->queue.Pop()) IoCompleteRequest(*irp, STATUS_NO_MEDIA_IN_DEVICE, 0);
            return;
        }
        while (Irp* irp = ext->queue.Pop()) Process(dev, *irp);
    }
}

NTSTATUS Finish(Irp& irp, NTSTATUS status, uint64_t info = 0) {
    IoCompleteRequest(irp, status, info);
    return status;
}

NTSTATUS Queue(DeviceObject* dev, Irp& irp) {
    // Marked pending before the push, because the worker may complete the request as soon as it is
    // in the queue. The caller must not touch the request after this.
    IoMarkIrpPending(irp);
    Ext(dev)->queue.Push(&irp);
    return STATUS_PENDING;
}

// ---- dispatch ----

NTSTATUS DispatchCreateClose(DeviceObject* dev, Irp& irp) {
    // The count feeds the open-counts code. A close without a matching create leaves it at 0
    // instead of taking it negative.
    if (irp.major == IrpMajor::Create)
        ++dev->reference_count;
    else if (dev->reference_count > 0)
        --dev->reference_count;
    return Finish(irp, STATUS_SUCCESS, 1);
}

NTSTATUS DispatchReadWrite(DeviceObject* dev, Irp& irp) {
    // Tested before the mount state and the write check, so an empty transfer succeeds even with
    // no image mounted.
    if (irp.length == 0)
        return Finish(irp, STATUS_SUCCESS, 0);
    if (!g->mounted)
        return Finish(irp, STATUS_NO_MEDIA_IN_DEVICE);
    if (irp.major == IrpMajor::Write)
        return Finish(irp, STATUS_MEDIA_WRITE_PROTECTED);
    const uint64_t bytes = g->length_sectors * kSectorSize;
    // Compares with the space left instead of adding offset and length, which could overflow. With
    // 1048576 bytes, offset 1048064 leaves 512, so a 1024-byte read is refused; an offset equal to
    // the size leaves 0 and is refused too.
    if (irp.offset > bytes || irp.length > bytes - irp.offset)
        return Finish(irp, STATUS_INVALID_PARAMETER);
    // Bytes read ahead are served at once, on the caller's thread; the rest waits for the worker.
    g->ahead.Note(irp.offset, irp.length);
    // A miss is not an error: the request goes on to the queue and the worker reads it from the
    // image.
    if (irp.user_buffer && g->ahead.Take(irp.offset, irp.length, static_cast<uint8_t*>(irp.user_buffer)))
        return Finish(irp, STATUS_SUCCESS, irp.length);
    return Queue(dev, irp);
}

// Codes that make sense without an image: opening one, the version and the counters. Query and
// close are left out, so they get STATUS_NO_MEDIA_IN_DEVICE while nothing is mounted.
bool PrivateServedUnmounted(uint32_t code) {
    return code == IOCTL_ZOV_PART_OPEN || code == IOCTL_ZOV_GET_VERSION ||
           code == IOCTL_ZOV_GET_OPEN_COUNTS || code == IOCTL_ZOV_GET_MOUNT_COUNT;
}

NTSTATUS DispatchDeviceControl(DeviceObject* dev, Irp& irp) {
    const uint32_t code = irp.ioctl;
    const uint32_t in = irp.input_length, out = irp.output_length;
    if (!g->mounted && !PrivateServedUnmounted(code))
        return Finish(irp, STATUS_NO_MEDIA_IN_DEVICE);
    // Read once, so the fields of one answer are built from the same length even if an unmount
    // runs meanwhile.
    const uint64_t L = g->length_sectors;
    const uint8_t T = g->part_type;
    const bool read_only = Ext(dev)->read_only != 0;
    switch (code) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        case IOCTL_CDROM_GET_DRIVE_GEOMETRY: {
            if (out < sizeof(DISK_GEOMETRY))
                return Finish(irp, STATUS_BUFFER_TOO_SMALL);
            // 2 tracks of 32 sectors make 64 sectors per cylinder, so 204800 sectors give 3200
            // cylinders. The division rounds down: up to 63 sectors at the end are not covered by
            // the geometry, and the length code gives the exact size.
            DISK_GEOMETRY geo{int64_t(L / 64), kMediaFixed, 2, 32, kSectorSize};
            Put(irp, geo);
            return Finish(irp, STATUS_SUCCESS, sizeof geo);
        }
        case IOCTL_DISK_GET_PARTITION_INFO: {
            if (out < sizeof(PARTITION_INFORMATION))
                return Finish(irp, STATUS_BUFFER_TOO_SMALL);
            PARTITION_INFORMATION pi{};
            // The partition is described as starting one sector into a disk, which agrees with the
            // single hidden sector below. Reads on the device are still counted from the
            // partition's own first byte.
            pi.starting_offset = kSectorSize;
            pi.partition_length = int64_t(L * kSectorSize);
            pi.hidden_sectors = 1;
            pi.partition_number = 1;
            pi.partition_type = T;
            pi.recognized_partition = 1;
            Put(irp, pi);
            return Finish(irp, STATUS_SUCCESS, sizeof pi);
        }
        case IOCTL_DISK_GET_PARTITION_INFO_EX: {
            if (out < sizeof(PARTITION_INFORMATION_EX))
                return Finish(irp, STATUS_BUFFER_TOO_SMALL);
            PARTITION_INFORMATION_EX pe{};
            pe.starting_offset = kSectorSize;
            pe.partition_length = int64_t(L * kSectorSize);
            pe.partition_number = 1;
            pe.mbr_partition_type = T;
            pe.mbr_recognized_partition = 1;
            pe.mbr_hidden_sectors = 1;
            Put(irp, pe);
            return Finish(irp, STATUS_SUCCESS, sizeof pe);
        }
        case IOCTL_DISK_GET_LENGTH_INFO: {
            if (out < sizeof(GET_LENGTH_INFORMATION))
                return Finish(irp, STATUS_BUFFER_TOO_SMALL);
            Put(irp, GET_LENGTH_INFORMATION{int64_t(L * kSectorSize)});
            return Finish(irp, STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION));
        }
        case IOCTL_DISK_IS_WRITABLE:
            return Finish(irp, read_only ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
        case IOCTL_DISK_VERIFY: {
            if (in < sizeof(VERIFY_INFORMATION))
                return Finish(irp, STATUS_INVALID_PARAMETER);
            VERIFY_INFORMATION v;
            std::memcpy(&v, irp.system_buffer.data(), sizeof v);
            return Finish(irp, STATUS_SUCCESS, v.length);
        }
        case IOCTL_DISK_SET_PARTITION_INFO:
            if (read_only)
                return Finish(irp, STATUS_MEDIA_WRITE_PROTECTED);
            return Finish(irp, in == 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
        case IOCTL_DISK_CHECK_VERIFY:
        case IOCTL_DISK_MEDIA_REMOVAL:
        case IOCTL_STORAGE_CHECK_VERIFY:
        case IOCTL_STORAGE_CHECK_VERIFY2:
        case IOCTL_STORAGE_MEDIA_REMOVAL:
            return Finish(irp, STATUS_SUCCESS);
        case IOCTL_ZOV_PART_OPEN: {
            // An early refusal only; DoMount repeats the test under the lock, which is what
            // settles a race between two opens.
            if (g->mounted)
                return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
            // The reply is a whole record: the caller's buffer must hold it before anything is written.
            if (out < kMountInfoSize)
                return Finish(irp, STATUS_BUFFER_TOO_SMALL);
            if (in < kMountInfoHead + 2)
                return Finish(irp, STATUS_INVALID_PARAMETER);
            _MOUNT_INFORMATION mi;
            // The input may be shorter than a full record, so the part the caller did not send
            // reads as zero.
            std::memset(&mi, 0, sizeof mi);
            std::memcpy(&mi, irp.system_buffer.data(), std::min<uint32_t>(in, kMountInfoSize));
            const uint32_t names = uint32_t(mi.folder_bytes) + mi.base_bytes;
            // The names must lie inside both the bytes received and the record. With folder_bytes
            // 12 and base_bytes 8 the input needs kMountInfoHead + 20 bytes. Odd sizes are refused
            // because DoMount halves them to get UTF-16 characters, and neither name may be empty.
            if (in < kMountInfoHead + names || kMountInfoHead + names > kMountInfoSize ||
                mi.folder_bytes % 2 || mi.base_bytes % 2 || mi.base_bytes == 0 || mi.folder_bytes == 0)
                return Finish(irp, STATUS_INVALID_PARAMETER);
            irp.system_buffer.resize(std::max<size_t>(irp.system_buffer.size(), kMountInfoSize));
            // Whatever lies past the names is not the caller's to pass on.
            std::memcpy(irp.system_buffer.data(), &mi, sizeof mi);
            return Queue(dev, irp);  // the request carries the caller's captured identity
        }
        case IOCTL_ZOV_PART_CLOSE:
            if (out < kMountInfoSize)
                return Finish(irp, STATUS_BUFFER_TOO_SMALL);
            // DoUnmount writes a whole record as its reply, even when the caller sent little or no
            // input.
            irp.system_buffer.resize(std::max<size_t>(irp.system_buffer.size(), kMountInfoSize));
            return Queue(dev, irp);
        case IOCTL_ZOV_PART_QUERY: {
            UNIT_EXTENSION* ext = Ext(dev);
            if (out < kMountInfoHead + 2)
                return Finish(irp, STATUS_INVALID_PARAMETER);
            MutexLock lock(g->reader_lock);  // the stored names change only under it
            // Sizes go out in bytes, two per UTF-16 character, in the same layout that an open
            // request uses.
            const uint32_t fb = uint32_t(ext->folder.size() * 2), bb = uint32_t(ext->base.size() * 2);
            if (out < kMountInfoHead + fb + bb)
                return Finish(irp, STATUS_BUFFER_TOO_SMALL);
            _MOUNT_INFORMATION mi;
            std::memset(&mi, 0, sizeof mi);
            mi.drive_letter = ext->drive_letter;
            mi.folder_bytes = uint16_t(fb);
            mi.base_bytes = uint16_t(bb);
            std::memcpy(mi.data, ext->folder.data(), fb);
            std::memcpy(reinterpret_cast<uint8_t*>(mi.data) + fb, ext->base.data(), bb);
            // Only the head and the names are copied, not the full record, so a caller's buffer
            // just large enough for them will do.
            std::memcpy(irp.system_buffer.data(), &mi, kMountInfoHead + fb + bb);
            return Finish(irp, STATUS_SUCCESS, kMountInfoHead + fb + bb);
        }
        case IOCTL_ZOV_GET_VERSION:
        case IOCTL_ZOV_GET_OPEN_COUNTS:
        case IOCTL_ZOV_GET_MOUNT_COUNT: {
            if (out < 4)
                return Finish(irp, STATUS_BUFFER_TOO_SMALL);
            uint32_t v = 0;
            if (code == IOCTL_ZOV_GET_VERSION) {
                v = kDriverVersion;
            } else if (code == IOCTL_ZOV_GET_MOUNT_COUNT) {
                v = g->mount_count;
            } else {
                // Each count is limited to 16 bits so that one cannot spill into the other. The
                // disk unit's count is the high half and this device's the low half: 3 and 2 give
                // 196610.
                auto cap = [](int32_t n) { return uint32_t(std::clamp<int32_t>(n, 0, 65535)); };
                v = cap(g->units[kDiskUnit]->reference_count) << 16 | cap(dev->reference_count);
            }
            Put(irp, v);
            return Finish(irp, STATUS_SUCCESS, 4);
        }
        default:
            return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace

DeviceObject* UnitDevice(uint32_t unit) {
    // Null while the driver is not loaded, for a unit number out of range, and for a unit whose
    // device was not created.
    return g && unit < kUnitCount ? g->units[unit] : nullptr;
}

// Holds one hook at a time, and null removes it. It is called on a unit worker, after the reader
// lock is released and before the open or close request completes.
void SetMediaChangeHook(void (*hook)()) {
    g_media_hook = hook;
}

ReadAhead::Counts ReadAheadStats() {
    return g ? g->ahead.Stats() : ReadAhead::Counts{};
}

uint64_t MediaGeneration() {
    return g ? g->media.load() : 0;
}

uint64_t MountedBytes() {
    return g && g->mounted ? g->length_sectors * kSectorSize : 0;
}

NTSTATUS DriverEntry(DriverObject* driver) {
    // One instance at a time: a second entry is refused until DriverUnload has set g back to null.
    if (g)
        return STATUS_OBJECT_NAME_COLLISION;
    // Exists before the first device does, because the workers and the dispatch functions use it
    // without testing for null.
    g = new DriverState;
    ZwCreateDirectoryObject(kDirectoryName);
    NTSTATUS st = STATUS_SUCCESS;
    for (uint32_t u = 0; u < kUnitCount && NT_SUCCESS(st); ++u) {
        auto ext = std::make_unique<UNIT_EXTENSION>();
        ext->unit_number = u;
        DeviceObject* dev = nullptr;
        st = IoCreateDevice(driver, std::move(ext), kUnitNamePrefix + std::to_string(u),
                            FILE_READ_ONLY_DEVICE, &dev);
        if (!NT_SUCCESS(st))
            break;
        if (u == 0) {
            st = IoCreateSymbolicLink(std::string("\\DosDevices\\") + kDosDeviceName, dev->name);
            if (!NT_SUCCESS(st)) {
                // This device is not in g->units yet, so DriverUnload would not find it and it is
                // deleted here.
                IoDeleteDevice(dev);
                break;
            }
        }
        // Entered before its worker starts; from here on DriverUnload is what ends the worker and
        // deletes the device.
        g->units[u] = dev;
        Ext(dev)->worker = PsCreateSystemThread([dev] { Worker(dev); });
    }
    if (!NT_SUCCESS(st)) {
        // Also serves as the way back from a partly finished start: units that were never created
        // are null and get skipped.
        DriverUnload(driver);
        return st;
    }
    driver->major[int(IrpMajor::Create)] = DispatchCreateClose;
    driver->major[int(IrpMajor::Close)] = DispatchCreateClose;
    driver->major[int(IrpMajor::Read)] = DispatchReadWrite;
    driver->major[int(IrpMajor::Write)] = DispatchReadWrite;
    driver->major[int(IrpMajor::DeviceControl)] = DispatchDeviceControl;
    driver->unload = DriverUnload;
    g->mount_count = 0;
    return STATUS_SUCCESS;
}

void DriverUnload(DriverObject* driver) {
    if (!g)
        return;
    for (DeviceObject*& dev : g->units) {
        if (!dev)
            continue;
        UNIT_EXTENSION* ext = Ext(dev);
        // The flag comes before the wake, and the wait before the delete: the worker uses the
        // device's extension, queue included, until it returns.
        ext->terminate = true;
        ext->queue.Wake().Set();
        ext->worker.Wait();
        ext->worker.Close();
        IoDeleteDevice(dev);
        dev = nullptr;
    }
    {
        // The workers have ended, so no queued read can still need the storage. The inner block
        // releases the lock before g is deleted, because the mutex is a member of g.
        MutexLock lock(g->reader_lock);
        ReleaseMount();
        drv::unload_storage(drv::Storage());
    }
    ZwCloseDirectoryObject(kDirectoryName);
    IoDeleteSymbolicLink(std::string("\\DosDevices\\") + kDosDeviceName);
    // Cleared before g goes, so the driver object no longer leads to dispatch functions that would
    // use it.
    for (auto& fn : driver->major) fn = nullptr;
    delete g;
    g = nullptr;
}

}  // namespace zovmount
