// A set whose run tables hold touching runs ({0,1},{1,n},{1+n,...}, the last ending at the partition's
// end), as another writer or an older set may store them: over a FAT32 and an ext4 partition the image
// reader and the independent reader read the same bytes, validation passes, and a restore writes file
// systems that their checkers accept with every file intact.
#include "restore_fixture.h"
#include "set_writer.h"

#include "zovpub/startup_testing.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

// Each run cut into a one-sector run and two halves that touch.
Runs Touching(const ZOV_RUN_LIST& used) {
    Runs out;
    for (const ZOV_RUN& r : used) {
        uint32_t s = uint32_t(r.start), n = uint32_t(r.count);
        if (n >= 3) {
            uint32_t half = (n - 1) / 2;
            out.push_back({s, 1});
            out.push_back({s + 1, half});
            out.push_back({s + 1 + half, n - 1 - half});
        } else if (n) {
            out.push_back({s, n});
        }
    }
    return out;
}

class TouchingRuns : public ::testing::Test {
protected:
    void SetUp() override { SmallPools(8, 4); }
    void TearDown() override { Unload(); }

    TempDir dir;
    Gui gui;
};

TEST_F(TouchingRuns, ReadValidateAndRestoreLikeMergedRuns) {
    Source src;
    src.image = dir.File("source.img");
    src.parts.push_back(Part(2048, 131072, "c", false, Fs::Fat32));
    src.parts.push_back(Part(2048 + 131072, 32768, "83", false, Fs::Ext4));
    src.parts[0].files = SampleFiles(4, 30000, 7);
    src.parts[1].files = SampleFiles(4, 40000, 8);
    src.sectors = 2048 + 163840 + 2048;
    std::string error;
    ASSERT_TRUE(Make(src, error)) << error;
    const std::string disk_bytes = ReadFile(src.image);

    // The set: the FAT32's used runs and every sector of the ext4, all cut into touching runs.
    _DISK_INFOMATION* model = OpenModel(src.image);
    ASSERT_NE(model, nullptr);
    zovtest::SnapPlan plan;
    plan.time = zovtest::Packed(2025, 3, 1, 9, 30);
    plan.disks.resize(1);
    plan.disks[0].total_sectors = src.sectors;
    plan.disks[0].boot.assign(disk_bytes.begin(), disk_bytes.begin() + 512);
    std::vector<std::string> expect;  // each partition as the set stores it: zeros outside its runs
    uint32_t signature = 41;
    for (auto* p = zov_disk_next_partition(model, nullptr); p; p = zov_disk_next_partition(model, p)) {
        if (!zov_partition_is_backup(p))
            continue;
        ZOV_RUN_LIST used;
        if (p->file_system && p->file_system->ops->used_runs) {
            ASSERT_EQ(p->ops->open(p), 0);
            int rc = p->file_system->ops->used_runs(p, used);
            p->ops->close(p);
            ASSERT_EQ(rc, 0);
        } else {
            used.push_back({0, uint32_t(p->length)});
        }
        zovtest::PartPlan pp;
        pp.start = p->start;
        pp.length = p->length;
        pp.type = p->head.type;
        pp.fs_kind = p->head.fs_bytes[zir::kFsBytesKind];
        pp.signature = signature++;
        pp.runs = Touching(used);
        ASSERT_GT(pp.runs.size(), 2u);
        ASSERT_LE(uint64_t(pp.runs.back().first) + pp.runs.back().second, p->length);
        const char* base = disk_bytes.data() + p->start * 512;
        pp.data = [base](uint64_t sector, uint8_t* out) { std::memcpy(out, base + sector * 512, 512); };
        std::string e(p->length * 512, '\0');
        for (auto [s, n] : pp.runs)
            e.replace(size_t(s) * 512, size_t(n) * 512, base + size_t(s) * 512, size_t(n) * 512);
        expect.push_back(e);
        plan.disks[0].parts.push_back(pp);
    }
    zov_destroy_all_disks(model);
    ASSERT_EQ(expect.size(), 2u);
    ASSERT_EQ(plan.disks[0].parts[1].runs.back().first + plan.disks[0].parts[1].runs.back().second, 32768u);
    const std::string folder = dir.File("set");
    ASSERT_EQ(zovdisk::testfix::Run({"mkdir", "-p", folder}), 0);
    zovtest::WriteSnapshot(folder, "disk", plan);

    // Through the image reader in pieces that cross the runs' meeting points, and the independent reader.
    auto snaps = Load(folder, "disk");
    ASSERT_EQ(snaps.size(), 1u) << gui.Shown();
    _DISK_INFOMATION* image_disk = libzovimg_get_model_disks(snaps[0]);
    std::vector<BACKUP_PARTITION_INFO*> image_parts;
    for (auto* p = zov_disk_next_partition(image_disk, nullptr); p;
         p = zov_disk_next_partition(image_disk, p))
        if (zov_partition_is_backup(p))
            image_parts.push_back(p);
    ASSERT_EQ(image_parts.size(), 2u);
    for (size_t i = 0; i < image_parts.size(); ++i) {
        SCOPED_TRACE("partition " + std::to_string(i));
        IMAGE_PART* ip = libzovimg_model_part_image(image_parts[i]);
        ASSERT_NE(ip, nullptr);
        std::string got(ip->length * 512, '\x55');
        const uint32_t chunk = 1000;
        for (uint64_t s = 0; s < ip->length; s += chunk) {
            uint32_t n = uint32_t(std::min<uint64_t>(chunk, ip->length - s));
            ASSERT_EQ(libzovimg_read_sectors(ip, s, n, got.data() + s * 512), int64_t(n)) << gui.Shown();
        }
        EXPECT_TRUE(got == expect[i]);
        libzovimg_stop_read_part(ip);
        std::string out = dir.File("extract.img"), log;
        ASSERT_TRUE(ExtractPart(folder, "disk", 1, 41 + uint32_t(i), out, &log)) << log;
        EXPECT_TRUE(ReadFile(out) == expect[i]);
    }

    RESTORE_PARAM check;
    check.folder = W(folder);
    check.base_name = u"disk";
    check.psnap = snaps[0];
    InfoText(gui.data);
    EXPECT_EQ(ZovValidationThread(&check), 1);
    std::string info = InfoText(gui.data);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_NE(info.find("Validation finished successfully"), std::string::npos) << info;

    // Each partition restored onto an empty disk of the same layout.
    std::string dest_image = dir.File("dest.img");
    std::vector<Part> blank = src.parts;
    for (Part& p : blank) {
        p.fs = Fs::None;
        p.files.clear();
    }
    ASSERT_TRUE(MakeDisk(dest_image, src.sectors, false, blank, error)) << error;
    snaps = Load(folder, "disk");
    ASSERT_EQ(snaps.size(), 1u);
    image_disk = libzovimg_get_model_disks(snaps[0]);
    _DISK_INFOMATION* dest = zov_open_disk_model(W(dest_image).c_str(), 1);
    ASSERT_NE(dest, nullptr);
    std::vector<std::pair<uint64_t, uint64_t>> where;
    auto* from = zov_disk_next_partition(image_disk, nullptr);
    for (auto* d = zov_disk_next_partition(dest, nullptr); d; d = zov_disk_next_partition(dest, d)) {
        while (from && !zov_partition_is_backup(from)) from = zov_disk_next_partition(image_disk, from);
        ASSERT_NE(from, nullptr);
        RESTORE_PARAM param;
        param.folder = W(folder);
        param.base_name = u"disk";
        param.psnap = snaps[0];
        param.image_part = from;
        param.dest_part = d;
        EXPECT_EQ(ZovRestorationThread(&param), 1);
        info = InfoText(gui.data);
        EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
        EXPECT_NE(info.find("Restore finished successfully"), std::string::npos) << info;
        where.push_back({d->start, d->length});
        from = zov_disk_next_partition(image_disk, from);
    }
    zov_destroy_all_disks(dest);
    ASSERT_EQ(where.size(), src.parts.size());
    ExpectFiles(dest_image, src.parts, where, dir);
    // The ext4 was stored whole: it comes back byte for byte.
    std::string restored = ReadFile(dest_image);
    EXPECT_TRUE(restored.compare(where[1].first * 512, where[1].second * 512, expect[1]) == 0);
}

}  // namespace
