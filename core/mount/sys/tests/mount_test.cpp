// The driver's requests without FUSE or root: the control-code matrix, geometry, open counts,
// mount refusals, reads, writes, and a corrupt unit.
#include "driver_harness.h"

#include "dummy_image.h"
#include "platform/kernel/control_device.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

#include <sys/stat.h>

#include "zovpub/startup_testing.h"

#include <gtest/gtest.h>

// Sends requests straight to the driver's unit devices inside the test process and checks the
// status, byte count and data that come back. MountDriver writes a fresh image set for each test
// and builds the mount records for it; the calls taken from DriverTest carry requests to unit 0 or
// unit 1. Both units share one mount: a set opened through unit 0 is read at unit 1. Tests
// therefore depend on the order of mount, request and unmount. The last test puts a control socket
// in front of unit 0 and repeats some requests through it.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace mounttest;
using namespace zovmount;

namespace {

// 3207 sectors: 50 cylinders of 64 and 7 sectors left over, so an answer in cylinders and an
// answer in bytes cannot agree by accident.
constexpr uint64_t kSectors = 64 * 50 + 7;  // L / 64 rounds down

class MountDriver : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // Sectors 0 to 299 are stored and a gap follows up to sector 1000, which lets a read cross
        // from stored to unstored data.
        snap_ = WritePartSnap(dir_.path, "bk", kSectors, {{0, 300}, {1000, 2000}}, zovtest::Stamp(7));
    }
    // The signature can be replaced to ask for a partition that the set does not hold.
    _MOUNT_INFORMATION Rec(uint32_t sig = kSignature) { return Record(dir_.Folder(), "bk", snap_, sig); }
    TempDir dir_;
    Snap snap_;
};

// One request and its expected answer. in and out are the lengths in bytes told to the driver, and
// info is the byte count it must report; mounted says that the row needs a mounted set.
struct Row {
    const char* what;
    uint32_t code;
    bool mounted;
    uint32_t in, out;
    NTSTATUS status;
    uint64_t info;
};

