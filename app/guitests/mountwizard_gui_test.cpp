// As root under an X server, through the real pages of the launchers' sequences: an image set of a
// full and an incremental snapshot of two FAT32 partitions of an image-file disk, made by the disk
// backup's progress page; the mount wizard and the frame's mount and unmount commands mounting a
// stored partition through the mount client (a real FUSE and loop mount), its files read through the
// drive and compared, then unmounted; the file restore wizard on the image set, the partition mounted
// by the mount page, the drive's files ticked and restored into a new folder and compared, nothing
// left mounted once the wizard is gone; a file backup with validation after it; a disk backup that
// overwrites the set when its job starts. Every page and box is saved as a PNG under the build's
// screenshots/mountwizard.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archpages.h"
#include "engines_world.h"
#include "zovwin/bakopt.h"
#include "filewizards.h"
#include "guitest_world.h"
#include "mainfrm.h"
#include "mntpage.h"
#include "optpages.h"
#include "platform/win32/drives.h"
#include "resource.h"
#include "winapp.h"
#include "wizpages.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"
#include "zovpub2/disk_query.h"
#include "zovpub2/mount_client.h"
#include "zovui/zovui.h"
#include "zovwin/archsel.h"
#include "zovwin/mainstate.h"
#include "zovpub2/apputil.h"
#include "zovwin/strtable.h"

// Drives real wizards from scripts that run inside their modal loops, then checks what is left on
// disk, in the log and in the mount table. The suite set-up builds one disk, one drive table and
// one image set, which all the tests share along with the global wizard state, so the test that
// replaces the set has to stay the last. A script stores what it saw in locals of its test, which
// are checked after the modal call returns. Message boxes are answered by a timer, as the script
// itself is blocked while one is up.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovdisk::testfix;
using platform::mfc::testing::Pump;
using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

void Shot(QWidget* w, const std::string& name) {
    zovwin_shots::SaveShot("mountwizard", w, name);
}

// Returns the file's bytes unchanged. A file that can't be opened gives an empty string, so
// comparing with non-empty content also fails for a missing file.
std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The 70000 bytes of b.bin are more than 64 KiB, so the file takes more than one FAT32 cluster,
// and the folders cover reading at three depths.
const std::vector<File> kFiles = {{"/a.txt", "first partition's file\n"},
                                  {"/dir/b.bin", std::string(70000, 'b')},
                                  {"/dir/deep/c.txt", "charlie\n"}};
// No path here occurs in the first partition's list, so the presence of this file tells which of
// the two partitions is mounted or was restored.
const std::vector<File> kFiles2 = {{"/other.txt", "second partition\n"}};
// Added to the first partition between the full and the incremental snapshot.
const std::string kAdded = "in the incremental snapshot only\n";

// Answers every message box with its default button, keeping its text and a picture of it.
class BoxAnswerer {
public:
    // The timer fires from whichever event loop is running, the nested loop of a box included, so
    // a box is answered although the call that opened it has not returned. The callback holds this
    // object's address, so the object has to stay alive and in place while boxes may appear; the
    // connection ends with the timer.
    explicit BoxAnswerer(std::string prefix) : prefix_(std::move(prefix)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (CMsgBoxDlg* box = zovwin_shots::AsMsgBox(top); box && box->isVisible()) {
                    // The text is kept before the press, since the box may not outlive its answer.
                    // Pushing first also makes the picture numbers start at 1, as in "mount-box1".
                    texts.push_back(zovwin_shots::MsgBoxText(box).toStdString());
                    Shot(box, prefix_ + "-box" + std::to_string(texts.size()));
                    zovwin_shots::PressMsgBox(box);
                    continue;
                }
                // Boxes made directly with Qt are not of the type handled above and have their own
                // way of being pressed.
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                    texts.push_back(box->text().toStdString());
                    Shot(box, prefix_ + "-box" + std::to_string(texts.size()));
                    // OK is preferred, then the default button, then the first one. With no
                    // buttons at all, value(0) gives null and the box is left alone.
                    QAbstractButton* b = box->button(QMessageBox::Ok);
                    if (!b)
                        b = box->defaultButton() ? box->defaultButton() : box->buttons().value(0);
                    if (b)
                        b->click();
                }
            }
        });
        timer_.start(20);
    }
    // Searches the boxes answered so far, from the first on, so a text seen early still matches
    // later. Where the number of boxes matters, the tests compare the size of texts instead.
    bool Saw(const std::string& part) const {
        for (const std::string& t : texts)
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> texts;

private:
    std::string prefix_;
    QTimer timer_;
};

