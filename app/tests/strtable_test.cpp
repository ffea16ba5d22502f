/*
 * Checks the table of interface texts: its keys and fixed positions, lookups by index and key, and
 * a language file loaded over it. The table is global and the translation test writes to it, so
 * that test must put everything back before it ends.
 */
#include "zovwin/strtable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using platform::win32::ToUtf8;

namespace {

TEST(StrTable, KeysAreUniqueAndTheRunsStandWhereCodeAddressesThem) {
    std::set<WString> keys;
    for (int i = 0; i < ZOVWIN_STRING_COUNT; ++i) {
        ASSERT_NE(g_strTable[i].key, nullptr) << i;
        ASSERT_NE(g_strTable[i].text, nullptr) << i;
        EXPECT_TRUE(keys.insert(g_strTable[i].key).second) << ToUtf8(g_strTable[i].key);
    }
    // An entry with a null key closes the table just past the counted ones.
    EXPECT_EQ(g_strTable[ZOVWIN_STRING_COUNT].key, nullptr);

    // Code asks for texts by number, so an entry inserted in the middle would shift every later
    // text. A null text here means that only the key and its position are checked.
    struct Row {
        int index;
        const char16_t* key;
        const char16_t* text;
    } rows[] = {
        {0, u"STR_OS_NOT_SUPP", nullptr},
        {37, u"STR_COMPR_NONE", u"None"},
        {39, u"STR_COMPR_HIGH", u"High"},
        {86, u"STR_BAKOPT_COMPR", u"Compression Level"},
        {90, u"STR_BAKOPT_ADDITION", u"Additional Settings"},
        {96, u"STR_MENU_BAK", u"Backup"},
        {112, u"STR_MENU_HELP_HELP", u"Help"},
        {194, u"STR_APPEND", u"Append"},
        {197, u"STR_BACK_TYPE_DIFF", u"Differential Backup"},
        {198, u"STR_BACK_TYPE_MNT_WRITE", u"Incremental Backup"},
        {289, u"STR_SCH_MANUAL", u"Manual"},
        {294, u"STR_SCH_MONTHLY", u"Monthly"},
        {339, u"STR_UNKNOW", nullptr},
        {442, u"STR_CANNOT_SNAPSHOTS_MOUNT", nullptr},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(WString(g_strTable[r.index].key), r.key) << r.index;
        if (r.text) {
            EXPECT_EQ(GetUIString(r.index), r.text) << r.index;
        }
        EXPECT_EQ(ZovWinStringIndex(r.key), r.index);
    }
}

TEST(StrTable, LookupsOutsideTheTableAnswerInvalidIndex) {
    EXPECT_EQ(GetUIString(443), u"Invalid Index");
    EXPECT_EQ(GetUIString(-1), u"Invalid Index");
    EXPECT_EQ(FormatUIString(1000, 5), u"Invalid Index");
    EXPECT_EQ(ZovWinStringIndex(u"STR_NO_SUCH_KEY"), -1);
    EXPECT_EQ(FormatUIString(0, u"Tandrel").find(u"Tandrel is designed to run on Windows"), 0u);
}

TEST(StrTable, ATranslationReplacesOnlyItsKeysAndNeverChangesTheFormat) {
    const std::string app = ZovProgramFolder();
    std::filesystem::create_directories(app + "lang");
    std::u16string xml =
        u"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<lang>\r\n<language><name>T</name>"
        u"<en_name>Test</en_name><langid>xx-yy</langid><translators>A</translators></language>\r\n"
        u"<ZovWin.exe><STR_COMPR_HIGH>Hoch</STR_COMPR_HIGH>"
        u"<STR_TRAY_BAK_INFO>Sicherung %s</STR_TRAY_BAK_INFO></ZovWin.exe>\r\n</lang>\r\n";
    // The size is doubled because write counts bytes and each char16_t holds two. Both streams are
    // temporaries, closed at the end of their statement, so the files are complete before the
    // language is loaded.
    std::ofstream(app + "lang/lang.xx-yy.xml", std::ios::binary)
        .write(reinterpret_cast<const char*>(xml.data()), xml.size() * 2);
    std::ofstream(app + "Settings.ini") << "[Settings]\nLanguage=xx-yy\n";

    ZovResetLanguageForTest();
    ASSERT_TRUE(ZovInitializeLang(g_strTable, ZOV_MODULE_WIN));
    EXPECT_EQ(GetUIString(39), u"Hoch");
    EXPECT_EQ(GetUIString(38), u"Normal");
    const int tray = ZovWinStringIndex(u"STR_TRAY_BAK_INFO");
    // The translation takes %s where the caller passes the number 42, so the built-in English text
    // is used instead.
    EXPECT_EQ(FormatUIString(tray, 42), u"Backup in progress, 42% finished!");

    // A text that reached the table with other conversions is not used as a format.
    const WCHAR* saved = g_strTable[tray].text;
    g_strTable[tray].text = u"%s%s%s";
    EXPECT_EQ(FormatUIString(tray, 7), u"Backup in progress, 7% finished!");
    // The saved pointer goes back first, so that ZovUninitializeLang finds the table as loading
    // left it. Entry 39 then reads "High" again.
    g_strTable[tray].text = saved;
    ZovUninitializeLang(g_strTable);
    EXPECT_EQ(GetUIString(39), u"High");
    ZovResetLanguageForTest();
}

}  // namespace
