/*
 * Turns filled-in option forms into store calls and checks which calls come out, in what order and
 * with which values. The saving tests fill an AppOptForm, pass it with a RecordingStore to
 * ZovSaveAppOptions and then read back what the store recorded. A form section left unset produces
 * no calls, and the tests use this to look at one section on its own. The remaining tests call the
 * interval, language lookup and extension list helpers directly, without a store.
 */
#include "zovwin/appopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RecordingStore : IAppOptStore {
    std::vector<std::string> calls;
    tagZOVLOGOPT log{};
    // Starts at a value that no test stores, so an expected 0 proves that SetUpdateInterval was
    // really called.
    DWORD interval = 99;
    std::vector<WString> types;
    WString lang;
    void SetLangId(const WString& id) override {
        calls.push_back("lang");
        lang = id;
    }
    void ShowLangNote() override { calls.push_back("note"); }
    void SetLogOption(const tagZOVLOGOPT& o) override {
        calls.push_back("log");
        log = o;
    }
    void SetUpdateInterval(DWORD d) override {
        calls.push_back("update");
        interval = d;
    }
    // The index argument is dropped; a list's place in types is simply the order of the calls.
    void SetComprFileType(UINT, const WString& list) override {
        calls.push_back("type");
        types.push_back(list);
    }
};

AppOptForm FullForm() {
    AppOptForm f;
    f.lang = AppOptForm::Lang{WString(u"de-de"), u"en-us"};
    f.log = AppOptForm::Log{u"256", u"5", true};
    f.update = AppOptForm::Update{true, u"14"};
    f.types = std::array<WString, 5>{u"avi", u"mp3", u"jpg", u"zip", u"iso"};
    return f;
}

TEST(AppOptions, OkStoresEveryPageInOrder) {
    RecordingStore s;
    ZovSaveAppOptions(FullForm(), s);
    // A changed language gives two calls, the store and then the note; the five extension lists
    // follow one by one.
    const std::vector<std::string> want = {"lang", "note", "log",  "update", "type",
                                           "type", "type", "type", "type"};
    EXPECT_EQ(s.calls, want);
    EXPECT_EQ(s.lang, u"de-de");
    EXPECT_EQ(s.log.LoadLog, 1u);
    EXPECT_EQ(s.log.LogSize, 256u);
    EXPECT_EQ(s.log.LogExpire, 5u);
    EXPECT_EQ(s.interval, 14u);
    EXPECT_EQ(s.types[3], u"zip");
}

TEST(AppOptions, LanguageWrittenOnlyWhenTheChoiceChanged) {
    struct Row {
        std::optional<WString> chosen;
        bool written;
    };
    // The current language is en-us, so EN-US counts as unchanged, and so does having no choice at
    // all.
    const Row rows[] = {{WString(u"EN-US"), false},
                        {WString(u"en-us"), false},
                        {std::nullopt, false},
                        {WString(u"fr-fr"), true}};
    for (const Row& r : rows) {
        AppOptForm f;
        f.lang = AppOptForm::Lang{r.chosen, u"en-us"};
        RecordingStore s;
        ZovSaveAppOptions(f, s);
        EXPECT_EQ(s.calls.size(), r.written ? 2u : 0u);
    }
}

TEST(AppOptions, EmptiedFieldsAndUpdateRadio) {
    AppOptForm f = FullForm();
    f.lang.reset();
    f.types.reset();
    f.log = AppOptForm::Log{u"", u"", false};
    f.update = AppOptForm::Update{true, u""};
    RecordingStore s;
    ZovSaveAppOptions(f, s);
    // Emptied fields store 0, which the history log and the update check read as their defaults/off.
    EXPECT_EQ(s.log.LogSize, 0u);
    EXPECT_EQ(s.log.LogExpire, 0u);
    EXPECT_EQ(s.interval, 0u);
    // With the radio off the typed number is ignored and 0 is stored. Showing is not the exact
    // reverse: a stored 0 appears as 7, while 3 stays 3.
    EXPECT_EQ(ZovUpdateIntervalToStore(false, u"12"), 0u);
    EXPECT_EQ(ZovUpdateIntervalToStore(true, u"12"), 12u);
    EXPECT_EQ(ZovUpdateIntervalShown(0), 7u);
    EXPECT_EQ(ZovUpdateIntervalShown(3), 3u);
}

TEST(AppOptions, LanguageFoundWithoutRegardToCase) {
    const std::vector<LANGINFO> infos = {{u"de-de", u"Deutsch (German)", u"A"},
                                         {u"en-us", u"English (English)", u"B"}};
    EXPECT_EQ(ZovFindLangInfo(infos, u"EN-US"), 1);
    EXPECT_EQ(ZovFindLangInfo(infos, u"de-DE"), 0);
    EXPECT_EQ(ZovFindLangInfo(infos, u"fr-fr"), -1);
    EXPECT_EQ(ZovFindLangInfo(infos, u""), -1);
}

TEST(AppOptions, ExtensionListTrimming) {
    struct Row {
        const char16_t* text;
        bool ok;
        const char16_t* list;
    };
    // Blanks and dots are cut from both ends but kept inside. The OK test ignores blanks only, so
    // ".." enables OK although its trimmed list is empty.
    const Row rows[] = {
        {u"   ", false, u""},       {u"\t\r\n", false, u""},
        {u"..", true, u""},         {u" .avi.mp4. ", true, u"avi.mp4"},
        {u"a . b", true, u"a . b"}, {u"zip", true, u"zip"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ZovExtListOkEnabled(r.text), r.ok) << std::u16string(r.text).size();
        EXPECT_EQ(ZovTrimExtList(r.text), r.list);
    }
}

}  // namespace
