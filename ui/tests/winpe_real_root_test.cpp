// The copy-progress dialog over the application services library's own recovery-console
// installation (root only): NTFS partitions of disk image files on loop devices serve as the
// system drive and the console's drive; the dialog's worker installs, the window shows it, and the
// disks' first sectors come back exactly after the removal.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "console_sources.h"
#include "recovery_testing.h"
#include "ui_fixture.h"
#include "zovpub/startup_testing.h"
#include "zovpub2/bootmenu.h"
#include "zovpub2/recovery.h"
#include "zovui/msgbox.h"
#include "zovui/winpe.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using namespace zovui_test;
using platform::mfc::CWnd;
namespace fs = std::filesystem;

namespace {

class RealConsole : public UiTest {};

TEST_F(RealConsole, TheCopyDialogInstallsTheConsoleThroughTheLibrary) {
    if (!tf::IsRoot())
        GTEST_SKIP() << "needs root for loop devices and mounts";
    Sandbox box;
    ConsoleSources sources = MakeConsoleSources(box.File("src"));
    // The first image becomes the system disk, mounted as E, and the second holds the console,
    // mounted as D.
    const std::string sys = box.File("disk0.img"), con = box.File("disk1.img");
    std::string error;
    // The partition's 2048 and 250000 are repeated when it is mounted below, so they must change
    // together.
    ASSERT_TRUE(tf::MakeDisk(sys, 262144, false, {tf::Part(2048, 250000, "7", false, tf::Fs::Ntfs)}, error))
        << error;
    ASSERT_TRUE(tf::MakeDisk(con, 262144, false, {tf::Part(2048, 250000, "7", false, tf::Fs::Ntfs)}, error))
        << error;
    // Offset 446 is the first partition entry of the MBR, and 0x80 there marks it active. Written
    // before the checksum, so the mark is part of what the removal must bring back.
    WriteBytes(sys, 446, "\x80");
    box.SetDisks({sys, con});
    box.SetDrives({{'D', box.File("d")}, {'E', box.File("e")}});
    box.Set("ZOV_SYSTEM_DIR", box.File("e/Windows/System32"));
    auto sysPart = std::make_unique<MountedPart>(sys, 2048, 250000, box.File("e"));
    auto conPart = std::make_unique<MountedPart>(con, 2048, 250000, box.File("d"));
    ASSERT_TRUE(sysPart->ok() && conPart->ok());
    fs::create_directories(box.File("e/Windows/System32"));
    // Covers 9216 bytes, which is 18 sectors of 512, and is taken before the installation as the
    // reference for the last comparison.
    const std::string sysSum = Sha256(sys, 9216, box.File("sum"));

    ZovSetWinpeOps(nullptr);  // the library's own operations
    CCopyProgDlg dlg(0, 0, u'D');
    int boxes = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // No box is expected, but one is still answered, so that a failed installation ends in a
        // failed check and not in a hang.
        if (auto* b = dynamic_cast<CMsgBoxDlg*>(CWnd::FromWidget(QApplication::activeModalWidget()))) {
            ++boxes;
            QTest::mouseClick(b->GetDlgItem(IDOK)->GetWidget(), Qt::LeftButton);
        }
    });
    watch.start(5);
    const INT_PTR result = dlg.DoModal();
    watch.stop();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(boxes, 0) << "an installation that works asks nothing";
    EXPECT_EQ(dlg.m_progress.GetPos(), 100);
    EXPECT_EQ(dlg.m_nOffThread.load(), 0) << "every window touch on the GUI thread";
    for (const auto& item : ConsoleItems())
        EXPECT_TRUE(ReadAll(box.File(std::string("d/") + item.target)) == ReadAll(sources.Path(item.source)))
            << item.target;
    EXPECT_EQ(ZovFindWinpeDrive(), u'D');
    // The console files are on the second disk, but the boot code belongs on disk 0, the system
    // disk.
    EXPECT_TRUE(ZovIsGrubMbrInstall(0));

    // The boot code is taken out while the console's files are still on D; the files go
    // afterwards.
    ASSERT_TRUE(ZovUninstallGrubMbr(0, u'D'));
    EXPECT_EQ(ZovRemoveWinpeFiles(u'D'), u"");
    EXPECT_EQ(Sha256(sys, 9216, box.File("sum")), sysSum);
    // Both partitions are released, in reverse order of mounting, before the image's partition
    // table is verified.
    conPart.reset();
    sysPart.reset();
    EXPECT_TRUE(SfdiskVerify(sys));
}

}  // namespace
