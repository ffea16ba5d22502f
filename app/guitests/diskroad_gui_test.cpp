// The disk wizards through all their real pages, as the launchers build them, on image-file disks of
// the disk table: a disk backup of partitions ticked in the tree with split, comment, compression and
// validation options; a whole-disk restore with a partition grown in the resize page and its dialog; a
// partition restore onto a larger partition; a disk clone; the destination rules refusing bad choices
// in the page. Each result is checked outside the program (the independent image reader, sfdisk, fsck,
// file compare). Every page and dialog is saved as a PNG under the build's screenshots/diskroad.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "archpages.h"
#include "filewizards.h"
#include "guitest_world.h"
#include "optpages.h"
#include "partpages.h"
#include "platform/mfc/testing/qt_app.h"
#include "platform/win32/text.h"
#include "resource.h"
#include "engines_world.h"
#include "shots.h"
#include "winapp.h"
#include "wizpages.h"
#include "zovbak/restore.h"
#include "zovdisk/zovdisk.h"
#include "zovdisk_testfix/fixture.h"
#include "zovimg/zovimg.h"
#include "zovpub/crc32.h"
#include "zovpub/lang.h"
#include "zovpub/startup_testing.h"
#include "zovui/zovui.h"
#include "zovwin/bakopt.h"
#include "zovwin/mainstate.h"
#include "zovwin/strtable.h"
#include "zovwin/workstate.h"

#include "image_types.h"

// Drives the disk wizards page by page on five image-file disks and checks what lands on them with
// outside tools. Suite set-up makes the disks and starts the engines once; each test then resets
// the shared state, builds a Wizard for one work type and runs a script inside its modal loop,
// where RunJob starts the job and waits for it. The restore tests read a backup set, which
// EnsureImage writes if no earlier test has. Disk contents persist between tests, so expected
// results come from the planned layout or from a partition table dump taken beforehand.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace fs = std::filesystem;
using namespace zovdisk::testfix;
using platform::mfc::testing::Pump;
using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

using zovdisk::testfix::Run;
using zovwin_shots::SourceDir;

void Shot(QWidget* w, const std::string& name) {
    zovwin_shots::SaveShot("diskroad", w, name);
}

// Looks the text up in the program's own string table, so expectations follow the table instead of
// repeating its wording.
std::string Str(const char16_t* key) {
    return ToUtf8(GetUIString(ZovWinStringIndex(key)));
}

// The fixed seed gives the same bytes on each run, so the contents can be compared after a
// restore. Such data hardly compresses, which keeps the stored size close to n.
std::string RandomBytes(size_t n) {
    std::mt19937 gen(17);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen());
    return s;
}

// The big file is 12 MiB, more than the 10 MiB split size used in the backup test, so the set
// cannot fit in one volume.
const std::vector<File> kFiles1 = {{"/a.txt", "first partition's file\n"},
                                   {"/big.bin", RandomBytes(12 << 20)}};
const std::vector<File> kFiles2 = {{"/c.txt", "second partition\n"}, {"/d/e.bin", std::string(90000, 'e')}};

// Works on a copy and returns it, so a partition can be written with its files inside a disk's
// initialiser list.
Part WithFiles(Part p, std::vector<File> files) {
    p.files = std::move(files);
    return p;
}

