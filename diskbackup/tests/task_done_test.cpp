// The end of a job as its owner window sees it: progress posts answered on the window's thread, then
// WM_THREAD_TASK_DONE as the last message, with the first volume or -1.
#include "backup_fixture.h"

#include "zovpub/startup_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace bt;

namespace {

struct Seen {
    std::vector<UINT> messages;
    WPARAM done = 0;
};

// Runs a backup on the worker thread while this thread pumps the owner window.
Seen RunWithOwner(Gui& gui, DISK_BACKUP_PARAM& p, _DISK_INFOMATION* d) {
    Seen seen;
    auto window = platform::win32::QueueWindow::Create();
    window->BindToCurrentThread();
    libzovpub_set_window_handle(&gui.data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, window->Hwnd(), nullptr);
    EXPECT_EQ(ZovStartBackup(&p, d), 1);
    platform::win32::MSG msg;
    while (window->GetMessage(msg)) {
        seen.messages.push_back(msg.message);
        if (msg.message == WM_THREAD_GUI_PROGRESS)
            gui.data.ops->idle_update_progress(&gui.data);
        else if (msg.message == WM_THREAD_GUI_DIALOG)
            gui.data.ops->idle_popup_dialog(&gui.data);
        else if (msg.message == WM_THREAD_TASK_DONE) {
            seen.done = msg.wParam;
            break;
        }
    }
    gui.data.hThread.Wait();
    EXPECT_EQ(window->Pending(), 0u);  // nothing after the end message
    window->Close();
    return seen;
}

TEST(TaskDone, PostedLastWithTheFirstVolumeOrMinusOne) {
    SmallPools(4, 2);
    TempDir dir;
    std::string image = dir.File("disk.img"), folder = dir.File("out"), error;
    ASSERT_TRUE(MakeDisk(image, 2048 + 4096 + 2048, false, {Part(2048, 4096, "83")}, error)) << error;
    ::mkdir(folder.c_str(), 0755);
    WriteFile(folder + "/img4.zir", "older");
    Gui gui;
    _DISK_INFOMATION* d = OpenModel(image);
    ASSERT_NE(d, nullptr);

    DISK_BACKUP_PARAM ok = Param(folder, "img");
    Seen a = RunWithOwner(gui, ok, d);
    EXPECT_EQ(a.done, WPARAM(5));
    EXPECT_EQ(ok.first_volume, 5);
    EXPECT_EQ(gui.data.errorCount.load(), 0) << gui.Shown();
    EXPECT_GT(std::count(a.messages.begin(), a.messages.end(), WM_THREAD_GUI_PROGRESS), 3);
    EXPECT_EQ(gui.data.threaded.load(), 0);

    DISK_BACKUP_PARAM bad = Param(folder, "img");
    Seen b;
    {
        zovbak::testing::PartitionFaults faults;
        faults.fail_read_at = 0;
        zovbak::testing::FaultyPartition faulty(zov_disk_next_partition(d, nullptr), faults);
        b = RunWithOwner(gui, bad, d);
    }
    EXPECT_EQ(b.done, WPARAM(-1));
    EXPECT_EQ(gui.data.errorCount.load(), 1);
    zov_destroy_all_disks(d);
}

}  // namespace
