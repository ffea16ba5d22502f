/*
 * Runs the language loading against real files: a test writes XML language files and a
 * Settings.ini into the program folder, registers a string table with ZovInitializeLang and reads
 * back the texts and the chosen id. The first table registered fixes the language for the whole
 * process, so files, setting and locale have to be in place before that call. The fixture
 * therefore clears the folder, the locale variables and the choice around its tests. Expected
 * texts are compared as UTF-8, while tables and language files hold UTF-16.
 */
#include "zovpub/lang.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../src/startup.h"
#include "platform/win32/text.h"
#include "trace_fixture.h"
#include "zovpub/errors.h"
#include "zovpub/startup_testing.h"
#include "zovpub/trace.h"

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

namespace {

class LangTest : public ::testing::Test {
protected:
    // Both removals accept a path that does not exist, so the first run in an empty folder works
    // too. The choice is reset as well, because a language picked by an earlier test would
    // otherwise stay in force whatever files this one writes.
    void SetUp() override {
        app_ = ZovProgramFolder();
        std::filesystem::remove_all(app_ + "lang");
        std::filesystem::remove(app_ + "Settings.ini");
        // By the usual locale rules these three take precedence over LANG. A value inherited from
        // the shell would override the LANG that a test sets.
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(v);
        ::setenv("LANG", "en_US.UTF-8", 1);
        ZovResetLanguageForTest();
    }
    // ui_ is destroyed with the fixture, so it is unregistered while it still exists. The core's
    // table outlives the test, and French texts left in it would show up in later ones. Tests that
    // registered neither table come through here as well.
    void TearDown() override {
        ZovUninitializeLang(ui_);
        ZovUninitializeLang(ZovPubStringTable());
        ZovResetLanguageForTest();
    }

    // A language file: its language section, then module sections, ending with a line break.
    void WriteLang(const std::string& fileId, const std::string& langid, const std::string& sections,
                   const std::string& name = "Name", const std::string& enName = "English name") {
        // langid is given apart from fileId so that a test can write a file whose inner id
        // contradicts its name. The arguments go in unescaped: a < in a name would become markup.
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<lang>\r\n<language><name>" + name +
                          "</name><en_name>" + enName + "</en_name><langid>" + langid +
                          "</langid><translators>T. Ranslator</translators></language>\r\n" + sections +
                          "</lang>\r\n";
        zovtest::WriteBytes(app_ + "lang/lang." + fileId + ".xml", zovtest::Utf16Le(FromUtf8(xml)));
    }
    // Replaces the whole Settings.ini, so other sections in it are lost. ZovGetLangId sees the new
    // id at once, but a language already chosen stays until ZovResetLanguageForTest.
    void SetLanguage(const std::string& id) {
        zovtest::WriteBytes(app_ + "Settings.ini", "[Settings]\nLanguage=" + id + "\n");
    }

    std::string app_;
    // The null pair ends the table. Tests address the entries by position (0 OK, 1 Cancel, 2
    // Copied), so a new entry belongs just before the null pair.
    ZOVSTR ui_[4] = {
        {u"STR_OK", u"OK"},
        {u"STR_CANCEL", u"Cancel"},
        {u"STR_COPIED", u"Copied %d of %s"},
        {nullptr, nullptr},
    };
};

TEST_F(LangTest, SettingSelectsTheFileAndOnlyTranslatedKeysChange) {
    WriteLang("zh-tw", "zh-tw", "<ZovUI.dll><STR_OK>\u78ba\u5b9a</STR_OK></ZovUI.dll>\r\n");
    SetLanguage("zh-tw");
    // The address is kept, not the text, so the last check proves that this very pointer is put
    // back and not an equal copy.
    const WCHAR* builtIn = ui_[0].text;
    EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI));
    EXPECT_EQ(ToUtf8(ui_[0].text), "\u78ba\u5b9a");
    EXPECT_EQ(ToUtf8(ui_[1].text), "Cancel");
    EXPECT_EQ(ToUtf8(ZovGetCurLangId()), "zh-tw");
    // zh-tw counts as Chinese too, not just zh-cn.
    EXPECT_TRUE(ZovLangIsChinese());
    // Uninitialising gives the built-in texts back.
    EXPECT_TRUE(ZovUninitializeLang(ui_));
    EXPECT_EQ(ui_[0].text, builtIn);
}

TEST_F(LangTest, NothingInstalledOnAnEnglishSystemKeepsTheDefaults) {
    const WCHAR* before = ui_[0].text;
    EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI));
    // en-us is reported although no file of that name exists. The built-in texts stand for
    // English, so the call succeeds and the table keeps its own pointers.
    EXPECT_EQ(ToUtf8(ZovGetCurLangId()), "en-us");
    EXPECT_EQ(ui_[0].text, before);
    EXPECT_FALSE(ZovLangIsChinese());
}

