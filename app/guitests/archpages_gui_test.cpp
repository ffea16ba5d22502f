// The archive and date pages over a real disk image set: an incremental disk backup into the set is
// let through while every volume of its base is there and stopped, naming the missing volume, when
// the full one is gone; the path field completes the set's volumes; the date page lists the set's
// snapshots; the page owns the progress record while it is active. The set is written by the disk
// engine from a FAT32 partition of an image-file disk. Every page and box is saved as a PNG under the
// build's screenshots/archpages.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include "archpages.h"
#include "zovwin/bakopt.h"
#include "engines_world.h"
#include "platform/mfc/testing/qt_app.h"
#include "resource.h"
#include "shots.h"
#include "winapp.h"
#include "wizpages.h"
#include "zovbak/zovbak.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovimg/zovimg.h"
#include "zovpub/lang.h"
#include "zovpub/startup_testing.h"
#include "zovui/zovui.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"

// Runs the archive and date pages in real wizards over a two-volume set that the disk engine
// writes first. Suite set-up builds an image-file disk and the drive table and starts the engines;
// the test then makes a full and an incremental backup and drives two wizards over the volumes.
// Widget work happens in a callback while the modal wizard is up, and what it observes goes into
// locals that are mostly checked after the wizard has closed. A polling box answerer lives across
// both wizards. The volume moved away in the first wizard must be back before the second.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovdisk::testfix;
using platform::mfc::testing::Pump;
using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

void Shot(QWidget* w, const std::string& name) {
    zovwin_shots::SaveShot("archpages", w, name);
}

