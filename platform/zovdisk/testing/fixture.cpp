/*
 * Builds disk images for tests by running the standard partitioning and file system tools on
 * sparse files, and reads or checks the results with tools of the same kind. MakeDisk lays out the
 * partition table first and then hands each partition to MakeFs, which formats and fills a side
 * file in a TempDir and copies it into the image at the partition's offset. Extract copies the
 * other way, giving CheckFs and ReadFsFile an image that starts at sector 0. Offsets in these
 * functions count 512-byte sectors. Run starts the tools, except that MakeDisk spawns sfdisk
 * itself because it needs a script on stdin. LoopDevice stands apart and attaches an image to the
 * kernel.
 */
#include "zovdisk_testfix/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

extern char** environ;

namespace zovdisk::testfix {

namespace fs = std::filesystem;

// A child killed by a signal also gives -1, and when the program cannot start `output` is left as
// it was.
int Run(const std::vector<std::string>& argv, std::string* output, bool with_stderr) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    // Both pipe ends close on exec, so the child keeps only the copies made by dup2, which do not
    // inherit the flag. A stray write end in the child could hold the pipe open.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    if (with_stderr)
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end before reading, or the loop below would never see end of
    // file.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    // The pipe is drained before waitpid: a child that fills the pipe blocks until someone reads,
    // so waiting first could hang both sides.
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An unset or empty TMPDIR falls back to /tmp. If the folder cannot be made, path_ stays empty and
// the destructor does nothing.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zovdisk_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    if (mkdtemp(b.data()))
        path_ = b.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path_.empty())
        return;
    // Jobs under test may have mounted partitions on virtual-drive folders inside (a restore's drive
    // letters): detach them, deepest first, so removal stays out of them and no mount outlives the test.
    if (geteuid() == 0) {
        std::ifstream mounts("/proc/self/mounts");
        std::vector<std::string> inside;
        // Each mounts line starts with the device and the mount point; getline swallows the
        // remaining fields so that the next read begins on a new line.
        std::string device, point, rest;
        while (mounts >> device >> point && std::getline(mounts, rest))
            if (point.rfind(path_ + "/", 0) == 0)
                inside.push_back(point);
        // Sorting through reverse iterators gives descending order, which puts a path before its
        // own prefix: "/tmp/t/a/b" is detached before "/tmp/t/a".
        std::sort(inside.rbegin(), inside.rend());
        for (const std::string& m : inside) umount2(m.c_str(), MNT_DETACH);
    }
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    fs::remove_all(path_, ec);
}

bool IsRoot() {
    return geteuid() == 0;
}

// The generator runs on from file to file, so contents differ within a set, while the same
// arguments give the same set again.
std::vector<File> SampleFiles(int count, size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<File> files;
    for (int i = 0; i < count; ++i) {
        File f;
        // Every third file goes into a folder: indexes 2, 5 and 8 become "/sub/file2.bin" and so
        // on, the others stay at the top level.
        f.path = (i % 3 == 2 ? "/sub/file" : "/file") + std::to_string(i) + ".bin";
        // Each file is 977 bytes longer than the one before, so with 150000 bytes the first three
        // are 150000, 150977 and 151954 long. This varies how far the last cluster is filled.
        f.content.resize(bytes + size_t(i) * 977);
        for (auto& c : f.content) c = static_cast<char>(rng());
        files.push_back(std::move(f));
    }
    return files;
}

namespace {

// Copies up to 1 MiB at a time. All-zero chunks are skipped, so the target must already read as
// zero there, which holds for files fresh from MakeSparse. Reaching the end of the source early
// counts as failure.
bool CopyRange(const std::string& from, uint64_t from_off, const std::string& to, uint64_t to_off,
               uint64_t bytes) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // There is no O_TRUNC because the target may be a whole disk image whose table and other
    // partitions must survive.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buf(1 << 20);
    while (ok && bytes) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes));
        ssize_t r = pread(in, buf.data(), n, static_cast<off_t>(from_off));
        if (r <= 0) {
            ok = false;
            break;
        }
        // Keep the copy sparse where the source is zero.
        bool zero = std::all_of(buf.begin(), buf.begin() + r, [](char c) { return c == 0; });
        if (!zero && pwrite(out, buf.data(), static_cast<size_t>(r), static_cast<off_t>(to_off)) != r)
            ok = false;
        // pread may return less than asked, so the offsets advance by what was really read.
        from_off += static_cast<uint64_t>(r);
        to_off += static_cast<uint64_t>(r);
        bytes -= static_cast<uint64_t>(r);
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return ok;
}

