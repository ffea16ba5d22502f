/*
 * Runs the built bcdedit as a separate program and checks its exit codes, its exact messages and
 * the store file it leaves behind. Each test gets its own temporary folder with a drive table, in
 * which S: and D: are plain folders, so no mount or root is needed. Most cases first build a store
 * with a boot manager and a loader, then change it and either parse the listing or compare the
 * store's bytes. Refused commands must leave those bytes as they were.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../../fsfix/tests/run_program.h"

namespace fs = std::filesystem;

namespace {

// A nonempty ZOV_BIN_DIR wins; otherwise the tools are looked for in the bin folder next to the
// test executable's own folder.
std::string BinDir() {
    if (const char* d = std::getenv("ZOV_BIN_DIR"); d && *d)
        return d;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

// Reads the bytes unchanged, so comparing two results detects any edit to the store. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a reader of the verbose listing takes from it: entries start at dashed lines, element values
// stand after the name and its padding.
struct Listed {
    std::string title, identifier, device, osdevice, timeout, path;
};
// An entry's title is the line just before its dashes, so the loop remembers the previous line and
// opens an entry when dashes appear. Text ahead of the first dashes can only become a title.
// Element names that are not known here are passed over.
std::vector<Listed> ParseListing(const std::string& text) {
    std::vector<Listed> out;
    std::istringstream in(text);
    std::string line, previous;
    // Cuts off the name and trims blanks on both sides: "device", its padding and "partition=S:"
    // with skip 7 give "partition=S:". The min keeps substr from throwing on a line shorter than
    // skip, and a value of only blanks becomes empty.
    auto value = [](const std::string& l, size_t skip) {
        std::string v = l.substr(std::min(skip, l.size()));
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        return v;
    };
    while (std::getline(in, line)) {
        if (line.rfind("-------", 0) == 0) {
            // Skipping the rest of the loop keeps the dashes out of previous and out of the
            // element matching.
            out.push_back({previous, "", "", "", "", ""});
            continue;
        }
        previous = line;
        if (out.empty())
            continue;
        Listed& e = out.back();
        // rfind with position 0 tests for a prefix only, so "osdevice" is not taken for "device"
        // whatever the order of the branches. If a name occurs twice in an entry, the later value
        // stays.
        if (line.rfind("identifier ", 0) == 0)
            e.identifier = value(line, 11);
        else if (line.rfind("device", 0) == 0)
            e.device = value(line, 7);
        else if (line.rfind("osdevice", 0) == 0)
            e.osdevice = value(line, 9);
        else if (line.rfind("timeout", 0) == 0)
            e.timeout = value(line, 8);
        else if (line.rfind("path", 0) == 0)
            e.path = value(line, 5);
    }
    return out;
}

class BcdeditTest : public ::testing::Test {
protected:
    // The state folder starts without a BCD file, which the test of a missing system store relies
    // on. The variables must be set before a tool is run.
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "bcdedit-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        fs::create_directories(dir_ + "/state");
        fs::create_directories(dir_ + "/part/Boot");
        fs::create_directories(dir_ + "/other");
        std::ofstream(dir_ + "/drives") << "S: " << dir_ << "/part\nD: " << dir_ << "/other\n";
        setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("ZOV_DRIVE_TABLE", (dir_ + "/drives").c_str(), 1);
        store_ = dir_ + "/part/Boot/BCD";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Without withStore the /store option is left out and bcdedit falls back to the system store
    // in the state folder.
    ProgramResult Bcd(std::vector<std::string> args, bool withStore = true) {
        std::vector<std::string> argv{BinDir() + "/bcdedit"};
        if (withStore)
            argv.insert(argv.end(), {"/store", "S:\\Boot\\BCD"});
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }
    // A failed ASSERT returns from this helper only; the calling test records the failure and
    // carries on with its next line.
    void Ok(std::vector<std::string> args) {
        ProgramResult r = Bcd(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    // A boot manager and one Windows loader, both on S:. Returns the loader's identifier.
    std::string MakeStore() {
        ProgramResult r = RunProgram({BinDir() + "/bcdedit", "/createstore", "S:\\Boot\\BCD"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        Ok({"/create", "{bootmgr}", "/d", "Windows Boot Manager"});
        Ok({"/set", "{bootmgr}", "device", "partition=S:"});
        Ok({"/set", "{bootmgr}", "timeout", "30"});
        r = Bcd({"/create", "/d", "Windows 7", "/application", "osloader"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The new identifier is known only from the output. A braced GUID has 36 characters plus
        // two braces, hence 38. Without a brace the id stays empty and the comparison of the whole
        // message fails. EXPECT is used because ASSERT cannot return from a function with a
        // result.
        size_t open = r.output.find('{');
        std::string id = open == std::string::npos ? "" : r.output.substr(open, 38);
        EXPECT_EQ(r.output, "The entry " + id + " was successfully created.\n");
        Ok({"/set", id, "device", "partition=S:"});
        Ok({"/set", id, "osdevice", "partition=S:"});
        Ok({"/set", id, "path", "\\Windows\\system32\\winload.exe"});
        // Naming the loader as the default is what lets the listing without /v show it as
        // {default}.
        Ok({"/set", "{bootmgr}", "default", id});
        return id;
    }

    std::string dir_, store_;
};

TEST_F(BcdeditTest, VerboseListingHasTheLayoutItsReaderParses) {
    std::string loader = MakeStore();
    // The lower-case letter is deliberate: the listing must give it back as D:. It also makes
    // osdevice differ from device, so a mix-up of the two would be noticed.
    Ok({"/set", loader, "osdevice", "partition=d:"});
    ProgramResult r = Bcd({"/v"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Under /v the boot manager appears by its GUID. The blank line before the title, the dashes
    // and the padding are all part of the match.
    EXPECT_NE(r.output.find("\nWindows Boot Manager\n--------------------\n"
                            "identifier              {9dea862c-5cdd-4e70-acc1-f32b344d4795}\n"
                            "device                  partition=S:\n"),
              std::string::npos)
        << r.output;

    std::vector<Listed> entries = ParseListing(r.output);
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u) << r.output;
    EXPECT_EQ(entries[0].title, "Windows Boot Manager");
    EXPECT_EQ(entries[0].timeout, "30");
    EXPECT_EQ(entries[1].title, "Windows Boot Loader");
    EXPECT_EQ(entries[1].identifier, loader);
    EXPECT_EQ(entries[1].device, "partition=S:");
    EXPECT_EQ(entries[1].osdevice, "partition=D:");
    EXPECT_EQ(entries[1].path, "\\Windows\\system32\\winload.exe");

    // Without /v the well-known names stand in for the GUIDs.
    r = Bcd({"/enum"});
    EXPECT_NE(r.output.find("identifier              {bootmgr}\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("identifier              {default}\n"), std::string::npos) << r.output;
}

TEST_F(BcdeditTest, DeviceValuesAreCheckedAndBootIsKept) {
    std::string loader = MakeStore();
    std::string before = ReadFile(store_);
    struct Case {
        const char* value;
        bool accepted;
    };
    // T: is missing from the drive table, the next three are malformed, and the last two are
    // valid. The cases share one store, so their order matters.
    for (const Case& c :
         {Case{"partition=T:", false}, Case{"partition=S", false}, Case{"partition=SS:", false},
          Case{"C:", false}, Case{"boot", true}, Case{"partition=D:", true}}) {
        SCOPED_TRACE(c.value);
        ProgramResult r = Bcd({"/set", loader, "device", c.value});
        EXPECT_EQ(r.exitCode, c.accepted ? 0 : 1) << r.output;
        if (!c.accepted) {
            EXPECT_EQ(r.output,
                      "An error has occurred setting the element data.\nThe parameter is incorrect.\n");
            EXPECT_EQ(ReadFile(store_), before);
        } else {
            // An accepted value changes the store, so the reference bytes are taken anew for any
            // refusal that follows.
            before = ReadFile(store_);
        }
    }
    // Entry 1 is the loader. It must hold the last accepted value, which has replaced "boot".
    EXPECT_EQ(ParseListing(Bcd({"/v"}).output)[1].device, "partition=D:");
}

TEST_F(BcdeditTest, OnlyBracedIdentifiersAreTaken) {
    std::string loader = MakeStore();
    std::string before = ReadFile(store_);
    // Each string is passed as a single argument: trailing text after the brace, a missing opening
    // brace, an option in place of an identifier, a missing closing brace, and a braced name that
    // is not known.
    for (const std::string& id : {std::string("{x} /delete"), loader.substr(1), std::string("/delete"),
                                  std::string("{bootmgr"), std::string("{boot-mgr}")}) {
        SCOPED_TRACE(id);
        ProgramResult r = Bcd({"/set", id, "device", "partition=S:"});
        EXPECT_EQ(r.exitCode, 1) << r.output;
    }
    EXPECT_EQ(ReadFile(store_), before);
    // A well-formed identifier that names nothing.
    ProgramResult r = Bcd({"/set", "{11111111-2222-3333-4444-555555555555}", "device", "boot"});
    // This identifier passes the syntax check and fails at the lookup, which has its own message;
    // the store must still be untouched.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output,
              "An error occurred while attempting to reference the specified entry.\n"
              "The system cannot find the file specified.\n");
    EXPECT_EQ(ReadFile(store_), before);
}

TEST_F(BcdeditTest, StoresThatCannotBeReadAreRefused) {
    // No system store yet.
    ProgramResult r = Bcd({"/v"}, false);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output,
              "The boot configuration data store could not be opened.\n"
              "The system cannot find the file specified.\n");

    // A file that exists but is no store gives the same first line as a missing one and a
    // different second line. The failed /set must not overwrite it.
    std::ofstream(store_) << "not a store\n";
    r = Bcd({"/set", "{bootmgr}", "timeout", "5"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "The boot configuration data store could not be opened.\nThe data is invalid.\n");
    EXPECT_EQ(ReadFile(store_), "not a store\n");

    // The system store is the machine's own, in the state folder.
    r = RunProgram({BinDir() + "/bcdedit", "/createstore", dir_ + "/state/BCD"});
    // Here /createstore gets a plain host path. The calls after it omit /store and must find this
    // very file.
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Bcd({"/create", "{bootmgr}", "/d", "Windows Boot Manager"}, false).exitCode, 0);
    EXPECT_EQ(ParseListing(Bcd({"/v"}, false).output).size(), 1u);
    // An existing store is never created over.
    EXPECT_EQ(RunProgram({BinDir() + "/bcdedit", "/createstore", dir_ + "/state/BCD"}).exitCode, 1);
    // The one entry is still there, so the refused /createstore did not empty the store either.
    EXPECT_EQ(ParseListing(Bcd({"/v"}, false).output).size(), 1u);
}

}  // namespace
