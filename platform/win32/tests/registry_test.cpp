/*
 * Exercises the file-backed registry through RegKey, with a fresh state directory for each test so
 * that no test sees another's keys. Values are often written through one key object and read back
 * through a second one, or written by forked processes, so the checks cover the shared hive and
 * not one object's own state. Some tests go beneath the API and read or replace the hive file's
 * bytes. Returned codes matter as much as data: a refused call must also leave the stored hive as
 * it was.
 */
#include "platform/win32/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/win32/error.h"

using namespace platform::win32;
namespace fs = std::filesystem;

namespace {

// ZOV_STATE_DIR is process-wide and is set before each test body, so tests using this fixture must
// not run in parallel inside one process.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zov-reg-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("ZOV_STATE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // The error_code overload does not throw, so a failed cleanup cannot fail a test that
        // passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string HiveFile() const { return RegistryDir() + "/HKLM.reg"; }
    std::string dir_;
};

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string.
std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST_F(Registry, TypedValuesRoundTripCaseInsensitively) {
    RegKey key;
    bool created = false;
    ASSERT_EQ(RegKey::Create(u"HKLM\\SOFTWARE\\KYV\\zovvss", key, &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);
    // The long root name and other letter case must lead to the same key. The flag is still true
    // from the first call, so Create has to write false and not merely leave it alone.
    EXPECT_EQ(RegKey::Create(u"HKEY_LOCAL_MACHINE\\software\\kyv\\ZOVVSS", key, &created), ERROR_SUCCESS);
    EXPECT_FALSE(created);

    ASSERT_EQ(key.SetString(u"Result", u"/run/snap \u00e9\u4e2d"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(u"Path", u"%ProgramFiles%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(key.SetMultiString(u"List", {u"one", u"two"}), ERROR_SUCCESS);
    // The top bit is set, so a detour through a signed or wider type would show.
    ASSERT_EQ(key.SetDword(u"Count", 0xDEADBEEF), ERROR_SUCCESS);
    // All eight bytes differ, so any mistake in byte order changes the value read back.
    ASSERT_EQ(key.SetQword(u"Big", 0x0123456789ABCDEFull), ERROR_SUCCESS);
    // The leading zero would end the data at once if it were handled as text instead of by length.
    const BYTE bin[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(key.SetBinary(u"Blob", bin, sizeof bin), ERROR_SUCCESS);

    // A fresh open sees everything, names compared without case.
    RegKey again;
    ASSERT_EQ(RegKey::Open(u"hklm\\Software\\KYV\\ZovVss", again), ERROR_SUCCESS);
    WString s;
    EXPECT_EQ(again.GetString(u"RESULT", s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"/run/snap \u00e9\u4e2d");
    EXPECT_EQ(again.GetString(u"path", s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"%ProgramFiles%\\x");  // no expansion
    std::vector<WString> list;
    EXPECT_EQ(again.GetMultiString(u"list", list), ERROR_SUCCESS);
    EXPECT_EQ(list, (std::vector<WString>{u"one", u"two"}));
    DWORD d = 0;
    EXPECT_EQ(again.GetDword(u"count", d), ERROR_SUCCESS);
    EXPECT_EQ(d, 0xDEADBEEFu);
    uint64_t q = 0;
    EXPECT_EQ(again.GetQword(u"big", q), ERROR_SUCCESS);
    EXPECT_EQ(q, 0x0123456789ABCDEFull);
    DWORD type = 0;
    std::vector<BYTE> raw;
    EXPECT_EQ(again.QueryValue(u"blob", &type, &raw), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(raw, std::vector<BYTE>(bin, bin + sizeof bin));
    // Strings are stored as Windows stores them: UTF-16LE with the terminating NUL.
    EXPECT_EQ(again.QueryValue(u"list", &type, &raw), ERROR_SUCCESS);
    // "one" and "two" take 3 units plus a NUL each, and one more NUL ends the list: 9 units of 2
    // bytes, 18 in all.
    EXPECT_EQ(raw.size(), (3 + 1 + 3 + 1 + 1) * 2u);

    // Wrong type and missing value.
    EXPECT_EQ(again.GetDword(u"Result", d), kErrorUnsupportedType);
    EXPECT_EQ(again.GetString(u"Count", s), kErrorUnsupportedType);
    EXPECT_EQ(again.GetString(u"Nope", s), static_cast<LONG>(ERROR_FILE_NOT_FOUND));

    // Replacing keeps one value with the new type; the first spelling of the name stays.
    EXPECT_EQ(again.SetDword(u"RESULT", 5), ERROR_SUCCESS);
    std::vector<RegValue> values;
    EXPECT_EQ(key.EnumValues(values), ERROR_SUCCESS);
    // Result, Path, List, Count, Big and Blob make six; a replacement stored as a second value
    // would make seven. This must be an ASSERT because values[0] is read next.
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[0].name, u"Result");
    EXPECT_EQ(values[0].type, REG_DWORD);
    EXPECT_EQ(again.DeleteValue(u"result"), ERROR_SUCCESS);
    EXPECT_EQ(again.DeleteValue(u"result"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, KeysEnumerateAndDelete) {
    RegKey root, sub;
    ASSERT_EQ(RegKey::Create(u"HKLM\\SOFTWARE\\T", root), ERROR_SUCCESS);
    // Names are created out of order and in mixed case, and "gamma\\deep" makes two levels in one
    // call.
    for (auto name : {u"beta", u"Alpha", u"gamma\\deep", u"alpha b"})
        ASSERT_EQ(root.CreateSubKey(name, sub), ERROR_SUCCESS);
    std::vector<WString> names;
    EXPECT_EQ(root.EnumKeys(names), ERROR_SUCCESS);
    // The list comes back sorted, not in creation order, and holds direct children only: gamma
    // appears once and deep not at all.
    EXPECT_EQ(names, (std::vector<WString>{u"Alpha", u"alpha b", u"beta", u"gamma"}));

    EXPECT_EQ(RegKey::Open(u"HKLM\\SOFTWARE\\T\\missing", sub), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    // A key with subkeys is only removed as a tree.
    EXPECT_EQ(RegKey::DeleteKey(u"HKLM\\SOFTWARE\\T\\gamma"), static_cast<LONG>(ERROR_ACCESS_DENIED));
    RegKey deep;
    // This handle is opened before the tree goes, to check below that a stale handle reports the
    // deletion and does not bring the key back.
    ASSERT_EQ(RegKey::Open(u"HKLM\\SOFTWARE\\T\\gamma\\deep", deep), ERROR_SUCCESS);
    EXPECT_EQ(RegKey::DeleteTree(u"HKLM\\SOFTWARE\\T\\GAMMA"), ERROR_SUCCESS);
    EXPECT_EQ(deep.SetDword(u"x", 1), kErrorKeyDeleted);
    EXPECT_EQ(deep.CreateSubKey(u"y", sub), kErrorKeyDeleted);
    EXPECT_EQ(RegKey::DeleteKey(u"HKLM\\SOFTWARE\\T\\Alpha"), ERROR_SUCCESS);
    EXPECT_EQ(root.EnumKeys(names), ERROR_SUCCESS);
    EXPECT_EQ(names, (std::vector<WString>{u"alpha b", u"beta"}));
    // A predefined root cannot be removed, even by the call that takes whole trees.
    EXPECT_EQ(RegKey::DeleteTree(u"HKLM"), static_cast<LONG>(ERROR_ACCESS_DENIED));
}

TEST_F(Registry, RefusesBadNames) {
    RegKey key;
    // In turn: an unknown root, an empty component between two backslashes, a path without a root,
    // and an empty path.
    for (WStringView bad : {WStringView(u"HKXX\\a"), WStringView(u"HKLM\\a\\\\b"),
                            WStringView(u"SOFTWARE\\a"), WStringView(u"")})
        EXPECT_EQ(RegKey::Create(bad, key), static_cast<LONG>(ERROR_INVALID_PARAMETER));
    // The limit applies to one component: 256 units are refused, and 255 are accepted just below.
    EXPECT_EQ(RegKey::Create(u"HKLM\\" + WString(256, u'k'), key),
              static_cast<LONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegKey::Create(u"HKLM\\" + WString(255, u'k'), key), ERROR_SUCCESS);
    // The explicit length of 3 keeps the NUL inside the name; without it the string would end at
    // "a" and be a valid name.
    EXPECT_EQ(key.SetDword(WString(u"a\0b", 3), 1), static_cast<LONG>(ERROR_INVALID_PARAMETER));
    // A refused root must not leave a hive file behind.
    EXPECT_FALSE(fs::exists(RegistryDir() + "/HKXX.reg"));
}

TEST_F(Registry, DamagedHiveIsRefusedAndKept) {
    RegKey key;
    ASSERT_EQ(RegKey::Create(u"HKLM\\SOFTWARE\\KYV", key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(u"v", 1), ERROR_SUCCESS);
    std::string good = Slurp(HiveFile());
    // Three kinds of damage: the last byte missing, a full-length copy to be altered below, and
    // content that is no hive at all.
    std::vector<std::string> damaged = {good.substr(0, good.size() - 1), good, "garbage"};
    // The length stays the same, so only a check of the content can notice this one.
    damaged[1][good.size() - 3] ^= 0x40;  // one flipped bit inside the body
    for (const auto& bytes : damaged) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the key reads it.
        std::ofstream(HiveFile(), std::ios::binary | std::ios::trunc) << bytes;
        DWORD d;
        // The key was opened while the hive was good, so each call has to look at the file again
        // and not answer from memory.
        EXPECT_EQ(key.GetDword(u"v", d), kErrorBadDb);
        EXPECT_EQ(key.SetDword(u"w", 2), kErrorBadDb);
        EXPECT_EQ(Slurp(HiveFile()), bytes);  // nothing overwritten
    }
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
    RegKey key;
    ASSERT_EQ(RegKey::Create(u"HKLM\\SOFTWARE\\KYV\\zovvss", key), ERROR_SUCCESS);
    constexpr int kPerProcess = 150;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        // The child must end in _exit: otherwise it would go on with the loop and later run
        // TearDown, deleting the directory under its sibling.
        if (kids[k] == 0) {
            int failures = 0;
            for (int i = 0; i < kPerProcess; ++i) {
                // The process number keeps the two sets of names apart, p0_0 to p0_149 and p1_0 to
                // p1_149, so no write replaces another.
                std::string name = "p" + std::to_string(k) + "_" + std::to_string(i);
                // Failures are counted and passed on as the exit status, since a gtest failure
                // recorded in the child would not reach the parent.
                failures += key.SetDword(WString(name.begin(), name.end()), static_cast<DWORD>(i)) != 0;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<RegValue> values;
    ASSERT_EQ(key.EnumValues(values), ERROR_SUCCESS);
    // 2 * 150 = 300. If one process saved a hive it had read before the other's write, that write
    // would vanish and the count would fall short.
    EXPECT_EQ(values.size(), 2u * kPerProcess);
    DWORD d = 0;
    EXPECT_EQ(key.GetDword(u"p1_149", d), ERROR_SUCCESS);
    EXPECT_EQ(d, 149u);
    // No temporary file is left beside the hive.
    for (const auto& e : fs::directory_iterator(RegistryDir()))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}
