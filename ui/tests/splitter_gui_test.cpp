// The dialog splitter: pane ids, the active pane by focus, hidden rows that come back, and what the
// panes send reaching the dialog.
#include "ui_fixture.h"

#include "platform/mfc/controls.h"
#include "platform/mfc/docview.h"
#include "platform/mfc/tree.h"
#include "zovui/splitter.h"

#include <QMouseEvent>

using namespace platform::mfc;
using namespace zovui_test;

namespace {

class SplitterTest : public UiTest {};

// A dialog stand-in that keeps the commands it gets.
class CommandHost : public CGenericWnd {
public:
    CommandHost(int cx, int cy) {
        resize(cx, cy);
        MapMessage(WM_COMMAND, [this](WPARAM w, LPARAM) {
            commands.push_back(w);
            return LRESULT(0);
        });
    }
    std::vector<WPARAM> commands;
};

// A view that counts its updates.
class CountView : public CGenericWnd, public CView {
public:
    void OnUpdate(CView*, LPARAM hint, void*) override {
        ++updates;
        lastHint = hint;
    }
    int updates = 0;
    LPARAM lastHint = 0;
};

class OtherView : public CountView {};

void Mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void Drag(QWidget* w, QPoint from, QPoint to) {
    Mouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton);
    Mouse(w, QEvent::MouseMove, to, Qt::LeftButton);
    Mouse(w, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

QRect Geometry(CWnd* w) {
    return w ? w->GetWidget()->geometry() : QRect();
}

// A 2 x 2 grid: views made in the panes share a document, columns line up across rows, dragging a bar
// or the crossing moves every pane beside it, and a hidden column comes back where it was.
TEST_F(SplitterTest, GridOfViewsWithADocument) {
    CommandHost host(400, 300);
    std::vector<WPARAM>& commands = host.commands;
    CDocument doc;
    CFlatSplitter s;
    ASSERT_TRUE(s.CreateStatic(&host, 2, 2));
    s.MoveWindow(0, 0, 400, 300);
    CountView* v[2][2];
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            ASSERT_NE(v[r][c] = s.CreateView<CountView>(r, c, CSize(150, 100), &doc), nullptr);
    host.show();
    Pump();
    EXPECT_EQ(doc.GetViews().size(), 4u);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(v[r][c]->GetDocument(), &doc);
            EXPECT_EQ(v[r][c]->updates, 1) << "the initial update";
            EXPECT_EQ(v[r][c]->GetDlgCtrlID(), AFX_IDW_PANE_FIRST + UINT(16 * r + c));
            EXPECT_EQ(s.GetPane(r, c), v[r][c]);
            EXPECT_EQ(v[r][c]->GetParent(), &s);
        }
    EXPECT_EQ(Geometry(v[0][0]), QRect(0, 0, 150, 100));
    EXPECT_EQ(Geometry(v[0][1]), QRect(158, 0, 242, 100));
    EXPECT_EQ(Geometry(v[1][0]), QRect(0, 108, 150, 192));
    EXPECT_EQ(Geometry(v[1][1]), QRect(158, 108, 242, 192));
    EXPECT_EQ(s.HitTest(CPoint(154, 50)), CFlatSplitter::colBar1);
    EXPECT_EQ(s.HitTest(CPoint(50, 104)), CFlatSplitter::rowBar1);
    EXPECT_EQ(s.HitTest(CPoint(154, 104)), CFlatSplitter::intersection1);
    EXPECT_EQ(s.HitTest(CPoint(50, 50)), CFlatSplitter::noHit);

    // The bar between the columns, dragged 30 pixels right, moves both rows.
    Drag(&s, QPoint(154, 50), QPoint(184, 50));
    EXPECT_EQ(Geometry(v[0][0]).width(), 180);
    EXPECT_EQ(Geometry(v[1][0]).width(), 180);
    EXPECT_EQ(Geometry(v[1][1]).left(), 188);
    // The crossing moves both bars.
    Drag(&s, QPoint(184, 104), QPoint(164, 124));
    EXPECT_EQ(Geometry(v[0][0]), QRect(0, 0, 160, 120));
    EXPECT_EQ(Geometry(v[1][1]), QRect(168, 128, 232, 172));
    EXPECT_EQ(s.GetCapture(), nullptr);

    // Column 0 hidden: column 1 takes its ids and the whole width; shown, both come back.
    v[0][0]->setFocusPolicy(Qt::StrongFocus);
    v[0][1]->setFocusPolicy(Qt::StrongFocus);
    v[0][0]->SetFocus();
    Pump();
    s.HideColumn(0);
    Pump();
    EXPECT_EQ(s.GetColumnCount(), 1);
    EXPECT_TRUE(v[0][0]->isHidden());
    EXPECT_EQ(s.GetPane(0, 0), v[0][1]);
    EXPECT_EQ(v[1][1]->GetDlgCtrlID(), AFX_IDW_PANE_FIRST + 16);
    EXPECT_EQ(Geometry(v[0][1]), QRect(0, 0, 400, 120));
    EXPECT_EQ(s.GetActivePane(), v[0][1]);
    s.ShowColumn();
    Pump();
    EXPECT_EQ(s.GetColumnCount(), 2);
    EXPECT_EQ(Geometry(v[0][0]), QRect(0, 0, 160, 120));
    EXPECT_EQ(v[1][1]->GetDlgCtrlID(), AFX_IDW_PANE_FIRST + 17);

    // Updates reach every view but the sender's.
    doc.UpdateAllViews(v[0][0], 7);
    EXPECT_EQ(v[0][0]->updates, 1);
    EXPECT_EQ(v[1][1]->updates, 2);
    EXPECT_EQ(v[1][1]->lastHint, 7);

    // A replaced view hands its document, id and place to the new one.
    const QRect place = Geometry(v[1][1]);
    EXPECT_FALSE(s.ReplaceView<CountView>(1, 1));
    ASSERT_TRUE(s.ReplaceView<OtherView>(1, 1));
    auto* made = dynamic_cast<OtherView*>(s.GetPane(1, 1));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetDocument(), &doc);
    EXPECT_EQ(made->updates, 1);
    EXPECT_EQ(made->GetDlgCtrlID(), AFX_IDW_PANE_FIRST + 17);
    EXPECT_EQ(Geometry(made), place);
    EXPECT_EQ(doc.GetViews().size(), 4u);