// A wizard of the pages the launcher builds for the work type.
struct Wizard {
    // The work type indexes both tables at the end of this struct, so it must lie in 0 to 6. It is
    // also put in the shared state before the pages are made.
    Wizard(int work, void* data) : sheet(FALSE, GetUIString(kCaption[work]).c_str(), IDB_WIZ_HEADER, data) {
        ZovWinState().workType = work;
        for (WizPage p : ZovWizardPages(work)) {
            // The archive factory returns null for a page it does not make, and the general
            // factory is asked then. The vector owns the pages while the sheet gets raw pointers,
            // so the pages must live as long as the sheet is in use.
            std::unique_ptr<CZovPage> page = ZovWinMakeArchivePage(work, p);
            pages.push_back(page ? std::move(page) : ZovMakeWizardPage(work, p, kBegin[work]));
            sheet.AddPage(pages.back().get());
        }
    }
    // The pages are hidden and destroyed here, while the sheet that was given pointers to them
    // still exists.
    ~Wizard() {
        for (auto& p : pages) p->hide();
        pages.clear();
    }
    template <class T>
    T* Active() {
        // Null when the current page is of another type, so the tests use it both to reach a page
        // and to check where the wizard stands.
        return dynamic_cast<T*>(sheet.GetActivePage());
    }
    // Registers the script first, because DoModal blocks until the sheet closes. A failed ASSERT
    // leaves only the script and control comes back here; the cancel then ends the modal loop.
    // After RunJob has pressed Finish the sheet is normally gone, which the handle and visibility
    // checks allow for. The final expectation catches a script that never ran.
    void Run(std::function<void()> script) {
        bool ran = false;
        zovwin_test::WhenShownOf<CZovWizard>([&](CZovWizard*) {
            Pump();
            script();
            ran = true;
            if (sheet.GetSafeHwnd() && sheet.GetWidget()->isVisible())
                sheet.PressButton(PSBTN_CANCEL);
        });
        sheet.DoModal();
        EXPECT_TRUE(ran);
    }
    // The buttons as the idle update leaves them, then Next.
    void Next() {
        sheet.SendMessage(WM_KICKIDLE, 0, 0);
        sheet.PressButton(PSBTN_NEXT);
        Pump();
    }
    void Back() {
        sheet.PressButton(PSBTN_BACK);
        Pump();
    }
    // Proceeds from the summary and waits for the job's end; the log's text. Boxes the engine raises
    // meanwhile are answered by `answer` (the default button when it is empty).
    std::string RunJob(const std::string& shot, std::function<void(QMessageBox*)> answer = {}) {
        Next();
        auto* prog = Active<CProgressPage>();
        EXPECT_NE(prog, nullptr);
        // ASSERT cannot be used in a function that returns a value, so the null page is reported
        // by the expectation and then left by hand.
        if (!prog)
            return {};
        EXPECT_TRUE(prog->Running());
        Shot(&sheet, shot + "-running");
        auto* timer = new QTimer;
        timer->setInterval(20);
        // Runs on the interface thread every 20 ms during the wait below, also inside a box's own
        // event loop. The answer and the picture name are captured by value.
        QObject::connect(timer, &QTimer::timeout, [this, answer, shot] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                    boxes.push_back(box->text().toStdString());
                    Shot(box, shot + "-box");
                    if (answer)
                        answer(box);
                    else if (QAbstractButton* b =
                                 box->defaultButton() ? box->defaultButton() : box->buttons().value(0))
                        b->click();
                }
        });
        timer->start();
        // Keeps events flowing until the page reports the end of the job. The timer is stopped
        // only afterwards, because a box may come up at any moment until then and would hold the
        // job.
        zovwin_shots::PumpWhileRunning([prog] { return prog->Running(); });
        timer->stop();
        delete timer;
        Pump(5);
        EXPECT_FALSE(prog->Running());
        // The error count, button label and log are read before Finish is pressed, since that
        // closes the wizard they are shown in.
        errors = g_threadGui.errorCount.load();
        doneText = ToUtf8(sheet.m_btnFinish.GetWindowText());
        Shot(&sheet, shot + "-done");
        const std::string log = ToUtf8(prog->m_log.GetWindowText());
        sheet.PressButton(PSBTN_FINISH);
        return log;
    }

    // Both tables are indexed by work type and have seven entries, so they must keep the same
    // order.
    static constexpr int kCaption[] = {132, 134, 135, 137, 138, 133, 136};
    static constexpr int kBegin[] = {140, 142, 418, 144, 145, 141, 143};
    CZovWizard sheet;
    std::vector<std::unique_ptr<CZovPage>> pages;
    std::vector<std::string> boxes;
    // Stays -1 until a job has run, so a script that stopped early is not mistaken for a job with
    // 0 errors.
    int errors = -1;
    std::string doneText;
};

// Returns the item at zero-based position n below the parent, or among the root items when the
// parent is null. With n = 1 it steps once from the first item and so gives the second. The result
// is null when there are too few items.
HTREEITEM Child(CTreeCtrl& tree, HTREEITEM parent, int n) {
    HTREEITEM i = parent ? tree.GetChildItem(parent) : tree.GetRootItem();
    while (i && n--) i = tree.GetNextSiblingItem(i);
    return i;
}

std::string Hint(CTreePage* page) {
    return ToUtf8(page->m_view.m_text[4].GetWindowText());
}

// Cuts the given sectors out of the image into a scratch file, checks the FAT32 file system there,
// then compares each expected file byte for byte. It stops at the first problem and leaves the
// reason in why, which must not be null. Files beyond the expected ones are not noticed. The
// scratch file can be reused from call to call.
bool SameFiles(const std::string& image, uint64_t start, uint64_t sectors, const std::vector<File>& files,
               const std::string& scratch, std::string* why) {
    if (!Extract(image, start, sectors, scratch))
        return *why = "extract failed", false;
    if (!CheckFs(scratch, Fs::Fat32, why))
        return false;
    for (const File& f : files) {
        std::string content;
        if (!ReadFsFile(scratch, Fs::Fat32, f.path, content) || content != f.content)
            return *why = "differs: " + f.path, false;
    }
    return true;
}

// The partitions of a planned layout, as sfdisk writes them.
struct Extent {
    // Both values are in sectors.
    uint64_t start, length;
    std::string Line() const {
        // The numbers are right-aligned in 12 columns, as in an sfdisk dump, so the line can be
        // searched for as plain text. Even two 20-digit values need only 6 + 20 + 7 + 20 = 53
        // characters and the terminator, which fits in 64.
        char b[64];
        snprintf(b, sizeof b, "start=%12llu, size=%12llu", (unsigned long long)start,
                 (unsigned long long)length);
        return b;
    }
};

