// The scan of the machine's disks on a worker thread behind a small progress dialog.
#pragma once

#include "platform/mfc/controls.h"
#include "platform/mfc/tree.h"
#include "zovui/base.h"
#include "zovui/checktree.h"

struct _DISK_INFOMATION;

// Rebuilds the disk list (ZovWinState().diskList); FALSE when the user did not let the scan finish.
BOOL ParseDisk();

class CParseDiskDlg : public CZovDialog {
public:
    CParseDiskDlg();
    ~CParseDiskDlg() override;
    BOOL OnInitDialog() override;
    // The dialog ends by itself once its scan has ended: Enter and Esc do nothing.
    void OnCancel() override {}
    void OnOK() override {}
    LRESULT OnProgress();
    // Where the dialog's progress bar is (for tests): the positions it was set to.
    std::vector<int> m_positions;
    platform::mfc::CProgressCtrl m_progress;
    bool m_bStarted = false;
    INT m_nWasThreaded = 0;
};

// Fills a tree with the disks of a chosen snapshot (numbered when all carry 0) or with the machine's
// disks (partitions of type byte 0 only with withTypeZero). Items are unchecked and carry their disk
// or partition record; the first disk is expanded and selected.
void FillImageDiskTree(platform::mfc::CTreeCtrl& tree, _DISK_INFOMATION* list);
void FillMachineDiskTree(platform::mfc::CTreeCtrl& tree, _DISK_INFOMATION* list, bool withTypeZero);

// Writes the check tree's selection to a new private file in the temporary folder and gives its
// path; FALSE after the error box when it cannot be written (no file is left then).
BOOL SaveTree(CCheckTree* tree, WString& path);
