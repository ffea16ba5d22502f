// The disk trees in real check-tree controls over disk models of image files laid out by sfdisk and
// sgdisk, and the selection a check tree saves into a private temporary file.
#include <sys/stat.h>

#include <fstream>

#include "parsedisk.h"
#include "platform/mfc/wnd.h"
#include "taskgui_fixture.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovfile/selection.h"
#include "zovwin/mainstate.h"

using namespace zovdisk::testfix;
using namespace taskgui;
using platform::mfc::HTREEITEM;
using platform::mfc::TVI_ROOT;

namespace {

class DiskTreeGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartProgramUi(); }
    void SetUp() override {
        dir = std::make_unique<TempDir>();
        Add(false, {Part(2048, 40000, "83"), Part(43008, 100000, "5"), Part(45056, 30000, "83", true),
                    Part(77824, 30000, "7", true), Part(145408, 40000, "c")});
        Add(true, {Part(2048, 50000, "8300"), Part(53248, 50000, "0700")});
    }
    void TearDown() override {
        if (list)
            zov_destroy_all_disks(list);
    }
    void Add(bool gpt, const std::vector<Part>& parts) {
        std::string error;
        const std::string image = dir->File("disk" + std::to_string(count) + ".img");
        ASSERT_TRUE(MakeDisk(image, 200000, gpt, parts, error)) << error;
        // Both carry number 0, as the disks of an image whose numbers were not kept.
        _DISK_INFOMATION* d = zov_open_disk_model(platform::win32::FromUtf8(image).c_str(), 0);
        ASSERT_NE(d, nullptr);
        zov_add_disk_device(d, &list);
        ++count;
    }
    static std::vector<WString> Children(CCheckTree& tree, HTREEITEM parent) {
        std::vector<WString> texts;
        for (HTREEITEM i = tree.GetChildItem(parent); i; i = tree.GetNextSiblingItem(i))
            texts.push_back(tree.GetItemText(i));
        return texts;
    }
    std::unique_ptr<TempDir> dir;
    _DISK_INFOMATION* list = nullptr;
    int count = 0;
};

TEST_F(DiskTreeGui, TheTreesShowTheDisksOfRealMbrAndGptImages) {
    platform::mfc::CGenericWnd host;
    host.resize(260, 300);
    CCheckTree tree;
    tree.InitTree();
    tree.SetImageList(&theApp.m_imageList, platform::mfc::TVSIL_NORMAL);
    tree.setParent(&host);
    tree.setGeometry(0, 0, 260, 300);
    host.show();

    // The machine's disks: chosen flags of an earlier wizard are cleared.
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(list, nullptr); p;
         p = zov_disk_next_partition(list, p))
        p->selected = 1;
    list->whole_disk = 1;
    FillMachineDiskTree(tree, list, false);
    HTREEITEM mbr = tree.GetRootItem();
    ASSERT_NE(mbr, nullptr);
    HTREEITEM gpt = tree.GetNextSiblingItem(mbr);
    ASSERT_NE(gpt, nullptr);
    EXPECT_EQ(tree.GetNextSiblingItem(gpt), nullptr);
    EXPECT_EQ(tree.GetItemText(mbr), u"Disk 0");
    EXPECT_EQ(reinterpret_cast<_DISK_INFOMATION*>(tree.GetItemData(mbr)), list);
    EXPECT_EQ(list->whole_disk, 0u);
    // The extended container is no item; the logical partitions follow in walking order.
    EXPECT_EQ(Children(tree, mbr),
              (std::vector<WString>{u"Partition 0", u"Partition 1", u"Partition 2", u"Partition 3"}));
    EXPECT_EQ(Children(tree, gpt), (std::vector<WString>{u"Partition 0", u"Partition 1"}));
    HTREEITEM second = tree.GetNextSiblingItem(tree.GetChildItem(mbr));
    auto* logical = reinterpret_cast<BACKUP_PARTITION_INFO*>(tree.GetItemData(second));
    ASSERT_NE(logical, nullptr);
    EXPECT_EQ(uint64_t(logical->head.start), 45056u);
    EXPECT_EQ(logical->selected, 0u);
    for (HTREEITEM d : {mbr, gpt}) {
        EXPECT_EQ(tree.GetState(d), CHECK_UNCHECKED);
        for (HTREEITEM p = tree.GetChildItem(d); p; p = tree.GetNextSiblingItem(p))
            EXPECT_EQ(tree.GetState(p), CHECK_UNCHECKED);
    }
    // The first disk is open and selected.
    EXPECT_EQ(tree.GetSelectedItem(), mbr);
    EXPECT_TRUE(mbr->isExpanded());
    EXPECT_FALSE(gpt->isExpanded());
    tree.ClickCheck(second);
    EXPECT_EQ(tree.GetState(mbr), CHECK_PARTLY);
    Shot(&host, "disk-tree-machine");

    // The image's disks, all numbered 0, are numbered in list order; a new fill replaces the items.
    FillImageDiskTree(tree, list);
    mbr = tree.GetRootItem();
    gpt = tree.GetNextSiblingItem(mbr);
    ASSERT_NE(gpt, nullptr);
    EXPECT_EQ(tree.GetItemText(mbr), u"Disk 0");
    EXPECT_EQ(tree.GetItemText(gpt), u"Disk 1");
    EXPECT_EQ(list->next->disk_number, 1u);
    EXPECT_EQ(tree.GetNextSiblingItem(gpt), nullptr);
    EXPECT_EQ(tree.GetState(tree.GetChildItem(mbr)), CHECK_UNCHECKED);
    EXPECT_EQ(tree.GetSelectedItem(), mbr);
    Shot(&host, "disk-tree-image");
}

