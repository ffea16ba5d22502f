// The check tree's states and the selection file, the shell tree over a real folder tree and the
// restore tree over a real archive made by the file backup engine from the file the tree wrote.
#include "ui_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "zovfile/selection.h"
#include "zovui/shelltree.h"

using namespace platform::mfc;
using namespace zovui_test;
namespace fs = std::filesystem;

namespace {

// A tree whose items name themselves: text, and a folder when the data is 1.
class NamedTree : public CCheckTree {
public:
    // Any nonzero item data counts as a folder, so a test that inserts items without Add must set
    // the data itself before the type matters.
    UINT GetItemType(HTREEITEM item, WString& name) override {
        name = GetItemText(item);
        return GetItemData(item) ? ITEM_FOLDER : ITEM_FILE;
    }
    // The state passed in is the one before the click, so the veto can only stop an item from
    // leaving the unchecked state. Clearing a checked or partly checked item always passes.
    BOOL OnHitCheck(HTREEITEM item, UINT state) override {
        return !(state == CHECK_UNCHECKED && GetItemText(item) == veto);
    }
    // The data decides what GetItemType reports, and the state is set explicitly so that each test
    // starts from a known unchecked item. Both need a tree on which InitTree has run.
    HTREEITEM Add(const char16_t* text, HTREEITEM parent, bool folder) {
        HTREEITEM i = InsertItem(text, -1, -1, parent);
        SetItemData(i, folder ? 1 : 0);
        SetState(i, CHECK_UNCHECKED);
        return i;
    }
    WString veto;
};

// Binary mode keeps the byte order mark and line bytes as they are on disk. A file that cannot be
// opened gives an empty string, so the caller's comparison fails instead of the read.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the expected file bytes: a little-endian byte order mark, then the low byte of each unit
// before the high one. For example, "A" (0x0041) becomes 41 00. Surrogate pairs need no special
// case because units are written one by one.
std::string Utf16(const std::u16string& s) {
    std::string out = "\xFF\xFE";
    for (char16_t c : s) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

// mkdtemp replaces the six X characters in place, so it needs the writable buffer of t. The
// pointer it returns leads into t, and the conversion to the return type copies the name before t
// is destroyed.
std::string TempDir(const char* tag) {
    std::string t = (fs::temp_directory_path() / (std::string("zovui-") + tag + "-XXXXXX")).string();
    return mkdtemp(t.data());
}

class CheckTreeTest : public UiTest {
protected:
    void SetUp() override {
        dir = TempDir("tree");
        // This must run before a test adds items: a tree that skipped it has no check states, as
        // WithoutStateImagesNothingIsWritten shows.
        tree.InitTree();
    }
    void TearDown() override { fs::remove_all(dir); }
    // Widens each byte to one unit without decoding, which is right only for ASCII paths.
    // ShellTreeTest uses W8 where a path is to be read as UTF-8.
    WString W(const std::string& s) { return WString(s.begin(), s.end()); }
    std::string dir;
    NamedTree tree;
};

TEST_F(CheckTreeTest, PropagationUpAndDown) {
    HTREEITEM root = tree.Add(u"Root", TVI_ROOT, true);
    HTREEITEM a = tree.Add(u"A", root, true);
    HTREEITEM a1 = tree.Add(u"a1", a, false);
    HTREEITEM a2 = tree.Add(u"a2", a, false);
    HTREEITEM b = tree.Add(u"B", root, true);
    HTREEITEM b1 = tree.Add(u"b1", b, false);
    struct Step {
        HTREEITEM click;
        // The numbers are the check states as GetState returns them: 1 unchecked, 2 partly
        // checked, 3 checked.
        std::vector<UINT> want;  // Root, A, a1, a2, B, b1
    };
    // The steps build on each other, so reordering them changes the expected states. The fourth
    // click, for instance, finds A checked from the step before and clears A, a1 and a2, while B
    // stays checked and so leaves Root partly checked.
    const Step steps[] = {
        {a1, {2, 2, 3, 1, 1, 1}},  // one child of an unchecked folder: partly, up to the top
        {a2, {2, 3, 3, 3, 1, 1}},  // the last unchecked child: the folder becomes checked
        {b, {3, 3, 3, 3, 3, 3}},   // checking a folder checks what lies below it
        {a, {2, 1, 1, 1, 3, 3}},
        {root, {1, 1, 1, 1, 1, 1}},  // partly checked -> unchecked, with all below
        {root, {3, 3, 3, 3, 3, 3}},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(tree.ClickCheck(s.click));
        std::vector<UINT> got;
        for (HTREEITEM i : {root, a, a1, a2, b, b1}) got.push_back(tree.GetState(i));
        // On a mismatch only the length of the clicked item's text is printed: 4 for Root, 1 for A
        // or B, 2 for a leaf.
        EXPECT_EQ(got, s.want) << FromQ(s.click->text(0)).size();
    }
}

// A descendant that refuses to be checked stays unchecked, and its folder shows partly checked.
TEST_F(CheckTreeTest, VetoIsKeptWhenAFolderIsChecked) {
    tree.veto = u"v";
    HTREEITEM a = tree.Add(u"A", TVI_ROOT, true);
    HTREEITEM x = tree.Add(u"x", a, false);
    HTREEITEM v = tree.Add(u"v", a, false);
    // A refused click returns false and must leave the state as it was.
    EXPECT_FALSE(tree.ClickCheck(v));
    EXPECT_EQ(tree.GetState(v), CHECK_UNCHECKED);
    // The click on the folder still succeeds although one descendant refuses, because A itself is
    // not vetoed. The result is a partly checked folder, which the next click clears like any
    // other partly checked one.
    EXPECT_TRUE(tree.ClickCheck(a));
    EXPECT_EQ(tree.GetState(x), CHECK_CHECKED);
    EXPECT_EQ(tree.GetState(v), CHECK_UNCHECKED);
    EXPECT_EQ(tree.GetState(a), CHECK_PARTLY);
    // Unchecking is always allowed.
    EXPECT_TRUE(tree.ClickCheck(a));
    EXPECT_EQ(tree.GetState(x), CHECK_UNCHECKED);
}

TEST_F(CheckTreeTest, ClickOnTheStateIconToggles) {
    HTREEITEM a = tree.Add(u"A", TVI_ROOT, true);
    tree.resize(300, 200);
    tree.show();
    Pump();
    const CRect icon = tree.GetStateIconRect(a);
    // An empty rectangle would send the click below to some other spot and make the state checks
    // meaningless, so the test stops here.
    ASSERT_FALSE(icon.IsRectEmpty());
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, icon.CenterPoint().ToQt());
    EXPECT_EQ(tree.GetState(a), CHECK_CHECKED);
    // A click on the text selects without toggling.
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, QPoint(icon.right + 30, icon.CenterPoint().y));
    // The second click landed 30 pixels right of the icon on the same row. Had it toggled, the
    // item would be unchecked again.
    EXPECT_EQ(tree.GetState(a), CHECK_CHECKED);
}