TEST_F(MountDriver, ControlCodeMatrix) {
    const uint64_t bytes = kSectors * 512;
    // Rows that need no media come first, because the loop mounts once and never unmounts: a row
    // with mounted false placed after a mounted one would run against the mounted set. Many sizes
    // come in pairs, the exact length and one byte less, to fix the boundary.
    const Row rows[] = {
        {"version", IOCTL_ZOV_GET_VERSION, false, 0, 4, STATUS_SUCCESS, 4},
        {"version, short output", IOCTL_ZOV_GET_VERSION, false, 0, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"mount count", IOCTL_ZOV_GET_MOUNT_COUNT, false, 0, 4, STATUS_SUCCESS, 4},
        {"open counts", IOCTL_ZOV_GET_OPEN_COUNTS, false, 0, 4, STATUS_SUCCESS, 4},
        {"query, nothing mounted", IOCTL_ZOV_PART_QUERY, false, 0, 2048, STATUS_NO_MEDIA_IN_DEVICE, 0},
        {"close, nothing mounted", IOCTL_ZOV_PART_CLOSE, false, 2048, 2048, STATUS_NO_MEDIA_IN_DEVICE, 0},
        {"geometry, nothing mounted", IOCTL_DISK_GET_DRIVE_GEOMETRY, false, 0, 24, STATUS_NO_MEDIA_IN_DEVICE,
         0},
        {"open, short output", IOCTL_ZOV_PART_OPEN, false, 2048, 2047, STATUS_BUFFER_TOO_SMALL, 0},
        {"open, short input", IOCTL_ZOV_PART_OPEN, false, 35, 2048, STATUS_INVALID_PARAMETER, 0},
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, true, 0, 24, STATUS_SUCCESS, 24},
        {"geometry, CD form", IOCTL_CDROM_GET_DRIVE_GEOMETRY, true, 0, 24, STATUS_SUCCESS, 24},
        {"geometry, short", IOCTL_DISK_GET_DRIVE_GEOMETRY, true, 0, 23, STATUS_BUFFER_TOO_SMALL, 0},
        {"partition info", IOCTL_DISK_GET_PARTITION_INFO, true, 0, 32, STATUS_SUCCESS, 32},
        {"partition info, short", IOCTL_DISK_GET_PARTITION_INFO, true, 0, 31, STATUS_BUFFER_TOO_SMALL, 0},
        {"partition info ex", IOCTL_DISK_GET_PARTITION_INFO_EX, true, 0, 144, STATUS_SUCCESS, 144},
        {"partition info ex, short", IOCTL_DISK_GET_PARTITION_INFO_EX, true, 0, 143, STATUS_BUFFER_TOO_SMALL,
         0},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, true, 0, 8, STATUS_SUCCESS, 8},
        {"length, short", IOCTL_DISK_GET_LENGTH_INFO, true, 0, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"is writable", IOCTL_DISK_IS_WRITABLE, true, 0, 0, STATUS_MEDIA_WRITE_PROTECTED, 0},
        {"verify", IOCTL_DISK_VERIFY, true, 16, 0, STATUS_SUCCESS, 4096},
        {"verify, short", IOCTL_DISK_VERIFY, true, 15, 0, STATUS_INVALID_PARAMETER, 0},
        {"set partition info", IOCTL_DISK_SET_PARTITION_INFO, true, 1, 0, STATUS_MEDIA_WRITE_PROTECTED, 0},
        {"check verify", IOCTL_DISK_CHECK_VERIFY, true, 0, 0, STATUS_SUCCESS, 0},
        {"media removal", IOCTL_DISK_MEDIA_REMOVAL, true, 0, 0, STATUS_SUCCESS, 0},
        {"storage check verify", IOCTL_STORAGE_CHECK_VERIFY, true, 0, 0, STATUS_SUCCESS, 0},
        {"storage check verify 2", IOCTL_STORAGE_CHECK_VERIFY2, true, 0, 0, STATUS_SUCCESS, 0},
        {"storage media removal", IOCTL_STORAGE_MEDIA_REMOVAL, true, 0, 0, STATUS_SUCCESS, 0},
        {"unknown disk code", 0x70004, true, 0, 64, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"unknown high code", 0x7C00C, true, 0, 64, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"unknown private code", 0x80006018, true, 0, 64, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"open while mounted", IOCTL_ZOV_PART_OPEN, true, 2048, 2048, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"query, short", IOCTL_ZOV_PART_QUERY, true, 0, 35, STATUS_INVALID_PARAMETER, 0},
        {"query, too small for the names", IOCTL_ZOV_PART_QUERY, true, 0, 40, STATUS_BUFFER_TOO_SMALL, 0},
        {"close, short output", IOCTL_ZOV_PART_CLOSE, true, 2048, 100, STATUS_BUFFER_TOO_SMALL, 0},
        {"version, mounted", IOCTL_ZOV_GET_VERSION, true, 0, 4, STATUS_SUCCESS, 4},
    };
    bool mounted = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.mounted && !mounted) {
            _MOUNT_INFORMATION mi = Rec();
            ASSERT_EQ(Mount(mi).status, STATUS_SUCCESS);
            ASSERT_EQ(+mi.result, 0u) << TextOf(mi);
            mounted = true;
        }
        // At least 16 bytes are allocated whatever the row says, so the length field written at
        // offset 8 fits even for the row that declares 15 bytes. The driver is told row.in, not
        // the buffer's size.
        std::vector<uint8_t> in(std::max(row.in, 16u), 0);
        // Bytes 00 10 00 00, low byte first, are 0x1000 = 4096, the count that the verify row
        // expects in info.
        if (row.code == IOCTL_DISK_VERIFY)
            std::memcpy(in.data() + 8, "\x00\x10\x00\x00", 4);  // length 4096
        // A whole valid record is supplied even where the row declares 35 bytes, so that row can
        // fail only on its declared length.
        if (row.code == IOCTL_ZOV_PART_OPEN) {
            _MOUNT_INFORMATION mi = Rec();
            in.assign(sizeof mi, 0);
            std::memcpy(in.data(), &mi, sizeof mi);
        }
        Reply r = Ioctl(0, row.code, in.data(), row.in, row.out);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.info, row.info);
    }
    // The answers' bytes.
    Reply geo = Ioctl(0, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, 24);
    DISK_GEOMETRY g;
    std::memcpy(&g, geo.out.data(), sizeof g);
    // 2 tracks of 32 sectors make a cylinder of 64, and 3207 / 64 gives 50. The geometry thus
    // describes 3200 sectors; the exact size comes from the length and partition answers below.
    EXPECT_EQ(+g.cylinders, int64_t(kSectors / 64));
    EXPECT_EQ(+g.media_type, 11u);
    EXPECT_EQ(+g.tracks_per_cylinder, 2u);
    EXPECT_EQ(+g.sectors_per_track, 32u);
    EXPECT_EQ(+g.bytes_per_sector, 512u);
    PARTITION_INFORMATION pi;
    std::memcpy(&pi, Ioctl(1, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, 32).out.data(), sizeof pi);
    // The partition is presented as if one 512-byte sector lay before it, which is why the offset
    // is 512 and the hidden sector count 1. The extended form below must agree.
    EXPECT_EQ(+pi.starting_offset, 512);
    EXPECT_EQ(uint64_t(pi.partition_length), bytes);
    EXPECT_EQ(+pi.hidden_sectors, 1u);
    EXPECT_EQ(+pi.partition_number, 1u);
    EXPECT_EQ(+pi.partition_type, 0x83);
    EXPECT_EQ(+pi.recognized_partition, 1);
    PARTITION_INFORMATION_EX pe;
    std::memcpy(&pe, Ioctl(1, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, 144).out.data(), sizeof pe);
    // Style 0 is MBR, so the mbr fields are the ones that carry meaning in this answer.
    EXPECT_EQ(+pe.partition_style, 0u);
    EXPECT_EQ(uint64_t(pe.partition_length), bytes);
    EXPECT_EQ(+pe.mbr_partition_type, 0x83);
    EXPECT_EQ(+pe.mbr_hidden_sectors, 1u);
    int64_t len = 0;
    std::memcpy(&len, Ioctl(0, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, 8).out.data(), 8);
    EXPECT_EQ(uint64_t(len), bytes);
    // The query returns letter, folder and base name of the mount.
    Reply q = Ioctl(0, IOCTL_ZOV_PART_QUERY, nullptr, 0, 2048);
    ASSERT_EQ(q.status, STATUS_SUCCESS);
    _MOUNT_INFORMATION want = Rec(), got{};
    // A query reports only the head and the two names as info, although 2048 bytes were offered;
    // the unmount further down reports the full 2048.
    EXPECT_EQ(q.info, kMountInfoHead + want.folder_bytes + want.base_bytes);
    std::memcpy(&got, q.out.data(), q.out.size());
    EXPECT_EQ(+got.drive_letter, u'Q');
    // The base name follows the folder directly in data, so one comparison over the summed lengths
    // covers both.
    EXPECT_EQ(std::memcmp(got.data, want.data, want.folder_bytes + want.base_bytes), 0);
    uint32_t count = 0;
    std::memcpy(&count, Ioctl(0, IOCTL_ZOV_GET_MOUNT_COUNT, nullptr, 0, 4).out.data(), 4);
    EXPECT_EQ(count, 1u);
    Reply u = Unmount();
    EXPECT_EQ(u.status, STATUS_SUCCESS);
    EXPECT_EQ(u.info, 2048u);
    std::memcpy(&count, Ioctl(0, IOCTL_ZOV_GET_MOUNT_COUNT, nullptr, 0, 4).out.data(), 4);
    EXPECT_EQ(count, 0u);
    // The set is gone for queries as well, not only from the mount count.
    EXPECT_EQ(Ioctl(0, IOCTL_ZOV_PART_QUERY, nullptr, 0, 2048).status, STATUS_NO_MEDIA_IN_DEVICE);
}

