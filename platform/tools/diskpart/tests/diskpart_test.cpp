/*
 * Runs the diskpart program on scripts against a 64 MiB image file and checks its exit code, its
 * messages and the state it leaves behind. The fixture points the disk table, drive table, state
 * and runtime folders at a temporary folder, so no root or real disk is needed. A test first
 * writes a partition table with sfdisk or sgdisk, then runs scripts. Results are read back
 * independently: letter bindings from the registry, drives through GetDrive, and boot flags from
 * sfdisk's dump or GUIDs from the image's raw bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../../fsfix/tests/run_program.h"
#include "platform/win32/drives.h"
#include "platform/win32/error.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"

namespace fs = std::filesystem;
namespace w32 = platform::win32;

namespace {

std::string BinDir() {
    if (const char* d = std::getenv("ZOV_BIN_DIR"); d && *d)
        return d;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

// The buffer starts zeroed and keeps its full size, so a short read leaves zeros at the end rather
// than a shorter vector.
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t size) {
    std::vector<uint8_t> data(size);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
    return data;
}

// sfdisk input for a 64 MiB disk: two primaries, an extended container with one logical partition.
const char* const kMbrLayout =
    "label: dos\nlabel-id: 0x12345678\n"
    "start=2048, size=20480, type=7\n"
    "start=22528, size=40960, type=5\n"
    "start=65536, size=30720, type=c\n"
    "start=24576, size=16384, type=7\n";

// State carries over from one script to the next within a test, because the folder lives until
// TearDown. Tests use this to assign a letter in one run and remove it in another.
class DiskpartTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "diskpart-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        disk_ = dir_ + "/disk0.img";
        std::ofstream(disk_).close();
        fs::resize_file(disk_, 64ull << 20);
        fs::create_directories(dir_ + "/root");
        // One disk, so disk 0 is the only valid number. C: is taken from the start, which the
        // tests use as a letter that is not free.
        std::ofstream(dir_ + "/disks") << disk_ << "\n";
        std::ofstream(dir_ + "/drives") << "C: " << dir_ << "/root\n";
        // The checks below read the registry and drives from this process while diskpart runs in
        // another, so both must work from the same settings.
        setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("ZOV_DRIVE_TABLE", (dir_ + "/drives").c_str(), 1);
        setenv("ZOV_DISK_TABLE", (dir_ + "/disks").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A failed ASSERT leaves this helper but not the test that called it; the failure is still
    // recorded.
    void Partition(const std::string& layout) {
        std::ofstream(dir_ + "/layout") << layout;
        ProgramResult r = RunProgram({"sfdisk", "-q", "--no-reread", disk_}, dir_ + "/layout");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    // The script text goes out unchanged, so a test chooses between CRLF and LF line ends. Both
    // kinds are used.
    ProgramResult Script(const std::string& text) {
        std::string path = dir_ + "/scripts.txt";
        std::ofstream(path, std::ios::binary) << text;
        return RunProgram({BinDir() + "/diskpart", "/s", path});
    }

    // Gives the raw bytes that tie a letter to its partition. Empty means that the key or the
    // value does not exist, which is how the tests check for an unassigned letter.
    std::vector<uint8_t> Binding(char letter) {
        w32::RegKey key;
        DWORD type = 0;
        std::vector<BYTE> data;
        if (w32::RegKey::Open(u"HKLM\\SYSTEM\\MountedDevices", key) != ERROR_SUCCESS ||
            key.QueryValue(w32::FromUtf8(std::string("\\DosDevices\\") + letter + ":"), &type, &data) !=
                ERROR_SUCCESS)
            return {};
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(type, REG_BINARY);
        return data;
    }
    bool HasDrive(char letter) {
        w32::DriveInfo d;
        return w32::GetDrive(letter, d);
    }

    std::string dir_, disk_;
};

// An MBR partition is identified by the disk signature (4 bytes) followed by its start in bytes (8
// bytes). Signature 0x12345678 and sector 24576 (byte 0xC00000) give 78 56 34 12 00 00 C0 00 00 00
// 00 00 on a little-endian machine.
std::vector<uint8_t> MbrId(uint32_t signature, uint64_t startSector) {
    std::vector<uint8_t> id(12);
    uint64_t offset = startSector * 512;
    memcpy(id.data(), &signature, 4);
    memcpy(id.data() + 4, &offset, 8);
    return id;
}

// Follows logical partition 5 through assign, move and remove, checking both the stored binding
// and the visible drive after each script.
TEST_F(DiskpartTest, AssignAndRemoveOnePartitionsLetter) {
    Partition(kMbrLayout);
    ProgramResult r = Script("SELECT DISK 0\r\nSELECT PARTITION 5\r\nASSIGN LETTER=S NOERR\r\nEXIT\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Partition 5 is now the selected partition."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("DiskPart successfully assigned the drive letter or mount point."),
              std::string::npos);
    // The start is counted from the beginning of the disk, also for a logical partition, not from
    // its container at 22528.
    EXPECT_EQ(Binding('S'), MbrId(0x12345678, 24576));
    EXPECT_TRUE(HasDrive('S'));

    // Another letter moves the partition's letter rather than giving it two.
    r = Script("SELECT DISK 0\r\nSELECT PARTITION 5\r\nASSIGN LETTER=t\r\nEXIT\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Binding('S').empty());
    EXPECT_FALSE(HasDrive('S'));
    // The script said "t" in lower case; the binding is under the capital letter.
    EXPECT_EQ(Binding('T'), MbrId(0x12345678, 24576));

    // Two removals on purpose: the first takes T away, the second has nothing to do and must
    // report that without failing the script.
    r = Script("SELECT DISK 0\r\nSELECT PARTITION 5\r\nREMOVE LETTER=T NOERR\r\nREMOVE NOERR\r\nEXIT\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DiskPart successfully removed the drive letter or mount point."),
              std::string::npos);
    EXPECT_NE(r.output.find("There is no drive letter or mount point to remove."), std::string::npos);
    EXPECT_TRUE(Binding('T').empty());
    EXPECT_FALSE(HasDrive('T'));
}

// Each case tries to end with S assigned. Whether S is bound afterwards shows if the script was
// cut short at the failing command or went on past it.
TEST_F(DiskpartTest, FailuresEndTheScriptUnlessNoerrSaysOtherwise) {
    Partition(kMbrLayout);
    struct Case {
        const char* script;
        int exitCode;
        const char* message;
        bool letterS;  // the last line (ASSIGN LETTER=S) ran
    };
    // Code 4 goes with a command that failed and 2 with one whose arguments are not accepted. The
    // first two cases differ just in NOERR: with it the script goes on and ends with 0, without it
    // C being taken ends the script with 4. Partition 4 is an empty slot in the layout, and
    // partition 2 is the extended container. In the volume Q case the NOERR belongs to the later
    // REMOVE, so it does not help the failed SELECT.
    const std::vector<Case> cases = {
        {"SELECT DISK 0\nSELECT PARTITION 1\nASSIGN LETTER=C NOERR\nASSIGN LETTER=S\nEXIT\n", 0,
         "The specified drive letter is not free to be assigned.", true},
        {"SELECT DISK 0\nSELECT PARTITION 1\nASSIGN LETTER=C\nASSIGN LETTER=S\nEXIT\n", 4,
         "The specified drive letter is not free to be assigned.", false},
        {"SELECT DISK 1\nSELECT PARTITION 1\nASSIGN LETTER=S\n", 4, "The disk you specified is not valid.",
         false},
        {"SELECT DISK 0\nSELECT PARTITION 4\nASSIGN LETTER=S\n", 4,
         "The partition you specified is not valid.", false},
        {"SELECT DISK 0\nSELECT VOLUME Q\nREMOVE NOERR\nSELECT PARTITION 1\nASSIGN LETTER=S\n", 4,
         "The volume you selected is not valid or does not exist.", false},
        {"SELECT DISK 0\nSELECT PARTITION 2\nASSIGN LETTER=S\n", 4,
         "The selected partition cannot be given a drive letter.", false},
        {"SELECT DISK 0\nFORMAT FS=NTFS\nSELECT PARTITION 1\nASSIGN LETTER=S\n", 2,
         "The arguments specified for this command are not valid.", false},
        {"SELECT DISK 0\nSELECT VOLUME C\nREMOVE\nSELECT PARTITION 1\nASSIGN LETTER=S\n", 4,
         "it is not removed", false},
        {"SELECT DISK 0\nSELECT VOLUME M\nREMOVE\nSELECT PARTITION 1\nASSIGN LETTER=S\n", 4,
         "it is not removed", false},
    };
    // A drive the mount client made (a mounted image) is not diskpart's to take away.
    char mounted = 0;
    std::string folder;
    // M has to exist before the loop, since the last case selects it as a volume and tries to
    // remove it.
    ASSERT_TRUE(w32::AddVirtualDrive('M', mounted, folder));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ProgramResult r = Script(c.script);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(!Binding('S').empty(), c.letterS);
        // C and M are checked after every case, so a removal that reports failure but still takes
        // the drive is caught.
        EXPECT_TRUE(HasDrive('C'));
        EXPECT_TRUE(HasDrive('M'));
        // Puts S back to unassigned. Otherwise the binding from the first case would still be
        // there when the next case expects none. NOERR covers the cases that never assigned it.
        Script("SELECT DISK 0\nSELECT PARTITION 1\nREMOVE NOERR\n");
    }
    // A script file that does not exist has its own exit code, apart from the failures inside a
    // script.
    ProgramResult r = RunProgram({BinDir() + "/diskpart", "/s", dir_ + "/none.txt"});
    EXPECT_EQ(r.exitCode, 3);
}

// Gives letters to three partitions in one script, then moves the boot flag between the primaries,
// and finally removes the letters the same way.
TEST_F(DiskpartTest, WholeDiskLettersAndTheActivePartition) {
    Partition(kMbrLayout);
    ProgramResult r = Script(
        "SELECT DISK 0\r\nSELECT PARTITION 1\r\nASSIGN LETTER=E NOERR\r\nSELECT PARTITION 3\r\n"
        "ASSIGN LETTER=F NOERR\r\nACTIVE\r\nSELECT PARTITION 5\r\nASSIGN LETTER=G NOERR\r\nEXIT\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Binding('E'), MbrId(0x12345678, 2048));
    EXPECT_EQ(Binding('F'), MbrId(0x12345678, 65536));
    EXPECT_EQ(Binding('G'), MbrId(0x12345678, 24576));
    ProgramResult dump = RunProgram({"sfdisk", "-d", disk_});
    // The searched text includes sfdisk's column padding, so the spaces matter.
    EXPECT_NE(dump.output.find("disk0.img3 : start=       65536, size=       30720, type=c, bootable"),
              std::string::npos)
        << dump.output;
    EXPECT_EQ(dump.output.find("disk0.img1 : start=        2048, size=       20480, type=7, bootable"),
              std::string::npos);

    // Moving the boot flag clears it elsewhere; a logical partition cannot take it.
    r = Script("SELECT DISK 0\nSELECT PARTITION 1\nACTIVE\nSELECT PARTITION 5\nACTIVE\n");
    // The script fails at its second ACTIVE, on partition 5. The first one has already been
    // carried out, as the new dump shows.
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.output.find("The selected partition cannot be marked active."), std::string::npos);
    dump = RunProgram({"sfdisk", "-d", disk_});
    // Size 20480 belongs to partition 1 alone in this layout, so it is enough to tell which entry
    // has the flag.
    EXPECT_NE(dump.output.find("size=       20480, type=7, bootable"), std::string::npos) << dump.output;
    EXPECT_EQ(dump.output.find("type=c, bootable"), std::string::npos) << dump.output;
    // Checks that rewriting the flags left the rest of the table consistent.
    EXPECT_EQ(RunProgram({"sfdisk", "--verify", disk_}).exitCode, 0);

    r = Script(
        "SELECT DISK 0\r\nSELECT PARTITION 1\r\nREMOVE LETTER=E NOERR\r\nREMOVE NOERR\r\n"
        "SELECT PARTITION 3\r\nREMOVE LETTER=F NOERR\r\nREMOVE NOERR\r\nSELECT PARTITION 5\r\n"
        "REMOVE LETTER=G NOERR\r\nREMOVE NOERR\r\nEXIT\r\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (char c : {'E', 'F', 'G'}) {
        EXPECT_TRUE(Binding(c).empty()) << c;
        EXPECT_FALSE(HasDrive(c)) << c;
    }
}

TEST_F(DiskpartTest, GptPartitionsAreBoundByTheirOwnGuid) {
    // Partition 2 gives 0 as its start, which lets sgdisk choose the first free place after
    // partition 1.
    ASSERT_EQ(RunProgram({"sgdisk", "-n", "1:2048:+16M", "-t", "1:0700", "-n", "2:0:+16M", disk_}).exitCode,
              0);
    ProgramResult r = Script("SELECT DISK 0\nSELECT PARTITION 2\nASSIGN LETTER=H\nACTIVE NOERR\nEXIT\n");
    // ACTIVE does not apply to GPT, but NOERR turns that into a message and the script still ends
    // with 0.
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("The ACTIVE command can only be used on fixed MBR disks."), std::string::npos);
    // Entries start at sector 2 and take 128 bytes each, so entry 2 is at byte 1152. Its first 16
    // bytes are the type GUID; the unique one follows at 1168.
    std::vector<uint8_t> id = ReadBytes(disk_, 2 * 512 + 128 + 16, 16);  // entry 2's unique GUID
    // A GPT binding is the text DMIO:ID: and then the GUID as stored on disk, 24 bytes in all. The
    // length also sets it apart from the 12-byte MBR form.
    id.insert(id.begin(), {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'});
    EXPECT_EQ(Binding('H'), id);
}

// RECOVER works on the selected disk and fails with 4 without one, while RESCAN needs no
// selection.
TEST_F(DiskpartTest, RescanOfADiskImageHasNothingToDo) {
    Partition(kMbrLayout);
    ProgramResult r = Script("SELECT DISK 0\r\nRECOVER NOERR\r\nEXIT\r\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Disk 0 is a disk image file: there is nothing to rescan."), std::string::npos);
    r = Script("RESCAN\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    r = Script("RECOVER\n");
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.output.find("There is no disk selected."), std::string::npos);
}

}  // namespace
