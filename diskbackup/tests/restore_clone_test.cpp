// A clone from a disk image: the page and hibernation files are left out as a backup leaves them out,
// and the step still advances by the source's used count.
#include "restore_fixture.h"

#include "zovpub/startup_testing.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

uint64_t Sum(const ZOV_RUN_LIST& runs) {
    uint64_t n = 0;
    for (auto& r : runs) n += r.count;
    return n;
}

// The step totals and weights the job sets.
std::vector<std::pair<uint64_t, double>> g_steps;
void (*g_real_total)(THREAD_GUI_DATA*, ULONGLONG, double) = nullptr;
void WatchingTotal(THREAD_GUI_DATA* data, ULONGLONG total, double weight) {
    g_steps.push_back({total, weight});
    g_real_total(data, total, weight);
}

TEST(CloneSectors, PageAndHibernationFilesAreLeftOutAndTheStepIsWeighted) {
    TempDir dir;
    std::string src_image = dir.File("src.img"), dest_image = dir.File("dest.img"), error;
    Part ntfs(2048, 98304, "7", false, Fs::Ntfs);
    ntfs.files = SampleFiles(4, 50000, 7);
    ntfs.files.push_back({"/pagefile.sys", std::string(2 << 20, 'P')});
    ntfs.files.push_back({"/hiberfil.sys", std::string(1 << 20, 'H')});
    ASSERT_TRUE(MakeDisk(src_image, 2048 + 98304 + 2048, false, {ntfs}, error)) << error;
    // The destination's partition holds only zeros: what the clone leaves out stays zero.
    ASSERT_TRUE(MakeDisk(dest_image, 4096 + 98304 + 2048, false, {Part(4096, 98304, "7")}, error)) << error;

    _DISK_INFOMATION* sd = zov_open_disk_model(W(src_image).c_str(), 0);
    _DISK_INFOMATION* dd = zov_open_disk_model(W(dest_image).c_str(), 1);
    ASSERT_NE(sd, nullptr);
    ASSERT_NE(dd, nullptr);
    BACKUP_PARTITION_INFO* sp = zov_disk_next_partition(sd, nullptr);
    ASSERT_EQ(sp->ops->open(sp), 0);
    ZOV_RUN_LIST used, page, hiber;
    ASSERT_EQ(sp->file_system->ops->used_runs(sp, used), 0);
    ASSERT_EQ(sp->file_system->ops->file_runs(sp, "/pagefile.sys", page), 0);
    ASSERT_EQ(sp->file_system->ops->file_runs(sp, "/hiberfil.sys", hiber), 0);
    sp->ops->close(sp);
    ASSERT_GE(Sum(page), (2u << 20) / 512);
    ASSERT_GE(Sum(hiber), (1u << 20) / 512);
    const uint64_t used_count = sp->head.used_sectors;

    Gui gui;
    g_real_total = gui.data.ops->set_sub_progress_total;
    gui.data.ops->set_sub_progress_total = WatchingTotal;
    RESTORE_PARAM param;
    param.clone = 1;
    param.recovery_env = 1;  // an image file has no shadow copy to take
    param.image_part = sp;
    param.dest_part = zov_disk_next_partition(dd, nullptr);
    EXPECT_EQ(ZovRestorationThread(&param), 1);
    gui.data.ops->set_sub_progress_total = g_real_total;
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    zov_destroy_all_disks(dd);
    zov_destroy_all_disks(sd);

    ASSERT_FALSE(g_steps.empty());
    const auto step = g_steps.back();
    EXPECT_EQ(step.first, used_count);
    EXPECT_DOUBLE_EQ(step.second, double(used_count) / double(Sum(used) - Sum(page) - Sum(hiber)));

    // The left-out clusters were not written; every other file reads back and the volume checks clean.
    std::string disk = ReadFile(dest_image);
    for (const ZOV_RUN_LIST* runs : {&page, &hiber})
        for (const auto& r : *runs)
            for (uint64_t s = r.start; s < r.start + r.count; ++s) {
                const char* sector = disk.data() + (4096 + s) * 512;
                ASSERT_EQ(std::string(sector, 512), std::string(512, '\0')) << "sector " << s;
            }
    Part check = ntfs;
    check.files.resize(4);
    ExpectFiles(dest_image, {check}, {{4096, 98304}}, dir);
}

}  // namespace