// Copies the numbers out of the page's records, so they can still be compared once the wizard has
// closed.
std::vector<Extent> Layout(CPartResizePage* page) {
    std::vector<Extent> out;
    for (BACKUP_PARTITION_INFO* p : page->m_rows) out.push_back({p->start, p->length});
    return out;
}

// Reads of the stored partition fail once at one sector, through its own operations.
const ZOV_PART_OPERATIONS* g_imageOps = nullptr;
// A copy of the stored partition's operations in which only the read is replaced; the replacement
// passes reads on through the original table kept above.
ZOV_PART_OPERATIONS g_failingOps{};
std::atomic<int> g_failures{0};
constexpr uint64_t kBadSector = 1700;  // file data past both FATs, which the copy checks first
// Fails when the range from sector up to, but not including, sector + count holds the bad sector:
// a read of 8 from 1696 covers 1696 to 1703 and so includes 1700. The counter is tested last, so
// other reads do not use it up. The exchange takes and clears it in one step, so just one read
// fails and the retry goes through.
int64_t FailingRead(BACKUP_PARTITION_INFO* p, uint64_t sector, uint32_t count, void* buffer) {
    if (sector <= kBadSector && kBadSector < sector + count && g_failures.exchange(0) > 0)
        return -1;
    return g_imageOps->read_sectors(p, sector, count, buffer);
}

class DiskRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string error;
        fs::create_directories(dir_->File("c/img"));
        // Disk 0 is the source with two partitions, disks 1 and 3 are empty targets, disk 2 has
        // one partition larger than either source partition, and disk 4 is too small. The chain
        // stops at the first disk that cannot be made, and error then belongs to that one.
        ok_ = MakeDisk(Disk(0), 300000, false,
                       {WithFiles(Part(2048, 120000, "c", false, Fs::Fat32), kFiles1),
                        WithFiles(Part(130048, 100000, "c", false, Fs::Fat32), kFiles2)},
                       error) &&
              MakeDisk(Disk(1), 400000, false, {}, error) &&
              MakeDisk(Disk(2), 400000, false, {Part(2048, 200000, "c", false, Fs::Fat32)}, error) &&
              MakeDisk(Disk(3), 400000, false, {}, error) && MakeDisk(Disk(4), 30000, false, {}, error);
        EXPECT_TRUE(ok_) << error;
        std::ofstream table(dir_->File("disks"));
        // The line order sets the disk numbers: the item at position n of a disk tree is expected
        // to be Disk(n).
        for (int i = 0; i < 5; ++i) table << Disk(i) << "\n";
        // This stream is still in scope when the engines start, so it is closed by hand to get its
        // buffered lines onto the disk.
        table.close();
        std::ofstream(dir_->File("drives")) << "C: " << dir_->File("c") << "\n";
        // Qt reads the platform variable when the application object is created, so it is set
        // before the engines and windows start. Without a display the environment's own setting
        // stays.
        display_ = new zovwin_test::Display;
        if (display_->Ok())
            qputenv("QT_QPA_PLATFORM", "xcb");
        ASSERT_TRUE(zovwin_engines::Start(dir_->File("disks"), dir_->File("drives")));
        platform::mfc::SetAppResourceModule(kZovWinModule);
        UINT size = 0;
        ZovCreateImageList(theApp.m_imageList, IDB_IMAGELIST, RGB(0, 128, 128), &size);
    }
    static void TearDownTestSuite() {
        // The engines stop before the directory holding their disk images goes, and pending window
        // events are handled while the display still exists.
        zovwin_engines::Stop();
        delete dir_;
        Pump();
        delete display_;
        display_ = nullptr;
    }
    static inline zovwin_test::Display* display_ = nullptr;
    // Clears what an earlier wizard left in the shared state and options. Reset comes first and
    // the disk list is put in after it. The images on disk and the imaged_ flag are deliberately
    // not touched, as later tests build on them.
    void SetUp() override {
        ASSERT_TRUE(ok_);
        MainState& st = ZovWinState();
        st.Reset();
        st.diskList = libzovdisk_get_disk_list();
        g_bakOpt = BAKOPT();
    }

    static std::string Disk(int n) { return dir_->File("disk" + std::to_string(n) + ".img"); }
    // The partition table as sfdisk prints it, used to find planned partitions or to show that the
    // table did not change.
    static std::string Dump(int n) {
        std::string out;
        EXPECT_EQ(zovdisk::testfix::Run({"sfdisk", "--dump", Disk(n)}, &out), 0) << out;
        return out;
    }

    // The set written by the backup test, made here when that test has not run.
    static void EnsureImage();
    static void BackupThroughTheWizard(bool withOptions, const std::string& shots);

    static inline TempDir* dir_ = nullptr;
    static inline bool ok_ = false;
    // Shared by the whole suite, since the set stays on disk from one test to the next.
    static inline bool imaged_ = false;
};

