// ZovFatFs: serves a FAT file system read-only through FUSE, with the names, times and entries
// Windows shows for it.
//
//   ZovFatFs [-f] [-o OPTIONS] DEVICE FOLDER
//
// The mount is always read-only, without set-id, device or program rights, whatever OPTIONS say;
// OPTIONS may only repeat those. -f stays in the foreground.
#define FUSE_USE_VERSION 35
#include "zovfat/fat_volume.h"

#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

using zovfat::FatEntry;
using zovfat::FatVolume;

namespace {

// One folder's entries with their names indexed: as written, and folded to ASCII lower case (long
// and short names).
struct Folder {
    // Both maps hold indexes into this vector, so it must not be reordered or shortened once they
    // are built.
    std::vector<FatEntry> entries;
    std::unordered_map<std::string, size_t> exact, folded;
};

// The state shared by the callbacks, handed to them as libfuse's private data. The mutex guards
// the folder cache; the volume is only read once Open has succeeded.
struct Server {
    FatVolume vol;
    std::mutex mu;
    std::map<uint64_t, Folder> folders;  // by folder id
};

// Works only inside a FUSE callback, where libfuse supplies the context.
Server* S() {
    return static_cast<Server*>(fuse_get_context()->private_data);
}

// Changes A to Z only. The bytes of a multi-byte UTF-8 character are 0x80 or higher, so they pass
// through untouched.
std::string Fold(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Returns the cached folder, reading and indexing it on first use. The caller must hold the mutex.
// The pointer stays good after the lock is released, because map nodes do not move and nothing
// erases them. A failed read sets err to -EIO and is not cached, so the next lookup tries again.
const Folder* FolderOf(Server* s, const FatEntry& dir, int& err) {
    auto it = s->folders.find(dir.id);
    if (it != s->folders.end())
        return &it->second;
    Folder f;
    if (!s->vol.ReadFolder(dir, f.entries)) {
        err = -EIO;
        return nullptr;
    }
    // emplace keeps the first value for a key, so the order of these two loops sets the priority:
    // each shown name is indexed before any short name, and a short name cannot hide another
    // entry's shown name. Among equal folded names the earlier entry wins.
    for (size_t i = 0; i < f.entries.size(); ++i) {
        f.exact.emplace(f.entries[i].name, i);
        f.folded.emplace(Fold(f.entries[i].name), i);
    }
    for (size_t i = 0; i < f.entries.size(); ++i) f.folded.emplace(Fold(f.entries[i].shortName), i);
    return &s->folders.emplace(dir.id, std::move(f)).first->second;
}

// The entry at path. Names match as on Windows: exactly, else without regard to ASCII case, else
// by their short name.
int Resolve(Server* s, const char* path, FatEntry& out) {
    // The root has no directory slot to look up, so the walk starts from the volume's own entry,
    // and a path of "/" ends with it.
    out = s->vol.Root();
    // A damaged folder may point back at one of the folders above it: it is refused, not looped.
    std::vector<uint32_t> above{out.firstCluster};
    std::string p = path;
    size_t pos = 0;
    while (pos < p.size()) {
        size_t e = p.find('/', pos);
        if (e == std::string::npos)
            e = p.size();
        std::string comp = p.substr(pos, e - pos);
        pos = e + 1;
        if (comp.empty())
            continue;
        // Tested before each further component, so a path such as "/file.txt/x" fails here instead
        // of reading file data as a folder.
        if (!out.IsDir())
            return -ENOTDIR;
        int err = 0;
        const Folder* f = FolderOf(s, out, err);
        if (!f)
            return err;
        auto hit = f->exact.find(comp);
        size_t at;
        if (hit != f->exact.end()) {
            at = hit->second;
        } else {
            auto near = f->folded.find(Fold(comp));
            if (near == f->folded.end())
                return -ENOENT;
            at = near->second;
        }
        out = f->entries[at];
        if (out.IsDir()) {
            // The chain of first clusters from the root down must not repeat. If "/a" starts at
            // cluster 5 and "/a/b" also names cluster 5, b is refused. Cluster 0 is refused as
            // well, since a subfolder needs a cluster of its own.
            if (out.firstCluster == 0 ||
                std::find(above.begin(), above.end(), out.firstCluster) != above.end())
                return -EIO;
            above.push_back(out.firstCluster);
        }
    }
    return 0;
}

// Turns an entry into stat data without reading the volume, so a listing and a lookup give the
// same answer for the same file.
void Fill(const FatEntry& f, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = f.id;
    if (f.IsDir()) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        // The read-only attribute shows as a file without write rights, as it is copied.
        st->st_mode = S_IFREG | ((f.attributes & zovfat::kAttrReadOnly) ? 0444 : 0644);
        st->st_nlink = 1;
        st->st_size = f.size;
        // Blocks count in units of 512 bytes, rounded up: a size of 1000 gives (1000 + 511) / 512
        // = 2.
        st->st_blocks = (off_t(f.size) + 511) / 512;
    }
    st->st_blksize = 4096;
    // The root carries no stored times. Date 0x21 decodes to year 0, month 1, day 1, the start of
    // FAT's calendar.
    if (f.id == 1) {
        st->st_mtime = st->st_ctime = st->st_atime = zovfat::FatTimeToUnix(0x21, 0);
        return;
    }
    st->st_mtime = zovfat::FatTimeToUnix(f.writeDate, f.writeTime);
    st->st_ctime = st->st_mtime;
    // A zero access date means none was recorded, so the write time is shown. FAT stores no time
    // of day for accesses, hence the 0.
    st->st_atime = f.accessDate ? zovfat::FatTimeToUnix(f.accessDate, 0) : st->st_mtime;
}

// The return value replaces libfuse's private data, so the server pointer has to be passed back or
// S() would lose it. use_ino makes the ids set in Fill the visible inode numbers.
void* OnInit(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->kernel_cache = 1;
    // Nothing changes under a read-only image: the kernel may keep what it has learnt.
    cfg->entry_timeout = cfg->attr_timeout = 3600;
    cfg->negative_timeout = 3600;
    return fuse_get_context()->private_data;
}

int OnGetattr(const char* path, struct stat* st, fuse_file_info*) {
    Server* s = S();
    std::lock_guard<std::mutex> g(s->mu);
    FatEntry f;
    int r = Resolve(s, path, f);
    if (r == 0)
        Fill(f, st);
    return r;
}

// Holds the lock for the whole listing, since Resolve and FolderOf both use the cache.
int OnReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    Server* s = S();
    std::lock_guard<std::mutex> g(s->mu);
    FatEntry dir;
    int r = Resolve(s, path, dir);
    if (r != 0)
        return r;
    if (!dir.IsDir())
        return -ENOTDIR;
    const Folder* list = FolderOf(s, dir, r);
    if (!list)
        return r;
    // The reader drops the stored "." and ".." entries, so they are added here. Offset 0 asks
    // libfuse to collect the whole listing in one call, which is why the incoming offset is
    // unused.
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const FatEntry& f : list->entries) {
        struct stat st;
        Fill(f, &st);
        if (fill(buf, f.name.c_str(), &st, 0, fuse_fill_dir_flags(0)))
            break;
    }
    return 0;
}

