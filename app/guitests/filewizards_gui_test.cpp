// The file backup and file restore wizards through their real pages, offscreen: a temporary tree
// ticked in the shell tree with an exclusion, a full then an incremental backup into the archive the
// archive page names, checked with the independent archive reader; a restore of ticked files to a new
// folder and over the original with each overwrite mode; the overwrite question and its deferred
// removal; the option pages with the split minimum; the account dialog; the test mail reaching a local
// SMTP server. Every page and dialog is saved as a PNG under the build's screenshots/filewizards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "engines_world.h"
#include "shots.h"
#include "archpages.h"
#include "filewizards.h"
#include "optpages.h"
#include "pages.h"
#include "platform/mfc/testing/qt_app.h"
#include "platform/win32/format.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "resource.h"
#include "winapp.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovui/zovui.h"
#include "zovwin/strtable.h"
#include "zovwin/workstate.h"

// Drives modal wizards and dialogs from inside their own event loops, then checks what they left
// on disk and in shared state. WhenShown arms a timer before the blocking call; once the awaited
// window is up, the timer runs a script that presses buttons, reads pages and saves shots. Wizard
// builds the page sequence for one kind of work, and the FileWizards fixture wraps it in a backup
// walk and a restore walk that tests call with different modes and paths. Choices travel through
// process-wide objects such as ZovWinState and g_bakOpt, so SetUp has to reset them before a test
// begins.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace platform::mfc;
using platform::mfc::testing::Pump;
using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

using zovwin_shots::SourceDir;

void Shot(QWidget* w, const std::string& name) {
    zovwin_shots::SaveShot("filewizards", w, name);
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next step reads it or backs it up.
void Put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the exit code, or -1 when the program cannot be started. Output is dropped unless out is
// given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr) {
    platform::win32::Process p;
    platform::win32::SpawnOptions o;
    o.stdOut = out ? platform::win32::Stdio::Pipe : platform::win32::Stdio::Null;
    o.stdErr = platform::win32::Stdio::Null;
    if (!p.Spawn(argv[0], argv, o))
        return -1;
    if (out) {
        platform::win32::UniqueFd fd = p.TakeStdOut();
        char buf[4096];
        long n;
        // Drain the pipe before waiting: a child with more output than the pipe holds would block
        // on writing, and Wait would not return. A result of 0 or less ends the loop.
        while ((n = platform::win32::ReadPipe(fd.Get(), buf, sizeof buf, 60000)) > 0)
            out->append(buf, size_t(n));
    }
    p.Wait();
    DWORD code = 1;
    p.GetExitCode(&code);
    return int(code);
}

// Runs fn on the first visible top-level widget of type T, polling while modal loops run.
template <class T>
void WhenShown(std::function<void(T*)> fn) {
    // Call this before the DoModal or button press that blocks, because the timer fires from that
    // call's own event loop. fn runs later, so whatever it captures by reference has to live until
    // then.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* t = dynamic_cast<T*>(w); t && w->isVisible()) {
                // Stop before calling fn, which may pump events or open a further dialog; a
                // running timer would then find the same window and start fn again. Deletion is
                // deferred because the timer is still emitting its signal here.
                timer->stop();
                timer->deleteLater();
                fn(t);
                return;
            }
    });
    timer->start();
}

// The rows the information view shows, label to value, read from its list.
std::map<WString, WString> ShownRows(CInfoView& view) {
    // Keyed by label, so two rows with one label count once in the sizes the callers check.
    // Looking up a missing label with [] adds an empty row, which raises a size read afterwards.
    std::map<WString, WString> rows;
    for (int i = 0; i < view.m_list.GetItemCount(); ++i)
        rows[view.m_list.GetItemText(i, 0)] = view.m_list.GetItemText(i, 1);
    return rows;
}