    // A grid pane's command goes on to the dialog.
    made->NotifyParent(EN_CHANGE);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), MAKEWPARAM(WORD(AFX_IDW_PANE_FIRST + 17), WORD(EN_CHANGE)));
}

// A splitter that goes first deletes the views it made and leaves the panes it was given to their
// makers.
TEST_F(SplitterTest, PanesItWasGivenOutliveIt) {
    CGenericWnd host;
    CDocument doc;
    CGenericWnd given;
    {
        CFlatSplitter s;
        ASSERT_TRUE(s.CreateStatic(&host, 1, 2));
        s.SetPane(0, 0, &given, 100);
        ASSERT_NE(s.CreateView<CountView>(0, 1, CSize(), &doc), nullptr);
        EXPECT_EQ(doc.GetViews().size(), 1u);
    }
    EXPECT_EQ(given.parentWidget(), nullptr);
    EXPECT_TRUE(doc.GetViews().empty());
}

TEST_F(SplitterTest, HiddenRowComesBackWithItsSizeAndIds) {
    CGenericWnd host;
    host.resize(300, 400);
    std::vector<WPARAM> commands;
    host.MapMessage(WM_COMMAND, [&](WPARAM w, LPARAM) {
        commands.push_back(w);
        return LRESULT(0);
    });
    CFlatSplitter s;
    ASSERT_TRUE(s.CreateStatic(&host, 3, 1));
    EXPECT_FALSE(CFlatSplitter().CreateStatic(&host, 0, 1));
    EXPECT_FALSE(CFlatSplitter().CreateStatic(&host, 1, 17));
    CGenericWnd a, b, c;
    s.SetPane(0, 0, &a, 100);
    s.SetPane(1, 0, &b, 120);
    s.SetPane(2, 0, &c, 150);
    host.show();
    Pump();
    EXPECT_EQ(a.GetDlgCtrlID(), AFX_IDW_PANE_FIRST);
    EXPECT_EQ(b.GetDlgCtrlID(), AFX_IDW_PANE_FIRST + 16);
    EXPECT_EQ(c.GetDlgCtrlID(), AFX_IDW_PANE_FIRST + 32);
    const int sizeB = b.height();
    b.setFocusPolicy(Qt::StrongFocus);
    c.setFocusPolicy(Qt::StrongFocus);
    b.SetFocus();
    Pump();
    int row = -1;
    EXPECT_EQ(s.GetActivePane(&row), &b);
    EXPECT_EQ(row, 1);
    s.HideRow(1);
    Pump();
    EXPECT_EQ(s.GetRowCount(), 2);
    EXPECT_TRUE(b.isHidden());
    EXPECT_EQ(c.GetDlgCtrlID(), AFX_IDW_PANE_FIRST + 16);  // moved up one row
    EXPECT_EQ(s.GetActivePane(), &c);                      // the focus went to the next row
    s.ShowRow();
    Pump();
    EXPECT_EQ(s.GetRowCount(), 3);
    EXPECT_FALSE(b.isHidden());
    EXPECT_EQ(b.GetDlgCtrlID(), AFX_IDW_PANE_FIRST + 16);
    EXPECT_EQ(c.GetDlgCtrlID(), AFX_IDW_PANE_FIRST + 32);
    EXPECT_EQ(b.height(), sizeB);
    // A pane's command goes on to the dialog.
    a.NotifyParent(EN_CHANGE);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), MAKEWPARAM(WORD(AFX_IDW_PANE_FIRST), WORD(EN_CHANGE)));
    for (CGenericWnd* e : {&a, &b, &c}) e->setParent(nullptr);
}