// A wizard of the pages a launcher builds for the work type.
struct Wizard {
    // The work type goes into the shared state before any page is built.
    Wizard(int work, void* data, const WCHAR* caption) : sheet(FALSE, caption, IDB_WIZ_HEADER, data) {
        ZovWinState().workType = work;
        for (WizPage p : ZovWizardPages(work)) {
            // The archive page maker gives null for a page that is not its own, and the general
            // maker then builds it. The sheet gets bare pointers only: the pages vector is the
            // owner and must keep them until the wizard has ended.
            std::unique_ptr<CZovPage> page = ZovWinMakeArchivePage(work, p);
            pages.push_back(page ? std::move(page) : ZovMakeWizardPage(work, p, 140));
            sheet.AddPage(pages.back().get());
        }
    }
    ~Wizard() { Close(); }
    // The launcher's end: the pages' windows, then the pages.
    void Close() {
        // Every page is hidden before the first one is destroyed. A second call finds an empty
        // vector and does nothing, so a test may close the wizard early and leave the destructor
        // to run as well.
        for (auto& p : pages) p->hide();
        pages.clear();
    }
    // Gives null when the active page is of another type, so asserting on the result also checks
    // that the wizard has arrived at the expected page.
    template <class T>
    T* Active() {
        return dynamic_cast<T*>(sheet.GetActivePage());
    }
    // The script is registered before DoModal, which blocks until the wizard ends. It may capture
    // the test's locals by reference, as they outlive that call. A failed ASSERT in it leaves the
    // script only, not the test, which is why tests look again at its results afterwards.
    INT_PTR Run(std::function<void()> script) {
        platform::mfc::testing::WhenModalUp([script](QWidget*) {
            Pump();
            script();
        });
        return sheet.DoModal();
    }
    // As a user's click comes: after the idle update has set the buttons.
    void Next() {
        platform::mfc::RunIdleUpdate();
        sheet.PressButton(PSBTN_NEXT);
        Pump();
    }
    // The archive page with a typed path, then Next.
    void Archive(const WString& path, const std::string& shot) {
        // The assertion leaves this helper only. The caller's script goes on, and its own check of
        // the next page then fails as well.
        auto* arch = Active<CSelArchivePage>();
        ASSERT_NE(arch, nullptr);
        arch->m_path.SetWindowText(path);
        Pump();
        EXPECT_TRUE(arch->OnEnableNext()) << ToUtf8(arch->m_verdict.text);
        Shot(&sheet, shot);
        Next();
    }
    CZovWizard sheet;
    std::vector<std::unique_ptr<CZovPage>> pages;
};

// The fields of mountinfo are separated by spaces, so the spaces around the folder make it match
// as a whole field: a search for "/x/D" does not find "/x/D2". The folder has to be spelled as the
// kernel writes it, where a space in a path becomes \040.
bool MountedAt(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + folder + " ") != std::string::npos)
            return true;
    return false;
}

// Keeps the event loop turning while the job runs, for ten minutes at the most, then handles what
// is still queued, such as the last page updates. True means only that the job has stopped;
// whether it succeeded is read by the callers from the error count or the Finish button.
bool WaitJob(CProgressPage* page) {
    zovwin_shots::PumpWhileRunning([page] { return page->Running(); }, std::chrono::minutes(10));
    Pump(5);
    return !page->Running();
}