TEST_F(LangTest, TheOnlyInstalledLanguageWinsOverTheLocale) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    // The locale asks for Chinese, but French is the one file present. A single installed language
    // is taken without regard to LANG.
    WriteLang("fr-fr", "fr-fr", "<ZovUI.dll><STR_CANCEL>Annuler</STR_CANCEL></ZovUI.dll>\r\n",
              "Fran\u00e7ais", "French");
    EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI));
    EXPECT_EQ(ToUtf8(ZovGetCurLangId()), "fr-fr");
    EXPECT_EQ(ToUtf8(ui_[1].text), "Annuler");
}

// LANG names fr_CA, for which there is no file. The fr-fr file is picked over zh-cn, so the region
// need not match as long as the language does.
TEST_F(LangTest, LocaleChoosesAmongSeveralLanguages) {
    WriteLang("fr-fr", "fr-fr", "<ZovUI.dll><STR_CANCEL>Annuler</STR_CANCEL></ZovUI.dll>\r\n");
    WriteLang("zh-cn", "zh-cn", "<ZovUI.dll><STR_CANCEL>\u53d6\u6d88</STR_CANCEL></ZovUI.dll>\r\n");
    ::setenv("LANG", "fr_CA.UTF-8", 1);
    EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI));
    EXPECT_EQ(ToUtf8(ZovGetCurLangId()), "fr-fr");
    EXPECT_EQ(ToUtf8(ui_[1].text), "Annuler");
}

TEST_F(LangTest, TheLanguageIsChosenOncePerProcess) {
    WriteLang("fr-fr", "fr-fr",
              "<ZovPub2.dll><STR_X>X</STR_X></ZovPub2.dll>\r\n"
              "<ZovUI.dll><STR_CANCEL>Annuler</STR_CANCEL></ZovUI.dll>\r\n");
    WriteLang("zh-cn", "zh-cn", "<ZovUI.dll><STR_CANCEL>\u53d6\u6d88</STR_CANCEL></ZovUI.dll>\r\n");
    SetLanguage("fr-fr");
    ZOVSTR first[] = {{u"STR_X", u"x"}, {nullptr, nullptr}};
    EXPECT_TRUE(ZovInitializeLang(first, ZOV_MODULE_PUB2));
    // The setting changes after the choice was made. The second table must still come out French,
    // or one process would show two languages at once.
    SetLanguage("zh-cn");
    EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI));
    EXPECT_EQ(ToUtf8(ZovGetCurLangId()), "fr-fr");
    EXPECT_EQ(ToUtf8(ui_[1].text), "Annuler");
    // This table is a local array that TearDown does not know, so it has to be unregistered before
    // it goes out of scope.
    ZovUninitializeLang(first);
}

TEST_F(LangTest, EscapesGiveLineBreaks) {
    // The doubled backslash puts two characters, a backslash and an n, into the file. Loading
    // turns the pair into one line feed.
    WriteLang("fr-fr", "fr-fr", "<ZovUI.dll><STR_CANCEL>Ligne 1\\nLigne 2</STR_CANCEL></ZovUI.dll>\r\n");
    SetLanguage("fr-fr");
    EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI));
    EXPECT_EQ(ToUtf8(ui_[1].text), "Ligne 1\nLigne 2");
}

// The French text swaps %s and %d. Callers pass a number first and a string second, so formatting
// with it would read the number as a pointer. The refusal covers that one key: STR_OK from the
// same section is still taken.
TEST_F(LangTest, TranslationsWithOtherConversionsAreRefused) {
    WriteLang(
        "fr-fr", "fr-fr",
        "<ZovUI.dll><STR_OK>D'accord</STR_OK><STR_COPIED>%s copi\u00e9s sur %d</STR_COPIED></ZovUI.dll>\r\n");
    SetLanguage("fr-fr");
    EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI));
    EXPECT_EQ(ToUtf8(ui_[0].text), "D'accord");
    EXPECT_EQ(ToUtf8(ui_[2].text), "Copied %d of %s");
}