// The standard CRC-32 (reflected, polynomial 0xEDB88320), computed here independently.
DWORD Crc32(const std::string& data) {
    DWORD crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in without a branch. For crc = 3 the step gives 1 ^ 0xEDB88320 = 0xEDB88321;
        // for crc = 2 it gives plain 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

WString Ui(const char16_t* key) {
    return GetUIString(ZovWinStringIndex(key));
}

// The item reached from the root along the names shown, each level opened on the way.
HTREEITEM FindShown(CTreeCtrl& tree, const std::vector<WString>& names) {
    HTREEITEM item = nullptr;
    for (const WString& name : names) {
        // The first name is sought among the root items, each later one among the children of the
        // item just opened. Names must match exactly, and a missing one ends the walk with null.
        HTREEITEM i = item ? tree.GetChildItem(item) : tree.GetRootItem();
        while (i && tree.GetItemText(i) != name) i = tree.GetNextSiblingItem(i);
        if (!i)
            return nullptr;
        item = i;
        tree.Expand(item, TVE_EXPAND);
        Pump();
    }
    return item;
}

// A wizard of the real pages, the progress page starting the job.
struct Wizard {
    Wizard(int work, void* data) : sheet(FALSE, u"Test", IDB_WIZ_HEADER, data) {
        // Set before the pages are made, so that they are built with the right kind of work
        // already in the shared state.
        ZovWinState().workType = work;
        for (WizPage p : ZovWizardPages(work)) {
            // ZovWinMakeArchivePage is asked first; where it returns null, the general factory
            // makes the page. Both paths add one entry to pages, so its index follows the order of
            // ZovWizardPages.
            std::unique_ptr<CZovPage> page = ZovWinMakeArchivePage(work, p);
            pages.push_back(page ? std::move(page) : ZovMakeWizardPage(work, p, 141));
            sheet.AddPage(pages.back().get());
        }
    }
    template <class T>
    T* Active() {
        // Null when the page showing is of another type, which is how the scripts check that they
        // landed where they expected.
        return dynamic_cast<T*>(sheet.GetActivePage());
    }
    // Runs script while the wizard is up, then cancels it.
    void Run(std::function<void()> script) {
        // An ASSERT that fails in script returns from script alone, so Cancel is still pressed
        // afterwards. The two walks therefore keep the flags reached and finished and check them
        // after the run.
        WhenShown<CZovWizard>([this, script](CZovWizard*) {
            Pump();
            script();
            sheet.PressButton(PSBTN_CANCEL);
        });
        sheet.DoModal();
    }
    void Next() {
        sheet.PressButton(PSBTN_NEXT);
        Pump();
    }
    void Back() {
        sheet.PressButton(PSBTN_BACK);
        Pump();
    }
    // Next from the summary: the progress page runs the job to its end ("Done"), then Finish.
    bool RunJob(const std::string& shot) {
        Next();
        auto* prog = Active<CProgressPage>();
        if (!prog || !prog->Running())
            return false;
        // Pumping keeps the page's events going while the job works. If the five minutes pass
        // first, Running is still true and done comes out false.
        zovwin_shots::PumpWhileRunning([prog] { return prog->Running(); }, std::chrono::minutes(5));
        Pump(5);
        Shot(&sheet, shot);
        // Read before Finish is pressed, while the sheet still shows the outcome. A job that
        // stopped without the Done caption gives false.
        const bool done = !prog->Running() &&
                          sheet.m_btnFinish.GetWindowText() == GetUIString(ZovWinStringIndex(u"STR_DONE"));
        sheet.PressButton(PSBTN_FINISH);
        return done;
    }
    CZovWizard sheet;
    // Owns the pages; the sheet gets raw pointers. Declared after sheet, so the pages are
    // destroyed first.
    std::vector<std::unique_ptr<CZovPage>> pages;
};

class FileWizards : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(zovwin_engines::Start());
        SetAppResourceModule(kZovWinModule);
        ZovWinRegisterTemplates();
        UINT size = 0;
        ZovCreateImageList(theApp.m_imageList, IDB_IMAGELIST, RGB(0, 128, 128), &size);
    }

    void SetUp() override {
        char tmpl[] = "/tmp/zovwin_files_XXXXXX";
        root_ = mkdtemp(tmpl);
        c_ = root_ + "/c";
        // The contents are measured later: alpha is the 5 bytes, and charlie the 7 bytes and the
        // CRC, that the information view must show. b.tmp is the file the type exclusion must
        // leave out.
        Put(c_ + "/src/docs/a.txt", "alpha");
        Put(c_ + "/src/docs/b.tmp", "scratch");
        Put(c_ + "/src/keep/c.txt", "charlie");
        fs::create_directories(c_ + "/arc");
        Put(root_ + "/drives", "C: " + c_ + "\n");
        setenv("ZOV_DRIVE_TABLE", (root_ + "/drives").c_str(), 1);
        // These objects outlive a test. Left alone, an archive name, an option or a pending
        // removal from one test would steer the next.
        ZovWinState().Reset();
        g_bakOpt = BAKOPT();
        ZovWinPendingOverwrite().Clear();
    }
    void TearDown() override {
        unsetenv("ZOV_DRIVE_TABLE");
        fs::remove_all(root_);
    }

    // Ticks a path in a shell tree.
    static void Tick(CShellTree& tree, const WString& path) {
        HTREEITEM item = tree.SearchTree(path.c_str());
        ASSERT_NE(item, nullptr) << ToUtf8(path);
        EXPECT_TRUE(tree.ClickCheck(item));
    }

    // The file backup wizard up to its summary; mode 0 full, 1 incremental. Returns the written
    // archive's last volume name.
    std::string BackupThroughWizard(int mode, const WString& target, const std::string& shots) {
        // Declared before the wizard, which is given its address, so it outlives the sheet and can
        // be read after the run.
        FILE_BACKUP_WIZARD_DATA data;
        Wizard w(ZOV_WT_BAKFILE, &data);
        bool reached = false, finished = false;
        w.Run([&] {
            w.Next();
            auto* files = w.Active<CSelFilePage>();
            ASSERT_NE(files, nullptr);
            EXPECT_FALSE(files->OnEnableNext());
            Tick(files->m_tree, u"C:\\src\\");
            EXPECT_TRUE(files->OnEnableNext());
            Shot(&w.sheet, shots + "-1-files");
            // The information view beside the tree describes the chosen file, or the archive.
            const bool archive = mode == 1;
            // An incremental run needs the set0.zir of an earlier full run whose comment was run
            // 0. A full run looks at a.txt instead, which must still hold its first 5 bytes.
            HTREEITEM pick =
                files->m_tree.SearchTree(archive ? u"C:\\arc\\set0.zir" : u"C:\\src\\docs\\a.txt");
            ASSERT_NE(pick, nullptr);
            files->m_tree.SelectItem(pick);
            Pump();
            std::map<WString, WString> rows = ShownRows(files->m_info);
            if (archive) {
                EXPECT_EQ(files->m_info.m_text[0].GetWindowText(), u"C:\\arc\\set0.zir");
                EXPECT_EQ(files->m_info.m_text[1].GetWindowText(), Ui(u"STR_TIP_IS_FILEBAK"));
                EXPECT_EQ(rows[Ui(u"STR_BAK_MODE")], Ui(u"STR_BACK_TYPE_FULL")) << rows.size();
                EXPECT_EQ(rows[Ui(u"STR_COMMENT")], u"run 0");
            } else {
                EXPECT_EQ(files->m_info.m_text[0].GetWindowText(), u"a.txt");
                EXPECT_EQ(rows.size(), 3u);
                EXPECT_EQ(rows[Ui(u"STR_FILE_SIZE")], ZovFormatSize(5));
                EXPECT_FALSE(rows[Ui(u"STR_MODIFY_TIME")].empty());
            }
            Shot(&w.sheet, shots + "-1-files-info");
            w.Next();
            auto* ex = w.Active<CExcludePage>();
            ASSERT_NE(ex, nullptr);
            // Excluding the type tmp keeps b.tmp out of the archive. The choice is seen again
            // after the run as data.exclusion 4 and data.excludedTypes tmp.
            SetChecked(ex->m_chkType, true);
            ex->m_edit.SetWindowText(u"tmp");
            Shot(&w.sheet, shots + "-2-exclude");
            w.Next();
            auto* bm = w.Active<CBakModePage>();
            ASSERT_NE(bm, nullptr);
            EXPECT_FALSE(bm->m_chkOverwrite.IsWindowVisible());
            // A click on a mode unticks the others; the overwrite box follows the full mode.
            QTest::mouseClick(bm->m_radio[mode].GetWidget(), Qt::LeftButton);
            Pump();
            for (int i = 0; i < 3; ++i) EXPECT_EQ(IsChecked(bm->m_radio[i]), i == mode);
            EXPECT_EQ(bool(bm->m_chkOverwrite.IsWindowEnabled()), mode == 0);
            Shot(&w.sheet, shots + "-3-mode");
            w.Next();
            auto* arch = w.Active<CSelArchivePage>();
            ASSERT_NE(arch, nullptr);
            // A bare name such as C:\arc\set starts a set whose first volume becomes set0.zir;
            // naming the existing set0.zir in the incremental run makes the next volume set1.zir.
            arch->m_path.SetWindowText(target);
            Pump();
            EXPECT_TRUE(arch->OnEnableNext()) << ToUtf8(arch->m_verdict.text);
            Shot(&w.sheet, shots + "-4-archive");
            w.Next();
            auto* opt = w.Active<CBakOptPage>();
            ASSERT_NE(opt, nullptr);
            opt->m_view.m_comment.m_edit.setPlainText(QString("run %1").arg(mode));
            // The buttons are set directly, without a click, so radio 1 is cleared as well as
            // radio 2 set. Index 2 is then expected as g_bakOpt.compression.
            SetChecked(opt->m_view.m_compress.m_radio[1], false);
            SetChecked(opt->m_view.m_compress.m_radio[2], true);
            Shot(&w.sheet, shots + "-5-options");
            w.Next();
            // Six presses of Next lead here from pages[0]: files 1, exclusion 2, mode 3, archive
            // 4, options 5 and the summary 6.
            reached = w.sheet.GetActivePage() == w.pages[6].get();
            Shot(&w.sheet, shots + "-6-summary");
            finished = w.RunJob(shots + "-7-progress");
        });
        // ASSERT needs a void function and this one returns a string, so the checks after the run
        // are EXPECT, and the volume name is still looked up when one of them fails.
        EXPECT_TRUE(reached);
        EXPECT_TRUE(finished);
        EXPECT_EQ(data.exclusion, 4u);
        EXPECT_EQ(data.excludedTypes, u"tmp");
        // The page counts modes from 0 and g_bakOpt from 1, so full is stored as 1 and incremental
        // as 2.
        EXPECT_EQ(g_bakOpt.backupMode, DWORD(mode + 1));
        EXPECT_EQ(g_bakOpt.compression, 2);
        EXPECT_EQ(g_bakOpt.comment, FromUtf8("run " + std::to_string(mode)));
        EXPECT_TRUE(g_bakOpt.autoSplit);
        const MainState& st = ZovWinState();
        std::vector<BAKFILE_INFO*> infos;
        ZovGetAllBakInfo(st.archiveFolder.c_str(), st.archiveName.c_str(), infos);
        // The last entry is taken as the volume just written, set1.zir after a full and an
        // incremental run. Its name is copied out before the infos are freed.
        std::string last = infos.empty() ? "" : ToUtf8(infos.back()->volumeName);
        ZovFreeAllBakInfo(infos);
        return last;
    }

    std::string Listing(const std::string& volume) {
        std::string out;
        EXPECT_EQ(RunProgram({"/usr/bin/python3", SourceDir() + "/tests/tools/zfa_reader.py", "list",
                              c_ + "/arc/" + volume},
                             &out),
                  0);
        return out;
    }

    // The restore wizard from the chosen volume up to its summary; destination empty for the
    // original places.
    void RestoreThroughWizard(const WString& volume, int date, const WString& destination, int mode,
                              const std::string& shots) {
        // date is a row of the date page, 0 for the full backup and 1 for the incremental one.
        // mode is the overwrite choice: 0 replaces existing files, 1 replaces older ones, 2 keeps
        // them.
        FILE_RESTORE_WIZARD_DATA data;
        Wizard w(ZOV_WT_RESFILE, &data);
        bool reached = false, finished = false;
        w.Run([&] {
            w.Next();
            auto* arch = w.Active<CSelArchivePage>();
            ASSERT_NE(arch, nullptr);
            arch->m_path.SetWindowText(volume);
            Pump();
            EXPECT_TRUE(arch->OnEnableNext()) << ToUtf8(arch->m_verdict.text);
            Shot(&w.sheet, shots + "-1-archive");
            w.Next();
            auto* dates = w.Active<CSelBakDatePage>();
            ASSERT_NE(dates, nullptr);
            // Both backups must be offered whichever volume was named, so this walk needs a set of
            // exactly two.
            ASSERT_EQ(dates->m_list.GetItemCount(), 2);
            dates->m_list.setCurrentItem(dates->m_list.topLevelItem(date));
            Shot(&w.sheet, shots + "-2-date");
            w.Next();
            auto* files = w.Active<CSelResFilePage>();
            ASSERT_NE(files, nullptr) << "a file archive skips the mount page";
            ASSERT_NE(files->Tree(), nullptr);
            EXPECT_FALSE(files->OnEnableNext());
            EXPECT_TRUE(files->Tree()->ClickCheck(files->Tree()->GetRootItem()));
            EXPECT_TRUE(files->OnEnableNext());
            Shot(&w.sheet, shots + "-3-files");
            // An entry of the archive in the information view: a file with its CRC, then a folder.
            HTREEITEM file = FindShown(*files->Tree(), {u"C:", u"src", u"keep", u"c.txt"});
            ASSERT_NE(file, nullptr);
            files->Tree()->SelectItem(file);
            Pump();
            std::map<WString, WString> rows = ShownRows(files->m_info);
            EXPECT_EQ(files->m_info.m_text[0].GetWindowText(), u"c.txt");
            EXPECT_EQ(rows[Ui(u"STR_NAME")], u"c.txt");
            EXPECT_EQ(rows[Ui(u"STR_TYPE")], Ui(u"STR_FILE"));
            // c.txt does not change between the two backups, so the tree of the incremental date
            // has to list it too, with the same 7 bytes and CRC.
            EXPECT_EQ(rows[Ui(u"STR_FILE_SIZE")], ZovFormatSize(7));
            EXPECT_EQ(rows[Ui(u"STR_CRC")], platform::win32::Format(u"0x%08X", Crc32("charlie")));
            EXPECT_EQ(rows.size(), 6u);
            Shot(&w.sheet, shots + "-3-files-entry");
            files->Tree()->SelectItem(FindShown(*files->Tree(), {u"C:", u"src", u"keep"}));
            Pump();
            rows = ShownRows(files->m_info);
            EXPECT_EQ(rows[Ui(u"STR_TYPE")], Ui(u"STR_DIR"));
            // count is used because [] would add the missing CRC row and spoil the size checked
            // next.
            EXPECT_EQ(rows.count(Ui(u"STR_CRC")), 0u);
            EXPECT_EQ(rows.size(), 4u);
            Shot(&w.sheet, shots + "-3-files-folder");
            // Back goes to the date page and forward again keeps the ticks.
            w.Back();
            EXPECT_NE(w.Active<CSelBakDatePage>(), nullptr);
            w.Next();
            // The same page object must come back; the ticks set above belong to it.
            ASSERT_EQ(w.Active<CSelResFilePage>(), files);
            EXPECT_TRUE(files->OnEnableNext());
            w.Next();
            auto* dest = w.Active<CResDestPage>();
            ASSERT_NE(dest, nullptr);
            EXPECT_TRUE(dest->m_radioOrigin.IsWindowEnabled());
            QTest::mouseClick((destination.empty() ? dest->m_radioOrigin : dest->m_radioNew).GetWidget(),
                              Qt::LeftButton);
            Pump();
            EXPECT_EQ(IsChecked(dest->m_radioOrigin), destination.empty());
            EXPECT_EQ(IsChecked(dest->m_radioNew), !destination.empty());
            Shot(&w.sheet, shots + "-4-destination");
            w.Next();
            // The folder page comes up just for a new destination. It is the same page class that
            // took the volume at the start.
            if (!destination.empty()) {
                auto* folder = w.Active<CSelArchivePage>();
                ASSERT_NE(folder, nullptr);
                folder->m_path.SetWindowText(destination);
                Pump();
                EXPECT_TRUE(folder->OnEnableNext());
                Shot(&w.sheet, shots + "-5-folder");
                w.Next();
            }
            auto* rm = w.Active<CResModePage>();
            ASSERT_NE(rm, nullptr);
            QTest::mouseClick(rm->m_radio[mode].GetWidget(), Qt::LeftButton);
            Pump();
            for (int i = 0; i < 3; ++i) EXPECT_EQ(IsChecked(rm->m_radio[i]), i == mode);
            Shot(&w.sheet, shots + "-6-mode");
            // Back from the mode page returns past the folder page when the files go back.
            w.Back();
            if (destination.empty())
                EXPECT_NE(w.Active<CResDestPage>(), nullptr);
            else
                EXPECT_NE(w.Active<CSelArchivePage>(), nullptr);
            w.Next();
            ASSERT_EQ(w.Active<CResModePage>(), rm);
            w.Next();
            // The index counts pages that were passed over too, so the summary is pages[8] on both
            // routes. With a new folder, Next shows volume, date, files, destination, folder, mode
            // and summary, which is seven, and the skipped mount page makes eight.
            reached = w.sheet.GetActivePage() == w.pages[8].get();
            finished = w.RunJob(shots + "-7-progress");
        });
        ASSERT_TRUE(reached);
        EXPECT_TRUE(finished);
        EXPECT_EQ(data.overwrite, mode);
        EXPECT_EQ(data.destination, destination);
    }

    std::string root_, c_;
};

