// Window handles, messages across threads, dialogs from templates, key routing and idle update.
#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <thread>

#include "platform/mfc/dialog.h"
#include "platform/mfc/testing/qt_app.h"
#include "platform/win32/error.h"

using namespace platform::mfc;
using platform::mfc::testing::Pump;
using platform::mfc::testing::TestApp;
using platform::mfc::testing::WhenModal;
namespace w32 = platform::win32;

namespace {

// Checks the window layer against a live Qt event loop: messages from worker threads, modal
// dialogs built from a template, and a control replaced by subclassing. The suite setup registers
// one template under kDlg, and TestDialog opens it by that id. Modal tests queue their steps with
// WhenModal before DoModal blocks, keep what they see in locals or in the dialog, and compare it
// after the loop has returned. Messages from a worker wait until the main thread processes events,
// through Pump or a loop of its own.
constexpr UINT kDlg = 950;
constexpr UINT kEdit = 1001, kCheck = 1002, kRadio1 = 1003, kRadio2 = 1004, kRadio3 = 1005, kAfter = 1006;

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        TestApp();
        DLGTEMPLATE t;
        t.id = kDlg;
        t.cx = 240;
        t.cy = 160;
        // Item order decides the radio groups: WS_GROUP on kRadio1 opens one that runs to the item
        // before kAfter, where the next WS_GROUP starts another. The check box lies inside the
        // first group, so kRadio3 has position 3 in it, not 2.
        t.items = {
            {kEdit, CtlKind::Edit, 10, 10, 100, 20, u"text", WS_TABSTOP},
            {kRadio1, CtlKind::Radio, 10, 40, 80, 16, u"One", WS_GROUP},
            {kRadio2, CtlKind::Radio, 10, 60, 80, 16, u"Two"},
            {kCheck, CtlKind::CheckBox, 10, 80, 80, 16, u"Box"},
            {kRadio3, CtlKind::Radio, 10, 100, 80, 16, u"Three"},
            {kAfter, CtlKind::Radio, 120, 40, 80, 16, u"Other", WS_GROUP},
            {IDOK, CtlKind::DefButton, 70, 130, 75, 23, u"OK"},
            {IDCANCEL, CtlKind::Button, 155, 130, 75, 23, u"Cancel"},
        };
        RegisterDialogTemplate(u"mfc-test", t);
        SetAppResourceModule(u"mfc-test");
    }
};

// Keeps each message it gets and the thread that handled it last. The answer w + 1 tells a handled
// message from a sender released with 0.
class Receiver : public CGenericWnd {
public:
    Receiver() {
        MapMessage(WM_USER + 7, [this](WPARAM w, LPARAM l) {
            got.push_back({w, l});
            thread = std::this_thread::get_id();
            return LRESULT(w + 1);
        });
    }
    std::vector<std::pair<WPARAM, LPARAM>> got;
    std::thread::id thread;
};

TEST_F(WindowTest, WorkerPostsReachTheGuiThreadInOrder) {
    Receiver r;
    HWND h = r.GetSafeHwnd();
    std::thread worker([h] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(w32::PostMessage(h, WM_USER + 7, WPARAM(i), LPARAM(-i)));
    });
    worker.join();
    Pump();
    ASSERT_EQ(r.got.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(r.got[size_t(i)], (std::pair<WPARAM, LPARAM>(WPARAM(i), LPARAM(-i))));
    EXPECT_EQ(r.thread, std::this_thread::get_id());
}