// Truncating to nothing before growing discards old content, so the whole file reads as zero
// without taking up space for data.
bool MakeSparse(const std::string& path, uint64_t bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::error_code ec;
    fs::resize_file(path, bytes, ec);
    return !ec;
}

// Returns the part before the last slash: "/sub/file2.bin" gives "/sub", and "/file0.bin" gives an
// empty string for the root.
std::string Dir(const std::string& p) {
    return p.substr(0, p.find_last_of('/'));
}

}  // namespace

// Fs::None succeeds without touching the image. The three families fill in different ways, but
// each leaves its result in rc and the last tool's output in `out` for the shared check at the
// end.
bool MakeFs(const std::string& image, uint64_t start, uint64_t sectors, Fs kind,
            const std::vector<File>& files, std::string& error) {
    if (kind == Fs::None)
        return true;
    TempDir tmp;
    std::string side = tmp.File("fs.img");
    if (!MakeSparse(side, sectors * 512)) {
        error = "cannot create " + side;
        return false;
    }
    std::string out;
    int rc = 0;
    if (kind == Fs::Fat12 || kind == Fs::Fat16 || kind == Fs::Fat32) {
        // The side file begins at the file system's own sector 0, so the tool cannot work out
        // where the partition lies. `-h` passes the number of sectors before it, to be stored in
        // the boot sector.
        rc = Run({"mkfs.vfat", "-F",
                  kind == Fs::Fat32   ? "32"
                  : kind == Fs::Fat12 ? "12"
                                      : "16",
                  "-h", std::to_string(start), "-n", "ZOVTEST", "-i", "1234ABCD", side},
                 &out);
        std::set<std::string> dirs;
        for (const auto& f : files) {
            if (rc != 0)
                break;
            std::string d = Dir(f.path);
            // insert().second is true only the first time a folder is seen, so mmd is not asked to
            // make an existing folder. Root files have an empty folder name and skip this.
            if (!d.empty() && dirs.insert(d).second)
                rc = Run({"mmd", "-i", side, "::" + d}, &out);
            std::string local = tmp.File("src");
            std::ofstream(local, std::ios::binary) << f.content;
            if (rc == 0)
                rc = Run({"mcopy", "-o", "-i", side, local, "::" + f.path}, &out);
        }
    } else if (kind == Fs::Ntfs) {
        // `-p` gives the partition's start sector, and `-H` and `-S` the geometry, none of which
        // can be read from a plain file.
        rc = Run({"mkntfs", "-F", "-Q", "-q", "-p", std::to_string(start), "-H", "255", "-S", "63", "-L",
                  "ZOVTEST", side},
                 &out);
        for (const auto& f : files) {
            if (rc != 0)
                break;
            std::string local = tmp.File("src");
            std::ofstream(local, std::ios::binary) << f.content;
            // ntfscp needs the folder; make folders through a one-byte placeholder is not possible,
            // so files in folders are placed at the top level under their full name.
            std::string dest = f.path;
            // The scan starts at 1 to keep the leading slash: "/sub/file2.bin" becomes
            // "/sub_file2.bin". ReadFsFile applies the same mapping and must be changed together
            // with this.
            for (size_t i = 1; i < dest.size(); ++i)
                if (dest[i] == '/')
                    dest[i] = '_';
            rc = Run({"ntfscp", "-f", side, local, dest}, &out);
        }
    } else if (kind == Fs::Ext4) {
        std::string root = tmp.File("root");
        fs::create_directories(root);
        for (const auto& f : files) {
            fs::create_directories(root + Dir(f.path));
            std::ofstream(root + f.path, std::ios::binary) << f.content;
        }
        // `-d` fills the new file system from a folder, so nothing has to be mounted and no root
        // is needed.
        rc = Run({"mkfs.ext4", "-q", "-F", "-d", root, side}, &out);
    }
    if (rc != 0) {
        error = "making the file system failed: " + out;
        return false;
    }
    // Sector numbers turn into bytes here: a start of 2048 puts the file system at byte 1048576 of
    // the image.
    if (!CopyRange(side, 0, image, start * 512, sectors * 512)) {
        error = "copying the file system into the image failed";
        return false;
    }
    return true;
}

