// The QApplication of a GUI test program: offscreen unless the environment names another platform,
// 96 DPI without scaling, made once at first use.
#pragma once

#include <QApplication>
#include <QTimer>

#include <functional>

// Leak checking of GUI tests: fontconfig keeps its caches for the life of the process, and so does
// libdbus, which the X11 platform plugin opens.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libdbus-1\n";
}

namespace platform::mfc::testing {

inline QApplication* TestApp() {
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
        qputenv("QT_FONT_DPI", "96");
        // Offscreen windows cannot take a mask; the skin sets one on every window.
        static QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType t, const QMessageLogContext& c, const QString& m) {
                if (!m.contains(QLatin1String("does not support setting window masks")) && previous)
                    previous(t, c, m);
            });
        static int argc = 1;
        static char arg0[] = "zov-gui-test";
        static char* argv[] = {arg0, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// Runs fn once the next modal loop is running (for answering modal dialogs from a test).
inline void WhenModal(std::function<void()> fn) {
    QTimer::singleShot(0, [fn = std::move(fn)] { fn(); });
}

// Runs fn once a modal window is up (polled, so it also works when the window opens later).
inline void WhenModalUp(std::function<void(QWidget*)> fn) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, fn = std::move(fn)] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            fn(w);
        }
    });
    timer->start();
}

// Lets posted messages, idle updates and paints run.
inline void Pump(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) QApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace platform::mfc::testing
