// What the task and settings GUI tests share: screenshots, answering modal windows, and the
// program's user interface started without its frame.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "shots.h"
#include "appoptdlg.h"
#include "archpages.h"
#include "optpages.h"
#include "partpages.h"
#include "wizpages.h"
#include "platform/win32/text.h"
#include "zovpub/util.h"
#include "zovui/base.h"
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

// What a task wizard's pages are given between the welcome page and the schedule page.
struct TaskPages {
    WString tick;          // file task: the path ticked in the shell tree
    WString excludeTypes;  // file task: extensions left out
    int mode = 0;          // 0 full, 1 incremental, 2 differential
    bool overwrite = false;
    WString target;  // the archive path typed
    WString comment;
    int compression = 1;  // 0 none, 1 normal, 2 high
    bool validate = false;
    WString mailTo, mailServer;
    std::string shots;  // screenshot name prefix; empty for none
};

// Presses Next on the wizard and lets it settle.
inline void Next(CZovWizard* wiz) {
    wiz->PressButton(PSBTN_NEXT);
    Pump();
}

// Walks a task wizard from its welcome page to its schedule page through the real pages.
inline void WalkTaskPages(CZovWizard* wiz, bool fileTask, const TaskPages& c) {
    using platform::win32::ToUtf8;
    auto shot = [&](const char* page) {
        if (!c.shots.empty())
            Shot(wiz, (c.shots + "_" + page).c_str());
    };
    Pump();
    ASSERT_NE(dynamic_cast<CBeginPage*>(wiz->GetActivePage()), nullptr);
    shot("1_welcome");
    Next(wiz);
    if (fileTask) {
        auto* files = dynamic_cast<CSelFilePage*>(wiz->GetActivePage());
        ASSERT_NE(files, nullptr);
        EXPECT_FALSE(files->OnEnableNext());
        platform::mfc::HTREEITEM item = files->m_tree.SearchTree(c.tick.c_str());
        ASSERT_NE(item, nullptr) << ToUtf8(c.tick);
        EXPECT_TRUE(files->m_tree.ClickCheck(item));
        Pump();
        shot("2_files");
        Next(wiz);
        auto* ex = dynamic_cast<CExcludePage*>(wiz->GetActivePage());
        ASSERT_NE(ex, nullptr);
        if (!c.excludeTypes.empty()) {
            SetChecked(ex->m_chkType, true);
            ex->m_edit.SetWindowText(c.excludeTypes);
        }
        shot("3_exclude");
    } else {
        // The partition ticked with a click on its check box; the tree starts unchecked.
        auto* parts = dynamic_cast<CSelBakPartPage*>(wiz->GetActivePage());
        ASSERT_NE(parts, nullptr);
        CCheckTree& tree = parts->m_tree;
        EXPECT_FALSE(parts->OnEnableNext());
        Next(wiz);
        ASSERT_EQ(wiz->GetActivePage(), parts) << "Next left the page with nothing ticked";
        platform::mfc::HTREEITEM disk = tree.GetRootItem();
        ASSERT_NE(disk, nullptr);
        platform::mfc::HTREEITEM part = tree.GetChildItem(disk);
        ASSERT_NE(part, nullptr);
        tree.Expand(disk, platform::mfc::TVE_EXPAND);
        tree.scrollToItem(part);
        Pump();
        const CRect box = tree.GetStateIconRect(part);
        ASSERT_FALSE(box.IsRectEmpty());
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, box.CenterPoint().ToQt());
        // A click on its name shows its details beside the tree.
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, QPoint(box.right + 30, box.CenterPoint().y));
        Pump();
        EXPECT_EQ(tree.GetState(part), UINT(CHECK_CHECKED));
        EXPECT_EQ(tree.GetSelectedItem(), part);
        EXPECT_TRUE(parts->OnEnableNext());
        shot("2_partitions");
    }
    Next(wiz);
    auto* mode = dynamic_cast<CBakModePage*>(wiz->GetActivePage());
    ASSERT_NE(mode, nullptr);
    EXPECT_TRUE(mode->m_chkOverwrite.IsWindowVisible());
    QTest::mouseClick(mode->m_radio[c.mode].GetWidget(), Qt::LeftButton);
    Pump();
    if (mode->m_chkOverwrite.IsWindowEnabled())
        SetChecked(mode->m_chkOverwrite, c.overwrite);
    shot("4_mode");
    Next(wiz);
    auto* arch = dynamic_cast<CSelArchivePage*>(wiz->GetActivePage());
    ASSERT_NE(arch, nullptr);
    arch->m_path.SetWindowText(c.target);
    Pump();
    EXPECT_TRUE(arch->OnEnableNext()) << ToUtf8(arch->m_verdict.text);
    shot("5_archive");
    Next(wiz);
    auto* opt = dynamic_cast<CBakOptPage*>(wiz->GetActivePage());
    ASSERT_NE(opt, nullptr);
    for (int i = 0; i < 3; ++i) SetChecked(opt->m_view.m_compress.m_radio[i], i == c.compression);
    opt->m_view.m_comment.m_edit.setPlainText(QString::fromStdString(ToUtf8(c.comment)));
    opt->m_view.m_email.m_address.SetWindowText(c.mailTo);
    opt->m_view.m_email.m_server.SetWindowText(c.mailServer);
    SetChecked(opt->m_view.m_addition.m_chkValidate, c.validate);
    shot("6_options");
    Next(wiz);
}

