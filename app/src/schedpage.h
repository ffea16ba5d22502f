// The schedule page, last page of the task wizards: the six schedule kinds in a tree, the chosen
// kind's sub-dialog beside it, and the missed-run check box below.
#pragma once

#include <array>
#include <memory>

#include "platform/mfc/tree.h"
#include "zovui/base.h"
#include "zovui/flat.h"
#include "zovwin/schedule.h"

// Declares the controls that set when a task runs and the way their values travel out. Each
// sub-dialog class passes its kind to CSchDlg and inherits or overrides Collect, which writes its
// controls into a ScheduleForm; CScheduleView owns the sub-dialogs and has a Collect of its own.
// What the wizard's caller reads is CSchedulePage's m_schedule, after Finish. Sub-dialog templates
// are numbered from IDD_SCH_MANUAL by kind, so kind 3, daily, is 250 + 3 = 253.
enum : UINT {
    IDD_SCH_MANUAL = 250,  // .. 255 monthly
    IDC_SCH_TITLE = 1120,
    IDC_SCH_ICON = 1119,
    IDC_SCH_MISSED = 1089,
    IDC_SCH_TREE = 59648,
};

class CSchDlg : public CZovBaseDlg {
public:
    CSchDlg(int kind);
    BOOL OnInitDialog() override;
    // Writes what the controls hold into the form.
    virtual void Collect(ScheduleForm&) {}
    int m_nKind;

protected:
    void SetLabel(UINT id, const char16_t* key);
    void InitTime(CFlatDateTime& picker, UINT id);
};

// Has no settings of its own, so it keeps the inherited Collect, which leaves the form untouched.
class CSchManual : public CSchDlg {
public:
    CSchManual() : CSchDlg(SCH_MANUAL) {}
};

class CSchOneOnly : public CSchDlg {
public:
    CSchOneOnly() : CSchDlg(SCH_ONE_ONLY) {}
    BOOL OnInitDialog() override;
    void Collect(ScheduleForm& f) override;
    CFlatDateTime m_time, m_date;
};

class CSchPeriod : public CSchDlg {
public:
    CSchPeriod() : CSchDlg(SCH_PERIOD) {}
    BOOL OnInitDialog() override;
    void Collect(ScheduleForm& f) override;
    CIntEdit m_count;
    CFlatCombo m_unit;
};

class CSchDaily : public CSchDlg {
public:
    CSchDaily();
    BOOL OnInitDialog() override;
    void Collect(ScheduleForm& f) override;
    void UpdateEnabling();
    CFlatDateTime m_time;
    CRadioBox m_radio[3];
    CIntEdit m_days;
};

class CSchWeekly : public CSchDlg {
public:
    CSchWeekly() : CSchDlg(SCH_WEEKLY) {}
    BOOL OnInitDialog() override;
    void Collect(ScheduleForm& f) override;
    CFlatDateTime m_time;
    CIntEdit m_weeks;
    CCheckBox m_day[7];
};

class CSchMonthly : public CSchDlg {
public:
    CSchMonthly();
    BOOL OnInitDialog() override;
    void Collect(ScheduleForm& f) override;
    void UpdateEnabling();
    CFlatDateTime m_time;
    CRadioBox m_radioDay, m_radioWeekday;
    CIntEdit m_day;
    CFlatCombo m_sequence, m_weekday;
};

class CScheduleView : public platform::mfc::CGenericWnd {
public:
    CScheduleView();
    ~CScheduleView() override;
    // The six sub-dialogs and the check box; -1 when one cannot be created.
    int OnCreate(CWnd* parent);
    void OnSize(UINT type, int cx, int cy) override;
    void ShowKind(int kind);
    void Collect(ScheduleForm& f);

    int m_nCurrent = 0;
    // The view owns the sub-dialogs, one slot for each of the kinds 0 to 5.
    std::array<std::unique_ptr<CSchDlg>, 6> m_dlgs;
    CCheckBox m_missed;
};

class CSchedulePage : public CZovPage {
public:
    CSchedulePage();
    BOOL OnInitDialog() override;
    BOOL OnWizardFinish() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnSelChanged();

    platform::mfc::CTreeCtrl m_tree;
    CScheduleView m_view;
    // Path of the file that CTaskDlg passes to the task store as the source of a file task; it
    // removes the file afterwards unless this is empty.
    WString m_strSelFile;
    ScheduleWords m_schedule{};
    bool m_bCreated = false;
};