class ArchPages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string error;
        Part p(2048, 120000, "c", false, Fs::Fat32);
        p.files = {{"/a.txt", "the partition's file\n"}, {"/dir/b.bin", std::string(50000, 'b')}};
        ok_ = MakeDisk(dir_->File("disk0.img"), 200000, false, {p}, error);
        ASSERT_TRUE(ok_) << error;
        // The stream is a temporary that closes at the end of the statement, so the table is
        // complete on disk before Start is given its path. The drives table below relies on the
        // same thing.
        std::ofstream(dir_->File("disks")) << dir_->File("disk0.img") << "\n";
        fs::create_directories(dir_->File("c/img"));
        std::ofstream(dir_->File("drives")) << "C: " << dir_->File("c") << "\n";
        ASSERT_TRUE(zovwin_engines::Start(dir_->File("disks"), dir_->File("drives")));
    }
    static void TearDownTestSuite() {
        // The engines were started on files inside the temporary directory, so they stop before it
        // is deleted.
        zovwin_engines::Stop();
        delete dir_;
    }

    // A disk backup of the disk's partition into C:\img\set, full or added to the set.
    static bool Backup(INT kind) {
        // The selection flags live in the shared disk model and survive between calls, so they are
        // written again for each partition, to 0 as well as to 1.
        _DISK_INFOMATION* d = ZovWinState().diskList;
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(d, nullptr); p;
             p = zov_disk_next_partition(d, p))
            p->selected = zov_partition_is_backup(p) ? 1 : 0;
        // This is the host path of the folder that the wizards reach as C:\img through the drives
        // table. The trailing slash is needed because the base name is passed separately.
        const WString folder = FromUtf8(dir_->File("c/img") + "/");
        // The storage data is one shared object, so an image left from an earlier call is dropped
        // first. A full backup starts with nothing loaded; an added one needs the existing set
        // loaded, and a negative result means it could not be.
        libzovimg_unload_image(libzovimg_get_storage_data());
        if (kind != ZOV_BACKUP_FULL &&
            libzovimg_load_image2(libzovimg_get_storage_data(), folder.c_str(), u"set", 0) < 0)
            return false;
        DISK_BACKUP_PARAM param;
        param.folder = folder;
        param.base_name = u"set";
        // append and start_at_zero are opposites: a full backup passes 0 and 1, an incremental one
        // 1 and 0.
        param.append = kind != ZOV_BACKUP_FULL;
        param.kind = kind;
        param.start_at_zero = kind == ZOV_BACKUP_FULL;
        param.no_shadow_copy = 1;
        // A return value of 1 is not enough: errors counted in the shared progress record also
        // make the backup a failure.
        const bool ran = ZovBackupThread(&param, d, nullptr) == 1 && g_threadGui.errorCount.load() == 0;
        libzovimg_unload_image(libzovimg_get_storage_data());
        return ran;
    }

    // Directory iteration has no defined order, so the names are sorted to make comparison with a
    // literal list stable.
    static std::vector<std::string> Volumes() {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(dir_->File("c/img"))) v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
    }

    // Runs a wizard of the archive page, for the date page the date page, and a last page.
    static void RunWizard(int workType, int mode, bool withDates, void* data,
                          const std::function<void(CZovWizard*, CSelArchivePage*)>& fn) {
        // The work type is shared state and is set before the wizard and its pages are
        // constructed.
        ZovWinState().workType = workType;
        CZovWizard wizard(FALSE, u"Archive", IDB_WIZ_HEADER, data);
        CSelArchivePage arch(mode == 2 ? u"STR_SELARCH_TITLE_VAL" : u"STR_SELARCH_TITLE_BAK",
                             mode == 2 ? u"STR_SELARCH_SUBTITLE_VAL" : u"STR_SELARCH_SUBTITLE_BAK", mode,
                             FALSE);
        CSelBakDatePage dates;
        CZovPage last(IDD_PAGE_COMMON);
        wizard.AddPage(&arch);
        if (withDates)
            wizard.AddPage(&dates);
        wizard.AddPage(&last);
        // DoModal blocks until the wizard closes, so the callback has to be registered before it
        // and must itself end by closing the wizard.
        platform::mfc::testing::WhenModalUp([&](QWidget*) { fn(&wizard, &arch); });
        wizard.DoModal();
        // The pages are locals declared after the wizard and are destroyed before it; hiding them
        // first means none is destroyed while showing. The date page is hidden even when it was
        // not added.
        for (CZovPage* p : {static_cast<CZovPage*>(&arch), static_cast<CZovPage*>(&dates), &last}) p->hide();
    }

    // Answers every box that opens with Cancel, keeping its text and a picture of the first.
    struct Boxes {
        // Polls every 20 ms. The timer also fires inside the nested event loop of a modal box,
        // which is what lets a box be answered while the code that opened it is still blocked. The
        // timer is a member, so the captured pointer cannot outlive the object.
        Boxes() {
            QObject::connect(&timer, &QTimer::timeout, [this] {
                for (QWidget* top : QApplication::topLevelWidgets()) {
                    // A prompt dialog carries a list besides its message. Both are joined, one
                    // entry per line, so that a volume named only in the list is still found in
                    // the text.
                    if (auto* list = dynamic_cast<CPromptDlg*>(top); list && list->isVisible()) {
                        std::string said(
                            QString::fromUtf16(list->m_strText.data(), qsizetype(list->m_strText.size()))
                                .toStdString());
                        for (int i = 0; i < list->m_list.GetCount(); ++i)
                            said += "\n" + QString::fromUtf16(list->m_list.GetText(i).data(),
                                                              qsizetype(list->m_list.GetText(i).size()))
                                               .toStdString();
                        texts.push_back(said);
                        if (texts.size() == 1)
                            Shot(list, "box-missing-base-volume");
                        QTest::mouseClick(list->GetDlgItem(IDCANCEL)->GetWidget(), Qt::LeftButton);
                        continue;
                    }
                    if (CMsgBoxDlg* box = zovwin_shots::AsMsgBox(top); box && box->isVisible()) {
                        texts.push_back(zovwin_shots::MsgBoxText(box).toStdString());
                        if (texts.size() == 1)
                            Shot(box, "box-missing-base-volume");
                        zovwin_shots::PressMsgBox(box, false);
                        continue;
                    }
                    if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                        texts.push_back(box->text().toStdString());
                        if (texts.size() == 1)
                            Shot(box, "box-missing-base-volume");
                        // A box without a Cancel button gives null here, and its first button is
                        // used instead. value(0) is null too when there are no buttons, hence the
                        // second check.
                        QAbstractButton* b = box->button(QMessageBox::Cancel);
                        if (!b)
                            b = box->buttons().value(0);
                        if (b)
                            b->click();
                    }
                }
            });
            timer.start(20);
        }
        QTimer timer;
        std::vector<std::string> texts;
    };

    static inline TempDir* dir_ = nullptr;
    static inline bool ok_ = false;
};

