/*
 * Finds which sectors of an NTFS partition are in use, or which ones hold a given file, without
 * mounting it in the system. The caller's read function is wrapped as a read-only libntfs-3g
 * device, and Mounted keeps a volume open on it for the length of one call. The two public
 * functions then turn cluster runs from the bitmap or from a file into extents of 512-byte
 * sectors. Both hold one lock throughout.
 */
#include "ntfs_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}
// libntfs-3g defines these as macros.
#undef min
#undef max

namespace zovdisk::ntfs {

namespace {

// pos serves only DevSeek and DevRead; positioned reads leave it alone.
struct Source {
    void* context;
    ReadFn read;
    uint64_t size;
    int64_t pos;
};

Source* Src(struct ntfs_device* dev) {
    return static_cast<Source*>(dev->d_private);
}

int DevOpen(struct ntfs_device* dev, int) {
    NDevSetOpen(dev);
    NDevSetReadOnly(dev);
    return 0;
}
int DevClose(struct ntfs_device* dev) {
    NDevClearOpen(dev);
    return 0;
}
// Seeking past the end is allowed, and a read from there returns 0 bytes; only a negative position
// fails.
s64 DevSeek(struct ntfs_device* dev, s64 offset, int whence) {
    Source* s = Src(dev);
    s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : static_cast<s64>(s->size);
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    s->pos = base + offset;
    return s->pos;
}
// Clips at the end of the partition: with size 1000, a read of 512 at offset 900 returns 100. A
// failed callback fails the whole read, with no partial count.
s64 DevPread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
    Source* s = Src(dev);
    if (offset < 0 || count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(offset) >= s->size)
        return 0;
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), s->size - static_cast<uint64_t>(offset));
    if (!s->read(s->context, static_cast<uint64_t>(offset), n, buf)) {
        errno = EIO;
        return -1;
    }
    return static_cast<s64>(n);
}
s64 DevRead(struct ntfs_device* dev, void* buf, s64 count) {
    s64 n = DevPread(dev, buf, count, Src(dev)->pos);
    if (n > 0)
        Src(dev)->pos += n;
    return n;
}
// Writes are refused with EROFS, so DevSync has nothing to flush and can report success.
s64 DevWrite(struct ntfs_device*, const void*, s64) {
    errno = EROFS;
    return -1;
}
s64 DevPwrite(struct ntfs_device*, const void*, s64, s64) {
    errno = EROFS;
    return -1;
}
int DevSync(struct ntfs_device*) {
    return 0;
}
int DevStat(struct ntfs_device* dev, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG;
    st->st_size = static_cast<off_t>(Src(dev)->size);
    return 0;
}
int DevIoctl(struct ntfs_device*, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

struct ntfs_device_operations kOps = {DevOpen,  DevClose,  DevSeek, DevRead, DevWrite,
                                      DevPread, DevPwrite, DevSync, DevStat, DevIoctl};

// libntfs-3g keeps process-wide state (logging, caches); one volume at a time.
std::mutex g_lock;

// The device keeps a pointer to src_, so the object must stay where it was built. After a failed
// mount vol() is null and the error text is set.
class Mounted {
public:
    Mounted(void* context, ReadFn read, uint64_t size, std::string& error) : src_{context, read, size, 0} {
        ntfs_log_set_handler(ntfs_log_handler_null);
        dev_ = ntfs_device_alloc("zovdisk-partition", 0, &kOps, &src_);
        if (!dev_) {
            error = "out of memory";
            return;
        }
        vol_ = ntfs_device_mount(dev_, NTFS_MNT_RDONLY | NTFS_MNT_IGNORE_HIBERFILE);
        if (!vol_) {
            // The message is built before the device is freed, as freeing may change errno. A
            // failed mount leaves the device to us, unlike ntfs_umount.
            error = std::string("not a readable NTFS: ") + strerror(errno);
            ntfs_device_free(dev_);
            dev_ = nullptr;
        }
    }
    ~Mounted() {
        if (vol_)
            ntfs_umount(vol_, FALSE);  // frees the device too
    }
    ntfs_volume* vol() const { return vol_; }

private:
    Source src_;
    struct ntfs_device* dev_ = nullptr;
    ntfs_volume* vol_ = nullptr;
};

// Joins a run to the last extent only if it starts right at its end: {0, 8} plus 8 more at 8
// becomes {0, 16}.
void Add(std::vector<Extent>& out, uint64_t start, uint64_t count) {
    if (!count)
        return;
    if (!out.empty() && out.back().start + out.back().count == start)
        out.back().count += count;
    else
        out.push_back({start, count});
}

}  // namespace

