// ZovWin: the main program.
#include <QApplication>

#include "platform/win32/text.h"
#include "winapp.h"
#include "zovui/zovui.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::vector<WString> args;
    for (int i = 1; i < argc; ++i) args.push_back(platform::win32::FromUtf8(argv[i]));
    if (!ZovUIInitialize())
        return 1;
    int code = 0;
    if (theApp.InitInstance(args))
        code = app.exec();
    // ExitInstance runs even when InitInstance refused and the event loop never started; its
    // result becomes the exit code only when the loop left code at 0.
    const int exitCode = theApp.ExitInstance();
    ZovUIUninitialize();
    return code ? code : exitCode;
}