TEST_F(SplitterTest, ReplaceAndSwitchViews) {
    CGenericWnd host;
    host.resize(300, 200);
    CFlatSplitter s;
    ASSERT_TRUE(s.CreateStatic(&host, 1, 2));
    CGenericWnd left, right, other;
    s.SetPane(0, 0, &left, 120);
    s.SetPane(0, 1, &right, 170);
    host.show();
    Pump();
    EXPECT_FALSE(s.ReplaceView<CGenericWnd>(0, 0));  // already of that class
    EXPECT_TRUE(s.ReplaceView<CTreeCtrl>(0, 0));
    CWnd* made = s.GetPane(0, 0);
    ASSERT_NE(dynamic_cast<CTreeCtrl*>(made), nullptr);
    EXPECT_EQ(made->GetDlgCtrlID(), AFX_IDW_PANE_FIRST);
    other.SetDlgCtrlID(4711);
    EXPECT_TRUE(s.SwitchView(0, 1, &other));
    EXPECT_EQ(s.GetPane(0, 1), &other);
    EXPECT_EQ(right.GetDlgCtrlID(), 4711u);
    EXPECT_TRUE(right.isHidden());
    EXPECT_FALSE(s.SwitchView(0, 1, &other));
    s.DeleteView(0, 1);
    EXPECT_EQ(s.GetPane(0, 1), nullptr);
    for (CGenericWnd* w : {&left, &right, &other}) w->setParent(nullptr);
}

// A tree in the first pane tells the dialog of its selection through the splitter.
TEST_F(SplitterTest, TreeSelectionReachesTheDialog) {
    CGenericWnd host;
    host.resize(300, 200);
    std::vector<std::pair<uintptr_t, UINT>> notes;
    host.MapMessage(WM_NOTIFY, [&](WPARAM, LPARAM l) {
        const auto* nm = reinterpret_cast<const NMHDR*>(l);
        notes.emplace_back(nm->idFrom, nm->code);
        return LRESULT(0);
    });
    CFlatSplitter s;
    ASSERT_TRUE(s.CreateStatic(&host, 1, 2));
    CTreeCtrl tree;
    CGenericWnd right;
    s.SetPane(0, 0, &tree, 150);
    s.SetPane(0, 1, &right, 150);
    HTREEITEM item = tree.InsertItem(u"Folder");
    tree.SelectItem(item);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), (std::pair<uintptr_t, UINT>(AFX_IDW_PANE_FIRST, TVN_SELCHANGED)));
    tree.setParent(nullptr);
    right.setParent(nullptr);
}

}  // namespace
