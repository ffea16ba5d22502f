// The task list and its file scheduler.xml: loading with the file's rules, atomic saving, the
// account pairs of the element Data, and the data mutex shared by every process of the system.
#include "pub2_internal.h"
#include "zovpub2/apputil.h"
#include "zovpub2/scheduler.h"

#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/format.h"
#include "platform/win32/text.h"
#include "zovpub/des.h"
#include "zovpub/xml.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace platform::win32;
using namespace zovpub2;

// Keeps the scheduled backup tasks in memory and mirrors them to scheduler.xml in the data folder.
// Loading runs from ReadFile through LoadSchedulerTask, saving from SaveScheduler through
// SaveSchedulerTask; both sides must agree on element names and on the positions of the schedule
// words. Account names and passwords travel as one encrypted hex string. Lock takes m_listLock for
// the list and then the named mutex for the file. Records dropped from the list move to m_retired,
// so pointers handed out earlier still refer to an object. Before Initialize creates the mutex,
// Lock takes the list lock alone.
CScheduler g_Scheduler;

namespace {

// Processes exclude each other only while they open the same name, so changing it would let two
// builds write scheduler.xml at once.
constexpr WCHAR kMutexName[] = u"Global\\Zov_Schedule_Data_Mutex";
constexpr char kDefaultAccountKey[] = "lamp stays dull";
// Owner and group may both write the task file; the key file below gives the group read access
// only.
constexpr unsigned kTaskFileMode = 0660;
constexpr unsigned kKeyFileMode = 0640;

// ---- Account pairs --------------------------------------------------------------------------------

void KeySchedule(zovpub::DesKeySchedule& ks) {
    std::string key = ZovGetAccountKey();
    // Only the first eight bytes of the account key reach the schedule, and a shorter key is
    // filled with zero bytes: "abc" becomes 61 62 63 00 00 00 00 00.
    uint8_t k[8] = {};
    std::memcpy(k, key.data(), std::min<size_t>(8, key.size()));
    zovpub::DesSetKey(ks, k);
}

// Returns 0 to 15, or -1 for any other character. Lower case is accepted although the encoder
// writes upper case.
int HexDigit(WCHAR c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

}  // namespace

// Joins the two texts as first, U+0001, second, NUL, encrypts them in blocks of eight bytes and
// returns hex digits. A first text that contains the separator gives an empty result, because the
// decoder splits at the first U+0001; AddPair treats that as failure.
WString ZovEncryptAccountPair(const WString& first, const WString& second) {
    if (first.find(u'\x0001') != WString::npos)
        return {};
    WString text = first + u'\x0001' + second + u'\0';
    // Rounds the byte count up to whole DES blocks, with zeros as padding. For "ab" and "c" the
    // text has 5 units or 10 bytes, so the buffer takes 16 bytes and the result 32 digits. Two
    // empty texts give 4 bytes, one block and 16 digits.
    std::vector<uint8_t> buf((text.size() * 2 + 7) / 8 * 8, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        // Units are stored low byte first whatever the machine's byte order, which is how the
        // decoder reassembles them.
        buf[2 * i] = uint8_t(text[i] & 0xFF);
        buf[2 * i + 1] = uint8_t(text[i] >> 8);
    }
    zovpub::DesKeySchedule ks;
    KeySchedule(ks);
    for (size_t off = 0; off < buf.size(); off += 8) zovpub::DesEncrypt(ks, buf.data() + off);
    static const char kHex[] = "0123456789ABCDEF";
    WString digits;
    digits.reserve(buf.size() * 2);
    for (uint8_t b : buf) {
        // The low half of each byte comes first, the reverse of usual hex: 0x3A is written as
        // "A3". The decoder depends on this order.
        digits += WCHAR(kHex[b & 0x0F]);
        digits += WCHAR(kHex[b >> 4]);
    }
    std::memset(buf.data(), 0, buf.size());
    return digits;
}

// Reverses ZovEncryptAccountPair. The outputs are assigned only once the checks have passed, so on
// FALSE they keep their earlier content.
BOOL ZovDecryptAccountPair(const WString& digits, WString& first, WString& second) {
    // One block of eight bytes takes 16 digits, so no valid string is shorter or has a length that
    // is not a multiple of 16.
    if (digits.size() < 16 || digits.size() % 16 != 0)
        return FALSE;
    std::vector<uint8_t> buf(digits.size() / 2);
    for (size_t i = 0; i < buf.size(); ++i) {
        int lo = HexDigit(digits[2 * i]), hi = HexDigit(digits[2 * i + 1]);
        if (lo < 0 || hi < 0)
            return FALSE;
        buf[i] = uint8_t(lo | (hi << 4));
    }
    zovpub::DesKeySchedule ks;
    KeySchedule(ks);
    for (size_t off = 0; off < buf.size(); off += 8) zovpub::DesDecrypt(ks, buf.data() + off);
    WString text(buf.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = WCHAR(buf[2 * i] | (buf[2 * i + 1] << 8));
    std::memset(buf.data(), 0, buf.size());
    size_t sep = text.find(u'\x0001');
    // An encoded pair ends in a zero unit, either its terminator or padding, and contains the
    // separator. Text without both did not come from the encoder under this key.
    if (text.back() != 0 || sep == WString::npos)
        return FALSE;
    first = text.substr(0, sep);
    // The search cannot fail: the last unit is zero, so the separator lies before it. Stopping at
    // the first NUL also drops the padding.
    size_t end = text.find(u'\0', sep + 1);
    second = text.substr(sep + 1, end - sep - 1);
    return TRUE;
}

// Takes the first line of account.key. A file that is absent, unreadable or has an empty first
// line leads to the built-in default key, so the caller gets a non-empty key in each case.
std::string ZovGetAccountKey() {
    std::string data;
    std::string path = DataFolder() + "account.key";
    if (IsRegularFile(path) && ReadWholeFile(path, data, 4096)) {
        size_t eol = data.find_first_of("\r\n");
        if (eol != std::string::npos)
            data.resize(eol);
        if (!data.empty())
            return data;
    }
    return kDefaultAccountKey;
}

// Stores the key for later calls. Nothing here encrypts again the pairs already in scheduler.xml,
// which were written with the key in force at that time.
BOOL ZovSetAccountKey(const std::string& key) {
    // ZovGetAccountKey cuts at the first CR or LF, so a key containing one would come back
    // shortened. The explicit length 3 is needed to get the NUL into the set of refused
    // characters.
    if (key.empty() || key.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = DataFolder() + "account.key";
    std::string text = key + "\n";
    if (!WriteFileAtomic(path, text.data(), text.size(), kKeyFileMode))
        return FALSE;
    SetSharedRights(path, kKeyFileMode);
    return TRUE;
}

WString ZovSchedulerFilePath() {
    return FromUtf8(DataFolder() + "scheduler.xml");
}

WString ZovTaskFolder() {
    return FromUtf8(DataFolder() + "Task/");
}

// ---- Reading one task ------------------------------------------------------------------------------

namespace {

// Enters a child element; false when it is absent.
bool Enter(CZovXml& doc, const WCHAR* name) {
    return doc.EnterElement(name) != nullptr;
}

// Leaves v untouched when the element is absent. Callers that ignore the result therefore treat
// the field as optional and keep its initial value; callers that test it make the field mandatory.
bool Int32(CZovXml& doc, const WCHAR* name, LONG& v) {
    int32_t x = 0;
    if (!doc.GetChildElemData(name, x))
        return false;
    v = x;
    return true;
}

bool Int64(CZovXml& doc, const WCHAR* name, INT64& v) {
    int64_t x = 0;
    if (!doc.GetChildElemData(name, x))
        return false;
    v = x;
    return true;
}

// The document holds signed 64-bit numbers, so the value passes through int64_t. AddU64 casts the
// other way, and a value with the top bit set survives: 18446744073709551615 is stored as -1 and
// read back unchanged.
bool UInt64(CZovXml& doc, const WCHAR* name, ULONGLONG& v) {
    int64_t x = 0;
    if (!doc.GetChildElemData(name, x))
        return false;
    v = ULONGLONG(x);
    return true;
}

WString Text(CZovXml& doc, const WCHAR* name) {
    const WCHAR* t = doc.GetChildElemData(name);
    return t ? WString(t) : WString();
}

// A missing or undecodable Data element yields two empty texts instead of an error, so a task
// still loads without its account.
void ReadPair(CZovXml& doc, WString& first, WString& second) {
    first.clear();
    second.clear();
    const WCHAR* data = doc.GetChildElemData(u"Data");
    if (!data || !ZovDecryptAccountPair(data, first, second)) {
        first.clear();
        second.clear();
    }
}

// Taking the array by reference lets the compiler reject a buffer of any size other than
// ZOV_MAIL_FIELD.
void SetMailField(char (&field)[ZOV_MAIL_FIELD], const WString& text) {
    ZovMailSetField(field, ToUtf8(text).c_str());
}

// Expects the document to stand inside the DiskN element. The descriptive fields are optional, but
// Partitions must exist, hold as many PartitionN children as its count says, and each child needs
// Bootable. An absent count leaves zero partitions.
bool ReadDisk(CZovXml& doc, SCHEDULER_DISK& disk) {
    disk.strDevice = Text(doc, u"Device");
    disk.strModel = Text(doc, u"Model");
    Int32(doc, u"DiskNumber", disk.nDiskNumber);
    Int32(doc, u"Cylinders", disk.nCylinders);
    Int32(doc, u"Heads", disk.nHeads);
    Int32(doc, u"Sectors", disk.nSectors);
    UInt64(doc, u"Length", disk.ullLength);
    if (!Enter(doc, u"Partitions"))
        return false;
    int32_t count = 0;
    doc.GetAttrValue(u"count", count);
    bool ok = true;
    for (int32_t i = 0; ok && i < count; ++i) {
        WString name = Format(u"Partition%d", i);
        if (!Enter(doc, name.c_str())) {
            // Nothing was entered here, so the loop breaks before its LeaveElement; calling that
            // would leave Partitions too early.
            ok = false;
            break;
        }
        SCHEDULER_PART part;
        if (!Int32(doc, u"Bootable", part.nBootable)) {
            ok = false;
        } else {
            part.strFileSys = Text(doc, u"FileSys");
            UInt64(doc, u"Start", part.ullStart);
            UInt64(doc, u"Length", part.ullLength);
            UInt64(doc, u"Used", part.ullUsed);
            WString letter = Text(doc, u"DriveLetter");
            // An empty element means no drive letter and is held as 0; the writer turns 0 back
            // into empty text.
            part.cDriveLetter = letter.empty() ? 0 : letter[0];
            disk.parts.push_back(part);
        }
        doc.LeaveElement();
    }
    doc.LeaveElement();
    return ok;
}

// Fills the schedule words, whose words 8 to 11 change meaning with the task type. For a daily
// task with MinorType DailyCount and DayCount 3, word 9 becomes 2 and word 8 becomes 3. Words a
// type does not use stay 0 from the initial fill.
bool ReadSchedule(CZovXml& doc, LONG (&w)[SCH_WORDS]) {
    std::fill(std::begin(w), std::end(w), 0);
    LONG kind = 0;
    if (!Int32(doc, u"TaskType", kind) || kind < TASK_MANUAL || kind > TASK_MONTHLY)
        return false;
    w[SCH_TASK_TYPE] = kind;
    // A manual task ends here, before RunMissedTask is demanded, because the writer leaves that
    // element out for this type.
    if (kind == TASK_MANUAL) {
        Int32(doc, u"Hour", w[SCH_HOUR]);
        Int32(doc, u"Minute", w[SCH_MINUTE]);
        return true;
    }
    if (!Int32(doc, u"RunMissedTask", w[SCH_RUN_MISSED]))
        return false;
    // A periodic task is described by an interval, so it has no time of day to read.
    if (kind != TASK_PERIODIC) {
        Int32(doc, u"Hour", w[SCH_HOUR]);
        Int32(doc, u"Minute", w[SCH_MINUTE]);
    }
    const WCHAR* minor = doc.GetChildElemData(u"MinorType");
    WString m = minor ? WString(minor) : WString();
    switch (kind) {
        case TASK_ONCE:
            Int32(doc, u"Day", w[SCH_WORD8]);
            Int32(doc, u"Month", w[SCH_WORD9]);
            Int32(doc, u"Year", w[SCH_WORD10]);
            return true;
        case TASK_PERIODIC:
            // Word 8 is the interval and word 9 its unit: Count 30 with "minute" gives 30 and 1.
            // An unknown unit fails the task, since the number alone would be ambiguous.
            Int32(doc, u"Count", w[SCH_WORD8]);
            if (m == u"hour")
                w[SCH_WORD9] = 0;
            else if (m == u"minute")
                w[SCH_WORD9] = 1;
            else
                return false;
            return true;
        case TASK_DAILY:
            if (m == u"DailyEvery")
                w[SCH_WORD9] = 0;
            else if (m == u"DailyWeekday")
                w[SCH_WORD9] = 1;
            else if (m == u"DailyCount") {
                w[SCH_WORD9] = 2;
                Int32(doc, u"DayCount", w[SCH_WORD8]);
            } else
                return false;
            return true;
        case TASK_WEEKLY:
            Int32(doc, u"WeeklyCount", w[SCH_WORD8]);
            Int32(doc, u"WeeklyDayMask", w[SCH_WORD9]);
            return true;
        case TASK_MONTHLY:
            // Word 11 selects the form. MonthlyDay uses word 8 alone, while MonthlyWeekDay uses
            // words 9 and 10 and requires both to be in range, 0 to 4 and 0 to 6.
            if (m == u"MonthlyDay") {
                w[SCH_WORD11] = 0;
                Int32(doc, u"MonthCount", w[SCH_WORD8]);
            } else if (m == u"MonthlyWeekDay") {
                w[SCH_WORD11] = 1;
                if (!Int32(doc, u"WeekdaySeq", w[SCH_WORD9]) || w[SCH_WORD9] < 0 || w[SCH_WORD9] > 4)
                    return false;
                if (!Int32(doc, u"Weekday", w[SCH_WORD10]) || w[SCH_WORD10] < 0 || w[SCH_WORD10] > 6)
                    return false;
            } else
                return false;
            return true;
    }
    return false;
}

// Runs f inside a child element; false when the element is absent or f fails.
template <typename F>
bool Inside(CZovXml& doc, const WCHAR* name, F&& f) {
    if (!Enter(doc, name))
        return false;
    // The document is left again whether or not f succeeds, so a failed section does not shift the
    // position for the next task. In return, f must leave every element it entered itself.
    bool ok = f();
    doc.LeaveElement();
    return ok;
}

}  // namespace

// Reads the four sections in turn into t; the first failure skips the rest. On FALSE t may be
// partly filled and the caller discards it. The document position is the same before and after in
// either case.
BOOL CScheduler::LoadSchedulerTask(CZovXml& doc, SCHEDULER_TASK& t) {
    bool ok = Inside(doc, u"GeneralInfo", [&] {
        if (!Int32(doc, u"Signature", t.nSignature) || t.nSignature <= 0)
            return false;
        // The signature identifies a task, so a second record with the same one is refused and the
        // first stays. The comparison covers m_tasks, which ReadFile fills as it goes.
        for (const auto& other : m_tasks)
            if (other->nSignature == t.nSignature) {
                P2TRACE(ZOV_TRACE_ERROR, 0, u"Dup task, signature=%d", t.nSignature);
                return false;
            }
        ReadPair(doc, t.strNetUser, t.strNetPassword);
        Int64(doc, u"CreateTime", t.tmCreateTime);
        Int64(doc, u"LastTime", t.tmLastTime);
        Int64(doc, u"CancelTime", t.tmCancelTime);
        Int32(doc, u"Status", t.nStatus);
        return true;
    });
    ok = ok && Inside(doc, u"EmailInfo", [&] {
             WString account, password;
             ReadPair(doc, account, password);
             SetMailField(t.mailMsg.szAccount, account);
             SetMailField(t.mailMsg.szPassword, password);
             SetMailField(t.mailMsg.szMailAddr, Text(doc, u"MailAddr"));
             SetMailField(t.mailMsg.szSmtpServer, Text(doc, u"SmtpServer"));
             Int32(doc, u"SmtpPort", t.mailMsg.nSmtpPort);
             Int32(doc, u"SecType", t.mailMsg.nSecType);
             // The mail fields now hold the texts, so the clear copies are overwritten before
             // their memory is released.
             std::fill(account.begin(), account.end(), u'\0');
             std::fill(password.begin(), password.end(), u'\0');
             return true;
         });
    ok = ok && Inside(doc, u"BackupSettings", [&] {
             t.strPath = Text(doc, u"Path");
             t.strBasename = Text(doc, u"Basename");
             if (t.strPath.empty() || t.strBasename.empty())
                 return false;
             if (!Int32(doc, u"BackType", t.nBackType) || t.nBackType < 1 || t.nBackType > 3)
                 return false;
             if (!Int32(doc, u"CompressLevel", t.nCompressLevel))
                 return false;
             // The element must be present, but an out-of-range level is replaced by 1 instead of
             // costing the user the whole task.
             if (t.nCompressLevel < 0 || t.nCompressLevel > 2)
                 t.nCompressLevel = 1;
             if (!Int64(doc, u"MaxFileSize", t.nMaxFileSize) || !Int32(doc, u"OverWrite", t.bOverWrite) ||
                 !Int32(doc, u"bFileBak", t.bFileBak))
                 return false;
             Int32(doc, u"Validate", t.bValidate);
             t.strComment = Text(doc, u"Comment");
             // A file backup needs ExcludeFlag and ends here; bValidImage and Disks are demanded
             // only of disk backups.
             if (t.bFileBak) {
                 if (!Int32(doc, u"ExcludeFlag", t.nExcludeFlag))
                     return false;
                 t.strExcludeType = Text(doc, u"ExcludeType");
                 return true;
             }
             if (!Int32(doc, u"bValidImage", t.bValidImage))
                 return false;
             return Inside(doc, u"Disks", [&] {
                 int32_t count = 0;
                 doc.GetAttrValue(u"count", count);
                 for (int32_t i = 0; i < count; ++i) {
                     WString name = Format(u"Disk%d", i);
                     SCHEDULER_DISK disk;
                     // A missing DiskN and a disk that fails to read both end the task: a backup
                     // with fewer disks than its count promises is not accepted.
                     if (!Inside(doc, name.c_str(), [&] { return ReadDisk(doc, disk); }))
                         return false;
                     t.disks.push_back(std::move(disk));
                 }
                 return true;
             });
         });
    ok = ok && Inside(doc, u"Scheduler", [&] { return ReadSchedule(doc, t.schedule); });
    return ok ? TRUE : FALSE;
}

// ---- Writing one task ------------------------------------------------------------------------------

namespace {

// On failure no Data element is written and ok turns false; ok is never set back to true, so one
// flag can collect several calls.
void AddPair(CZovXml& doc, const WString& first, const WString& second, bool& ok) {
    WString digits = ZovEncryptAccountPair(first, second);
    if (digits.empty()) {
        ok = false;
        return;
    }
    doc.AddElement(u"Data", digits.c_str());
}

void AddText(CZovXml& doc, const WCHAR* name, const WString& text) {
    doc.AddElement(name, text.c_str());
}

void AddU64(CZovXml& doc, const WCHAR* name, ULONGLONG v) {
    doc.AddElement(name, int64_t(v));
}

}  // namespace

// Writes the sections LoadSchedulerTask reads. Passing TRUE to AddElement makes the new element
// the current one, so each such call needs its LeaveElement. An account that cannot be encoded
// makes the result FALSE, but the rest of the task is still written.
BOOL CScheduler::SaveSchedulerTask(CZovXml& doc, const SCHEDULER_TASK& t) {
    bool ok = true;
    doc.AddElement(u"GeneralInfo", u"", TRUE);
    doc.AddElement(u"CreateTime", int64_t(t.tmCreateTime));
    doc.AddElement(u"LastTime", int64_t(t.tmLastTime));
    doc.AddElement(u"CancelTime", int64_t(t.tmCancelTime));
    doc.AddElement(u"Status", int32_t(t.nStatus));
    doc.AddElement(u"Signature", int32_t(t.nSignature));
    AddPair(doc, t.strNetUser, t.strNetPassword, ok);
    doc.LeaveElement();

    doc.AddElement(u"EmailInfo", u"", TRUE);
    AddText(doc, u"MailAddr", FromUtf8(ZovMailGetField(t.mailMsg.szMailAddr)));
    AddText(doc, u"SmtpServer", FromUtf8(ZovMailGetField(t.mailMsg.szSmtpServer)));
    doc.AddElement(u"SmtpPort", int32_t(t.mailMsg.nSmtpPort));
    doc.AddElement(u"SecType", int32_t(t.mailMsg.nSecType));
    {
        WString account = FromUtf8(ZovMailGetField(t.mailMsg.szAccount));
        WString password = FromUtf8(ZovMailGetField(t.mailMsg.szPassword));
        AddPair(doc, account, password, ok);
        std::fill(password.begin(), password.end(), u'\0');
    }
    doc.LeaveElement();

    doc.AddElement(u"BackupSettings", u"", TRUE);
    AddText(doc, u"Path", t.strPath);
    AddText(doc, u"Basename", t.strBasename);
    doc.AddElement(u"BackType", int32_t(t.nBackType));
    doc.AddElement(u"CompressLevel", int32_t(t.nCompressLevel));
    AddText(doc, u"Comment", t.strComment);
    doc.AddElement(u"OverWrite", int32_t(t.bOverWrite));
    doc.AddElement(u"MaxFileSize", int64_t(t.nMaxFileSize));
    doc.AddElement(u"Validate", int32_t(t.bValidate));
    doc.AddElement(u"bFileBak", int32_t(t.bFileBak));
    if (t.bFileBak) {
        doc.AddElement(u"ExcludeFlag", int32_t(t.nExcludeFlag));
        AddText(doc, u"ExcludeType", t.strExcludeType);
    } else {
        doc.AddElement(u"bValidImage", int32_t(t.bValidImage));
        // Written also when empty: the reader requires it of a disk task.
        doc.AddElement(u"Disks", u"", TRUE);
        // The count and the numbered names from 0 up must match, since the reader asks for exactly
        // Disk0 to Disk(count-1).
        doc.AddAttr(u"count", int32_t(t.disks.size()));
        for (size_t i = 0; i < t.disks.size(); ++i) {
            const SCHEDULER_DISK& d = t.disks[i];
            doc.AddElement(Format(u"Disk%d", int(i)).c_str(), u"", TRUE);
            AddText(doc, u"Device", d.strDevice);
            AddText(doc, u"Model", d.strModel);
            doc.AddElement(u"DiskNumber", int32_t(d.nDiskNumber));
            doc.AddElement(u"Cylinders", int32_t(d.nCylinders));
            doc.AddElement(u"Heads", int32_t(d.nHeads));
            doc.AddElement(u"Sectors", int32_t(d.nSectors));
            AddU64(doc, u"Length", d.ullLength);
            doc.AddElement(u"Partitions", u"", TRUE);
            doc.AddAttr(u"count", int32_t(d.parts.size()));
            for (size_t j = 0; j < d.parts.size(); ++j) {
                const SCHEDULER_PART& p = d.parts[j];
                doc.AddElement(Format(u"Partition%d", int(j)).c_str(), u"", TRUE);
                AddText(doc, u"FileSys", p.strFileSys);
                doc.AddElement(u"Bootable", int32_t(p.nBootable));
                AddU64(doc, u"Start", p.ullStart);
                AddU64(doc, u"Length", p.ullLength);
                AddU64(doc, u"Used", p.ullUsed);
                AddText(doc, u"DriveLetter", p.cDriveLetter ? WString(1, p.cDriveLetter) : WString());
                doc.LeaveElement();
            }
            doc.LeaveElement();
            doc.LeaveElement();
        }
        doc.LeaveElement();
    }
    doc.LeaveElement();

    // Mirrors ReadSchedule: a word written under a different name or type here would be lost or
    // rejected at the next load.
    const LONG* w = t.schedule;
    LONG kind = w[SCH_TASK_TYPE];
    doc.AddElement(u"Scheduler", u"", TRUE);
    doc.AddElement(u"TaskType", int32_t(kind));
    if (kind != TASK_MANUAL)
        doc.AddElement(u"RunMissedTask", int32_t(w[SCH_RUN_MISSED]));
    if (kind == TASK_PERIODIC) {
        doc.AddElement(u"Count", int32_t(w[SCH_WORD8]));
        doc.AddElement(u"MinorType", w[SCH_WORD9] == 1 ? u"minute" : u"hour");
    } else if (kind != TASK_MANUAL) {
        doc.AddElement(u"Hour", int32_t(w[SCH_HOUR]));
        doc.AddElement(u"Minute", int32_t(w[SCH_MINUTE]));
        if (kind == TASK_ONCE) {
            doc.AddElement(u"Day", int32_t(w[SCH_WORD8]));
            doc.AddElement(u"Month", int32_t(w[SCH_WORD9]));
            doc.AddElement(u"Year", int32_t(w[SCH_WORD10]));
        } else if (kind == TASK_DAILY) {
            static const WCHAR* const kForms[] = {u"DailyEvery", u"DailyWeekday", u"DailyCount"};
            // The position in kForms is the value of word 9 that ReadSchedule assigns, so the
            // order of the names is part of the format. The range check keeps other values from
            // indexing outside the table.
            LONG f = w[SCH_WORD9];
            doc.AddElement(u"MinorType", f >= 0 && f <= 2 ? kForms[f] : u"");
            if (f == 2)
                doc.AddElement(u"DayCount", int32_t(w[SCH_WORD8]));
        } else if (kind == TASK_WEEKLY) {
            doc.AddElement(u"WeeklyCount", int32_t(w[SCH_WORD8]));
            doc.AddElement(u"WeeklyDayMask", int32_t(w[SCH_WORD9]));
        } else if (kind == TASK_MONTHLY) {
            if (w[SCH_WORD11] == 1) {
                doc.AddElement(u"MinorType", u"MonthlyWeekDay");
                doc.AddElement(u"WeekdaySeq", int32_t(w[SCH_WORD9]));
                doc.AddElement(u"Weekday", int32_t(w[SCH_WORD10]));
            } else {
                doc.AddElement(u"MinorType", w[SCH_WORD11] == 0 ? u"MonthlyDay" : u"");
                doc.AddElement(u"MonthCount", int32_t(w[SCH_WORD8]));
            }
        }
    }
    doc.LeaveElement();
    return ok ? TRUE : FALSE;
}

// ---- The list and the file -------------------------------------------------------------------------

CScheduler::~CScheduler() = default;

// Creates the mutex once and then loads the file if there is one. A second call returns TRUE
// without loading again. A failed load does not fail the call; the task list is then empty.
BOOL CScheduler::Initialize() {
    {
        std::lock_guard<std::recursive_mutex> g(m_listLock);
        // "Already exists" is this process's own handle: the named object itself is shared.
        if (m_mutex.IsValid())
            return TRUE;
        m_mutex = NamedMutex::Create(kMutexName);
        if (!m_mutex.IsValid()) {
            P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Create mutex failed");
            return FALSE;
        }
    }
    if (PathExists(DataFolder() + "scheduler.xml"))
        LoadScheduler();
    P2TRACE(ZOV_TRACE_INFO, 0, u"Scheduler init");
    return TRUE;
}

// Closes the mutex and empties the list without touching the file. Tasks are retired, not
// destroyed, as callers may still hold pointers from Tasks or FindTask.
void CScheduler::Uninitialize() {
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    if (m_mutex.IsValid()) {
        m_mutex.Close();
        P2TRACE(ZOV_TRACE_INFO, 0, u"Scheduler uninit");
    }
    for (auto& t : m_tasks) m_retired.push_back(std::move(t));
    m_tasks.clear();
}

bool CScheduler::IsInitialized() const {
    return m_mutex.IsValid();
}

// The list lock comes first and the named mutex second; Unlock releases them in reverse. Other
// code taking both must keep this order or two threads could block each other. The wait has no
// time limit, so keep the held section short.
void CScheduler::Lock() {
    m_listLock.lock();
    if (m_mutex.IsValid())
        m_mutex.Wait(INFINITE);
}

void CScheduler::Unlock() {
    if (m_mutex.IsValid())
        m_mutex.Release();
    m_listLock.unlock();
}

namespace {
struct Held {
    // Ties Unlock to scope, so the early returns in the methods below release both locks.
    explicit Held(CScheduler& s) : s_(s) { s_.Lock(); }
    ~Held() { s_.Unlock(); }
    CScheduler& s_;
};

// A file that does not parse is kept for the administrator beside the store, never overwritten.
void SetAside(const std::string& path) {
    // Tries scheduler.xml.bad, then .bad1, .bad2 and so on, and takes the first free name: with
    // the first two present, n reaches 2. One move is attempted, and the loop ends whether it
    // succeeds or not.
    for (int n = 0; n < 1000; ++n) {
        std::string to = path + ".bad" + (n ? std::to_string(n) : std::string());
        if (PathExists(to))
            continue;
        if (MoveFile(path, to))
            P2TRACE(ZOV_TRACE_ERROR, 0, u"Set aside unreadable task file as '%S'", to);
        else
            P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Set aside of '%S' failed", path);
        return;
    }
}
}  // namespace

// Rebuilds m_tasks from the file; callers hold both locks. A file that cannot be read returns
// FALSE with fileBad false and is left in place, whereas unparsable content sets fileBad and may
// be set aside. In both cases m_tasks is unchanged, and the caller decides what becomes of it.
BOOL CScheduler::ReadFile(bool setAsideBadFile, bool& fileBad) {
    fileBad = false;
    std::string path = DataFolder() + "scheduler.xml";
    std::string bytes;
    if (!ReadWholeFile(path, bytes, 256u << 20)) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Load '%S' failed", path);
        return FALSE;
    }
    CZovXml doc(FALSE);
    bool parsed = bytes.size() >= 2 && doc.Load(bytes.data(), DWORD(bytes.size())) == 0 &&
                  doc.EnterElement(u"Tarnwick") && doc.EnterElement(u"SchedulerBackDatas");
    if (!parsed) {
        fileBad = true;
        if (setAsideBadFile)
            SetAside(path);
        return FALSE;
    }
    int32_t count = 0;
    doc.GetAttrValue(u"count", count);
    // Tasks still in the file keep their records (and addresses); the others retire.
    std::vector<std::unique_ptr<SCHEDULER_TASK>> old = std::move(m_tasks);
    // LoadSchedulerTask checks for duplicate signatures against m_tasks, so it must start empty or
    // each known task would be refused as its own duplicate.
    m_tasks.clear();
    for (int32_t i = 0; i < count; ++i) {
        WString name = Format(u"SchedulerBackData%d", i);
        // Names run without gaps, so the first missing one ends the list even if count is higher.
        // A task that is present but invalid is merely skipped.
        if (!doc.EnterElement(name.c_str()))
            break;
        auto t = std::make_unique<SCHEDULER_TASK>();
        const WCHAR* n = doc.GetAttrValue(u"name");
        t->strName = n ? n : u"";
        if (LoadSchedulerTask(doc, *t)) {
            // Slots already moved back into m_tasks are null, hence the test of o before its
            // signature. A match receives the new content inside the old object, so pointers to it
            // see the reloaded values.
            auto same = std::find_if(old.begin(), old.end(),
                                     [&](const auto& o) { return o && o->nSignature == t->nSignature; });
            if (same != old.end()) {
                **same = std::move(*t);
                m_tasks.push_back(std::move(*same));
            } else {
                m_tasks.push_back(std::move(t));
            }
        }
        doc.LeaveElement();
    }
    // What remains non-null was not matched by a task loaded from the file. Retiring it keeps the
    // object alive for holders of its address.
    for (auto& o : old)
        if (o)
            m_retired.push_back(std::move(o));
    return TRUE;
}

// Makes the list follow the file strictly: if reading fails, the tasks known so far are retired
// and the list ends up empty. RefreshForChange keeps them instead.
BOOL CScheduler::LoadScheduler() {
    Held h(*this);
    bool bad = false;
    if (!ReadFile(true, bad)) {
        for (auto& t : m_tasks) m_retired.push_back(std::move(t));
        m_tasks.clear();
        return FALSE;
    }
    return TRUE;
}

// Call this before editing the list and saving. SaveScheduler writes this process's whole list
// over the file, so without the refresh, tasks saved meanwhile by another process would be lost.
void CScheduler::RefreshForChange() {
    Held h(*this);
    if (!PathExists(DataFolder() + "scheduler.xml"))
        return;
    bool bad = false;
    ReadFile(true, bad);  // on failure the list stays as this process knows it
}

// Writes the complete list; names are numbered by list position, so a removed task leaves no gap
// in the file.
BOOL CScheduler::SaveScheduler() {
    Held h(*this);
    CZovXml doc(FALSE);
    doc.AddElement(u"Tarnwick", u"", TRUE);
    doc.AddElement(u"SchedulerBackDatas", u"", TRUE);
    doc.AddAttr(u"count", int32_t(m_tasks.size()));
    for (size_t i = 0; i < m_tasks.size(); ++i) {
        doc.AddElement(Format(u"SchedulerBackData%d", int(i)).c_str(), u"", TRUE);
        doc.AddAttr(u"name", m_tasks[i]->strName.c_str());
        // An account that cannot be encoded is only traced. The task is saved without that pair,
        // the other tasks are unaffected, and the method can still return TRUE.
        if (!SaveSchedulerTask(doc, *m_tasks[i]))
            P2TRACE(ZOV_TRACE_ERROR, 0, u"Task %d holds an account the file cannot carry",
                    m_tasks[i]->nSignature);
        doc.LeaveElement();
    }
    WString path = ZovSchedulerFilePath();
    if (doc.Save(path.c_str(), kTaskFileMode) != 0) {
        P2TRACE(ZOV_TRACE_ERROR, ZOV_TRACE_LAST_ERROR, u"Save '%s' failed", path);
        return FALSE;
    }
    if (::geteuid() == 0)
        SetSharedRights(ToUtf8(path), 0);
    return TRUE;
}

// The vector is a snapshot, but its pointers lead to the live records. The list lock is gone on
// return, so hold Lock while using the fields if a reload may run in another thread.
std::vector<SCHEDULER_TASK*> CScheduler::Tasks() {
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    std::vector<SCHEDULER_TASK*> out;
    for (auto& t : m_tasks) out.push_back(t.get());
    return out;
}

SCHEDULER_TASK* CScheduler::FindTask(LONG signature) {
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    for (auto& t : m_tasks)
        if (t->nSignature == signature)
            return t.get();
    return nullptr;
}

// Stores a copy and returns its address; task itself stays the caller's. The signature is not
// checked here, so take it from NextSignature: of two tasks sharing one, only the first would
// survive the next load. The file changes only with SaveScheduler.
SCHEDULER_TASK* CScheduler::AppendTask(const SCHEDULER_TASK& task) {
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    m_tasks.push_back(std::make_unique<SCHEDULER_TASK>(task));
    return m_tasks.back().get();
}

BOOL CScheduler::RemoveTask(LONG signature) {
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it)
        if ((*it)->nSignature == signature) {
            // The record is moved out before its slot is erased, so pointers to it outlive the
            // removal. Returning at once matters too, because erase invalidates the iterator.
            m_retired.push_back(std::move(*it));
            m_tasks.erase(it);
            return TRUE;
        }
    return FALSE;
}

// One more than the highest signature in the list, and 124 when the list is empty; with 127 and
// 130 present it gives 131. The number is not reserved, so hold Lock from this call through
// AppendTask. Retired tasks do not count.
LONG CScheduler::NextSignature() {
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    LONG top = 123;
    for (auto& t : m_tasks) top = std::max(top, t->nSignature);
    return top + 1;
}
