// The e-mail settings record: a plain 1048-byte record copied by value, handed to the mail program
// unchanged. Its 8-bit texts are UTF-8 (the code page of every process of this system), each
// zero-terminated within its 260-byte field.
#pragma once

#include "platform/win32/types.h"

#include <cstddef>
#include <string>

constexpr DWORD ZOV_MAIL_FIELD = 260;

// Security of the SMTP connection.
constexpr LONG ZOV_MAIL_SEC_NONE = 0;
constexpr LONG ZOV_MAIL_SEC_SSL = 1;  // implicit TLS
constexpr LONG ZOV_MAIL_SEC_TLS = 2;  // STARTTLS, required

#pragma pack(push, 1)
struct MAILMSG {
    char szSmtpServer[ZOV_MAIL_FIELD];
    LONG nSmtpPort;
    LONG nSecType;
    char szAccount[ZOV_MAIL_FIELD];
    char szPassword[ZOV_MAIL_FIELD];
    char szMailAddr[ZOV_MAIL_FIELD];
};
#pragma pack(pop)
static_assert(sizeof(MAILMSG) == 1048);
static_assert(offsetof(MAILMSG, nSmtpPort) == 260);
static_assert(offsetof(MAILMSG, nSecType) == 264);
static_assert(offsetof(MAILMSG, szAccount) == 268);
static_assert(offsetof(MAILMSG, szPassword) == 528);
static_assert(offsetof(MAILMSG, szMailAddr) == 788);

// Bytes of the mail hand-off mapping before the body.
constexpr size_t ZOV_MAIL_HEADER_SIZE = sizeof(MAILMSG);

// Copies text into a MAILMSG field, cut to at most 259 bytes at a UTF-8 character boundary.
void ZovMailSetField(char (&field)[ZOV_MAIL_FIELD], const char* text);
// The text of a field: up to its first NUL, never beyond the field.
std::string ZovMailGetField(const char (&field)[ZOV_MAIL_FIELD]);
