// Helpers of the task store tests: task records with every field set, files in UTF-16, and a
// service connection that records the calls made through it.
#pragma once

#include "zovpub2/scheduler.h"
#include "zovpub2/zovctrl.h"

#include "platform/win32/text.h"
#include "zovpub/util.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace schedtest {

// Builds task records and raw files for the tests and compares what comes back. Paths are made by
// appending to Prog(), which therefore has to end in a separator. DiskTask and FileTask make two
// contrasting records, ReadAll, WriteAll and ModeOf look at the store's files from outside the
// store, and ExpectSameTask compares two records field by field. FakeCtrl is steered through its
// public fields and takes the place of the real connection once a test points g_pCtrl at it.
inline std::string Prog() {
    return ZovProgramFolder();
}

inline std::string SchedulerFile() {
    return Prog() + "scheduler.xml";
}

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// the call returns.
inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// UTF-8 text -> the UTF-16LE bytes of a file with a byte-order mark.
inline std::string Utf16File(const std::string& utf8) {
    std::u16string w = platform::win32::FromUtf8(utf8);
    std::string out = "\xFF\xFE";
    // Low byte first: '<' (0x003C) becomes 3C 00. A character outside the basic plane is two units
    // in w and so four bytes here.
    for (char16_t c : w) out += char(c & 0xFF), out += char(c >> 8);
    return out;
}

inline unsigned ModeOf(const std::string& path) {
    // Zeroed so that a path that cannot be examined gives mode 0 instead of leftover stack bytes.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type but keeps setuid, setgid and sticky; a caller who wants only the
    // permissions masks with 0777 again.
    return st.st_mode & 07777;
}

inline SCHEDULER_TASK DiskTask(LONG signature) {
    SCHEDULER_TASK t;
    // The '<' here and the '&' in the comment text cannot stand unescaped in an XML file.
    t.strName = u"Nightly <system> \"disk\"";
    t.tmCreateTime = 1797000000;
    t.tmLastTime = 1797100000;
    t.tmCancelTime = 1797050000;
    t.nStatus = 1;
    t.nSignature = signature;
    t.strPath = u"D:\\Backups\\Disk";
    t.strBasename = u"system";
    t.nBackType = 2;
    t.nCompressLevel = 2;
    t.strComment = u"weekly & <incremental>\ttab";
    t.bOverWrite = 1;
    // 2 to the power 32, the first value that a 32-bit field would turn into 0.
    t.nMaxFileSize = 4294967296LL;
    t.schedule[SCH_TASK_TYPE] = TASK_WEEKLY;
    t.schedule[SCH_HOUR] = 18;
    t.schedule[SCH_MINUTE] = 30;
    t.schedule[SCH_RUN_MISSED] = 1;
    t.schedule[SCH_WORD8] = 2;
    // Weekday bits 1 and 5, Monday and Friday; with the 2 in the word before, the task runs every
    // second week at 18:30.
    t.schedule[SCH_WORD9] = 0x22;
    t.bFileBak = 0;
    t.bValidImage = 1;
    SCHEDULER_DISK d;
    d.strDevice = u"/dev/disk/by-id/ata-Model_1";
    d.strModel = u"Model 1";
    d.nDiskNumber = 0;
    d.nCylinders = 1024;
    d.nHeads = 255;
    d.nSectors = 63;
    d.ullLength = 16777216;
    d.parts.push_back({u"NTFS", 1, 2048, 1048576, 524288, u'C'});
    // Starts where the partition before it ends: 2048 + 1048576 = 1050624.
    d.parts.push_back({u"Unknown", 0, 1050624, 2097152, 0, 0});
    t.disks.push_back(d);
    // push_back stored a copy, so d can be reused: the second disk keeps the model, geometry and
    // length of the first and differs in device, number and partitions.
    d.strDevice = u"/dev/disk/by-id/ata-Model_2";
    d.nDiskNumber = 1;
    d.parts = {{u"FAT32", 0, 63, 409600, 1000, u'E'}};
    t.disks.push_back(d);
    t.strNetUser = u"backup";
    t.strNetPassword = u"s3cr\u00e9t";
    t.bValidate = 1;
    ZovMailSetField(t.mailMsg.szSmtpServer, "smtp.example.org");
    t.mailMsg.nSmtpPort = 587;
    t.mailMsg.nSecType = 2;
    ZovMailSetField(t.mailMsg.szAccount, "ops@example.org");
    ZovMailSetField(t.mailMsg.szPassword, "m\xC3\xA4il-pass");
    ZovMailSetField(t.mailMsg.szMailAddr, "admin@example.org");
    return t;
}

