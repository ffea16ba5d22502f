// The copy-progress and console-drive dialogs over a fake of the recovery-console operations: the
// worker's reports reach the window on the GUI thread in order, cancel waits for the worker, and the
// drive choice follows its rules.
#include "ui_fixture.h"

#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "zovui/winpe.h"

using namespace platform::mfc;
using namespace zovui_test;
using platform::mfc::testing::WhenModalUp;

namespace {

// Scripted operations. A test sets the fields before it opens a dialog and reads back afterwards
// what the worker recorded. The fixture owns the object, so it outlives every dialog of the test.
class FakeOps : public IZovWinpeOps {
public:
    std::vector<Drive> drives;
    std::map<long, long> diskTypes;
    BOOL installResult = TRUE;
    bool waitForCancel = false;
    std::mutex m;
    std::vector<WCHAR> removed;
    std::vector<std::string> seen;  // what the worker saw, in order
    WCHAR installedOn = 0, found = 0;
    BOOL grub = FALSE, needFix = FALSE;
    WString missing;
    UINT answer = 0;

    std::vector<Drive> EnumDrives() override { return drives; }
    // The script is fixed: a status line, progress 0, 25, 50, 75 and 100, a question, then an info
    // line. Only after all of these does waitForCancel decide how it ends.
    BOOL InstallWinpe(IZovNotify2* n, WCHAR drive, int) override {
        installedOn = drive;
        n->Report(ZOV_REPORT_STATUS, u"copying boot files");
        for (int p = 0; p <= 100; p += 25) n->Progress(DWORD(p), 0);
        // Report returns the user's answer, so the worker cannot go on to the info line until the
        // box is closed. The answer is only recorded; the script continues the same way after OK
        // or Cancel.
        answer = n->Report(ZOV_MB_CONFIRM, u"Overwrite menu.lst?");
        n->Report(ZOV_REPORT_INFO, u"almost done");
        // Polls every 5 ms and ends only through IsCancelled, whatever installResult says. A test
        // that sets this flag must therefore cancel the dialog, or the worker never returns.
        if (waitForCancel) {
            while (!n->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return FALSE;
        }
        return installResult;
    }
    WString RemoveWinpeFiles(WCHAR d) override {
        std::lock_guard lock(m);
        removed.push_back(d);
        return u"";
    }
    ULONGLONG WpeFilesExist(WString& miss) override {
        miss = missing;
        return 100 << 20;
    }
    BOOL IsNeedFixWinpe(WCHAR) override { return needFix; }
    // Disks without an entry count as type 1. The tests set type 2 to turn a disk into a GPT one.
    long GetDiskType(long disk) override { return diskTypes.count(disk) ? diskTypes[disk] : 1; }
    BOOL IsGrubMbrInstall(long) override { return grub; }
    BOOL UninstallGrubMbr(long, WCHAR) override { return TRUE; }
    BOOL ChangeBakLocation(IZovNotify2*, WCHAR, WCHAR) override { return TRUE; }
    WCHAR GetSysDrive() override { return u'C'; }
    WCHAR FindWinpeDrive() override { return found; }
};

constexpr ULONGLONG GiB = 1ull << 30;

class WinpeTest : public UiTest {
protected:
    // Tests change these entries by position, so the order matters: drives[0] is C, drives[1] is
    // D. C and D share disk 0, and E is alone on disk 1.
    void SetUp() override {
        ops.drives = {{u'C', true, true, 0, 10 * GiB},
                      {u'D', true, true, 0, 10 * GiB},
                      {u'E', true, true, 1, 10 * GiB},
                      {u'U', true, false, 2, 10 * GiB}};  // on USB
        ZovSetWinpeOps(&ops);
    }
    // The library holds a pointer to a member of this fixture, so it is unhooked before the
    // fixture is destroyed.
    void TearDown() override { ZovSetWinpeOps(nullptr); }
    FakeOps ops;
};

TEST_F(WinpeTest, WorkerReportsReachTheWindowInOrderOnTheGuiThread) {
    CCopyProgDlg dlg(0, u'X', u'D');
    std::vector<int> positions;
    WString status, text, source;
    int boxes = 0;
    // Answer the worker's question, watching the bar as it moves.
    QTimer watch;
    // DoModal blocks the test body, so the checks made while the dialog is open run from this
    // timer, which the modal event loops keep serving, including the loop of the question box.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (dlg.isVisible() && (positions.empty() || positions.back() != dlg.m_progress.GetPos()))
            positions.push_back(dlg.m_progress.GetPos());
        if (auto* box = dynamic_cast<CMsgBoxDlg*>(CWnd::FromWidget(QApplication::activeModalWidget()))) {
            ++boxes;
            // Read while the worker is held by its question: the status was reported before it, so
            // it must already be in the window, whereas "almost done" comes only after the answer.
            status = dlg.GetDlgItem(1037)->GetWindowText();
            QTest::mouseClick(box->GetDlgItem(IDCANCEL)->GetWidget(), Qt::LeftButton);
        }
    });
    watch.start(1);
    const INT_PTR r = dlg.DoModal();
    watch.stop();
    text = dlg.GetDlgItem(1038)->GetWindowText();
    // Cancel in the box answers only the worker's question. The fake still returns installResult,
    // which is TRUE, so the dialog ends with IDOK.
    EXPECT_EQ(r, IDOK);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(ops.answer, ZOV_ID_CANCEL);  // the box's answer went back to the worker
    EXPECT_EQ(status, u"copying boot files");
    EXPECT_EQ(text, u"almost done");
    EXPECT_EQ(dlg.m_progress.GetPos(), 100);
    EXPECT_EQ(dlg.m_nOffThread.load(), 0);
    EXPECT_EQ(dlg.m_chSource, 0);  // cleared outside a move
    EXPECT_EQ(ops.installedOn, u'D');
    // Console files go from every other fixed drive that passes the test, never from USB or the target.
    EXPECT_EQ(ops.removed, (std::vector<WCHAR>{u'C', u'E'}));
}

