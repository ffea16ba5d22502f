// Placeholder sources of the recovery console in a folder of their own (named with other letter cases
// than the tables use), made the folder Settings.ini names, and the layout an installation gives.
#pragma once

#include "recovery_testing.h"

#include "platform/win32/text.h"
#include "zovpub/ini.h"
#include "zovpub/util.h"

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace recovery_testing {

// Builds a folder of dummy recovery console files, points the ConsoleSource setting at it, and can
// copy those files to the places an installation gives them. One table of source and target names
// drives both steps, so the two cannot drift apart. The sources must be made first, because the
// layout reads them back from the folder held in this struct. The byte totals are gathered while
// the files are written, for tests to compare with computed sizes, and the checksum helper gives a
// file's CRC-32 as text.
struct ConsoleSources {
    std::string folder;
    uint64_t consoleBytes = 0, langBytes = 0, cdBootBytes = 0, grubBytes = 0, consoleUnits4k = 0;
    std::string Path(const std::string& rel) const { return folder + "/" + rel; }
};

struct SourceItem {
    const char* source;  // as stored in the source folder
    const char* target;  // relative to the drive root, as an installation names it
};

// Built once, on the first call, and shared by reference. The pairs differ in more than folder:
// ZovDesktop.exe becomes zovdesktop.exe and zovmount.wpe becomes zovmount.sys, so a lookup that
// takes names literally misses them on a case-sensitive file system.
inline const std::vector<SourceItem>& ConsoleItems() {
    static const std::vector<SourceItem> items = {
        {"Settings.ini", "Sources/ZovRecoveryConsole/Settings.ini"},
        {"ZovDesktop.exe", "Sources/ZovRecoveryConsole/zovdesktop.exe"},
        {"zovwin.exe", "Sources/ZovRecoveryConsole/zovwin.exe"},
        {"zovmount.wpe", "Sources/ZovRecoveryConsole/zovmount.sys"},
        {"zlib.dll", "Sources/ZovRecoveryConsole/zlib.dll"},
        {"zovfat.dll", "Sources/ZovRecoveryConsole/zovfat.dll"},
        {"zovntfs.dll", "Sources/ZovRecoveryConsole/zovntfs.dll"},
        {"zovpub.dll", "Sources/ZovRecoveryConsole/zovpub.dll"},
        {"zovpub2.dll", "Sources/ZovRecoveryConsole/zovpub2.dll"},
        {"zovbak.dll", "Sources/ZovRecoveryConsole/zovbak.dll"},
        {"zovdisk.dll", "Sources/ZovRecoveryConsole/zovdisk.dll"},
        {"zovfile.dll", "Sources/ZovRecoveryConsole/zovfile.dll"},
        {"zovimg.dll", "Sources/ZovRecoveryConsole/zovimg.dll"},
        {"zovui.dll", "Sources/ZovRecoveryConsole/zovui.dll"},
        {"bcdedit.exe", "Sources/ZovRecoveryConsole/bcdedit.exe"},
        {"mfc90u.dll", "Sources/ZovRecoveryConsole/mfc90u.dll"},
        {"msvcr90.dll", "Sources/ZovRecoveryConsole/msvcr90.dll"},
        {"msvcp90.dll", "Sources/ZovRecoveryConsole/msvcp90.dll"},
        {"Microsoft.VC90.MFC.manifest", "Sources/ZovRecoveryConsole/Microsoft.VC90.MFC.manifest"},
        {"Microsoft.VC90.CRT.manifest", "Sources/ZovRecoveryConsole/Microsoft.VC90.CRT.manifest"},
        {"cdfiles/Sources/boot.wim", "Sources/boot.wim"},
        {"cdfiles/ZVNTLDR", "ZVNTLDR"},
        {"cdfiles/BOOT/bzv", "BOOT/bzv"},
        {"cdfiles/BOOT/boot.sdi", "BOOT/boot.sdi"},
    };
    return items;
}

inline ConsoleSources MakeConsoleSources(const std::string& folder) {
    namespace fs = std::filesystem;
    ConsoleSources s;
    s.folder = folder;
    // The contents depend only on the offset and on the length and first character of the relative
    // path, so they are repeatable. The size is returned so that callers can add it to a total.
    auto make = [&](const std::string& rel, size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = char((i * 131 + rel.size() * 7 + rel[0]) & 0xFF);
        WriteAll(s.Path(rel), data);
        return uint64_t(size);
    };
    size_t n = 0;
    for (const auto& item : ConsoleItems()) {
        // Sizes cycle through 1000, 71001 and 141002 bytes, so the table holds files smaller than
        // one 4096-byte unit as well as files of many units.
        uint64_t size = make(item.source, 1000 + 70001 * (n++ % 3));
        s.consoleBytes += size;
        // Rounds up to whole units of 4096: 1000 counts as 4096, and 71001 as 18 units, or 73728.
        s.consoleUnits4k += (size + 4095) / 4096 * 4096;
    }
    for (const char* lang : {"lang/lang.de-de.xml", "lang/lang.fr-fr.xml"}) {
        uint64_t size = make(lang, 3000);
        s.langBytes += size;
        // 3000 bytes fit in one unit. Change this together with the size above if that ever grows
        // past 4096.
        s.consoleUnits4k += 4096;
    }
    // Sits among the language files but is counted in no total and not copied by the layout, so
    // code that takes everything in the folder gives a different sum.
    make("lang/readme.txt", 10);
    // These files and the grub files below have totals of their own and are left out of
    // consoleUnits4k.
    s.cdBootBytes = make("cdfiles/BOOT/BOOTFIX.BIN", 512) + make("cdfiles/BOOT/etfsboot.com", 2048);
    s.grubBytes = make("zvgrldr", 60000) + make("grub_back.xpm.gz", 5000);
    CZovCfg cfg(platform::win32::FromUtf8(ZovProgramFolder() + "Settings.ini"));
    // Replaces the setting for the whole process, so the folder made last is the one in force.
    cfg.SetStringValue(u"Settings", u"ConsoleSource", platform::win32::FromUtf8(folder).c_str());
    return s;
}

// The console's files at their targets under root, as an installation leaves them.
inline void LayOutConsole(const ConsoleSources& s, const std::string& root) {
    // Copies the bytes from the source folder rather than generating them again, so source and
    // target stay equal even if a test has changed a source.
    for (const auto& item : ConsoleItems()) WriteAll(root + "/" + item.target, ReadAll(s.Path(item.source)));
    for (const char* lang : {"lang.de-de.xml", "lang.fr-fr.xml"})
        WriteAll(root + "/Sources/ZovRecoveryConsole/Lang/" + lang,
                 ReadAll(s.Path(std::string("lang/") + lang)));
    // The grub files are laid out too, but BOOTFIX.BIN and etfsboot.com are not.
    WriteAll(root + "/zvgrldr", ReadAll(s.Path("zvgrldr")));
    WriteAll(root + "/grubfiles/grub_back.xpm.gz", ReadAll(s.Path("grub_back.xpm.gz")));
}

inline std::string CrcHex(const std::string& path) {
    std::string data = ReadAll(path);
    char hex[16];
    // Always eight lower-case digits with leading zeros; an empty file gives 00000000. The inner
    // call with Z_NULL supplies zlib's starting value.
    snprintf(hex, sizeof hex, "%08lx",
             crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    return hex;
}

}  // namespace recovery_testing
