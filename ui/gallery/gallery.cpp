// zovui-gallery <folder>: shows every control and dialog of the UI library and saves one PNG per window
// into the folder, named after its template ("dlg-<id>[-variant].png") or its kind ("wizard.png",
// "frame.png"). Meant to run under an X server (xvfb-run); exits 0 when every picture was written.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "platform/mfc/resources.h"
#include "zovui/base.h"
#include "zovui/checktree.h"
#include "zovui/flat.h"
#include "zovui/menu.h"
#include "zovui/msgbox.h"
#include "zovui/panel.h"
#include "zovui/resize.h"
#include "zovui/shelltree.h"
#include "zovui/splitter.h"
#include "zovui/winpe.h"

using namespace platform::mfc;

namespace {

QString g_out;
// A picture that cannot be written raises this count and the run goes on, so one bad file does not
// cost the rest. main turns any nonzero count into exit code 1.
int g_failures = 0;

// Pending events are handled first so that queued layout and paint work is done before the grab.
// grab() renders the widget with its children, so the window need not be unobscured on the screen.
void Save(QWidget* w, const QString& name) {
    QApplication::processEvents();
    const QString path = g_out + "/" + name + ".png";
    if (!w->grab().save(path, "PNG")) {
        std::fprintf(stderr, "zovui-gallery: cannot write %s\n", qPrintable(path));
        ++g_failures;
    }
}

// Runs show() (which opens a modal window) and saves the window as name once it is up, then closes it.
void Capture(const QString& name, const std::function<void()>& show) {
    // The timer has no parent and deletes itself once it has found a window. show() must therefore
    // really open a modal window: otherwise the timer keeps ticking and would take the next modal
    // window under this name.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, name] {
        // This is null until the window is up; the tick then does nothing and the next one, 10 ms
        // later, looks again.
        QWidget* w = QApplication::activeModalWidget();
        if (!w)
            return;
        // Stopped before the 50 ms wait below. A timer left running would tick again in that time
        // and queue further saves of the same window.
        timer->stop();
        timer->deleteLater();
        // The wait gives the new window time to lay itself out and paint. w is a plain pointer, so
        // nothing else may close and destroy the window meanwhile.
        QTimer::singleShot(50, [w, name] {
            Save(w, name);
            // Dialogs and property sheets are ended through their own EndDialog, so that their
            // modal loop returns IDCANCEL to the caller. Other windows are just closed.
            if (auto* d = dynamic_cast<CDialog*>(CWnd::FromWidget(w)))
                d->EndDialog(IDCANCEL);
            else if (auto* s = dynamic_cast<CPropertySheet*>(CWnd::FromWidget(w)))
                s->EndDialog(IDCANCEL);
            else
                w->close();
        });
    });
    timer->start();
    // Blocks in the window's own event loop, which is where the timer above gets its ticks. It
    // returns after the window is closed, so successive captures run one after another.
    show();
}