TEST_F(WinpeTest, CancelConfirmedWaitsForTheWorker) {
    ops.waitForCancel = true;
    CCopyProgDlg dlg(0, 0, u'D');
    bool stillOpenAfterConfirm = false;
    // Steps: 0 waits for the worker's question, 1 for that box to go away, 2 for the exit question
    // after Cancel, and 3 means all were answered. Each step moves on only when its window is
    // seen, so timing does not matter.
    int step = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = dynamic_cast<CMsgBoxDlg*>(CWnd::FromWidget(QApplication::activeModalWidget()));
        if (step == 0 && box) {  // the worker's own question
            QTest::mouseClick(box->GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
            step = 1;
        } else if (step == 1 && !box && dlg.isVisible()) {
            step = 2;
            // From outside this timer's slot: the question it opens must let the timer run again.
            QTimer::singleShot(
                0, [&] { QTest::mouseClick(dlg.GetDlgItem(IDCANCEL)->GetWidget(), Qt::LeftButton); });
        } else if (step == 2 && box) {
            EXPECT_EQ(box->GetDlgItem(3111)->GetWindowText(), WString(ZovUIString(u"STR_MSG_EXIT_WORK")));
            QTest::mouseClick(box->GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
            // Taken right after the confirming click: the dialog must still be visible then,
            // because the worker has yet to notice the cancel and return.
            stillOpenAfterConfirm = dlg.isVisible();
            step = 3;
        }
    });
    watch.start(1);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    watch.stop();
    EXPECT_TRUE(stillOpenAfterConfirm);
    EXPECT_EQ(step, 3);
    // A failed installation leaves no console on any fixed drive that passes the test.
    EXPECT_EQ(ops.removed, (std::vector<WCHAR>{u'C', u'D', u'E'}));
}

