/*
 * Checks how a mount request is packed into a fixed record and which drive letters can be offered
 * for it. Input supplies the values, and ZovBuildMountRecord writes them with the kernel form of
 * the path into the caller's record, or reports a network share or an overlong path.
 * ZovFreeDriveLetters turns a mask of used drives into the letters left.
 */
#include "zovwin/mountrec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

MountRecordInput Input(const WString& folder, const WString& base = u"bk") {
    MountRecordInput in;
    in.letter = u'Q';
    in.innerSeq = 3;
    in.snapTime = 0xFFFFFFFF80001234ull;
    in.signature = 0x55AA;
    in.firstVol = 1;
    in.lastVol = 9;
    in.folder = folder;
    in.base = base;
    return in;
}

TEST(MountRecord, TheRecordCarriesTheKernelPathAndTheImageRange) {
    zovmount::_MOUNT_INFORMATION mi;
    // The fill makes leftovers visible: the builder itself has to zero the result, the end of the
    // text and the unused tail.
    std::memset(&mi, 0xCC, sizeof mi);
    ASSERT_EQ(ZovBuildMountRecord(Input(u"/srv/images/"), mi), MountRecordResult::Ok);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&mi);
    EXPECT_EQ(b[0], 'Q');
    EXPECT_EQ(+mi.result, 0u);
    EXPECT_EQ(+mi.inner_seq, 3u);
    EXPECT_EQ(+mi.snap_time, 0xFFFFFFFF80001234ull);
    EXPECT_EQ(+mi.signature, 0x55AAu);
    EXPECT_EQ(+mi.first_vol, 1u);
    EXPECT_EQ(+mi.last_vol, 9u);
    const WString folder = u"\\??\\/srv/images/";
    EXPECT_EQ(size_t(mi.folder_bytes), folder.size() * 2);
    EXPECT_EQ(+mi.base_bytes, 4);
    EXPECT_EQ(WString(mi.data), folder + u"bk") << "the zero fill ends the text";
    // The text starts at byte 34 with two bytes per character. The folder's 16 characters and the
    // base's 2 end at byte 70, so bytes 70 to 2047 must be zero.
    for (size_t i = 34 + (folder.size() + 2) * 2; i < 2048; ++i) ASSERT_EQ(b[i], 0) << i;

    ASSERT_EQ(ZovBuildMountRecord(Input(u"\\Device\\X\\"), mi), MountRecordResult::Ok);
    EXPECT_EQ(WString(mi.data), u"\\Device\\X\\bk") << "a kernel path is kept";
}

TEST(MountRecord, NetworkSharesAndOverlongPathsAreRefused) {
    zovmount::_MOUNT_INFORMATION mi;
    WString share;
    EXPECT_EQ(ZovBuildMountRecord(Input(u"\\\\server\\share\\img\\"), mi, &share),
              MountRecordResult::NetworkShare);
    EXPECT_EQ(share, u"\\??\\UNC\\server\\share\\img\\");
    EXPECT_EQ(ZovBuildMountRecord(Input(u"//server/share/"), mi), MountRecordResult::NetworkShare);

    // "\??\" + folder + base: 1007 characters fit, 1008 do not.
    const WString base(10, u'b');
    EXPECT_EQ(ZovBuildMountRecord(Input(u"/" + WString(1007 - 4 - 10 - 1, u'f'), base), mi),
              MountRecordResult::Ok);
    // 1007 characters take 2014 bytes, which with the 34 bytes before them makes 2048.
    EXPECT_EQ(mi.folder_bytes + mi.base_bytes, 2014);
    EXPECT_EQ(ZovBuildMountRecord(Input(u"/" + WString(1007 - 4 - 10, u'f'), base), mi),
              MountRecordResult::TooLong);
    EXPECT_EQ(ZovBuildMountRecord(Input(u"/" + WString(70000, u'f'), base), mi), MountRecordResult::TooLong);
}

TEST(MountRecord, FreeLettersFromCToZ) {
    EXPECT_EQ(ZovFreeDriveLetters(0).size(), 24u);
    EXPECT_EQ(ZovFreeDriveLetters(0).front(), u"C:");
    EXPECT_EQ(ZovFreeDriveLetters(0).back(), u"Z:");
    // Bit 0 stands for A, so C is bit 2 and Z is bit 25.
    const DWORD used = (1u << 2) | (1u << 3) | (1u << 25);  // C, D, Z
    auto free = ZovFreeDriveLetters(used);
    EXPECT_EQ(free.front(), u"E:");
    EXPECT_EQ(free.back(), u"Y:");
    // The mask sets bits 2 to 25, which uses up all 24 letters.
    EXPECT_TRUE(ZovFreeDriveLetters(0x03FFFFFC).empty());
}

}  // namespace
