// Every picture of the library has the size and layout its controls rely on.
#include "ui_fixture.h"

#include <QDir>
#include <QTemporaryDir>

#include <stdexcept>

#include "platform/mfc/resources.h"

using namespace platform::mfc;
using namespace zovui_test;

namespace {

// Loads the library's pictures and texts and checks sizes, frame counts, transparency and table
// order. Pictures are asked for by bare id, so each test that loads them first makes a module
// current, through CZovResourceGuard for the library's own or ResourceScope for a named one. Both
// put the previous module back when they go out of scope, which the guard test checks separately.
class ResourcesTest : public UiTest {};

TEST_F(ResourcesTest, EveryBitmapHasItsSize) {
    CZovResourceGuard guard;
    for (const zovui::BitmapSize& b : zovui::kBitmaps) {
        const QPixmap p = LoadBitmap(b.id);
        ASSERT_FALSE(p.isNull()) << b.id;
        EXPECT_EQ(p.width(), b.cx) << b.id;
        EXPECT_EQ(p.height(), b.cy) << b.id;
    }
    // QIcon::pixmap shrinks a larger picture but does not enlarge a smaller one, so a width of 16
    // also rules out a source that is too small.
    for (UINT id : {zovui::IDI_FOLDER, zovui::IDI_FOLDER_OPEN, zovui::IDI_FILE, zovui::IDI_DRIVE,
                    zovui::IDI_COMPUTER, zovui::IDI_APP16})
        EXPECT_EQ(LoadIcon(id).pixmap(16, 16).width(), 16) << id;
    for (UINT id : {zovui::IDI_APP32, zovui::IDI_OPT_COMPRESS, zovui::IDI_OPT_SPLIT, zovui::IDI_OPT_COMMENT,
                    zovui::IDI_OPT_MAIL, zovui::IDI_OPT_ADDITION}) {
        // Read straight from the file, so that the stored size is checked and not one QIcon has
        // scaled.
        const QImage icon(IconPath(zovui::kResourceModule, id));
        EXPECT_EQ(icon.size(), QSize(32, 32)) << id;
        EXPECT_FALSE(LoadIcon(id).isNull()) << id;
        // Drawn, not left empty: the middle holds something opaque.
        int opaque = 0;
        // Covers the central 16 x 16 square, 256 pixels; partly transparent ones count too, as
        // their alpha is above 0.
        for (int y = 8; y < 24; ++y)
            for (int x = 8; x < 24; ++x) opaque += icon.pixelColor(x, y).alpha() > 0;
        EXPECT_GT(opaque, 40) << id;
    }
}

// Frame strips hold exactly four frames, sprites six, the tree state list seven square images.
TEST_F(ResourcesTest, StripsDivideIntoTheirFrames) {
    CZovResourceGuard guard;
    const struct {
        UINT id;
        int frames;
        int frameWidth;
    } strips[] = {{3020, 4, 26}, {3021, 4, 25}, {3022, 4, 42}, {3023, 4, 42},
                  {3000, 6, 16}, {3001, 6, 13}, {3030, 7, 15}};
    // Comparing the product catches a strip with leftover pixels: 3020 must be exactly 4 * 26 =
    // 104 wide.
    for (const auto& s : strips) EXPECT_EQ(LoadBitmap(s.id).width(), s.frames * s.frameWidth) << s.id;
    CImageList list;
    UINT size = 0;
    EXPECT_EQ(ZovCreateImageList(list, 3030, RGB(0, 0, 0), &size), 7);
    EXPECT_EQ(size, 15u);
    // Black is the tree list's transparent colour: image 0 is empty.
    EXPECT_EQ(list.GetPixmap(0).toImage().pixelColor(7, 7).alpha(), 0);
    EXPECT_NE(list.GetPixmap(1).toImage().pixelColor(1, 1).alpha(), 0);
}

TEST_F(ResourcesTest, ImageListFromAStripOfTheCallersModule) {
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/bmp");
    // RGB32 carries no alpha, so transparency can come only from the mask colour given to
    // ZovCreateImageList.
    QImage strip(80, 16, QImage::Format_RGB32);
    strip.fill(QColor(0, 128, 128));
    ASSERT_TRUE(strip.save(dir.path() + "/bmp/5000.png"));
    RegisterResourceDir(u"res-test", dir.path());
    ResourceScope scope(u"res-test");
    CImageList list;
    UINT size = 0;
    // Nobody passes a frame width: the 80 x 16 strip gives square frames of 16, and 80 / 16 = 5.
    EXPECT_EQ(ZovCreateImageList(list, 5000, RGB(0, 128, 128), &size), 5);
    EXPECT_EQ(size, 16u);
    CImageList none;
    EXPECT_EQ(ZovCreateImageList(none, 5999, RGB(0, 128, 128), nullptr), 0);
}

TEST_F(ResourcesTest, GuardRestoresTheModuleOnEveryPath) {
    {
        // A named outer module tells restoring the previous one apart from merely resetting to
        // empty.
        ResourceScope outer(u"outer");
        try {
            CZovResourceGuard guard;
            EXPECT_EQ(CurrentResourceModule(), WString(zovui::kResourceModule));
            // Unwinding destroys the guard before the handler is entered, so the check after the
            // catch sees the restored module.
            throw std::runtime_error("leave");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(CurrentResourceModule(), u"outer");
    }
    EXPECT_EQ(CurrentResourceModule(), u"");
}

// The language table keeps its order: the rights notice is the second entry.
TEST_F(ResourcesTest, LanguageTableOrder) {
    EXPECT_EQ(WString(g_zovUIStrings[0].key), u"STR_OK");
    EXPECT_EQ(WString(g_zovUIStrings[1].key), u"STR_COPYRIGHT");
    // The text comes back as a raw format, its %s not yet filled in.
    EXPECT_EQ(WString(ZovUIString(u"STR_WIZ")), u"%s Wizard");
    EXPECT_EQ(WString(ZovUIString(u"STR_OK")), u"Ok");
}

}  // namespace