// Goes through the whole backup wizard and leaves the set under C:\img for the restore tests. With
// withOptions false, the options page keeps its defaults, so the same route also serves as plain
// preparation. Results are gathered in locals and checked after the wizard has closed.
void DiskRoad::BackupThroughTheWizard(bool withOptions, const std::string& shots) {
    DWORD append = 0;
    Wizard w(ZOV_WT_BAKDISK, &append);
    std::string summary, log;
    w.Run([&] {
        Shot(&w.sheet, shots + "-1-welcome");
        w.Next();
        auto* sel = w.Active<CSelBakPartPage>();
        ASSERT_NE(sel, nullptr);
        EXPECT_FALSE(sel->OnEnableNext());
        CCheckTree& tree = sel->m_tree;
        HTREEITEM disk0 = Child(tree, nullptr, 0);
        ASSERT_NE(disk0, nullptr);
        ASSERT_NE(Child(tree, disk0, 1), nullptr);
        // The partitions ticked one by one: the disk item follows.
        EXPECT_TRUE(tree.ClickCheck(Child(tree, disk0, 0)));
        // One of two partitions ticked makes the disk partly checked; the second one makes it
        // fully checked.
        EXPECT_EQ(tree.GetState(disk0), CHECK_PARTLY);
        EXPECT_TRUE(tree.ClickCheck(Child(tree, disk0, 1)));
        EXPECT_EQ(tree.GetState(disk0), CHECK_CHECKED);
        EXPECT_TRUE(sel->OnEnableNext());
        tree.SelectItem(Child(tree, disk0, 1));
        Pump();
        Shot(&w.sheet, shots + "-2-partitions");
        w.Next();
        ASSERT_NE(w.Active<CBakModePage>(), nullptr);
        Shot(&w.sheet, shots + "-3-mode");
        w.Next();
        auto* arch = w.Active<CSelArchivePage>();
        ASSERT_NE(arch, nullptr);
        // A base name without volume number or extension. The engine adds those, and the restore
        // tests open the result as set0.zir.
        arch->m_path.SetWindowText(u"C:\\img\\set");
        Pump();
        EXPECT_TRUE(arch->OnEnableNext()) << ToUtf8(arch->m_verdict.text);
        Shot(&w.sheet, shots + "-4-archive");
        w.Next();
        auto* opt = w.Active<CBakOptPage>();
        ASSERT_NE(opt, nullptr);
        if (withOptions) {
            // SetChecked is applied to one button at a time, so the old choice is cleared
            // explicitly before the new one is set. For the split group the handler is then called
            // directly, before the size is typed.
            SetChecked(opt->m_view.m_compress.m_radio[1], false);
            SetChecked(opt->m_view.m_compress.m_radio[0], true);
            SetChecked(opt->m_view.m_split.m_radioAuto, false);
            SetChecked(opt->m_view.m_split.m_radioFixed, true);
            opt->m_view.m_split.OnRadio();
            opt->m_view.m_split.m_combo.SetWindowText(u"10MB");
            // The percent signs check that the comment is carried as plain text through the
            // summary, the job and the stored set, and is not taken for a format string.
            opt->m_view.m_comment.m_edit.setPlainText("road %s 100%");
            SetChecked(opt->m_view.m_addition.m_chkValidate, true);
            opt->m_tree.SelectItem(Child(opt->m_tree, nullptr, 1));
            Pump();
            Shot(&w.sheet, shots + "-5-options-split");
        }
        w.Next();
        auto* sum = w.Active<CSummaryPage>();
        ASSERT_NE(sum, nullptr);
        summary = ToUtf8(sum->m_text.GetWindowText());
        EXPECT_EQ(bool(g_bakOpt.validate), withOptions);
        Shot(&w.sheet, shots + "-6-summary");
        log = w.RunJob(shots + "-7-progress");
    });
    EXPECT_EQ(w.errors, 0) << log;
    EXPECT_EQ(w.doneText, Str(u"STR_DONE")) << log;
    EXPECT_NE(summary.find(Str(u"STR_DISKS_PARTS_TO_BAK")), std::string::npos) << summary;
    if (withOptions) {
        EXPECT_NE(summary.find("road %s 100%"), std::string::npos) << summary;
        EXPECT_NE(summary.find(Str(u"STR_COMPR_NONE")), std::string::npos) << summary;
        // The typed "10MB" is read as 10 * 1048576 = 10485760 bytes.
        EXPECT_EQ(g_bakOpt.splitSize, 10ull << 20);
        // The validation ran after the backup, once.
        EXPECT_FALSE(g_bakOpt.validate);
        // The search for the validation message starts at the backup's message, so it only
        // succeeds when the two come in that order.
        const size_t backupEnd = log.find("Backup finished successfully");
        ASSERT_NE(backupEnd, std::string::npos) << log;
        EXPECT_NE(log.find("Validation finished successfully", backupEnd), std::string::npos) << log;
    }
    // Remains false when the job never ran, because errors is then still -1.
    imaged_ = w.errors == 0;
}

void DiskRoad::EnsureImage() {
    if (!imaged_)
        BackupThroughTheWizard(false, "setup-backup");
    ASSERT_TRUE(imaged_);
}