// One open file: its entry and the clusters found at open time, so reads need neither a path
// lookup nor the folder cache.
struct Open {
    FatEntry entry;
    std::vector<uint32_t> chain;
};

// Write access is refused before the path is looked up. On success the handle owns the Open object
// until OnRelease deletes it; on the error paths the unique_ptr frees it.
int OnOpen(const char* path, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    Server* s = S();
    std::lock_guard<std::mutex> g(s->mu);
    auto o = std::make_unique<Open>();
    int r = Resolve(s, path, o->entry);
    if (r != 0)
        return r;
    if (o->entry.IsDir())
        return -EISDIR;
    if (o->entry.size) {
        // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters need 2. An empty file
        // skips this, as it owns no cluster to follow.
        const uint64_t need = (uint64_t(o->entry.size) + s->vol.ClusterBytes() - 1) / s->vol.ClusterBytes();
        // A broken chain still serves the bytes before the break; reads beyond it fail.
        s->vol.Chain(o->entry.firstCluster, need, o->chain);
    }
    // Lets the kernel keep pages cached by an earlier open, which fits contents that do not
    // change.
    fi->keep_cache = 1;
    fi->fh = reinterpret_cast<uint64_t>(o.release());
    return 0;
}

// Takes no lock: the handle's entry and chain stay fixed after open, and the volume reads with
// pread, which moves no shared file position. A negative errno from Read is passed on as it is.
int OnRead(const char*, char* buf, size_t n, off_t off, fuse_file_info* fi) {
    const Open* o = reinterpret_cast<const Open*>(fi->fh);
    if (off < 0)
        return -EINVAL;
    ssize_t r = S()->vol.Read(o->entry, o->chain, uint64_t(off), buf, n);
    return int(r);
}

int OnRelease(const char*, fuse_file_info* fi) {
    delete reinterpret_cast<Open*>(fi->fh);
    return 0;
}