// The table is written before the file systems. With no parts, the image stays all zero and has no
// table.
bool MakeDisk(const std::string& image, uint64_t sectors, bool gpt, const std::vector<Part>& parts,
              std::string& error) {
    if (!MakeSparse(image, sectors * 512)) {
        error = "cannot create " + image;
        return false;
    }
    std::string out;
    if (!parts.empty()) {
        if (gpt) {
            // Alignment of one sector makes sgdisk take the start sectors as given instead of
            // moving them to a coarser boundary.
            std::vector<std::string> args = {"sgdisk", "-a", "1"};
            int n = 0;
            for (const auto& p : parts) {
                ++n;
                // sgdisk wants the last sector, inclusive: start 2048 with 100 sectors gives
                // "-n1:2048:2147".
                args.push_back("-n" + std::to_string(n) + ":" + std::to_string(p.start) + ":" +
                               std::to_string(p.start + p.sectors - 1));
                args.push_back("-t" + std::to_string(n) + ":" + p.type);
                if (!p.name.empty())
                    args.push_back("-c" + std::to_string(n) + ":" + p.name);
                // Each set attribute bit becomes an option of its own: a value of 5 adds set:0 and
                // set:2.
                for (int bit = 0; bit < 64; ++bit)
                    if (p.attributes >> bit & 1)
                        args.push_back("-A" + std::to_string(n) + ":set:" + std::to_string(bit));
            }
            args.push_back(image);
            if (Run(args, &out) != 0) {
                error = "sgdisk failed: " + out;
                return false;
            }
        } else {
            TempDir tmp;
            std::string script = "label: dos\nunit: sectors\n\n";
            for (const auto& p : parts)
                script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) +
                          ", type=" + p.type + "\n";
            std::string sf = tmp.File("layout");
            std::ofstream(sf) << script;
            // sfdisk reads its script from stdin; give it through a file descriptor of our own.
            std::string cmd_out;
            int fd = open(sf.c_str(), O_RDONLY | O_CLOEXEC);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            // The copy on descriptor 0 stays open across exec, while the original closes because
            // of O_CLOEXEC.
            posix_spawn_file_actions_adddup2(&fa, fd, 0);
            int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            posix_spawn_file_actions_adddup2(&fa, devnull, 1);
            posix_spawn_file_actions_adddup2(&fa, devnull, 2);
            const char* argv[] = {"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image.c_str(), nullptr};
            pid_t pid = 0;
            int rc = posix_spawnp(&pid, "sfdisk", &fa, nullptr, const_cast<char**>(argv), environ);
            posix_spawn_file_actions_destroy(&fa);
            close(fd);
            close(devnull);
            int status = 0;
            // Without a started child there is no pid to wait for, so a spawn error is judged by
            // rc alone.
            if (rc == 0)
                waitpid(pid, &status, 0);
            if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                error = "sfdisk failed for:\n" + script;
                return false;
            }
        }
    }
    for (const auto& p : parts)
        if (!MakeFs(image, p.start, p.sectors, p.fs, p.files, error))
            return false;
    return true;
}