TEST_F(MountDriver, BadRecordsAreRefusedBeforeAnyReply) {
    // The name lengths count bytes of two-byte characters, so odd ones are invalid. 2000 + 100 =
    // 2100 exceeds the 2048-byte record even without its head. 40 + 4 = 44 alone would fit in the
    // 60 bytes sent, so the last case shows that the head is counted too.
    struct Case {
        const char* what;
        uint16_t folder_bytes, base_bytes;
        uint32_t in;
    } cases[] = {
        {"odd folder length", 7, 4, 2048},
        {"odd base length", 8, 3, 2048},
        {"empty base name", 8, 0, 2048},
        {"names past the record", 2000, 100, 2048},
        {"input shorter than the names", 40, 4, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _MOUNT_INFORMATION mi = Rec();
        // Everything else in the record is valid, which leaves the lengths as the only ground for
        // refusal.
        mi.folder_bytes = c.folder_bytes;
        mi.base_bytes = c.base_bytes;
        Reply r = Ioctl(0, IOCTL_ZOV_PART_OPEN, &mi, c.in, 2048);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.info, 0u);
    }
}

// Unlike a malformed record, a well-formed one that cannot be mounted completes with
// STATUS_SUCCESS and a full record; the failure is told by result and its text. A caller that
// looks at the status alone would take it for a mount.
TEST_F(MountDriver, FailedMountsCarryAResultAndAText) {
    struct Case {
        const char* what;
        uint32_t signature;
        uint32_t inner_seq;
        std::string text;
    } cases[] = {
        {"signature 0", 0, 0, "get_mounting_part: signature is null"},
        {"unknown signature", 0x1234, 0, "no partition with signature"},
        {"no such snapshot", kSignature, 9, "get_mounting_part: !psnap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _MOUNT_INFORMATION mi = Rec(c.signature);
        // Only the third case changes this to a snapshot that the set lacks, with a good
        // signature, so that the signature is not what fails.
        mi.inner_seq = c.inner_seq;
        Reply r = Mount(mi);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.info, 2048u);
        EXPECT_EQ(+mi.result, 1u);
        EXPECT_NE(TextOf(mi).find(c.text), std::string::npos) << TextOf(mi);
        // A failed mount must leave the driver without media, which also lets the next case start
        // from the same state.
        EXPECT_EQ(MountedBytes(), 0u);
        EXPECT_EQ(Ioctl(0, IOCTL_ZOV_PART_QUERY, nullptr, 0, 2048).status, STATUS_NO_MEDIA_IN_DEVICE);
    }
    // A folder without volumes.
    _MOUNT_INFORMATION mi = Record("/no/such/folder/", "bk", snap_);
    // Here just a nonzero result and some text are required, not a particular code or wording.
    Mount(mi);
    EXPECT_NE(+mi.result, 0u);
    EXPECT_FALSE(TextOf(mi).empty());
}