TEST_F(ArchPages, IncrementalDiskBackupNeedsItsBaseAndTheDatesListTheSet) {
    ASSERT_TRUE(ok_);
    ASSERT_TRUE(Backup(ZOV_BACKUP_FULL));
    ASSERT_TRUE(Backup(ZOV_BACKUP_INCREMENTAL));
    const std::vector<std::string> volumes = Volumes();
    // One volume per backup: set0 from the full one, set1 from the incremental one. The steps
    // below depend on these names.
    ASSERT_EQ(volumes, (std::vector<std::string>{"set0.zir", "set1.zir"}));

    // The path field offers the folder's volumes as they are typed.
    const std::vector<WString> offered = ZovPathCompletions(u"C:\\img\\S");
    // The typed capital S matches the lower-case names, so completion ignores case. The next two
    // cases show a bare letter completing to the drive root, and the root offering its folder with
    // a trailing backslash.
    EXPECT_EQ(offered, (std::vector<WString>{u"C:\\img\\set0.zir", u"C:\\img\\set1.zir"}));
    EXPECT_EQ(ZovPathCompletions(u"c"), std::vector<WString>{u"C:\\"});
    EXPECT_EQ(ZovPathCompletions(u"C:\\"), std::vector<WString>{u"C:\\img\\"});

    g_bakOpt = BAKOPT();
    g_bakOpt.backupMode = 2;
    // Handed to the wizard as its data. It starts at 0, so the 1 expected at the end shows that
    // the wizard wrote it.
    DWORD append = 0;
    bool wentOn = false, stayed = false;
    HWND owner = nullptr, page = nullptr;
    bool popup = false, created = false;
    WString chosen;
    // Declared outside both wizards, so the texts add up over the whole test.
    Boxes boxes;
    RunWizard(ZOV_WT_BAKDISK, 0, false, &append, [&](CZovWizard* w, CSelArchivePage* arch) {
        Pump();
        owner = g_threadGui.hwndOwner;
        page = arch->GetSafeHwnd();
        // Create makes a folder below the chosen one and selects it; Refresh keeps the selection.
        arch->m_tree.SearchTree(u"C:\\img\\");
        Pump();
        // The create command runs a modal dialog and does not return until that closes, so the
        // dialog is filled in from a timer started beforehand.
        QTimer name;
        QObject::connect(&name, &QTimer::timeout, [&] {
            QWidget* dlg = QApplication::activeModalWidget();
            // Until the new dialog opens, the active modal widget is the wizard itself, and the
            // timer keeps waiting.
            if (!dlg || dlg == w->GetWidget())
                return;
            name.stop();
            Shot(dlg, "backup-new-folder");
            if (auto* edit = dlg->findChild<QLineEdit*>()) {
                edit->setText("daily");
                QTest::keyClick(edit, Qt::Key_Return);
            }
        });
        name.start(20);
        arch->SendMessage(WM_COMMAND, ID_ARCH_CREATE);
        Pump();
        created = fs::is_directory(dir_->File("c/img/daily"));
        arch->SendMessage(WM_COMMAND, ID_ARCH_REFRESH);
        Pump();
        chosen = arch->m_path.GetWindowText();
        arch->m_path.setFocus();
        arch->m_path.clear();
        // Real key events are sent because a line edit's completer reacts to user editing, not to
        // text set by program.
        QTest::keyClicks(&arch->m_path, "C:\\img\\se");
        Pump();
        QAbstractItemView* list = arch->m_path.completer()->popup();
        // Both volumes match "se" and the new folder "daily" does not, which gives two rows.
        popup = list->isVisible() && list->model()->rowCount() == 2;
        Shot(w, "backup-incremental-typing");
        if (popup)
            Shot(list, "backup-incremental-completion");
        list->hide();
        arch->m_path.SetWindowText(u"C:\\img\\set1.zir");
        Pump();
        // The idle update is what refreshes the button states. It runs once for the picture and
        // again after it, so that Next is pressed in a current state.
        platform::mfc::RunIdleUpdate();
        Shot(w, "backup-incremental-archive");
        platform::mfc::RunIdleUpdate();
        w->PressButton(PSBTN_NEXT);
        Pump();
        wentOn = w->GetActivePage() != arch;
        // The full backup's volume gone: the increment has no base, and the page stays.
        w->PressButton(PSBTN_BACK);
        Pump();
        // The move happens after the same page has already let the same path through, so pressing
        // Next again must look at the volumes afresh instead of relying on the earlier result.
        fs::rename(dir_->File("c/img/set0.zir"), dir_->File("set0.zir"));
        platform::mfc::RunIdleUpdate();
        w->PressButton(PSBTN_NEXT);
        Pump();
        stayed = w->GetActivePage() == arch;
        platform::mfc::RunIdleUpdate();
        Shot(w, "backup-incremental-refused");
        w->PressButton(PSBTN_CANCEL);
    });
    EXPECT_EQ(owner, page);
    EXPECT_TRUE(created);
    EXPECT_EQ(chosen, WString(u"C:\\img\\daily\\"));
    EXPECT_TRUE(popup);
    EXPECT_TRUE(wentOn);
    EXPECT_EQ(append, 1u);
    EXPECT_TRUE(stayed);
    // Stops here if no box was seen, since the next line reads the first text.
    ASSERT_FALSE(boxes.texts.empty());
    EXPECT_NE(boxes.texts[0].find("set0.zir"), std::string::npos) << boxes.texts[0];
    fs::rename(dir_->File("set0.zir"), dir_->File("c/img/set0.zir"));
    // The validation wizard must open no further box, so the count so far is compared again at the
    // end.
    const size_t boxesBefore = boxes.texts.size();

    // The validation wizard's date page: the set's two snapshots, the latest chosen and described.
    int rows = -1;
    bool dateNext = false;
    RunWizard(ZOV_WT_VALIDATE, 2, true, nullptr, [&](CZovWizard* w, CSelArchivePage* arch) {
        Pump();
        arch->m_path.SetWindowText(u"C:\\img\\set0.zir");
        Pump();
        platform::mfc::RunIdleUpdate();
        Shot(w, "validate-archive");
        platform::mfc::RunIdleUpdate();
        w->PressButton(PSBTN_NEXT);
        Pump();
        auto* dates = dynamic_cast<CSelBakDatePage*>(w->GetActivePage());
        ASSERT_NE(dates, nullptr);
        rows = dates->m_list.GetItemCount();
        dates->m_list.setCurrentItem(dates->m_list.topLevelItem(1));
        Pump();
        platform::mfc::RunIdleUpdate();
        Shot(w, "validate-dates");
        platform::mfc::RunIdleUpdate();
        w->PressButton(PSBTN_NEXT);
        Pump();
        dateNext = w->GetActivePage() != dates;
        w->PressButton(PSBTN_CANCEL);
    });
    // One row per backup in the set: the full one and the incremental one.
    EXPECT_EQ(rows, 2);
    EXPECT_TRUE(dateNext);
    EXPECT_EQ(boxes.texts.size(), boxesBefore);
}

}  // namespace