TEST_F(LangTest, MissingClosingTagLeavesEnglishAndTracesTheTag) {
    // The trace gets a folder and a Settings.ini of its own, because SetLanguage overwrites the
    // one in the program folder and would drop the [Trace] section.
    std::string dir = zovtest::Scratch("langtrace");
    zovtest::WriteBytes(dir + "Settings.ini", "[Trace]\nOut=4\n");
    ZovTraceConfigure(FromUtf8(dir), u"lang");
    WriteLang("fr-fr", "fr-fr", "<ZovUI.dll><STR_OK>D'accord</STR_OK>\r\n");
    SetLanguage("fr-fr");
    ZovInitializeLang(ui_, ZOV_MODULE_UI);
    // STR_OK itself is well formed in the file, yet it is not used, since the section around it
    // has no end.
    EXPECT_EQ(ToUtf8(ui_[0].text), "OK");
    // Tracing ends before another process opens the file. iconv then turns the UTF-16 text into
    // UTF-8 for the search.
    ZovTraceClose();
    int code = -1;
    std::string text =
        zovtest::Run({"iconv", "-f", "UTF-16LE", "-t", "UTF-8", dir + "Trace/lang.txt"}, &code);
    EXPECT_NE(text.find("LoadSection() Element </ZovUI.dll> not found.\r\n"), std::string::npos) << text;
    // The trace target is shared by the process, so it is pointed back at the program folder for
    // the tests that follow.
    ZovTraceConfigure(FromUtf8(ZovProgramFolder()), ZovExecutableName());
}

TEST_F(LangTest, AFileEndingRightAtTheClosingTagIsNotFound) {
    // WriteLang puts further text after the sections, so this file is written by hand to make the
    // closing tag its very last characters. It has no language section either.
    std::string xml = "<ZovUI.dll><STR_OK>D'accord</STR_OK></ZovUI.dll>";
    zovtest::WriteBytes(app_ + "lang/lang.fr-fr.xml", zovtest::Utf16Le(FromUtf8(xml)));
    SetLanguage("fr-fr");
    ZovInitializeLang(ui_, ZOV_MODULE_UI);
    EXPECT_EQ(ToUtf8(ui_[0].text), "OK");
}

TEST_F(LangTest, ListingChecksIdsAndAddsEnglish) {
    WriteLang("zh-cn", "zh-cn", "", "\u4e2d\u6587", "Chinese");
    WriteLang("fr-ca", "fr-fr", "");                                    // id differs from the file name
    WriteLang("de-de", "de-de", "", "", "");                            // no name at all
    std::filesystem::create_directories(app_ + "lang/lang.it-it.xml");  // a folder
    std::vector<LANGINFO> infos;
    EXPECT_TRUE(ZovGetLangInfos(infos));
    // Of the four entries on disk just zh-cn qualifies. English is added after it without a file,
    // which is why it sits at index 1.
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(ToUtf8(infos[0].strLangId), "zh-cn");
    // The display name is the native name followed by the English one in brackets.
    EXPECT_EQ(ToUtf8(infos[0].strName), "\u4e2d\u6587 (Chinese)");
    EXPECT_EQ(ToUtf8(infos[0].strTranslators), "T. Ranslator");
    EXPECT_EQ(ToUtf8(infos[1].strLangId), "en-us");
    EXPECT_EQ(ToUtf8(infos[1].strName), "English (English)");
    EXPECT_EQ(ToUtf8(infos[1].strTranslators), "KYV");
}

TEST_F(LangTest, LanguageIdsThatAreNotFiveLettersAreRefused) {
    // A file outside lang/ that a traversal would reach.
    zovtest::WriteBytes(app_ + "evil.xml",
                        zovtest::Utf16Le(FromUtf8("<ZovUI.dll><STR_OK>pwned</STR_OK></ZovUI.dll>\r\n")));
    // A length check alone would not do: "../ev", "fr_fr" and "f1-fr" are five characters long,
    // like a valid id, and fail on the slash and dots, the underscore and the digit.
    for (const char* id : {"../../evil", "../ev", "fr_fr", "fr-fr-x", "f1-fr"}) {
        SetLanguage(id);
        EXPECT_TRUE(ZovGetLangId().empty()) << id;
    }
    SetLanguage("../../evil");
    ZovInitializeLang(ui_, ZOV_MODULE_UI);
    EXPECT_EQ(ToUtf8(ui_[0].text), "OK");
    EXPECT_FALSE(ZovSetLangId(u"../x"));
    // Capitals are accepted and come back as they were given, not lowered. A null id clears the
    // setting, after which the id reads as empty.
    EXPECT_TRUE(ZovSetLangId(u"zh-TW"));
    EXPECT_EQ(ToUtf8(ZovGetLangId()), "zh-TW");
    EXPECT_TRUE(ZovSetLangId(nullptr));
    EXPECT_TRUE(ZovGetLangId().empty());
}

