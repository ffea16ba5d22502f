// The boot configuration listing and the stores and loaders of lettered partitions.
#include "bcd_listing.h"

#include "postfix.h"

#include "platform/win32/drives.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zovbak::postfix {

// A and B are left out, so FindOnDrive refuses them before it looks up a drive.
bool IsLetter(char c) {
    return (c >= 'C' && c <= 'Z') || (c >= 'c' && c <= 'z');
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// At least one character is needed between the braces, so "{}" is refused while "{bootmgr}" and a
// braced GUID pass.
bool IsBcdIdentifier(const std::string& id) {
    if (id.size() < 3 || id.front() != '{' || id.back() != '}')
        return false;
    return std::all_of(id.begin() + 1, id.end() - 1,
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// Accepts exactly the 12 characters of a form like "partition=C:", with the letter at index 10 and
// the colon at 11; anything after the colon is refused. The letter comes back in upper case and is
// left untouched on failure.
bool NamesPartition(const std::string& device, char* letter) {
    if (device.size() != 12 || !StartsWithNoCase(device, "partition=") || device[11] != ':' ||
        !std::isalpha(static_cast<unsigned char>(device[10])))
        return false;
    if (letter)
        *letter = char(std::toupper(static_cast<unsigned char>(device[10])));
    return true;
}

// The listener is stopped while previous_ and the other members used by FlushOutput still exist.
CParseBcdFile::~CParseBcdFile() {
    StopListener();
}

// Works through the listing one line at a time. A line of dashes opens a new entry titled with the
// line before it, and later lines fill the fields of that newest entry. Once the listing is in
// error, everything that follows is ignored.
void CParseBcdFile::FlushOutput(const char* text) {
    if (!parse || !listing_ || listing_->error)
        return;
    std::string line = text;
    if (line.rfind("-------", 0) == 0) {
        // Thirty entries are the most a listing holds; one more puts it in error.
        if (listing_->entries.size() >= kMaxBcdEntries) {
            listing_->error = true;
            return;
        }
        listing_->entries.push_back({});
        listing_->entries.back().title = Trim(previous_);
        return;
    }
    previous_ = line.substr(0, 127);
    if (listing_->entries.empty())
        return;
    BCD_ENTRY& e = listing_->entries.back();
    struct Field {
        const char* prefix;
        size_t skip;
        std::string BCD_ENTRY::*member;
    };
    // Each skip is the field name plus one separating character, so "device  partition=C:" leaves
    // "partition=C:" after trimming. "osdevice" does not begin with "device", so the order of the
    // rows does not matter.
    static const Field kFields[] = {
        {"Identifier ", 11, &BCD_ENTRY::identifier}, {"description", 12, &BCD_ENTRY::description},
        {"device", 7, &BCD_ENTRY::device},           {"osdevice", 9, &BCD_ENTRY::osdevice},
        {"timeout", 8, &BCD_ENTRY::timeout},         {"path", 5, &BCD_ENTRY::path},
    };
    for (const Field& f : kFields) {
        if (StartsWithNoCase(line, f.prefix)) {
            // A line holding only the name gives an empty value; substr would throw if the skip
            // lay beyond the end of the line.
            e.*f.member = line.size() > f.skip ? Trim(line.substr(f.skip)) : std::string();
            return;
        }
    }
}

// The listing is reset first, so a failure never leaves entries of an earlier store in it. An
// empty store omits the /store argument. A run that put the listing in error also counts as
// failed.
bool ListBcd(const std::string& store, BCD_LISTING& listing) {
    listing = BCD_LISTING{};
    listing.store = store;
    std::string program = ProgramFolder() + "bcdedit";
    if (::access(program.c_str(), X_OK) != 0)
        return false;
    std::vector<std::string> argv{program};
    if (!store.empty()) {
        argv.push_back("/store");
        argv.push_back(store);
    }
    argv.push_back("/v");
    CParseBcdFile pipe(&listing);
    pipe.parse = true;
    bool ran = pipe.Launch(program, argv, TRUE) != FALSE;
    return ran && !listing.error;
}

// Looks up each part of the path without regard to case, so "Boot/BCD" also finds "boot/bcd", and
// returns the path as spelled on disk. Empty means that the drive or some part was not found.
std::string FindOnDrive(char letter, const std::string& relative) {
    platform::win32::DriveInfo drive;
    if (!IsLetter(letter) || !platform::win32::GetDrive(letter, drive) || drive.mountPoint.empty())
        return {};
    std::string path = drive.mountPoint;
    size_t from = 0;
    while (from <= relative.size()) {
        size_t to = relative.find('/', from);
        std::string part = relative.substr(from, to == std::string::npos ? std::string::npos : to - from);
        // Stepping past the end finishes the loop: for "ntldr", with size 5, from becomes 6.
        from = to == std::string::npos ? relative.size() + 1 : to + 1;
        if (part.empty())
            continue;
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return {};
        std::string found;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            // Equal length plus a matching prefix means the whole name matches. If two names
            // differ only in case, the first one the folder returns wins.
            if (name.size() == part.size() && StartsWithNoCase(name, part.c_str())) {
                found = name;
                break;
            }
        }
        ::closedir(dir);
        if (found.empty())
            return {};
        path += "/" + found;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? path : std::string();
}

bool HoldsNtldr(char letter) {
    return !FindOnDrive(letter, "ntldr").empty();
}

bool HoldsWinload(char letter) {
    return !FindOnDrive(letter, "Windows/system32/winload.exe").empty();
}

// True with an empty store means the system's own store, so callers must go by the result and not
// by whether the path is empty.
bool StoreOf(char letter, std::string& store) {
    store = FindOnDrive(letter, "Boot/BCD");
    if (!store.empty())
        return true;
    // The running system's own store serves a partition its boot manager names.
    BCD_LISTING system;
    char named = 0;
    // Only the first entry is asked for its device, and the letters are compared in upper case.
    if (ListBcd("", system) && !system.entries.empty() && NamesPartition(system.entries[0].device, &named) &&
        named == char(std::toupper(static_cast<unsigned char>(letter)))) {
        store.clear();
        return true;
    }
    return false;
}

// The order matters: StoreOf fills the path that ListBcd reads, and without a store the listing is
// left untouched.
bool UsableStoreOf(char letter, std::string& store, BCD_LISTING& listing) {
    return StoreOf(letter, store) && ListBcd(store, listing) && listing.Usable();
}

}  // namespace zovbak::postfix
