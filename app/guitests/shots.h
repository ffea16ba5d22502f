// Shared by the main program's window tests: the build and source folders, and the screenshots each
// test run saves under build/screenshots/<folder> for a reviewer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>

#include "platform/mfc/testing/qt_app.h"
#include "zovui/msgbox.h"

namespace zovwin_shots {

inline std::string BuildDir() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return std::filesystem::path(std::string(self, size_t(n > 0 ? n : 0)))
        .parent_path()
        .parent_path()
        .string();
}

inline std::string SourceDir() {
    const char* s = std::getenv("ZOV_SOURCE_DIR");
    return s ? s : ".";
}

inline QString ShotDir(const char* folder) {
    const QString d = QString::fromStdString(BuildDir() + "/screenshots/" + folder);
    QDir().mkpath(d);
    return d;
}

// Saves what the window shows now as <folder>/<name>.png.
inline void SaveShot(const char* folder, QWidget* w, const std::string& name) {
    platform::mfc::testing::Pump(5);
    const QImage img = w->grab().toImage();
    ASSERT_FALSE(img.isNull()) << name;
    EXPECT_TRUE(img.save(ShotDir(folder) + "/" + QString::fromStdString(name) + ".png")) << name;
}

// Pumps the event loop while a job runs, for at most `limit`; true when it has ended.
inline bool PumpWhileRunning(const std::function<bool()>& running,
                             std::chrono::minutes limit = std::chrono::minutes(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        platform::mfc::testing::Pump(1);
        usleep(5000);
    }
    return !running();
}

// The UI library's message box, which the program's boxes are: its text, and a press of OK or
// (where it has one) Cancel.
inline CMsgBoxDlg* AsMsgBox(QWidget* w) {
    return dynamic_cast<CMsgBoxDlg*>(w);
}
inline QString MsgBoxText(const CMsgBoxDlg* box) {
    return QString::fromUtf16(box->m_strText.data(), qsizetype(box->m_strText.size()));
}
inline void PressMsgBox(CMsgBoxDlg* box, bool ok = true) {
    platform::mfc::CWnd* b = box->GetDlgItem(ok ? IDOK : IDCANCEL);
    if (!b || b->GetWidget()->isHidden())
        b = box->GetDlgItem(IDOK);
    QTest::mouseClick(b->GetWidget(), Qt::LeftButton);
}

}  // namespace zovwin_shots