// Pictures of the main program that the library's windows are given by id.
void MakeProgramPictures(const QString& dir) {
    // The files are named by resource id, bmp/<id>.png, and the ids must match those passed
    // further down: 511 to the wizard, 512 and 513 to the panel, 502, 503 and 506 to the menu bar.
    QDir().mkpath(dir + "/bmp");
    QImage header(49, 49, QImage::Format_RGB32);
    header.fill(Qt::white);
    {
        // The painter lives in a block of its own so that it has finished with the image before
        // the image is saved. The other pictures do the same.
        QPainter p(&header);
        p.setBrush(QColor(59, 178, 234));
        p.drawEllipse(4, 4, 40, 40);
    }
    header.save(dir + "/bmp/511.png");
    // Five cells of 16 by 16 pixels side by side, one for each panel entry. Cell i is drawn from x
    // = i * 16 + 3, so the last one starts at 67 and ends within the 80 pixels.
    QImage strip(80, 16, QImage::Format_RGB32);
    strip.fill(QColor(0, 128, 128));
    {
        QPainter p(&strip);
        const QColor colours[5] = {Qt::yellow, Qt::white, Qt::green, QColor(255, 160, 60),
                                   QColor(200, 200, 255)};
        for (int i = 0; i < 5; ++i) p.fillRect(i * 16 + 3, 3, 10, 10, colours[i]);
    }
    strip.save(dir + "/bmp/513.png");
    QImage mark(96, 96, QImage::Format_RGB32);
    mark.fill(QColor(0, 128, 128));
    {
        QPainter p(&mark);
        p.setPen(QPen(QColor(120, 190, 230), 6));
        p.drawEllipse(12, 12, 72, 72);
    }
    mark.save(dir + "/bmp/512.png");
    // Four cells of 16 pixels, matching the picture numbers 0 to 3 in the menu registered below. A
    // menu entry with number 4 would need a wider strip.
    QImage icons(64, 16, QImage::Format_RGB32);
    icons.fill(QColor(0, 128, 128));
    {
        QPainter p(&icons);
        for (int i = 0; i < 4; ++i) p.fillRect(i * 16 + 3, 3, 10, 10, QColor::fromHsv(i * 80, 200, 230));
    }
    icons.save(dir + "/bmp/506.png");
    QImage barNormal(8, 30, QImage::Format_RGB32), barHot(8, 22, QImage::Format_RGB32);
    {
        QPainter p(&barNormal);
        QLinearGradient g(0, 0, 0, 30);
        g.setColorAt(0, QColor(70, 140, 200));
        g.setColorAt(1, QColor(40, 100, 170));
        p.fillRect(barNormal.rect(), g);
    }
    barHot.fill(QColor(110, 180, 235));
    barNormal.save(dir + "/bmp/502.png");
    barHot.save(dir + "/bmp/503.png");
    ZovRegisterMenu(u"gallery", 271,
                    {{0, u"File", {{101, u"Open", {}, 0}, {0, u""}, {102, u"Exit", {}, 1}}},
                     {103, u"Backup", {}, 2},
                     {0, u"Tools", {{201, u"Settings", {}, 3}}},
                     {104, u"Help"}});
    // The menu, this folder and the wizard's page template share the module name "gallery". Making
    // it the application's module is what lets the windows find them by id alone.
    RegisterResourceDir(u"gallery", dir);
    SetAppResourceModule(u"gallery");
}

