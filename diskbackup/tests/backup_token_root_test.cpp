// The task's user identity: the threads that read the base image open its volumes as that user, so
// a base the user may not read fails the backup, whichever way the base is read.
#include "backup_fixture.h"

#include "platform/kernel/kernel.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

// A root-only folder holding a full backup split into volumes of the smallest size allowed.
class Token : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsRoot())
            GTEST_SKIP() << "needs root to read as another user";
        SmallPools(4, 4);
        image_ = dir_.File("disk.img");
        folder_ = dir_.File("base");
        std::string error;
        Part fat(2048, 131072, "c", false, Fs::Fat32);
        fat.files = SampleFiles(12, 2000000, 9);  // random data: level 0 stores about 24 MB
        ASSERT_TRUE(MakeDisk(image_, 2048 + 131072 + 2048, false, {fat}, error)) << error;
        ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
        Gui gui;
        _DISK_INFOMATION* d = OpenModel(image_);
        ASSERT_NE(d, nullptr);
        DISK_BACKUP_PARAM p = Param(folder_, "img");
        p.compression = 0;
        p.volume_limit = ZOV_MIN_VOLUME_LIMIT;
        ASSERT_EQ(ZovBackupThread(&p, d, nullptr), 1);
        zov_destroy_all_disks(d);
        ASSERT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
        ASSERT_GE(Volumes(folder_).size(), 3u);
        for (const std::string& v : Volumes(folder_)) ::chmod((folder_ + "/" + v).c_str(), 0600);
        // Every eighth sector of the used data changes: each unit fills after about 2048 compared
        // sectors, so the job thread's prefill stays in the first volume and the readers go on.
        int fd = ::open(image_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string junk(512, 'J');
        for (uint64_t s = 2048 + 4096; s < 2048 + 4096 + 48000; s += 8)
            ASSERT_EQ(::pwrite(fd, junk.data(), 512, off_t(s * 512)), 512);
        ::close(fd);
    }

    // An incremental backup of the unchanged disk against the loaded base, readers taking `who`.
    int Incremental(const platform::kernel::ClientIdentity* who) {
        _STORAGE_DATA_* s = libzovimg_get_storage_data();
        EXPECT_EQ(libzovimg_load_image2(s, W(folder_).c_str(), u"img", 0), 0);
        _DISK_INFOMATION* d = OpenModel(image_);
        DISK_BACKUP_PARAM p = Param(folder_, "img", ZOV_BACKUP_INCREMENTAL);
        p.compression = 0;
        int rc = ZovBackupThread(&p, d, const_cast<platform::kernel::ClientIdentity*>(who));
        zov_destroy_all_disks(d);
        libzovimg_unload_image(s);
        return rc;
    }

    TempDir dir_;
    std::string image_, folder_;
};

TEST_F(Token, BaseVolumesAreOpenedAsTheTasksUser) {
    platform::kernel::ClientIdentity nobody;
    nobody.valid = true;
    nobody.uid = 65534;
    nobody.gid = 65534;
    const size_t before = Volumes(folder_).size();
    struct Way {
        const char* name;
        int mode;
        const char* settings;
    };
    for (Way way : {Way{"read-ahead thread", 1, ""}, Way{"cache on the reader", 2, ""},
                    Way{"reader alone", 0, "[Adjustment]\nSpeedImageRead=0\n"}}) {
        SCOPED_TRACE(way.name);
        zovbak::TestHooks().readahead_mode = way.mode;
        WriteFile(ZovProgramFolder() + "Settings.ini", way.settings);
        Gui gui;
        ASSERT_EQ(Incremental(&nobody), 1);
        EXPECT_GT(gui.data.errorCount.load(), 0) << gui.Shown();
        EXPECT_NE(gui.Shown().find("failed"), std::string::npos) << gui.Shown();
        EXPECT_EQ(Volumes(folder_).size(), before);  // the failed backup left nothing
    }
    zovbak::TestHooks().readahead_mode = 0;
    ::unlink((ZovProgramFolder() + "Settings.ini").c_str());
    // The service's own identity reads the same base.
    platform::kernel::ClientIdentity self = platform::kernel::ClientIdentity::OfCurrentProcess();
    Gui gui;
    ASSERT_EQ(Incremental(&self), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_EQ(Volumes(folder_).size(), before + 1);
    // The job thread's own identity was left as it was.
    EXPECT_EQ(::access(folder_.c_str(), W_OK), 0);
}

}  // namespace