// Three outcomes of the set-up are told apart: a null dir_ means the machine lacks what is needed
// and each test is skipped, a non-empty error_ makes each test fail with that text, and otherwise
// the image set is ready.
class MountWizard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves before dir_ is created, which is what SetUp takes as the sign to skip.
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
            access("/dev/loop-control", R_OK | W_OK) != 0)
            return;
        dir_ = new TempDir;
        display_ = new zovwin_test::Display;
        if (!display_->Ok()) {
            error_ = "no X server";
            return;
        }
        // Qt reads this variable when the application object is constructed, so it has to be set
        // before there is one.
        qputenv("QT_QPA_PLATFORM", "xcb");
        // The window system's helpers reach no session bus of the machine's.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        std::string error;
        // Start and length are in sectors of 512 bytes. The first partition covers 2048 to 122047
        // and the second 130048 to 230047, so they don't overlap and both end inside the 300000
        // sectors of the disk.
        Part p1(2048, 120000, "c", false, Fs::Fat32), p2(130048, 100000, "c", false, Fs::Fat32);
        p1.files = kFiles;
        p2.files = kFiles2;
        if (!MakeDisk(dir_->File("disk0.img"), 300000, false, {p1, p2}, error)) {
            error_ = error;
            return;
        }
        // The stream is a temporary that is closed at the end of the statement, so the table is
        // complete on disk before anything reads it.
        std::ofstream(dir_->File("disks")) << dir_->File("disk0.img") << "\n";
        fs::create_directories(dir_->File("c/img"));
        fs::create_directories(dir_->File("run"));
        fs::create_directories(dir_->File("state"));
        // Maps drive C: to the folder c of the temporary directory. A wizard path such as
        // C:\img\set0.zir is therefore c/img/set0.zir there, which is how the tests check the
        // results without going through the drive table.
        std::ofstream(dir_->File("drives")) << "C: " << dir_->File("c") << "\n";
        // The tables and folders are named in the environment before the engines start and before
        // the disks are scanned, so that the scan finds the image file listed above.
        setenv("ZOV_DISK_TABLE", dir_->File("disks").c_str(), 1);
        setenv("ZOV_DRIVE_TABLE", dir_->File("drives").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", dir_->File("run").c_str(), 1);
        setenv("ZOV_STATE_DIR", dir_->File("state").c_str(), 1);
        // The mount driver's host runs from this test's program folder, beside its libraries.
        const char* prog = getenv("ZOV_PROGRAM_DIR");
        const fs::path bin = fs::path(zovwin_shots::BuildDir()) / "bin";
        for (const char* f : {"Zovmount", "ZovFatFs", "libZovPub.so", "libZovWin32.so"})
            fs::copy_file(bin / f, fs::path(prog) / f, fs::copy_options::overwrite_existing);
        ZovMountSetProgramFolder(prog);

        if (!zovwin_engines::Start()) {
            error_ = "no progress record";
            return;
        }
        platform::mfc::SetAppResourceModule(kZovWinModule);
        UINT size = 0;
        ZovCreateImageList(theApp.m_imageList, IDB_IMAGELIST, RGB(0, 128, 128), &size);
        if (zov_init_disk() != 0) {
            error_ = "disk scan failed";
            return;
        }
        // RunDiskBackup walks this list to mark its partitions, so the scan has to come before the
        // image set is made.
        ZovWinState().diskList = libzovdisk_get_disk_list();
        // An empty string stands for success here, and SetUp tests for just that.
        error_ = MakeImageSet();
    }
    static void TearDownTestSuite() {
        if (!dir_)
            return;
        // The loaded image and the disk list go first and the temporary folder last, since the
        // tables, the image files and the runtime folder are all inside it. The disk list is null
        // when the set-up stopped before the scan.
        libzovimg_unload_image(libzovimg_get_storage_data());
        if (ZovWinState().diskList)
            zov_uninit_disk();
        ZovStopDriverForTesting();
        libzovpub_destory_thread_gui_data(&g_threadGui);
        delete display_;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_)
            GTEST_SKIP() << "needs root, /dev/fuse and loop devices";
        ASSERT_TRUE(error_.empty()) << error_;
        // Both are globals that survive a test. Without the reset, an overwrite chosen or a
        // validation ticked in one test would carry over into the next one's job.
        ZovWinPendingOverwrite().Clear();
        g_bakOpt = BAKOPT();
    }
    void TearDown() override {
        if (!dir_)
            return;
        // A drive that a test left mounted counts as a failure of that test, but is still taken
        // away so that the next test starts with none. The lazy detach comes after the client's
        // own unmount and removes the mount point even if it is busy.
        if (const WCHAR l = ZovGetMountedDrive()) {
            ADD_FAILURE() << "left mounted: " << char(l);
            ZovUnmountDrive(l);
            umount2(platform::win32::VirtualDriveFolder(char(l)).c_str(), MNT_DETACH);
        }
    }

    // Both partitions of the disk into C:\img\set through the progress page of the disk backup: a
    // full snapshot, then a file added to the first partition, then an incremental one.
    static std::string MakeImageSet() {
        // Mode 1 without append starts a new set with a full snapshot; mode 2 with append adds the
        // incremental one further down.
        if (!RunDiskBackup(1, 0))
            return "the full snapshot was not written";
        const std::string added = dir_->File("added.txt");
        std::ofstream(added) << kAdded;
        // mcopy writes straight into the file system inside the disk image. The number after @@ is
        // the byte offset of the first partition: 2048 sectors * 512 = 1048576. It has to change
        // along with the start of p1.
        if (zovdisk::testfix::Run(
                {"mcopy", "-i", dir_->File("disk0.img") + "@@1048576", added, "::/added.txt"}) != 0)
            return "mcopy failed";
        // The set is loaded before the appending backup runs, and a failed load skips that backup.
        // The folder is passed with its trailing slash and the name without volume number or
        // extension.
        if (!ZovLoadImage(FromUtf8(dir_->File("c/img") + "/").c_str(), u"set") || !RunDiskBackup(2, 1))
            return "the incremental snapshot was not written";
        libzovimg_unload_image(libzovimg_get_storage_data());
        return fs::exists(dir_->File("c/img/set1.zir")) ? "" : "no second volume";
    }
    // Runs one backup of all partitions that can be backed up, in a wizard that has nothing but
    // the progress page. True needs all of this: the job was running once the page was up, it
    // stopped within the time limit, and it counted no error.
    static bool RunDiskBackup(DWORD mode, DWORD append) {
        MainState& st = ZovWinState();
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(st.diskList, nullptr); p;
             p = zov_disk_next_partition(st.diskList, p))
            p->selected = zov_partition_is_backup(p) ? 1 : 0;
        st.workType = ZOV_WT_BAKDISK;
        st.archiveFolder = u"C:\\img\\";
        st.archiveName = u"set";
        g_bakOpt = BAKOPT();
        g_bakOpt.backupMode = mode;
        // The sheet gets the address of append, so the parameter has to live until DoModal has
        // returned, which it does.
        CZovWizard wizard(FALSE, u"Disk Backup", IDB_WIZ_HEADER, &append);
        std::unique_ptr<CZovPage> page = ZovMakeWizardPage(ZOV_WT_BAKDISK, WizPage::Progress, 140);
        wizard.AddPage(page.get());
        bool done = false;
        platform::mfc::testing::WhenModalUp([&](QWidget*) {
            auto* prog = dynamic_cast<CProgressPage*>(wizard.GetActivePage());
            done = prog && prog->Running() && WaitJob(prog) && g_threadGui.errorCount.load() == 0;
            // Pressed whatever the outcome, so that the modal loop ends and a failed backup is
            // reported through done.
            wizard.PressButton(PSBTN_FINISH);
        });
        wizard.DoModal();
        page->hide();
        // The marks are in the shared disk list, so they are cleared again for whoever uses the
        // list next.
        for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(st.diskList, nullptr); p;
             p = zov_disk_next_partition(st.diskList, p))
            p->selected = 0;
        return done;
    }

    static inline TempDir* dir_ = nullptr;
    static inline zovwin_test::Display* display_ = nullptr;
    static inline std::string error_;
};

