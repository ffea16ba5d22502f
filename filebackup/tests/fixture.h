// Shared test helpers: private temporary folders, a drive table pointing C: at one of them, a
// recording notification sink and small file utilities.
#pragma once

#include "zovfile/selection.h"
#include "zovfile/zovfile.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace zovtest {

// Makes opening this source path fail as a locked file does ("" clears it).
void zovfile_fail_open_for(const std::string& path);
DWORD platform_last_error();

std::string MakeTempDir(const std::string& tag);
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);
// Runs argv without a shell; returns the exit status, output in *out when given.
int Exec(const std::vector<std::string>& argv, std::string* out = nullptr);
// Recursive comparison of two trees (regular files and folders only); empty when equal.
std::string DiffTrees(const std::string& a, const std::string& b);
WString W(const std::string& s);
// The source tree ($ZOV_SOURCE_DIR under ctest, else found from this file).
std::string SourceDir();
std::string U8(const WString& s);

struct Line {
    UINT kind;
    std::string text;
};

class Sink : public IZovNotify {
public:
    UINT Report(UINT kind, const WCHAR* text) override;
    void Progress(DWORD percents, DWORD remaining) override;
    void Finished(int result) override;
    std::vector<Line> Lines(UINT kind) const;
    bool Has(UINT kind, const std::string& needle) const;
    UINT answer = 0;  // for retry questions
    int finished = -1;
    int progressCalls = 0;
    DWORD lastPercents = 0;
    mutable std::mutex mu;
    std::vector<Line> lines;
};

// A private world for one test: a source drive C: and a folder for archives.
class World : public ::testing::Test {
public:
    static ZovSelNode D(const WString& name, std::vector<ZovSelNode> children = {},
                        std::vector<WString> files = {});

protected:
    void SetUp() override;
    void TearDown() override;
    // Writes a selection file and returns its path.
    std::string Selection(const ZovSelNode& root, const std::string& name = "sel.xml");
    BOOL Backup(BYTE kind, const std::string& selection, Sink* sink = nullptr,
                ULONGLONG volumeSize = 1ull << 30, BYTE compression = 1, const WString& base = u"B",
                const WString& comment = u"");
    BOOL Restore(const WString& volume, const std::string& selection, const std::string& dest, BYTE mode,
                 Sink* sink = nullptr, DWORD type = ZOV_WORK_RESTORE);
    // The independent reader's listing of an archive (its last volume in the archive folder).
    std::string ReaderList(const std::string& volume);
    BOOL Validate(const WString& volume, Sink* sink = nullptr) {
        return Restore(volume, "", "", 0, sink, ZOV_WORK_VALIDATE);
    }

    std::string root;     // test folder
    std::string drive;    // stands for C:
    std::string archive;  // archive folder
    std::string oldTable;
};

}  // namespace zovtest