// A tree whose items name themselves: folders have children.
class NamedTree : public CCheckTree {
public:
    UINT GetItemType(HTREEITEM item, WString& name) override {
        name = GetItemText(item);
        return GetChildItem(item) ? ITEM_FOLDER : ITEM_FILE;
    }
};

TEST_F(DiskTreeGui, SaveTreeWritesAPrivateSelectionFileOrSaysItFailed) {
    NamedTree tree;
    tree.InitTree();
    HTREEITEM docs = tree.InsertItem(u"Docs");
    tree.SetState(docs, CHECK_UNCHECKED);
    for (const char16_t* name : {u"a&b.txt", u"c.txt"})
        tree.SetState(tree.InsertItem(name, -1, -1, docs), CHECK_UNCHECKED);
    tree.ClickCheck(tree.GetChildItem(docs));

    const std::string tmp = dir->File("tmp");
    std::filesystem::create_directories(tmp);
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    WString path;
    ASSERT_TRUE(SaveTree(&tree, path));
    const std::string file = platform::win32::ToUtf8(path);
    EXPECT_EQ(std::filesystem::path(file).parent_path(), tmp);
    EXPECT_EQ(std::filesystem::path(file).filename().string().rfind("zov", 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ZovSelNode root;
    ASSERT_TRUE(ZovLoadSelection(file, root));
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].name, u"Docs");
    EXPECT_EQ(root.children[0].files, std::vector<WString>{u"a&b.txt"});

    // A folder no file can be made in: the box, no path.
    QString said;
    AnswerBox(&said, true, "save-tree-failed");
    setenv("TMPDIR", dir->File("missing").c_str(), 1);
    EXPECT_FALSE(SaveTree(&tree, path));
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(said, QStringLiteral("Save tree to xml failed"));
    // No tree to write: the box, and the file made for it is gone again.
    setenv("TMPDIR", tmp.c_str(), 1);
    said.clear();
    AnswerBox(&said);
    EXPECT_FALSE(SaveTree(nullptr, path));
    EXPECT_EQ(said, QStringLiteral("Save tree to xml failed"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp), {}), 1);
    if (saved)
        setenv("TMPDIR", before.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

}  // namespace
