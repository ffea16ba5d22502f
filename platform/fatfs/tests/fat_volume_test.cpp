// The FAT reader against mtools on images made by mkfs.vfat: names, times and sizes as mdir shows
// them, contents as stored, the label kept out of the root folder; damaged images refused or read
// without hanging.
#include "fat_fixture.h"
#include "zovfat/fat_volume.h"

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace fattest;
using zovfat::FatEntry;
using zovfat::FatVolume;

namespace {

// Makes sample images with mkfs.vfat and mtools, reads them back through FatVolume and compares
// the two views. Walk goes down from Root() with ReadFolder, takes a file's clusters from Chain
// before it calls Read, and fills maps keyed by path that are held against Mdir's map and the
// Sample. The damage test patches bytes of a good image; the parse test needs no image and gives
// hand-built 32-byte slots straight to ParseFolder. TempDir deletes its folder when the test body
// is left, also after a failed ASSERT.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/zovfat-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The descriptor goes to v.Open and is not closed here. When ::open itself fails, error stays as
// it was.
bool Open(FatVolume& v, const std::string& image, std::string& error) {
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    return v.Open(fd, error);
}

// path -> "size date time" and path -> contents, walking the reader's folders.
void Walk(const FatVolume& v, const FatEntry& dir, const std::string& prefix,
          std::map<std::string, std::string>& words, std::map<std::string, std::string>& data,
          std::map<std::string, time_t>& times) {
    std::vector<FatEntry> list;
    // A failed ASSERT returns from this call of Walk only; the caller goes on with the maps filled
    // so far.
    ASSERT_TRUE(v.ReadFolder(dir, list)) << prefix;
    for (const FatEntry& f : list) {
        const std::string path = prefix.empty() ? f.name : prefix + "/" + f.name;
        // Must match Mdir's wording exactly: the 15-byte lower.txt gives "15 2010-07-01 0:00".
        words[path] = (f.IsDir() ? std::string("<DIR>") : std::to_string(f.size)) + " " +
                      MdirTime(zovfat::FatTimeToUnix(f.writeDate, f.writeTime));
        if (f.IsDir()) {
            Walk(v, f, path, words, data, times);
            continue;
        }
        // Folders are left out because Sample::times holds files only.
        times[path] = zovfat::FatTimeToUnix(f.writeDate, f.writeTime);
        std::vector<uint32_t> chain;
        // Rounds up to whole clusters: 3000 bytes in 512-byte clusters need 6. An empty file needs
        // 0, so Chain is not called and its chain stays empty.
        const uint64_t need = (uint64_t(f.size) + v.ClusterBytes() - 1) / v.ClusterBytes();
        if (need) {
            ASSERT_TRUE(v.Chain(f.firstCluster, need, chain)) << path;
        }
        std::string bytes(f.size, '\0');
        // Odd piece sizes cross cluster ends and runs of clusters.
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t r =
                v.Read(f, chain, done, bytes.data() + done, std::min<size_t>(7777, bytes.size() - done));
            ASSERT_GT(r, 0) << path;
            done += size_t(r);
        }
        // A read that starts at the file's size must report end of file, not an error; this also
        // covers empty files.
        EXPECT_EQ(v.Read(f, chain, f.size, bytes.data(), 1), 0);
        data[path] = bytes;
    }
}

class FatReader : public ::testing::TestWithParam<int> {};

TEST_P(FatReader, ShowsWhatMtoolsShows) {
    TempDir t;
    Sample s;
    ASSERT_TRUE(MakeSample(t.path, GetParam(), s));
    std::map<std::string, std::string> mdir;
    ASSERT_TRUE(Mdir(s.image, mdir));
    FatVolume v;
    std::string error;
    ASSERT_TRUE(Open(v, s.image, error)) << error;
    EXPECT_EQ(v.Bits(), GetParam());
    EXPECT_EQ(v.Label(), "MYLABEL");
    std::map<std::string, std::string> words, data;
    std::map<std::string, time_t> times;
    Walk(v, v.Root(), "", words, data, times);
    // Whole maps are compared, so an extra entry fails as well as a missing one. The presence of
    // docs/empty.dat rests on this line, since data[rel] below gives an empty string for an absent
    // path.
    EXPECT_EQ(words, mdir);
    for (auto& [rel, bytes] : s.files) EXPECT_TRUE(data[rel] == bytes) << rel;
    // Names as Windows shows them: case flags applied to short names, long names as written.
    for (const char* n : {"lower.txt", "UPPER.TXT", "MixedCase.Txt", "lowbase.TXT", "UPBASE.txt",
                          "A long file name with spaces.text", "docs/Caf\xc3\xa9 na\xc3\xafve.txt"})
        EXPECT_EQ(words.count(n), 1u) << n;
    // The label is itself stored as an entry in the root folder, so the reader has to filter it
    // out.
    EXPECT_EQ(words.count("MYLABEL"), 0u);
    // Last-write times as stored, to the second; the read-only attribute as set.
    EXPECT_EQ(times, s.times);
    std::vector<FatEntry> root;
    ASSERT_TRUE(v.ReadFolder(v.Root(), root));
    for (const FatEntry& f : root)
        EXPECT_EQ((f.attributes & zovfat::kAttrReadOnly) != 0, f.name == "readonly.txt") << f.name;
}

