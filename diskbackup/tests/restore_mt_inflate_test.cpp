// Restore and validation inflate the image's units on one, two or four threads: the destination gets
// the same bytes, and a corrupt unit gives the same questions and the same first error, in the same
// order, whatever the number.
#include "restore_fixture.h"

#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

// Backs up a generated partition as a full image plus an incremental one, then validates and
// restores it with a chosen number of inflate threads and compares what happened. SetUp writes the
// set for each test; Run loads it, runs both jobs onto a newly made disk and packs the result into
// an Outcome. The tests take the one-thread Outcome as the reference and hold the two- and
// four-thread ones against it. The dialog lists and the thread-count hook are global, so TakeBoxes
// empties the lists between jobs and TearDown resets the hook.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

// 16384 sectors over 64 units makes 256 sectors, or 128 KiB, to a unit.
constexpr uint64_t kStart = 2048, kSectors = 16384;  // 64 units

// Half random, half text: frames of many lengths.
std::string Pattern(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string data(kSectors * 512, 0);
    // Blocks of 65536 bytes alternate: bytes 0 to 65535 are text, 65536 to 131071 are random, then
    // text again. The fixed seeds make the data the same on each run.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (i / 65536) % 2 ? char(rng()) : "restore each unit in its place "[i % 31];
    return data;
}

void WriteAt(const std::string& path, uint64_t offset, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t(offset)), ssize_t(data.size()));
    ::close(fd);
}

// What one restore and one validation of the newest snapshot did.
struct Outcome {
    int validate_errors = 0, restore_errors = 0;
    std::vector<std::string> validate_boxes, restore_boxes;  // every box, with its kind
    std::string restored;                                    // the destination partition afterwards
    uint64_t inflated_by_reader = 0;                         // units the reader inflated itself
};

std::vector<std::string> TakeBoxes() {
    // g_dialogs and g_kinds run in parallel, so both are read and cleared under one lock; clearing
    // just one would pair later texts with the wrong kinds.
    std::lock_guard<std::mutex> lock(g_dialogs_lock);
    std::vector<std::string> out;
    for (size_t i = 0; i < g_dialogs.size(); ++i)
        out.push_back(std::to_string(g_kinds[i]) + " " + platform::win32::ToUtf8(g_dialogs[i]));
    g_dialogs.clear();
    g_kinds.clear();
    return out;
}

class Inflate : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeDisk(source_, kStart + kSectors + 2048, false, {Part(kStart, kSectors, "83")}, error))
            << error;
        WriteAt(source_, kStart * 512, Pattern(5));
        SmallPools(8, 2);
        ASSERT_EQ(BackUp(source_, folder_, "set"), 0) << gui_.Shown();
        // Every eighth sector changes: the newest snapshot reads through both of the chain.
        std::string changed(512, 'x');
        for (uint64_t s = 0; s < kSectors; s += 8) WriteAt(source_, (kStart + s) * 512, changed);
        ASSERT_EQ(Load(folder_, "set").size(), 1u);
        ASSERT_EQ(BackUp(source_, folder_, "set", ZOV_BACKUP_INCREMENTAL), 0) << gui_.Shown();
        Unload();
        std::vector<Snapshot> set = ListSet(folder_, "set");
        ASSERT_EQ(set.size(), 2u);
        ASSERT_EQ(set[1].parts.size(), 1u);
        // 16384 / 8 = 2048 sectors. A larger count would mean unchanged sectors were stored again,
        // and the restore would lean less on the full snapshot.
        ASSERT_EQ(set[1].parts[0].stored_sectors, kSectors / 8) << "the newest stores only the changes";
        libzovimg_set_thread_gui(&gui_.data, gui_.buffer, &gui_.flag);
    }
    void TearDown() override {
        Unload();
        // The dialogs point into gui_, which dies with the fixture, so the thread must let go of
        // it here.
        libzovimg_set_thread_gui(nullptr, nullptr, nullptr);
        zovbak::TestHooks().compressors = 0;
    }

    Outcome Run(int threads) {
        Outcome o;
        std::string error;
        // The destination is made anew for each run, so bytes restored by an earlier run can't
        // pass for this one's.
        EXPECT_TRUE(MakeDisk(dest_, kStart + kSectors + 2048, false, {Part(kStart, kSectors, "83")}, error))
            << error;
        // Set before the set is loaded and kept for both jobs, so validation and restore run with
        // the same number.
        zovbak::TestHooks().compressors = threads;
        std::vector<SNAP_DATA*> snaps = Load(folder_, "set");
        EXPECT_EQ(snaps.size(), 2u);
        if (snaps.size() != 2)
            return o;
        // Drops boxes left by earlier work, so that the validation's list starts empty.
        TakeBoxes();
        RESTORE_PARAM v;
        v.folder = W(folder_);
        v.base_name = u"set";
        v.psnap = snaps.back();
        EXPECT_EQ(ZovValidationThread(&v), 1);
        o.validate_errors = gui_.data.errorCount.load();
        o.validate_boxes = TakeBoxes();

        _DISK_INFOMATION* dd = zov_open_disk_model(W(dest_).c_str(), 1);
        EXPECT_NE(dd, nullptr);
        RESTORE_PARAM r;
        r.folder = W(folder_);
        r.base_name = u"set";
        r.psnap = snaps.back();
        r.image_part = zov_disk_next_partition(libzovimg_get_model_disks(snaps.back()), nullptr);
        r.dest_part = zov_disk_next_partition(dd, nullptr);
        EXPECT_EQ(ZovRestorationThread(&r), 1);
        o.restore_errors = gui_.data.errorCount.load();
        o.restore_boxes = TakeBoxes();
        zov_destroy_all_disks(dd);
        // Taken after both jobs but before Unload, while the loaded set's storage data is still
        // there to ask.
        o.inflated_by_reader = libzovimg_get_storage_data()->stats.inflates;
        o.restored = ReadFile(dest_).substr(kStart * 512, kSectors * 512);
        Unload();
        return o;
    }

    // Flips a byte inside the zlib stream of unit `n` of the full snapshot's first volume.
    void CorruptUnit(int n) {
        std::string vol = folder_ + "/set0.zir", data = ReadFile(vol);
        size_t at = data.find("HOLE");
        // Units count from 0: for n = 20 the loop steps 20 times past the first marker. Running
        // out of markers gives npos, which ends the loop and fails the assertion below.
        for (int i = 0; i < n && at != std::string::npos; ++i) at = data.find("HOLE", at + 1);
        ASSERT_NE(at, std::string::npos);
        // XOR with a nonzero mask changes the byte whatever it was, and the volume keeps its
        // length.
        data[at + 40] = char(data[at + 40] ^ 0x5A);
        WriteFile(vol, data);
    }

    TempDir dir_;
    // These initialisers call dir_, so dir_ has to stay declared above them.
    std::string source_ = dir_.File("source.img"), dest_ = dir_.File("dest.img"), folder_ = dir_.File("img");
    Gui gui_;
};

