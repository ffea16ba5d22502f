// The file system's own copy onto a partition of another length. The source (an image partition or
// a real one) is first staged in a sparse temporary file from its used runs; the file system's own
// tools make the result there; then the used runs of the result are written to the destination.
#include "internal.h"

#include "platform/win32/error.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// RunTool passes this to posix_spawnp, so each tool runs with the environment of this process.
extern char** environ;

namespace zovdisk {

namespace {

namespace fs = std::filesystem;

// Runs one tool, looked up through PATH, and waits for it to end. Its standard output and error
// are collected together in `output`. The result is the exit code, or -1 when the pipe or the
// spawn fails or a signal ended the tool. No shell takes part, so a path with spaces needs no
// quoting.
int RunTool(const std::vector<std::string>& argv, std::string& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer. The other pointers borrow
    // from `argv`, which must stay unchanged until the spawn returns.
    args.push_back(nullptr);
    int pipefd[2];
    // Close-on-exec keeps the two original descriptors out of the tool; the dup2 copies on 1 and 2
    // do not carry the flag and stay open there.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    // With empty input, a tool that asks a question gets end of file instead of waiting for an
    // answer.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the read loop: while it is open, read would wait for
    // more data even after the tool has exited.
    close(pipefd[1]);
    output.clear();
    // The pipe is drained before waitpid. A tool that prints more than the pipe holds blocks until
    // someone reads, so waiting first could hang both sides.
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    // A signal may interrupt the wait; retrying reaps the child and fills `status`.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private temporary folder that lives as long as the object. The resize functions declare it
// before any staging, so each early return removes the images too. Check ok() before File(), since
// an empty path_ would yield names in the root folder.
class Workspace {
public:
    Workspace() {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/var/tmp") + "/zovdisk_resize_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated
        // copy. path_ is set on success and otherwise stays empty, which is what ok() tests.
        std::vector<char> b(t.begin(), t.end());
        b.push_back(0);
        if (mkdtemp(b.data()))
            path_ = b.data();
    }
    ~Workspace() {
        // The error_code form keeps remove_all from throwing inside a destructor; a failed removal
        // is ignored.
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    bool ok() const { return !path_.empty(); }
    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A one-partition model over a plain file, so the file-system readers work on it.
struct FileDisk {
    _DISK_INFOMATION* disk = nullptr;
    // Null after construction means the model could not be built or opened; callers test this
    // before using the object.
    BACKUP_PARTITION_INFO* part = nullptr;
    FileDisk(const std::string& path, uint64_t sectors, int mode) {
        disk = zov_alloc_disk();
        if (!disk)
            return;
        SetWide(disk->device_path, 260, path);
        disk->geometry.total_sectors = sectors;
        part = zov_alloc_partition();
        if (!part)
            return;
        // Starting at 0 and spanning the file makes partition sector n the file's bytes from n *
        // 512. `end` is inclusive: 1000 sectors end at 999.
        part->start = 0;
        part->length = part->head.length = sectors;
        part->end = sectors - 1;
        zov_part_add(disk, part);
        // On a failed open only this pointer is dropped. The partition was already added to the
        // disk's model, which the destructor tears down.
        if (disk->ops->open(disk, mode) != 0)
            part = nullptr;
    }
    // The file is released at the end of Stage or WriteBack, so no model holds it open while an
    // external tool works on it.
    ~FileDisk() { zov_destroy_all_disks(disk); }
};

bool Progress(ZOV_COPY_JOB* job, uint64_t done, uint64_t total, uint64_t& reported, bool to_record) {
    return CopyProgress(job, done, total, reported, to_record);
}

// Copies the used runs of `from` to `to` at the same sector numbers. The progress record sees the
// pass over the source only (`to_record`), so a copy in two passes fills its step once.
bool CopyRuns(ZOV_COPY_JOB* job, BACKUP_PARTITION_INFO* from, const ZOV_RUN_LIST& runs,
              BACKUP_PARTITION_INFO* to, bool to_record = true) {
    uint64_t total = 0, done = 0, reported = 0;
    // The total covers used sectors, not the partition's length, so progress follows the real
    // amount of work.
    for (const auto& r : runs) total += r.count;
    std::vector<uint8_t> buf(256 * 512);
    for (const auto& r : runs)
        for (uint64_t s = r.start; s < uint64_t(r.start) + r.count;) {
            // One pass moves at most 256 sectors, the buffer's 128 KiB. A run of 600 sectors from
            // 1000 is copied as 256 at 1000, 256 at 1256 and 88 at 1512.
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(256, uint64_t(r.start) + r.count - s));
            // Tested before the read, so no sector past the destination's end is written. Earlier
            // chunks have already been copied when this fails.
            if (s + n > to->length) {
                Report(ERROR_DISK_FULL, "file system copy: sector %llu lies past the destination's end",
                       static_cast<unsigned long long>(s));
                return false;
            }
            if (from->ops->read_sectors(from, s, n, buf.data()) != n) {
                Report(ERROR_READ_FAULT, "file system copy: reading sector %llu failed",
                       static_cast<unsigned long long>(s));
                return false;
            }
            if (to->ops->write_sectors(to, s, n, buf.data()) != n) {
                Report(ERROR_WRITE_FAULT, "file system copy: writing sector %llu failed",
                       static_cast<unsigned long long>(s));
                return false;
            }
            s += n;
            done += n;
            // A false result ends the copy as a failure here; ResizeCopy then asks CopyStopped
            // whether it was a stop or an error.
            if (!Progress(job, done, total, reported, to_record))
                return false;
        }
    return true;
}

// Creates an empty file of the given length. O_TRUNC drops old content and ftruncate extends the
// file with a hole, so sectors that are not staged later read as zeros and take no space on file
// systems with sparse files.
bool MakeSparse(const std::string& path, uint64_t sectors) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(sectors * 512)) == 0;
    ::close(fd);
    return ok;
}

// Stages the source's used sectors in `path`, a file of `sectors` sectors.
bool Stage(ZOV_COPY_JOB* job, const std::string& path, uint64_t sectors) {
    BACKUP_PARTITION_INFO* src = job->source;
    ZOV_RUN_LIST runs;
    if (!MakeSparse(path, sectors)) {
        Report(ERROR_DISK_FULL, "file system copy: cannot create a temporary copy");
        return false;
    }
    // Needs a recognized file system on the source; ResizeCopy calls the resizers only when
    // src->file_system is set.
    if (src->file_system->ops->used_runs(src, runs) != 0)
        return false;
    FileDisk fd(path, sectors, ZOV_OPEN_WRITE);
    if (!fd.part)
        return false;
    return CopyRuns(job, src, runs, fd.part);
}

// Writes the used runs of the file system in `path` to the destination.
bool WriteBack(ZOV_COPY_JOB* job, const std::string& path, uint64_t sectors, uint32_t kind) {
    FileDisk fd(path, sectors, ZOV_OPEN_READ);
    if (!fd.part)
        return false;
    // The runs are read anew from the result, because the tool may have moved data or built the
    // file system from scratch. The runs found by Stage no longer apply.
    ZOV_RUN_LIST runs;
    if (FsByKind(kind)->ops->used_runs(fd.part, runs) != 0)
        return false;
    return CopyRuns(job, fd.part, runs, job->dest, false);
}

// Fails on a short read as well, so `b` holds a full sector whenever this returns true.
bool ReadSector(const std::string& path, uint64_t sector, uint8_t* b) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::pread(fd, b, 512, static_cast<off_t>(sector * 512)) == 512;
    if (fd >= 0)
        ::close(fd);
    return ok;
}
// Does not create the file: a missing image is an error, not a new file of one sector.
bool WriteSector(const std::string& path, uint64_t sector, const uint8_t* b) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::pwrite(fd, b, 512, static_cast<off_t>(sector * 512)) == 512;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Resizes a staged copy with ntfsresize and writes the result back; the source partition is just
// read. The image has the larger of the two lengths while the tool runs, since it must hold the
// old layout when shrinking and the new one when growing.
bool NtfsResize(ZOV_COPY_JOB* job) {
    BACKUP_PARTITION_INFO* src = job->source;
    BACKUP_PARTITION_INFO* dst = job->dest;
    Workspace ws;
    if (!ws.ok())
        return false;
    std::string img = ws.File("ntfs.img");
    const bool grow = dst->length > src->length;
    if (!Stage(job, img, grow ? dst->length : src->length))
        return false;
    std::string out;
    // The doubled --force makes ntfsresize go on without a prompt even when the volume is marked
    // for a consistency check; RunTool gives it no input to answer with.
    std::vector<std::string> args = {"ntfsresize", "--force", "--force", "--no-progress-bar"};
    // Without --size the tool fills the whole image, which is already as long as the destination
    // when growing. Otherwise the new size is given in bytes: 2048000 sectors become 1048576000.
    if (!grow) {
        args.push_back("--size");
        args.push_back(std::to_string(dst->length * 512));
    }
    args.push_back(img);
    if (RunTool(args, out) != 0) {
        // Only the last 600 characters are reported, as the reason for a failure comes at the end
        // of the output. With 1000 characters the text starts at 400.
        Report(ERROR_GEN_FAILURE, "ntfsresize failed: %s",
               out.substr(out.size() > 600 ? out.size() - 600 : 0).c_str());
        return false;
    }
    // ntfsresize shrinks the file system, not the file around it. Cutting the image makes its last
    // sector the destination's last one.
    if (!grow && ::truncate(img.c_str(), static_cast<off_t>(dst->length * 512)) != 0)
        return false;
    // Hidden sectors name the new start; the backup boot sector sits in the partition's last sector.
    uint8_t boot[512];
    if (!ReadSector(img, 0, boot))
        return false;
    // The field has 32 bits, so a start beyond that range is stored as UINT32_MAX rather than
    // wrapped to a low sector.
    Put32(boot + 0x1C, static_cast<uint32_t>(std::min<uint64_t>(dst->start, UINT32_MAX)));
    if (!WriteSector(img, 0, boot) || !WriteSector(img, dst->length - 1, boot))
        return false;
    return WriteBack(job, img, dst->length, ZOV_FS_KIND_NTFS);
}

// FAT pads its 11-byte label with spaces. Trailing spaces and zero bytes are removed; a label of
// nothing else becomes empty.
std::string Trim(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    return s;
}

struct FatEntry {
    std::string path;  // "::/dir/name"
    // The first four come from the letters A, S, H and R in mattrib's output; `dir` comes from the
    // extracted tree.
    bool a, sys, h, r, dir;
};

// Every entry of a FAT, depth first in directory order (mattrib lists them so).
bool ListFat(const std::string& img, const std::string& extracted, std::vector<FatEntry>& entries) {
    std::string listing;
    if (RunTool({"mattrib", "-/", "-i", img, "::/"}, listing) != 0) {
        Report(ERROR_FILE_CORRUPT, "listing the FAT failed: %s", listing.c_str());
        return false;
    }
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t nl = listing.find('\n', pos);
        std::string line = listing.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? listing.size() : nl + 1;
        // A line holds the attribute letters, then the path from "::/" on. Only the text before
        // the path is searched for letters, so the S in a file name does not count as an
        // attribute.
        size_t at = line.find("::/");
        if (at == std::string::npos || at + 3 >= line.size())
            continue;  // the root itself
        std::string flags = line.substr(0, at);
        FatEntry e;
        e.path = line.substr(at);
        e.a = flags.find('A') != std::string::npos;
        e.sys = flags.find('S') != std::string::npos;
        e.h = flags.find('H') != std::string::npos;
        e.r = flags.find('R') != std::string::npos;
        // substr(2) turns "::/dir/name" into "/dir/name", to be looked up below `extracted`. The
        // files must therefore be extracted before the listing is taken.
        e.dir = fs::is_directory(extracted + e.path.substr(2));
        entries.push_back(e);
    }
    return true;
}

