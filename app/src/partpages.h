// The disk wizards' partition pages: what a disk backup takes, the source and destination of a restore
// or clone, and the layout of a whole-disk copy with its resize dialog.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "panels.h"
#include "views.h"
#include "zovui/base.h"
#include "zovui/checktree.h"
#include "zovui/flat.h"
#include "zovui/resize.h"
#include "zovui/splitter.h"
#include "zovdisk/zovdisk.h"
#include "zovwin/disktree.h"
#include "zovwin/resizedlg.h"
#include "zovwin/wizflow.h"

enum : UINT {
    IDC_SECBYSEC = 1178,
    IDC_RESIZE_PIC_PLACE = 1170,
    IDC_RESIZE_MOVE = 1177,
    IDD_PARTRESIZE_DLG = 170,
    IDC_RSZ_PRE = 1179,
    IDC_RSZ_SIZE = 1180,
    IDC_RSZ_FOLL = 1181,
    IDC_RSZ_PRE_LABEL = 1255,
    IDC_RSZ_SIZE_LABEL = 1256,
    IDC_RSZ_FOLL_LABEL = 1257,
    IDC_RSZ_INFO = 1258,
};

// Fills a tree with disk items and their partitions; item data is the disk or partition, a partition
// item has a parent. With checks, every item starts unchecked.
void ZovFillDiskTree(CTreeCtrl& tree, const std::vector<DiskTreeItem>& items, bool checks);

// A tree left of an information view in a splitter that fills the page.
class CTreePage : public CZovPage {
public:
    explicit CTreePage(UINT templateId) : CZovPage(templateId) {}
    BOOL MakePanes(CTreeCtrl& tree, int hint);
    void OnSize(UINT type, int cx, int cy) override;
    // The selected disk, or the selected partition and its disk.
    _DISK_INFOMATION* SelectedDisk(CTreeCtrl& tree) const;
    BACKUP_PARTITION_INFO* SelectedPart(CTreeCtrl& tree) const;
    void ShowSelection(CTreeCtrl& tree, bool imagePart);

    CFlatSplitter m_splitter;
    CInfoView m_view;
    int m_bottom = 0;  // room kept below the splitter
};

class CSelBakPartPage : public CTreePage {
public:
    CSelBakPartPage();
    BOOL OnInitDialog() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardNext() override;

    CCheckTree m_tree;
};

class CSelSrcPartPage : public CTreePage {
public:
    explicit CSelSrcPartPage(int subtitleIndex);
    ~CSelSrcPartPage() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardNext() override;
    LRESULT AutoRestore();

    CTreeCtrl m_tree;
    RESTORE_WIZARD_DATA* m_pData = nullptr;
    std::vector<_DISK_INFOMATION*> m_autoDisks;  // layouts of an automatic restore, owned
};

class CSelDestPartPage : public CTreePage {
public:
    explicit CSelDestPartPage(int subtitleIndex);
    ~CSelDestPartPage() override;
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override { return m_bValid; }
    LRESULT OnWizardNext() override;
    BOOL check_change_valid();

    CTreeCtrl m_tree;
    CCheckBox m_secBySec;
    BOOL m_bValid = FALSE;
    RESTORE_WIZARD_DATA* m_pData = nullptr;
    BACKUP_PARTITION_INFO* m_PartWhichImageOn = nullptr;
    BACKUP_PARTITION_INFO* m_PartSystemRunOn = nullptr;
    _DISK_INFOMATION* m_protectedDisk = nullptr;  // layout of a protected restore, owned
};

class CPartResizeDlg : public CZovDialog {
public:
    CPartResizeDlg();
    BOOL OnInitDialog() override;
    BACKUP_PARTITION_INFO* Result();
    void FromModel();
    void UpdateOK();
    void Edited(int which);
    void Dragged(UINT message, int start, int end);

    BACKUP_PARTITION_INFO m_copy{};
    BACKUP_PARTITION_INFO* m_pPart = nullptr;
    _DISK_INFOMATION* m_pDisk = nullptr;
    PartResizeModel m_model;
    CIntEdit m_spin[3];
    CPartitionResizePic m_pic;
    bool m_bReacting = false;
};

// The disk view in the resize page's shorter pane: the partition's rows come right after the disk's.
class CResizeDiskView : public CDiskView {
public:
    void OnSize(UINT type, int cx, int cy) override;
    void OnPaint() override;
    int PartTop() const;
};

class CPartResizePage : public CZovPage {
public:
    CPartResizePage();
    ~CPartResizePage() override;
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void OnResize();
    void FillList();
    void SelectionChanged();
    void DestroyNewDisk();

    CFlatSplitter m_splitter;
    CResizeDiskView m_diskView;
    CReportList m_list;
    CZovBtn m_btnResize;
    CPartitionPic m_pic;
    BACKUP_PARTITION_INFO* m_pSelected = nullptr;
    RESTORE_WIZARD_DATA* m_pData = nullptr;
    _DISK_INFOMATION* m_pNewDisk = nullptr;  // the layout this page built, owned
    std::vector<BACKUP_PARTITION_INFO*> m_rows;
    // Test seam: runs the resize dialog; IDOK or IDCANCEL.
    std::function<INT_PTR(CPartResizeDlg&)> m_runDialog;
};

// The partition pages of the disk wizards; null for the other pages.
std::unique_ptr<CZovPage> ZovMakePartPage(int workType, WizPage page);