TEST_F(DiskRoad, DiskBackupOfTickedPartitionsWithSplitCommentAndValidation) {
    BackupThroughTheWizard(true, "backup");
    // Volumes of at most the split size; the set read back by the independent reader.
    int volumes = 0;
    for (const auto& e : fs::directory_iterator(dir_->File("c/img"))) {
        ++volumes;
        EXPECT_LE(fs::file_size(e.path()), 10u << 20) << e.path();
    }
    // With compression off, the 12 MiB file alone is larger than one 10 MiB volume.
    EXPECT_GE(volumes, 2);
    std::string listing;
    ASSERT_EQ(zovdisk::testfix::Run(
                  {"python3", SourceDir() + "/tests/tools/zir_reader.py", "list", dir_->File("c/img"), "set"},
                  &listing),
              0)
        << listing;
    EXPECT_NE(listing.find("road %s 100%"), std::string::npos) << listing;
    _DISK_INFOMATION* src = ZovWinState().diskList;
    int n = 0;
    for (BACKUP_PARTITION_INFO* p = zov_disk_next_partition(src, nullptr); p;
         p = zov_disk_next_partition(src, p)) {
        // The list also holds entries that are not backed up. Skipping them keeps n in step with
        // the two file lists.
        if (!zov_partition_is_backup(p))
            continue;
        const std::string out = dir_->File("part" + std::to_string(n) + ".img");
        std::string log;
        ASSERT_EQ(
            zovdisk::testfix::Run({"python3", SourceDir() + "/tests/tools/zir_reader.py", "extract",
                                   dir_->File("c/img"), "set", "0", std::to_string(p->head.signature), out},
                                  &log),
            0)
            << log;
        // The extracted file is the partition itself, so the check starts at sector 0 and not at
        // the partition's place on the disk.
        EXPECT_TRUE(SameFiles(out, 0, p->length, n == 0 ? kFiles1 : kFiles2, out + ".fs", &log)) << log;
        ++n;
    }
    EXPECT_EQ(n, 2);
}

// The restore wizard from the archive page to the source page.
template <class F>
void ToSourcePage(Wizard& w, F&& then) {
    // Calls then only when the source page has really been reached: a failed ASSERT returns from
    // here, so the caller's steps do not run on the wrong page.
    w.Next();
    auto* arch = w.Active<CSelArchivePage>();
    ASSERT_NE(arch, nullptr);
    arch->m_path.SetWindowText(u"C:\\img\\set0.zir");
    Pump();
    ASSERT_TRUE(arch->OnEnableNext()) << ToUtf8(arch->m_verdict.text);
    w.Next();
    auto* dates = w.Active<CSelBakDatePage>();
    ASSERT_NE(dates, nullptr);
    ASSERT_GE(dates->m_list.GetItemCount(), 1);
    dates->m_list.setCurrentItem(dates->m_list.topLevelItem(0));
    Pump();
    w.Next();
    auto* src = w.Active<CSelSrcPartPage>();
    ASSERT_NE(src, nullptr);
    then(src);
}