INSTANTIATE_TEST_SUITE_P(Widths, FatReader, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Damaged images: refused at the boot sector, or read with an error and without hanging.
TEST(FatReaderDamage, RefusesOrFailsCleanly) {
    TempDir t;
    Sample s;
    ASSERT_TRUE(MakeSample(t.path, 16, s));
    const std::string good = Get(s.image);
    // Patches a copy and writes it under its own name, so each case differs from the good image by
    // its one patch.
    auto variant = [&](const char* name, auto patch) {
        std::string bytes = good;
        patch(bytes);
        const std::string p = t.path + "/" + name;
        Put(p, bytes);
        return p;
    };
    struct Case {
        const char* name;
        std::string image;
    } refused[] = {
        {"truncated", variant("truncated", [](std::string& b) { b.resize(b.size() / 2); })},
        {"no signature", variant("nosig", [](std::string& b) { b[510] = 0; })},
        {"zero cluster size", variant("spc", [](std::string& b) { b[13] = 0; })},
        {"cluster size not a power of two", variant("spc3", [](std::string& b) { b[13] = 3; })},
        {"no FATs", variant("fats", [](std::string& b) { b[16] = 0; })},
        {"empty", variant("empty", [](std::string& b) { b.clear(); })},
    };
    for (const Case& c : refused) {
        FatVolume v;
        std::string error;
        EXPECT_FALSE(Open(v, c.image, error)) << c.name;
        // The local Open leaves error empty when the file can't be opened, so a text here shows
        // that the reader itself refused the image.
        EXPECT_FALSE(error.empty()) << c.name;
    }

    // A chain that loops back on itself, and one that leaves the volume.
    FatVolume v;
    std::string error;
    ASSERT_TRUE(Open(v, s.image, error)) << error;
    std::vector<FatEntry> docs, root;
    ASSERT_TRUE(v.ReadFolder(v.Root(), root));
    for (const FatEntry& f : root)
        if (f.name == "docs") {
            ASSERT_TRUE(v.ReadFolder(f, docs));
        }
    // Points into docs, which must not change while big is in use.
    const FatEntry* big = nullptr;
    for (const FatEntry& f : docs)
        if (f.name == "big.bin")
            big = &f;
    ASSERT_NE(big, nullptr);
    // Little-endian 16-bit count of reserved sectors; the casts keep a byte above 0x7F from being
    // sign-extended.
    const uint32_t reserved = uint8_t(good[14]) | uint8_t(good[15]) << 8;
    // The first FAT follows the reserved sectors and FAT16 uses two bytes per cluster: with 4
    // reserved sectors and first cluster 100 the slot is 2048 + 200 = 2248.
    const size_t slot = reserved * 512 + size_t(big->firstCluster) * 2;
    // In turn: a link to itself, a number beyond the clusters a 16M image can have yet below the
    // end-of-chain marks from 0xFFF8, and 1, which is no data cluster since they count from 2.
    for (uint16_t next : {uint16_t(big->firstCluster), uint16_t(0xFFF0), uint16_t(1)}) {
        std::string bytes = good;
        bytes[slot] = char(next & 0xFF);
        bytes[slot + 1] = char(next >> 8);
        const std::string p = t.path + "/chain.img";
        Put(p, bytes);
        FatVolume d;
        ASSERT_TRUE(Open(d, p, error)) << error;
        std::vector<uint32_t> chain;
        const uint64_t need = (uint64_t(big->size) + d.ClusterBytes() - 1) / d.ClusterBytes();
        // Just following `need` links would succeed on the self-loop, so Chain has to notice the
        // repeat.
        EXPECT_FALSE(d.Chain(big->firstCluster, need, chain)) << next;
        std::string buf(big->size, '\0');
        // Read gets whatever the failed Chain left in the vector and must return an error, not a
        // short count.
        EXPECT_LT(d.Read(*big, chain, 0, buf.data(), buf.size()), 0) << next;
    }
}

// A folder entry by entry: long names need their checksum and order, deleted slots end a long name,
// and the label is no entry.
TEST(FatFolderParse, LongNamesAndLabels) {
    // name11 is the stored form: 8 + 3 characters padded with spaces, without a dot. In caseFlags
    // 0x08 lowers the base name and 0x10 the extension.
    auto shortEntry = [](const char* name11, uint8_t attr, uint8_t caseFlags) {
        std::string e(32, '\0');
        std::memcpy(e.data(), name11, 11);
        e[11] = char(attr);
        e[12] = char(caseFlags);
        e[26] = 5;  // first cluster
        return e;
    };
    // Rotates the sum right by one bit and adds the next byte, modulo 256: "LON" gives 0x4C, 0x75,
    // then 0x80 + 0x3A + 0x4E = 0x08.
    auto sum = [](const char* n) {
        uint8_t s = 0;
        for (int i = 0; i < 11; ++i) s = uint8_t(((s & 1) << 7) + (s >> 1) + uint8_t(n[i]));
        return s;
    };
    // One slot holds 13 UTF-16 units; 0x40 marks the name's last part, which is stored first.
    auto longEntry = [](int ord, bool last, uint8_t chk, const std::u16string& part) {
        std::string e(32, '\0');
        e[0] = char(ord | (last ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = char(chk);
        static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int k = 0; k < 13; ++k) {
            // A part shorter than 13 units ends with one 0 and is padded with 0xFFFF: "e.txt" has
            // its 0 at k = 5. A full part such as "Long Name Fil" has no terminator.
            char16_t c = size_t(k) < part.size() ? part[size_t(k)] : size_t(k) == part.size() ? 0 : 0xFFFF;
            e[size_t(pos[k])] = char(c & 0xFF);
            e[size_t(pos[k]) + 1] = char(c >> 8);
        }
        return e;
    };
    const char* n1 = "LONGFI~1TXT";
    std::string folder;
    folder += shortEntry("MYLABEL    ", 0x08, 0);
    folder += longEntry(2, true, sum(n1), u"e.txt");
    folder += longEntry(1, false, sum(n1), u"Long Name Fil");
    folder += shortEntry(n1, 0x20, 0);
    // A long name whose checksum does not fit its short entry is not used.
    folder += longEntry(1, true, uint8_t(sum("OTHER   TXT") + 1), u"Wrong.txt");
    folder += shortEntry("OTHER   TXT", 0x20, 0x18);
    // Out of order: the short name stands.
    const char* n3 = "ORDER   TXT";
    // Parts must count down to 1 right before the short entry; here 2 follows 1, although both
    // checksums fit.
    folder += longEntry(1, true, sum(n3), u"Order.txt");
    folder += longEntry(2, false, sum(n3), u"x");
    folder += shortEntry(n3, 0x20, 0x08);
    std::string deleted = longEntry(1, true, sum("GONE    TXT"), u"Gone.txt");
    folder += deleted;
    // 0xE5 as first byte marks a deleted slot, so neither this entry nor the pending "Gone.txt"
    // may appear or pass to the next entry.
    folder += std::string("\xE5", 1) + shortEntry("ONE     TXT", 0x20, 0).substr(1);
    // A stored 0x05 stands for a real first byte 0xE5, which is sigma in code page 437, hence CF
    // 83 in UTF-8 below. The literal is split because B and C would otherwise be read as hex
    // digits of the escape.
    folder += shortEntry(
        "\x05"
        "BC     TXT",
        0x20, 0);
    folder += shortEntry(".          ", 0x10, 0);
    // A zero first byte ends the folder, so AFTEREND must not be listed.
    folder += std::string(32, '\0');
    folder += shortEntry("AFTEREND   ", 0x20, 0);
    std::vector<FatEntry> out;
    zovfat::ParseFolder(
        reinterpret_cast<const uint8_t*>(folder.data()), folder.size(),
        [](size_t i) { return uint64_t(i) * 32; }, out);
    std::vector<std::string> names;
    for (const FatEntry& f : out) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Long Name File.txt", "other.txt", "order.TXT",
                                               "\xCF\x83"
                                               "BC.TXT"}));
    EXPECT_EQ(out[0].shortName, "LONGFI~1.TXT");
}

}  // namespace
