// The disk wizards' pages on real work: a disk backup of two partitions of an image-file disk through
// the welcome, summary and progress pages, its validation and its restore onto a second image-file
// disk, each checked outside the program (the independent image reader, fsck, file compare). The
// engines run in this process and reach the pages only through the progress record's messages.
// Every page is saved as a PNG under the build's screenshots/diskwizard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "engines_world.h"
#include "shots.h"
#include "zovwin/bakopt.h"
#include "platform/mfc/testing/qt_app.h"
#include "platform/win32/text.h"
#include "resource.h"
#include "winapp.h"
#include "wizpages.h"
#include "zovbak/restore.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovimg/zovimg.h"
#include "zovpub/crc32.h"
#include "zovpub/heap.h"
#include "zovpub/lang.h"
#include "zovpub/startup_testing.h"
#include "zovpub2/disk_query.h"
#include "zovui/zovui.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

#include "image_types.h"

// Two image disks and one engine start serve the whole suite, so the tests also share the
// program's global state: ZovWinState(), g_bakOpt, the progress record g_threadGui and the
// selected marks on the partitions. Tests that mark partitions therefore clear the marks at their
// end, and each sets the state it depends on before opening a wizard. RunWizard blocks in DoModal
// until the wizard closes, so a test drives the pages from a callback and copies what it wants to
// check into locals. WaitJob pumps events inside that callback, which lets the progress record's
// messages reach the page while the job's thread works.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovdisk::testfix;
using platform::mfc::testing::Pump;
using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

using zovwin_shots::SourceDir;

void Shot(QWidget* w, const char* name) {
    zovwin_shots::SaveShot("diskwizard", w, name);
}

// The contents differ from kFiles2, so a partition can be recognised by the files it holds. At
// 70000 bytes b.bin is larger than a 64 KiB cluster and so takes at least two, which also tests
// that the cluster chain survives.
const std::vector<File> kFiles = {{"/a.txt", "first partition's file\n"},
                                  {"/dir/b.bin", std::string(70000, 'b')}};
const std::vector<File> kFiles2 = {{"/c.txt", "second partition\n"}};

