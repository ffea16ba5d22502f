// The boot menu loader on disk image files: sector-0 kinds over tables and file systems made by the
// real tools, the patched stand-in image, installation and removal byte for byte with the replaced
// sectors kept, the refusals that write nothing, and both menu files.
#include "recovery_testing.h"
#include "zovpub2/bootmenu.h"
#include "zovpub2/recovery.h"

#include "platform/win32/error.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

// Installs, inspects and removes the boot loader on disk images in a sandbox and compares the raw
// bytes before and after. A typical test makes an image, lists it as disk 0, reads the first 9216
// bytes, runs the operation and reads them again. The backup path given to the installation and
// the drive letter given to the removal must lead to the same file, so the fixture maps D to the
// folder holding it. The expected contents are built from the patched image and the bytes read
// beforehand.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace recovery_testing;
using platform::win32::GetLastError;
namespace fs = std::filesystem;

namespace {

// 21 characters, two more than the stored text. From offset 415 it ends at 435 with its terminator
// at 436, still short of the disk signature at 440.
const std::string kMyText = "Missing MyMBR-helper.";

// The explicit length keeps the zero bytes inside the image; building from a plain C string would
// stop at the first one.
std::string Image(const GrldrImage& img) {
    return std::string(reinterpret_cast<const char*>(img.data()), img.size());
}

// Points into the string, so it is valid only while that string lives. A temporary argument lasts
// until the end of the full expression, which is enough for a direct call.
const uint8_t* U(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

class BootMenu : public ::testing::Test {
protected:
    // An MBR disk of `sectors` with the given partitions, listed as disk 0.
    std::string MbrDisk(const std::string& name, const std::vector<tf::Part>& parts,
                        uint64_t sectors = 131072, bool gpt = false) {
        // A failed disk creation is only recorded here and the path is returned anyway, so the
        // calling test runs on and may report follow-up failures.
        std::string image = box.File(name);
        std::string error;
        EXPECT_TRUE(tf::MakeDisk(image, sectors, gpt, parts, error)) << error;
        return image;
    }
    void UseDisks(const std::vector<std::string>& images) { box.SetDisks(images); }
    // Lies below the folder mapped to drive D, which is how a removal given just the letter can
    // reach the file that the installation was told to write.
    std::string Backup() const { return box.File("drive/grubfiles/grubmbr.bak"); }
    void SetUp() override {
        fs::create_directories(box.File("drive/grubfiles"));
        box.SetDrives({{'D', box.File("drive")}});
    }
    Sandbox box;
};

TEST_F(BootMenu, StoredImageHasTheLoaderLayout) {
    const GrldrImage& img = ZovGrldrImage();
    std::string s = Image(img);
    // 18 sectors of 512 bytes: sector 0 with the boot code, sector 1 for the replaced sector 0,
    // and the remaining loader.
    ASSERT_EQ(s.size(), 9216u);
    // The length 6 is needed because the second byte is zero and would otherwise end the literal.
    EXPECT_EQ(s.substr(2, 6), std::string("\x80\x00\x20\x39\xFF\xFF", 6));
    EXPECT_EQ(s.substr(415, 19), "Missing MBR-helper.");
    // Searches backwards from 439, the last boot code byte before the disk signature. The text
    // starts at 415 and has 19 characters, so its last one is at 415 + 19 - 1 = 433.
    EXPECT_EQ(s.find_last_not_of('\0', 439), 433u) << "the text ends the boot code";
    EXPECT_EQ(s.substr(510, 2), "\x55\xAA");
    EXPECT_EQ(s.substr(0x1FE8, 7), "hot-key");
    EXPECT_NE(s.find("zvgrldr"), std::string::npos);
    EXPECT_NE(s.find("No zvgrldr"), std::string::npos);
    EXPECT_NE(s.find("No ZVGRLDR"), std::string::npos);
    // The stored image must not pass as an installed one; recognition depends on the patches
    // checked in the next test.
    EXPECT_FALSE(IsMyGrldrMbr(img.data()));
}

TEST_F(BootMenu, PatchedImageIsRecognisedAndTheSameEveryTime) {
    GrldrImage a = PrepareGrldrMbr();
    std::string s = Image(a);
    // Of these six bytes just the first differs from the stored image, 0x81 instead of 0x80.
    EXPECT_EQ(s.substr(2, 6), std::string("\x81\x00\x20\x39\xFF\xFF", 6));
    // Lands four bytes into the stored "hot-key" at 0x1FE8, so "hot-" stays and the key name after
    // it is replaced, terminator included.
    EXPECT_EQ(s.substr(0x1FEC, 6), std::string("SPACE\0", 6));
    EXPECT_EQ(s.substr(415, 22), kMyText + std::string(1, '\0'));
    // Sector 1 is still blank in the patched image; the installation fills it with the disk's old
    // sector 0.
    EXPECT_EQ(s.substr(512, 512), std::string(512, '\0'));
    EXPECT_TRUE(IsMyGrldrMbr(a.data()));
    // Patched again in the same process: the same bytes (the text does not creep towards 440).
    EXPECT_TRUE(Image(PrepareGrldrMbr()) == s);
    // Everything but the patched places is the stored image.
    std::string stored = Image(ZovGrldrImage());
    for (size_t i = 0; i < s.size(); ++i) {
        // The excluded ranges are the patches checked above: 2 to 7, 415 to 436 (21 characters and
        // the terminator) and 0x1FEC to 0x1FF1 (six bytes).
        if ((i < 2 || i >= 8) && (i < 415 || i > 436) && (i < 0x1FEC || i >= 0x1FF2)) {
            ASSERT_EQ(s[i], stored[i]) << "offset " << i;
        }
    }
}

TEST_F(BootMenu, SectorKindsOfRealTablesAndFileSystems) {
    std::vector<std::pair<std::string, int>> cases;
    std::string mbr = MbrDisk("mbr.img", {tf::Part(2048, 100000, "c")});
    cases.push_back({mbr, ZOV_BOOT_TABLE});
    // Two active entries with a consistent geometry: the probe alone accepts them.
    std::string two = MbrDisk("two.img", {tf::Part(2048, 40000, "c"), tf::Part(43008, 40000, "7")});
    // The table starts at 446 with 16 bytes per entry, so 446 and 462 are the active flags of the
    // first and second entry.
    WriteBytes(two, 446, "\x80");
    WriteBytes(two, 462, "\x80");
    cases.push_back({two, ZOV_BOOT_TABLE});
    // CHS start of the first entry off by a head: only plausible.
    std::string chs = MbrDisk("chs.img", {tf::Part(2048, 100000, "c")});
    // Byte 447 is the head of the entry's CHS start. Raising the value found there makes it
    // disagree with the unchanged LBA start, whatever geometry the tool assumed.
    std::string head = ReadBytes(chs, 447, 1);
    WriteBytes(chs, 447, std::string(1, char(head[0] + 1)));
    cases.push_back({chs, ZOV_BOOT_PLAUSIBLE});
    cases.push_back({MbrDisk("gpt.img", {tf::Part(2048, 100000, "0700")}, 131072, true), ZOV_BOOT_PLAUSIBLE});
    std::string fat32 = box.File("fat32.img"), fat16 = box.File("fat16.img"), ntfs = box.File("ntfs.img"),
                ext2 = box.File("ext2.img"), zero = box.File("zero.img"), empty = box.File("empty.img");
    // The files must exist before resize_file can grow them; the added space reads as zeros.
    for (const auto& f : {fat32, fat16, ntfs, ext2, zero, empty}) WriteAll(f, "");
    for (const auto& f : {fat32, ntfs, ext2, zero, empty}) fs::resize_file(f, 64 << 20);
    fs::resize_file(fat16, 32 << 20);
    ASSERT_EQ(tf::Run({"mkfs.vfat", "-F", "32", fat32}), 0);
    ASSERT_EQ(tf::Run({"mkfs.vfat", "-F", "16", fat16}), 0);
    ASSERT_EQ(tf::Run({"mkntfs", "-F", "-q", "-f", ntfs}), 0);
    ASSERT_EQ(tf::Run({"mke2fs", "-q", "-F", "-t", "ext2", ext2}), 0);
    // Differs from the all-zero image by the signature alone, which must not be enough to count as
    // a partition table.
    WriteBytes(empty, 510, "\x55\xAA");
    cases.push_back({fat32, ZOV_BOOT_FAT32});
    cases.push_back({fat16, ZOV_BOOT_FAT16});
    cases.push_back({ntfs, ZOV_BOOT_NTFS});
    cases.push_back({ext2, ZOV_BOOT_EXT2});
    cases.push_back({zero, ZOV_BOOT_OTHER});
    cases.push_back({empty, ZOV_BOOT_OTHER});
    for (const auto& [image, kind] : cases) {
        // All 18 sectors are passed, not just the first: an ext2 superblock starts at byte 1024,
        // so sector 0 says nothing about that file system.
        std::string head18 = ReadBytes(image, 0, 9216);
        ASSERT_EQ(head18.size(), 9216u);
        EXPECT_EQ(GetBootSectorType(U(head18)), kind) << image;
    }
    // The second active flag makes this check fail, although the same sector is classified as a
    // table above. The two functions therefore judge such a disk differently.
    EXPECT_EQ(IsPlausiblePartitionTable(U(ReadBytes(two, 0, 512))), 0);
    EXPECT_EQ(IsPlausiblePartitionTable(U(ReadBytes(mbr, 0, 512))), 1);
}

TEST_F(BootMenu, InstallAndRemoveRoundTripKeepsTheReplacedSectors) {
    std::string image = MbrDisk("disk.img", {tf::Part(2048, 100000, "c", false, tf::Fs::Fat32)});
    WriteBytes(image, 440, "\x12\x34\x56\x78");  // a disk signature
    UseDisks({image});
    std::string before = ReadBytes(image, 0, 9216);
    std::string sumBefore = Sha256(image, 9216, box.File("s1"));

    ASSERT_TRUE(InstallGrubMbr(0, Backup()));
    EXPECT_TRUE(ZovIsGrubMbrInstall(0));
    std::string after = ReadBytes(image, 0, 9216);
    std::string want = Image(PrepareGrldrMbr());
    // Sector 1 must hold the complete old sector 0, the copy that removal falls back on when the
    // backup file is unusable.
    want.replace(512, 512, before.substr(0, 512));
    // Bytes 440 to 511 stay the disk's own: 4 of signature, 2 reserved, 64 of partition table and
    // the 2-byte end mark, 72 together.
    want.replace(440, 72, before.substr(440, 72));
    EXPECT_TRUE(after == want) << "the 18 sectors are the patched image with the disk's table";
    EXPECT_TRUE(ReadAll(Backup()) == before);
    EXPECT_TRUE(SfdiskVerify(image));

    // A second installation carries sector 1 over and leaves the backup alone.
    WriteAll(Backup() + ".mark", "");
    // A rewrite with identical bytes would pass the content comparison, so the time stamp is
    // compared as well.
    auto stamp = fs::last_write_time(Backup());
    ASSERT_TRUE(InstallGrubMbr(0, Backup()));
    // Had the second run copied the current sector 0 into sector 1, the loader would sit there and
    // the original sector would be lost.
    EXPECT_TRUE(ReadBytes(image, 0, 9216) == want);
    EXPECT_EQ(fs::last_write_time(Backup()), stamp);
    EXPECT_TRUE(ReadAll(Backup()) == before);

    ASSERT_TRUE(ZovUninstallGrubMbr(0, u'D'));
    EXPECT_FALSE(ZovIsGrubMbrInstall(0));
    EXPECT_EQ(Sha256(image, 9216, box.File("s2")), sumBefore);
    EXPECT_TRUE(SfdiskVerify(image));
    std::string fsImage = box.File("p1.img");
    // Checks the file system itself after the round trip, beyond the 18 sectors compared so far.
    ASSERT_TRUE(tf::Extract(image, 2048, 100000, fsImage));
    EXPECT_TRUE(tf::CheckFs(fsImage, tf::Fs::Fat32));
    // A disk without the loader is left alone.
    EXPECT_TRUE(ZovUninstallGrubMbr(0, u'D'));
    EXPECT_EQ(Sha256(image, 9216, box.File("s3")), sumBefore);
}

TEST_F(BootMenu, RemovalKeepsATableChangedSinceTheInstallation) {
    std::string image = MbrDisk("disk.img", {tf::Part(2048, 50000, "c")});
    UseDisks({image});
    std::string before = ReadBytes(image, 0, 9216);
    ASSERT_TRUE(InstallGrubMbr(0, Backup()));
    // A second partition and a new signature, written by sfdisk over the loader.
    std::string script = box.File("add.sfdisk");
    // The first partition ends before sector 2048 + 50000 = 52048; the second starts at 53248, the
    // next multiple of 2048.
    WriteAll(script,
             "label: dos\nlabel-id: 0x0badcafe\nunit: sectors\n\nstart=2048, size=50000, type=c\n"
             "start=53248, size=50000, type=7\n");
    // With sh -c the arguments after the command text become $0 and $1, here the image and the
    // script.
    ASSERT_EQ(tf::Run({"sh", "-c", "sfdisk --no-reread -q \"$0\" < \"$1\"", image, script}), 0);
    ASSERT_TRUE(ZovIsGrubMbrInstall(0)) << "sfdisk keeps the boot code";
    // Read after sfdisk and before the removal, so it holds the changed table that has to survive.
    std::string table = ReadBytes(image, 440, 72);
    ASSERT_TRUE(ZovUninstallGrubMbr(0, u'D'));
    std::string now = ReadBytes(image, 0, 9216);
    EXPECT_TRUE(now.substr(440, 72) == table);
    // The result is put together from two sources: old boot code and old sectors 1 to 17 around
    // the current bytes 440 to 511.
    EXPECT_TRUE(now.substr(0, 440) == before.substr(0, 440));
    EXPECT_TRUE(now.substr(512) == before.substr(512));
    EXPECT_NE(SfdiskDump(image).find("0x0badcafe"), std::string::npos);
}

TEST_F(BootMenu, BackupOfAnotherSizeFallsBackToSectorOne) {
    // One byte below and one above 9216, so a backup counts only when its size matches exactly.
    for (size_t size : {size_t(9215), size_t(9217)}) {
        SCOPED_TRACE(size);
        std::string image = MbrDisk("disk" + std::to_string(size) + ".img", {tf::Part(2048, 50000, "c")});
        UseDisks({image});
        std::string before = ReadBytes(image, 0, 9216);
        // Clears the resized file of the previous round, so that the installation makes a backup
        // of this image.
        fs::remove(Backup());
        ASSERT_TRUE(InstallGrubMbr(0, Backup()));
        std::string loaderTail = ReadBytes(image, 512, 9216 - 512);
        // Write permission is added before the file is resized, leaving its other permission bits
        // as they are.
        fs::permissions(Backup(), fs::perms::owner_write, fs::perm_options::add);
        fs::resize_file(Backup(), size);
        ASSERT_TRUE(ZovUninstallGrubMbr(0, u'D'));
        EXPECT_TRUE(ReadBytes(image, 0, 512) == before.substr(0, 512));
        EXPECT_TRUE(ReadBytes(image, 512, 9216 - 512) == loaderTail) << "only sector 0 is written back";
    }
}

TEST_F(BootMenu, BackupHoldingTheLoaderIsNotWrittenBack) {
    std::string image = MbrDisk("disk.img", {tf::Part(2048, 50000, "c")});
    UseDisks({image});
    std::string before = ReadBytes(image, 0, 9216);
    ASSERT_TRUE(InstallGrubMbr(0, Backup()));
    fs::permissions(Backup(), fs::perms::owner_write, fs::perm_options::add);
    // The size is right this time, so a size check alone would accept the file and put the loader
    // back. The removal has to look at the contents and use sector 1 instead.
    WriteAll(Backup(), ReadBytes(image, 0, 9216));
    ASSERT_TRUE(ZovUninstallGrubMbr(0, u'D'));
    EXPECT_FALSE(ZovIsGrubMbrInstall(0));
    EXPECT_TRUE(ReadBytes(image, 0, 512) == before.substr(0, 512));
}

TEST_F(BootMenu, RefusalsWriteNothing) {
    struct Case {
        const char* what;
        // Builds the image when its turn comes, not while the table of cases is set up.
        std::function<std::string()> make;
        DWORD error;
    };
    std::vector<Case> cases = {
        {"GPT", [&] { return MbrDisk("gpt.img", {tf::Part(2048, 100000, "0700")}, 131072, true); },
         ERROR_NOT_SUPPORTED},
        {"dynamic entry behind a normal one",
         [&] {
             std::string i = MbrDisk("ldm.img", {tf::Part(2048, 40000, "c"), tf::Part(43008, 40000, "7")});
             // Offset 4 of an entry is its partition type. Just the second entry is changed, so
             // looking at the first alone would miss it.
             WriteBytes(i, 462 + 4, "\x42");
             return i;
         },
         ERROR_NOT_SUPPORTED},
        {"entry within the loader's sectors",
         [&] {
             std::string i = MbrDisk("low.img", {tf::Part(2048, 40000, "c")});
             WriteBytes(i, 446 + 1, std::string("\x00\x0b\x00", 3));  // CHS 0/0/11 = LBA 10
             // The LBA start as four little-endian bytes, matching the CHS start above. Sector 10
             // lies inside sectors 0 to 17, so an installation would overwrite the partition's
             // beginning.
             WriteBytes(i, 446 + 8, std::string("\x0a\x00\x00\x00", 4));
             return i;
         },
         ERROR_INVALID_DATA},
        {"empty table",
         [&] {
             std::string i = box.File("empty.img");
             WriteAll(i, "");
             fs::resize_file(i, 1 << 20);
             WriteBytes(i, 510, "\x55\xAA");
             return i;
         },
         ERROR_UNRECOGNIZED_VOLUME},
        {"FAT32 from sector 0",
         [&] {
             std::string i = box.File("fat32.img");
             WriteAll(i, "");
             fs::resize_file(i, 64 << 20);
             tf::Run({"mkfs.vfat", "-F", "32", i});
             return i;
         },
         ERROR_UNRECOGNIZED_VOLUME},
        {"another loader in sectors 1-17",
         [&] {
             std::string i = MbrDisk("grub.img", {tf::Part(2048, 40000, "83")});
             // The partition starts at 2048, so these bytes belong to no partition, yet sector 1
             // is in use and must be refused.
             WriteBytes(i, 512, "core image of another boot loader");
             return i;
         },
         ERROR_ALREADY_EXISTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = c.make();
        UseDisks({image});
        fs::remove(Backup());
        // Covers the first MiB, well past the loader's 18 sectors, so a stray write shortly behind
        // them shows up too.
        std::string sum = Sha256(image, 1 << 20, box.File("sum"));
        EXPECT_FALSE(InstallGrubMbr(0, Backup()));
        // Read straight after the refusal, before another call can replace the error code.
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(Sha256(image, 1 << 20, box.File("sum")), sum);
        // The refusal must come before the backup is made, not merely before the disk is written.
        EXPECT_FALSE(fs::exists(Backup()));
    }
    // The refused FAT32 sector was dumped for diagnosis.
    EXPECT_TRUE(fs::exists(ZovProgramFolder() + "Dump/zovmbr.dat"));
}

TEST_F(BootMenu, DiskTypeOfRealTables) {
    struct Case {
        std::string image;
        long type;
        UINT active;
    };
    std::string mbr = MbrDisk("a.img", {tf::Part(2048, 40000, "c"), tf::Part(43008, 40000, "7")});
    WriteBytes(mbr, 462, "\x80");
    std::string two = MbrDisk("b.img", {tf::Part(2048, 40000, "c"), tf::Part(43008, 40000, "7")});
    // With both entries active the expected index is 1, so the later entry is the one reported.
    WriteBytes(two, 446, "\x80");
    WriteBytes(two, 462, "\x80");
    std::string gpt = MbrDisk("g.img", {tf::Part(2048, 40000, "0700")}, 131072, true);
    std::string ldm = MbrDisk("l.img", {tf::Part(2048, 40000, "c"), tf::Part(43008, 40000, "7")});
    WriteBytes(ldm, 462 + 4, "\x42");
    std::string none = box.File("n.img"), shortImg = box.File("s.img");
    WriteAll(none, std::string(4096, '\0'));
    // 100 bytes are less than one sector, so the read falls short and -1 is expected instead of a
    // disk type.
    WriteAll(shortImg, std::string(100, '\0'));
    std::vector<Case> cases = {{mbr, ZOV_DISK_TYPE_MBR, 1},    {two, ZOV_DISK_TYPE_MBR, 1},
                               {gpt, ZOV_DISK_TYPE_GPT, 99},   {ldm, ZOV_DISK_TYPE_DYNAMIC, 99},
                               {none, ZOV_DISK_TYPE_NONE, 99}, {shortImg, -1, 99}};
    for (const auto& c : cases) {
        UseDisks({c.image});
        // A marker outside the entry indexes 0 to 3. Cases expecting 99 show that the variable is
        // left untouched when no active entry is reported.
        UINT active = 99;
        EXPECT_EQ(ZovGetDiskType(0, &active), c.type) << c.image;
        EXPECT_EQ(active, c.active) << c.image;
    }
    // No disk 5 is listed; the null pointer also shows that the active index may be omitted in
    // this case.
    EXPECT_EQ(ZovGetDiskType(5, nullptr), -1);
}

TEST_F(BootMenu, MenusByteForByte) {
    // The argument ends up in "root (hd0,2)". GRUB counts partitions from zero there, so 2 is the
    // third one; the other boot entries find their partition by file name.
    std::string full = InstallMenuText(2);
    EXPECT_EQ(full,
              "timeout 10\r\ndefault 0\r\nfontfile /grubfiles/fonts.gz\r\nsplashimage "
              "/grubfiles/grub_back.xpm.gz\r\n"
              "\r\ntitle Boot up the computer normally\r\nroot (hd0,2)\r\nchainloader +1\r\nboot\r\n\r\n"
              "title Boot up the computer into the Recovery Console\r\nfind --set-root /ZVNTLDR\r\n"
              "chainloader /ZVNTLDR\r\nboot\r\n\r\ntitle Boot up Windows\r\nfind --set-root /ntldr\r\n"
              "chainloader /ntldr\r\nboot\r\n\r\ntitle Restart the computer\r\nreboot\r\n\r\n"
              "title Power off the computer\r\nhalt\r\n");
    EXPECT_EQ(RecoveryMenuText(),
              "timeout 30\r\ndefault 0\r\nfontfile /grubfiles/fonts.gz\r\ntitle Boot up  Tandrel 6.0\r\n"
              "find --set-root /ZVNTLDR\r\nchainloader /ZVNTLDR\r\nboot\r\n\r\ntitle Restart the computer\r\n"
              "reboot\r\n\r\ntitle Power off the computer\r\nhalt\r\n");
    std::string path = box.File("drive/menu.lst");
    ASSERT_TRUE(CreateInstallMenu(path, 2));
    EXPECT_EQ(ReadAll(path), full);
    // Written again over its own read-only copy; a longer text is cut at 2047 bytes.
    ASSERT_TRUE(CreateMenulstFile(path, std::string(3000, 'x')));
    // 3000 characters go in and 2047 come out, and the call still reports success, so a caller is
    // not told about the cut.
    EXPECT_EQ(ReadAll(path).size(), 2047u);
}

}  // namespace
