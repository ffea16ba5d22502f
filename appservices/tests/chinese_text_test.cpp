// The task and time texts with a Chinese interface language: the Chinese word order where the
// (translated) text takes it, the English order where a translation kept the English conversions.
#include "zovpub2/apputil.h"
#include "zovpub2/scheduler.h"

#include "platform/win32/text.h"
#include "zovpub/lang.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// Loads a small Chinese language file and checks the remaining-time, schedule and last-run texts
// built from it. The fixture writes the language file and the settings that choose it, then drops
// the loaded language and initializes again, in that order, because the load depends on both
// files. The language file covers just some of the strings, so the test also meets texts that stay
// English. The argument order must follow the conversions of whichever text is in use.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace zovpub2 {
ZOVSTR* Pub2StringTable();
}

namespace {

using platform::win32::FromUtf8;
using platform::win32::ToUtf8;

class ChineseText : public ::testing::Test {
protected:
    void SetUp() override {
        std::string prog = ZovProgramFolder();
        std::filesystem::create_directories(prog + "lang");
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<lang>\r\n<language><name>\u4e2d\u6587</name>"
            "<en_name>Chinese</en_name><langid>zh-cn</langid><translators>T</translators></language>\r\n"
            "<ZovPub2.dll><STR_AM>\u4e0a\u5348</STR_AM><STR_PM>\u4e0b\u5348</STR_PM>"
            "<STR_MINUTES>\u5206\u949f</STR_MINUTES><STR_SECONDS>\u79d2</STR_SECONDS>"
            "<STR_TIME_REMAINING>\u5269\u4f59</STR_TIME_REMAINING>"
            "<STR_SECOND>\u7b2c\u4e8c\u4e2a</STR_SECOND><STR_TUESDAY>\u661f\u671f\u4e8c</STR_TUESDAY>"
            "<STR_TASK_MONTHLY_DESCR2>\u6bcf\u6708%s%s %s</STR_TASK_MONTHLY_DESCR2>"
            "<STR_TASK_DAILY_DESCR3>\u6bcf\u5929 %s\uff0c\u6bcf %d \u5929</STR_TASK_DAILY_DESCR3>"
            "</ZovPub2.dll>\r\n</lang>\r\n";
        // The XML declares UTF-16, so the text is converted and stored low byte first behind the
        // FF FE mark: U+4E2D becomes 2D 4E.
        std::u16string w = FromUtf8(xml);
        std::string bytes = "\xFF\xFE";
        for (char16_t c : w) bytes += char(c & 0xFF), bytes += char(c >> 8);
        std::ofstream(prog + "lang/lang.zh-cn.xml", std::ios::binary) << bytes;
        std::ofstream(prog + "Settings.ini") << "[Settings]\nLanguage=zh-cn\n";
        // Drops whatever was loaded earlier in this process; the initialization below then starts
        // from the new settings.
        ZovUninitializeLang(zovpub2::Pub2StringTable());
        ZovResetLanguageForTest();
        ASSERT_TRUE(ZovInitializeLang(zovpub2::Pub2StringTable(), ZOV_MODULE_PUB2));
        // Stops here if the language did not take effect, since the expectations below would then
        // fail for a misleading reason.
        ASSERT_TRUE(ZovLangIsChinese());
    }
    void TearDown() override {
        // Undoes the shared language state, so tests that run later in the process do not inherit
        // Chinese texts.
        ZovUninitializeLang(zovpub2::Pub2StringTable());
        ZovResetLanguageForTest();
    }
};

TEST_F(ChineseText, TimesAndDescriptions) {
    // 125 seconds split into 2 minutes and 5 seconds; below one minute, as in the next check, the
    // minutes part is left out.
    EXPECT_EQ(ToUtf8(ZovFormatRemainTime(125)), "\u5269\u4f59 2 \u5206\u949f 5 \u79d2");
    EXPECT_EQ(ToUtf8(ZovFormatRemainTime(5)), "\u5269\u4f59 5 \u79d2");
    // 18 becomes 6 behind the afternoon mark. Minutes are not padded, which is why 9 and 5 below
    // give "9:5".
    EXPECT_EQ(ToUtf8(ZovTaskTimeText(18, 30, 0)), "\u4e0b\u53486:30");
    SCHEDULER_TASK t;
    t.schedule[SCH_TASK_TYPE] = TASK_MONTHLY;
    t.schedule[SCH_HOUR] = 9;
    t.schedule[SCH_MINUTE] = 5;
    t.schedule[SCH_WORD9] = 1;
    t.schedule[SCH_WORD10] = 2;
    // With 1 here the monthly text names a weekday, taken from the two words above: the second
    // Tuesday. With 0, further down, it names the day of the month in SCH_WORD8.
    t.schedule[SCH_WORD11] = 1;
    // Three texts: the Chinese order fits.
    EXPECT_EQ(ToUtf8(ZovTaskScheduleText(t)),
              "\u6bcf\u6708\u7b2c\u4e8c\u4e2a\u661f\u671f\u4e8c \u4e0a\u53489:5");
    // A text and a number: the translation kept the English order, and gets it.
    t.schedule[SCH_TASK_TYPE] = TASK_DAILY;
    t.schedule[SCH_WORD8] = 3;
    t.schedule[SCH_WORD9] = 2;
    // The text takes %s and then %d, so the time must come first and the 3 second. Swapped, the
    // number would be read as a string pointer.
    EXPECT_EQ(ToUtf8(ZovTaskScheduleText(t)), "\u6bcf\u5929 \u4e0a\u53489:5\uff0c\u6bcf 3 \u5929");
    // An untranslated text in the English order likewise, never a mismatched argument.
    t.schedule[SCH_WORD11] = 0;
    t.schedule[SCH_TASK_TYPE] = TASK_MONTHLY;
    t.schedule[SCH_WORD8] = 15;
    EXPECT_EQ(ToUtf8(ZovTaskScheduleText(t)), "Monthly at \u4e0a\u53489:5 on the day 15 of the month");
    // The expected date and hour are in UTC, so the zone is fixed to make the result the same on
    // any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    t.tmLastTime = 1797662700;  // 2026-12-19 06:45 UTC, a Saturday
    // The language file has no entry for Saturday, so the day stays English beside the translated
    // morning mark.
    EXPECT_EQ(ToUtf8(ZovTaskLastRunText(t)), "2026-12-19(Saturday) \u4e0a\u53486:45");
}

}  // namespace