// Rebuilds the tree of `from` (already extracted to `extracted`) in `to`: folders made and files
// copied in the source's order, consecutive files of one folder in one call, then the attribute
// bits that mcopy does not carry (boot files are hidden, system and read-only).
bool CopyFatTree(const std::string& from, const std::string& to, const std::string& extracted) {
    std::vector<FatEntry> entries;
    if (!ListFat(from, extracted, entries))
        return false;
    std::string out;
    std::vector<std::string> batch;
    std::string batch_dir;
    // Copies the waiting files into batch_dir and empties the batch; with nothing waiting it
    // succeeds without starting a tool.
    auto flush = [&]() {
        if (batch.empty())
            return true;
        // -m keeps the files' times, and -Q makes mcopy stop at the first file that fails.
        std::vector<std::string> args = {"mcopy", "-p", "-m", "-Q", "-i", to};
        args.insert(args.end(), batch.begin(), batch.end());
        args.push_back(batch_dir + "/");
        batch.clear();
        if (RunTool(args, out) != 0) {
            Report(ERROR_DISK_FULL, "writing the files into the new FAT failed: %s", out.c_str());
            return false;
        }
        return true;
    };
    for (const auto& e : entries) {
        // "::/dir/name" has the parent "::/dir", and "::/name" has "::".
        std::string parent = e.path.substr(0, e.path.find_last_of('/'));
        if (parent == ":")
            parent = "::";
        if (e.dir) {
            // Files listed before this folder must enter the FAT before it, or the directory order
            // would change. For a.txt, dir, dir/b.txt, c.txt the calls are: copy a.txt, make dir,
            // copy b.txt, copy c.txt.
            if (!flush())
                return false;
            if (RunTool({"mmd", "-i", to, e.path}, out) != 0) {
                Report(ERROR_GEN_FAILURE, "making the folder %s failed: %s", e.path.c_str(), out.c_str());
                return false;
            }
            continue;
        }
        // The old batch goes out while batch_dir still names its own folder; only then may
        // batch_dir change.
        if (parent != batch_dir && !flush())
            return false;
        batch_dir = parent;
        batch.push_back(extracted + e.path.substr(2));
    }
    if (!flush())
        return false;
    for (const auto& e : entries) {
        // A fresh file has the archive bit and a fresh folder has not. An entry that differs gets
        // its own mattrib call: a hidden folder without the archive bit is given "-a +h".
        if (e.a == !e.dir && !e.sys && !e.h && !e.r)
            continue;  // as mcopy and mmd leave it
        std::vector<std::string> args = {"mattrib", "-i", to, e.a ? "+a" : "-a"};
        if (e.sys)
            args.push_back("+s");
        if (e.h)
            args.push_back("+h");
        if (e.r)
            args.push_back("+r");
        args.push_back(e.path);
        if (RunTool(args, out) != 0) {
            Report(ERROR_GEN_FAILURE, "setting the attributes of %s failed: %s", e.path.c_str(), out.c_str());
            return false;
        }
    }
    return true;
}