// Both requests are sent before either is waited for, so the second can arrive while the first is
// still mounting. The first sent must win and the second must be refused, just as if the set were
// already mounted.
TEST_F(MountDriver, OfTwoMountRequestsInFlightOnlyOneMounts) {
    _MOUNT_INFORMATION mi = Rec();
    struct Pending {
        Irp irp;
        platform::win32::Event done{true, false};
    } a, b;
    for (Pending* p : {&a, &b}) {
        p->irp.major = IrpMajor::DeviceControl;
        p->irp.ioctl = IOCTL_ZOV_PART_OPEN;
        p->irp.input_length = p->irp.output_length = sizeof mi;
        p->irp.system_buffer.assign(sizeof mi, 0);
        // Each request owns a copy of the record, so the answer to one cannot overwrite the input
        // of the other.
        std::memcpy(p->irp.system_buffer.data(), &mi, sizeof mi);
        // The callback keeps a pointer to a or b on this stack, so both must complete before the
        // test returns; the two waits below see to that.
        p->irp.on_complete = [p](Irp&) { p->done.Set(); };
    }
    IoCallDriver(UnitDevice(0), a.irp);
    IoCallDriver(UnitDevice(0), b.irp);
    a.done.Wait();
    b.done.Wait();
    EXPECT_EQ(a.irp.status, STATUS_SUCCESS);
    EXPECT_EQ(b.irp.status, STATUS_INVALID_DEVICE_REQUEST);
    // The count confirms that the refused request neither mounted a second time nor undid the
    // first mount.
    uint32_t count = 0;
    std::memcpy(&count, Ioctl(0, IOCTL_ZOV_GET_MOUNT_COUNT, nullptr, 0, 4).out.data(), 4);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Unmount().status, STATUS_SUCCESS);
}

