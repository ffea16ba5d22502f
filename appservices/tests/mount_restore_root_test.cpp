// As root, files restored out of a stored partition mounted through the mount client:
// - FAT32 made by mkfs.vfat and filled by mtools: every name, time and size seen through the drive is
//   what mdir shows of the stored partition, and a whole-partition restore writes exactly its files;
// - NTFS holding links to a system folder, to ".." and to a file outside the partition: chosen with
//   or without a trailing separator, nothing outside the drive is opened (a watched canary), each
//   link is named as left out and the job fails; a whole-drive restore leaves them out.
#include "mount_client_fixture.h"

#include "zovfat/fat_volume.h"
#include "zovfile/selection.h"
#include "zovfile/zovfile.h"
#include "platform/win32/error.h"
#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace mounttest;
using fattest::Get;
using fattest::Put;

namespace {

std::string U8(const WString& s) {
    std::string o;
    for (char16_t c : s) o += char(c);
    return o;
}

// Records what the job reports; answers Skip to every question.
class Lines : public IZovNotify {
public:
    UINT Report(UINT kind, const WCHAR* text) override {
        std::lock_guard<std::mutex> g(mu);
        lines.push_back({kind, U8(text)});
        return 0;
    }
    void Progress(DWORD, DWORD) override {}
    void Finished(int) override {}
    bool Has(UINT kind, const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
            return l.first == kind && l.second.find(text) != std::string::npos;
        });
    }
    std::mutex mu;
    std::vector<std::pair<UINT, std::string>> lines;
};

ZovSelNode D(const WString& name, std::vector<ZovSelNode> children = {}, std::vector<WString> files = {}) {
    return ZovSelNode{u"d", name, std::move(children), std::move(files)};
}

WString W(const std::string& s) {
    return WString(s.begin(), s.end());
}

class MountRestore : public MountedDriveTest {
protected:
    // Restores the chosen items of the drive into a fresh destination folder.
    BOOL Restore(std::vector<ZovSelNode> roots, Lines& sink) {
        dest_ = work_.path + "/dest";
        fs::remove_all(dest_);
        fs::create_directories(dest_);
        const std::string sel = work_.path + "/sel.xml";
        ZovSelNode top{u"ZovFile", u"", std::move(roots), {}};
        Put(sel, ZovSaveSelection(top));
        const WString drive = WString(1, char16_t(letter_)) + u":\\", selW = W(sel), d = W(dest_);
        IZovWork* w = ZovCreateWork(ZOV_WORK_RESIMAGE);
        WORK_PARAM p;
        p.folder = drive.c_str();
        p.name = u"image";
        p.selection = selW.c_str();
        p.overwrite = 0;
        p.destination = d.c_str();
        BOOL r = w->Start(&p, &sink, FALSE);
        error_ = platform::win32::GetLastError();
        EXPECT_TRUE(ZovDestroyWork(w));
        return r;
    }
    std::vector<std::string> Written() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dest_))
            if (!e.is_directory())
                out.push_back(fs::relative(e.path(), dest_).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    WString X(const std::string& rest) const { return WString(1, char16_t(letter_)) + u":\\" + W(rest); }

    std::string dest_;
    DWORD error_ = 0;  // the last error when the job returned
};