TEST_F(MountWizard, MountsAStoredPartitionWhoseFilesReadBackThenUnmounts) {
    // What the mount launcher makes sure of before its wizard.
    ASSERT_TRUE(ZovStartDriver());
    ASSERT_EQ(ZovGetMountedDrive(), 0);
    BoxAnswerer boxes("mount");
    Wizard w(ZOV_WT_MOUNT, nullptr, u"Mount Image");
    WCHAR letter = 0;
    BACKUP_PARTITION_INFO* chosen = nullptr;
    const INT_PTR result = w.Run([&] {
        Shot(&w.sheet, "mount-1-welcome");
        w.Next();
        // Naming volume 0 is enough for the whole set: the date page that follows lists both
        // snapshots, although the second one is in set1.zir.
        w.Archive(u"C:\\img\\set0.zir", "mount-2-archive");
        auto* date = w.Active<CSelBakDatePage>();
        ASSERT_NE(date, nullptr);
        ASSERT_EQ(date->m_list.GetItemCount(), 2);
        // The incremental snapshot: its volume range reaches back to the full one's.
        date->m_list.setCurrentItem(date->m_list.topLevelItem(1));
        Shot(&w.sheet, "mount-3-date");
        w.Next();
        auto* mnt = w.Active<CSelMntPartPage>();
        ASSERT_NE(mnt, nullptr);
        EXPECT_EQ(w.sheet.m_btnNext.GetWindowText(), u"Mount");
        // A disk item is no choice; its first partition is.
        EXPECT_FALSE(mnt->OnEnableNext());
        // The root of the tree is the disk and its children are the partitions, in the order in
        // which they lie on the disk.
        HTREEITEM disk = mnt->m_tree.GetRootItem();
        ASSERT_NE(disk, nullptr);
        HTREEITEM part = mnt->m_tree.GetChildItem(disk);
        ASSERT_NE(part, nullptr);
        ASSERT_NE(mnt->m_tree.GetNextSiblingItem(part), nullptr) << "both partitions are listed";
        mnt->m_tree.SelectItem(part);
        Pump();
        chosen = mnt->SelectedPartition();
        ASSERT_GT(mnt->m_cbLetter.GetCount(), 0);
        // C: is taken by the system drive: the first free letter comes first.
        EXPECT_EQ(mnt->m_cbLetter.GetWindowText(), u"D:");
        letter = mnt->m_cbLetter.GetWindowText()[0];
        EXPECT_TRUE(mnt->OnEnableNext());
        platform::mfc::RunIdleUpdate();
        EXPECT_TRUE(w.sheet.m_btnNext.IsWindowEnabled());
        Shot(&w.sheet, "mount-4-partition");
        w.Next();  // mounts, tells the outcome and ends the wizard
    });
    // The wizard ends as finished although the script pressed Next and never Finish: on this page
    // Next mounts and closes.
    EXPECT_EQ(result, ID_WIZFINISH);
    // Still null if an assertion ended the script early, in which case the checks below would have
    // nothing to go by.
    ASSERT_NE(chosen, nullptr);
    EXPECT_TRUE(boxes.Saw("has been opened as virtual drive D: in read-only mode"))
        << (boxes.texts.empty() ? "" : boxes.texts[0]);
    // The pages are destroyed before the mount is checked, which shows that the drive does not
    // depend on them.
    w.Close();
    // The drive stays mounted after the wizard; its files are the partition's.
    ASSERT_EQ(ZovGetMountedDrive(), letter);
    const std::string folder = platform::win32::VirtualDriveFolder(char(letter));
    EXPECT_TRUE(MountedAt(folder));
    for (const File& f : kFiles) EXPECT_TRUE(Get(folder + f.path) == f.content) << f.path;
    EXPECT_EQ(Get(folder + "/added.txt"), kAdded);
    // The other partition's file must be absent, which shows that the chosen partition was mounted
    // and not its neighbour.
    EXPECT_FALSE(fs::exists(folder + kFiles2[0].path));
    // Read only.
    EXPECT_FALSE(std::ofstream(folder + "/new.txt").good());
    ASSERT_TRUE(ZovUnmountDrive(letter));
    EXPECT_EQ(ZovGetMountedDrive(), 0);
    EXPECT_FALSE(MountedAt(folder));
}

