// First-error reports, copy progress and the restore hooks of the file systems, seen through a
// progress record whose operations the test installs.
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"

#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovpub/thread_gui.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace zovdisk::testfix;

namespace {

// What the record's operations were asked to do.
struct Seen {
    std::vector<std::u16string> dialogs;
    uint64_t progress = 0;
    int stop_after = -1;  // sets the record's stop flag once this many sectors were reported
} g_seen;

// Checks the kind and options of a report and keeps its finished text, so that tests compare what
// a user would read. The EXPECTs do not end the call, so an answer goes back even when one of them
// fails.
DWORD ThrowDlg(THREAD_GUI_DATA*, INT kind, DWORD options, const WCHAR* format,
               platform::win32::FormatArgs args) {
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(options, 8u);
    g_seen.dialogs.push_back(platform::win32::FormatList(format, args));
    return ZOV_ANSWER_OK;
}

// Adds up the sectors a copy reports and raises the stop flag once the total reaches stop_after.
// The sum is taken before the test, so the report that reaches the limit still counts: with a
// limit of 256, the one that brings the total to 256 sets the flag. A negative limit leaves the
// flag alone.
void SubProgress(THREAD_GUI_DATA* data, INT amount) {
    g_seen.progress += static_cast<uint64_t>(amount);
    if (g_seen.stop_after >= 0 && g_seen.progress >= static_cast<uint64_t>(g_seen.stop_after))
        data->stop = 1;
}

// The host's side: the library reaches the record through these.
const ZOVDISK_PROGRESS_OPS kRecordOps = {
    [](void* r, INT kind, DWORD options, const WCHAR* text) -> DWORD {
        // The finished text goes in as the argument of %s, not as the format, so a percent sign in
        // a path is not read as a directive.
        return ZovThrowDlg(static_cast<THREAD_GUI_DATA*>(r), kind, options, u"%s", text);
    },
    [](void* r, INT n) {
        auto* g = static_cast<THREAD_GUI_DATA*>(r);
        g->ops->sub_progress_update(g, n);
    },
    [](void* r) { return static_cast<THREAD_GUI_DATA*>(r)->stop.load() != 0 ? 1 : 0; },
    [](void* r) { static_cast<THREAD_GUI_DATA*>(r)->errorCount.fetch_add(1); },
};

// Installs the record before a test body and takes it away afterwards. The library is handed
// pointers to gui_, buffer_ and flag_, which live inside the fixture, so they must be withdrawn
// before the fixture is destroyed.
class Record : public ::testing::Test {
protected:
    void SetUp() override {
        // g_seen outlives a single test; without the reset, old dialogs or a stop_after would
        // carry over into the next one.
        g_seen = Seen{};
        ops_.throw_dlg = ThrowDlg;
        ops_.sub_progress_update = SubProgress;
        gui_.ops = &ops_;
        libzovdisk_set_progress_ops(&kRecordOps);
        libzovdisk_set_thread_gui(&gui_, buffer_, &flag_);
    }
    void TearDown() override {
        libzovdisk_set_thread_gui(nullptr, nullptr, nullptr);
        libzovdisk_set_progress_ops(nullptr);
    }

    std::u16string Buffer() const { return platform::win32::FromField(buffer_, 5120); }