TEST_F(CheckTreeTest, SelectionBytes) {
    HTREEITEM docs = tree.Add(u"Docs", TVI_ROOT, true);
    HTREEITEM a = tree.Add(u"a.txt", docs, false);
    HTREEITEM b = tree.Add(u"b.txt", docs, false);
    HTREEITEM sub = tree.Add(u"Sub", docs, true);
    tree.Add(u"deep.txt", sub, false);
    // This file stays unchecked on purpose. It keeps Docs partly checked, so its chosen entries
    // are listed; with every child checked, Docs would be written as an empty element like Whole.
    tree.Add(u"c.txt", docs, false);
    HTREEITEM whole = tree.Add(u"Whole", TVI_ROOT, true);
    tree.Add(u"inside", whole, false);
    tree.ClickCheck(a);
    tree.ClickCheck(b);
    tree.ClickCheck(sub);
    tree.ClickCheck(whole);
    const std::string path = dir + "/sel.xml";
    ASSERT_TRUE(tree.SaveToXml(W(path).c_str()));
    // The expected text shows the format. An empty element stands for a folder taken whole, so
    // deep.txt and inside are not named. In a partly checked folder a bar precedes each file and a
    // last bar closes the list before the end tag, and entries keep the order of the tree.
    EXPECT_EQ(
        ReadAll(path),
        Utf16(u"<ZovFile><d n=\"Docs\">|a.txt|b.txt<d n=\"Sub\"></d>|</d><d n=\"Whole\"></d></ZovFile>"));
}