class DiskWizard : public ::testing::Test {
protected:
    // Images and tables come first because Start() scans the disks named in them. The order of
    // lines in the disk table matters: the tests take Disk(0) as the partitioned source and
    // Disk(1) as the empty target.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string error;
        // The first partition ends at 2048 + 120000 = 122048, below the second one's start at
        // 130048, and that one ends at 230048, inside the 300000 of the disk. The target disk is
        // larger, at 400000, so the same layout fits. The && stops at the first failure, so error
        // belongs to the image that could not be made.
        ok_ = MakeDisk(dir_->File("disk0.img"), 300000, false,
                       {[] {
                            Part p(2048, 120000, "c", false, Fs::Fat32);
                            p.files = kFiles;
                            return p;
                        }(),
                        [] {
                            Part p(130048, 100000, "c", false, Fs::Fat32);
                            p.files = kFiles2;
                            return p;
                        }()},
                       error) &&
              MakeDisk(dir_->File("disk1.img"), 400000, false, {}, error);
        EXPECT_TRUE(ok_) << error;
        // The stream is a temporary that is closed at the end of the statement, so the table is
        // fully written before Start() reads it.
        std::ofstream(dir_->File("disks")) << dir_->File("disk0.img") << "\n"
                                           << dir_->File("disk1.img") << "\n";
        fs::create_directories(dir_->File("c"));
        fs::create_directories(dir_->File("img"));
        std::ofstream(dir_->File("drives")) << "C: " << dir_->File("c") << "\n";
        ASSERT_TRUE(zovwin_engines::Start(dir_->File("disks"), dir_->File("drives")));
    }
    // The engines let go of the image and the disks before the folder object behind their paths is
    // deleted.
    static void TearDownTestSuite() {
        zovwin_engines::Stop();
        delete dir_;
    }
    // A fatal failure in SetUp makes googletest skip the test body, so the tests may take both
    // images as made.
    void SetUp() override { ASSERT_TRUE(ok_); }

    // Steps n places from the head of the list: Disk(1) tests n as 1, moves once, then tests 0 and
    // stops. A list that is too short gives null.
    static _DISK_INFOMATION* Disk(int n) {
        _DISK_INFOMATION* d = ZovWinState().diskList;
        while (d && n--) d = d->next;
        return d;
    }

    // Runs a wizard of the given pages; fn drives it once it is up.
    static void RunWizard(int workType, std::vector<WizPage> order, void* data,
                          std::function<void(CZovWizard*)> fn) {
        // Set before the pages are made. The caption table below is indexed by the same value, so
        // workType must lie in 0 to 6; 3, for instance, picks string 137.
        ZovWinState().workType = workType;
        static constexpr int kCaption[] = {132, 134, 135, 137, 138, 133, 136};
        CZovWizard wizard(FALSE, GetUIString(kCaption[workType]).c_str(), IDB_WIZ_HEADER, data);
        // The wizard gets raw pointers while this vector keeps ownership, so the pages must stay
        // here until DoModal has returned.
        std::vector<std::unique_ptr<CZovPage>> pages;
        for (WizPage p : order) {
            pages.push_back(ZovMakeWizardPage(workType, p, 140));
            wizard.AddPage(pages.back().get());
        }
        // Has to be registered before DoModal, which does not return while the wizard is up. fn
        // must end by closing the wizard, with Finish or Cancel, or this call never comes back.
        platform::mfc::testing::WhenModalUp([&](QWidget*) { fn(&wizard); });
        wizard.DoModal();
        // The pages are taken off the screen before the first of them is destroyed, and destroyed
        // while the wizard still exists.
        for (auto& p : pages) p->hide();
        pages.clear();
    }
    // Pumps until the progress page's job has ended. A box the engine raises meanwhile is answered
    // with its default button, and its text kept.
    static bool WaitJob(CProgressPage* page, bool answerBoxes = true) {
        auto* timer = new QTimer;
        timer->setInterval(20);
        // A message box holds up the code that raised it, so the answer has to come from a timer,
        // which keeps firing in the box's own event loop.
        QObject::connect(timer, &QTimer::timeout, [] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                    engineBoxes_.push_back(box->text().toStdString());
                    Shot(box, "engine-box");
                    // Without a default button the first one is clicked; value(0) gives null for a
                    // box with no buttons, and then nothing is clicked.
                    if (QAbstractButton* b =
                            box->defaultButton() ? box->defaultButton() : box->buttons().value(0))
                        b->click();
                }
        });
        // A caller that passes false must answer the boxes itself, as the cancel test does with
        // its own timer.
        if (answerBoxes)
            timer->start();
        zovwin_shots::PumpWhileRunning([page] { return page->Running(); });
        timer->stop();
        delete timer;
        // One more round of events lets messages the job posted near its end reach the page before
        // the caller reads its controls.
        Pump(5);
        return !page->Running();
    }
    static inline std::vector<std::string> engineBoxes_;

    // Next onto the progress page, the job to its end, Finish; the job's error count.
    static int NextToTheEnd(CZovWizard* w, const char* shot) {
        w->PressButton(PSBTN_NEXT);
        Pump();
        auto* prog = dynamic_cast<CProgressPage*>(w->GetActivePage());
        EXPECT_NE(prog, nullptr);
        if (!prog)
            return -1;
        EXPECT_TRUE(WaitJob(prog));
        const int errors = g_threadGui.errorCount.load();
        Shot(w, shot);
        w->PressButton(PSBTN_FINISH);
        return errors;
    }

    static inline TempDir* dir_ = nullptr;
    // Stays false unless both images were made; SetUp checks it before each test.
    static inline bool ok_ = false;
};