// Builds a new FAT instead of resizing the old one: stage the source, extract its files, format an
// image of the destination's length, copy the tree in, carry over the boot code, then write the
// used runs back.
bool FatResize(ZOV_COPY_JOB* job) {
    BACKUP_PARTITION_INFO* src = job->source;
    BACKUP_PARTITION_INFO* dst = job->dest;
    Workspace ws;
    if (!ws.ok())
        return false;
    std::string from = ws.File("src.img"), to = ws.File("dst.img"), files = ws.File("files");
    if (!Stage(job, from, src->length))
        return false;
    uint8_t boot[512];
    if (!ReadSector(from, 0, boot))
        return false;
    const bool fat32 = Get16(boot + 22) == 0;  // FAT32 keeps its FAT size in the 32-bit field
    const size_t ext = fat32 ? 64 : 36;        // extended BPB: drive, reserved, signature, serial, label
    char serial[16];
    // The serial sits at byte 39 for FAT16 and 67 for FAT32, the label four bytes later. mkfs.vfat
    // takes the serial as hexadecimal digits.
    snprintf(serial, sizeof serial, "%08X", Get32(boot + ext + 3));
    std::string label = Trim(boot + ext + 7, 11);
    // "NO NAME" is the entry FAT uses for a volume without a label, so it is not handed on as a
    // real one.
    if (label.empty() || label == "NO NAME")
        label.clear();
    fs::create_directories(files);
    std::string out;
    // On a volume without files "::*" matches nothing and mcopy reports failure, so a failure
    // counts only if something was extracted.
    if (RunTool({"mcopy", "-s", "-p", "-m", "-n", "-Q", "-i", from, "::*", files + "/"}, out) != 0 &&
        !fs::is_empty(files)) {
        Report(ERROR_FILE_CORRUPT, "reading the files of the FAT failed: %s", out.c_str());
        return false;
    }
    if (!MakeSparse(to, dst->length))
        return false;
    // "-F" and its value must stay in positions 1 and 2, because the retry below erases exactly
    // those two. -h stores the destination's start as the hidden sector count.
    std::vector<std::string> mk = {"mkfs.vfat", "-F",  fat32 ? "32" : "16", "-h", std::to_string(dst->start),
                                   "-i",        serial};
    if (!label.empty()) {
        mk.push_back("-n");
        mk.push_back(label);
    }
    mk.push_back(to);
    if (RunTool(mk, out) != 0) {
        // The old FAT width may not suit the new size; let the tool choose.
        mk.erase(mk.begin() + 1, mk.begin() + 3);
        if (RunTool(mk, out) != 0) {
            Report(ERROR_GEN_FAILURE, "mkfs.vfat failed: %s", out.c_str());
            return false;
        }
    }
    // Entries go in in the source's directory order; the attribute bits follow.
    if (!CopyFatTree(from, to, files))
        return false;
    // Keep the source's boot code.
    uint8_t nb[512];
    if (!ReadSector(to, 0, nb))
        return false;
    // The width is read back from the new boot sector, since the retry may have let mkfs.vfat
    // choose another one.
    const bool new32 = Get16(nb + 22) == 0;
    // Boot code follows the parameter block, which ends at 90 on FAT32 and at 62 on FAT16. Copying
    // up to 510 gives 420 or 448 bytes and leaves the new parameters and the signature alone. Code
    // for the other width would sit at the wrong offset, so it is not copied.
    const size_t code = new32 ? 90 : 62;
    if (new32 == fat32)
        memcpy(nb + code, boot + code, 510 - code);
    if (!WriteSector(to, 0, nb))
        return false;
    if (new32) {
        // FAT32 names its backup boot sector at byte 50. It is rewritten to match sector 0, but
        // only if nonzero and inside the reserved sectors counted at byte 14; a larger number
        // would hit the FAT itself.
        uint16_t backup = Get16(nb + 50);
        if (backup && backup < Get16(nb + 14) && !WriteSector(to, backup, nb))
            return false;
    }
    return WriteBack(job, to, dst->length, new32 ? ZOV_FS_KIND_FAT32 : ZOV_FS_KIND_FAT16);
}

}  // namespace

