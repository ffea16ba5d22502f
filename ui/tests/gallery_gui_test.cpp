// The gallery under the real X server: one picture per window, each of its template's size.
#include "ui_fixture.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "platform/mfc/resources.h"

using namespace platform::mfc;
using namespace zovui_test;

namespace {

class GalleryTest : public UiTest {};

// The gallery runs as a child process under xvfb-run and saves its windows as PNG files in a
// temporary directory. The test then reads the files back and compares each with the dialog
// template found by id in its own process.
TEST_F(GalleryTest, EveryWindowIsSavedWithItsTemplateSize) {
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    if (xvfb.isEmpty())
        GTEST_SKIP() << "xvfb-run is not installed";
    // canonicalFilePath gives an empty string for a path that does not exist, so the assertion
    // below stops the test when the gallery program has not been built.
    const QString gallery =
        QFileInfo(QCoreApplication::applicationDirPath() + "/../bin/zovui-gallery").canonicalFilePath();
    ASSERT_FALSE(gallery.isEmpty());
    QTemporaryDir out;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");  // the real X server's platform
    p.setProcessEnvironment(env);
    // With -a, xvfb-run looks for a free display number, so a server already running on the
    // default one does not get in the way.
    p.start(xvfb, {"-a", gallery, out.path()});
    ASSERT_TRUE(p.waitForFinished(120000)) << p.readAll().toStdString();
    ASSERT_EQ(p.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();

    CZovResourceGuard guard;
    // The five dlg-101 pictures share one template, so the size must not change with the kind of
    // message.
    const struct {
        const char* file;
        UINT templateId;
    } pictures[] = {{"dlg-101-error", 101},   {"dlg-101-warning", 101}, {"dlg-101-info", 101},
                    {"dlg-101-confirm", 101}, {"dlg-101-retry", 101},   {"dlg-102", 102},
                    {"dlg-103", 103},         {"dlg-108", 108},         {"dlg-109", 109},
                    {"dlg-110", 110},         {"dlg-111", 111},         {"dlg-112", 112},
                    {"dlg-113", 113}};
    for (const auto& pic : pictures) {
        const QImage img(out.path() + "/" + pic.file + ".png");
        ASSERT_FALSE(img.isNull()) << pic.file;
        const DLGTEMPLATE* t = FindDialogTemplate(pic.templateId);
        ASSERT_NE(t, nullptr) << pic.templateId;
        // cx and cy are compared as pixels, with no conversion from dialog units.
        EXPECT_EQ(img.size(), QSize(t->cx, t->cy)) << pic.file;
        // The skin is there: the frame's outline on the left edge, the white client box inside.
        EXPECT_PX(img, 0, t->cy / 2, zovui::kFrameOutline);
        EXPECT_PX(img, 7, t->cy / 2, zovui::kBoxBorder);
    }
    const QImage frame(out.path() + "/frame.png");
    EXPECT_EQ(frame.size(), QSize(900, 600));
    const QImage wizard(out.path() + "/wizard.png");
    // The sums make a picture of 494 by 375 pixels.
    EXPECT_EQ(wizard.size(), QSize(460 + 34, 220 + 96 + 59));
    // The grid splitter: white bars between the columns and the rows.
    const QImage split(out.path() + "/splitter.png");
    ASSERT_EQ(split.size(), QSize(480, 300));
    // The first probe, at x 184, hits the bar between columns, and the second, at y 154, the bar
    // between rows.
    EXPECT_PX(split, 184, 60, RGB(255, 255, 255));
    EXPECT_PX(split, 60, 154, RGB(255, 255, 255));
}

}  // namespace