// Each stage feeds the next: the set written by the backup is loaded again, its last snapshot is
// validated, and the disk model taken from that snapshot is the source of the restore.
TEST_F(DiskWizard, BackupValidateAndRestoreThroughThePages) {
    MainState& st = ZovWinState();
    _DISK_INFOMATION* src = Disk(0);
    ASSERT_NE(src, nullptr);
    std::vector<BACKUP_PARTITION_INFO*> parts;
    // Passing null starts the walk and a null result ends it. The marked partitions are kept in
    // disk order, because the checks below need their signatures and the end of the test clears
    // their marks.
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(src, nullptr); p;
         p = zov_disk_next_partition(src, p))
        if (zov_partition_is_backup(p)) {
            p->selected = 1;
            parts.push_back(p);
        }
    ASSERT_EQ(parts.size(), 2u);
    st.archiveFolder = FromUtf8(dir_->File("img") + "/");
    st.archiveName = u"set";
    // A fresh object keeps options set by another test out of this backup.
    g_bakOpt = BAKOPT();
    // The percent sign would be garbled if the comment were ever used as a format string; the
    // summary has to show it unchanged.
    g_bakOpt.comment = u"road 100%";

    // Backup: welcome, summary, progress to 100 %.
    DWORD append = 0;
    std::string summary;
    // An ASSERT in the callback leaves only the callback, not the test. Starting at -1 makes the
    // checks for 0 and 100 fail if the values were never filled in.
    int finalPercent = -1, errors = -1;
    RunWizard(ZOV_WT_BAKDISK, {WizPage::Begin, WizPage::Summary, WizPage::Progress}, &append,
              [&](CZovWizard* w) {
                  Shot(w, "backup-welcome");
                  w->PressButton(PSBTN_NEXT);
                  Pump();
                  auto* sum = dynamic_cast<CSummaryPage*>(w->GetActivePage());
                  ASSERT_NE(sum, nullptr);
                  // Copied now because the page is destroyed before RunWizard returns.
                  summary = ToUtf8(sum->m_text.GetWindowText());
                  Shot(w, "backup-summary");
                  w->PressButton(PSBTN_NEXT);
                  Pump();
                  auto* prog = dynamic_cast<CProgressPage*>(w->GetActivePage());
                  ASSERT_NE(prog, nullptr);
                  EXPECT_TRUE(prog->Running());
                  Shot(w, "backup-progress-running");
                  EXPECT_TRUE(WaitJob(prog));
                  finalPercent = prog->m_total.GetPos();
                  errors = g_threadGui.errorCount.load();
                  Shot(w, "backup-progress-done");
                  w->PressButton(PSBTN_FINISH);
              });
    EXPECT_NE(summary.find("Disks and Partitions to Backup:"), std::string::npos) << summary;
    EXPECT_NE(summary.find("road 100%"), std::string::npos);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(finalPercent, 100);
    ASSERT_TRUE(fs::exists(dir_->File("img/set0.zir")));

    // The independent reader takes each partition back out; fsck and the files agree.
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string out = dir_->File("part" + std::to_string(i) + ".img");
        std::string log;
        ASSERT_EQ(zovdisk::testfix::Run(
                      {"python3", SourceDir() + "/tests/tools/zir_reader.py", "extract", dir_->File("img"),
                       "set", "0", std::to_string(parts[i]->head.signature), out},
                      &log),
                  0)
            << log;
        EXPECT_TRUE(CheckFs(out, Fs::Fat32, &log)) << log;
        std::string content;
        // parts follows disk order, so index 0 is the partition made with kFiles and index 1 the
        // one made with kFiles2; for i = 1 the file compared is /c.txt.
        const File& f = i == 0 ? kFiles[0] : kFiles2[0];
        ASSERT_TRUE(ReadFsFile(out, Fs::Fat32, f.path, content));
        EXPECT_EQ(content, f.content);
    }

    // Validation of the new set's snapshot.
    zovimg::_STORAGE_DATA_* s = ZovLoadImage(st.archiveFolder.c_str(), st.archiveName.c_str());
    ASSERT_TRUE(s && !s->snaps.empty());
    // A borrowed pointer into the loaded image, which must stay loaded through both the validation
    // and the restore below.
    st.snapshot = s->snaps.back().get();
    st.archiveKind = 3;
    // Reset, since the 0 left by the backup would hide a validation that never ran.
    errors = -1;
    RunWizard(ZOV_WT_VALIDATE, {WizPage::Begin, WizPage::Progress}, nullptr,
              [&](CZovWizard* w) { errors = NextToTheEnd(w, "validate-progress-done"); });
    EXPECT_EQ(errors, 0);

    // Restore of the whole image disk onto the second disk.
    _DISK_INFOMATION* imageDisk = libzovimg_get_model_disks(static_cast<zovimg::SNAP_DATA*>(st.snapshot));
    ASSERT_NE(imageDisk, nullptr);
    RESTORE_WIZARD_DATA rwd;
    rwd.wholeDisk = 1;
    // Entry 0 of the three arrays belongs together: the disk in the image, the disk to write to,
    // and the layout worked out for it.
    rwd.sourceDisks[0] = imageDisk;
    rwd.destDisks[0] = Disk(1);
    rwd.restoreDisks[0] = zov_construct_restore_disk(Disk(1), imageDisk);
    ASSERT_NE(rwd.restoreDisks[0], nullptr);
    errors = -1;
    bool boxesHidden = false;
    RunWizard(ZOV_WT_RESDISK, {WizPage::Begin, WizPage::Summary, WizPage::Progress}, &rwd,
              [&](CZovWizard* w) {
                  w->PressButton(PSBTN_NEXT);
                  Pump();
                  auto* sum = dynamic_cast<CSummaryPage*>(w->GetActivePage());
                  ASSERT_NE(sum, nullptr);
                  // Must be read while the summary page is still up; the result is checked once
                  // the wizard has closed.
                  boxesHidden = !sum->m_bootable.IsWindowVisible() && !sum->m_mbr.IsWindowVisible();
                  Shot(w, "restore-summary");
                  errors = NextToTheEnd(w, "restore-progress-done");
              });
    EXPECT_TRUE(boxesHidden);
    EXPECT_EQ(errors, 0);
    std::string table;
    ASSERT_EQ(zovdisk::testfix::Run({"sfdisk", "--dump", dir_->File("disk1.img")}, &table), 0);
    // sfdisk pads the start to twelve columns, hence the eight spaces before 2048. The target was
    // made without partitions, so this entry can only come from the restore.
    EXPECT_NE(table.find("start=        2048"), std::string::npos) << table;
    // The walk goes over the constructed restore disk, whose start and length tell where to cut
    // each partition out of the target image.
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(rwd.restoreDisks[0], nullptr); p;
         p = zov_disk_next_partition(rwd.restoreDisks[0], p)) {
        if (!zov_partition_is_backup(p))
            continue;
        const std::string out = dir_->File("restored.img");
        ASSERT_TRUE(Extract(dir_->File("disk1.img"), p->start, p->length, out));
        std::string log;
        EXPECT_TRUE(CheckFs(out, Fs::Fat32, &log)) << log;
        std::string content;
        // Whether /a.txt can be read tells which partition this is, so the check does not depend
        // on their order. If it is absent, /c.txt must be there instead.
        if (ReadFsFile(out, Fs::Fat32, kFiles[0].path, content)) {
            EXPECT_EQ(content, kFiles[0].content);
            std::string big;
            ASSERT_TRUE(ReadFsFile(out, Fs::Fat32, kFiles[1].path, big));
            EXPECT_EQ(big, kFiles[1].content);
        } else {
            ASSERT_TRUE(ReadFsFile(out, Fs::Fat32, kFiles2[0].path, content));
            EXPECT_EQ(content, kFiles2[0].content);
        }
    }
    // The restore disk was constructed for this test and is freed here, while the source
    // partitions belong to the shared list and only lose their marks.
    zov_destroy_all_disks(rwd.restoreDisks[0]);
    for (BACKUP_PARTITION_INFO* p : parts) p->selected = 0;
}

