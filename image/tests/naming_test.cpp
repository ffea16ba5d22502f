// Volume names: built, taken apart and compared as the format says; refused, not cut, when too long.
#include "chain_set.h"
#include "test_util.h"

#include <gtest/gtest.h>

using namespace zovtest;

namespace {

// Turns the returned string into a value and frees it; the copy has to be made before the free. A
// refusal comes back as "<null>", so one table can hold both outcomes.
std::u16string Name(const std::u16string& folder, const std::u16string& base, int vol) {
    WCHAR* n = libzovimg_create_image_name(folder.c_str(), base.c_str(), vol);
    std::u16string r = n ? n : u"<null>";
    libzovimg_free(n);
    return r;
}

TEST(Naming, CreateImageName) {
    Reports::Install();
    struct Row {
        std::u16string folder, base;
        int vol;
        std::u16string want;
    } rows[] = {
        {u"/img", u"bk", 1, u"/img/bk1.zir"},
        {u"/img/", u"bk", 1, u"/img/bk1.zir"},  // same with or without the trailing separator
        {u"/img/", u"bk2024", 5, u"/img/bk20245.zir"},
        {u"/img/", u"bk", 0, u"/img/bk0.zir"},
        {u"/img/", u"bk", 123, u"/img/bk123.zir"},
        {u"/img/", u"bk", -1, u"<null>"},
        {u"", u"bk", 1, u"<null>"},
        {u"/img/", u"", 1, u"<null>"},
    };
    for (auto& r : rows) EXPECT_EQ(Name(r.folder, r.base, r.vol), r.want) << N(r.folder) << " " << N(r.base);
    // A null folder needs its own call, as the table's strings cannot hold one.
    EXPECT_EQ(libzovimg_create_image_name(nullptr, u"bk", 1), nullptr);
    // 599 characters fit; one more is refused, so volumes 10 and 100 can never share a cut name.
    std::u16string folder = u"/" + std::u16string(590, u'd') + u"/";
    // The folder has 592 characters. With "b", "10" and ".zir" the name comes to 592 + 1 + 2 + 4 =
    // 599; with "100" it would be 600 and is refused.
    EXPECT_EQ(Name(folder, u"b", 10).size(), 599u);
    EXPECT_EQ(Name(folder, u"b", 100), u"<null>");
    EXPECT_TRUE(Reports::Saw("image name too long"));
}

TEST(Naming, IsImageFileAndStrnicmp) {
    EXPECT_EQ(libzovimg_is_image_file(u"a.zir"), 1);
    EXPECT_EQ(libzovimg_is_image_file(u"A.ZIR"), 1);
    // The extension alone is not an image name: something has to stand before it.
    EXPECT_EQ(libzovimg_is_image_file(u".zir"), 0);
    EXPECT_EQ(libzovimg_is_image_file(u"a.zip"), 0);
    EXPECT_EQ(libzovimg_is_image_file(nullptr), 0);
    struct Row {
        const char16_t *a, *b;
        size_t n;
        int sign;
    } rows[] = {
        {u"ABC", u"abc", 3, 0},  {u"abc", u"abd", 3, -1},
        {u"abd", u"abc", 2, 0},  {u"x", u"y", 0, 0},
        {u"ab", u"ab", 10, 0},  // n beyond both: stops at the end of the first
        {u"ab", u"abc", 10, -1}, {u"\u00C9T\u00C9", u"\u00E9t\u00E9", 3, 0},
    };
    for (auto& r : rows) {
        // Only the sign of the result is compared, so the size of the difference does not matter.
        int d = libzovimg_my_strnicmp(r.a, r.b, r.n);
        EXPECT_EQ((d > 0) - (d < 0), r.sign) << N(r.a) << " / " << N(r.b);
    }
}

// WriteVol puts one snapshot into the temporary folder and keeps its volumes and their paths in
// layout, which each call replaces. The default limit leaves the data in one volume; a small
// max_data spreads it over several.
class NamingFiles : public ::testing::Test {
protected:
    void WriteVol(const std::string& base, uint32_t first_vol, uint64_t max_data = UINT64_MAX) {
        SnapPlan plan;
        plan.time = Packed(2025, 6, 7, 8, 9);
        plan.first_vol = first_vol;
        plan.comment = u"note";
        plan.max_data_per_volume = max_data;
        DiskPlan d;
        d.parts.push_back(Part(2048, 2048, 7, {{0, 2048}}, 1));
        plan.disks.push_back(d);
        layout = WriteSnapshot(dir.path, base, plan);
    }
    TempDir dir;
    SetLayout layout;
};

// The name bk20245.zir could be split as bk and 20245 or as bk2024 and 5. The volume number in the
// file's header settles it, which is why a file whose header cannot be read gives no base at all.
TEST_F(NamingFiles, ParsePathAndBaseEndingInDigits) {
    Reports::Install();
    WriteVol("bk2024", 5);
    WCHAR *file = nullptr, *folder = nullptr, *base = nullptr;
    ASSERT_EQ(libzovimg_parse_image_pathfilename(W(layout.vols[0].path).c_str(), &file, &folder, &base), 1);
    EXPECT_EQ(std::u16string(file), u"bk20245.zir");
    EXPECT_EQ(std::u16string(folder), W(dir.Folder()));
    EXPECT_EQ(std::u16string(base), u"bk2024");
    libzovimg_free(file);
    libzovimg_free(folder);
    libzovimg_free(base);
    EXPECT_EQ(libzovimg_parse_image_pathfilename(u"/nowhere/x1.zir", &file, &folder, &base), 0);
    // The pointers still held freed addresses from the first call, so null here shows that the
    // failing call cleared them.
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(base, nullptr);
    EXPECT_TRUE(Reports::Saw("Getting header of /nowhere/x1.zir failed!"));
}

TEST_F(NamingFiles, InformationOfFirstAndLaterVolumes) {
    Reports::Install();
    // The partition holds 2048 sectors, or 1 MiB; a limit of 4096 data bytes per volume makes the
    // set go on in further volumes.
    WriteVol("inf", 1, 4096);
    ASSERT_GE(layout.vols.size(), 2u);
    UINT64 time;
    DWORD sig, seq, fcopy, vol, first, total, major, minor, kind, compr;
    WCHAR *folder, *base, *comment;
    ASSERT_EQ(
        libzovimg_get_imagefile_info(W(layout.vols[0].path).c_str(), &time, &sig, &seq, &fcopy, &vol, &first,
                                     &total, &major, &minor, &kind, &compr, &folder, &base, &comment),
        1);
    EXPECT_EQ(int64_t(time), zir::WidenTime(Packed(2025, 6, 7, 8, 9)));
    EXPECT_LT(int64_t(time), 0) << "the packed time is sign-extended";
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(total, layout.vols.size());
    EXPECT_EQ(major * 65536 + minor, zir::Version(3, 4));
    EXPECT_EQ(std::u16string(comment), u"note");
    EXPECT_EQ(std::u16string(base), u"inf");
    libzovimg_free(folder);
    libzovimg_free(base);
    libzovimg_free(comment);
    // A later volume: first volume and count 0, comment from its tailer's copy.
    ASSERT_EQ(
        libzovimg_get_imagefile_info(W(layout.vols[1].path).c_str(), &time, &sig, &seq, &fcopy, &vol, &first,
                                     &total, &major, &minor, &kind, &compr, nullptr, nullptr, &comment),
        1);
    // The call above passed null for folder and base, which a caller may do when it does not want
    // them.
    EXPECT_EQ(vol, 2u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(total, 0u);
    // The set's first volume can still be found from a later one through this copy, although first
    // itself is 0.
    EXPECT_EQ(fcopy, 1u);
    EXPECT_EQ(std::u16string(comment), u"note");
    libzovimg_free(comment);
    DWORD ma = 0, mi = 0;
    EXPECT_EQ(ZovIsDiskVol(W(layout.vols[1].path).c_str(), &ma, &mi), 1);
    EXPECT_EQ(ma, 3u);
}

TEST_F(NamingFiles, NamesThatDoNotRebuildLoadNothing) {
    Reports::Install();
    WriteVol("img", 5);
    const std::string good = layout.vols[0].path;
    // A leading zero: the header says 5, the name says 05. As its own set "img0" it rebuilds;
    // as part of the set "img" it does not.
    std::filesystem::rename(good, dir.path + "/img05.zir");
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    // Base img and volume 5 rebuild to img5.zir, not to img05.zir, so the load finds nothing and
    // returns -1. Taken as base img0 with volume 5, the same file fits.
    EXPECT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"img", 0), -1);
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"img0", 0), 0);
    libzovimg_unload_image(s);
    // No number at all.
    std::filesystem::rename(dir.path + "/img05.zir", dir.path + "/img.zir");
    EXPECT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"img", 0), -1);
    // Another case: names are compared without regard to case, and the file is found.
    std::filesystem::rename(dir.path + "/img.zir", dir.path + "/IMG5.ZIR");
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"img", 0), 0) << Reports::All();
    std::vector<uint8_t> data;
    // Reading the data, and not only loading the set, shows that the volume is opened under the
    // name it really has, IMG5.ZIR.
    EXPECT_TRUE(ReadWhole(FindPart(s->snaps[0].get(), 7), data));
    libzovimg_unload_image(s);
}

// Both snapshots share folder and base name but carry different storage signatures. The load still
// succeeds with one snapshot; the other is reported and left out, so a stray file does not make
// the whole set unreadable.
TEST_F(NamingFiles, ForeignSignatureIsRefusedWhileTheSetLoads) {
    Reports::Install();
    WriteVol("set", 1);
    SnapPlan other;
    other.signature = 0x7777;
    other.time = Packed(2025, 6, 7, 9, 0);
    other.first_vol = 2;
    DiskPlan d;
    d.parts.push_back(Part(2048, 256, 9, {{0, 256}}, 9));
    other.disks.push_back(d);
    WriteSnapshot(dir.path, "set", other);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"set", 0), 0);
    EXPECT_EQ(s->snaps.size(), 1u);
    EXPECT_TRUE(Reports::Saw("pstorage->signature != 0 && pstorage->signature != signature"));
    libzovimg_unload_image(s);
}

}  // namespace
