// A real file backup running on its own thread reports through CZovGuiNotify: every handler runs on
// the GUI thread, in order, and ends with Finished.
#include "ui_fixture.h"

#include <QApplication>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/win32/text.h"
#include "zovfile/selection.h"
#include "zovui/notify.h"

using namespace zovui_test;
namespace fs = std::filesystem;

namespace {

class NotifyTest : public UiTest {};

// The backup runs on a worker thread over a small temporary tree, with the drive table pointing C:
// at it. This thread processes events meanwhile, and each handler records its call and checks
// which thread it is on.
TEST_F(NotifyTest, EngineCallsArriveOnTheGuiThreadInOrder) {
    std::string root = (fs::temp_directory_path() / "zovui-notify-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so root holds the real directory name from here
    // on.
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    fs::create_directories(root + "/c/data");
    fs::create_directories(root + "/arc");
    for (int i = 0; i < 20; ++i)
        std::ofstream(root + "/c/data/f" + std::to_string(i)) << std::string(5000, 'x');
    std::ofstream(root + "/drives") << "C: " << root << "/c\n";
    const char* old = std::getenv("ZOV_DRIVE_TABLE");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string oldTable = old ? old : "";
    ::setenv("ZOV_DRIVE_TABLE", (root + "/drives").c_str(), 1);
    // The selection is a root node with one child, the drive C:, and no nodes below it.
    ZovSelNode sel;
    ZovSelNode c;
    c.tag = u"d";
    c.name = u"C:\\";
    sel.children.push_back(c);
    std::ofstream(root + "/sel.xml", std::ios::binary) << ZovSaveSelection(sel);

    CZovGuiNotify notify;
    std::vector<std::string> calls;
    bool offThread = false;
    int finished = -1;
    const auto gui = std::this_thread::get_id();
    notify.onReport = [&](UINT kind, const WString&) {
        offThread |= std::this_thread::get_id() != gui;
        calls.push_back("report" + std::to_string(kind));
        return UINT(0);
    };
    notify.onProgress = [&](DWORD, DWORD) {
        offThread |= std::this_thread::get_id() != gui;
        // Progress calls in a row are recorded as one entry, since their number may vary from run
        // to run.
        if (calls.empty() || calls.back() != "progress")
            calls.push_back("progress");
    };
    notify.onFinished = [&](int r) {
        offThread |= std::this_thread::get_id() != gui;
        calls.push_back("finished");
        finished = r;
    };
    // WORK_PARAM is given raw pointers into these strings, so they must stay alive until the
    // worker has been joined.
    const WString folder = platform::win32::FromUtf8(root + "/arc"),
                  selection = platform::win32::FromUtf8(root + "/sel.xml");
    // The loop below waits for both done and finished. The worker may end while its last call is
    // still waiting for this thread, so done alone would not prove that onFinished has run.
    std::atomic<bool> done{false};
    std::thread job([&] {
        // The work is created, run and destroyed on the worker, and done is set only after that.
        IZovWork* w = ZovCreateWork(ZOV_WORK_BACKUP);
        WORK_PARAM p;
        p.folder = folder.c_str();
        p.name = u"B";
        p.selection = selection.c_str();
        p.volumeSize = 1ull << 30;
        w->Start(&p, &notify, FALSE);
        ZovDestroyWork(w);
        done = true;
    });
    while (!done || finished == -1) QApplication::processEvents(QEventLoop::AllEvents, 10);
    job.join();
    EXPECT_FALSE(offThread);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "finished");
    // Together with the check above, this means that finished came exactly once and that nothing
    // was recorded after it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finished"), 1);
    EXPECT_NE(finished, 0);
    // The variable belongs to the whole process, so it is put back for later tests. One that was
    // empty before is treated like one that was not set.
    if (oldTable.empty())
        ::unsetenv("ZOV_DRIVE_TABLE");
    else
        ::setenv("ZOV_DRIVE_TABLE", oldTable.c_str(), 1);
    fs::remove_all(root);
}

}  // namespace