TEST_F(WindowTest, SendFromWorkerWaitsForTheAnswer) {
    Receiver r;
    HWND h = r.GetSafeHwnd();
    std::atomic<LRESULT> answer{0};
    std::atomic<bool> done{false};
    // SendMessage holds the worker until the main thread has handled the message, so the main
    // thread must go on processing events; joining first would leave both waiting. With w = 41 the
    // answer is 42.
    std::thread worker([&] {
        answer = w32::SendMessage(h, WM_USER + 7, 41, 0);
        done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(answer.load(), 42);
}

TEST_F(WindowTest, MessagesToAWindowThatIsGoneFailCleanly) {
    auto* r = new Receiver;
    HWND h = r->GetSafeHwnd();
    // Queued while the window lives, handled after it is gone: dropped.
    EXPECT_TRUE(w32::PostMessage(h, WM_USER + 7, 1, 0));
    std::atomic<LRESULT> sent{-1};
    std::thread sender([&] { sent = w32::SendMessage(h, WM_USER + 7, 5, 0); });
    // The main thread processes no events while it sleeps, so neither message can reach the
    // handler before the delete. A handled send would have answered 6 (5 + 1).
    while (w32::IsWindow(h) && sent == -1) {
        // Give the sender time to queue, then destroy before the GUI thread handles it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
    }
    delete r;
    Pump();
    sender.join();
    EXPECT_EQ(sent.load(), 0);  // released with 0, not left waiting
    EXPECT_FALSE(w32::PostMessage(h, WM_USER + 7, 1, 0));
    EXPECT_EQ(w32::GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(CWnd::FromHandle(h), nullptr);
}

TEST_F(WindowTest, TextMessagesCarryTheirOwnCopy) {
    CStatic label;
    HWND h = label.GetSafeHwnd();
    {
        WString temp = u"from a worker";
        std::thread t([&] { w32::PostMessage(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(temp.c_str())); });
        t.join();
        // The new content is also 13 characters long, so it goes over the old text in the same
        // buffer; a message that kept only the pointer would not show the original text.
        temp.assign(temp.size(), u'x');  // the queued message must not see this
    }
    Pump();
    EXPECT_EQ(label.GetWindowText(), u"from a worker");
}

class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(kDlg) {
        MapUpdateCommandUI(IDOK, [this](CCmdUI* ui) { ui->Enable(allowOk); });
        MapCommand(kCheck, [this] { ++checkClicks; });
    }
    // One function serves both directions: at start the members fill the controls, and
    // UpdateData(TRUE) or OK reads the controls back into the members.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Text(dx, kEdit, text);
        DDX_Radio(dx, kRadio1, radio);
        DDX_Check(dx, kCheck, check);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // The modal loop sends this when it goes idle; running the update handlers here is what
        // carries allowOk over to the OK button.
        MapMessage(WM_KICKIDLE, [this](WPARAM, LPARAM) {
            UpdateDialogControls(this, FALSE);
            return LRESULT(0);
        });
        return TRUE;
    }
    WString text = u"initial";
    // Position of the checked button in the group that kRadio1 opens, not a control id: 1 is
    // kRadio2.
    int radio = 1;
    int check = 0;
    bool allowOk = true;
    int checkClicks = 0;
};

TEST_F(WindowTest, EnterIsOkEscIsCancelWithDataExchange) {
    {
        TestDialog d;
        WhenModal([&] {
            auto* edit = d.GetDlgItem(kEdit)->GetWidget();
            static_cast<QLineEdit*>(edit)->setText("typed");
            QTest::keyClick(edit, Qt::Key_Return);
        });
        EXPECT_EQ(d.DoModal(), IDOK);
        EXPECT_EQ(d.text, u"typed");
        EXPECT_EQ(d.radio, 1);
    }
    {
        TestDialog d;
        WhenModal([&] {
            static_cast<QLineEdit*>(d.GetDlgItem(kEdit)->GetWidget())->setText("dropped");
            QTest::keyClick(d.GetDlgItem(kEdit)->GetWidget(), Qt::Key_Escape);
        });
        // Escape closes without reading the controls back, so the text set in the edit does not
        // reach the member.
        EXPECT_EQ(d.DoModal(), IDCANCEL);
        EXPECT_EQ(d.text, u"initial");
    }
}

TEST_F(WindowTest, IdleUpdateRunsCommandUiHandlers) {
    TestDialog d;
    // Both start at the opposite of what is expected, so a step that never ran fails the test.
    bool before = false, after = true;
    WhenModal([&] {
        before = d.GetDlgItem(IDOK)->IsWindowEnabled();
        d.allowOk = false;
        // Back in the modal loop, which goes idle before the timer fires.
        QTimer::singleShot(30, [&] {
            after = d.GetDlgItem(IDOK)->IsWindowEnabled();
            d.EndDialog(IDCANCEL);
        });
    });
    d.DoModal();
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
}

// Radio buttons uncheck only the radio buttons of their own group.
TEST_F(WindowTest, RadioGroupsAndCommands) {
    TestDialog d;
    int radio = -2, check = -1, other = -1, clicks = 0;
    WhenModal([&] {
        QTest::mouseClick(d.GetDlgItem(kAfter)->GetWidget(), Qt::LeftButton);
        QTest::mouseClick(d.GetDlgItem(kCheck)->GetWidget(), Qt::LeftButton);
        QTest::mouseClick(d.GetDlgItem(kRadio3)->GetWidget(), Qt::LeftButton);
        d.UpdateData(TRUE);
        radio = d.radio;
        check = d.check;
        other = int(d.GetDlgItem(kAfter)->SendMessage(BM_GETCHECK));
        clicks = d.checkClicks;
        d.EndDialog(IDCANCEL);
    });
    d.DoModal();
    EXPECT_EQ(radio, 3);  // the check box counts as a member of the group's order
    EXPECT_EQ(check, 1);
    EXPECT_EQ(other, 1);  // another group is untouched
    EXPECT_EQ(clicks, 1);
}

TEST_F(WindowTest, SubclassTakesThePlaceOfTheTemplateControl) {
    TestDialog d;
    ASSERT_TRUE(d.Create(kDlg, nullptr));
    CWnd* old = d.GetDlgItem(kEdit);
    const CRect r = old->GetRectInParent();
    const int order = old->m_nOrder;
    CEdit mine;
    ASSERT_TRUE(mine.SubclassDlgItem(kEdit, &d));
    EXPECT_EQ(d.GetDlgItem(kEdit), &mine);
    EXPECT_EQ(mine.GetRectInParent(), r);
    EXPECT_EQ(mine.GetWindowText(), u"initial");  // set by the data exchange at start
    EXPECT_EQ(mine.m_nOrder, order);
    EXPECT_EQ(d.GetChildren().front(), &mine);
    // mine is a local with a lifetime of its own, so it leaves the dialog's children before either
    // of them is destroyed.
    mine.setParent(nullptr);
}

}  // namespace
