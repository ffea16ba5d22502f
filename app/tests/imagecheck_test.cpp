// The volume checks over real image sets: a chain of full, incremental and differential snapshots,
// with volumes removed, damaged, not yet loaded, and chains that loop or point at the wrong volume.
#include "zovwin/imagecheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "chain_set.h"
#include "test_util.h"
#include "zovdisk/zovdisk.h"
#include "zovpub/startup_testing.h"
#include "zovwin/strtable.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace zovtest;

namespace {

// Takes the place of the user interface: it records each message and list prompt, and replies from
// a script.
struct ScriptedPrompter : IPrompter {
    std::vector<WString> messages;
    std::vector<std::pair<WString, std::vector<WString>>> prompts;
    // Gets the number of the prompt, counted from 1, so a script can act at a chosen prompt. The
    // default replies false, which cancels at the first one.
    std::function<bool(int)> answer = [](int) { return false; };

    int MsgBox(const WString& text, int, int) override {
        messages.push_back(text);
        return 8;
    }
    bool PromptList(const WString& text, const std::vector<WString>& items) override {
        prompts.push_back({text, items});
        return answer(int(prompts.size()));
    }
};

class ImageCheck : public ::testing::Test {
protected:
    // Writes four snapshots, indexed by age in cs_. Index 0 is the full one and 2 the
    // differential; the newest, 3, reaches the full one through 1.
    void SetUp() override {
        Reports::Install();
        cs_ = WriteChainSet(dir_.path, "bk");
        folder_ = W(dir_.Folder());
    }
    // The storage data is shared by the whole process, so a set left loaded would be seen by the
    // next test.
    void TearDown() override { libzovimg_unload_image(libzovimg_get_storage_data()); }

    void LoadAll() {
        ASSERT_EQ(libzovimg_load_image2(libzovimg_get_storage_data(), folder_.c_str(), u"bk", 0), 0);
    }
    // Finds a partition by its snapshot's first volume and its signature. It gives nullptr when
    // that snapshot is not loaded.
    BACKUP_PARTITION_INFO* Part(uint32_t first_vol, uint32_t signature) {
        SNAP_DATA* snap = SnapByFirstVol(libzovimg_get_storage_data(), first_vol);
        if (!snap)
            return nullptr;
        return libzovimg_get_model_part_from_signature(libzovimg_get_model_disks(snap), signature);
    }
    std::string Vol(uint32_t v) const { return VolumePath(dir_.path + "/", "bk", v); }
    // The volumes of snapshot i run from cs_.first[i] to LastVol(i) inclusive, which is why the
    // loops below use <=.
    uint32_t LastVol(int snap) const { return cs_.layouts[snap].vols.back().vol; }

