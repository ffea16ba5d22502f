// The shadow-copy fallback of the backup: a source that cannot be opened is read from the drive's
// snapshot, made by a scripted snapshot program (this test program started as "zovvss").
#include "fixture.h"

#include "../src/archive.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "zovpub/util.h"
#include "zovpub/vss.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace zovtest;
namespace fs = std::filesystem;
namespace w32 = platform::win32;

namespace {

// $ZOV_FAKE_VSS "ok" answers with the folder $ZOV_FAKE_DIR/snap and holds it until told to stop;
// "fail" answers with a reason and ends. Every start leaves a line in $ZOV_FAKE_DIR/starts.
int FakeSnapshotProgram(const std::vector<std::string>& args) {
    const char* m = std::getenv("ZOV_FAKE_VSS");
    const char* d = std::getenv("ZOV_FAKE_DIR");
    if (!m || !d || args.size() != 5)
        return 9;
    std::string mode = m, dir = d;
    std::ofstream(dir + "/starts", std::ios::app) << args[1] << "\n";
    w32::ChildEvent ready, stop;
    if (!ready.Adopt(std::stoi(args[2])) || !stop.Adopt(std::stoi(args[3])))
        return 8;
    w32::RegKey key;
    w32::RegKey::Create(WString(ZOVVSS_KEY) + u"\\" + w32::FromAscii(args[4]), key);
    if (mode == "ok") {
        key.SetString(ZOVVSS_RESULT_VALUE, w32::FromUtf8(dir + "/snap"));
        ready.Set();
        stop.Wait(INFINITE);
        std::ofstream(dir + "/stopped") << args[1];
    } else {
        key.SetString(ZOVVSS_RESULT_VALUE, u"no snapshots on this storage");
    }
    return 0;
}

const bool kFakeRan = [] {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string a;
    while (std::getline(f, a, '\0')) args.push_back(a);
    if (!args.empty() && fs::path(args[0]).filename() == "zovvss")
        ::_exit(FakeSnapshotProgram(args));
    return false;
}();

std::string g_locked;  // sources below this prefix cannot be opened, as if locked
bool LockedHook(const std::string& path) {
    return path.rfind(g_locked, 0) == 0;
}

class ShadowCopy : public World {
protected:
    void SetUp() override {
        World::SetUp();
        ::setenv("ZOV_STATE_DIR", (root + "/state").c_str(), 1);
        ::setenv("ZOV_FAKE_DIR", root.c_str(), 1);
        program_ = ZovProgramFolder() + "zovvss";
        fs::remove(program_);
        fs::create_symlink(fs::read_symlink("/proc/self/exe"), program_);
        MakeDirs(drive + "/docs");
        MakeDirs(root + "/snap/docs");
        WriteFile(drive + "/docs/open.txt", "readable\n");
        WriteFile(drive + "/docs/locked1.txt", "live one\n");
        WriteFile(drive + "/docs/locked2.txt", "live two\n");
        // The snapshot copies have the sizes the scan recorded from the live files, but other bytes.
        WriteFile(root + "/snap/docs/locked1.txt", "snap one\n");
        WriteFile(root + "/snap/docs/locked2.txt", "snap two\n");
        g_locked = drive + "/docs/locked";
        zovfile::g_openFailHook = &LockedHook;
        sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\docs\\")}, {}});
    }
    void TearDown() override {
        zovfile::g_openFailHook = nullptr;
        fs::remove(program_);
        World::TearDown();
    }
    int Starts() const {
        std::ifstream in(root + "/starts");
        int n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    std::string RestoreAll() {
        std::string dest = root + "/out";
        MakeDirs(dest);
        std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "res.xml");
        Sink s;
        EXPECT_TRUE(Restore(u"B0.zir", rs, dest, 0, &s));
        return dest + "/[Drive C]/docs";
    }
    std::string program_, sel;
};

TEST_F(ShadowCopy, LockedFilesAreReadFromOneSnapshotOfTheirDrive) {
    ::setenv("ZOV_FAKE_VSS", "ok", 1);
    Sink s;
    ASSERT_TRUE(Backup(1, sel, &s, 1ull << 30, 1));
    EXPECT_TRUE(s.Has(258, "Volume Shadow Service started for drive C: successfully"));
    EXPECT_EQ(Starts(), 1);                      // one snapshot serves both files
    EXPECT_TRUE(fs::exists(root + "/stopped"));  // and is let go when the job ends
    std::string out = RestoreAll();
    EXPECT_EQ(ReadFile(out + "/open.txt"), "readable\n");
    EXPECT_EQ(ReadFile(out + "/locked1.txt"), "snap one\n");
    EXPECT_EQ(ReadFile(out + "/locked2.txt"), "snap two\n");
}

TEST_F(ShadowCopy, WithoutASnapshotTheUserIsAskedAndSkippedFilesAreLeftOut) {
    ::setenv("ZOV_FAKE_VSS", "fail", 1);
    Sink s;
    s.answer = 0;  // Skip
    ASSERT_TRUE(Backup(1, sel, &s, 1ull << 30, 1));
    EXPECT_TRUE(s.Has(256,
                      "Volume Shadow Service is not supported for drive C:(no snapshots on this "
                      "storage), running backup in archive mode"));
    EXPECT_EQ(Starts(), 1);  // a failed drive is not tried again in the same job
    EXPECT_EQ(s.Lines(ZOV_MB_RETRY).size(), 2u);
    EXPECT_TRUE(s.Has(256, "Failed to backup file 'C:\\docs\\locked1.txt'"));
    std::string out = RestoreAll();
    EXPECT_EQ(ReadFile(out + "/open.txt"), "readable\n");
    EXPECT_FALSE(fs::exists(out + "/locked1.txt"));
    EXPECT_FALSE(fs::exists(out + "/locked2.txt"));
}

}  // namespace