// The empty archive folder keeps the job from starting. The progress page is the wizard's only
// page, so it is active at once and no Next is pressed.
TEST_F(DiskWizard, AJobThatCannotStartLeavesFinishDisabledAndCancelCloses) {
    MainState& st = ZovWinState();
    st.archiveFolder.clear();
    bool closed = false;
    RunWizard(ZOV_WT_BAKDISK, {WizPage::Progress}, nullptr, [&](CZovWizard* w) {
        auto* prog = dynamic_cast<CProgressPage*>(w->GetActivePage());
        ASSERT_NE(prog, nullptr);
        EXPECT_FALSE(prog->Running());
        EXPECT_EQ(w->GetWizardButtons() & PSWIZB_DISABLEDFINISH, PSWIZB_DISABLEDFINISH);
        Shot(w, "progress-not-started");
        w->PressButton(PSBTN_CANCEL);
        closed = true;
    });
    // Reaching this line already shows that Cancel ended the modal loop; the flag adds that the
    // callback ran to its end.
    EXPECT_TRUE(closed);
    EXPECT_FALSE(fs::exists(dir_->File("img/0.zir")));
}

TEST_F(DiskWizard, CancelInTheMiddleOfABackupAsksInTheBoxAndLeavesNoVolume) {
    MainState& st = ZovWinState();
    _DISK_INFOMATION* src = Disk(0);
    ASSERT_NE(src, nullptr);
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(src, nullptr); p;
         p = zov_disk_next_partition(src, p))
        p->selected = zov_partition_is_backup(p) ? 1 : 0;
    // The backup gets a folder of its own, so whatever is found there afterwards was left by the
    // cancelled job.
    fs::create_directories(dir_->File("cancel"));
    st.archiveFolder = FromUtf8(dir_->File("cancel") + "/");
    st.archiveName = u"gone";
    g_bakOpt = BAKOPT();
    DWORD append = 0;
    std::string question;
    bool stopped = false, exitText = false;
    RunWizard(ZOV_WT_BAKDISK, {WizPage::Progress}, &append, [&](CZovWizard* w) {
        auto* prog = dynamic_cast<CProgressPage*>(w->GetActivePage());
        ASSERT_NE(prog, nullptr);
        ASSERT_TRUE(prog->Running());
        // The job's thread is running once it has taken the record.
        for (int i = 0; i < 2000 && !g_threadGui.threaded.load(); ++i) usleep(1000);
        // The question comes from the cancel thread through the record and is answered in the box.
        auto* timer = new QTimer;
        timer->setInterval(10);
        // The timer is armed before Cancel is pressed so that it is ready whenever the question
        // appears. It is captured by value because the slot uses the pointer itself, while
        // question is filled by reference.
        QObject::connect(timer, &QTimer::timeout, [&, timer] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                    // Stopping first keeps the box from being answered twice, and deleteLater
                    // avoids destroying the timer inside its own signal. The return after the
                    // click matters too, as the click may change the set of windows being walked.
                    timer->stop();
                    timer->deleteLater();
                    question = box->text().toStdString();
                    Shot(box, "cancel-question");
                    box->button(QMessageBox::Yes)->click();
                    return;
                }
        });
        timer->start();
        w->PressButton(PSBTN_CANCEL);
        // False keeps WaitJob's timer from clicking the default button before this test's timer
        // has clicked Yes.
        EXPECT_TRUE(WaitJob(prog, false));
        stopped = g_threadGui.stop.load() == 1;
        exitText = w->m_btnFinish.GetWindowText() == GetUIString(ZovWinStringIndex(u"STR_EXIT"));
        Shot(w, "cancel-progress-ended");
        w->PressButton(PSBTN_FINISH);
    });
    EXPECT_EQ(question, ToUtf8(GetUIString(ZovWinStringIndex(u"STR_MSG_EXIT_WORK"))));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(exitText);
    // ADD_FAILURE does not end the test, so each leftover file is named and the marks below are
    // still cleared.
    for (const auto& e : fs::directory_iterator(dir_->File("cancel")))
        ADD_FAILURE() << "left behind: " << e.path();
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(src, nullptr); p;
         p = zov_disk_next_partition(src, p))
        p->selected = 0;
}

}  // namespace