// Fields not set here keep the defaults of SCHEDULER_TASK. ZovCreateTask gives the stored record
// its own name, signature and creation time, so tests that create a task pass signature 0.
inline SCHEDULER_TASK FileTask(LONG signature) {
    SCHEDULER_TASK t;
    t.strName = u"Documents";
    t.tmCreateTime = 1797000001;
    t.nStatus = 1;
    t.nSignature = signature;
    t.strPath = u"\\\\server\\share\\docs";
    t.strBasename = u"docs";
    t.nBackType = 1;
    t.nCompressLevel = 0;
    t.nMaxFileSize = 0;
    // With words 9, 10 and 11 set to 4, 5 and 1 and the time at 0:00, the schedule reads as
    // midnight on the last Friday of the month.
    t.schedule[SCH_TASK_TYPE] = TASK_MONTHLY;
    t.schedule[SCH_HOUR] = 0;
    t.schedule[SCH_MINUTE] = 0;
    t.schedule[SCH_WORD9] = 4;
    t.schedule[SCH_WORD10] = 5;
    t.schedule[SCH_WORD11] = 1;
    t.bFileBak = 1;
    t.nExcludeFlag = 3;
    t.strExcludeType = u".tmp.bak.";
    return t;
}

inline void ExpectSameTask(const SCHEDULER_TASK& a, const SCHEDULER_TASK& b) {
    EXPECT_EQ(a.strName, b.strName);
    EXPECT_EQ(a.tmCreateTime, b.tmCreateTime);
    EXPECT_EQ(a.tmLastTime, b.tmLastTime);
    EXPECT_EQ(a.tmCancelTime, b.tmCancelTime);
    EXPECT_EQ(a.nStatus, b.nStatus);
    EXPECT_EQ(a.nSignature, b.nSignature);
    EXPECT_EQ(a.strPath, b.strPath);
    EXPECT_EQ(a.strBasename, b.strBasename);
    EXPECT_EQ(a.nBackType, b.nBackType);
    EXPECT_EQ(a.nCompressLevel, b.nCompressLevel);
    EXPECT_EQ(a.strComment, b.strComment);
    EXPECT_EQ(a.bOverWrite, b.bOverWrite);
    EXPECT_EQ(a.nMaxFileSize, b.nMaxFileSize);
    for (int i = 0; i < SCH_WORDS; ++i) EXPECT_EQ(a.schedule[i], b.schedule[i]) << "word " << i;
    EXPECT_EQ(a.bFileBak, b.bFileBak);
    EXPECT_EQ(a.bValidImage, b.bValidImage);
    EXPECT_EQ(a.disks, b.disks);
    EXPECT_EQ(a.nExcludeFlag, b.nExcludeFlag);
    EXPECT_EQ(a.strExcludeType, b.strExcludeType);
    EXPECT_EQ(a.strNetUser, b.strNetUser);
    EXPECT_EQ(a.strNetPassword, b.strNetPassword);
    EXPECT_EQ(a.bValidate, b.bValidate);
    // Compares raw bytes, so whatever follows the end of a text inside its buffer must match too.
    EXPECT_EQ(0, std::memcmp(&a.mailMsg, &b.mailMsg, sizeof a.mailMsg));
}

// A service connection for tests: answers as the service would and counts reload requests.
class FakeCtrl : public IZovCtrl {
public:
    LONG running = 0;          // signature of the running task, 0 none
    HRESULT statusResult = 0;  // result of GetTaskStatus
    HRESULT runResult = 0;     // result of RunScheduleTask
    LONG runError = 0;
    int reloads = 0;
    std::vector<LONG> started;

    HRESULT Mount(LONG, BYTE*, ULONG, USHORT) override { return E_NOTIMPL_; }
    HRESULT Umount(BYTE*, ULONG, USHORT) override { return E_NOTIMPL_; }
    HRESULT MountStatus(BYTE*, ULONG, ULONG*) override { return E_NOTIMPL_; }
    HRESULT TestThreadStart() override { return E_NOTIMPL_; }
    HRESULT TestThreadStop() override { return E_NOTIMPL_; }
    HRESULT TestThreadPause(LONG) override { return E_NOTIMPL_; }
    HRESULT TestThreadResume(LONG) override { return E_NOTIMPL_; }
    // Only an accepted start is recorded. *error is written only on a refusal, so after a success
    // it still holds the caller's value.
    HRESULT RunScheduleTask(LONG, LONG sig, LONG* error) override {
        if (runResult == 0)
            started.push_back(sig);
        else
            *error = runError;
        return runResult;
    }
    HRESULT ReloadScheduleSettings() override {
        ++reloads;
        return 0;
    }
    // The out values are filled in even when statusResult is a failure, so a test can show that
    // the caller goes by the result. Status is 0 while a task runs and 1 when idle.
    HRESULT GetTaskStatus(LONG* low, LONG* high, LONG* status) override {
        *low = running;
        *high = 0;
        *status = running ? 0 : 1;
        return statusResult;
    }
    HRESULT SetZovCtrlApp(LONG) override { return 0; }
    HRESULT HoldOneClickFiles() override { return E_NOTIMPL_; }
    HRESULT ReleaseOneClickFiles() override { return E_NOTIMPL_; }
    static constexpr HRESULT E_NOTIMPL_ = HRESULT(0x80004001);
};

}  // namespace schedtest