TEST_F(DiskRoad, WholeDiskRestoreGrowsAPartitionInTheResizePage) {
    EnsureImage();
    RESTORE_WIZARD_DATA data;
    Wizard w(ZOV_WT_RESDISK, &data);
    uint64_t grownLength = 0;
    std::vector<Extent> layout;
    std::string log;
    w.Run([&] {
        ToSourcePage(w, [&](CSelSrcPartPage* src) {
            // Choosing the disk item, not a partition below it, is what makes this a whole-disk
            // restore. The sector-by-sector option is unavailable in that case.
            HTREEITEM disk = Child(src->m_tree, nullptr, 0);
            ASSERT_NE(disk, nullptr);
            src->m_tree.SelectItem(disk);
            Pump();
            Shot(&w.sheet, "restore-3-source");
            w.Next();
            auto* dest = w.Active<CSelDestPartPage>();
            ASSERT_NE(dest, nullptr);
            EXPECT_FALSE(dest->m_secBySec.IsWindowEnabled());
            dest->m_tree.SelectItem(Child(dest->m_tree, nullptr, 1));
            Pump();
            EXPECT_TRUE(dest->OnEnableNext()) << Hint(dest);
            EXPECT_EQ(Hint(dest), Str(u"STR_WIZ_CLICK_PROCEED"));
            Shot(&w.sheet, "restore-4-destination");
            w.Next();
            auto* resize = w.Active<CPartResizePage>();
            ASSERT_NE(resize, nullptr);
            ASSERT_EQ(resize->m_list.GetItemCount(), 2);
            Shot(&w.sheet, "restore-5-resize");
            // A click on the first partition in the picture selects its row.
            resize->m_list.setCurrentItem(resize->m_list.topLevelItem(1));
            Pump();
            // The other row was selected just before, so the click has a change to show. The
            // middle of the block's rectangle is used as the point to hit.
            for (const MapBlock& b : resize->m_pic.model().blocks())
                if (b.part == resize->m_rows[0])
                    QTest::mouseClick(
                        resize->m_pic.GetWidget(), Qt::LeftButton, {},
                        QPoint((b.body.left + b.body.right) / 2, (b.body.top + b.body.bottom) / 2));
            Pump();
            EXPECT_EQ(resize->m_pSelected, resize->m_rows[0]);
            resize->m_list.setCurrentItem(resize->m_list.topLevelItem(1));
            Pump();
            BACKUP_PARTITION_INFO* second = resize->m_pSelected;
            ASSERT_NE(second, nullptr);
            // The dialog: OK waits for a change; the new size is typed.
            bool dialogSeen = false;
            // Registered before the resize button is clicked, because that click does not return
            // until the dialog closes.
            zovwin_test::WhenShownOf<CPartResizeDlg>([&](CPartResizeDlg* dlg) {
                Pump();
                dialogSeen = true;
                EXPECT_FALSE(dlg->m_btnOK.IsWindowEnabled());
                Shot(dlg, "restore-6-resize-dialog");
                // The end edge dragged to the strip's end: nothing follows the partition.
                dlg->SendMessage(WM_RESIZE_END, WPARAM(dlg->m_pic.resize_area_get_x_start()),
                                 LPARAM(dlg->m_pic.resize_area_get_part_len()));
                // The three fields are the space before the partition, its size and the space
                // after it, and they add up to the total. With nothing after it, the size is the
                // total minus the space before.
                EXPECT_EQ(dlg->m_spin[2].GetValue(), 0);
                EXPECT_EQ(dlg->m_spin[1].GetValue(), dlg->m_model.total - dlg->m_spin[0].GetValue());
                dlg->m_spin[1].SetValue(120);
                Pump();
                EXPECT_EQ(dlg->m_spin[1].GetValue(), 120);
                EXPECT_EQ(dlg->m_spin[2].GetValue(), dlg->m_model.total - 120 - dlg->m_spin[0].GetValue());
                // If OK is disabled in spite of the expectation, Cancel is clicked below, so a
                // failure cannot leave the modal dialog open and the test hanging.
                EXPECT_TRUE(dlg->m_btnOK.IsWindowEnabled());
                Shot(dlg, "restore-7-resize-dialog-grown");
                (dlg->m_btnOK.IsWindowEnabled() ? dlg->m_btnOK : dlg->m_btnCancel).click();
            });
            resize->m_btnResize.click();
            Pump();
            EXPECT_TRUE(dialogSeen);
            ASSERT_EQ(resize->m_pSelected, second);
            grownLength = second->length;
            // The dialog counts in MiB and the record in 512-byte sectors, 2048 to the MiB: 120 *
            // 2048 = 245760 sectors, up from 100000 on the source disk.
            EXPECT_EQ(grownLength, 120u * 2048);
            // Taken after the dialog, so it holds the grown size that the written table must show.
            layout = Layout(resize);
            Shot(&w.sheet, "restore-8-resize-grown");
            w.Next();
            auto* sum = w.Active<CSummaryPage>();
            ASSERT_NE(sum, nullptr);
            EXPECT_FALSE(sum->m_bootable.IsWindowVisible());
            Shot(&w.sheet, "restore-9-summary");
            log = w.RunJob("restore-10-progress");
        });
    });
    EXPECT_EQ(w.errors, 0) << log;
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(layout[1].length, 120u * 2048);
    const std::string table = Dump(1);
    std::string why;
    // Each planned partition must appear in the new table with exactly its start and size, and its
    // file system must be sound at that size. Index 0 holds the first source partition's files,
    // index 1 the second's.
    for (size_t i = 0; i < layout.size(); ++i) {
        EXPECT_NE(table.find(layout[i].Line()), std::string::npos) << layout[i].Line() << "\n" << table;
        EXPECT_TRUE(SameFiles(Disk(1), layout[i].start, layout[i].length, i ? kFiles2 : kFiles1,
                              dir_->File("r.fs"), &why))
            << why;
    }
}

TEST_F(DiskRoad, PartitionRestoreOntoALargerPartition) {
    EnsureImage();
    // Restoring into an existing partition must leave the partition table alone, so it is dumped
    // now and compared at the end.
    const std::string before = Dump(2);
    RESTORE_WIZARD_DATA data;
    Wizard w(ZOV_WT_RESDISK, &data);
    bool backLanded = false;
    std::string log;
    w.Run([&] {
        ToSourcePage(w, [&](CSelSrcPartPage* src) {
            HTREEITEM disk = Child(src->m_tree, nullptr, 0);
            src->m_tree.SelectItem(Child(src->m_tree, disk, 1));
            Pump();
            w.Next();
            auto* dest = w.Active<CSelDestPartPage>();
            ASSERT_NE(dest, nullptr);
            EXPECT_TRUE(dest->m_secBySec.IsWindowEnabled());
            HTREEITEM disk2 = Child(dest->m_tree, nullptr, 2);
            dest->m_tree.SelectItem(disk2);
            Pump();
            // A whole disk is no valid target for a single partition: Next stays refused and the
            // hint asks for a partition.
            EXPECT_FALSE(dest->OnEnableNext());
            EXPECT_EQ(Hint(dest), Str(u"STR_TIP_SEL_DEST_PART_RES"));
            dest->m_tree.SelectItem(Child(dest->m_tree, disk2, 0));
            Pump();
            EXPECT_TRUE(dest->OnEnableNext()) << Hint(dest);
            Shot(&w.sheet, "partrestore-1-destination");
            w.Next();
            auto* sum = w.Active<CSummaryPage>();
            ASSERT_NE(sum, nullptr);
            EXPECT_TRUE(sum->m_bootable.IsWindowVisible());
            EXPECT_TRUE(sum->m_mbr.IsWindowVisible());
            Shot(&w.sheet, "partrestore-2-summary");
            // Going back from the summary must land on the destination page, as a partition
            // restore has no resize step. Going forward again shows that the choice survived.
            w.Back();
            backLanded = w.Active<CSelDestPartPage>() != nullptr;
            w.Next();
            ASSERT_NE(w.Active<CSummaryPage>(), nullptr);
            log = w.RunJob("partrestore-3-progress");
        });
    });
    EXPECT_TRUE(backLanded);
    EXPECT_EQ(w.errors, 0) << log;
    EXPECT_EQ(Dump(2), before);
    std::string why;
    // The range is the target's full 200000 sectors, not the source's 100000, so the restored file
    // system is checked within the larger partition.
    EXPECT_TRUE(SameFiles(Disk(2), 2048, 200000, kFiles2, dir_->File("p2.fs"), &why)) << why;
}

