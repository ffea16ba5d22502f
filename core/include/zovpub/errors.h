// The system's own error codes from 0xE0000000 and the error texts of every code.
#pragma once

#include "platform/win32/types.h"

constexpr DWORD ZOV_ERR_BASE = 0xE0000000;
constexpr DWORD ZOV_ERR_UNKNOW = 0xE0000000;
constexpr DWORD ZOV_ERR_INIT_DEF = 0xE0000001;
constexpr DWORD ZOV_ERR_INIT_INF = 0xE0000002;
constexpr DWORD ZOV_ERR_DEFLATE = 0xE0000003;
constexpr DWORD ZOV_ERR_INFLATE = 0xE0000004;
constexpr DWORD ZOV_ERR_BAKNAME = 0xE0000005;
constexpr DWORD ZOV_ERR_DIR_ENTRY = 0xE0000006;
constexpr DWORD ZOV_ERR_FILE_ENTRY = 0xE0000007;
constexpr DWORD ZOV_ERR_BAD_VOL = 0xE0000008;
constexpr DWORD ZOV_ERR_NOT_VOL = 0xE0000009;
constexpr DWORD ZOV_ERR_NOT_MAIN_VOL = 0xE000000A;
constexpr DWORD ZOV_ERR_RUNNING = 0xE000000B;
constexpr DWORD ZOV_ERR_DIR_NOT_MAP = 0xE000000C;
constexpr DWORD ZOV_ERR_DIRFILE_NOT_OPEN = 0xE000000D;
constexpr DWORD ZOV_ERR_RELY_VOL = 0xE000000E;
constexpr DWORD ZOV_ERR_RELY_NOT_FOUND = 0xE000000F;
constexpr DWORD ZOV_ERR_DIR_TOO_MANY = 0xE0000010;
constexpr DWORD ZOV_ERR_FMT_VER = 0xE0000011;
// 0xE0000012..0xE0000016 are not assigned.
constexpr DWORD ZOV_ERR_MNT_DRV_NOTFOUND = 0xE0000017;
constexpr DWORD ZOV_ERR_MNT_DRV_LOAD = 0xE0000018;
constexpr DWORD ZOV_ERR_MNT_DRV_VER = 0xE0000019;
constexpr DWORD ZOV_ERR_MNT_DRV_NOTLOAD = 0xE000001A;
constexpr DWORD ZOV_ERR_MNT_PARAM = 0xE000001B;
constexpr DWORD ZOV_ERR_MNT_BUF_SMALL = 0xE000001C;
constexpr DWORD ZOV_ERR_TASK_UNKNOW = 0xE000001D;
constexpr DWORD ZOV_ERR_TASK_RUNNING = 0xE000001E;
constexpr DWORD ZOV_ERR_TASK_NOT_FOUND = 0xE000001F;
constexpr DWORD ZOV_ERR_TASK_COPY = 0xE0000020;
constexpr DWORD ZOV_ERR_LAST = 0xE0000020;

// "Error code=0x%08x" followed by "(text)" when the code has a text: the system's own codes from the
// core library's language table (translatable), Windows codes from our own table. -1 stands for the
// calling thread's last error. The last error is left unchanged.
WString ZovFormatMessage(int32_t code);

// The text of a code alone (no "Error code=" part); empty when there is none.
WString ZovErrorText(DWORD code);

// The last response text of the internet functions, per thread, appended for ERROR_INTERNET_EXTENDED_ERROR
// (12003). The HTTP layer sets it; empty clears it.
void ZovSetInternetResponseText(WStringView text);
