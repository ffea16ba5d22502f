// The mount partition page: a partition of the chosen snapshot and a free drive letter, mounted as a
// read-only virtual drive. The mount wizard ends after one attempt and leaves the drive mounted; the
// file restore wizard mounts for its file page and unmounts when its pages go.
#pragma once

#include <functional>

#include "platform/mfc/tree.h"
#include "views.h"
#include "zovui/base.h"
#include "zovui/flat.h"
#include "zovwin/mountrec.h"

struct BACKUP_PARTITION_INFO;

enum : UINT {
    IDC_MNT_LABEL = 1140,
    IDC_MNT_LETTER = 1141,
    IDC_MNT_TREE = 59648,
    IDC_MNT_INFO = 1055,
};

class CSelMntPartPage : public CZovPage {
public:
    CSelMntPartPage();
    ~CSelMntPartPage() override;
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy) override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardNext() override;

    BOOL verify_storage_for_mount(BACKUP_PARTITION_INFO* part);
    BOOL MountDrive(BACKUP_PARTITION_INFO* part, WCHAR& letter);
    void FillLetters();
    void FillTree();
    void ShowSelected();
    BACKUP_PARTITION_INFO* SelectedPartition() const;
    // The unmount of this page's own mount (the file restore wizard's); nothing when there is none.
    void ReleaseMount();

    platform::mfc::CTreeCtrl m_tree;
    CFlatCombo m_cbLetter;
    platform::mfc::CStatic m_label;
    CInfoView m_info;
    void* m_pSnap = nullptr;                      // the snapshot the tree shows
    BACKUP_PARTITION_INFO* m_pMounted = nullptr;  // mounted by this page for a file restore
    WCHAR m_cMounted = 0;
    // The mask of drive letters in use (bit 0 = A); tests replace it.
    std::function<DWORD()> m_usedLetters;
    // Tries and pause while waiting for a fresh drive's root.
    int m_nWaitTries = 10, m_nWaitMs = 300;
};
