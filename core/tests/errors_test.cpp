/*
 * Checks how error codes become text, for the program's own codes from 0xE0000000 up as well as
 * for system and internet codes. ZovFormatMessage gives the code as eight hex digits and adds the
 * text in brackets if there is one. The code -1 stands for the last error, and 12003 also brings
 * in the stored server response.
 */
#include "zovpub/errors.h"

#include <gtest/gtest.h>

#include "platform/win32/error.h"
#include "platform/win32/text.h"

using platform::win32::GetLastError;
using platform::win32::SetLastError;
using platform::win32::ToUtf8;

namespace {

TEST(ErrorTexts, LookedUpByCodeAcrossTheGap) {
    struct Case {
        // Unsigned, because codes such as 0xE0000000 do not fit a positive int32_t; the cast in
        // the loop makes them negative, and the message must still show the same eight digits.
        DWORD code;
        const char* expected;
    } cases[] = {
        {0xE0000000, "Error code=0xe0000000(Unknown error)"},
        {0xE0000011, "Error code=0xe0000011(Backup file format version is not correct)"},
        {0xE0000012, "Error code=0xe0000012"},  // not assigned
        {0xE0000016, "Error code=0xe0000016"},
        {0xE0000019, "Error code=0xe0000019(Driver version is not correct)"},
        {0xE000001F, "Error code=0xe000001f(Cannot find the schedule task)"},
        {0xE0000020, "Error code=0xe0000020(Copy schedule task data structure failed)"},
        {0xE0000021, "Error code=0xe0000021"},
        {2, "Error code=0x00000002(The system cannot find the file specified.)"},
        {12029, "Error code=0x00002efd(A connection with the server could not be established.)"},
        {987654, "Error code=0x000f1206"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToUtf8(ZovFormatMessage(static_cast<int32_t>(c.code))), c.expected) << std::hex << c.code;
}

TEST(ErrorTexts, EveryPlatformCodeHasAText) {
    for (DWORD code :
         {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,     ERROR_INVALID_PARAMETER,
          ERROR_DISK_FULL,      ERROR_ALREADY_EXISTS, ERROR_SHARING_VIOLATION, ERROR_INVALID_NAME,
          ERROR_DIR_NOT_EMPTY,  ERROR_HANDLE_EOF,     ERROR_NOT_SUPPORTED,     ERROR_TIMEOUT,
          ERROR_CANCELLED,      ERROR_BAD_NETPATH,    ERROR_LOGON_FAILURE,     ERROR_PRIVILEGE_NOT_HELD,
          ERROR_INVALID_DRIVE,  ERROR_NOT_FOUND,      ERROR_ABANDONED_WAIT_0,  ERROR_FILE_CORRUPT,
          ERROR_GEN_FAILURE,    ERROR_BUSY,           ERROR_NOT_OWNER})
        EXPECT_FALSE(ZovErrorText(code).empty()) << code;
}

TEST(ErrorTexts, MinusOneIsTheLastErrorAndStaysSo) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(ToUtf8(ZovFormatMessage(-1)), "Error code=0x00000005(Access is denied.)");
    // Formatting leaves the last error as it was, so a caller can log it and still pass it on.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ErrorTexts, ExtendedInternetErrorCarriesTheServersResponse) {
    ZovSetInternetResponseText(u"530 Login incorrect.");
    EXPECT_EQ(
        ToUtf8(ZovFormatMessage(12003)),
        "Error code=0x00002ee3(An extended error was returned from the server.)\r\n530 Login incorrect.");
    // The response is kept between calls. Clearing it removes the line break along with the text
    // and keeps it out of later messages.
    ZovSetInternetResponseText(u"");
    EXPECT_EQ(ToUtf8(ZovFormatMessage(12003)),
              "Error code=0x00002ee3(An extended error was returned from the server.)");
}

}  // namespace