// Names that would change the file's structure are written as character references and read back
// unchanged by the engine's reader.
TEST_F(CheckTreeTest, NamesAreEscaped) {
    const char16_t* odd[] = {u"a&b", u"x<y>", u"q\"uote", u"bar|name", u"t\tab"};
    HTREEITEM f = tree.Add(u"F&<\"|", TVI_ROOT, true);
    // Keeps the folder partly checked. Without an unchecked child the folder would be saved whole,
    // the odd names would never reach the file and nothing would be tested.
    tree.Add(u"left out", f, false);
    for (const char16_t* n : odd) tree.ClickCheck(tree.Add(n, f, false));
    const std::string path = dir + "/sel.xml";
    ASSERT_TRUE(tree.SaveToXml(W(path).c_str()));
    ZovSelNode root;
    ASSERT_TRUE(ZovLoadSelection(path, root));
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].name, u"F&<\"|");
    std::vector<WString> want(std::begin(odd), std::end(odd));
    // The reader must return the names in the order they were added, since the vectors are
    // compared element by element.
    EXPECT_EQ(root.children[0].files, want);
}

TEST_F(CheckTreeTest, FailedWritesAreReported) {
    HTREEITEM a = tree.Add(u"A", TVI_ROOT, true);
    tree.ClickCheck(a);
    // Here the file cannot even be created, because its folder does not exist.
    EXPECT_FALSE(tree.SaveToXml(W(dir + "/missing/sel.xml").c_str()));
    // This device opens normally but refuses the data with a "no space" error, so the failure
    // shows only when the bytes are written out. Systems without the device skip the check.
    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(tree.SaveToXml(u"/dev/full"));
    }
}

TEST_F(CheckTreeTest, WithoutStateImagesNothingIsWritten) {
    NamedTree bare;  // InitTree not run: no check boxes
    HTREEITEM a = bare.InsertItem(u"A");
    bare.SetItemData(a, 1);
    EXPECT_EQ(bare.GetState(a), CHECK_NONE);
    EXPECT_FALSE(bare.ClickCheck(a));
    const std::string path = dir + "/sel.xml";
    // Saving still succeeds: an item without a check state counts as not chosen, and what remains
    // is the bare root element.
    ASSERT_TRUE(bare.SaveToXml(W(path).c_str()));
    EXPECT_EQ(ReadAll(path), Utf16(u"<ZovFile></ZovFile>"));
}

// ---- shell tree and restore tree over real files

class Sink : public IZovNotify {
public:
    UINT Report(UINT, const WCHAR*) override { return 0; }
    void Progress(DWORD, DWORD) override {}
    void Finished(int r) override { result = r; }
    int result = -1;
};

