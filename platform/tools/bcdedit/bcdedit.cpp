// bcdedit: lists and edits a boot configuration store.
//
// A store is a file of our own (text, see StoreText): the system store lives in the machine state
// folder (StateDir()/BCD), a partition's store is the file "/store" names, usually "X:\Boot\BCD" on the
// partition, reached through the drive table. The listing follows the console layout of the Windows
// tool (title, dashed line, 24-column element names), which the restore's parser reads.
//
//   bcdedit [/store <path>] [/enum [active|all|{id}]] [/v]
//   bcdedit [/store <path>] /set {id} <element> <value>
//   bcdedit [/store <path>] /deletevalue {id} <element>
//   bcdedit [/store <path>] /create [{id}] /d <description> [/application osloader|bootsector]
//   bcdedit [/store <path>] /delete {id}
//   bcdedit /createstore <path>
//
// Identifiers are accepted only as "{...}" holding a GUID or a well-known name, so that text taken from
// a store cannot turn into another option.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/win32/dirs.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/text.h"

namespace {

namespace w32 = platform::win32;

// Carries out one command on a store file that is read whole into memory and, after an edit,
// written back whole. main hands the arguments to Run, which takes out /store, settles the path,
// and then either creates an empty store or loads one and lists, changes or adds entries.
// Identifiers go through ResolveId or GuidOfName first, so entries are looked up by lower-case
// GUID. Edits touch only the Store in memory until SaveStore replaces the file. Errors are printed
// to standard output and give exit status 1.
constexpr const char* kMagic = "ZOVBCD 1";
// Checked both when a store is read and when /create adds an entry, so /create does not write a
// store that would be refused at the next load.
constexpr size_t kMaxEntries = 1024;
constexpr size_t kMaxValue = 1024;

struct WellKnown {
    const char* name;
    const char* guid;
};
constexpr WellKnown kWellKnown[] = {
    {"bootmgr", "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"},
    {"ntldr", "{466f5a88-0af2-4f76-9038-095b170dc21c}"},
    {"memdiag", "{b2721d73-1db4-4c62-bf78-c548a880142d}"},
    {"fwbootmgr", "{a5a30fa2-3d06-4e9f-b5f4-a01df9d1fcba}"},
    {"bootloadersettings", "{6efb52bf-1766-41db-a6b3-0ee5eff72bd7}"},
    {"globalsettings", "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}"},
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsGuid(const std::string& s) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (s.size() != 38 || s.front() != '{' || s.back() != '}')
        return false;
    // The braces hold positions 0 and 37 of the 38. The dashes follow groups of 8, 4, 4 and 4
    // digits: 1 + 8 = 9, then 14, 19 and 24.
    for (size_t i = 1; i < 37; ++i) {
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

// "{guid}" or "{name}" (letters only); anything else is refused.
bool IsIdentifier(const std::string& s) {
    if (IsGuid(s))
        return true;
    if (s.size() < 3 || s.size() > 40 || s.front() != '{' || s.back() != '}')
        return false;
    // Only the form is checked: "{foo}" passes here and fails later, when no entry has that id or
    // when /create wants a GUID.
    return std::all_of(s.begin() + 1, s.end() - 1,
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Elements stay in a list rather than a sorted map, so their order survives a load and a save and
// decides how elements outside PrintEntry's fixed order are listed.
struct Entry {
    std::string id;    // lower-case GUID form
    std::string type;  // bootmgr, osloader, bootsector, resume, other
    std::vector<std::pair<std::string, std::string>> elements;

    // Points into elements, so a later Set or Erase may leave it dangling. Null when there is no
    // such element.
    const std::string* Get(const std::string& name) const {
        for (const auto& e : elements)
            if (e.first == name)
                return &e.second;
        return nullptr;
    }
    void Set(const std::string& name, const std::string& value) {
        for (auto& e : elements)
            if (e.first == name) {
                e.second = value;
                return;
            }
        elements.emplace_back(name, value);
    }
    bool Erase(const std::string& name) {
        auto it =
            std::find_if(elements.begin(), elements.end(), [&](const auto& e) { return e.first == name; });
        if (it == elements.end())
            return false;
        elements.erase(it);
        return true;
    }
};

struct Store {
    std::string path;  // POSIX
    std::vector<Entry> entries;

    // Compares exactly, so the id must already be resolved to lower case. An empty id matches
    // nothing, since each loaded or created entry has a full GUID. The pointer holds only until
    // entries changes.
    Entry* Find(const std::string& id) {
        for (auto& e : entries)
            if (e.id == id)
                return &e;
        return nullptr;
    }
};

// The store file: the magic line, then per entry "[{guid}] type" and its "name=value" lines.
std::string StoreText(const Store& store) {
    std::string out = std::string(kMagic) + "\n";
    for (const auto& e : store.entries) {
        out += "[" + e.id + "] " + e.type + "\n";
        // Nothing is escaped here: the checks on names and values made before Set keep each pair
        // on a line of its own.
        for (const auto& el : e.elements) out += el.first + "=" + el.second + "\n";
    }
    return out;
}

// Fills store as it reads, so after a false return store may hold the entries read so far and must
// not be used.
bool ParseStore(const std::string& text, Store& store) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic)
        return false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == '[') {
            size_t close = line.find("] ");
            if (close == std::string::npos || store.entries.size() >= kMaxEntries)
                return false;
            Entry e;
            // For "[{guid}] osloader" the closing bracket is at 39, so the id is the 38 characters
            // from 1 and the type starts at 41.
            e.id = Lower(line.substr(1, close - 1));
            e.type = line.substr(close + 2);
            if (!IsGuid(e.id) || e.type.empty())
                return false;
            store.entries.push_back(std::move(e));
            continue;
        }
        // Only the first equals sign separates: "device=partition=C:" gives the name device and
        // the value partition=C:. A line before the first entry, without the sign or with an empty
        // name, makes the whole store invalid.
        size_t eq = line.find('=');
        if (store.entries.empty() || eq == std::string::npos || eq == 0)
            return false;
        store.entries.back().elements.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

int Fail(const std::string& what, const std::string& why) {
    fprintf(stdout, "%s\n%s\n", what.c_str(), why.c_str());
    return 1;
}

constexpr const char* kOpenFailed = "The boot configuration data store could not be opened.";
constexpr const char* kEntryFailed = "An error occurred while attempting to reference the specified entry.";
constexpr const char* kBadParameter = "The parameter is incorrect.";

bool ResolveStorePath(const std::string& given, std::string& posix) {
    if (given.empty())
        return false;
    return w32::WindowsPathToPosix(w32::FromUtf8(given), posix);
}

std::string SystemStorePath() {
    return w32::StateDir() + "/BCD";
}

int LoadStore(const std::string& path, Store& store) {
    store.path = path;
    std::string text;
    if (!w32::ReadWholeFile(path, text, 4u << 20))
        return Fail(kOpenFailed, "The system cannot find the file specified.");
    if (!ParseStore(text, store))
        return Fail(kOpenFailed, "The data is invalid.");
    return 0;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done. An interrupted call
        // is repeated; a result of 0 counts as failure, or the loop could run forever.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// A whole new file beside the store, then renamed over it: a reader sees the old store or the new one.
// Only open, write, fsync and rename are used, which every file system a boot folder lives on offers
// (the FAT driver has no chmod).
bool ReplaceFile(const std::string& path, const std::string& text) {
    size_t slash = path.rfind('/');
    // The part before the last slash, with two special cases: "/BCD" gives "/", and a bare "BCD"
    // gives ".".
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    // Must lie in the store's own folder, since rename works only within one file system. The
    // process id keeps two running copies from sharing a name.
    std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text);
    // close comes first in the expression so that the descriptor is released even after a failed
    // write; its own failure also counts, as it can report a late write error.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Syncs the folder so that the rename itself lasts through a power cut. The new store is
    // already in place, so a failure here is not reported.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return true;
}

int SaveStore(const Store& store) {
    if (!ReplaceFile(store.path, StoreText(store)))
        return Fail("The boot configuration data store could not be written.", "Access is denied.");
    return 0;
}

// Takes the id with its braces. A name outside the table, or a GUID, comes back in lower case,
// which is the form entries are stored in.
std::string GuidOfName(const std::string& id) {
    std::string lower = Lower(id);
    for (const auto& k : kWellKnown)
        if (lower == std::string("{") + k.name + "}")
            return k.guid;
    return lower;
}

std::string NameOfGuid(const std::string& guid) {
    for (const auto& k : kWellKnown)
        if (guid == k.guid)
            return std::string("{") + k.name + "}";
    return guid;
}

// {default} and {current} stand for the boot manager's default entry.
std::string ResolveId(Store& store, const std::string& id) {
    std::string lower = Lower(id);
    if (lower == "{default}" || lower == "{current}") {
        // The default element may hold a GUID or a well-known name, hence the second lookup.
        // Without a boot manager entry or that element the result is empty, which Find never
        // matches.
        if (Entry* mgr = store.Find(GuidOfName("{bootmgr}")))
            if (const std::string* d = mgr->Get("default"))
                return GuidOfName(*d);
        return "";
    }
    return GuidOfName(id);
}

std::string Title(const Entry& e) {
    if (e.type == "bootmgr")
        return "Windows Boot Manager";
    if (e.type == "osloader")
        return "Windows Boot Loader";
    if (e.type == "bootsector")
        return "Windows Legacy OS Loader";
    if (e.type == "resume")
        return "Resume from Hibernate";
    return "Application";
}

void PrintEntry(Store& store, const Entry& e, bool verbose) {
    std::string title = Title(e);
    printf("\n%s\n%s\n", title.c_str(), std::string(title.size(), '-').c_str());
    auto line = [](const std::string& name, const std::string& value) {
        printf("%-24s%s\n", name.c_str(), value.c_str());
    };
    std::string shown = e.id;
    // {default} is set last and so wins over a well-known name. With /v the raw GUID is shown.
    if (!verbose) {
        shown = NameOfGuid(e.id);
        if (Entry* mgr = store.Find(GuidOfName("{bootmgr}")))
            if (const std::string* d = mgr->Get("default"))
                if (GuidOfName(*d) == e.id)
                    shown = "{default}";
    }
    line("identifier", shown);
    static const char* const kOrder[] = {
        "device",       "path",         "description",       "locale",  "inherit",  "default",
        "resumeobject", "displayorder", "toolsdisplayorder", "timeout", "osdevice", "systemroot"};
    for (const char* name : kOrder)
        if (const std::string* v = e.Get(name))
            line(name, *v);
    for (const auto& el : e.elements)
        if (std::find_if(std::begin(kOrder), std::end(kOrder),
                         [&](const char* n) { return el.first == n; }) == std::end(kOrder))
            line(el.first, el.second);
}

// Capitals are refused, so the caller lowers the name first. With no equals sign, bracket or line
// break allowed, the name cannot upset ParseStore.
bool ValidElementName(const std::string& s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// A line break would split the value in the file, and its second part would be read as a separate
// line. The limit counts bytes.
bool ValidValue(const std::string& s) {
    return s.size() <= kMaxValue &&
           std::none_of(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

// Device elements take "boot", "unknown" or "partition=X:" with a letter the drive table knows.
bool ValidDevice(const std::string& value, std::string& normal) {
    // Copied before normal is written, because Run passes the same string for both parameters.
    std::string lower = Lower(value);
    if (lower == "boot" || lower == "unknown") {
        normal = lower;
        return true;
    }
    // 12 is the 10 characters of "partition=", a letter and a colon. "Partition=c:" is stored as
    // "partition=C:" if the drive is known.
    if (lower.size() == 12 && lower.compare(0, 10, "partition=") == 0 &&
        std::isalpha(static_cast<unsigned char>(lower[10])) && lower[11] == ':') {
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(lower[10])));
        w32::DriveInfo drive;
        if (!w32::GetDrive(letter, drive))
            return false;
        normal = std::string("partition=") + letter + ":";
        return true;
    }
    return false;
}

std::string NewGuid() {
    std::random_device rd;
    char buf[40];
    // The masks below set the version and variant bits of a random (version 4) GUID: the third
    // group starts with 4 and the fourth with 8, 9, a or b. If c is 0xffff1234, the fourth group
    // is bfff and the fifth begins with 1234. Lower-case output matches the stored form.
    uint32_t a = rd(), b = rd(), c = rd(), d = rd();
    snprintf(buf, sizeof(buf), "{%08x-%04x-%04x-%04x-%04x%08x}", a, b >> 16, (b & 0x0fff) | 0x4000,
             (c >> 16 & 0x3fff) | 0x8000, c & 0xffff, d);
    return buf;
}

int Run(std::vector<std::string> args) {
    std::string storeArg;
    bool haveStore = false;
    // "/store <path>" may come anywhere.
    for (size_t i = 0; i < args.size(); ++i) {
        if (Lower(args[i]) == "/store") {
            if (i + 1 >= args.size())
                return Fail("The /store command-line option requires a value.", kBadParameter);
            storeArg = args[i + 1];
            haveStore = true;
            // Taking the pair out lets the rest count positions from the command: "/enum /store
            // X:\Boot\BCD all" becomes "/enum all".
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    std::string storePath = SystemStorePath();
    if (haveStore && !ResolveStorePath(storeArg, storePath))
        return Fail(kOpenFailed, "The system cannot find the path specified.");

    std::string command = args.empty() ? "/enum" : Lower(args[0]);
    if (command == "/v") {
        args.erase(args.begin());
        // A leading /v is short for "/enum /v", and what follows stays: "/v all" becomes "/enum /v
        // all".
        args.insert(args.begin(), {"/enum", "/v"});
        command = "/enum";
    }

    if (command == "/createstore") {
        if (haveStore || args.size() != 2)
            return Fail("The /createstore command requires a store path.", kBadParameter);
        std::string path;
        if (!ResolveStorePath(args[1], path))
            return Fail("The store creation operation has failed.",
                        "The system cannot find the path specified.");
        // O_EXCL keeps an existing store from being overwritten, and it means that a file removed
        // after a failed write is one made here.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return Fail("The store creation operation has failed.",
                        errno == EEXIST ? "The file exists." : "Access is denied.");
        // An empty store is written as the magic line alone, which ParseStore accepts.
        Store store;
        bool ok = WriteAll(fd, StoreText(store));
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            ::unlink(path.c_str());
            return Fail("The store creation operation has failed.", "Access is denied.");
        }
        printf("The operation completed successfully.\n");
        return 0;
    }

    Store store;
    if (int rc = LoadStore(storePath, store))
        return rc;

    if (command == "/enum") {
        bool verbose = false;
        // active and all choose the same entries below; only an identifier narrows the listing. If
        // several are given, the last one counts.
        std::string which = "active";
        for (size_t i = 1; i < args.size(); ++i) {
            std::string a = Lower(args[i]);
            if (a == "/v")
                verbose = true;
            else if (a == "active" || a == "all" || IsIdentifier(args[i]))
                which = args[i];
            else
                return Fail("The enumeration type is not valid.", kBadParameter);
        }
        std::vector<const Entry*> shown;
        if (Lower(which) == "all" || Lower(which) == "active") {
            // The boot manager comes first, as the listing's readers expect.
            for (const auto& e : store.entries)
                if (e.type == "bootmgr")
                    shown.push_back(&e);
            for (const auto& e : store.entries)
                if (e.type != "bootmgr")
                    shown.push_back(&e);
        } else {
            Entry* e = store.Find(ResolveId(store, which));
            if (!e)
                return Fail(kEntryFailed, "The system cannot find the file specified.");
            shown.push_back(e);
        }
        for (const Entry* e : shown) PrintEntry(store, *e, verbose);
        return 0;
    }

    if (command == "/set" || command == "/deletevalue" || command == "/delete") {
        size_t want = command == "/set" ? 4 : command == "/deletevalue" ? 3 : 2;
        if (args.size() != want || !IsIdentifier(args[1]))
            return Fail("The identifier specified is not valid.", kBadParameter);
        Entry* e = store.Find(ResolveId(store, args[1]));
        if (!e)
            return Fail(kEntryFailed, "The system cannot find the file specified.");
        if (command == "/delete") {
            // The pointer's distance from the start of the array is the entry's index; e must not
            // be used after the erase.
            store.entries.erase(store.entries.begin() + (e - store.entries.data()));
        } else {
            std::string name = Lower(args[2]);
            if (!ValidElementName(name))
                return Fail(
                    "The element data type specified is not recognized, or does not apply to the "
                    "specified entry.",
                    kBadParameter);
            if (command == "/deletevalue") {
                if (!e->Erase(name))
                    return Fail("An error has occurred setting the element data.", "Element not found.");
            } else {
                std::string value = args[3];
                if (!ValidValue(value))
                    return Fail("An error has occurred setting the element data.", kBadParameter);
                if ((name == "device" || name == "osdevice") && !ValidDevice(value, value))
                    return Fail("An error has occurred setting the element data.", kBadParameter);
                if (name == "description" && value.empty())
                    return Fail("An error has occurred setting the element data.", kBadParameter);
                e->Set(name, value);
            }
        }
        // Reached only when each check has passed, so a refused command never touches the file.
        if (int rc = SaveStore(store))
            return rc;
        printf("The operation completed successfully.\n");
        return 0;
    }

    if (command == "/create") {
        std::string id, description, application;
        for (size_t i = 1; i < args.size(); ++i) {
            std::string a = Lower(args[i]);
            // /d or /application as the last argument has no value and falls through to the error.
            // A second identifier does too.
            if (a == "/d" && i + 1 < args.size())
                description = args[++i];
            else if (a == "/application" && i + 1 < args.size())
                application = Lower(args[++i]);
            else if (id.empty() && IsIdentifier(args[i]))
                id = args[i];
            else
                return Fail("The create command specified is not valid.", kBadParameter);
        }
        if (description.empty() || !ValidValue(description))
            return Fail("The /d command-line option must be specified.", kBadParameter);
        std::string type;
        // The boot manager's id decides the type whatever /application says. Otherwise a known
        // application comes first, and {ntldr} without one becomes a bootsector entry.
        if (!id.empty() && GuidOfName(id) == GuidOfName("{bootmgr}"))
            type = "bootmgr";
        else if (application == "osloader" || application == "bootsector" || application == "resume")
            type = application;
        else if (!id.empty() && GuidOfName(id) == GuidOfName("{ntldr}"))
            type = "bootsector";
        else
            return Fail("The application type specified is not valid.", kBadParameter);
        std::string guid = id.empty() ? NewGuid() : GuidOfName(id);
        // Stops names outside the table, {default} and {current} included, since GuidOfName only
        // lowers them.
        if (!IsGuid(guid))
            return Fail("The identifier specified is not valid.", kBadParameter);
        if (store.Find(guid))
            return Fail("An error occurred while attempting to create the specified entry.",
                        "The file exists.");
        if (store.entries.size() >= kMaxEntries)
            return Fail("An error occurred while attempting to create the specified entry.",
                        "The store is full.");
        Entry e;
        e.id = guid;
        e.type = type;
        e.Set("description", description);
        store.entries.push_back(std::move(e));
        if (int rc = SaveStore(store))
            return rc;
        if (id.empty())
            printf("The entry %s was successfully created.\n", guid.c_str());
        else
            printf("The operation completed successfully.\n");
        return 0;
    }

    return Fail("The command specified is not valid.", "Run \"bcdedit /?\" for command line assistance.");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Standard exceptions, such as a failing random_device or memory running out, end as a message
    // and status 1 like the other errors.
    try {
        return Run(std::move(args));
    } catch (const std::exception& e) {
        fprintf(stdout, "%s\n", e.what());
        return 1;
    }
}
