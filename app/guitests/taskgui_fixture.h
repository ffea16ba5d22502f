// What the task and settings GUI tests share: screenshots, answering modal windows, and the
// program's user interface started without its frame.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "shots.h"
#include "platform/mfc/testing/qt_app.h"
#include "resource.h"
#include "winapp.h"
#include "zovdisk/zovdisk.h"
#include "zovui/zovui.h"
#include "zovwin/strtable.h"

namespace taskgui {

using platform::mfc::testing::Pump;
namespace fs = std::filesystem;

inline void Shot(QWidget* w, const char* name) {
    zovwin_shots::SaveShot("tasks", w, name);
}

inline WString W(const QString& s) {
    return WString(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

// Runs fn on the first modal window of type T, polling while other modal loops run.
template <class T>
inline void WhenModalOf(std::function<void(T*)> fn) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (T* w = dynamic_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            fn(w);
        }
    });
    timer->start();
}

// Answers the next message box with OK (or Cancel), keeping its text.
inline void AnswerBox(QString* text, bool ok = true, const char* shot = nullptr) {
    // The program's boxes are the UI library's; a question of the progress record is the host's box.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [=] {
        QWidget* w = QApplication::activeModalWidget();
        if (CMsgBoxDlg* box = zovwin_shots::AsMsgBox(w)) {
            timer->stop();
            timer->deleteLater();
            if (text)
                *text = zovwin_shots::MsgBoxText(box);
            if (shot)
                Shot(box, shot);
            zovwin_shots::PressMsgBox(box, ok);
        } else if (auto* qbox = qobject_cast<QMessageBox*>(w)) {
            timer->stop();
            timer->deleteLater();
            if (text)
                *text = qbox->text();
            if (shot)
                Shot(qbox, shot);
            QAbstractButton* b = qbox->button(ok ? QMessageBox::Ok : QMessageBox::Cancel);
            (b ? b : qbox->buttons().front())->click();
        }
    });
    timer->start();
}

// The skin, the string table, templates, pictures, title font, image list and the progress record
// the disk scan reports through, as the program's start-up makes them.
inline void StartProgramUi() {
    platform::mfc::testing::TestApp();
    ZovUIInitialize();
    ZovInitializeLang(g_strTable, kZovWinModule);
    platform::mfc::SetAppResourceModule(kZovWinModule);
    platform::mfc::RegisterResourceModule(kZovWinModule);
    ZovWinRegisterTemplates();
    theApp.m_titleFont = QFont(QStringLiteral("Arial"), 15, QFont::Bold);
    UINT size = 0;
    ZovCreateImageList(theApp.m_imageList, IDB_IMAGELIST, RGB(0, 128, 128), &size);
    // What the disk scan reports through, as the program's start-up hands it over.
    static WCHAR buffer[5120];
    static BOOL firstError = 0;
    libzovpub_init_thread_gui_data(&g_threadGui);
    libzovdisk_set_thread_gui(&g_threadGui, buffer, &firstError);
    zov_file_system_unknow_init();
    zov_file_system_fat16_init();
    zov_file_system_fat32_init();
    zov_file_system_ntfs_init();
}

}  // namespace taskgui
