// GUI tests of the UI library: the offscreen QApplication, the library started once, and pixel
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QWidget>

#include "platform/mfc/testing/qt_app.h"
#include "zovui/zovui.h"

namespace zovui_test {

using platform::mfc::testing::Pump;
using platform::mfc::testing::WhenModal;

// TestApp comes first so that the Qt application exists before the library starts.
inline void StartUI() {
    platform::mfc::testing::TestApp();
    ZovUIInitialize();
}

// GoogleTest calls the set-up once per suite, so a program with several derived suites runs
// StartUI once for each.
class UiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartUI(); }
};

// RGB32 has no alpha, so the pixels read later are plain colours.
inline QImage Grab(QWidget* w) {
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline COLORREF Px(const QImage& img, int x, int y) {
    const QRgb c = img.pixel(x, y);
    return RGB(qRed(c), qGreen(c), qBlue(c));
}

// The numbers are decimal: RGB(59, 178, 234) gives "(59,178,234)".
inline std::string Hex(COLORREF c) {
    char b[16];
    std::snprintf(b, sizeof b, "(%d,%d,%d)", GetRValue(c), GetGValue(c), GetBValue(c));
    return b;
}

// The names are fully qualified, so the macro also works outside this namespace.
#define EXPECT_PX(img, x, y, colour)                                               \
    EXPECT_EQ(zovui_test::Hex(zovui_test::Px(img, x, y)), zovui_test::Hex(colour)) \
        << "at (" << (x) << "," << (y) << ")"

}  // namespace zovui_test