TEST_F(MountDriver, ReadsWritesAndOpenCounts) {
    std::vector<uint8_t> buf(4096);
    // Without media a read of 512 bytes fails while one of zero bytes succeeds, so the empty
    // length is answered without asking for media.
    EXPECT_EQ(Transfer(1, IrpMajor::Read, 0, 512, buf.data()).status, STATUS_NO_MEDIA_IN_DEVICE);
    EXPECT_EQ(Transfer(1, IrpMajor::Read, 0, 0, buf.data()).status, STATUS_SUCCESS);
    _MOUNT_INFORMATION mi = Rec();
    ASSERT_EQ(Mount(mi).status, STATUS_SUCCESS);
    ASSERT_EQ(+mi.result, 0u) << TextOf(mi);
    EXPECT_EQ(Transfer(1, IrpMajor::Read, 0, 0, buf.data()).status, STATUS_SUCCESS);

    // Stored sectors read back as written, unstored ones as zeros; an unaligned span crosses both.
    Reply r = Transfer(1, IrpMajor::Read, 299 * 512 + 100, 1024, buf.data());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.info, 1024u);
    uint8_t want[512];
    zovtest::Stamp(7)(299, want);
    // The read starts 100 bytes into sector 299, so 512 - 100 = 412 bytes are stored data. The
    // other 612 fall in sectors 300 and 301, which are not stored.
    EXPECT_EQ(std::memcmp(buf.data(), want + 100, 412), 0);
    EXPECT_TRUE(std::all_of(buf.begin() + 412, buf.begin() + 1024, [](uint8_t b) { return b == 0; }));
    // The span starts in the last sector and runs 512 bytes past the end. The driver refuses it
    // whole instead of returning the part that exists.
    EXPECT_EQ(Transfer(1, IrpMajor::Read, kSectors * 512 - 512, 1024, buf.data()).status,
              STATUS_INVALID_PARAMETER);

    // Sector 1000 starts the second stored run. Reading it before and after shows that the refused
    // write changed nothing, which the status alone would not prove.
    std::vector<uint8_t> before(512);
    ASSERT_EQ(Transfer(1, IrpMajor::Read, 1000 * 512, 512, before.data()).status, STATUS_SUCCESS);
    std::vector<uint8_t> junk(512, 0xEE);
    EXPECT_EQ(Transfer(1, IrpMajor::Write, 1000 * 512, 512, junk.data()).status,
              STATUS_MEDIA_WRITE_PROTECTED);
    std::vector<uint8_t> after(512);
    ASSERT_EQ(Transfer(1, IrpMajor::Read, 1000 * 512, 512, after.data()).status, STATUS_SUCCESS);
    EXPECT_EQ(before, after);

    // Open counts: unit 1 in the high half, the addressed unit in the low half, capped at 65535.
    auto open = [](uint32_t unit, int n, IrpMajor m) {
        for (int i = 0; i < n; ++i) {
            Irp irp;
            irp.major = m;
            IoCallDriverAndWait(UnitDevice(unit), irp);
        }
    };
    open(1, 3, IrpMajor::Create);
    open(0, 2, IrpMajor::Create);
    uint32_t counts = 0;
    std::memcpy(&counts, Ioctl(0, IOCTL_ZOV_GET_OPEN_COUNTS, nullptr, 0, 4).out.data(), 4);
    // Asked at unit 0, so its 2 opens fill the low half and unit 1's 3 the high half: 3 * 65536 +
    // 2 = 196610.
    EXPECT_EQ(counts, (3u << 16) | 2u);
    // Set directly instead of sending tens of thousands of creates. Both exceed 65535, so both
    // halves are capped to 0xFFFF; without the cap 90000 would spill into the upper half.
    UnitDevice(1)->reference_count = 70000;
    UnitDevice(0)->reference_count = 90000;
    std::memcpy(&counts, Ioctl(0, IOCTL_ZOV_GET_OPEN_COUNTS, nullptr, 0, 4).out.data(), 4);
    EXPECT_EQ(counts, 0xFFFFFFFFu);
    // The creates above had no matching closes, so the counts are put back by hand.
    UnitDevice(1)->reference_count = 0;
    UnitDevice(0)->reference_count = 0;
    EXPECT_EQ(Unmount().status, STATUS_SUCCESS);
    // With nothing mounted a write reports missing media, not write protection: the media check
    // comes first.
    EXPECT_EQ(Transfer(1, IrpMajor::Write, 0, 512, junk.data()).status, STATUS_NO_MEDIA_IN_DEVICE);
}

