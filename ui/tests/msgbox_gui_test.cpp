// The message box and the small dialogs, answered by the test through their real buttons.
#include "ui_fixture.h"

#include <QApplication>
#include <QLineEdit>

#include <thread>

#include "platform/win32/error.h"
#include "zovpub/errors.h"
#include "zovui/msgbox.h"

using namespace platform::mfc;
using namespace zovui_test;
using platform::mfc::testing::WhenModalUp;

namespace {

class MsgBoxTest : public UiTest {};

// The cast gives null when the active modal window is not a CZovDialog.
CZovDialog* Modal() {
    return dynamic_cast<CZovDialog*>(CWnd::FromWidget(QApplication::activeModalWidget()));
}

// Holds copies of what the dialog showed, so the test can compare them after the call that opened
// the dialog has returned.
struct Seen {
    WString title;
    std::vector<std::pair<UINT, WString>> buttons;  // visible buttons: id, text
    WString text;
};

// A button counts unless it was hidden itself. isHidden is used because isVisible would also be
// false while a parent is not yet shown. A dialog without control 3111 leaves the text empty.
Seen Inspect(CZovDialog* d) {
    Seen s;
    s.title = d->GetWindowText();
    for (CWnd* c : d->GetChildren()) {
        if (dynamic_cast<CZovBtn*>(c) && !c->GetWidget()->isHidden())
            s.buttons.emplace_back(c->GetDlgCtrlID(), c->GetWindowText());
    }
    // Sorting by id makes the result independent of the order in which the children were created.
    std::sort(s.buttons.begin(), s.buttons.end());
    if (CWnd* t = d->GetDlgItem(3111))
        s.text = t->GetWindowText();
    return s;
}

// The dialog must have a control with this id. A real mouse click is sent, so the button's own
// handling is tested too.
void Click(CZovDialog* d, UINT id) {
    QTest::mouseClick(d->GetDlgItem(id)->GetWidget(), Qt::LeftButton);
}

// The answer is arranged before each box is opened, because ZovMsgBox does not return until the
// box has been answered.
TEST_F(MsgBoxTest, KindTable) {
    using B = std::vector<std::pair<UINT, WString>>;
    // Kind 3 is listed twice to cover both answers. Closing a kind 4 box gives 2, the same as
    // Cancel, and the unlisted kind 9 looks like Information.
    const struct {
        UINT kind;
        const char16_t* title;
        B buttons;
        UINT press;  // 0: the close button
        UINT result;
    } cases[] = {
        {0, u"Error", B{{1, u"Ok"}}, 1, 1},
        {1, u"Warning", B{{1, u"Ok"}}, 1, 1},
        {2, u"Information", B{{1, u"Ok"}}, 1, 1},
        {3, u"Confirmation", B{{1, u"Ok"}, {2, u"Cancel"}}, 2, 2},
        {3, u"Confirmation", B{{1, u"Ok"}, {2, u"Cancel"}}, 1, 1},
        {4, u"Confirmation", B{{2, u"Cancel"}, {4, u"Retry"}, {5, u"Ignore"}}, 4, 4},
        {4, u"Confirmation", B{{2, u"Cancel"}, {4, u"Retry"}, {5, u"Ignore"}}, 5, 5},
        {4, u"Confirmation", B{{2, u"Cancel"}, {4, u"Retry"}, {5, u"Ignore"}}, 0, 2},
        {9, u"Information", B{{1, u"Ok"}}, 1, 1},
    };
    for (const auto& c : cases) {
        Seen seen;
        WhenModalUp([&](QWidget*) {
            CZovDialog* d = Modal();
            ASSERT_NE(d, nullptr);
            seen = Inspect(d);
            if (c.press)
                Click(d, c.press);
            else
                QTest::mouseClick(&d->m_btnClose, Qt::LeftButton, {}, QPoint(20, 8));
        });
        EXPECT_EQ(ZovMsgBox(u"Something happened.", c.kind), c.result) << c.kind;
        EXPECT_EQ(seen.title, c.title) << c.kind;
        EXPECT_EQ(seen.buttons, c.buttons) << c.kind;
        EXPECT_EQ(seen.text, u"Something happened.");
    }
}

TEST_F(MsgBoxTest, LastErrorIsAppended) {
    Seen seen;
    WhenModalUp([&](QWidget*) {
        seen = Inspect(Modal());
        Click(Modal(), 1);
    });
    // The error code is set right before the call, after the callback is in place, so that nothing
    // in between can replace it.
    platform::win32::SetLastError(2);  // ERROR_FILE_NOT_FOUND, as a failed open leaves it
    EXPECT_EQ(ZovMsgBox(u"Cannot open the file.", 5), 1u);
    EXPECT_EQ(seen.title, u"Error");
    EXPECT_EQ(seen.text, u"Cannot open the file.\r\nError: " + ZovFormatMessage(2));
}

// With the text first, the string is shown as it is, percent signs included. With the kind first,
// the string is a format: 3u fills %u, and the inserted "%n" is not read as a format again.
TEST_F(MsgBoxTest, PercentInTextIsShownAndFormatIsTyped) {
    Seen a, b;
    WhenModalUp([&](QWidget*) {
        a = Inspect(Modal());
        Click(Modal(), 1);
    });
    ZovMsgBox(u"100% done %s %d", 2);
    WhenModalUp([&](QWidget*) {
        b = Inspect(Modal());
        Click(Modal(), 1);
    });
    ZovMsgBox(2, u"disk%u: %s", 3u, WString(u"%n"));
    EXPECT_EQ(a.text, u"100% done %s %d");
    EXPECT_EQ(b.text, u"disk3: %n");
}

// The worker waits inside ZovMsgBox while this thread keeps processing events, without which the
// box could not appear here. A result of 0 means no answer yet, and it is atomic because one
// thread writes it while the other polls it.
TEST_F(MsgBoxTest, AskedFromAWorkerShowsOnTheGuiThread) {
    std::thread::id shownOn;
    std::atomic<UINT> result{0};
    WhenModalUp([&](QWidget*) {
        shownOn = std::this_thread::get_id();
        Click(Modal(), 2);
    });
    std::thread worker([&] { result = ZovMsgBox(u"From the worker", 3); });
    while (result == 0) QApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    EXPECT_EQ(result.load(), 2u);
    EXPECT_EQ(shownOn, std::this_thread::get_id());
}

TEST_F(MsgBoxTest, NameDialogTrimsAndKeepsOkDisabledForBlanks) {
    WString name = u"   ";
    // Starts as true, so the test fails if the check in the timer never runs.
    bool okWhileBlank = true;
    WhenModalUp([&](QWidget*) {
        CZovDialog* d = Modal();
        // The 30 ms delays let the dialog settle before OK is examined and let it react to the new
        // text before OK is clicked. The pointer d is captured by value because the outer callback
        // has returned by the time the timer fires.
        QTimer::singleShot(30, [&, d] {
            okWhileBlank = d->GetDlgItem(IDOK)->IsWindowEnabled();
            auto* edit = static_cast<QLineEdit*>(d->GetDlgItem(1026)->GetWidget());
            edit->setText("  abc  ");
            QTimer::singleShot(30, [d] { Click(d, IDOK); });
        });
    });
    EXPECT_TRUE(ZovGetNameDlg(u"Rename", name));
    EXPECT_FALSE(okWhileBlank);
    EXPECT_EQ(name, u"abc");
}

TEST_F(MsgBoxTest, PromptListsEveryString) {
    int count = 0, extent = 0;
    WString title;
    WhenModalUp([&](QWidget*) {
        CZovDialog* d = Modal();
        auto* list = dynamic_cast<CFlatListBox*>(d->GetDlgItem(1029));
        count = list->GetCount();
        extent = list->GetHorizontalExtent();
        title = d->GetWindowText();
        Click(d, IDOK);
    });
    EXPECT_TRUE(ZovPromptDlg(u"These files are in use:", {u"a.txt", u"a much longer file name.txt"}));
    EXPECT_EQ(count, 2);
    // The extent must exceed the width of the first, short string, so it has to take the longer
    // second one into account.
    EXPECT_GT(extent, QFontMetrics(zovui::DefaultGuiFont()).horizontalAdvance("a.txt"));
    EXPECT_EQ(title, u"Warning");
}

TEST_F(MsgBoxTest, BackupChoice) {
    // Radio 3008 gives TRUE and 3007 gives FALSE. The 0 stands for no radio at all: the dialog is
    // cancelled, which also gives FALSE.
    for (auto [radio, want] : {std::pair{3008u, TRUE}, std::pair{3007u, FALSE}, std::pair{0u, FALSE}}) {
        // The binding is copied into a named capture because C++17 does not let a lambda capture a
        // structured binding directly.
        WhenModalUp([&, radio = radio](QWidget*) {
            CZovDialog* d = Modal();
            if (radio == 0) {
                Click(d, IDCANCEL);
                return;
            }
            // Only a press is sent, with no release, so the choice has to change on the press
            // itself.
            QTest::mousePress(d->GetDlgItem(radio)->GetWidget(), Qt::LeftButton);
            Click(d, IDOK);
        });
        EXPECT_EQ(ZovBackupSelDlg(), want) << radio;
    }
}

TEST_F(MsgBoxTest, SecondAboutRaisesTheFirst) {
    // Starts at -1, so a callback that never ran cannot pass for "no new window".
    int nested = -1;
    WString rights;
    WhenModalUp([&](QWidget*) {
        CZovDialog* first = Modal();
        rights = first->GetDlgItem(1008)->GetWindowText();
        // Visible top-level windows are counted before and after the second call, and an equal
        // count shows that no other box was opened.
        int before = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                ++before;
        ZovAbout();  // returns at once: the open box is only raised
        int after = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                ++after;
        nested = after - before;
        Click(first, IDOK);
    });
    ZovAbout();
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(rights, WString(g_zovUIStrings[1].text));
}

}  // namespace