TEST_F(MountRestore, Fat32ShowsWhatMtoolsShowsAndRestoresExactlyItsFiles) {
    fattest::Sample s;
    ASSERT_TRUE(fattest::MakeSample(work_.path, 32, s));
    std::map<std::string, std::string> mdir;
    ASSERT_TRUE(fattest::Mdir(s.image, mdir));
    const std::string folder = Mount(Store(s.image, 0x0C));
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(fattest::Listing(folder), mdir);
    for (auto& [rel, bytes] : s.files) EXPECT_TRUE(Get(folder + "/" + rel) == bytes) << rel;

    Lines sink;
    ASSERT_TRUE(Restore({D(X(""))}, sink));
    std::vector<std::string> want;
    for (auto& [rel, bytes] : s.files) {
        want.push_back(rel);
        EXPECT_TRUE(Get(dest_ + "/" + rel) == bytes) << rel;
    }
    EXPECT_EQ(Written(), want);  // no label, nothing else
    // Folders and sizes as mdir shows them; the restored files carry the time of the restore.
    std::map<std::string, std::string> sizes, restored;
    for (auto& [path, words] : mdir) sizes[path] = words.substr(0, words.find(' '));
    for (auto& [path, words] : fattest::Listing(dest_)) restored[path] = words.substr(0, words.find(' '));
    EXPECT_EQ(restored, sizes);
    // A read-only file stays read-only.
    struct stat st;
    ASSERT_EQ(stat((dest_ + "/readonly.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_EQ(stat((dest_ + "/lower.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
    ASSERT_TRUE(ZovUnmountDrive(char16_t(letter_)));
    EXPECT_TRUE(LoopOfUnit().empty());
}

// A file whose cluster chain breaks cannot be read through the drive: the retry question names the
// image's file, the error is the read's, and nothing half-written is left at the target.
TEST_F(MountRestore, UnreadableImageFileAsksAboutTheSource) {
    fattest::Sample s;
    ASSERT_TRUE(fattest::MakeSample(work_.path, 32, s));
    uint32_t first = 0;
    {
        zovfat::FatVolume v;
        std::string error;
        ASSERT_TRUE(v.Open(open(s.image.c_str(), O_RDONLY | O_CLOEXEC), error)) << error;
        std::vector<zovfat::FatEntry> root, docs;
        ASSERT_TRUE(v.ReadFolder(v.Root(), root));
        for (const auto& f : root)
            if (f.name == "docs")
                v.ReadFolder(f, docs);
        for (const auto& f : docs)
            if (f.name == "big.bin")
                first = f.firstCluster;
    }
    ASSERT_NE(first, 0u);
    std::string bytes = Get(s.image);
    const size_t reserved = uint8_t(bytes[14]) | uint8_t(bytes[15]) << 8;
    const size_t slot = reserved * 512 + size_t(first) * 4;
    bytes[slot] = char(0xF0);  // points nowhere: the chain ends in its first cluster
    bytes[slot + 1] = char(0xFF);
    bytes[slot + 2] = char(0xFF);
    bytes[slot + 3] = char(0x0F);
    Put(s.image, bytes);
    Mount(Store(s.image, 0x0C));
    ASSERT_FALSE(HasFatalFailure());

    Lines sink;
    EXPECT_FALSE(Restore({D(X("docs\\"), {}, {u"big.bin", u"inner.doc"})}, sink));
    EXPECT_TRUE(sink.Has(ZOV_MB_RETRY, "Failed to open file '" + std::string(1, letter_) + ":\\docs\\big.bin'."));
    EXPECT_FALSE(sink.Has(ZOV_MB_RETRY, "Failed to create file"));
    EXPECT_EQ(error_, platform::win32::ErrnoToWin32(EIO));
    EXPECT_EQ(Written(), std::vector<std::string>{"docs/inner.doc"});
    ASSERT_TRUE(ZovUnmountDrive(char16_t(letter_)));
}

TEST_F(MountRestore, NtfsLinksOutOfThePartitionAreNeverFollowed) {
        const std::string outside = work_.path + "/outside", canary = outside + "/canary.txt";
        Put(canary, "CANARY");
        const std::string img = work_.path + "/ntfs.img";
        const std::string stage = work_.path + "/stage";
        Put(stage + "/docs/a.txt", "alpha");
        Put(stage + "/docs/sub/deep.txt", "deep");
        Put(stage + "/top.txt", "top");
        MakeImage("ntfs", img, stage);
        WithNtfs(img, [&](const std::string& mnt) {
            ASSERT_EQ(symlink("/etc", (mnt + "/sys").c_str()), 0);
            ASSERT_EQ(symlink("..", (mnt + "/up").c_str()), 0);
            ASSERT_EQ(symlink(canary.c_str(), (mnt + "/docs/outside.txt").c_str()), 0);
        });
        ASSERT_FALSE(HasFatalFailure());
        const std::string folder = Mount(Store(img, 0x07));
        ASSERT_FALSE(HasFatalFailure());
        struct stat st;
        ASSERT_EQ(lstat((folder + "/sys").c_str(), &st), 0);
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << "ntfs-3g shows the stored link as a link";

        // What ".." of the drive reaches, and the canary's folder, are watched for any opening.
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        const std::string above = fs::path(folder).parent_path().string();
        Put(above + "/canary-above.txt", "ABOVE");
        ASSERT_GE(inotify_add_watch(watch, outside.c_str(), IN_OPEN | IN_ACCESS), 0);
        ASSERT_GE(inotify_add_watch(watch, above.c_str(), IN_OPEN | IN_ACCESS), 0);
        auto opened = [&] {
            std::vector<std::string> out;
            alignas(inotify_event) char buf[8192];
            ssize_t n;
            while ((n = read(watch, buf, sizeof buf)) > 0)
                for (char* p = buf; p < buf + n;) {
                    auto* e = reinterpret_cast<inotify_event*>(p);
                    std::string name = e->len ? e->name : "(folder)";
                    // The drive's own folder is opened by the restore; everything else there is outside.
                    if (name != fs::path(folder).filename().string())
                        out.push_back(name);
                    p += sizeof(inotify_event) + e->len;
                }
            return out;
        };

        const std::string L(1, letter_);
        struct Case {
            ZovSelNode sel;
            std::string reported;
        } cases[] = {
            {D(X("sys\\")), "Link '" + L + ":\\sys\\' left out"},
            {D(X("sys")), "Link '" + L + ":\\sys' left out"},
            {D(X("sys\\passwd")), "Link '" + L + ":\\sys\\passwd' left out"},
            {D(X("up\\")), "Link '" + L + ":\\up\\' left out"},
            {D(X("up")), "Link '" + L + ":\\up' left out"},
            {D(X("docs\\outside.txt")), "Link '" + L + ":\\docs\\outside.txt' left out"},
            {D(X("docs\\"), {}, {u"outside.txt"}), "Link '" + L + ":\\docs\\outside.txt' left out"},
        };
        for (const Case& c : cases) {
            opened();
            Lines sink;
            EXPECT_FALSE(Restore({c.sel}, sink)) << c.reported;
            EXPECT_TRUE(sink.Has(ZOV_REPORT_ERROR, c.reported)) << c.reported;
            EXPECT_EQ(Written(), std::vector<std::string>()) << c.reported;
            EXPECT_EQ(opened(), std::vector<std::string>()) << c.reported;
        }

        Lines sink;
        opened();
        EXPECT_TRUE(Restore({D(X(""))}, sink));
        EXPECT_EQ(opened(), std::vector<std::string>());
        for (const char* link : {"sys", "up", "docs\\outside.txt"})
            EXPECT_TRUE(sink.Has(ZOV_REPORT_WARNING, "Link '" + L + ":\\" + link + "' left out")) << link;
        std::vector<std::string> w = Written(), own;
        for (const std::string& f : w)
            if (f.find('$') == std::string::npos && f.rfind("System Volume Information", 0) != 0)
                own.push_back(f);
        EXPECT_EQ(own, (std::vector<std::string>{"docs/a.txt", "docs/sub/deep.txt", "top.txt"}));
        close(watch);
        ASSERT_TRUE(ZovUnmountDrive(char16_t(letter_)));
}

}  // namespace