// Builds its own set instead of using the fixture's, because the frame list from WriteSnapshot is
// needed to find where a unit lies in the volume.
TEST_F(MountDriver, ACorruptUnitFailsItsReadAndIsReported) {
    TempDir d;
    zovtest::SnapPlan plan;
    plan.time = zovtest::Packed(2025, 1, 2, 3, 4);
    zovtest::DiskPlan disk;
    disk.total_sectors = 2048 + 4096;
    zovtest::PartPlan part;
    part.length = 2048;
    part.signature = kSignature;
    part.runs = {{0, 2048}};
    part.data = zovtest::Stamp(3);
    disk.parts.push_back(part);
    plan.disks.push_back(disk);
    zovtest::SetLayout lay = zovtest::WriteSnapshot(d.path, "bad", plan);
    const zovtest::FrameAt* f = nullptr;
    // Looks the unit up by its number, so the test does not depend on the order of the frames.
    for (const auto& fr : lay.frames)
        if (fr.unit == 1)
            f = &fr;
    ASSERT_NE(f, nullptr);
    // Damage the zlib stream of the second unit (sectors 256..511).
    zovtest::PatchByte(lay.vols[0].path, f->offset + f->length / 2, 0x5A);

    Snap s;
    s.time = plan.time;
    s.last_vol = 1;
    _MOUNT_INFORMATION mi = Record(d.Folder(), "bad", s);
    // The mount succeeds despite the damage, which comes to light only when the unit is read.
    ASSERT_EQ(Mount(mi).status, STATUS_SUCCESS);
    ASSERT_EQ(+mi.result, 0u) << TextOf(mi);
    std::vector<uint8_t> buf(512);
    // Sector 0 lies in unit 0, before the damage.
    EXPECT_EQ(Transfer(1, IrpMajor::Read, 0, 512, buf.data()).status, STATUS_SUCCESS);
    for (int attempt = 0; attempt < 2; ++attempt) {  // never cached as good data
        EXPECT_EQ(Transfer(1, IrpMajor::Read, 300 * 512, 512, buf.data()).status, STATUS_UNSUCCESSFUL);
    }
    // Besides failing the read, the driver raises its error flag and leaves a report that names
    // the place of the failure.
    EXPECT_EQ(drv::FirstErrorFlag(), 1);
    EXPECT_NE(platform::win32::ToUtf8(drv::LastReport()).find("mount_read"), std::string::npos);
    // Sector 600 belongs to the unit after the damaged one: a failed read spoils neither its
    // neighbours nor the mount.
    EXPECT_EQ(Transfer(1, IrpMajor::Read, 600 * 512, 512, buf.data()).status, STATUS_SUCCESS);
    EXPECT_EQ(Unmount().status, STATUS_SUCCESS);
}

TEST_F(MountDriver, ControlSocketChecksItsPeers) {
    TempDir d;
    const std::string path = d.path + "/ctl";
    ControlServer refuse;
    // This check turns every peer away, so Open must fail although the socket exists. Error 5 is
    // the Win32 access denied code, which tells a refusal from a missing device.
    ASSERT_TRUE(refuse.Start(path, UnitDevice(0), [](const ClientIdentity&) { return false; }));
    ControlHandle h;
    EXPECT_FALSE(h.Open(path));
    EXPECT_EQ(platform::win32::GetLastError(), 5u);
    // Stopped first because the next server listens on the same path.
    refuse.Stop();

    ControlServer server;
    const uid_t me = geteuid();
    ASSERT_TRUE(server.Start(path, UnitDevice(0), [me](const ClientIdentity& who) { return who.uid == me; }));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The socket file is open to owner and group only, a limit that comes on top of the peer
    // check.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_TRUE(h.Open(path));
    uint32_t v = 0, got = 0;
    ASSERT_TRUE(h.DeviceIoControl(IOCTL_ZOV_GET_VERSION, nullptr, 0, &v, 4, &got));
    EXPECT_EQ(v, 5000u);
    EXPECT_EQ(got, 4u);
    uint32_t counts = 0;
    ASSERT_TRUE(h.DeviceIoControl(IOCTL_ZOV_GET_OPEN_COUNTS, nullptr, 0, &counts, 4, &got));
    // No create was sent here by hand; the connection of h alone accounts for the one open of unit
    // 0, in the low half.
    EXPECT_EQ(counts & 0xFFFF, 1u) << "the connection is the open handle";
    _MOUNT_INFORMATION mi{};
    NTSTATUS status = 0;
    // A failed request returns false and hands over the driver's own status through the last
    // argument, so the cause survives the trip over the socket.
    EXPECT_FALSE(h.DeviceIoControl(IOCTL_ZOV_PART_QUERY, nullptr, 0, &mi, 2048, &got, &status));
    EXPECT_EQ(status, STATUS_NO_MEDIA_IN_DEVICE);
    mi = Rec();
    ASSERT_TRUE(h.DeviceIoControl(IOCTL_ZOV_PART_OPEN, &mi, 2048, &mi, 2048, &got));
    EXPECT_EQ(got, 2048u);
    EXPECT_EQ(+mi.result, 0u) << TextOf(mi);
    ASSERT_TRUE(h.DeviceIoControl(IOCTL_ZOV_PART_CLOSE, &mi, 2048, &mi, 2048, &got));
    // The client closes its connection before the server is stopped.
    h.Close();
    server.Stop();
}

}  // namespace
