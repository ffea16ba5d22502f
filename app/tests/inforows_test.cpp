// The information rows of disks, partitions and backup archives, and the description of disk-image
// volume files written in the image format (split sets, a later version, damaged and renamed files).
#include "zovwin/inforows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/win32/text.h"
#include "set_writer.h"
#include "test_util.h"
#include "zovbak/restore.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovdisk_testfix/fixture.h"
#include "zovpub/startup_testing.h"
#include "zovwin/strtable.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace zovtest;
namespace fs = std::filesystem;

namespace {

WString Value(const InfoFill& f, const WString& label) {
    for (const InfoRow& r : f.rows)
        if (r.label == label)
            return r.value;
    return u"<none>";
}

// Describes one disk with one partition. Its 40 runs of 100 start every 400, so the last covers
// 15600 to 15699, inside the length of 20000. The version is a parameter because the tests need
// one that is accepted and one that is not.
SnapPlan Plan(uint32_t major, uint32_t minor) {
    SnapPlan p;
    p.major = major;
    p.minor = minor;
    p.comment = u"weekly";
    // Kept small so that the data spills into further volumes, which the range test depends on.
    p.max_data_per_volume = 3000;
    DiskPlan d;
    PartPlan part;
    part.start = 2048;
    part.length = 20000;
    part.signature = 77;
    for (uint32_t i = 0; i < 40; ++i) part.runs.push_back({i * 400, 100});
    part.data = Stamp(1);
    part.chain_start = 1;
    d.parts.push_back(part);
    p.disks.push_back(d);
    return p;
}

class ImageVolume : public ::testing::Test {
protected:
    // The same flag is registered with the reports and passed to ZovDescribeImageVolume, so both
    // work on one variable.
    void SetUp() override { Reports::Install(&flag_); }
    WString Path(uint32_t v) const { return W(VolumePath(dir_.Folder(), "bk", v)); }
    TempDir dir_;
    int flag_ = 0;
};

TEST_F(ImageVolume, TheFirstVolumeOfASplitSnapshotShowsItsRangeAndAnInnerVolumeItsNumberOnly) {
    const SetLayout layout = WriteSnapshot(dir_.path, "bk", Plan(3, 4));
    // Volume 2 is described below, so the snapshot must really have been split.
    ASSERT_GE(layout.vols.size(), 2u);
    const int last = int(layout.vols.back().vol);

    BAKFILE_INFO info;
    ASSERT_TRUE(ZovDescribeImageVolume(Path(1), info, &flag_));
    EXPECT_EQ(info.type, 3);
    EXPECT_EQ(info.volume, 1);
    EXPECT_EQ(info.first, 1);
    EXPECT_EQ(info.last, last);
    EXPECT_EQ(info.comment, u"weekly");
    InfoFill f = ZovArchiveFill(info, Path(1));
    EXPECT_EQ(f.description, u"This is a backup archive which contains disk image backup.");
    EXPECT_EQ(Value(f, GetUIString(185)), u"3.4");
    // Volume number first, then the range of the snapshot: with three volumes this reads "1
    // (1-3)".
    EXPECT_EQ(Value(f, GetUIString(186)), platform::win32::Format(u"1 (1-%d)", last));
    EXPECT_EQ(Value(f, GetUIString(243)), u"Full Backup");
    EXPECT_EQ(Value(f, GetUIString(246)), u"weekly");

    ASSERT_TRUE(ZovDescribeImageVolume(Path(2), info, &flag_));
    // An inner volume does not give the range. The value -1 stands for that and makes the row show
    // the bare number.
    EXPECT_EQ(info.first, -1);
    f = ZovArchiveFill(info, Path(2));
    EXPECT_EQ(Value(f, GetUIString(186)), u"2");

    // Values without a name of their own must give "Unknown", and an empty comment is replaced by
    // string 199.
    info.kind = 9;
    info.compression = 7;
    info.comment.clear();
    f = ZovArchiveFill(info, Path(2));
    EXPECT_EQ(Value(f, GetUIString(243)), u"Unknown");
    EXPECT_EQ(Value(f, GetUIString(244)), u"Unknown");
    EXPECT_EQ(Value(f, GetUIString(246)), GetUIString(199));
}

TEST_F(ImageVolume, LaterVersionsShortDamagedAndRenamedFilesAreNotDescribed) {
    // One minor version above the 3.4 that the other tests read.
    WriteSnapshot(dir_.path, "bk", Plan(3, 5));
    BAKFILE_INFO info;
    EXPECT_FALSE(ZovDescribeImageVolume(Path(1), info, &flag_)) << "version 3.5";

    TempDir other;
    WriteSnapshot(other.path, "bk", Plan(3, 4));
    const std::string renamed = other.Folder() + "bk99.zir";
    // The content is an intact volume 1, so the number 99 in the name is the one thing that can
    // cause the refusal.
    fs::copy_file(VolumePath(other.Folder(), "bk", 1), renamed);
    EXPECT_FALSE(ZovDescribeImageVolume(W(renamed), info, &flag_)) << "the name is not its volume's";

    const std::string shortFile = other.Folder() + "short1.zir";
    // Too short to be described. The junk file further down has 4096 bytes, so there the content
    // and not the length is refused.
    std::ofstream(shortFile) << std::string(1211, 'x');
    EXPECT_FALSE(ZovDescribeImageVolume(W(shortFile), info, &flag_));
    EXPECT_FALSE(ZovDescribeImageVolume(W(other.Folder() + "missing1.zir"), info, &flag_));

    const std::string junk = other.Folder() + "junk1.zir";
    std::ofstream(junk) << std::string(4096, 'x');
    EXPECT_FALSE(ZovDescribeImageVolume(W(junk), info, &flag_));
    // Covers all five refusals above: they are told by the return value alone.
    EXPECT_TRUE(Reports::shown.empty()) << "nothing is shown while a volume is described:\n"
                                        << Reports::All();
}

TEST_F(ImageVolume, TheFirstErrorFlagComesBackAsItWas) {
    WriteSnapshot(dir_.path, "bk", Plan(3, 4));
    BAKFILE_INFO info;
    // Both starting values are tried, each with a volume that exists and with volume 99, which
    // does not. The flag has to be restored on the way out of a success and of a failure alike.
    for (int before : {0, 1}) {
        flag_ = before;
        ZovDescribeImageVolume(Path(1), info, &flag_);
        EXPECT_EQ(flag_, before);
        ZovDescribeImageVolume(Path(99), info, &flag_);
        EXPECT_EQ(flag_, before);
    }
}

// Partitions read back from an image, and the planned ones laid out from them on a real disk, have
// no device number: "Linux Name" says so instead of showing -1 as a number.
TEST_F(ImageVolume, PartitionsWithoutANumberShowUnknownLinuxName) {
    WriteSnapshot(dir_.path, "bk", Plan(3, 4));
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir_.Folder()).c_str(), u"bk", 0), 0);
    ASSERT_FALSE(s->snaps.empty());
    _DISK_INFOMATION* image = libzovimg_get_model_disks(s->snaps.back().get());
    ASSERT_NE(image, nullptr);
    BACKUP_PARTITION_INFO* stored = zov_disk_next_partition(image, nullptr);
    ASSERT_NE(stored, nullptr);
    // Row 0 is the Linux name; string 339 is the text for an unknown one.
    EXPECT_EQ(ZovPartitionRows(image, stored)[0].value, GetUIString(339));

    const std::string target = dir_.Folder() + "target.img";
    std::string error;
    ASSERT_TRUE(
        zovdisk::testfix::MakeDisk(target, 60000, false, {zovdisk::testfix::Part(2048, 40000, "83")}, error))
        << error;
    _DISK_INFOMATION* dest = zov_open_disk_model(W(target).c_str(), 1);
    ASSERT_NE(dest, nullptr);
    // Lays the partitions of the image out on the real disk as a separate model, which has to be
    // destroyed in addition to dest.
    _DISK_INFOMATION* planned = zov_construct_restore_disk(dest, image);
    ASSERT_NE(planned, nullptr);
    int rows = 0;
    for (auto* p = zov_disk_next_partition(planned, nullptr); p; p = zov_disk_next_partition(planned, p)) {
        // Entries that cannot be backed up, such as an extended container, are passed over.
        if (!zov_partition_is_backup(p))
            continue;
        EXPECT_EQ(ZovPartitionRows(planned, p)[0].value, GetUIString(339));
        ++rows;
    }
    // Without this the test would pass even if the plan held no partition and the loop checked
    // nothing.
    EXPECT_GT(rows, 0);
    // The two disks opened or built here are destroyed by hand, while the image's disks belong to
    // the loaded set and go with the unload.
    zov_destroy_all_disks(planned);
    zov_destroy_all_disks(dest);
    libzovimg_unload_image(s);
}