TEST_F(Inflate, EveryThreadCountRestoresTheSameBytes) {
    const std::string want = ReadFile(source_).substr(kStart * 512, kSectors * 512);
    const Outcome one = Run(1);
    EXPECT_EQ(one.validate_errors, 0) << gui_.Shown();
    EXPECT_EQ(one.restore_errors, 0) << gui_.Shown();
    EXPECT_TRUE(one.restored == want) << "the restore at one thread is the disk as backed up";
    for (int threads : {2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Outcome o = Run(threads);
        EXPECT_EQ(o.validate_errors, 0) << gui_.Shown();
        EXPECT_EQ(o.restore_errors, 0) << gui_.Shown();
        EXPECT_EQ(o.validate_boxes, one.validate_boxes);
        EXPECT_EQ(o.restore_boxes, one.restore_boxes);
        EXPECT_TRUE(o.restored == want);
        // The helpers did the inflating: the reader inflated few units itself.
        EXPECT_LT(o.inflated_by_reader * 4, one.inflated_by_reader)
            << o.inflated_by_reader << " of " << one.inflated_by_reader;
    }
}

TEST_F(Inflate, ACorruptUnitGivesTheSameFirstErrorAndTheSameWritesAtEveryThreadCount) {
    CorruptUnit(20);
    const Outcome one = Run(1);
    ASSERT_GE(one.validate_errors, 1);
    ASSERT_GE(one.restore_errors, 1);
    ASSERT_FALSE(one.validate_boxes.empty());
    // The wording is pinned on the reference run; the loop below only compares lists, and would
    // accept an unrelated error shared by the runs.
    EXPECT_NE(one.validate_boxes[0].find("inflate error or data corrupt"), std::string::npos)
        << one.validate_boxes[0];
    EXPECT_NE(one.restore_boxes[0].find("inflate error or data corrupt"), std::string::npos)
        << one.restore_boxes[0];
    for (int threads : {2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Outcome o = Run(threads);
        EXPECT_EQ(o.validate_errors, one.validate_errors);
        EXPECT_EQ(o.restore_errors, one.restore_errors);
        EXPECT_EQ(o.validate_boxes, one.validate_boxes);
        EXPECT_EQ(o.restore_boxes, one.restore_boxes);
        // The reference is the one-thread result, not the source disk, because a failed restore
        // leaves the partition incomplete.
        EXPECT_TRUE(o.restored == one.restored) << "the same pieces written before the failure";
    }
}

}  // namespace