class ShellTreeTest : public UiTest {
protected:
    void SetUp() override {
        root = TempDir("shell");
        // This folder plays the part of drive C:. The table written below maps the letter to it,
        // so the tests use Windows paths without touching real drives.
        drive = root + "/c";
        for (const char* d : {"Docs/Sub", "Data", "Empty"}) fs::create_directories(drive + "/" + d);
        for (const char* f : {"Docs/a.doc", "Docs/b.txt", "Docs/c.bin", "Docs/Sub/d.txt", "Data/one.txt",
                              "Data/two.doc", ".hidden.txt", "top.bin"})
            std::ofstream(drive + "/" + f) << f;
        std::ofstream(drive + "/Docs/ünï ©.txt") << "u";
        // Both links point at things that exist and would otherwise be listed: one at a folder,
        // one at a file and with an extension the filter test lets through. If they are missing
        // from a tree, it is because they are links.
        fs::create_directory_symlink(drive + "/Docs", drive + "/LinkToDocs");
        fs::create_symlink(drive + "/top.bin", drive + "/Docs/link.txt");
        // The temporary stream is closed at the end of the statement, so the table is complete on
        // disk before the variable names it.
        std::ofstream(root + "/drives") << "C: " << drive << "\n";
        const char* t = std::getenv("ZOV_DRIVE_TABLE");
        // The old value is copied at once, because the pointer from getenv may become invalid when
        // setenv changes the same variable below.
        oldTable = t ? t : "";
        ::setenv("ZOV_DRIVE_TABLE", (root + "/drives").c_str(), 1);
    }
    // The variable is process-wide, so it is put back for later tests, and this happens before the
    // table it names is deleted.
    void TearDown() override {
        if (oldTable.empty())
            ::unsetenv("ZOV_DRIVE_TABLE");
        else
            ::setenv("ZOV_DRIVE_TABLE", oldTable.c_str(), 1);
        fs::remove_all(root);
    }
    // Lists the direct children in tree order without opening anything, so a folder that is not
    // filled yet gives an empty list.
    static std::vector<WString> Texts(CTreeCtrl& t, HTREEITEM parent) {
        std::vector<WString> out;
        for (HTREEITEM c = t.GetChildItem(parent); c; c = t.GetNextSiblingItem(c))
            out.push_back(t.GetItemText(c));
        return out;
    }
    static WString W8(const std::string& s) { return platform::win32::FromUtf8(s); }
    std::string root, drive, oldTable;
};

