// The registry store: a tree of keys holding typed values, one file per hive under
// StateDir()/registry ("HKLM.reg" ...).
//
// Key and value names compare case-insensitively and keep the case they were created with. Every
// change is one locked read-modify-write of the hive file (flock on "<hive>.lock", a temporary file,
// fsync, rename), so processes changing different values at the same time lose nothing, and a reader
// always sees a whole file. A damaged hive file is refused with ERROR_BADDB and never overwritten.
//
// Results are Windows error codes (ERROR_SUCCESS on success), as the registry functions return them;
// the last error is set to the same code.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/types.h"

// Value types, with their Windows numbers.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

namespace platform::win32 {

// Registry results beyond error.h's codes.
constexpr LONG kErrorBadDb = 1009;            // ERROR_BADDB: the hive file is damaged
constexpr LONG kErrorKeyDeleted = 1018;       // ERROR_KEY_DELETED: the open key was deleted
constexpr LONG kErrorNoMoreItems = 259;       // ERROR_NO_MORE_ITEMS
constexpr LONG kErrorUnsupportedType = 1630;  // ERROR_UNSUPPORTED_TYPE: the value has another type

// Longest key name component and value name, in UTF-16 units, as Windows allows.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

struct RegValue {
    WString name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;  // as Windows stores it: strings UTF-16LE with their NULs
};

// An open key: a hive and a path. It stays usable while the key exists; once the key is deleted,
// operations on it give kErrorKeyDeleted.
class RegKey {
public:
    RegKey() = default;

    // path: "HKLM\SOFTWARE\KYV\zovvss" (or HKEY_LOCAL_MACHINE, HKCU/HKEY_CURRENT_USER, HKCR, HKU, HKCC
    // as the first component). Create makes missing keys on the way; *created tells whether the last
    // one was new. Open gives ERROR_FILE_NOT_FOUND when the key does not exist.
    static LONG Create(WStringView path, RegKey& key, bool* created = nullptr);
    static LONG Open(WStringView path, RegKey& key);
    // Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some, as Windows does), or a key
    // with everything below it. A hive's root key cannot be deleted.
    static LONG DeleteKey(WStringView path);
    static LONG DeleteTree(WStringView path);

    LONG CreateSubKey(WStringView subPath, RegKey& key, bool* created = nullptr) const;
    LONG OpenSubKey(WStringView subPath, RegKey& key) const;

    bool IsValid() const { return !hive_.empty(); }
    // "HKLM\SOFTWARE\KYV\zovvss", with the case the caller gave.
    WString Path() const;

    // Sets (adds or replaces) a value; an empty name is the key's default value.
    LONG SetValue(WStringView name, DWORD type, const void* data, size_t size) const;
    LONG SetString(WStringView name, WStringView text, DWORD type = REG_SZ) const;
    LONG SetMultiString(WStringView name, const std::vector<WString>& texts) const;
    LONG SetDword(WStringView name, DWORD value) const;
    LONG SetQword(WStringView name, uint64_t value) const;
    LONG SetBinary(WStringView name, const void* data, size_t size) const;

    // ERROR_FILE_NOT_FOUND when the value does not exist; kErrorUnsupportedType when it has a type
    // the getter does not read (strings: REG_SZ or REG_EXPAND_SZ; no expansion is done).
    LONG QueryValue(WStringView name, DWORD* type, std::vector<BYTE>* data) const;
    LONG GetString(WStringView name, WString& text) const;
    LONG GetMultiString(WStringView name, std::vector<WString>& texts) const;
    LONG GetDword(WStringView name, DWORD& value) const;
    LONG GetQword(WStringView name, uint64_t& value) const;

    LONG DeleteValue(WStringView name) const;
    // Subkey names in the order Windows lists them (case-insensitive alphabetical); values in the
    // order they were first set.
    LONG EnumKeys(std::vector<WString>& names) const;
    LONG EnumValues(std::vector<RegValue>& values) const;

private:
    LONG GetNumber(WStringView name, DWORD wanted, size_t size, uint64_t& value) const;

    std::string hive_;  // "HKLM", "HKCU", ...
    WString path_;      // below the hive, components separated by '\', no leading or trailing '\'
};

// The folder holding the hive files (StateDir()/registry).
std::string RegistryDir();

}  // namespace platform::win32
