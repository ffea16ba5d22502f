// Clones from real block devices (loop devices over disk images) and a busy mounted destination. The
// kernel here parses no partition tables, so partitions are made visible with partx (BLKPG).
#include "restore_fixture.h"

#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// Attaches image files to loop devices, opens them as disk models and runs clone jobs between them
// through Clone::RunJob. To see the system's state during a copy, a test saves the real progress
// callback in g_real_update, puts its own hook in place, and restores the callback after the job.
// The hooks count into globals, which the test then compares with what the kernel should have
// shown. Without root or loop devices the tests are skipped.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

// A loop device without partition nodes when it starts and when it ends: nodes added through BLKPG
// outlive a detach and would show the next user of the device number another disk's partitions.
struct CleanLoop {
    // Nodes left by an earlier user of the device number are removed before the test adds or
    // expects its own.
    explicit CleanLoop(const std::string& image) : loop(image) { Drop(); }
    // The body runs before the loop member is destroyed, so the nodes go while the device is still
    // attached.
    ~CleanLoop() { Drop(); }
    // The result of partx is ignored, since having no nodes to delete is an ordinary case.
    void Drop() {
        if (loop.ok())
            zovdisk::testfix::Run({"partx", "-d", loop.device()});
    }
    bool ok() const { return loop.ok(); }
    const std::string& device() const { return loop.device(); }
    LoopDevice loop;
};

// Counts the progress reports during which a partition node was visible.
std::string g_node;
std::atomic<int> g_visible{0}, g_reports{0};
// Both hooks pass their call on through this pointer, so it must be set before either is
// installed.
void (*g_real_update)(THREAD_GUI_DATA*, INT) = nullptr;
// Samples the node at the moment of a report, then forwards the call so that the real progress
// still advances.
void WatchingUpdate(THREAD_GUI_DATA* data, INT amount) {
    ++g_reports;
    if (::access(g_node.c_str(), F_OK) == 0)
        ++g_visible;
    g_real_update(data, amount);
}

