// The scan of the machine's disks on a worker thread behind a small progress dialog.
#pragma once

#include "platform/mfc/controls.h"
#include "zovui/base.h"

// Rebuilds the disk list (ZovWinState().diskList); FALSE when the user did not let the scan finish.
BOOL ParseDisk();

class CParseDiskDlg : public CZovDialog {
public:
    CParseDiskDlg();
    ~CParseDiskDlg() override;
    BOOL OnInitDialog() override;
    void OnCancel() override {}
    LRESULT OnProgress();
    // Where the dialog's progress bar is (for tests): the positions it was set to.
    std::vector<int> m_positions;
    platform::mfc::CProgressCtrl m_progress;
    bool m_bStarted = false;
};
