// Sets whose units are sound but whose run tables or location entries say the wrong place: a run moved
// by one sector, a run shortened and another lengthened by as much, a changed location entry. Over
// FAT32 and NTFS partitions each fails validation and restore with a text naming the partition, and a
// damaged run table is refused before the restore writes to the partition. The golden set, written
// before the check, still validates, and restores to what the independent reader reads from it.
#include "restore_fixture.h"

#include "zovpub/startup_testing.h"

#include <sys/stat.h>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

enum class Damage { kMoved, kShortAndLong, kLocation };

struct Case {
    const char* name;
    size_t part;  // index in FourFileSystems
    Damage damage;
};

// Where a partition's tables lie in the one volume of a full set.
struct Places {
    uint64_t runs = 0;  // byte offset of the run table
    uint32_t run_count = 0;
    uint64_t locations = 0;  // byte offset of the partition's first location entry
    uint32_t units = 0;
};

class DamagedRuns : public ::testing::Test {
protected:
    void SetUp() override {
        SmallPools(8, 4);
        src = FourFileSystems(dir, false);
        std::string error;
        ASSERT_TRUE(Make(src, error)) << error;
        // A FAT32 with a hole between its files: more than one run.
        const Part& fat = src.parts[1];
        std::string fsimg = dir.File("fat.img");
        ASSERT_TRUE(Extract(src.image, fat.start, fat.sectors, fsimg));
        ASSERT_EQ(zovdisk::testfix::Run({"mdel", "-i", fsimg, "::" + fat.files[1].path}), 0);
        ASSERT_EQ(zovdisk::testfix::Run({"dd", "if=" + fsimg, "of=" + src.image, "bs=512",
                                         "seek=" + std::to_string(fat.start), "conv=notrunc", "status=none"}),
                  0);
        src.parts[1].files.erase(src.parts[1].files.begin() + 1);
        folder = dir.File("set");
        ASSERT_EQ(BackUp(src.image, folder, "disk"), 0) << gui.Shown();
        volume = folder + "/disk0.zir";
        good = ReadFile(volume);
        ASSERT_FALSE(good.empty());
    }
    void TearDown() override { Unload(); }

    // The image partition at `start` of the first snapshot loaded.
    BACKUP_PARTITION_INFO* ImagePart(uint64_t start) {
        snaps = Load(folder, "disk");
        if (snaps.empty())
            return nullptr;
        _DISK_INFOMATION* disks = libzovimg_get_model_disks(snaps[0]);
        for (auto* d = disks; d; d = d->next)
            for (auto* p = zov_disk_next_partition(d, nullptr); p; p = zov_disk_next_partition(d, p))
                if (p->start == start && zov_partition_is_backup(p))
                    return p;
        return nullptr;
    }

    Places PlacesOf(uint64_t start) {
        Places at;
        BACKUP_PARTITION_INFO* p = ImagePart(start);
        IMAGE_PART* ip = p ? libzovimg_model_part_image(p) : nullptr;
        if (!ip)
            return at;
        const auto* tailer = reinterpret_cast<const uint8_t*>(good.data() + good.size() - 601);
        const uint64_t unit_data = zir::Get64(tailer + 560), loc_table = zir::Get64(tailer + 568);
        const uint64_t info_table = zir::Get64(tailer + 516);
        at.runs = uint64_t(ip->rec.runs_offset) ? uint64_t(ip->rec.runs_offset) : unit_data;
        at.run_count = uint32_t(ip->rec.runs_length) / 8;
        const auto* entry = reinterpret_cast<const uint8_t*>(good.data() + info_table +
                                                             92 * uint64_t(ip->rec.unit_info_index));
        at.locations = loc_table + zir::Get64(entry + 8);
        at.units = zir::Get32(entry + 24) / 8;
        Unload();
        return at;
    }