// The block unit is a cluster, so the total and free counts can be given as the volume counted
// them at open.
int OnStatfs(const char*, struct statvfs* sv) {
    const FatVolume& v = S()->vol;
    std::memset(sv, 0, sizeof *sv);
    sv->f_bsize = sv->f_frsize = v.ClusterBytes();
    sv->f_blocks = v.Clusters();
    sv->f_bfree = sv->f_bavail = v.FreeClusters();
    sv->f_namemax = 255;
    sv->f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV | ST_NOEXEC;
    return 0;
}

// Refuses write checks and otherwise tests only that the path exists; the mount's
// default_permissions option leaves the mode bits to the kernel.
int OnAccess(const char* path, int mask) {
    if (mask & W_OK)
        return -EROFS;
    FatEntry f;
    Server* s = S();
    std::lock_guard<std::mutex> g(s->mu);
    return Resolve(s, path, f);
}

// Accepts a list only if each item is one of the four names: "ro,nodev" passes, "ro,rw" fails at
// its second item. An empty string has no items and passes.
bool AllowedOptions(const std::string& opts) {
    std::stringstream ss(opts);
    std::string o;
    while (std::getline(ss, o, ','))
        if (o != "ro" && o != "nosuid" && o != "nodev" && o != "noexec")
            return false;
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: ZovFatFs [-f] [-o ro,nosuid,nodev,noexec] DEVICE FOLDER\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool foreground = false;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A "-o" with no value after it fails the second test and falls through to the usage
        // message, as does an unknown option.
        if (a == "-f")
            foreground = true;
        else if (a == "-o" && i + 1 < argc) {
            if (!AllowedOptions(argv[++i]))
                return Usage();
        } else if (!a.empty() && a[0] == '-')
            return Usage();
        else
            pos.push_back(a);
    }
    if (pos.size() != 2)
        return Usage();
    const std::string& device = pos[0];
    const std::string& folder = pos[1];

    auto server = std::make_unique<Server>();
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "ZovFatFs: %s: %s\n", device.c_str(), std::strerror(errno));
        return 1;
    }
    std::string error;
    // The volume owns the descriptor from this call on, even when it fails, so no error path here
    // closes it.
    if (!server->vol.Open(fd, error)) {
        std::fprintf(stderr, "ZovFatFs: %s: %s\n", device.c_str(), error.c_str());
        return 1;
    }

    fuse_operations ops{};
    ops.init = OnInit;
    ops.getattr = OnGetattr;
    ops.readdir = OnReaddir;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.release = OnRelease;
    ops.statfs = OnStatfs;
    ops.access = OnAccess;

    // Any user may read, as the file system's own rights say; nothing can be written or run.
    std::string name = "fsname=" + device;
    // libfuse splits the option string at commas, so a comma in the device path would start a new
    // option.
    for (char& c : name)
        if (c == ',')
            c = '_';
    std::string opts = "ro,nosuid,nodev,noexec,default_permissions,subtype=zovfat," + name;
    // Without this only the mounting user can enter the mount. An ordinary user may be denied the
    // option by the system's FUSE settings, so only root asks for it.
    if (::geteuid() == 0)
        opts += ",allow_other";
    // fargv points into these strings, so the vector must stay unchanged and alive while args is
    // in use.
    std::vector<std::string> store = {argv[0], "-o", opts};
    std::vector<char*> fargv;
    for (auto& s : store) fargv.push_back(s.data());
    fuse_args args = FUSE_ARGS_INIT(int(fargv.size()), fargv.data());
    fuse* f = fuse_new(&args, &ops, sizeof ops, server.get());
    if (!f) {
        fuse_opt_free_args(&args);
        return 1;
    }
    // Stays 1 unless the loop runs and ends normally, so a failed mount, daemonize or handler
    // setup also gives a failing exit code.
    int rc = 1;
    if (fuse_mount(f, folder.c_str()) == 0) {
        // Going to the background only after mounting lets a mount failure still reach the
        // caller's terminal and exit code. The signal handlers end the loop on a termination
        // signal, so the unmount below runs.
        if (fuse_daemonize(foreground ? 1 : 0) == 0 && fuse_set_signal_handlers(fuse_get_session(f)) == 0) {
            rc = fuse_loop(f) == 0 ? 0 : 1;
            fuse_remove_signal_handlers(fuse_get_session(f));
        }
        fuse_unmount(f);
    } else {
        std::fprintf(stderr, "ZovFatFs: cannot mount on %s\n", folder.c_str());
    }
    // Must come before the server goes out of scope, because libfuse still holds the pointer to
    // it.
    fuse_destroy(f);
    fuse_opt_free_args(&args);
    return rc;
}
