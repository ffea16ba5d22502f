// The dialog splitter: pane ids, the active pane by focus, hidden rows that come back, and what the
// panes send reaching the dialog.
#include "ui_fixture.h"

#include "platform/mfc/controls.h"
#include "platform/mfc/tree.h"
#include "zovui/splitter.h"

using namespace platform::mfc;
using namespace zovui_test;

namespace {

class SplitterTest : public UiTest {};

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
    EXPECT_FALSE(CFlatSplitter().CreateStatic(&host, 2, 2));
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
