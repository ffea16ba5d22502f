// A private X server with a system tray host, for tests of notification-area icons through the real
// X11 platform: Xvfb is started before the test's QApplication and this process is pointed at it;
// trayer docks the icons (XEmbed) and can be stopped and started again; xwininfo tells which icons
// the host holds, xdotool moves and clicks the real pointer, and the screen is saved as a PNG.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace zovui_test {

class XTrayHost {
public:
    struct Icon {
        QString name;  // the docked window's name
        QRect rect;    // on the screen
    };

    ~XTrayHost() {
        StopTray();
        Stop(m_server);
    }

    // Tools this needs; a test skips without them.
    static bool ToolsPresent() {
        for (const char* tool : {"Xvfb", "trayer", "xwininfo", "xdotool"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                return false;
        return true;
    }

    // Starts Xvfb on a free display and makes it this process's display under the X11 platform.
    // Call before the QApplication exists.
    bool StartServer() {
        m_server.setProgram(QStandardPaths::findExecutable("Xvfb"));
        // The server names the display it took on its standard output.
        m_server.setArguments({"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        m_server.start();
        if (!m_server.waitForStarted(10000) || !m_server.waitForReadyRead(20000))
            return false;
        const QString number = QString::fromLatin1(m_server.readAllStandardOutput()).trimmed();
        if (number.isEmpty())
            return false;
        m_display = ":" + number;
        setenv("DISPLAY", m_display.toLatin1().constData(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        return true;
    }

    // Starts the tray host along the top right edge and waits until it has taken the tray selection.
    bool StartTray() {
        m_tray.setProgram(QStandardPaths::findExecutable("trayer"));
        m_tray.setArguments({"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                             "--heighttype", "pixel", "--height", "24", "--transparent", "false", "--tint",
                             "0x808080", "--SetDockType", "true"});
        m_tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_tray.start();
        if (!m_tray.waitForStarted(10000))
            return false;
        return WaitFor([this] { return !PanelId().isEmpty(); });
    }

    void StopTray() { Stop(m_tray); }

    // The icons the tray host holds now.
    std::vector<Icon> Icons() const {
        std::vector<Icon> icons;
        const QString panel = PanelId();
        if (panel.isEmpty())
            return icons;
        // Each docked icon sits in a socket window of the panel: the panel's grandchildren.
        static const QRegularExpression line(
            R"re(^ {8}0x[0-9a-f]+ (?:"([^"]*)"|\(has no name\)).*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)re");
        for (const QString& l : Run("xwininfo", {"-id", panel, "-tree"}).split('\n')) {
            const QRegularExpressionMatch m = line.match(l);
            if (m.hasMatch())
                icons.push_back({m.captured(1), QRect(m.captured(4).toInt(), m.captured(5).toInt(),
                                                      m.captured(2).toInt(), m.captured(3).toInt())});
        }
        return icons;
    }

    // The real pointer: moved to a point of the screen, and clicks there.
    void MoveTo(QPoint p) const {
        Run("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y())});
    }
    void Click(QPoint p, int count = 1) const {
        MoveTo(p);
        Run("xdotool", {"click", "--repeat", QString::number(count), "--delay", "60", "1"});
    }

    // Waits, handling events, until done() holds; FALSE after 20 seconds.
    static bool WaitFor(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            if (QCoreApplication::instance())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The whole screen, the tray host included.
    static QImage Screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

    const QString& Display() const { return m_display; }

private:
    static QString Run(const char* tool, const QStringList& args) {
        QProcess p;
        p.start(QStandardPaths::findExecutable(tool), args);
        p.waitForFinished(20000);
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

    // The tray host's panel window.
    static QString PanelId() {
        static const QRegularExpression panel(R"(^\s+(0x[0-9a-f]+) "panel": \("panel" "trayer"\))");
        for (const QString& l : Run("xwininfo", {"-root", "-tree"}).split('\n'))
            if (const QRegularExpressionMatch m = panel.match(l); m.hasMatch())
                return m.captured(1);
        return {};
    }

    static void Stop(QProcess& p) {
        if (p.state() == QProcess::NotRunning)
            return;
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }

    QProcess m_server, m_tray;
    QString m_display;
};

}  // namespace zovui_test
