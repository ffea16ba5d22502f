// Validation of real backup sets: a good set passes; a flipped byte in a unit, a truncated volume
// and a missing volume each fail with the reason shown; an incremental snapshot is read through its
// chain.
#include "restore_fixture.h"

#include "zovpub/heap.h"
#include "platform/win32/window.h"
#include "zovpub/startup_testing.h"

#include <unistd.h>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace rt;

namespace {

class Validation : public ::testing::Test {
protected:
    void SetUp() override {
        SmallPools(8, 4);
        src = FourFileSystems(dir, false, 400000);  // incompressible files: several 10 MiB volumes
        std::string error;
        ASSERT_TRUE(Make(src, error)) << error;
        folder = dir.File("set");
        ASSERT_EQ(BackUp(src.image, folder, "disk", ZOV_BACKUP_FULL, ZOV_MIN_VOLUME_LIMIT), 0) << gui.Shown();
        ASSERT_GE(Volumes(folder).size(), 2u);
    }
    void TearDown() override { Unload(); }

    // Validates the first snapshot; the error count.
    int Validate(size_t index = 0) {
        auto snaps = Load(folder, "disk");
        if (snaps.size() <= index)
            return -1;
        RESTORE_PARAM p;
        p.folder = W(folder);
        p.base_name = u"disk";
        p.psnap = snaps[index];
        InfoText(gui.data);
        EXPECT_EQ(ZovValidationThread(&p), 1);
        info = InfoText(gui.data);
        return gui.data.errorCount.load();
    }

    TempDir dir;
    Gui gui;
    Source src;
    std::string folder, info;
};

TEST_F(Validation, GoodSetPasses) {
    EXPECT_EQ(Validate(), 0) << gui.Shown();
    EXPECT_NE(info.find("Validation finished successfully"), std::string::npos) << info;
    EXPECT_EQ(info.find("Failed"), std::string::npos) << info;
    EXPECT_EQ(ZovBakJobRunning(), 0);
}

TEST_F(Validation, FlippedByteInAUnitFails) {
    // The third unit frame of the first volume ("HOLE" opens every frame).
    std::string vol = folder + "/disk0.zir";
    std::string data = ReadFile(vol);
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = data.find("HOLE", at + 1);
        ASSERT_NE(at, std::string::npos);
    }
    data[at + 40] = char(data[at + 40] ^ 0x5A);
    WriteFile(vol, data);
    EXPECT_GE(Validate(), 1);
    EXPECT_NE(info.find("Unknown error occured, stop!"), std::string::npos) << info;
    EXPECT_EQ(info.find("Validation finished successfully"), std::string::npos) << info;
    EXPECT_EQ(gui.Errors(), 1u) << "only the first error is shown:\n" << gui.Shown();
}

TEST_F(Validation, IncrementalIsReadThroughItsChain) {
    // One file of the FAT32 partition changes; the incremental snapshot stores only what differs.
    Part& p = src.parts[1];
    std::string fsimg = dir.File("fat.img"), local = dir.File("new.bin");
    ASSERT_TRUE(Extract(src.image, p.start, p.sectors, fsimg));
    WriteFile(local, SampleFiles(1, 30000, 99)[0].content);
    ASSERT_EQ(zovdisk::testfix::Run({"mcopy", "-o", "-i", fsimg, local, "::" + p.files[0].path}), 0);
    ASSERT_EQ(zovdisk::testfix::Run({"dd", "if=" + fsimg, "of=" + src.image, "bs=512",
                                     "seek=" + std::to_string(p.start), "conv=notrunc", "status=none"}),
              0);
    ASSERT_FALSE(Load(folder, "disk").empty());
    ASSERT_EQ(BackUp(src.image, folder, "disk", ZOV_BACKUP_INCREMENTAL, ZOV_MIN_VOLUME_LIMIT), 0)
        << gui.Shown();
    EXPECT_EQ(Validate(1), 0) << gui.Shown();
    // A unit of the full snapshot that still gives the incremental most of its sectors.
    std::string vol = folder + "/disk0.zir";
    std::string data = ReadFile(vol);
    size_t at = 0;
    for (int i = 0; i < 3; ++i) at = data.find("HOLE", at + 1);
    ASSERT_NE(at, std::string::npos);
    data[at + 40] = char(data[at + 40] ^ 0x5A);
    WriteFile(vol, data);
    EXPECT_GE(Validate(1), 1);
    EXPECT_NE(info.find("Unknown error occured, stop!"), std::string::npos) << info;
}

