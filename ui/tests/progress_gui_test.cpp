// The core library's progress record driving real controls: a worker reports through the record, the
// owner window shows the numbers and texts on the GUI thread and answers the worker's question through
// the message-box hook the UI library installs.
#include "ui_fixture.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "zovpub/thread_gui.h"
#include "zovui/flat.h"
#include "zovui/resize.h"

using namespace platform::mfc;
using namespace zovui_test;

namespace {

// Runs a worker on a second thread while the test thread pumps Qt events, then compares the
// controls with what was reported. The worker's calls arrive in Owner as two messages, whose
// handlers go back through the record's ops table to update the controls or put up the box. A
// timer presses No there, and that choice returns to the worker as the result of ZovThrowDlg. The
// record gets its window handles before the thread starts.
class Owner : public CGenericWnd {
public:
    explicit Owner(THREAD_GUI_DATA* d) : data(d) {
        MapMessage(WM_THREAD_GUI_PROGRESS, [this](WPARAM, LPARAM) {
            data->ops->idle_update_progress(data);
            ++progressPosts;
            return LRESULT(0);
        });
        MapMessage(WM_THREAD_GUI_DIALOG, [this](WPARAM, LPARAM) {
            data->ops->idle_popup_dialog(data);
            return LRESULT(0);
        });
    }
    THREAD_GUI_DATA* data;
    int progressPosts = 0;
};

THREAD_GUI_DATA* g_data = nullptr;
// Atomic because the worker stores the answer and the test thread loads it.
std::atomic<DWORD> g_answer{0};

DWORD Worker(LPVOID p) {
    auto* d = static_cast<THREAD_GUI_DATA*>(p);
    d->threaded = 1;
    d->ops->set_progress_total(d, 100);
    d->ops->set_sub_progress_total(d, 100, 1.0);
    d->ops->set_prompt_message(d, u"Backing up partition 1");
    d->ops->append_message_to_info_box(d, u"Started.\n");
    // Four steps of 25 fill the sub-total of 100, and its weight of 1.0 makes that the whole
    // total, hence the 100 and "100 %" expected below.
    for (int i = 0; i < 4; ++i) d->ops->sub_progress_update(d, 25);
    // The text is passed as an argument because, used as the format itself, its "% o" would be
    // read as a conversion.
    g_answer = ZovThrowDlg(d, 6, 6, u"%s", WString(u"Replace 100% of the image?"));
    d->threaded = 0;
    return 0;
}

class ProgressTest : public UiTest {};

TEST_F(ProgressTest, WorkerReportsThroughTheRecordOntoRealControls) {
    THREAD_GUI_DATA data;
    ASSERT_TRUE(libzovpub_init_thread_gui_data(&data));
    g_data = &data;
    Owner owner(&data);
    owner.resize(400, 200);
    CStatic prompt, percent;
    CProgressBar bar;
    CFlatRichEdit info;
    prompt.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 10, 300, 26), &owner, 1);
    percent.CreateChild(WS_CHILD | WS_VISIBLE, CRect(310, 10, 390, 26), &owner, 2);
    bar.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 40, 390, 60), &owner, 3);
    info.CreateChild(WS_CHILD | WS_VISIBLE, CRect(10, 70, 390, 190), &owner, 4);
    owner.show();
    libzovpub_set_window_handle(&data, prompt.GetSafeHwnd(), nullptr, nullptr, bar.GetSafeHwnd(), nullptr,
                                percent.GetSafeHwnd(), nullptr, nullptr, owner.GetSafeHwnd(),
                                info.GetSafeHwnd());
    WString question;
    bool answeredOnGui = false;
    QTimer watch;
    // While a modal box runs its own event loop the pumping loop below stands still, but this
    // timer still fires and can press the button.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            question = FromQ(box->text());
            answeredOnGui = true;
            for (QAbstractButton* b : box->buttons())
                if (box->standardButton(b) == QMessageBox::No)
                    b->click();
        }
    });
    watch.start(5);
    // The loop after this polls with Wait(0), since a blocking wait would stop the messages and
    // leave the worker waiting for its answer.
    ASSERT_TRUE(libzovpub_start_thread(&data, Worker));
    while (data.hThread.Wait(0) != WAIT_OBJECT_0) QApplication::processEvents(QEventLoop::AllEvents, 10);
    watch.stop();
    EXPECT_EQ(bar.GetPos(), 100);
    EXPECT_EQ(percent.GetWindowText(), u"100 %");
    EXPECT_EQ(prompt.GetWindowText(), u"Backing up partition 1");
    EXPECT_EQ(info.toPlainText(), QString("Started.\n"));
    EXPECT_GE(owner.progressPosts, 4);
    EXPECT_TRUE(answeredOnGui);
    EXPECT_EQ(question, u"Replace 100% of the image?");
    EXPECT_EQ(g_answer.load(), ZOV_ANSWER_NO);
    // The controls are declared after the record and so die before it; clearing the handles keeps
    // it from pointing at them.
    libzovpub_set_window_handle(&data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    libzovpub_destory_thread_gui_data(&data);
}

}  // namespace