// The new file starts out zeroed, which CopyRange relies on when it skips zero chunks.
bool Extract(const std::string& image, uint64_t start, uint64_t sectors, const std::string& out) {
    if (!MakeSparse(out, sectors * 512))
        return false;
    return CopyRange(image, start * 512, out, 0, sectors * 512);
}

bool CheckFs(const std::string& fsImage, Fs kind, std::string* output) {
    std::string out;
    // Stays -1 for Fs::None, so a kind without a checker gives false.
    int rc = -1;
    if (kind == Fs::Fat12 || kind == Fs::Fat16 || kind == Fs::Fat32)
        rc = Run({"fsck.fat", "-n", fsImage}, &out);
    if (kind == Fs::Ntfs)
        rc = Run({"ntfsfix", "-n", fsImage}, &out);
    if (kind == Fs::Ext4)
        rc = Run({"e2fsck", "-fn", fsImage}, &out);
    if (output)
        *output = out;
    return rc == 0;
}

bool ReadFsFile(const std::string& fsImage, Fs kind, const std::string& path, std::string& content) {
    int rc = -1;
    if (kind == Fs::Fat12 || kind == Fs::Fat16 || kind == Fs::Fat32) {
        TempDir tmp;
        std::string local = tmp.File("out");
        rc = Run({"mcopy", "-n", "-i", fsImage, "::" + path, local});
        std::ifstream in(local, std::ios::binary);
        // When mcopy produced no file, the stream is not open and content becomes empty.
        content.assign(std::istreambuf_iterator<char>(in), {});
    } else if (kind == Fs::Ntfs) {
        std::string name = path;
        for (size_t i = 1; i < name.size(); ++i)
            if (name[i] == '/')
                name[i] = '_';
        // stderr is left out because the captured output is the file's content, and tool messages
        // would mix into it. The same holds for debugfs below.
        rc = Run({"ntfscat", "-f", fsImage, name}, &content, false);
    } else if (kind == Fs::Ext4) {
        rc = Run({"debugfs", "-R", "cat " + path, fsImage}, &content, false);
    }
    return rc == 0;
}

namespace {

// Partition nodes added with BLKPG outlive a detach: the next user of the loop number would see
// another disk's partitions. Every node of the device goes, whoever added it.
void DropPartitionNodes(const std::string& device) {
    std::string name = device.substr(device.find_last_of('/') + 1);
    DIR* dir = ::opendir(("/sys/block/" + name).c_str());
    if (!dir)
        return;
    std::vector<int> numbers;
    while (dirent* e = ::readdir(dir)) {
        std::string entry = e->d_name;
        // For /dev/loop7 this accepts entries such as "loop7p1" and passes over the device's other
        // sysfs entries; the digit check then rejects names that merely begin alike.
        if (entry.rfind(name + "p", 0) != 0)
            continue;
        std::string num = entry.substr(name.size() + 1);
        if (!num.empty() && num.find_first_not_of("0123456789") == std::string::npos)
            numbers.push_back(std::stoi(num));
    }
    ::closedir(dir);
    if (numbers.empty())
        return;
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // The numbers were collected and the folder closed beforehand, so deleting nodes does not
    // change a listing still being read.
    for (int n : numbers) {
        blkpg_partition part{};
        part.pno = n;
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_DEL_PARTITION;
        arg.datalen = sizeof part;
        arg.data = &part;
        ::ioctl(fd, BLKPG, &arg);
    }
    ::close(fd);
}

}  // namespace

// If losetup fails, device_ stays empty, ok() is false and the destructor has nothing to detach.
LoopDevice::LoopDevice(const std::string& image, unsigned sectorSize) {
    std::string out;
    if (Run({"losetup", "-f", "--show", "-b", std::to_string(sectorSize), image}, &out) == 0) {
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        device_ = out;
        DropPartitionNodes(device_);
    }
}

LoopDevice::~LoopDevice() {
    if (device_.empty())
        return;
    // The nodes go while the loop number is still held; after the detach another user could
    // already have taken it.
    DropPartitionNodes(device_);
    Run({"losetup", "-d", device_});
}

}  // namespace zovdisk::testfix