class GalleryOps : public IZovWinpeOps {
public:
    std::vector<Drive> EnumDrives() override {
        // The last field is a size in bytes, here 8, 20 and 50 GiB. The ull suffix matters: 8 <<
        // 30 is 8589934592, too large for a 32-bit int.
        return {{u'C', true, true, 0, 8ull << 30},
                {u'D', true, true, 0, 20ull << 30},
                {u'E', true, true, 1, 50ull << 30}};
    }
    // Reports 40 percent and one status line, then waits, so the progress stays still while a
    // picture is taken. The loop has no other end than IsCancelled() turning true, after which the
    // result is FALSE.
    BOOL InstallWinpe(IZovNotify2* n, WCHAR, int) override {
        n->Progress(40, 0);
        n->Report(ZOV_REPORT_STATUS, u"Copying sources\\boot.wim");
        while (!n->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return FALSE;
    }
    WString RemoveWinpeFiles(WCHAR) override { return u""; }
    ULONGLONG WpeFilesExist(WString&) override { return 200 << 20; }
    BOOL IsNeedFixWinpe(WCHAR) override { return FALSE; }
    long GetDiskType(long) override { return 1; }
    BOOL IsGrubMbrInstall(long) override { return FALSE; }
    BOOL UninstallGrubMbr(long, WCHAR) override { return TRUE; }
    BOOL ChangeBakLocation(IZovNotify2*, WCHAR, WCHAR) override { return TRUE; }
    WCHAR GetSysDrive() override { return u'C'; }
    WCHAR FindWinpeDrive() override { return 0; }
};

class GalleryPage : public CZovPage {
public:
    // The header texts are set in the constructor so that they are in place before the page is
    // added to a wizard. The dialog template with this id must be registered before the wizard
    // runs.
    explicit GalleryPage(UINT id) : CZovPage(id) {
        m_psp.pszHeaderTitle = u"Choose the partitions";
        m_psp.pszHeaderSubTitle = u"Select the partitions to back up and press Next.";
    }
};

// A frame that holds one of every control.
class GalleryFrame : public CZovFrame {
public:
    // The controls become children of this frame, so CreateFrame must have been called first.
    // States that normally come from the mouse are set by hand, since nobody points at or presses
    // anything here.
    void Build() {
        int y = 44;
        // Returns the top of a row of height h and moves y past it with a gap of 8. The first row
        // starts at 44 and is 21 high, so the next one starts at 44 + 21 + 8 = 73.
        auto next = [&](int h) {
            const int t = y;
            y += h + 8;
            return t;
        };
        const char16_t* states[] = {u"Normal", u"Hot", u"Pressed", u"Disabled"};
        for (int i = 0; i < 4; ++i) {
            btn[i].CreateChild(WS_CHILD | WS_VISIBLE, CRect(20 + i * 90, 44, 100 + i * 90, 65), this,
                               2000 + i);
            btn[i].SetWindowText(states[i]);
            btn[i].PreSubclassWindow();
        }
        btn[1].m_bHot = true;
        btn[2].setDown(true);
        btn[3].setEnabled(false);
        // The result is dropped because the buttons were already placed at 44 to 65; the call just
        // moves y past them.
        next(21);
        int t = next(16);
        check.CreateChild(WS_CHILD | WS_VISIBLE, CRect(20, t, 140, t + 16), this, 2010);
        check.SetWindowText(u"Check box");
        check.SendMessage(BM_SETCHECK, 1);
        radio1.CreateChild(WS_CHILD | WS_VISIBLE | WS_GROUP, CRect(150, t, 260, t + 16), this, 2011);
        radio1.SetWindowText(u"Radio one");
        radio1.SendMessage(BM_SETCHECK, 1);
        radio2.CreateChild(WS_CHILD | WS_VISIBLE, CRect(270, t, 380, t + 16), this, 2012);
        radio2.SetWindowText(u"Radio two");
        link.CreateChild(WS_CHILD | WS_VISIBLE, CRect(20, next(16), 300, 0), this, 2013);
        link.SetWindowText(kZovWebAddress);
        link.PreSubclassWindow();
        t = next(44);
        cmd.Create(zovui::IDI_APP32, u"Back up whole disks or partitions into an image.",
                   CRect(20, t, 380, t + 44), this, 2014);
        cmd.SetWindowText(u"Disk backup");
        t = next(24);
        flat.CreateChild(WS_CHILD | WS_VISIBLE, CRect(20, t, 120, t + 24), this, 2015);
        flat.SetWindowText(u"Flat button");
        edit.CreateChild(WS_CHILD | WS_VISIBLE, CRect(130, t + 2, 250, t + 22), this, 2016);
        edit.SetWindowText(u"Flat edit");
        intEdit.CreateChild(WS_CHILD | WS_VISIBLE, CRect(260, t + 2, 330, t + 22), this, 2017);
        intEdit.PreSubclassWindow();
        intEdit.SetRange(1, 512, 128);
        intEdit.AddSpin();
        t = next(21);
        combo.CreateChild(WS_CHILD | WS_VISIBLE, CRect(20, t, 200, t + 21), this, 2018);
        combo.PreSubclassWindow();
        for (const char16_t* s : {u"C:", u"D:", u"E:"}) combo.AddString(s);
        combo.SetCurSel(1);
        t = next(80);
        list.CreateChild(WS_CHILD | WS_VISIBLE, CRect(20, t, 200, t + 80), this, 2019);
        for (const char16_t* s : {u"Documents", u"Pictures", u"A rather long name of a folder"})
            list.AddString(s);
        rich.CreateChild(WS_CHILD | WS_VISIBLE, CRect(210, t, 400, t + 80), this, 2020);
        // The format is chosen before the text it applies to: the first line is bold dark blue,
        // and the second call returns to plain black for what follows.
        rich.SetFormat(11, RGB(0, 0, 160), CFE_BOLD);
        rich.InsertText(-2, u"%s", WString(u"Backup started."));
        rich.SetFormat(11, RGB(0, 0, 0), 0);
        rich.InsertText(-2, u"%d files, %s", 1234, WString(u"2.1 GB"));
        // Turned on before the line with the address is inserted, so that detection is already
        // active when that text arrives.
        rich.AutoURLDetect(TRUE);
        rich.InsertText(-1, u"%s", WString(u"Help: https://www.tandrel.example/help"));
        t = next(90);
        report.CreateChild(WS_CHILD | WS_VISIBLE, CRect(20, t, 400, t + 90), this, 2021);
        report.InsertColumn(0, u"Name", 180);
        report.InsertColumn(1, u"Size", 120);
        report.InsertItem(0, u"Disk 0");
        // The row has to exist before its second column can be filled, so each InsertItem comes
        // before its SetItemText.
        report.SetItemText(0, 1, u"500 GB");
        report.InsertItem(1, u"Disk 1");
        report.SetItemText(1, 1, u"2 TB");
        report.m_pHeader->SetSortImage(0, TRUE);
        t = next(20);
        progress.CreateChild(WS_CHILD | WS_VISIBLE, CRect(20, t, 400, t + 20), this, 2022);
        progress.SetPos(50);
        t = next(70);
        strip.Create(WS_CHILD | WS_VISIBLE, CRect(20, t, 400, t + 70), this, 2023);
        strip.InvalidateCtrl();
        // The values go in before the partition is drawn. It spans 260 - 60 = 200, which is within
        // the size limits of 40 and 300, and the used part of 90 fits inside it.
        strip.resize_area_set_size_limits(40, 300);
        strip.resize_area_set_x_start(60);
        strip.resize_area_set_x_end(260);
        strip.resize_area_set_used(90);
        strip.resize_area_draw_partition();

        menu.Create(271, 506, this);
        menu.AddMenuBtn(502, 503);
        menu.SetMenuItem(1, 2, nullptr, TRUE);
        // A fixed position, not one from next(). The strip above runs from 448 to 518, so rows
        // added or enlarged above by more than 18 pixels in total would push it into the menu bar.
        menu.MoveWindow(20, 536, 380, 30);
        menu.m_nHot = 2;
        menu.DisableMenuBtn(3, TRUE);

        panel.Create(513, 512, this);
        // The picture number is the count of entries so far, giving 0 to 4 for the five names.
        // That uses up the cells of picture 513, so a sixth name needs a sixth cell.
        for (const char16_t* s : {u"Backup", u"Restore", u"Tools and utilities", u"Tasks", u"Log"})
            panel.AddItem(s, int(panel.m_items.size()));
        panel.MoveWindow(420, 44, 170, 330);
        panel.m_nHot = 1;
        tab.CreateChild(WS_CHILD | WS_VISIBLE, CRect(610, 44, 880, 66), this, 2024);
        tab.PreSubclassWindow();
        for (const char16_t* s : {u"General", u"Mail", u"Advanced"}) tab.InsertItem(tab.GetItemCount(), s);
        tab.SetCurSel(1);
        info.CreateChild(WS_CHILD | WS_VISIBLE, CRect(610, 80, 880, 160), this, 2025);
        info.AddItem(u"Disk", u"Disk 0");
        info.AddItem(u"Capacity", u"500 GB");
        info.AddItem(u"Description",
                     u"The system disk, with the boot partition and the recovery console files.");
        tree.CreateChild(WS_CHILD | WS_VISIBLE, CRect(610, 170, 880, 330), this, 2026);
        tree.InitTree();
        HTREEITEM docs = tree.InsertItem(u"Documents");
        // The parent's mark is set to agree with its children, of which one is checked and one is
        // not.
        tree.SetState(docs, CHECK_PARTLY);
        tree.SetState(tree.InsertItem(u"Letters", -1, -1, docs), CHECK_CHECKED);
        tree.SetState(tree.InsertItem(u"Drafts", -1, -1, docs), CHECK_UNCHECKED);
        tree.SetState(tree.InsertItem(u"Pictures"), CHECK_CHECKED);
        // Done after the children are inserted, because an item without children has nothing to
        // expand.
        tree.Expand(docs, TVE_EXPAND);
    }
    // The base class paints first, so these shapes land on top of its background. They sit below
    // the panel, which ends at 374, and the tree, which ends at 330, because child controls would
    // cover anything drawn beneath them.
    void OnPaint() override {
        CZovFrame::OnPaint();
        CPaintDC dc(this);
        ZovDrawPie(&dc, 490, 420, 35);
        ZovDrawPie(&dc, 490, 500, 75);
        ZovDrawBox(&dc, 610, 350, 120, 30, RGB(255, 255, 230));
        ZovDrawGradientLine(&dc, CPoint(610, 400), 270);
    }
    CZovBtn btn[4];
    CCheckBox check;
    CRadioBox radio1, radio2;
    CHyperLink link;
    CCmdBtn cmd;
    CFlatBtn flat;
    CFlatEdit edit;
    CIntEdit intEdit;
    CFlatCombo combo;
    CFlatListBox list;
    CFlatRichEdit rich;
    CFlatList report;
    CProgressBar progress;
    CPartitionResizePic strip;
    CZovPanel panel;
    CZovMenuBar menu;
    CZovTab tab;
    CZovInfo info;
    CCheckTree tree;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zovui-gallery <folder>\n");
        return 2;
    }
    // Must be set before QApplication is constructed, which is when Qt reads it. With scaling off,
    // the pictures keep the pixel sizes given in the code whatever the screen.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    g_out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_out);
    if (!ZovUIInitialize())
        return 1;
    {
        CZovResourceGuard guard;
        ZovSetAppIcon(LoadIcon(zovui::IDI_APP16));
    }
    // Declared in main so that the picture files stay on disk until the event loop has ended; the
    // destructor removes the folder.
    QTemporaryDir pictures;
    MakeProgramPictures(pictures.path());
    GalleryOps ops;
    // The library is handed a pointer to a local object, so it is reset to null after the event
    // loop, before ops goes out of scope.
    ZovSetWinpeOps(&ops);
    // Replaces the link opener with one that starts nothing, so no browser can be launched during
    // the run.
    CHyperLink::Opener() = [](const WString&) { return false; };

