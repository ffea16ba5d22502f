// CZovCfg: typed settings in an INI file (Settings.ini, SnapCfg.ini).
//
// A stateless wrapper around one path: every call reads the file, and every change rewrites it whole
// under an exclusive flock, through a temporary file renamed over the old one, so that processes
// sharing the file never lose each other's keys and readers never see a half-written file.
// Names compare without regard to case; the first match wins. Files we create are UTF-8 without a
// byte-order mark; UTF-16LE files with a mark (and UTF-8 with a mark) are read and kept in their form.
#pragma once

#include "platform/win32/format.h"
#include "platform/win32/types.h"

#include <map>
#include <string>
#include <vector>

#ifndef ZOV_GUID_DEFINED
#define ZOV_GUID_DEFINED
// A GUID with the Windows layout (16 bytes, the first three fields little-endian on disk).
#pragma pack(push, 1)
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
#pragma pack(pop)
static_assert(sizeof(GUID) == 16);
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
#endif

class CZovCfg {
public:
    CZovCfg() = default;
    explicit CZovCfg(WStringView path) : m_strFile(path) {}
    CZovCfg(const CZovCfg& other) = default;
    CZovCfg& operator=(const CZovCfg& other) = default;

    const WString& GetFileName() const { return m_strFile; }
    void SetFileName(WStringView path) { m_strFile = path; }
    // The path from a printf-style format ("%sSettings.ini", folder).
    template <typename A0, typename... A>
    void SetFileName(const WCHAR* format, const A0& first, const A&... rest) {
        m_strFile = platform::win32::Format(format ? format : u"", first, rest...);
    }

    // Section and key names must be non-null and non-empty. Setters return FALSE with the last error
    // set on failure; names or values holding a line break (or a key holding '=', a section holding
    // ']') are refused with ERROR_INVALID_PARAMETER, since they would change the file's structure.
    BOOL SetInt32Value(const WCHAR* section, const WCHAR* key, int32_t value, BOOL hex = FALSE,
                       BOOL sign = FALSE);
    int32_t GetInt32Value(const WCHAR* section, const WCHAR* key, int32_t def, BOOL hex = FALSE,
                          BOOL sign = FALSE) const;
    BOOL SetInt64Value(const WCHAR* section, const WCHAR* key, int64_t value, BOOL hex = FALSE,
                       BOOL sign = FALSE);
    int64_t GetInt64Value(const WCHAR* section, const WCHAR* key, int64_t def, BOOL hex = FALSE,
                          BOOL sign = FALSE) const;
    BOOL SetDoubleValue(const WCHAR* section, const WCHAR* key, double value);
    double GetDoubleValue(const WCHAR* section, const WCHAR* key, double def) const;
    BOOL SetGuidValue(const WCHAR* section, const WCHAR* key, const GUID& guid);
    BOOL GetGuidValue(const WCHAR* section, const WCHAR* key, GUID& guid) const;
    BOOL SetStringValue(const WCHAR* section, const WCHAR* key, const WCHAR* text);
    // At most 4096 characters, trimmed of white space; invalid names give the (trimmed) default.
    void GetStringValue(const WCHAR* section, const WCHAR* key, WString& out,
                        const WCHAR* def = nullptr) const;
    WString GetStringValue(const WCHAR* section, const WCHAR* key, const WCHAR* def = nullptr) const;
    // Two upper-case hex digits per byte, then the byte sum modulo 256 as two more.
    BOOL SetBinaryValue(const WCHAR* section, const WCHAR* key, const void* data, UINT size);
    // TRUE only when the stored length matches size and the checksum is right.
    BOOL GetBinaryValue(const WCHAR* section, const WCHAR* key, void* buffer, UINT size) const;

    // list: "key=value\0key=value\0\0". Replaces the whole section (created when missing).
    BOOL SetSection(const WCHAR* section, const WCHAR* list);
    // The section's entries in the same list form; characters copied without the final NUL. When the
    // buffer is too small the list is cut at an entry and size - 2 is returned.
    DWORD GetSection(const WCHAR* section, WCHAR* buffer, DWORD size) const;
    // Entries split at the first '='; no '=' gives an empty value; an entry starting with '=' is skipped;
    // a later key replaces an earlier one.
    void GetSection(const WCHAR* section, std::map<WString, WString>& entries) const;
    // Both append to the caller's array.
    void GetSectionNames(std::vector<WString>& names) const;
    void GetKeyNames(const WCHAR* section, std::vector<WString>& names) const;

    BOOL RemoveSection(const WCHAR* section);
    // Empties the section and keeps its header line.
    BOOL RemoveAllKeys(const WCHAR* section);
    BOOL RemoveKey(const WCHAR* section, const WCHAR* key);

private:
    WString m_strFile;
};