// A language file in the program folder: its description and the main program's translated texts
// (XML elements by key); with otherModules, the other modules' sections are there too, as in a whole
// language file.
inline void InstallLanguage(const std::u16string& id, const std::u16string& name,
                            const std::u16string& enName, const std::u16string& texts,
                            bool otherModules = true) {
    const std::string app = ZovProgramFolder();
    fs::create_directories(app + "lang");
    std::u16string xml = u"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<lang>\r\n<language><name>" +
                         name + u"</name><en_name>" + enName + u"</en_name><langid>" + id +
                         u"</langid><translators>Team</translators></language>\r\n<ZovWin.exe>" + texts +
                         u"</ZovWin.exe>\r\n";
    if (otherModules)
        xml +=
            u"<ZovPub.dll></ZovPub.dll>\r\n<ZovPub2.dll></ZovPub2.dll>\r\n<ZovBak.dll></ZovBak.dll>\r\n"
            u"<ZovFile.dll></ZovFile.dll>\r\n<ZovUI.dll></ZovUI.dll>\r\n<ZovServ.exe></ZovServ.exe>\r\n";
    xml += u"</lang>\r\n";
    std::ofstream(app + "lang/lang." + platform::win32::ToUtf8(id) + ".xml", std::ios::binary)
        .write(reinterpret_cast<const char*>(xml.data()), std::streamsize(xml.size() * 2));
}

// German for a few of the main program's texts, in a file that holds no other module's section (the
// program's libraries register first and keep their English).
inline void InstallGermanTexts() {
    InstallLanguage(u"de-de", u"Deutsch", u"German",
                    u"<STR_TOPIC_TASK>Aufgabenverwaltung</STR_TOPIC_TASK>"
                    u"<STR_MENU_TASK_START>Jetzt starten</STR_MENU_TASK_START>"
                    u"<STR_WIZTYPE_TASK>Geplante Aufgabe</STR_WIZTYPE_TASK>"
                    u"<STR_APPOPT_LANG>Sprache</STR_APPOPT_LANG>",
                    false);
}

// Chooses a language by its display name in the settings dialog and presses OK (answering the note).
inline void ChooseLanguageInSettings(const WString& display, QString* note, const char* shot) {
    WhenModalOf<QWidget>([=](QWidget* w) {
        auto* d = dynamic_cast<CAppOptDlg*>(w);
        ASSERT_TRUE(d);
        CAppOptLang& lang = *d->m_view.m_lang;
        int at = -1;
        for (int i = 0; i < lang.m_list.GetCount(); ++i)
            if (lang.m_list.GetText(i) == display)
                at = i;
        ASSERT_GE(at, 0);
        lang.m_list.SetCurSel(at);
        Pump();
        if (shot)
            Shot(w, shot);
        AnswerBox(note, true, shot ? "settings_language_note" : nullptr);
        d->OnOK();
    });
    CAppOptDlg(0).DoModal();
}

}  // namespace taskgui