// The steps depend on each other: the incremental run needs set0.zir, and the restores need both
// volumes because the date page must list two backups.
TEST_F(FileWizards, BackupFullThenIncrementalThenRestoreEveryWay) {
    const std::string full = BackupThroughWizard(0, u"C:\\arc\\set", "backup-full");
    ASSERT_EQ(full, "set0.zir");
    std::string list = Listing(full);
    EXPECT_NE(list.find("a.txt"), std::string::npos) << list;
    EXPECT_NE(list.find("c.txt"), std::string::npos) << list;
    EXPECT_EQ(list.find("b.tmp"), std::string::npos) << list;

    Put(c_ + "/src/docs/a.txt", "alpha two");
    const std::string incr = BackupThroughWizard(1, u"C:\\arc\\set0.zir", "backup-incremental");
    ASSERT_EQ(incr, "set1.zir");
    list = Listing(incr);
    EXPECT_NE(list.find("a.txt"), std::string::npos) << list;

    // The newest backup to a new folder.
    fs::create_directories(c_ + "/restored");
    RestoreThroughWizard(u"C:\\arc\\set1.zir", 1, u"C:\\restored", 0, "restore-new");
    std::string found;
    // Found by name, so the check does not depend on which folders the restore creates under the
    // destination.
    for (auto& e : fs::recursive_directory_iterator(c_ + "/restored"))
        if (e.path().filename() == "a.txt")
            found = e.path().string();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(Get(found), "alpha two");

    // Over the original: never, when older, always.
    Put(c_ + "/src/docs/a.txt", "changed");
    // The changed file was written after both backups, so it is newer than the copy in set0.zir.
    // The replacing mode comes last because it turns changed into alpha, and the two modes before
    // it need the changed file.
    RestoreThroughWizard(u"C:\\arc\\set0.zir", 0, u"", 2, "restore-origin-never");
    EXPECT_EQ(Get(c_ + "/src/docs/a.txt"), "changed");
    // A deleted file has nothing to be compared with, so the older mode must bring it back while
    // leaving the newer a.txt alone.
    fs::remove(c_ + "/src/keep/c.txt");
    RestoreThroughWizard(u"C:\\arc\\set0.zir", 0, u"", 1, "restore-origin-older");
    EXPECT_EQ(Get(c_ + "/src/docs/a.txt"), "changed");  // newer than the backup's
    EXPECT_EQ(Get(c_ + "/src/keep/c.txt"), "charlie");
    RestoreThroughWizard(u"C:\\arc\\set0.zir", 0, u"", 0, "restore-origin-always");
    EXPECT_EQ(Get(c_ + "/src/docs/a.txt"), "alpha");
}