    // Runs as soon as app.exec() has started its loop. The quit() at the end depends on that,
    // since it has no effect before the loop is running.
    QTimer::singleShot(0, [&] {
        const char* kinds[] = {"error", "warning", "info", "confirm", "retry"};
        // k is both the kind passed to the message box and the index of its name, so the order of
        // kinds must follow the box's numbering: 0 is saved as dlg-101-error, 4 as dlg-101-retry.
        for (UINT k = 0; k < 5; ++k)
            Capture(QStringLiteral("dlg-101-%1").arg(kinds[k]), [k] {
                ZovMsgBox(u"The image file cannot be opened. Check that the drive is connected.", k);
            });
        Capture("dlg-102", [] { ZovAbout(); });
        Capture("dlg-103", [] { ZovAbout2(); });
        Capture("dlg-108", [] {
            WString name = u"Weekly backup";
            ZovGetNameDlg(u"Rename Task", name);
        });
        Capture("dlg-109", [] {
            ZovPromptDlg(
                u"The following files are in use and were skipped:",
                {u"C:\\pagefile.sys", u"C:\\Users\\Anna\\NTUSER.DAT", u"C:\\Windows\\System32\\config\\SAM"});
        });
        Capture("dlg-112", [] { ZovBackupSelDlg(); });
        Capture("dlg-110", [] {
            // Declared before the dialog, so it is in force while the dialog is constructed and
            // run, and is released after the dialog is destroyed.
            CZovResourceGuard guard;
            CSelWpeDriveDlg dlg(TRUE, 0, u'C', 200 << 20);
            dlg.DoModal();
        });
        Capture("dlg-111", [] {
            CZovResourceGuard guard;
            CCopyProgDlg dlg(0, 0, u'D');
            dlg.DoModal();
        });
        Capture("dlg-113", [] {
            CZovBrowseFolder b;
            b.m_strTitle = u"Choose a folder";
            WString f = u"C:\\";
            b.SelectFolder(f);
        });
        {
            CZovWizard wiz(FALSE, u"Disk Backup", 511, nullptr);
            DLGTEMPLATE t{
                7001,
                460,
                220,
                WS_CHILD,
                {{1, CtlKind::Static, 10, 10, 400, 40, u"The partitions of Disk 0 are listed below."}}};
            RegisterDialogTemplate(u"gallery", t);
            // The wizard is given a pointer to this page, so the page must outlive DoModal();
            // Capture returns after that call has ended. Its id is that of the template registered
            // just above.
            GalleryPage p2(7001);
            wiz.AddPage(&p2);
            Capture("wizard", [&] { wiz.DoModal(); });
        }
        {
            // A splitter of two rows and two columns: a tree, a log with links, a list and a report.
            CGenericWnd host;
            host.resize(480, 300);
            host.setAutoFillBackground(true);
            // Declared after host so that it is destroyed first. A Qt parent deletes the children
            // it still has, which must not happen to an object on the stack.
            CFlatSplitter split;
            split.CreateStatic(&host, 2, 2);
            split.MoveWindow(0, 0, 480, 300);
            auto* tree = split.CreateView<CTreeCtrl>(0, 0, CSize(180, 150));
            HTREEITEM c = tree->InsertItem(u"Computer");
            for (const char16_t* d : {u"C:", u"D:", u"E:"}) tree->InsertItem(d, -1, -1, c);
            tree->Expand(c, TVE_EXPAND);
            auto* log = split.CreateView<CFlatRichEdit>(0, 1, CSize(0, 150));
            log->AutoURLDetect(TRUE);
            log->InsertText(-2, u"%s", WString(u"Backup finished."));
            log->InsertText(-2, u"%s", WString(u"Report: mailto:admin@tandrel.example"));
            log->InsertText(-2, u"%s", WString(u"Manual: https://www.tandrel.example/manual"));
            log->InsertText(-2, u"%s", WString(u"Not a link: file:///etc/passwd"));
            auto* names = split.CreateView<CFlatListBox>(1, 0, CSize(180, 0));
            for (const char16_t* n : {u"set1.zir", u"set12.zir", u"set13.zir"}) names->AddString(n);
            auto* report = split.CreateView<CFlatList>(1, 1, CSize());
            report->PreSubclassWindow();
            report->InsertColumn(0, u"Backup Date", 200);
            report->InsertItem(0, u"2026-12-18 22:00");
            report->InsertItem(1, u"2026-12-19 08:00");
            host.show();
            // Handling one event can queue others, such as a layout that asks for a repaint, so
            // several rounds are run before the picture is taken.
            for (int i = 0; i < 10; ++i) QApplication::processEvents();
            Save(&host, "splitter");
        }
        GalleryFrame frame;
        // The frame is 900 by 600. The controls reach x = 880 and y = 566, so it must grow if
        // anything is added beyond them.
        frame.CreateFrame(u"Tandrel 6.0 - Gallery", CRect(40, 40, 940, 640));
        frame.Build();
        frame.show();
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
        Save(&frame, "frame");
        frame.close();
        app.quit();
    });
    app.exec();
    ZovSetWinpeOps(nullptr);
    ZovUIUninitialize();
    return g_failures ? 1 : 0;
}
