#define FUSE_USE_VERSION 312
#include "fuse_unit.h"

#include "zovmount/mount.h"
#include "zovmount/mount_info.h"

#include "platform/win32/dirs.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace zovmount {

using namespace platform::kernel;

namespace {

constexpr fuse_ino_t kUnitIno = 2;
// Attributes and pages stay valid until the media changes, when the host invalidates them.
constexpr double kAttrTimeout = 3600;

std::mutex g_sessionLock;
fuse_session* g_session = nullptr;  // while mounted, for the media-change hook

// A mount or unmount: the kernel forgets the unit's size and every cached page of it, before the
// request completes, so that no reader, not even one whose file stayed open, sees the earlier media.
void OnMediaChange() {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    if (g_session)
        fuse_lowlevel_notify_inval_inode(g_session, kUnitIno, 0, 0);
}
constexpr unsigned kMaxRequest = 1u << 20;  // bytes of one read request (max_pages follows max_write)
constexpr unsigned kReadAheadKiB = 4096;
const char* const kUnitName = "Zovmount1";

struct stat UnitStat(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = 0;
    st.st_gid = 0;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0555;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0440;
        st.st_nlink = 1;
        // Changes with the media, as a disk's contents would show.
        st.st_mtim.tv_sec = time_t(MediaGeneration());
        st.st_ctim = st.st_mtim;
        st.st_size = off_t(MountedBytes());
        st.st_blksize = 4096;
        st.st_blocks = st.st_size / 512;
    }
    return st;
}

int ErrnoOf(NTSTATUS s) {
    switch (s) {
        case STATUS_NO_MEDIA_IN_DEVICE:
            return ENOMEDIUM;
        case STATUS_MEDIA_WRITE_PROTECTED:
            return EROFS;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ENOMEM;
        case STATUS_INVALID_PARAMETER:
            return EINVAL;
        default:
            return EIO;
    }
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kUnitName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = kUnitIno;
    e.attr = UnitStat(kUnitIno);
    e.attr_timeout = kAttrTimeout;
    e.entry_timeout = 0;
    fuse_reply_entry(req, &e);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID && ino != kUnitIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = UnitStat(ino);
    fuse_reply_attr(req, &st, kAttrTimeout);
}

void OnReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char buf[512];
    size_t used = 0;
    const char* names[] = {".", "..", kUnitName};
    fuse_ino_t inos[] = {FUSE_ROOT_ID, FUSE_ROOT_ID, kUnitIno};
    for (int i = int(off); i < 3; ++i) {
        struct stat st {};
        st.st_ino = inos[i];
        st.st_mode = i == 2 ? S_IFREG : S_IFDIR;
        size_t n = fuse_add_direntry(req, buf + used, sizeof buf - used, names[i], &st, i + 1);
        if (used + n > std::min(size, sizeof buf))
            break;
        used += n;
    }
    fuse_reply_buf(req, buf, used);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kUnitIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    Irp irp;
    irp.major = IrpMajor::Create;
    IoCallDriverAndWait(UnitDevice(kDiskUnit), irp);
    // The kernel's page cache and read-ahead serve the unit: its bytes change only with the media, and
    // then the host drops them (OnMediaChange). Every open drops them too.
    fi->direct_io = 0;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    Irp irp;
    irp.major = IrpMajor::Close;
    IoCallDriverAndWait(UnitDevice(kDiskUnit), irp);
    fuse_reply_err(req, 0);
}

struct ReadRequest {
    Irp irp;
    std::unique_ptr<uint8_t[]> data;
    fuse_req_t req;
};

void OnRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != kUnitIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const uint64_t bytes = MountedBytes();
    if (off < 0 || uint64_t(off) >= bytes || size == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size = size_t(std::min<uint64_t>(size, bytes - uint64_t(off)));
    auto* r = new ReadRequest;
    r->req = req;
    r->data.reset(new uint8_t[size]);
    r->irp.major = IrpMajor::Read;
    r->irp.offset = uint64_t(off);
    r->irp.length = uint32_t(size);
    r->irp.user_buffer = r->data.get();
    r->irp.on_complete = [r](Irp& irp) {
        if (NT_SUCCESS(irp.status))
            fuse_reply_buf(r->req, reinterpret_cast<const char*>(r->data.get()), size_t(irp.information));
        else
            fuse_reply_err(r->req, ErrnoOf(irp.status));
        delete r;
    };
    IoCallDriver(UnitDevice(kDiskUnit), r->irp);
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
    fuse_reply_err(req, EROFS);
}

void OnInit(void*, fuse_conn_info* conn) {
    // The host drops the cached pages and size itself at every media change (OnMediaChange); a check
    // of the attributes at every read would cost a request each.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    conn->max_readahead = kMaxRequest;
    conn->max_write = kMaxRequest;
}

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops o{};
    o.init = OnInit;
    o.lookup = OnLookup;
    o.getattr = OnGetattr;
    o.readdir = OnReaddir;
    o.open = OnOpen;
    o.release = OnRelease;
    o.read = OnRead;
    o.write = OnWrite;
    return o;
}();

// "major:minor" of the file system mounted on folder, from this process's mount table.
std::string MountDevice(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        if (f >> id >> parent >> dev >> root >> point && point == folder)
            found = dev;  // the last one is on top
    }
    return found;
}

}  // namespace

FuseUnit::~FuseUnit() {
    Unmount();
}

bool FuseUnit::Mount(const std::string& folder) {
    // A host that died leaves its session's mount behind ("not connected"): take it away first.
    umount2(folder.c_str(), MNT_DETACH);
    platform::win32::MakeDirs(folder, 0755);
    const char* argv[] = {"Zovmount", "-o", "ro,default_permissions,fsname=zovmount,subtype=zovmount"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    se_ = fuse_session_new(&args, &kOps, sizeof kOps, nullptr);
    fuse_opt_free_args(&args);
    if (!se_)
        return false;
    if (fuse_session_mount(se_, folder.c_str()) != 0) {
        fuse_session_destroy(se_);
        se_ = nullptr;
        return false;
    }
    mounted_ = true;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_session = se_;
    }
    SetMediaChangeHook(OnMediaChange);
    // The kernel's read-ahead of the unit file is capped by its device's setting (128 KiB by default,
    // which FUSE can only lower): a larger window keeps several requests in flight for the workers.
    // The device number comes from the mount table: a stat of the folder would wait for this host.
    const std::string dev = MountDevice(folder);
    if (!dev.empty())
        std::ofstream("/sys/class/bdi/" + dev + "/read_ahead_kb") << kReadAheadKiB << "\n";
    return true;
}

int FuseUnit::Loop() {
    if (!se_)
        return -1;
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_max_threads(cfg, 8);  // each may hold a request of up to 1 MiB
    int rc = fuse_session_loop_mt(se_, cfg);
    fuse_loop_cfg_destroy(cfg);
    return rc;
}

void FuseUnit::Exit() {
    if (se_)
        fuse_session_exit(se_);
}

void FuseUnit::Unmount() {
    if (!se_)
        return;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_session = nullptr;
    }
    if (mounted_)
        fuse_session_unmount(se_);
    mounted_ = false;
    fuse_session_destroy(se_);
    se_ = nullptr;
}

}  // namespace zovmount