TEST_F(WinpeTest, ThreadStartFailureIsShown) {
    CCopyProgDlg dlg(1, 0, u'D');
    // Makes the dialog take its failure path, so the message box is the only thing to answer.
    dlg.m_bFailThreadStart = true;
    WString text;
    // Armed before DoModal, which does not return until the box has been clicked away.
    WhenModalUp([&](QWidget* w) {
        auto* box = dynamic_cast<CMsgBoxDlg*>(CWnd::FromWidget(w));
        ASSERT_NE(box, nullptr);
        text = box->GetDlgItem(3111)->GetWindowText();
        QTest::mouseClick(box->GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(text, u"Starting thread failed!");
}

TEST_F(WinpeTest, AutomaticChoice) {
    // Packs the disk number into the high word and the letter into the low one: disk 1 with E
    // (0x45) gives 0x10045.
    auto entry = [](long disk, WCHAR l) { return DWORD(disk) << 16 | l; };
    const std::vector<DWORD> all = ZovWinpeCandidates(&ops);
    EXPECT_EQ(all, (std::vector<DWORD>{entry(0, u'C'), entry(0, u'D'), entry(1, u'E')}));  // no USB drive
    // The system drive is C on disk 0 and 1 GiB is needed. D wins as another drive of the same
    // disk with enough room.
    EXPECT_EQ(ZovAutoWinpeDrive(all, 0, u'C', GiB, &ops), entry(0, u'D'));
    // The candidate list is not rebuilt between these steps, so the choice has to take free space
    // and disk type from the operations at each call.
    ops.drives[1].freeBytes = 1;  // D too small: another MBR disk
    EXPECT_EQ(ZovAutoWinpeDrive(all, 0, u'C', GiB, &ops), entry(1, u'E'));
    ops.diskTypes[1] = 2;  // that disk is GPT: the system drive
    EXPECT_EQ(ZovAutoWinpeDrive(all, 0, u'C', GiB, &ops), entry(0, u'C'));
    ops.drives[0].freeBytes = 1;
    // With D and C too small and E on a GPT disk no candidate is left, and the result is 0.
    EXPECT_EQ(ZovAutoWinpeDrive(all, 0, u'C', GiB, &ops), 0u);
}

TEST_F(WinpeTest, DriveOnAGptDiskIsRefusedAndTheDialogStays) {
    ops.diskTypes[1] = 2;
    CSelWpeDriveDlg dlg(TRUE, 0, u'C', GiB);
    WString refusal;
    bool listEnabledWithAuto = true, stillOpen = false;
    // Runs once the drive dialog is up. The automatic choice is on at first, so the list must be
    // disabled until the check box is clicked.
    WhenModalUp([&](QWidget*) {
        listEnabledWithAuto = dlg.m_list.IsWindowEnabled();
        QTest::mouseClick(&dlg.m_chkAuto, Qt::LeftButton);  // manual choice
        // The index counts candidates, not ops.drives: the list holds C, D and E, without the USB
        // drive.
        dlg.m_list.SetCurSel(2);                            // E:, on disk 1
        // Armed before OK is clicked, since that click opens the refusal box and does not return
        // until the box is closed.
        WhenModalUp([&](QWidget* w) {
            auto* box = dynamic_cast<CMsgBoxDlg*>(CWnd::FromWidget(w));
            if (!box)
                return;
            refusal = box->GetDlgItem(3111)->GetWindowText();
            QTest::mouseClick(box->GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
            // The delay lets the refusal box close and the first OK click unwind before the dialog
            // is checked and OK is clicked again.
            QTimer::singleShot(10, [&] {
                stillOpen = dlg.isVisible();
                dlg.m_list.SetCurSel(1);  // D: is fine
                QTest::mouseClick(&dlg.m_btnOK, Qt::LeftButton);
            });
        });
        QTest::mouseClick(&dlg.m_btnOK, Qt::LeftButton);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_FALSE(listEnabledWithAuto);
    EXPECT_EQ(refusal, u"The disk1 isn't with a DOS type partition table!");
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(dlg.m_dwChosen, DWORD(0) << 16 | u'D');
}

TEST_F(WinpeTest, EntriesWithoutWindows) {
    // Neither '1' nor ':' is a drive letter, so each call must fail, whichever argument holds the
    // bad value.
    EXPECT_FALSE(ZovChangeBakLocDlg(u'1', u'D'));
    EXPECT_FALSE(ZovChangeBakLocDlg(u'C', u':'));
    bool shown = false;
    QTimer watch;
    // Closes whatever appears as well as noting it, so that an unexpected window fails the test
    // and does not hang it.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget()) {
            shown = true;
            QApplication::activeModalWidget()->close();
        }
    });
    watch.start(1);
    ZovInactivateWinpe(0, TRUE);  // nothing installed, quiet: nothing shown
    watch.stop();
    EXPECT_FALSE(shown);
}

TEST_F(WinpeTest, ActivateReportsSuccess) {
    QTimer watch;
    // Clicks OK on the drive choice and on each message box, the worker's question included. The
    // copy dialog matches neither cast and is left to finish by itself.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        CWnd* w = CWnd::FromWidget(QApplication::activeModalWidget());
        if (auto* sel = dynamic_cast<CSelWpeDriveDlg*>(w))
            QTest::mouseClick(&sel->m_btnOK, Qt::LeftButton);
        else if (auto* box = dynamic_cast<CMsgBoxDlg*>(w))
            QTest::mouseClick(box->GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
    });
    watch.start(2);
    EXPECT_TRUE(ZovActivateWinpe(0, 0));
    watch.stop();
    EXPECT_EQ(ops.installedOn, u'D');  // the automatic choice
}

// The fixed-drive test over a fake /sys: USB devices and removable disks (and their partitions) are
// not fixed.
TEST(FixedDrive, UsbAndRemovableAreNotFixed) {
    namespace fs = std::filesystem;
    // The process id keeps test programs running at the same time out of each other's folders.
    const fs::path root = fs::temp_directory_path() / ("zovui-sys-" + std::to_string(::getpid()));
    struct Dev {
        const char* node;  // below devices/
        const char* id;
        const char* removable;  // "" for a partition (no file of its own)
        bool fixed;
    };
    // Each non-fixed disk has one reason only: sdb reports removable 0 but sits below a USB node,
    // while sdc is on ATA and reports 1. Partitions have no removable file, so sda1 and sdc1 must
    // take the answer from the disk's folder above them.
    const Dev devs[] = {
        {"pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", "8:0", "0", true},
        {"pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", "8:1", "", true},
        {"pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "8:16", "0", false},
        {"pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdc", "8:32", "1", false},
        {"pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdc/sdc1", "8:33", "", false},
    };
    fs::create_directories(root / "dev/block");
    for (const Dev& d : devs) {
        const fs::path dir = root / "devices" / d.node;
        fs::create_directories(dir);
        if (*d.removable)
            std::ofstream(dir / "removable") << d.removable << "\n";
        // As in the real /sys/dev/block, the link is named major:minor and leads to the device's
        // folder, whose path shows the bus.
        fs::create_directory_symlink(dir, root / "dev/block" / d.id);
    }
    for (const Dev& d : devs) {
        unsigned maj = 0, min = 0;
        std::sscanf(d.id, "%u:%u", &maj, &min);
        EXPECT_EQ(bool(ZovIsFixedDevice(maj, min, root.string())), d.fixed) << d.id;
    }
    EXPECT_FALSE(ZovIsFixedDevice(9, 9, root.string()));  // unknown device
    EXPECT_FALSE(ZovIsFixedDrive(u'Q', root.string()));   // a letter without a drive
    fs::remove_all(root);
}

}  // namespace