TEST_F(DiskRoad, APartitionCloneGoesBackFromTheSummaryToTheDestination) {
    RESTORE_WIZARD_DATA data;
    Wizard w(ZOV_WT_CLONE, &data);
    bool summary = false, back = false;
    w.Run([&] {
        // A clone has no archive or date page, so the source page follows the welcome page
        // directly.
        w.Next();
        auto* src = w.Active<CSelSrcPartPage>();
        ASSERT_NE(src, nullptr);
        src->m_tree.SelectItem(Child(src->m_tree, Child(src->m_tree, nullptr, 0), 1));
        Pump();
        w.Next();
        auto* dest = w.Active<CSelDestPartPage>();
        ASSERT_NE(dest, nullptr);
        EXPECT_TRUE(dest->m_secBySec.IsWindowEnabled());
        dest->m_tree.SelectItem(Child(dest->m_tree, Child(dest->m_tree, nullptr, 2), 0));
        Pump();
        w.Next();
        summary = w.Active<CSummaryPage>() != nullptr;
        Shot(&w.sheet, "partclone-summary");
        // The resize page has no destination disk and refuses to open on the way back.
        w.Back();
        // The script ends here without running the job, and Run cancels the wizard. The
        // destination is then expected as a partition, with the first disk slot still empty.
        back = w.Active<CSelDestPartPage>() != nullptr;
    });
    EXPECT_TRUE(summary);
    EXPECT_TRUE(back);
    EXPECT_EQ(data.destDisks[0], nullptr);
    EXPECT_NE(data.destPart, nullptr);
}

TEST_F(DiskRoad, CloneRefusesBadDestinationsThenCopiesTheDisk) {
    RESTORE_WIZARD_DATA data;
    Wizard w(ZOV_WT_CLONE, &data);
    std::vector<Extent> layout;
    std::string log;
    w.Run([&] {
        w.Next();
        auto* src = w.Active<CSelSrcPartPage>();
        ASSERT_NE(src, nullptr);
        EXPECT_FALSE(src->OnEnableNext());
        src->m_tree.SelectItem(Child(src->m_tree, nullptr, 0));
        Pump();
        Shot(&w.sheet, "clone-1-source");
        w.Next();
        auto* dest = w.Active<CSelDestPartPage>();
        ASSERT_NE(dest, nullptr);
        EXPECT_EQ(Hint(dest), Str(u"STR_TIP_SEL_DEST_DISK_CLONE"));
        // The rules in the real page: the disk itself, a partition for a disk, a disk too small.
        struct Case {
            // Positions in the destination tree; a part of -1 selects the disk item itself. Disk 4
            // has 30000 sectors, fewer than the second source partition's 100000 alone.
            int disk, part;
            const char16_t* hint;
        } cases[] = {{0, -1, u"STR_CLONE_ITSELF"},
                     {2, 0, u"STR_TIP_SEL_DEST_DISK_CLONE"},
                     {4, -1, u"STR_DST_DISK_TOO_SMALL"}};
        for (const Case& c : cases) {
            HTREEITEM d = Child(dest->m_tree, nullptr, c.disk);
            ASSERT_NE(d, nullptr);
            dest->m_tree.SelectItem(c.part < 0 ? d : Child(dest->m_tree, d, c.part));
            Pump();
            EXPECT_FALSE(dest->OnEnableNext()) << ToUtf8(c.hint);
            EXPECT_EQ(Hint(dest), Str(c.hint));
            // The idle message makes the wizard update its buttons, so the refusal is checked on
            // the real Next button and not only in the page's answer.
            w.sheet.SendMessage(WM_KICKIDLE, 0, 0);
            EXPECT_FALSE(w.sheet.m_btnNext.IsWindowEnabled()) << ToUtf8(c.hint);
            Shot(&w.sheet, "clone-2-refused-" + ToUtf8(c.hint));
        }
        dest->m_tree.SelectItem(Child(dest->m_tree, nullptr, 3));
        Pump();
        EXPECT_TRUE(dest->OnEnableNext()) << Hint(dest);
        w.Next();
        auto* resize = w.Active<CPartResizePage>();
        ASSERT_NE(resize, nullptr);
        EXPECT_EQ(resize->m_list.GetItemCount(), 2);
        Shot(&w.sheet, "clone-3-resize");
        // A cancelled dialog changes nothing.
        const uint64_t length = resize->m_pSelected ? resize->m_pSelected->length : 0;
        // Replaces the modal dialog with an immediate Cancel, so OnResize runs to its end without
        // a window and the length must stay as it was.
        resize->m_runDialog = [](CPartResizeDlg&) { return INT_PTR(IDCANCEL); };
        resize->OnResize();
        EXPECT_EQ(resize->m_pSelected ? resize->m_pSelected->length : 0, length);
        layout = Layout(resize);
        w.Next();
        ASSERT_NE(w.Active<CSummaryPage>(), nullptr);
        Shot(&w.sheet, "clone-4-summary");
        log = w.RunJob("clone-5-progress");
    });
    EXPECT_EQ(w.errors, 0) << log;
    ASSERT_EQ(layout.size(), 2u) << log;
    const std::string table = Dump(3);
    std::string why;
    for (size_t i = 0; i < layout.size(); ++i) {
        EXPECT_NE(table.find(layout[i].Line()), std::string::npos) << layout[i].Line() << "\n" << table;
        EXPECT_TRUE(SameFiles(Disk(3), layout[i].start, layout[i].length, i ? kFiles2 : kFiles1,
                              dir_->File("k.fs"), &why))
            << why;
    }
}

}  // namespace