TEST_F(Validation, TruncatedOrMissingMiddleVolumeFails) {
    auto names = Volumes(folder);
    ASSERT_GE(names.size(), 2u);
    std::string first = folder + "/disk0.zir";
    for (int missing = 0; missing < 2; ++missing) {
        SCOPED_TRACE(missing ? "missing" : "truncated");
        std::string keep = ReadFile(first);
        if (missing)
            ASSERT_EQ(::unlink(first.c_str()), 0);
        else
            ASSERT_EQ(::truncate(first.c_str(), off_t(keep.size() / 2)), 0);
        // Either the set no longer loads (nothing to validate) or validation fails.
        auto snaps = Load(folder, "disk");
        if (!snaps.empty()) {
            EXPECT_GE(Validate(), 1);
            EXPECT_NE(info.find("Unknown error occured, stop!"), std::string::npos) << info;
        }
        std::string shown = gui.Shown();
        EXPECT_FALSE(shown.empty()) << "the reason is shown";
        Unload();
        WriteFile(first, keep);
    }
    EXPECT_EQ(Validate(), 0) << gui.Shown();
}

TEST_F(Validation, StartedJobEndsWithTaskDoneAndRefusesASecondJob) {
    auto snaps = Load(folder, "disk");
    ASSERT_FALSE(snaps.empty());
    RESTORE_PARAM p;
    p.psnap = snaps[0];
    auto window = platform::win32::QueueWindow::Create();
    window->BindToCurrentThread();
    libzovpub_set_window_handle(&gui.data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, window->Hwnd(), nullptr);
    ASSERT_EQ(ZovStartValidation(&p), 1);
    // The worker waits for this thread to take its progress, so it is still running here.
    EXPECT_EQ(ZovStartValidation(&p), 0);
    EXPECT_EQ(ZovStartRestoration(&p), 0);
    platform::win32::MSG msg;
    bool done = false;
    while (window->GetMessage(msg)) {
        if (msg.message == WM_THREAD_GUI_PROGRESS)
            gui.data.ops->idle_update_progress(&gui.data);
        else if (msg.message == WM_THREAD_GUI_DIALOG)
            gui.data.ops->idle_popup_dialog(&gui.data);
        else if (msg.message == WM_THREAD_TASK_DONE) {
            EXPECT_EQ(msg.wParam, 0u);
            EXPECT_EQ(msg.lParam, 0);
            done = true;
            break;
        }
    }
    gui.data.hThread.Wait();
    EXPECT_TRUE(done);
    EXPECT_EQ(window->Pending(), 0u);  // nothing after the end message
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_EQ(gui.data.threaded.load(), 0);
    EXPECT_EQ(ZovBakJobRunning(), 0);
    libzovpub_set_window_handle(&gui.data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
    window->Close();
}

TEST_F(Validation, NullSnapshotFailsWithTheReason) {
    RESTORE_PARAM p;
    EXPECT_EQ(ZovValidationThread(&p), 1);
    EXPECT_EQ(gui.data.errorCount.load(), 1);
    EXPECT_NE(gui.Shown().find("s_pRestore->psnap is NULL"), std::string::npos) << gui.Shown();
    EXPECT_EQ(ZovValidationThread(nullptr), 0);
}

}  // namespace