TEST_F(ShellTreeTest, FilterLinksHiddenAndLazyFill) {
    CShellTree t;
    ASSERT_TRUE(t.InitTree(TRUE, u".doc.txt."));
    t.DisplayTree(CSIDL_DRIVES);
    HTREEITEM c = t.FindItemByPath(TVI_ROOT, u"C:\\");
    ASSERT_NE(c, nullptr);
    // Folders come before files, and Empty is listed although nothing in it matches. top.bin falls
    // to the extension filter and LinkToDocs is skipped as a link, while a name with a leading dot
    // is shown.
    EXPECT_EQ(Texts(t, c), (std::vector<WString>{u"Data", u"Docs", u"Empty", u".hidden.txt"}));
    HTREEITEM docs = t.FindItemByName(c, u"Docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(t.GetChildItem(docs), nullptr);  // not filled before it opens
    // The click comes before the folder is opened, so its children are created later and have to
    // take their state from it.
    t.ClickCheck(docs);
    t.Expand(docs, TVE_EXPAND);
    // c.bin is filtered out. link.txt has an accepted extension and is left out because it is a
    // link.
    EXPECT_EQ(Texts(t, docs), (std::vector<WString>{u"Sub", u"a.doc", u"b.txt", u"ünï ©.txt"}));
    for (HTREEITEM i = t.GetChildItem(docs); i; i = t.GetNextSiblingItem(i))
        EXPECT_EQ(t.GetState(i), CHECK_CHECKED);  // children of a checked folder come checked
    // The counterpart to Docs: Data was not clicked, so its newly filled children must come
    // unchecked.
    HTREEITEM data = t.FindItemByName(c, u"Data");
    t.Expand(data, TVE_EXPAND);
    EXPECT_EQ(t.GetState(t.GetChildItem(data)), CHECK_UNCHECKED);
    WString p;
    EXPECT_EQ(t.GetFullPath(docs, &p), ITEM_FOLDER);
    // A folder's full path ends in a backslash.
    EXPECT_EQ(p, u"C:\\Docs\\");
}

TEST_F(ShellTreeTest, VirtualItemsCannotBeChecked) {
    CShellTree t;
    ASSERT_TRUE(t.InitTree(TRUE, u""));
    t.DisplayTree(CSIDL_DESKTOP);
    HTREEITEM computer = t.FindItemByPidl(TVI_ROOT, CSIDL_DRIVES);
    ASSERT_NE(computer, nullptr);
    EXPECT_EQ(computer, t.GetRootItem());
    ZOVSHELLITEM c0;
    // The lower-case letter checks that the lookup by path ignores case.
    c0.path = u"c:\\";
    c0.folder = true;
    EXPECT_NE(t.FindItemByPidl(computer, c0), nullptr);
    // The path output may be null when only the kind of item is wanted.
    EXPECT_EQ(t.GetFullPath(computer, nullptr), 1u);
    EXPECT_FALSE(t.ClickCheck(computer));
    EXPECT_EQ(t.GetState(computer), CHECK_UNCHECKED);
    // Checking the drive below it leaves the computer partly checked; unchecking it is allowed.
    HTREEITEM c = t.FindItemByPath(computer, u"C:\\");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(t.ClickCheck(c));
    EXPECT_NE(t.GetState(computer), CHECK_UNCHECKED);
    // The exact state is not fixed here. It only has to agree with what the items below the
    // computer add up to.
    EXPECT_EQ(t.GetState(computer), t.GetChildrenState(computer));
    EXPECT_TRUE(t.ClickCheck(computer));
    EXPECT_EQ(t.GetState(c), CHECK_UNCHECKED);
}

TEST_F(ShellTreeTest, SearchTreeStopsAtTheDeepestExistingFolder) {
    CShellTree t;
    ASSERT_TRUE(t.InitTree(FALSE, u""));
    t.DisplayTree(CSIDL_DESKTOP);
    HTREEITEM sub = t.SearchTree(u"C:\\Docs\\Sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(t.GetItemText(sub), u"Sub");
    // The search also selects what it found, filling the levels on the way down, since nothing was
    // opened by hand before.
    EXPECT_EQ(t.GetSelectedItem(), sub);
    t.Expand(sub, TVE_EXPAND);
    fs::create_directories(drive + "/Docs/Sub/Gone");
    HTREEITEM deep = t.SearchTree(u"C:\\Docs\\Sub\\Gone");
    ASSERT_NE(deep, nullptr);  // Sub was filled before Gone existed
    EXPECT_EQ(t.GetItemText(deep), u"Sub");
    // The drive itself exists, but a search that finds no folder below it gives null rather than
    // the drive.
    EXPECT_EQ(t.SearchTree(u"C:\\Nowhere"), nullptr);
}

// The file the shell tree writes makes the engine back up exactly the chosen files; the restore tree
// then shows exactly those from the archive.
TEST_F(ShellTreeTest, EngineBacksUpExactlyTheChosenFiles) {
    CShellTree t;
    ASSERT_TRUE(t.InitTree(TRUE, u""));
    t.DisplayTree(CSIDL_DESKTOP);
    HTREEITEM c = t.FindItemByPath(t.GetRootItem(), u"C:\\");
    // Folders are filled when they open, so each level has to be expanded before FindItemByName
    // can find anything in it.
    t.Expand(c, TVE_EXPAND);
    HTREEITEM docs = t.FindItemByName(c, u"Docs");
    t.Expand(docs, TVE_EXPAND);
    t.ClickCheck(t.FindItemByName(docs, u"b.txt"));
    t.ClickCheck(t.FindItemByName(docs, u"ünï ©.txt"));
    t.ClickCheck(t.FindItemByName(docs, u"Sub"));
    t.ClickCheck(t.FindItemByName(c, u"Data"));
    const std::string sel = root + "/sel.xml";
    ASSERT_TRUE(t.SaveToXml(W8(sel).c_str()));
    // C: and Docs are written with their contents because a.doc, c.bin and others stay unchecked.
    // Sub and Data were chosen whole and are empty elements.
    EXPECT_EQ(ReadAll(sel),
              Utf16(u"<ZovFile><d n=\"C:\\\"><d n=\"Data\"></d><d n=\"Docs\"><d n=\"Sub\"></d>|b.txt|"
                    u"ünï ©.txt|</d></d></ZovFile>"));

    const std::string archive = root + "/arc";
    fs::create_directories(archive);
    IZovWork* w = ZovCreateWork(ZOV_WORK_BACKUP);
    ASSERT_NE(w, nullptr);
    // The work parameters hold plain pointers into these strings, so the strings are named
    // variables that live past Start rather than temporaries.
    const WString folder = W8(archive), selW = W8(sel);
    WORK_PARAM p;
    p.folder = folder.c_str();
    p.name = u"B";
    p.selection = selW.c_str();
    // One gibibyte is far more than these few small files need, so the whole archive fits in the
    // first volume, which is opened below as B0.zir.
    p.volumeSize = 1ull << 30;
    Sink sink;
    EXPECT_TRUE(w->Start(&p, &sink, FALSE));
    EXPECT_TRUE(ZovDestroyWork(w));

    CRestoreTree r;
    ASSERT_TRUE(r.InitTree(TRUE));
    const WString volume = W8(archive + "/B0.zir");
    r.DisplayTree(volume.c_str());
    std::set<WString> files;
    // A std::function, because the lambda has to call itself by name. Each folder is expanded
    // before the walk goes into it, so that its children are there to be visited.
    std::function<void(HTREEITEM)> walk = [&](HTREEITEM parent) {
        for (HTREEITEM i = r.GetChildItem(parent); i; i = r.GetNextSiblingItem(i)) {
            WString path;
            if (r.GetFullPath(i, path) == ITEM_FOLDER) {
                r.Expand(i, TVE_EXPAND);
                walk(i);
            } else {
                // The path of a file also carries one character after its name. It is cut off so
                // that the entry compares equal to a plain path.
                files.insert(path.substr(0, path.size() - 1));
            }
        }
    };
    walk(TVI_ROOT);
    // Comparing whole sets catches a missing file as well as one that was backed up without being
    // chosen.
    EXPECT_EQ(files, (std::set<WString>{u"C:\\Data\\one.txt", u"C:\\Data\\two.doc", u"C:\\Docs\\Sub\\d.txt",
                                        u"C:\\Docs\\b.txt", u"C:\\Docs\\ünï ©.txt"}));

    // The same archive again changes nothing; another one rebuilds; a missing one is empty.
    HTREEITEM first = r.GetRootItem();
    // The name differs from the one shown only in case, and it must count as the same archive: the
    // root item's handle stays the same because nothing was rebuilt.
    r.DisplayTree(W8(archive + "/b0.ZIR").c_str());
    EXPECT_EQ(r.GetRootItem(), first);
    r.DisplayTree(W8(archive + "/none.zir").c_str());
    EXPECT_EQ(r.GetRootItem(), nullptr);
}

TEST_F(ShellTreeTest, FolderBrowserPicksAFolder) {
    CZovBrowseFolder browse;
    browse.m_strTitle = u"Choose a folder";
    WString folder = u"C:\\Docs\\Sub";
    WString status;
    // The callback has to be registered first, because SelectFolder does not return until the
    // dialog closes. The callback runs while it is up, checks the start folder, moves to the
    // parent and presses OK.
    platform::mfc::testing::WhenModalUp([&](QWidget*) {
        CShellTree* t = browse.GetTree();
        ASSERT_NE(t, nullptr);
        // Read before the selection moves, so it holds the path of the folder the dialog opened
        // with.
        status = browse.GetDialog()->GetDlgItem(1041)->GetWindowText();
        EXPECT_EQ(t->GetItemText(t->GetSelectedItem()), u"Sub");
        t->SelectItem(t->GetParentItem(t->GetSelectedItem()));
        QTest::mouseClick(browse.GetDialog()->GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
    });
    EXPECT_TRUE(browse.SelectFolder(folder));
    // The argument is both the start folder and the result. It went in without a trailing
    // backslash and comes back with one.
    EXPECT_EQ(folder, u"C:\\Docs\\");
    EXPECT_EQ(status, u"C:\\Docs\\Sub");
    // A copy must not share the dialog of the object it was made from.
    CZovBrowseFolder copy(browse);
    EXPECT_EQ(copy.GetDialog(), nullptr);
}

}  // namespace