    // The damaged volume bytes; empty when the partition's runs leave no room for the damage.
    std::string Damaged(const Case& c, uint64_t part_sectors) {
        Places at = PlacesOf(src.parts[c.part].start);
        std::string data = good;
        auto* runs = reinterpret_cast<uint8_t*>(data.data() + at.runs);
        auto start = [&](uint32_t i) { return zir::Get32(runs + 8 * i); };
        auto count = [&](uint32_t i) { return zir::Get32(runs + 8 * i + 4); };
        auto gap_after = [&](uint32_t i) {
            uint64_t next = i + 1 < at.run_count ? start(i + 1) : part_sectors;
            return next > uint64_t(start(i)) + count(i);
        };
        switch (c.damage) {
            case Damage::kMoved:
                // The last run after the first that can move up by one sector: still sorted, the same
                // total.
                for (uint32_t i = at.run_count; i-- > 1;)
                    if (gap_after(i)) {
                        zir::Put32(runs + 8 * i, start(i) + 1);
                        return data;
                    }
                return {};
            case Damage::kShortAndLong:
                // A run one sector shorter, the next one sector longer.
                for (uint32_t j = at.run_count; j-- > 1;)
                    if (gap_after(j) && count(j - 1) > 1) {
                        zir::Put32(runs + 8 * (j - 1) + 4, count(j - 1) - 1);
                        zir::Put32(runs + 8 * j + 4, count(j) + 1);
                        return data;
                    }
                return {};
            case Damage::kLocation: {
                // The partition's first unit placed 64 bytes further on.
                if (at.units == 0)
                    return {};
                auto* loc = reinterpret_cast<uint8_t*>(data.data() + at.locations);
                zir::Put64(loc, zir::Get64(loc) + 64);
                return data;
            }
        }
        return {};
    }

    int Validate() {
        snaps = Load(folder, "disk");
        if (snaps.empty())
            return -1;
        RESTORE_PARAM p;
        p.folder = W(folder);
        p.base_name = u"disk";
        p.psnap = snaps[0];
        shown_before = gui.Shown().size();
        EXPECT_EQ(ZovValidationThread(&p), 1);
        int errors = gui.data.errorCount.load();
        Unload();
        return errors;
    }

    // Restores the partition at `start` onto a blank partition of a new disk; the error count.
    int RestoreOnto(const Part& part, const std::string& dest_image) {
        BACKUP_PARTITION_INFO* image_part = ImagePart(part.start);
        EXPECT_NE(image_part, nullptr);
        std::string error;
        EXPECT_TRUE(MakeDisk(dest_image, part.start + part.sectors + 2048, false,
                             {Part(part.start, part.sectors, part.type)}, error))
            << error;
        _DISK_INFOMATION* dest = zov_open_disk_model(W(dest_image).c_str(), 1);
        EXPECT_NE(dest, nullptr);
        if (!image_part || !dest)
            return -1;
        RESTORE_PARAM p;
        p.folder = W(folder);
        p.base_name = u"disk";
        p.psnap = snaps[0];
        p.image_part = image_part;
        p.dest_part = zov_disk_next_partition(dest, nullptr);
        shown_before = gui.Shown().size();
        EXPECT_EQ(ZovRestorationThread(&p), 1);
        zov_destroy_all_disks(dest);
        int errors = gui.data.errorCount.load();
        Unload();
        return errors;
    }

    // The last job's failure texts: what it showed and the last one in the buffer.
    std::string Texts() {
        return gui.Shown().substr(shown_before) + platform::win32::ToUtf8(WString(gui.buffer));
    }

    TempDir dir;
    Gui gui;
    Source src;
    std::string folder, volume, good;
    std::vector<SNAP_DATA*> snaps;
    size_t shown_before = 0;
};