TEST(InfoFill, DisksAndPartitionsOfARealDiskModel) {
    zovdisk::testfix::TempDir dir;
    std::string error;
    const std::string image = dir.File("d.img");
    ASSERT_TRUE(zovdisk::testfix::MakeDisk(
        image, 200000, false,
        {zovdisk::testfix::Part(2048, 80000, "c", false, zovdisk::testfix::Fs::Fat32),
         zovdisk::testfix::Part(90000, 100000, "5"), zovdisk::testfix::Part(92160, 40000, "83", true)},
        error))
        << error;
    _DISK_INFOMATION* disk = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 1);
    ASSERT_NE(disk, nullptr);
    InfoFill d = ZovDiskFill(disk, true);
    EXPECT_EQ(d.title, u"Disk 1");
    EXPECT_EQ(d.icon, 19);
    // Labels in the disk and partition fills end in a colon, unlike those of the archive fill.
    EXPECT_EQ(Value(d, GetUIString(384) + u":"), u"200000");
    EXPECT_EQ(Value(d, GetUIString(441) + u":"), u"No");

    BACKUP_PARTITION_INFO* fat = zov_disk_next_partition(disk, nullptr);
    ASSERT_NE(fat, nullptr);
    // Set by hand, because no tree has been built here to number the partitions; the title is
    // taken from it.
    fat->list_index = 0;
    InfoFill p = ZovPartitionFill(fat, false, true, false);
    EXPECT_EQ(p.title, u"Partition 0");
    EXPECT_EQ(p.description, u"Primary");
    EXPECT_EQ(Value(p, GetUIString(369) + u":"), u"FAT32");
    EXPECT_EQ(Value(p, GetUIString(384) + u":"), u"80000");
    // The row with label 441 belongs to disks, so a partition must not have it.
    EXPECT_EQ(Value(p, GetUIString(441) + u":"), u"<none>");
    fat->head.drive_letter = 'E';
    // The title depends on the flags. With a drive letter present, the first flag puts string 367
    // before the letter; with the first two flags off the title is "Drive E:".
    EXPECT_EQ(ZovPartitionFill(fat, true, true, false).title, GetUIString(367) + u" E:");
    EXPECT_EQ(ZovPartitionFill(fat, false, false, false).title, u"Drive E:");

    BACKUP_PARTITION_INFO* logical = nullptr;
    // Found by its start sector, since the walk can also pass the container at 90000 on the way.
    for (BACKUP_PARTITION_INFO* q = fat; q; q = zov_disk_next_partition(disk, q))
        if (q->head.start == 92160)
            logical = q;
    ASSERT_NE(logical, nullptr);
    EXPECT_EQ(ZovPartitionFill(logical, false, true, false).description, u"Logical");
    // Disk number 1 gives the second letter, hdb, and the first partition the number 1.
    EXPECT_EQ(ZovPartitionRows(disk, fat)[0].value, u"/dev/hdb1");
    zov_destroy_all_disks(disk);
}

}  // namespace