// Owns the four-partition source image and the message sink; a test adds its own destination.
class Clone : public ::testing::Test {
protected:
    void SetUp() override {
        // The check comes before the costly image building, and a skip in SetUp also keeps the
        // test body from running.
        if (!IsRoot() || ::access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << "needs root and loop devices";
        src = FourFileSystems(dir, false);
        std::string error;
        ASSERT_TRUE(Make(src, error)) << error;
    }
    // The thread returns 1 for a refused job as well, so success is judged by the error count. The
    // count belongs to the latest job: one test gets 1 and then 0 from the same gui.
    int RunJob(RESTORE_PARAM& p) {
        EXPECT_EQ(ZovRestorationThread(&p), 1);
        info = InfoText(gui.data);
        return gui.data.errorCount.load();
    }
    TempDir dir;
    Gui gui;
    Source src;
    std::string info;
};

TEST_F(Clone, WholeDiskFromALoopDevice) {
    CleanLoop source(src.image);
    ASSERT_TRUE(source.ok());
    std::string dest_image = dir.File("dest.img");
    zovdisk::testfix::Run({"truncate", "-s", std::to_string(src.sectors * 512), dest_image});
    CleanLoop dest(dest_image);
    ASSERT_TRUE(dest.ok());
    _DISK_INFOMATION* sd = zov_open_disk_model(W(source.device()).c_str(), 0);
    _DISK_INFOMATION* dd = zov_open_disk_model(W(dest.device()).c_str(), 1);
    ASSERT_NE(sd, nullptr);
    ASSERT_NE(dd, nullptr);
    // The marks are set before the layout is built from these partitions, as a whole-disk job
    // copies marked partitions and is refused when there are none.
    for (auto* p = zov_disk_next_partition(sd, nullptr); p; p = zov_disk_next_partition(sd, p))
        p->selected = 1;
    _DISK_INFOMATION* rd = zov_construct_restore_disk(dd, sd);
    ASSERT_NE(rd, nullptr) << gui.Shown();
    std::vector<std::pair<uint64_t, uint64_t>> where;
    for (auto* p = zov_disk_next_partition(rd, nullptr); p; p = zov_disk_next_partition(rd, p))
        where.push_back({p->start, p->length});
    RESTORE_PARAM param;
    // No snapshot or folder is given: the layout's partitions link to those of the source disk, so
    // sd has to stay open until the job is over.
    param.clone = 1;
    param.whole_disk = 1;
    param.restore_disk[0] = rd;
    EXPECT_EQ(RunJob(param), 0) << gui.Shown();
    EXPECT_NE(info.find("Clone finished successfully"), std::string::npos) << info;
    zov_destroy_all_disks(rd);
    zov_destroy_all_disks(dd);
    zov_destroy_all_disks(sd);
    std::string out;
    EXPECT_EQ(zovdisk::testfix::Run({"sfdisk", "--verify", dest_image}, &out), 0) << out;
    ExpectFiles(dest_image, src.parts, where, dir);
}

// The first job must fail and the second succeed with the same parameters, except for the
// destination.
TEST_F(Clone, PartitionFromALoopDeviceAndNotOntoItself) {
    CleanLoop source(src.image);
    ASSERT_TRUE(source.ok());
    std::string dest_image = dir.File("dest.img"), error;
    std::vector<Part> parts{Part(4096, src.parts[1].sectors, "c")};
    // The one partition is exactly as long as the FAT32 source but starts at 4096, so the clone
    // has to land at a new place without resizing.
    ASSERT_TRUE(MakeDisk(dest_image, src.parts[1].sectors + 8192, false, parts, error)) << error;
    CleanLoop dest(dest_image);
    ASSERT_TRUE(dest.ok());
    _DISK_INFOMATION* sd = zov_open_disk_model(W(source.device()).c_str(), 0);
    _DISK_INFOMATION* dd = zov_open_disk_model(W(dest.device()).c_str(), 1);
    ASSERT_NE(sd, nullptr);
    ASSERT_NE(dd, nullptr);
    // The inner call gives the first partition and the outer one its successor, which is parts[1],
    // the FAT32 one.
    BACKUP_PARTITION_INFO* fat32 = zov_disk_next_partition(sd, zov_disk_next_partition(sd, nullptr));
    RESTORE_PARAM param;
    param.clone = 1;
    param.image_part = fat32;
    param.dest_part = fat32;
    EXPECT_EQ(RunJob(param), 1);
    EXPECT_NE(platform::win32::ToUtf8(gui.buffer).find("cannot be cloned onto itself"), std::string::npos);
    param.dest_part = zov_disk_next_partition(dd, nullptr);
    // The destination's node leaves the system's view while it is written, and comes back.
    zovdisk::testfix::Run({"partx", "-a", dest.device()});
    g_node = dest.device() + "p1";
    ASSERT_EQ(::access(g_node.c_str(), F_OK), 0);
    g_real_update = gui.data.ops->sub_progress_update;
    gui.data.ops->sub_progress_update = WatchingUpdate;
    EXPECT_EQ(RunJob(param), 0) << gui.Shown();
    gui.data.ops->sub_progress_update = g_real_update;
    // Without a single report the zero below would prove nothing.
    EXPECT_GT(g_reports.load(), 0);
    EXPECT_EQ(g_visible.load(), 0);
    EXPECT_EQ(::access(g_node.c_str(), F_OK), 0);
    zov_destroy_all_disks(dd);
    zov_destroy_all_disks(sd);
    Part check = src.parts[1];
    // The file system is looked for at the destination's start, 4096, and not where the source had
    // it.
    ExpectFiles(dest_image, {check}, {{4096, check.sectors}}, dir);
}

TEST_F(Clone, BusyMountedDestinationIsRefusedUntouched) {
    std::string dest_image = dir.File("dest.img"), error;
    std::vector<Part> parts{Part(2048, 65536, "83", false, Fs::Ext4)};
    ASSERT_TRUE(MakeDisk(dest_image, 65536 + 4096, false, parts, error)) << error;
    CleanLoop dest(dest_image);
    ASSERT_TRUE(dest.ok());
    // Another test's table reload may already have shown the partition; partx then says so and fails.
    std::string partx_out;
    zovdisk::testfix::Run({"partx", "-a", dest.device()}, &partx_out);
    std::string part_dev = dest.device() + "p1", mnt = dir.File("mnt");
    ASSERT_EQ(::access(part_dev.c_str(), F_OK), 0) << partx_out;
    ::mkdir(mnt.c_str(), 0700);
    ASSERT_EQ(::mount(part_dev.c_str(), mnt.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
    int busy = ::open((mnt + "/held").c_str(), O_CREAT | O_RDWR, 0600);  // keeps the unmount from succeeding
    ASSERT_GE(busy, 0);
    // Taken after the mount and the new file, so that the test's own changes are mostly in it
    // already.
    std::string before = ReadFile(dest_image);

    CleanLoop source(src.image);
    _DISK_INFOMATION* sd = zov_open_disk_model(W(source.device()).c_str(), 0);
    _DISK_INFOMATION* dd = zov_open_disk_model(W(dest.device()).c_str(), 1);
    ASSERT_NE(sd, nullptr);
    ASSERT_NE(dd, nullptr);
    RESTORE_PARAM param;
    param.clone = 1;
    // Source and destination are both 65536 sectors long, so size cannot be the ground for the
    // refusal.
    param.image_part = zov_disk_next_partition(sd, nullptr);  // FAT16, 65536 sectors
    param.dest_part = zov_disk_next_partition(dd, nullptr);
    EXPECT_EQ(RunJob(param), 1);
    EXPECT_NE(platform::win32::ToUtf8(gui.buffer).find("in use"), std::string::npos)
        << platform::win32::ToUtf8(gui.buffer);
    zov_destroy_all_disks(dd);
    zov_destroy_all_disks(sd);
    ::close(busy);
    ::umount2(mnt.c_str(), 0);
    // The node can go only after the unmount, and the unmount only after the held file is closed.
    zovdisk::testfix::Run({"partx", "-d", dest.device()});
    // The file the test itself made aside, nothing was written.
    std::string after = ReadFile(dest_image);
    EXPECT_EQ(after.size(), before.size());
    // The first 2048 sectors, 1 MiB, hold the table and the gap before partition 1. The partition
    // itself is not compared, since the mounted ext4 may write there on its own.
    EXPECT_TRUE(after.compare(0, 2048 * 512, before, 0, 2048 * 512) == 0) << "the table is untouched";
}

// Outside the recovery environment the source is held still for the clone: an unmounted partition
// under an exclusive claim for the whole copy, a mounted one refused before a byte is written.
std::string g_source_node;
std::atomic<int> g_claimed{0}, g_free{0};
// On a block device O_EXCL without O_CREAT fails with EBUSY while another holder has an exclusive
// claim. A successful open is closed at once, so the probe does not itself keep the device busy.
// Other errors count as neither.
void ProbingUpdate(THREAD_GUI_DATA* data, INT amount) {
    int fd = ::open(g_source_node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
        ++g_free;
        ::close(fd);
    } else if (errno == EBUSY) {
        ++g_claimed;
    }
    g_real_update(data, amount);
}

TEST_F(Clone, SourceIsClaimedOutsideTheRecoveryEnvironmentAndRefusedWhenMounted) {
    CleanLoop source(src.image);
    ASSERT_TRUE(source.ok());
    std::string partx_out;
    zovdisk::testfix::Run({"partx", "-a", source.device()}, &partx_out);
    g_source_node = source.device() + "p1";
    ASSERT_EQ(::access(g_source_node.c_str(), F_OK), 0) << partx_out;
    std::string dest_image = dir.File("dest.img"), error;
    // The destination stays a plain image file with no loop device, so that the claims seen
    // concern the source alone.
    ASSERT_TRUE(MakeDisk(dest_image, 65536 + 4096, false, {Part(2048, 65536, "6")}, error)) << error;
    _DISK_INFOMATION* sd = zov_open_disk_model(W(source.device()).c_str(), 0);
    _DISK_INFOMATION* dd = zov_open_disk_model(W(dest_image).c_str(), 1);
    ASSERT_NE(sd, nullptr);
    ASSERT_NE(dd, nullptr);
    RESTORE_PARAM param;
    param.clone = 1;
    param.image_part = zov_disk_next_partition(sd, nullptr);  // FAT16, 65536 sectors
    param.dest_part = zov_disk_next_partition(dd, nullptr);
    g_real_update = gui.data.ops->sub_progress_update;
    gui.data.ops->sub_progress_update = ProbingUpdate;
    for (INT recovery : {0, 1}) {
        SCOPED_TRACE(recovery);
        // The counters are cleared for each round, or the first round's claims would spoil the
        // second's zero.
        g_claimed = 0;
        g_free = 0;
        param.recovery_env = recovery;
        EXPECT_EQ(RunJob(param), 0) << gui.Shown();
        EXPECT_GT(g_claimed + g_free, 0);
        // With recovery 0 no probe may find the source free; with recovery 1 none may find it
        // claimed. The line above makes sure that at least one probe gave an answer.
        EXPECT_EQ(recovery ? g_claimed.load() : g_free.load(), 0);
    }
    gui.data.ops->sub_progress_update = g_real_update;

    std::string mnt = dir.File("mnt");
    ::mkdir(mnt.c_str(), 0700);
    // The ext4 partition: this kernel mounts no FAT.
    BACKUP_PARTITION_INFO* ext4 = param.image_part;
    // Three steps on from the first partition lead to the fourth, matching the node p4 below.
    for (int k = 0; k < 3; ++k) ext4 = zov_disk_next_partition(sd, ext4);
    ASSERT_NE(ext4, nullptr);
    const std::string ext4_node = source.device() + "p4";
    ASSERT_EQ(::mount(ext4_node.c_str(), mnt.c_str(), "ext4", MS_RDONLY, nullptr), 0) << strerror(errno);
    // Read after the two successful clones, so the refused job has to leave their result in place,
    // not an empty partition.
    std::string before = ReadFile(dest_image);
    param.image_part = ext4;
    param.recovery_env = 0;
    EXPECT_EQ(RunJob(param), 1);
    ::umount2(mnt.c_str(), 0);
    EXPECT_NE(platform::win32::ToUtf8(gui.buffer).find("cannot be held still"), std::string::npos)
        << platform::win32::ToUtf8(gui.buffer);
    EXPECT_TRUE(ReadFile(dest_image) == before) << "nothing was written";
    zov_destroy_all_disks(dd);
    zov_destroy_all_disks(sd);
}

}  // namespace