    TempDir dir_;
    ChainSet cs_;
    WString folder_;
    ScriptedPrompter ui_;
};

TEST_F(ImageCheck, AWholeChainPassesAndAFullSnapshotNeedsOnlyItsOwnVolumes) {
    LoadAll();
    BACKUP_PARTITION_INFO* newest = Part(cs_.first[3], 101);
    ASSERT_NE(newest, nullptr);
    EXPECT_TRUE(part_all_snap_files_exist(ui_, newest, folder_, u"bk", FALSE));
    // The differential's own volumes are not on the newest partition's chain.
    for (uint32_t v = cs_.first[2]; v <= LastVol(2); ++v) std::filesystem::remove(Vol(v));
    EXPECT_TRUE(part_all_snap_files_exist(ui_, newest, folder_, u"bk", FALSE));
    // This range also covers the differential's volumes, which are already gone;
    // std::filesystem::remove just returns false for a missing file.
    for (uint32_t v = cs_.first[1]; v <= LastVol(3); ++v) std::filesystem::remove(Vol(v));
    EXPECT_TRUE(part_all_snap_files_exist(ui_, Part(cs_.first[0], 101), folder_, u"bk", FALSE));
    EXPECT_TRUE(ui_.prompts.empty());
    EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(ImageCheck, AMissingVolumeOfTheBaseIsListedUntilItIsBackOrTheUserCancels) {
    LoadAll();
    const std::string victim = Vol(cs_.first[0]);
    const std::string aside = victim + ".aside";
    // The file is moved after loading, so the snapshot stays in memory and the loss can be noticed
    // only by looking at the folder.
    std::filesystem::rename(victim, aside);
    BACKUP_PARTITION_INFO* p = Part(cs_.first[3], 101);

    EXPECT_FALSE(part_all_snap_files_exist(ui_, p, folder_, u"bk", FALSE));
    ASSERT_EQ(ui_.prompts.size(), 1u);
    EXPECT_EQ(ui_.prompts[0].second, std::vector<WString>{W(victim)});
    EXPECT_NE(ui_.prompts[0].first.find(folder_), WString::npos) << "the text names the folder";

    // OK without a change asks again; OK after the file is back goes on.
    ui_.prompts.clear();
    ui_.answer = [&](int n) {
        // The first OK leaves the file missing, so a second prompt follows. The file is back
        // before that one is answered, and the next check passes, which makes two prompts in all.
        if (n == 2)
            std::filesystem::rename(aside, victim);
        return true;
    };
    EXPECT_TRUE(part_all_snap_files_exist(ui_, p, folder_, u"bk", FALSE));
    EXPECT_EQ(ui_.prompts.size(), 2u);
}

TEST_F(ImageCheck, AVolumeWithADamagedHeaderIsListedAsUnreadable) {
    LoadAll();
    // The file still exists, so it must be reported with the text for unreadable files and not as
    // missing.
    PatchByte(Vol(cs_.first[1]), 0, 0xFF);
    EXPECT_FALSE(part_all_snap_files_exist(ui_, Part(cs_.first[3], 101), folder_, u"bk", FALSE));
    ASSERT_EQ(ui_.prompts.size(), 1u);
    EXPECT_EQ(ui_.prompts[0].first, GetUIString(ZovWinStringIndex(u"STR_FILE_CANNOTREAD")));
    EXPECT_EQ(ui_.prompts[0].second, std::vector<WString>{W(Vol(cs_.first[1]))});
}

TEST_F(ImageCheck, SkippingFileChecksLoadsOnlyTheParentsNotYetLoaded) {
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_specified_range_snaps(s, folder_.c_str(), u"bk", cs_.first[3], LastVol(3)), 0);
    // Shows that the parent is not loaded beforehand; without this, finding it later would prove
    // nothing about the check.
    ASSERT_EQ(SnapByFirstVol(s, cs_.first[1]), nullptr);
    // Volumes after each parent's first are not looked at.
    for (uint32_t v = cs_.first[0] + 1; v < cs_.first[1]; ++v) std::filesystem::remove(Vol(v));
    EXPECT_TRUE(part_all_snap_files_exist(ui_, Part(cs_.first[3], 101), folder_, u"bk", TRUE));
    EXPECT_NE(SnapByFirstVol(s, cs_.first[1]), nullptr);
    EXPECT_NE(SnapByFirstVol(s, cs_.first[0]), nullptr);
    EXPECT_TRUE(ui_.prompts.empty());
}

// Two incrementals that name each other as parent, and one whose parent volume holds another snapshot.
TEST(ImageCheckChains, ALoopingOrMisdirectedChainEndsWithFalse) {
    Reports::Install();
    TempDir dir;
    // Writes a one-volume snapshot. Its time is built from seq and the parent's time from
    // parent_seq in the same way, so a link matches when the sequence numbers do.
    auto incremental = [&](uint32_t vol, uint32_t seq, uint32_t parent_seq, uint32_t parent_vol) {
        SnapPlan s;
        s.kind = zir::kSnapIncremental;
        s.time = Packed(2024, 6, 1, 9, seq);
        s.inner_seq = seq;
        s.first_vol = vol;
        DiskPlan d;
        PartPlan p;
        p.start = 2048;
        p.length = 4000;
        p.signature = 77;
        p.chain_start = 0;
        p.parent_seq = parent_seq;
        p.parent_time = Packed(2024, 6, 1, 9, parent_seq);
        p.parent_first_vol = parent_vol;
        p.runs = {{0, 100}};
        p.data = Stamp(seq);
        d.parts.push_back(p);
        s.disks.push_back(d);
        WriteSnapshot(dir.path + "/", "loop", s);
    };
    // Volume 1 names volume 2 as its parent and volume 2 names volume 1, so following the parents
    // without a stop would not end.
    incremental(1, 5, 6, 2);
    incremental(2, 6, 5, 1);
    incremental(3, 7, 9, 1);  // its parent (seq 9) is not in volume 1
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    const WString folder = W(dir.Folder());
    ASSERT_EQ(libzovimg_load_image2(s, folder.c_str(), u"loop", 0), 0);
    for (uint32_t vol : {1u, 3u}) {
        // A fresh prompter for each chain, so that one message means one message for this chain.
        ScriptedPrompter ui;
        SNAP_DATA* snap = SnapByFirstVol(s, vol);
        ASSERT_NE(snap, nullptr);
        BACKUP_PARTITION_INFO* p =
            libzovimg_get_model_part_from_signature(libzovimg_get_model_disks(snap), 77);
        EXPECT_FALSE(part_all_snap_files_exist(ui, p, folder, u"loop", FALSE)) << vol;
        EXPECT_EQ(ui.messages.size(), 1u) << vol;
    }
    // There is no fixture here to unload the set.
    libzovimg_unload_image(s);
}

TEST(ImageCheckChains, APartitionThatIsNoImagePartitionIsRefused) {
    ScriptedPrompter ui;
    // A partition that was just allocated has no image behind it, so it meets the same refusal as
    // nullptr.
    BACKUP_PARTITION_INFO* real = zov_alloc_partition();
    EXPECT_FALSE(part_all_snap_files_exist(ui, real, u"/tmp/", u"bk", FALSE));
    EXPECT_FALSE(part_all_snap_files_exist(ui, nullptr, u"/tmp/", u"bk", FALSE));
    free(real);
    // One message for each of the two refused calls.
    ASSERT_EQ(ui.messages.size(), 2u);
    EXPECT_EQ(ui.messages[0],
              u"imgpart all snap files exist: != ZOV_PART_PRIVATE_IMAGE || !part_data || !part_data->psnap");
}

}  // namespace