// Chooses the copy method by the source's file system. NTFS and FAT are resized; any other kind is
// copied sector by sector and keeps its old size, so the destination must be at least as long.
// Returns 0 on success or after a stop, -1 on failure.
int ResizeCopy(ZOV_COPY_JOB* job) {
    BACKUP_PARTITION_INFO* src = job->source;
    BACKUP_PARTITION_INFO* dst = job->dest;
    uint32_t kind = src->file_system ? src->file_system->kind : ZOV_FS_KIND_UNKNOWN;
    bool ok = false;
    if (kind == ZOV_FS_KIND_NTFS) {
        ok = NtfsResize(job);
    } else if (kind == ZOV_FS_KIND_FAT16 || kind == ZOV_FS_KIND_FAT32) {
        ok = FatResize(job);
    } else {
        if (dst->length < src->length) {
            Report(ERROR_DISK_FULL,
                   "destination is not enough: %llu sectors for %llu of a file system it cannot resize",
                   static_cast<unsigned long long>(dst->length),
                   static_cast<unsigned long long>(src->length));
        } else {
            ZOV_RUN_LIST runs;
            ok = AllSectorRuns(src, runs) == 0 && CopyRuns(job, src, runs, dst);
        }
    }
    // Tested before `ok`, because a stopped copy also comes back as false and would otherwise be
    // counted as an error.
    if (CopyStopped(job))
        return 0;
    if (!ok) {
        CountCopyError(job);
        return -1;
    }
    return 0;
}

}  // namespace zovdisk