TEST_F(DamagedRuns, EachDamageFailsValidationAndRestoreNamingThePartition) {
    EXPECT_EQ(Validate(), 0) << gui.Shown();
    const Case cases[] = {
        {"Fat32Moved", 1, Damage::kMoved},
        {"Fat32ShortAndLong", 1, Damage::kShortAndLong},
        {"Fat32Location", 1, Damage::kLocation},
        {"NtfsMoved", 2, Damage::kMoved},
        {"NtfsShortAndLong", 2, Damage::kShortAndLong},
        {"NtfsLocation", 2, Damage::kLocation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Part& part = src.parts[c.part];
        std::string data = Damaged(c, part.sectors);
        ASSERT_FALSE(data.empty()) << "no room for the damage";
        WriteFile(volume, data);
        const std::string name = "partition at " + std::to_string(part.start);

        EXPECT_GE(Validate(), 1);
        EXPECT_NE(Texts().find(name), std::string::npos) << Texts();

        std::string dest_image = dir.File(std::string(c.name) + ".img");
        EXPECT_GE(RestoreOnto(part, dest_image), 1);
        EXPECT_NE(Texts().find(name), std::string::npos) << Texts();
        if (c.damage != Damage::kLocation) {
            // Refused before the copy: the destination partition is still blank.
            std::string restored = ReadFile(dest_image).substr(part.start * 512, part.sectors * 512);
            EXPECT_EQ(restored.find_first_not_of('\0'), std::string::npos);
        }
        WriteFile(volume, good);
    }
    // The sound set, and a restore of it, pass as before.
    EXPECT_EQ(Validate(), 0) << gui.Shown();
    for (size_t i : {1u, 2u}) {
        std::string dest_image = dir.File("good" + std::to_string(i) + ".img");
        EXPECT_EQ(RestoreOnto(src.parts[i], dest_image), 0) << gui.Shown();
        ExpectFiles(dest_image, {src.parts[i]}, {{src.parts[i].start, src.parts[i].sectors}}, dir);
    }
}

TEST(GoldenSet, WrittenBeforeTheRunCheckStillValidatesAndRestores) {
    SmallPools(8, 4);
    TempDir dir;
    Gui gui;
    const std::string folder = dir.File("gold");
    ::mkdir(folder.c_str(), 0755);
    for (const char* name : {"gold0.zir", "gold1.zir"}) {
        std::string data = Gunzip(SourceDir() + "/diskbackup/tests/golden/" + name + ".gz");
        ASSERT_FALSE(data.empty()) << name;
        WriteFile(folder + "/" + name, data);
    }
    std::vector<SNAP_DATA*> snaps = Load(folder, "gold");
    ASSERT_EQ(snaps.size(), 2u);
    for (SNAP_DATA* snap : snaps) {
        RESTORE_PARAM p;
        p.folder = W(folder);
        p.base_name = u"gold";
        p.psnap = snap;
        EXPECT_EQ(ZovValidationThread(&p), 1);
        EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    }
    // Each partition of the incremental, restored in place onto a blank disk, holds what the
    // independent reader takes from the set.
    SNAP_DATA* last = snaps.back();
    _DISK_INFOMATION* disks = libzovimg_get_model_disks(last);
    ASSERT_NE(disks, nullptr);
    std::vector<BACKUP_PARTITION_INFO*> image_parts;
    for (auto* p = zov_disk_next_partition(disks, nullptr); p; p = zov_disk_next_partition(disks, p))
        if (zov_partition_is_backup(p))
            image_parts.push_back(p);
    ASSERT_EQ(image_parts.size(), 2u);
    for (BACKUP_PARTITION_INFO* ip : image_parts) {
        SCOPED_TRACE(ip->start);
        const std::string out = dir.File("reader" + std::to_string(ip->start) + ".img");
        std::string log;
        ASSERT_TRUE(ExtractPart(folder, "gold", last->first_vol, uint32_t(ip->head.signature), out, &log))
            << log;
        const std::string dest_image = dir.File("dest" + std::to_string(ip->start) + ".img");
        char type[3];
        std::snprintf(type, sizeof type, "%x", unsigned(ip->head.type));
        std::string error;
        ASSERT_TRUE(MakeDisk(dest_image, 8192, false, {Part(ip->start, ip->length, type)}, error)) << error;
        _DISK_INFOMATION* dest = zov_open_disk_model(W(dest_image).c_str(), 1);
        ASSERT_NE(dest, nullptr);
        RESTORE_PARAM p;
        p.folder = W(folder);
        p.base_name = u"gold";
        p.psnap = last;
        p.image_part = ip;
        p.dest_part = zov_disk_next_partition(dest, nullptr);
        EXPECT_EQ(ZovRestorationThread(&p), 1);
        zov_destroy_all_disks(dest);
        EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
        const std::string restored = ReadFile(dest_image).substr(ip->start * 512, ip->length * 512);
        // The boot sector's geometry (sectors per track, heads at 0x18) is that of the new disk.
        std::string expected = ReadFile(out);
        ASSERT_EQ(expected.size(), restored.size());
        if (ip->head.type != 0x83)
            expected.replace(0x18, 4, restored, 0x18, 4);
        EXPECT_TRUE(restored == expected) << "the restored partition differs from the reader's";
    }
    Unload();
}

}  // namespace