// The frame's mount and unmount commands: the wizard only while nothing is mounted, the unmount
// after its question, and each refusal with its box alone.
TEST_F(MountWizard, TheMountAndUnmountCommandsOfTheFrame) {
    CMainFrame frame(0);
    BoxAnswerer boxes("commands");
    int wizards = 0;
    // Arms a script for the next modal window. The flag mount is captured by value because the
    // script runs after this call has returned, when the parameter is gone; the rest is captured
    // by reference and lives as long as the test.
    const auto driveWizard = [&](bool mount) {
        platform::mfc::testing::WhenModalUp([&, mount](QWidget* top) {
            // The modal window may also be a message box, which is left to the box answerer. Only
            // real wizards are counted, so the counter shows whether the command opened one.
            auto* w = dynamic_cast<CZovWizard*>(top);
            if (!w)
                return;
            ++wizards;
            Pump();
            if (!mount) {
                w->PressButton(PSBTN_CANCEL);
                return;
            }
            platform::mfc::RunIdleUpdate();
            w->PressButton(PSBTN_NEXT);
            Pump();
            auto* arch = dynamic_cast<CSelArchivePage*>(w->GetActivePage());
            ASSERT_NE(arch, nullptr);
            arch->m_path.SetWindowText(u"C:\\img\\set0.zir");
            Pump();
            platform::mfc::RunIdleUpdate();
            w->PressButton(PSBTN_NEXT);
            Pump();
            // This second Next leaves the date page without touching its list, so the snapshot of
            // the first row is the one that gets mounted.
            platform::mfc::RunIdleUpdate();
            w->PressButton(PSBTN_NEXT);
            Pump();
            auto* mnt = dynamic_cast<CSelMntPartPage*>(w->GetActivePage());
            ASSERT_NE(mnt, nullptr);
            mnt->m_tree.SelectItem(mnt->m_tree.GetChildItem(mnt->m_tree.GetRootItem()));
            Pump();
            platform::mfc::RunIdleUpdate();
            w->PressButton(PSBTN_NEXT);
        });
    };
    driveWizard(true);
    frame.OnMount();
    Pump();
    ASSERT_EQ(wizards, 1);
    const WCHAR letter = ZovGetMountedDrive();
    ASSERT_NE(letter, 0);
    EXPECT_TRUE(boxes.Saw("in read-only mode"));
    // The full snapshot (the first row): without the later file.
    EXPECT_EQ(Get(platform::win32::VirtualDriveFolder(char(letter)) + kFiles[0].path), kFiles[0].content);
    EXPECT_FALSE(fs::exists(platform::win32::VirtualDriveFolder(char(letter)) + "/added.txt"));

    // While a drive is mounted, the command only says so.
    driveWizard(false);
    frame.OnMount();
    // The extra rounds let a wizard that came up late be counted before the number is compared.
    Pump(10);
    EXPECT_EQ(wizards, 1);
    EXPECT_TRUE(boxes.Saw("A virtual drive is already mounted! please unmount it first!"));

    frame.OnUnmount();
    // Two boxes are expected from one unmount: the question that names the drive, and after it the
    // message that it was closed.
    EXPECT_TRUE(boxes.Saw(ToUtf8(WString(u"The mounted drive is ") + letter + u":")));
    EXPECT_TRUE(boxes.Saw(ToUtf8(WString(u"The virtual drives (") + letter + u":) has been closed!")));
    EXPECT_EQ(ZovGetMountedDrive(), 0);
    EXPECT_FALSE(MountedAt(platform::win32::VirtualDriveFolder(char(letter))));
    // The count is taken before the second unmount, so exactly one more box means that the refusal
    // came without the question first.
    const size_t asked = boxes.texts.size();
    frame.OnUnmount();
    ASSERT_EQ(boxes.texts.size(), asked + 1);
    EXPECT_EQ(boxes.texts.back(), "No virtual drives are open!!!");
}

TEST_F(MountWizard, AFailedMountStillEndsTheMountWizard) {
    ASSERT_TRUE(ZovStartDriver());
    BoxAnswerer boxes("mount-failed");
    Wizard w(ZOV_WT_MOUNT, nullptr, u"Mount Image");
    const INT_PTR result = w.Run([&] {
        w.Next();
        w.Archive(u"C:\\img\\set0.zir", "mount-failed-1-archive");
        w.Next();
        auto* mnt = w.Active<CSelMntPartPage>();
        ASSERT_NE(mnt, nullptr);
        mnt->m_tree.SelectItem(mnt->m_tree.GetChildItem(mnt->m_tree.GetRootItem()));
        // A letter that the system drive holds: the mount client refuses it.
        mnt->m_cbLetter.ResetContent();
        mnt->m_cbLetter.AddString(u"C:");
        mnt->m_cbLetter.SetCurSel(0);
        Pump();
        Shot(&w.sheet, "mount-failed-2-partition");
        w.Next();
    });
    // A failed mount ends the wizard with the same result as a good one. Only the box and the
    // absence of a mounted drive tell them apart.
    EXPECT_EQ(result, ID_WIZFINISH);
    EXPECT_TRUE(boxes.Saw("Mount virtual drive C: failed!"));
    EXPECT_EQ(ZovGetMountedDrive(), 0);
}

TEST_F(MountWizard, EveryLetterTakenLeavesTheBoxEmptyAndNextDisabled) {
    BoxAnswerer boxes("no-letter");
    zovimg::_STORAGE_DATA_* s = ZovLoadImage(FromUtf8(dir_->File("c/img") + "/").c_str(), u"set");
    ASSERT_TRUE(s && !s->snaps.empty());
    // There is no date page in this wizard, so the snapshot that the mount page works on is put
    // into the shared state directly. The last one is the incremental.
    ZovWinState().snapshot = s->snaps.back().get();
    // Declared before the sheet, so it is destroyed after it: the sheet holds only a pointer to
    // the page.
    CSelMntPartPage page;
    // Replaces the page's query of the used letters. The value is 2^26 - 1, that is 26 set bits,
    // one for each letter from A to Z, so none is free.
    page.m_usedLetters = [] { return DWORD(0x3FFFFFF); };
    ZovWinState().workType = ZOV_WT_RESFILE;
    CZovWizard sheet(FALSE, u"File Restore", IDB_WIZ_HEADER, nullptr);
    sheet.AddPage(&page);
    // Set at the end of the script. Without it the test would pass even if the script had never
    // run, as its expectations would not have been evaluated.
    bool checked = false;
    platform::mfc::testing::WhenModalUp([&](QWidget*) {
        Pump();
        page.m_tree.SelectItem(page.m_tree.GetChildItem(page.m_tree.GetRootItem()));
        Pump();
        EXPECT_NE(page.SelectedPartition(), nullptr);
        EXPECT_EQ(page.m_cbLetter.GetCount(), 0);
        EXPECT_FALSE(page.OnEnableNext());
        platform::mfc::RunIdleUpdate();
        EXPECT_FALSE(sheet.m_btnNext.IsWindowEnabled());
        Shot(&sheet, "mount-no-free-letter");
        checked = true;
        sheet.PressButton(PSBTN_CANCEL);
    });
    sheet.DoModal();
    page.hide();
    EXPECT_TRUE(checked);
    // The message is evaluated only when the expectation fails, which means that there is a first
    // text to show.
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
}