TEST_F(LangTest, ErrorTextsFollowTheLanguage) {
    WriteLang("fr-fr", "fr-fr",
              "<ZovPub.dll><STR_ERRORCODE>Code d'erreur</STR_ERRORCODE>"
              "<STR_ERR_TASK_NOT_FOUND>T\u00e2che introuvable</STR_ERR_TASK_NOT_FOUND></ZovPub.dll>\r\n");
    SetLanguage("fr-fr");
    EXPECT_TRUE(ZovInitializeLang(ZovPubStringTable(), ZOV_MODULE_PUB));
    // The message is put together from two table entries around the number, so both must be
    // translated. The code has its top bit set and is negative as int32_t, yet it is printed as
    // eight unsigned hex digits.
    EXPECT_EQ(ToUtf8(ZovFormatMessage(static_cast<int32_t>(ZOV_ERR_TASK_NOT_FOUND))),
              "Code d'erreur=0xe000001f(T\u00e2che introuvable)");
    ZovUninitializeLang(ZovPubStringTable());
    EXPECT_EQ(ToUtf8(ZovFormatMessage(static_cast<int32_t>(ZOV_ERR_TASK_NOT_FOUND))),
              "Error code=0xe000001f(Cannot find the schedule task)");
}

// The first table registered decides the language; its module's section missing from the chosen file
// leaves only that module in English.
TEST_F(LangTest, AModuleWithoutASectionStaysEnglishAlone) {
    WriteLang("fr-fr", "fr-fr", "<ZovUI.dll><STR_CANCEL>Annuler</STR_CANCEL></ZovUI.dll>\r\n");
    SetLanguage("fr-fr");
    EXPECT_TRUE(ZovInitializeLang(ZovPubStringTable(), ZOV_MODULE_PUB));
    EXPECT_EQ(ToUtf8(ZovGetCurLangId()), "fr-fr");
    EXPECT_EQ(ToUtf8(ZovFormatMessage(static_cast<int32_t>(ZOV_ERR_TASK_NOT_FOUND))),
              "Error code=0xe000001f(Cannot find the schedule task)");
    EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI));
    EXPECT_EQ(ToUtf8(ui_[1].text), "Annuler");
    EXPECT_EQ(ToUtf8(ui_[0].text), "OK");
}

TEST_F(LangTest, AFileThatIsNoLanguageFileIsPassedOver) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no language section", "<ZovUI.dll><STR_CANCEL>Annuler</STR_CANCEL></ZovUI.dll>\r\n"},
        {"another language's id",
         "<language><name>N</name><langid>de-de</langid></language>\r\n"
         "<ZovUI.dll><STR_CANCEL>Annuler</STR_CANCEL></ZovUI.dll>\r\n"},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the test and not for each case, so the loop itself undoes the choice
        // and the tables of the case before.
        ZovResetLanguageForTest();
        ZovUninitializeLang(ui_);
        ZovUninitializeLang(ZovPubStringTable());
        // The name is just the one the setting asks for; the content alone disqualifies the file.
        zovtest::WriteBytes(app_ + "lang/lang.fr-fr.xml", zovtest::Utf16Le(FromUtf8(c.bytes)));
        WriteLang("zh-cn", "zh-cn", "<ZovUI.dll><STR_CANCEL>\u53d6\u6d88</STR_CANCEL></ZovUI.dll>\r\n");
        SetLanguage("fr-fr");
        ::setenv("LANG", "zh_CN.UTF-8", 1);
        // The core's section is in neither file: the setting's file, not being a language file, is
        // passed over and the locale's language is chosen.
        EXPECT_TRUE(ZovInitializeLang(ZovPubStringTable(), ZOV_MODULE_PUB)) << c.what;
        EXPECT_EQ(ToUtf8(ZovGetCurLangId()), "zh-cn") << c.what;
        EXPECT_TRUE(ZovInitializeLang(ui_, ZOV_MODULE_UI)) << c.what;
        EXPECT_EQ(ToUtf8(ui_[1].text), "\u53d6\u6d88") << c.what;
    }
}

// What follows a dot or an @ does not affect the result. A number is the region part times 0x400
// plus the language part: fr_CA is 3 * 0x400 + 0x0C = 0x0C0C, while fr_FR is 0x040C. "C" counts as
// US English, and an unknown or empty name gives 0.
TEST(LangLocale, LocaleNamesMapToLanguageNumbers) {
    struct Case {
        const char* locale;
        WORD id;
    } cases[] = {{"en_US.UTF-8", 0x0409},
                 {"en_GB", 0x0809},
                 {"fr_FR.UTF-8@euro", 0x040C},
                 {"fr_CA", 0x0C0C},
                 {"zh_CN.GB2312", 0x0804},
                 {"zh_TW", 0x0404},
                 {"C", 0x0409},
                 {"xx_YY", 0},
                 {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(ZovLocaleToLangId(c.locale), c.id) << c.locale;
}

}  // namespace