// Extents come out in ascending order without overlap. After a false return they may be incomplete
// and must not be used.
bool UsedExtents(void* context, ReadFn read, uint64_t size_bytes, Volume& volume,
                 std::vector<Extent>& extents, std::string& error) {
    // Declared before the volume, so it is released after the unmount, which then still runs under
    // the lock.
    std::lock_guard<std::mutex> lock(g_lock);
    Mounted m(context, read, size_bytes, error);
    if (!m.vol())
        return false;
    ntfs_volume* vol = m.vol();
    const uint64_t spc = vol->cluster_size / 512;
    volume.cluster_size = vol->cluster_size;
    volume.total_clusters = static_cast<uint64_t>(vol->nr_clusters);
    volume.used_clusters = 0;
    extents.clear();
    ntfs_attr* na = vol->lcnbmp_na;
    if (!na || spc == 0) {
        error = "the cluster bitmap cannot be opened";
        return false;
    }
    // Rounded up to whole bytes: 20 clusters need 3.
    const uint64_t nbytes = (volume.total_clusters + 7) / 8;
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t cluster = 0, run_start = 0;
    // Run state lives outside the loops, so a run crossing a byte or chunk border stays one
    // extent.
    bool in_run = false;
    for (uint64_t pos = 0; pos < nbytes; pos += chunk.size()) {
        s64 want = static_cast<s64>(std::min<uint64_t>(chunk.size(), nbytes - pos));
        s64 got = ntfs_attr_pread(na, static_cast<s64>(pos), want, chunk.data());
        if (got != want) {
            error = "the cluster bitmap cannot be read";
            return false;
        }
        for (s64 i = 0; i < got; ++i) {
            uint8_t b = chunk[static_cast<size_t>(i)];
            // The lowest bit is the first cluster: 0x0E as the first byte marks clusters 1 to 3,
            // or sectors 8 to 31 with 4096-byte clusters. The second condition skips padding bits
            // after the last cluster.
            for (int bit = 0; bit < 8 && cluster < volume.total_clusters; ++bit, ++cluster) {
                bool used = (b >> bit) & 1;
                if (used) {
                    ++volume.used_clusters;
                    if (!in_run) {
                        run_start = cluster;
                        in_run = true;
                    }
                } else if (in_run) {
                    Add(extents, run_start * spc, (cluster - run_start) * spc);
                    in_run = false;
                }
            }
        }
    }
    // A run that reaches the last cluster meets no free bit to end it.
    if (in_run)
        Add(extents, run_start * spc, (cluster - run_start) * spc);
    // With 1000 clusters of 8 sectors in 8008 sectors, this adds the 8 sectors from 8000.
    const uint64_t sectors = size_bytes / 512, end = volume.total_clusters * spc;
    if (end < sectors)
        Add(extents, end, sectors - end);
    // The first cluster holds the boot sector, so it is included even if the bitmap shows it free.
    if (extents.empty() || extents.front().start != 0)
        extents.insert(extents.begin(), Extent{0, spc});
    return true;
}

// A true result with `found` set can still have no extents, for example for a file small enough to
// be resident.
bool FileExtents(void* context, ReadFn read, uint64_t size_bytes, const char* path, bool& found,
                 std::vector<Extent>& extents, std::string& error) {
    std::lock_guard<std::mutex> lock(g_lock);
    found = false;
    extents.clear();
    Mounted m(context, read, size_bytes, error);
    if (!m.vol())
        return false;
    ntfs_volume* vol = m.vol();
    ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, path);
    if (!ni)
        return true;  // no such file
    found = true;
    bool ok = true;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (na) {
        // Resident data sits inside the file's MFT record and has no clusters of its own.
        if (NAttrNonResident(na)) {
            if (ntfs_attr_map_whole_runlist(na) == 0) {
                const uint64_t spc = vol->cluster_size / 512;
                // An element of length 0 ends the list, and a negative lcn is a hole without disk
                // space. Extents follow file order, so a fragmented file may give them unsorted.
                for (runlist_element* rl = na->rl; rl && rl->length; ++rl)
                    if (rl->lcn >= 0)
                        Add(extents, static_cast<uint64_t>(rl->lcn) * spc,
                            static_cast<uint64_t>(rl->length) * spc);
            } else {
                error = std::string("the runs of ") + path + " cannot be read";
                ok = false;
            }
        }
        ntfs_attr_close(na);
    }
    // The attribute is closed before its inode, and both before Mounted unmounts the volume they
    // belong to.
    ntfs_inode_close(ni);
    return ok;
}

}  // namespace zovdisk::ntfs