TEST_F(MountWizard, FileRestoreOutOfTheImageThroughTheMountPage) {
    fs::create_directories(dir_->File("c/restored"));
    BoxAnswerer boxes("restore");
    FILE_RESTORE_WIZARD_DATA data;
    // Held by pointer so that the test can destroy the wizard in the middle and look at the mount
    // table afterwards.
    auto w = std::make_unique<Wizard>(ZOV_WT_RESFILE, &data, u"File Restore");
    WCHAR mounted = 0;
    bool ended = false, done = false;
    std::string log;
    w->Run([&] {
        Shot(&w->sheet, "restore-1-welcome");
        w->Next();
        w->Archive(u"C:\\img\\set0.zir", "restore-2-archive");
        ASSERT_NE(w->Active<CSelBakDatePage>(), nullptr);
        Shot(&w->sheet, "restore-3-date");
        w->Next();
        auto* mnt = w->Active<CSelMntPartPage>();
        ASSERT_NE(mnt, nullptr) << "a disk image goes through the mount page";
        mnt->m_tree.SelectItem(mnt->m_tree.GetChildItem(mnt->m_tree.GetRootItem()));
        Pump();
        Shot(&w->sheet, "restore-4-partition");
        w->Next();
        // The mount page keeps the letter it mounted itself. It is filled by the Next above, so it
        // can't be read earlier.
        mounted = mnt->m_cMounted;
        auto* files = w->Active<CSelResFilePage>();
        ASSERT_NE(files, nullptr);
        ASSERT_NE(mounted, 0);
        EXPECT_EQ(ZovGetMountedDrive(), mounted);
        // Back and forward with the same partition keeps the one mount.
        w->sheet.PressButton(PSBTN_BACK);
        Pump();
        ASSERT_EQ(w->Active<CSelMntPartPage>(), mnt);
        w->Next();
        ASSERT_EQ(w->Active<CSelResFilePage>(), files);
        EXPECT_EQ(mnt->m_cMounted, mounted);
        EXPECT_TRUE(boxes.texts.empty()) << "no question for the page's own mount";
        // Another partition: the drive there is unmounted after the question (OK), the other one
        // mounted and browsed; then back to the first.
        for (int pick : {1, 0}) {
            w->sheet.PressButton(PSBTN_BACK);
            Pump();
            ASSERT_EQ(w->Active<CSelMntPartPage>(), mnt);
            HTREEITEM item = mnt->m_tree.GetChildItem(mnt->m_tree.GetRootItem());
            if (pick)
                item = mnt->m_tree.GetNextSiblingItem(item);
            mnt->m_tree.SelectItem(item);
            Pump();
            w->Next();
            ASSERT_EQ(w->Active<CSelResFilePage>(), files);
            EXPECT_TRUE(boxes.Saw("A virtual drive is already mounted"));
            mounted = mnt->m_cMounted;
            EXPECT_EQ(ZovGetMountedDrive(), mounted);
            const std::string now = platform::win32::VirtualDriveFolder(char(mounted));
            // Exactly one of the two files must be there: other.txt when pick is 1, a.txt when it
            // is 0. This looks at the files themselves, since the letter alone would not show
            // which partition is behind it.
            EXPECT_EQ(fs::exists(now + kFiles2[0].path), pick == 1);
            EXPECT_EQ(fs::exists(now + kFiles[0].path), pick == 0);
            if (pick)
                Shot(&w->sheet, "restore-5-files-other-partition");
        }
        EXPECT_EQ(boxes.texts.size(), 2u);
        ASSERT_NE(files->Tree(), nullptr);
        HTREEITEM root = files->Tree()->GetRootItem();
        ASSERT_NE(root, nullptr);
        // One tick on the root chooses the whole drive, which is why all files of the partition
        // are expected in the target folder later.
        EXPECT_TRUE(files->Tree()->ClickCheck(root));
        EXPECT_TRUE(files->OnEnableNext());
        Shot(&w->sheet, "restore-5-files");
        // A file of the mounted drive in the information view: its name, size and times.
        HTREEITEM file = files->Tree()->GetChildItem(root);
        // Walks the root's children until the name matches. If there is no such file, the walk
        // ends with null and the assertion below stops the script.
        while (file && files->Tree()->GetItemText(file) != u"a.txt")
            file = files->Tree()->GetNextSiblingItem(file);
        ASSERT_NE(file, nullptr);
        files->Tree()->SelectItem(file);
        Pump();
        EXPECT_EQ(files->m_info.m_text[0].GetWindowText(), u"a.txt");
        ASSERT_EQ(files->m_info.m_list.GetItemCount(), 3);
        EXPECT_EQ(files->m_info.m_list.GetItemText(0, 0), GetUIString(ZovWinStringIndex(u"STR_FILE_SIZE")));
        // The size shown has to be that of the content written into the partition, 23 bytes, in
        // the program's own format.
        EXPECT_EQ(files->m_info.m_list.GetItemText(0, 1), ZovFormatSize(kFiles[0].content.size()));
        Shot(&w->sheet, "restore-5-files-info");
        w->Next();
        auto* dest = w->Active<CResDestPage>();
        ASSERT_NE(dest, nullptr);
        // The original place can't be chosen for files out of a mounted image, so the way goes on
        // to the page that asks for a folder.
        EXPECT_FALSE(dest->m_radioOrigin.IsWindowEnabled());
        Shot(&w->sheet, "restore-6-destination");
        w->Next();
        auto* folder = w->Active<CSelArchivePage>();
        ASSERT_NE(folder, nullptr);
        folder->m_path.SetWindowText(u"C:\\restored");
        Pump();
        EXPECT_TRUE(folder->OnEnableNext());
        Shot(&w->sheet, "restore-7-folder");
        w->Next();
        ASSERT_NE(w->Active<CResModePage>(), nullptr);
        Shot(&w->sheet, "restore-8-mode");
        w->Next();
        ASSERT_NE(w->Active<CSummaryPage>(), nullptr);
        Shot(&w->sheet, "restore-9-summary");
        w->Next();
        auto* prog = w->Active<CProgressPage>();
        ASSERT_NE(prog, nullptr);
        ASSERT_TRUE(prog->Running());
        ended = WaitJob(prog);
        // The button carries this text once the job has gone through, so it serves as the sign of
        // success. It and the log are read here because the page is gone when the test checks
        // them.
        done = w->sheet.m_btnFinish.GetWindowText() == GetUIString(ZovWinStringIndex(u"STR_DONE"));
        log = ToUtf8(prog->m_log.GetWindowText());
        Shot(&w->sheet, "restore-10-progress-done");
        w->sheet.PressButton(PSBTN_FINISH);
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(done) << log;
    // The wizard's pages go, and with them the mount.
    w.reset();
    EXPECT_EQ(ZovGetMountedDrive(), 0);
    EXPECT_FALSE(MountedAt(platform::win32::VirtualDriveFolder(char(mounted))));
    for (const File& f : kFiles) EXPECT_TRUE(Get(dir_->File("c/restored") + f.path) == f.content) << f.path;
    // The second partition was mounted for a while in between; nothing of it may have reached the
    // restored folder.
    EXPECT_FALSE(fs::exists(dir_->File("c/restored") + kFiles2[0].path));
}

TEST_F(MountWizard, FileBackupValidatesItsArchiveWhenAsked) {
    const std::string src = dir_->File("c/src");
    // The sources are created before the wizard is opened, so that the file page can find them in
    // its tree.
    fs::create_directories(src + "/docs");
    std::ofstream(src + "/docs/a.txt") << "alpha";
    std::ofstream(src + "/keep.txt") << "keep";
    fs::create_directories(dir_->File("c/arc"));
    BoxAnswerer boxes("filebackup");
    FILE_BACKUP_WIZARD_DATA data;
    Wizard w(ZOV_WT_BAKFILE, &data, u"File Backup");
    bool ended = false, done = false;
    std::string log;
    w.Run([&] {
        Shot(&w.sheet, "filebackup-1-welcome");
        w.Next();
        auto* files = w.Active<CSelFilePage>();
        ASSERT_NE(files, nullptr);
        HTREEITEM item = files->m_tree.SearchTree(u"C:\\src\\");
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(files->m_tree.ClickCheck(item));
        Shot(&w.sheet, "filebackup-2-files");
        w.Next();
        ASSERT_NE(w.Active<CExcludePage>(), nullptr);
        Shot(&w.sheet, "filebackup-3-exclude");
        w.Next();
        ASSERT_NE(w.Active<CBakModePage>(), nullptr);
        Shot(&w.sheet, "filebackup-4-mode");
        w.Next();
        // The path has neither volume number nor extension; the job adds both, so C:\arc\fb
        // becomes fb0.zir in the folder arc.
        w.Archive(u"C:\\arc\\fb", "filebackup-5-archive");
        auto* opt = w.Active<CBakOptPage>();
        ASSERT_NE(opt, nullptr);
        HTREEITEM last = opt->m_tree.GetRootItem();
        // Four steps from the first top-level item lead to the fifth, whose view holds the
        // validation box. The loop stops at null if the tree has fewer items, and the assertion
        // then reports it.
        for (int i = 0; i < 4 && last; ++i) last = opt->m_tree.GetNextSiblingItem(last);
        ASSERT_NE(last, nullptr);
        opt->m_tree.SelectItem(last);
        Pump();
        SetChecked(opt->m_view.m_addition.m_chkValidate, true);
        Shot(&w.sheet, "filebackup-6-options-validate");
        w.Next();
        ASSERT_NE(w.Active<CSummaryPage>(), nullptr);
        Shot(&w.sheet, "filebackup-7-summary");
        w.Next();
        auto* prog = w.Active<CProgressPage>();
        ASSERT_NE(prog, nullptr);
        ASSERT_TRUE(prog->Running());
        ended = WaitJob(prog);
        done = w.sheet.m_btnFinish.GetWindowText() == GetUIString(ZovWinStringIndex(u"STR_DONE"));
        log = ToUtf8(prog->m_log.GetWindowText());
        Shot(&w.sheet, "filebackup-8-progress-done");
        w.sheet.PressButton(PSBTN_FINISH);
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(done) << log;
    // The backup's lines, an empty line, then the validation's, which ran once.
    const size_t backup = log.find("Backup starts ..."), validate = log.find("Validate start...");
    EXPECT_NE(backup, std::string::npos) << log;
    ASSERT_NE(validate, std::string::npos) << log;
    EXPECT_LT(backup, validate);
    EXPECT_EQ(log.find("Validate start...", validate + 1), std::string::npos);
    // The option was ticked on the options page and has to be cleared again by the time the job is
    // over.
    EXPECT_FALSE(g_bakOpt.validate);
    EXPECT_TRUE(fs::exists(dir_->File("c/arc/fb0.zir")));
    EXPECT_EQ(ZovWinState().archiveKind, 2);
    std::string listing;
    // The archive is listed by a separate Python script, so the check doesn't rest on the
    // program's own reader. Its output goes into the failure messages.
    ASSERT_EQ(zovdisk::testfix::Run({"python3", zovwin_shots::SourceDir() + "/tests/tools/zfa_reader.py",
                                     "list", dir_->File("c/arc/fb0.zir")},
                                    &listing),
              0)
        << listing;
    EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("keep.txt"), std::string::npos) << listing;
}

// Last, as it replaces the set: a disk backup told to overwrite it in the archive page removes the
// set's volumes only when its job starts, and writes the new one as volume 0.
TEST_F(MountWizard, ADiskBackupOverwritesTheSetWhenItsJobStarts) {
    MainState& st = ZovWinState();
    // This wizard has no page for choosing partitions, so they are marked by hand as that page
    // would leave them.
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(st.diskList, nullptr); p;
         p = zov_disk_next_partition(st.diskList, p))
        p->selected = zov_partition_is_backup(p) ? 1 : 0;
    st.workType = ZOV_WT_BAKDISK;
    // Starts as 1, the appending kind, so that the 0 expected at the end can only come from the
    // choice to overwrite.
    DWORD append = 1;
    CZovWizard wizard(FALSE, u"Disk Backup", IDB_WIZ_HEADER, &append);
    std::vector<std::unique_ptr<CZovPage>> pages;
    pages.push_back(ZovWinMakeArchivePage(ZOV_WT_BAKDISK, WizPage::SelArchive));
    pages.push_back(ZovMakeWizardPage(ZOV_WT_BAKDISK, WizPage::Progress, 140));
    for (auto& p : pages) wizard.AddPage(p.get());
    int listed = -1;
    bool keptUntilStart = false, done = false;
    platform::mfc::testing::WhenModalUp([&](QWidget*) {
        Pump();
        auto* arch = dynamic_cast<CSelArchivePage*>(wizard.GetActivePage());
        ASSERT_NE(arch, nullptr);
        arch->m_path.SetWindowText(u"C:\\img\\set");
        Pump();
        platform::mfc::RunIdleUpdate();  // Next follows the typed path at idle
        ASSERT_TRUE(wizard.m_btnNext.IsWindowEnabled());
        // Registered before Next is pressed, since the press opens the dialog and doesn't return
        // until it has been answered.
        zovwin_test::WhenShownOf<COverWriteDlg>([&](COverWriteDlg* d) {
            listed = d->m_list.GetCount();
            Shot(d, "overwrite-dialog");
            // Looked up while the dialog is still waiting for its answer, when the old second
            // volume must not have been touched.
            keptUntilStart = fs::exists(dir_->File("c/img/set1.zir"));
            d->SendMessage(WM_COMMAND, 1276, 0);
        });
        platform::mfc::RunIdleUpdate();
        wizard.PressButton(PSBTN_NEXT);
        Pump();
        auto* prog = dynamic_cast<CProgressPage*>(wizard.GetActivePage());
        ASSERT_NE(prog, nullptr);
        done = prog->Running() && WaitJob(prog) && g_threadGui.errorCount.load() == 0;
        Shot(&wizard, "overwrite-progress-done");
        wizard.PressButton(PSBTN_FINISH);
    });
    wizard.DoModal();
    for (auto& p : pages) p->hide();
    pages.clear();
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(st.diskList, nullptr); p;
         p = zov_disk_next_partition(st.diskList, p))
        p->selected = 0;
    EXPECT_EQ(listed, 2);
    EXPECT_TRUE(keptUntilStart);
    EXPECT_EQ(append, 0u);
    EXPECT_TRUE(done);
    // The request to overwrite has to be used up by the job, or a later backup would remove a set
    // again.
    EXPECT_FALSE(ZovWinPendingOverwrite().active);
    EXPECT_TRUE(fs::exists(dir_->File("c/img/set0.zir")));
    EXPECT_FALSE(fs::exists(dir_->File("c/img/set1.zir")));
    EXPECT_FALSE(fs::exists(dir_->File("c/img/set2.zir")));
    // One full snapshot is left.
    zovimg::_STORAGE_DATA_* s = ZovLoadImage(FromUtf8(dir_->File("c/img") + "/").c_str(), u"set");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->snaps.size(), 1u);
}

}  // namespace