    THREAD_GUI_OPS ops_{};
    THREAD_GUI_DATA gui_;
    WCHAR buffer_[5120] = {};
    int flag_ = 0;
};

std::u16string Wide(const std::string& s) {
    return platform::win32::FromUtf8(s);
}

TEST_F(Record, FirstFailureIsShownOnceAndLaterOnesOnlyFillTheBuffer) {
    EXPECT_EQ(zov_open_disk_model(u"/nonexistent/first.img", 0), nullptr);
    ASSERT_EQ(g_seen.dialogs.size(), 1u);
    EXPECT_NE(g_seen.dialogs[0].find(u"/nonexistent/first.img"), std::u16string::npos);
    EXPECT_EQ(Buffer(), g_seen.dialogs[0]);
    EXPECT_EQ(flag_, 1);

    // flag_ is still 1 from the first failure and is not cleared here, so this one must leave the
    // dialog count at 1 while its text still reaches the buffer.
    EXPECT_EQ(zov_open_disk_model(u"/nonexistent/second.img", 0), nullptr);
    EXPECT_EQ(g_seen.dialogs.size(), 1u) << "the flag is shared: one dialog per job";
    EXPECT_NE(Buffer().find(u"second.img"), std::u16string::npos);
}

TEST_F(Record, AFileSystemTheProbeGivesUpOnIsNoFailure) {
    TempDir dir;
    std::string image = dir.File("disk.img"), error;
    ASSERT_TRUE(MakeDisk(image, 2048 + 65536, false, {Part(2048, 65536, "6", false, Fs::Fat16)}, error))
        << error;
    int fd = open(image.c_str(), O_WRONLY);
    uint8_t bad = 3;  // sectors per cluster 3: no FAT
    // Byte 13 of the partition's first sector, at 2048 * 512 + 13 = 1048589 in the image, is the
    // FAT sectors-per-cluster field, which must be a power of two. The rest of the file system
    // stays as it was made, so this one byte is what rules the FAT out.
    ASSERT_EQ(pwrite(fd, &bad, 1, 2048 * 512 + 13), 1);
    close(fd);
    _DISK_INFOMATION* d = zov_open_disk_model(Wide(image).c_str(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->part_list->file_system->kind, ZOV_FS_KIND_UNKNOWN);
    EXPECT_TRUE(g_seen.dialogs.empty());
    EXPECT_EQ(flag_, 0);
    zov_destroy_all_disks(d);
}

TEST_F(Record, ADiskLeftOutOfTheListIsNoFailure) {
    TempDir dir;
    std::string image = dir.File("disk.img"), error, table = dir.File("disks.txt");
    ASSERT_TRUE(MakeDisk(image, 8192, false, {Part(2048, 4096, "83")}, error)) << error;
    FILE* f = fopen(table.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The missing image is on the first line, so it uses up disk number 0 although it gets no list
    // entry; the image that does open is expected as number 1.
    fprintf(f, "%s\n%s\n", dir.File("missing.img").c_str(), image.c_str());
    fclose(f);
    setenv("ZOV_DISK_TABLE", table.c_str(), 1);
    ASSERT_EQ(zov_init_disk(), 0);
    _DISK_INFOMATION* list = libzovdisk_get_disk_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->disk_number, 1u);
    EXPECT_TRUE(g_seen.dialogs.empty());
    EXPECT_EQ(flag_, 0);
    zov_uninit_disk();
    unsetenv("ZOV_DISK_TABLE");
}

// A FAT16 partition with files and an empty one of the same length on one image.
struct TwoParts {
    // Declared before image, because members are initialised in this order and image takes its
    // path from dir.
    TempDir dir;
    std::string image = dir.File("disk.img");
    _DISK_INFOMATION* disk = nullptr;
    BACKUP_PARTITION_INFO* src = nullptr;
    BACKUP_PARTITION_INFO* dst = nullptr;
    static constexpr uint64_t kLen = 32768;

    // Puts the source at sector 2048 and the destination right behind it at 34816, with 2048 spare
    // sectors at the end. A failed ASSERT leaves just this function, which is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE; otherwise they would go on with null pointers.
    void Make(uint64_t dst_len = kLen) {
        Part a(2048, kLen, "6", false, Fs::Fat16);
        a.files = SampleFiles(6, 40000, 11);
        std::string error;
        ASSERT_TRUE(
            MakeDisk(image, 2048 + kLen + dst_len + 2048, false, {a, Part(2048 + kLen, dst_len, "6")}, error))
            << error;
        disk = zov_open_disk_model(Wide(image).c_str(), 0);
        ASSERT_NE(disk, nullptr);
        src = zov_disk_next_partition(disk, nullptr);
        dst = zov_disk_next_partition(disk, src);
        ASSERT_NE(dst, nullptr);
        ASSERT_EQ(src->file_system->kind, ZOV_FS_KIND_FAT16);
        ASSERT_EQ(disk->ops->open(disk, ZOV_OPEN_WRITE), 0);
    }
    ~TwoParts() {
        if (disk) {
            disk->ops->close(disk);
            zov_destroy_all_disks(disk);
        }
    }
};

TEST_F(Record, CopyReportsEverySectorItCopiesAndTheCopyPassesItsCheck) {
    TwoParts t;
    ASSERT_NO_FATAL_FAILURE(t.Make());
    ZOV_RUN_LIST runs;
    ASSERT_EQ(t.src->file_system->ops->used_runs(t.src, runs), 0);
    // The run lengths add up to what the copy has to report, so free sectors must not show up in
    // the progress.
    uint64_t used = 0;
    for (const auto& r : runs) used += r.count;

    ZOV_COPY_JOB job;
    job.source = t.src;
    job.dest = t.dst;
    ASSERT_EQ(t.src->file_system->ops->copy_used_runs(&job), 0);
    EXPECT_EQ(g_seen.progress, used);

    t.dst->source = t.src;
    ASSERT_EQ(t.dst->file_system->ops->after_copy(t.dst), 0);
    EXPECT_EQ(t.dst->file_system->kind, ZOV_FS_KIND_FAT16) << "the record follows the copied file system";
    std::string fsimg = t.dir.File("dst.fs"), out;
    ASSERT_TRUE(Extract(t.image, t.dst->start, t.dst->length, fsimg));
    EXPECT_TRUE(CheckFs(fsimg, Fs::Fat16, &out)) << out;
    EXPECT_TRUE(g_seen.dialogs.empty());
}

TEST_F(Record, AResizedCopyFillsItsStepOnce) {
    TwoParts t;
    ASSERT_NO_FATAL_FAILURE(t.Make(2 * TwoParts::kLen));
    ZOV_RUN_LIST runs;
    ASSERT_EQ(t.src->file_system->ops->used_runs(t.src, runs), 0);
    uint64_t used = 0;
    for (const auto& r : runs) used += r.count;
    ZOV_COPY_JOB job;
    job.source = t.src;
    job.dest = t.dst;
    ASSERT_EQ(t.src->file_system->ops->copy_used_runs(&job), 0);
    EXPECT_EQ(g_seen.progress, used) << "the read of the source, not the write-back as well";
    t.dst->source = t.src;
    EXPECT_EQ(t.dst->file_system->ops->after_copy(t.dst), 0);
    std::string fsimg = t.dir.File("dst.fs"), out;
    ASSERT_TRUE(Extract(t.image, t.dst->start, t.dst->length, fsimg));
    EXPECT_TRUE(CheckFs(fsimg, Fs::Fat16, &out)) << out;
}

TEST_F(Record, TheRecordsStopFlagEndsTheCopy) {
    TwoParts t;
    ASSERT_NO_FATAL_FAILURE(t.Make());
    // The total must land on 256 exactly for the check below to hold, so the limit has to fall on
    // a boundary between the copy's reports.
    g_seen.stop_after = 256;
    ZOV_COPY_JOB job;
    job.source = t.src;
    job.dest = t.dst;
    // Being stopped is no failure: the call returns 0 and the record's error count stays 0.
    EXPECT_EQ(t.src->file_system->ops->copy_used_runs(&job), 0);
    EXPECT_EQ(g_seen.progress, 256u) << "no piece after the stop";
    EXPECT_EQ(gui_.errorCount.load(), 0);
}

TEST_F(Record, AfterCopyRefusesADestinationThatNoLongerHoldsTheFileSystem) {
    TwoParts t;
    ASSERT_NO_FATAL_FAILURE(t.Make());
    std::vector<uint8_t> zero(512, 0);
    // No copy runs in this test, and the zeroed first sector makes sure that the destination holds
    // no boot sector for after_copy to find.
    ASSERT_EQ(t.dst->ops->write_sectors(t.dst, 0, 1, zero.data()), 1);
    t.dst->source = t.src;
    EXPECT_EQ(t.dst->file_system->ops->after_copy(t.dst), -1);
    ASSERT_EQ(g_seen.dialogs.size(), 1u);
    EXPECT_NE(g_seen.dialogs[0].find(u"cannot be read back"), std::u16string::npos);
}

TEST(Prepare, ADestinationMustHoldWhatTheSourceUses) {
    struct Case {
        uint32_t kind;
        uint64_t src_len, used, dst_len;
        int result;
    } cases[] = {
        {ZOV_FS_KIND_FAT16, 1000, 400, 1000, 0},     // same length
        {ZOV_FS_KIND_FAT16, 1000, 400, 500, 0},      // shrink within the used part
        {ZOV_FS_KIND_NTFS, 1000, 400, 399, -1},      // less than is used
        {ZOV_FS_KIND_UNKNOWN, 1000, 1000, 999, -1},  // cannot be resized
        {ZOV_FS_KIND_UNKNOWN, 1000, 1000, 2000, 0},  // grows by sector copy
    };
    for (const auto& c : cases) {
        // Neither partition belongs to a disk, so plain fields are enough to drive prepare. All
        // five rows fit one rule, that dst_len must reach used: 500 >= 400 passes, 399 < 400
        // fails, and 999 < 1000 fails for the unknown kind, whose used count is its whole length.
        BACKUP_PARTITION_INFO* src = zov_alloc_partition();
        BACKUP_PARTITION_INFO* dst = zov_alloc_partition();
        src->file_system = libzovdisk_file_system_type_get(c.kind == ZOV_FS_KIND_NTFS    ? 0x07
                                                           : c.kind == ZOV_FS_KIND_FAT16 ? 0x06
                                                                                         : 0x83);
        ASSERT_EQ(src->file_system->kind, c.kind);
        src->length = c.src_len;
        src->head.used_sectors = c.used;
        dst->length = c.dst_len;
        dst->source = src;
        EXPECT_EQ(src->file_system->ops->prepare(dst), c.result) << c.kind << " " << c.dst_len;
        free(src);
        free(dst);
    }
}

}  // namespace