TEST_F(FileWizards, OverwriteIsAskedAndCarriedOutOnlyWhenTheJobStarts) {
    ASSERT_EQ(BackupThroughWizard(0, u"C:\\arc\\ow", "overwrite-first"), "ow0.zir");
    // A second full backup of the same name: the question, Overwrite, and the old set still there
    // until the job starts.
    FILE_BACKUP_WIZARD_DATA data;
    Wizard w(ZOV_WT_BAKFILE, &data);
    bool asked = false;
    w.Run([&] {
        w.Next();
        Tick(w.Active<CSelFilePage>()->m_tree, u"C:\\src\\");
        w.Next();
        w.Next();
        w.Next();
        auto* arch = w.Active<CSelArchivePage>();
        ASSERT_NE(arch, nullptr);
        arch->m_path.SetWindowText(u"C:\\arc\\ow");
        Pump();
        WhenShown<COverWriteDlg>([&](COverWriteDlg* dlg) {
            asked = true;
            EXPECT_EQ(dlg->m_list.GetCount(), 1);
            EXPECT_TRUE(dlg->m_btnOK.IsWindowEnabled());
            Shot(dlg, "dialog-overwrite");
            dlg->SendMessage(WM_COMMAND, 1276, 0);
        });
        w.Next();
        // The script stops here and Run cancels the wizard, so no job starts and the removal is
        // still pending for the checks below.
        EXPECT_NE(w.Active<CBakOptPage>(), nullptr);
    });
    EXPECT_TRUE(asked);
    EXPECT_TRUE(g_bakOpt.overwrite);
    EXPECT_TRUE(fs::exists(c_ + "/arc/ow0.zir"));
    EXPECT_TRUE(ZovWinPendingOverwrite().active);
    // A prompter without windows for the direct call below. Within this test its name hides the Ui
    // helper.
    struct Ui : IPrompter {
        int MsgBox(const WString&, int, int) override { return 8; }
        bool PromptList(const WString&, const std::vector<WString>&) override { return false; }
    } ui;
    EXPECT_TRUE(ZovRunPendingOverwrite(ui));
    EXPECT_FALSE(fs::exists(c_ + "/arc/ow0.zir"));

    // The disk backup's prompt for a file archive of that name has no Append.
    BackupThroughWizard(0, u"C:\\arc\\ow", "overwrite-again");
    COverWriteDlg dlg(FALSE, FromUtf8(c_ + "/arc/"));
    ZovGetOverWriteFiles(FromUtf8(c_ + "/arc/").c_str(), u"ow", dlg.m_names);
    WhenShown<COverWriteDlg>([&](COverWriteDlg* d) {
        EXPECT_FALSE(d->m_btnOK.IsWindowEnabled());
        Shot(d, "dialog-overwrite-file-in-disk-backup");
        d->SendMessage(WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);

    // Through the progress page: the old set goes when the job starts, and the new archive takes its
    // place as volume 0 (kept, the set would go on with volume 1).
    int listed = 0;
    // The answer is armed outside the walk and fires when the question comes up during the next
    // call; BackupThroughWizard does not handle the question itself.
    WhenShown<COverWriteDlg>([&](COverWriteDlg* d) {
        listed = d->m_list.GetCount();
        d->SendMessage(WM_COMMAND, 1276, 0);
    });
    EXPECT_EQ(BackupThroughWizard(0, u"C:\\arc\\ow", "overwrite-at-job-start"), "ow0.zir");
    EXPECT_EQ(listed, 1);
    EXPECT_FALSE(fs::exists(c_ + "/arc/ow1.zir"));
    EXPECT_FALSE(ZovWinPendingOverwrite().active);
    EXPECT_NE(Listing("ow0.zir").find("a.txt"), std::string::npos);
}

TEST_F(FileWizards, OptionPagesRefuseASmallSplitAndEverySubPageShows) {
    // The work type has to be set before the page is used, because the limit checked below is the
    // one for disk backups, 10.0 MB.
    ZovWinState().workType = ZOV_WT_BAKDISK;
    ZovWinState().archiveFolder = u"C:\\arc\\";
    // Only the option page: a wizard of one page.
    CZovWizard sheet(FALSE, u"Options", IDB_WIZ_HEADER, nullptr);
    CBakOptPage page;
    sheet.AddPage(&page);
    bool done = false;
    WhenShown<CZovWizard>([&](CZovWizard*) {
        Pump();
        const char* names[] = {"compression", "split", "comment", "mail", "additional"};
        HTREEITEM item = page.m_tree.GetRootItem();
        // The tree items stand in the order of the sub-pages, so item i must show sub-page i, from
        // 0 for compression to 4 for additional.
        for (int i = 0; i < 5 && item; ++i, item = page.m_tree.GetNextSiblingItem(item)) {
            page.m_tree.SelectItem(item);
            Pump();
            EXPECT_EQ(page.m_view.m_nShown, i);
            Shot(&sheet, std::string("options-") + names[i]);
        }
        // A fixed 5 MB is below the disk minimum: the split page stays and Next is refused.
        HTREEITEM split = page.m_tree.GetNextSiblingItem(page.m_tree.GetRootItem());
        page.m_tree.SelectItem(split);
        Pump();
        SetChecked(page.m_view.m_split.m_radioAuto, false);
        SetChecked(page.m_view.m_split.m_radioFixed, true);
        page.m_view.m_split.OnRadio();
        page.m_view.m_split.m_combo.SetWindowText(u"5MB");
        Shot(&sheet, "options-split-fixed");
        int boxes = 0;
        WString said;
        WhenShown<CMsgBoxDlg>([&](CMsgBoxDlg* box) {
            ++boxes;
            said = zovwin_shots::MsgBoxText(box).toStdU16String();
            Shot(box, "dialog-split-minimum");
            zovwin_shots::PressMsgBox(box);
        });
        // Leaving the split page is what triggers the check. 5 MB is under 10.0 MB, so sub-page 1
        // stays, the selection returns to split, and that return must not bring up a second box.
        page.m_tree.SelectItem(page.m_tree.GetRootItem());
        Pump(10);
        EXPECT_EQ(page.m_view.m_nShown, 1);
        EXPECT_EQ(page.m_tree.GetSelectedItem(), split);
        EXPECT_EQ(boxes, 1);
        EXPECT_EQ(said, u"Minimum disk backup file size is 10.0 MB");
        // The size is the number at the start of the text: 650MB becomes 650 * 1048576 = 681574400
        // bytes.
        page.m_view.m_split.m_combo.SetWindowText(u"650MB CD Drive");
        page.m_view.m_email.m_password.SetWindowText(u"secret");
        EXPECT_EQ(page.m_view.m_email.m_password.echoMode(), QLineEdit::Password);
        // Called directly, since a wizard of one page has nowhere to go; 0 means the page accepts
        // its values.
        EXPECT_EQ(page.OnWizardNext(), 0);
        EXPECT_FALSE(g_bakOpt.autoSplit);
        EXPECT_EQ(g_bakOpt.splitSize, 650ull * 1048576);
        EXPECT_STREQ(g_bakOpt.mail.szPassword, "secret");
        done = true;
        sheet.PressButton(PSBTN_CANCEL);
    });
    sheet.DoModal();
    EXPECT_TRUE(done);
}

TEST_F(FileWizards, AccountDialogKeepsThePasswordAsTyped) {
    WString account, password;
    // The dialog writes its results back into these two strings, so they are read after DoModal.
    // The account loses its outer spaces; the password must keep them, since a space can be part
    // of it.
    CNetAccountDlg dlg(u"\\\\server\\share", account, password);
    WhenShown<CNetAccountDlg>([&](CNetAccountDlg* d) {
        Pump();
        EXPECT_FALSE(d->m_btnOK.IsWindowEnabled());
        d->m_account.SetWindowText(u"  backup ");
        d->m_password.SetWindowText(u" pw ");
        Pump();
        EXPECT_TRUE(d->m_btnOK.IsWindowEnabled());
        EXPECT_EQ(d->m_password.echoMode(), QLineEdit::Password);
        Shot(d, "dialog-network-account");
        d->SendMessage(WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(account, u"backup");
    EXPECT_EQ(password, u" pw ");
}

TEST_F(FileWizards, TestMailReachesTheLocalServer) {
    char tmpl[] = "/tmp/zovwin_smtp_XXXXXX";
    const std::string out = mkdtemp(tmpl);
    platform::win32::Process sink;
    platform::win32::SpawnOptions o;
    o.stdIn = platform::win32::Stdio::Pipe;
    o.stdOut = platform::win32::Stdio::Pipe;
    ASSERT_TRUE(sink.Spawn("/usr/bin/python3",
                           {"/usr/bin/python3", SourceDir() + "/appservices/tests/data/smtp_sink.py", out},
                           o));
    platform::win32::UniqueFd in = sink.TakeStdIn(), pipe = sink.TakeStdOut();
    char buf[64];
    // The sink's first output is its port number. A failed or empty read gives port 0, and the
    // next check stops the test there.
    const long n = platform::win32::ReadPipe(pipe.Get(), buf, sizeof buf - 1, 60000);
    const int port = n > 0 ? std::atoi(std::string(buf, size_t(n)).c_str()) : 0;
    ASSERT_GT(port, 0);

    CBakOptEmail page;
    ASSERT_TRUE(page.Create(IDD_OPT_EMAIL, nullptr));
    EXPECT_FALSE(page.m_btnTest.IsWindowEnabled());
    page.m_address.SetWindowText(u" admin@example.org ");
    page.m_server.SetWindowText(u"127.0.0.1");
    page.m_port.SetValue(port);
    EXPECT_TRUE(page.m_btnTest.IsWindowEnabled());
    page.show();
    Shot(&page, "options-mail-filled");
    int shown = 0;
    // Both handlers are armed before the send and wait for different window types, so the mail
    // dialog and the result box are each caught when they appear.
    WhenShown<CTestMailDlg>([&](CTestMailDlg* d) {
        ++shown;
        Shot(d, "dialog-test-mail");
    });
    WString said;
    WhenShown<CMsgBoxDlg>([&](CMsgBoxDlg* box) {
        said = zovwin_shots::MsgBoxText(box).toStdU16String();
        Shot(box, "dialog-test-mail-result");
        zovwin_shots::PressMsgBox(box);
    });
    int result = -1;
    // Set on the page so that the dialog's result can be kept here; the dialog gets a copy of the
    // mail and runs modally.
    page.m_runTest = [&](MAILMSG& m) {
        EXPECT_STREQ(m.szMailAddr, "admin@example.org");
        CTestMailDlg dlg;
        dlg.m_mail = m;
        result = int(dlg.DoModal());
        return result;
    };
    page.OnSendTestMail();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(said, u"The test message was sent successfully.");
    // Standard input is closed before the wait, and the recipient file is read once the sink has
    // ended, when it writes nothing more.
    in.Reset();
    sink.Wait(60000);
    EXPECT_EQ(Get(out + "/rcpt.txt"), "admin@example.org");
    fs::remove_all(out);
    page.DestroyWindow();
}

}  // namespace