namespace {

TEST_F(DiskRoad, AReadErrorOnRestoreIsAskedInTheBoxAndRetried) {
    EnsureImage();
    RESTORE_WIZARD_DATA data;
    Wizard w(ZOV_WT_RESDISK, &data);
    BACKUP_PARTITION_INFO* stored = nullptr;
    std::string log;
    w.Run([&] {
        ToSourcePage(w, [&](CSelSrcPartPage* src) {
            HTREEITEM item = Child(src->m_tree, Child(src->m_tree, nullptr, 0), 1);
            src->m_tree.SelectItem(item);
            Pump();
            // The tree item carries the pointer to the stored partition's record. Changing the
            // operations of that record is how the test gets between the job and the image.
            stored = reinterpret_cast<BACKUP_PARTITION_INFO*>(src->m_tree.GetItemData(item));
            ASSERT_NE(stored, nullptr);
            w.Next();
            auto* dest = w.Active<CSelDestPartPage>();
            ASSERT_NE(dest, nullptr);
            dest->m_tree.SelectItem(Child(dest->m_tree, Child(dest->m_tree, nullptr, 2), 0));
            Pump();
            // A sector-by-sector copy does not depend on which clusters are in use, so the chosen
            // bad sector is sure to be read.
            QTest::mouseClick(dest->m_secBySec.GetWidget(), Qt::LeftButton);
            Pump();
            EXPECT_TRUE(IsChecked(dest->m_secBySec));
            ASSERT_TRUE(dest->OnEnableNext()) << Hint(dest);
            Shot(&w.sheet, "readerror-1-destination-sector-by-sector");
            w.Next();
            ASSERT_NE(w.Active<CSummaryPage>(), nullptr);
            // The original table is kept before it is copied and replaced, since the failing read
            // calls through it. The counter is set last, just before the job, so that reads made
            // by the pages do not use up the failure.
            g_imageOps = stored->ops;
            g_failingOps = *stored->ops;
            g_failingOps.read_sectors = FailingRead;
            stored->ops = &g_failingOps;
            g_failures = 1;
            // Answers with Retry when the box offers it; otherwise the first button is clicked so
            // that the job can still end.
            log = w.RunJob("readerror-2-progress", [](QMessageBox* box) {
                if (QAbstractButton* retry = box->button(QMessageBox::Retry))
                    retry->click();
                else
                    box->buttons().value(0)->click();
            });
            // Put back as soon as the job has ended, so that later reads go through the
            // partition's own table again.
            stored->ops = g_imageOps;
        });
    });
    EXPECT_EQ(data.sectorBySector, 1u);
    // Exactly one box: the single failure was asked about once and the retry succeeded, so the
    // error count below is 0.
    ASSERT_EQ(w.boxes.size(), 1u) << log;
    EXPECT_NE(w.boxes[0].find("Reading disk failed, Retry?"), std::string::npos) << w.boxes[0];
    EXPECT_EQ(w.errors, 0) << log;
    std::string why;
    // The sector-by-sector copy keeps the source's size, so 100000 sectors are checked although
    // the target partition has 200000.
    EXPECT_TRUE(SameFiles(Disk(2), 2048, 100000, kFiles2, dir_->File("e.fs"), &why)) << why;
}

}  // namespace
