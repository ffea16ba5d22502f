// Disc media status through the MMC executor: a fake device answering with recorded bytes for a blank
// CD-R, a used CD-RW, a DVD+RW and no medium; the capacity rules; the "cdrecord -atip" fallback; the
// display texts; the tray cycle; the matching of scanned devices to device nodes.
#include "cdrecord_fixture.h"

#include <gtest/gtest.h>

#include "../src/cdrecord_internal.h"
#include "platform/win32/error.h"
#include "zovpub/startup_testing.h"

// Runs the disc status query against fake drives that answer each SCSI opcode from recorded or
// built bytes, and against a scripted wodim for the path taken when those answers give no result.
// The fixture scans the bus, matches the devices to fake nodes and selects the first one, so each
// test starts with drive R selected. The backend pointer, the sleep hook, the selection and the
// disc status live outside the fixture object, so a test has to reset what an earlier step left
// there. Waits are counted instead of slept, which lets the retry rules be checked exactly.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace cdtest;
using Args = std::vector<std::string>;

namespace {

class CdMedia : public ::testing::Test {
protected:
    // The drives, the backend and the sleep hook have to be in place before the probe, because the
    // probe is what ties scanned devices to drive letters and nodes.
    void SetUp() override {
        char tmpl[] = "/tmp/zovcdm.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fake_ = std::make_unique<FakeWodim>(dir_ + "/fake");
        SetTool(u"Cdrecord", fake_->Path());
        FakeDrive r;
        r.node = "/dev/fake-sr0";
        r.letter = u'R';
        r.inquiry = Inquiry("HL-DT-ST", "DVDRAM GH22NS50", "TN01");
        FakeDrive s;
        s.node = "/dev/fake-sr1";
        // Address 5,5,5 appears in no scan line, so this drive can be matched by its inquiry
        // strings alone.
        s.host = s.target = s.lun = 5;
        s.letter = u'S';
        s.inquiry = Inquiry("LITE-ON", "DVD SOHD-16P9S", "FS0B");
        FakeDrive t;
        t.node = "/dev/fake-sr2";
        t.host = t.target = t.lun = 9;
        t.letter = u'T';
        // Same vendor, product and revision as drive R, but at another address. The extra scan
        // line below differs from it in the revision alone, by one missing character.
        t.inquiry = Inquiry("HL-DT-ST", "DVDRAM GH22NS50", "TN01");
        backend_.drives = {r, s, t};
        zovcd::SetMmcBackend(&backend_);
        // Replaces the real wait: each call must ask for 500 ms and adds one to the counter, so
        // six calls stand for a three-second pause.
        zovcd::SetSleepForTesting([this](DWORD ms) {
            sleeps_ += 1;
            EXPECT_EQ(ms, 500u);
        });
        // The scan adds a device of a shorter revision than drive T's: it must not match T.
        fake_->ReplyText("scanbus",
                         ReadText(Data("form_scanbus_devices.txt")) +
                             "\t2,0,0\t200) 'HL-DT-ST' 'DVDRAM GH22NS50 ' 'TN0' Removable CD-ROM\n");
        // This reply is keyed by the address 0,0,0, the device that is selected further down.
        fake_->Reply("prcap.0,0,0", "form_prcap_writer.txt");
        fake_->Reply("checkdrive", "form_checkdrive_writer.txt");
        Notify2 n;
        ASSERT_TRUE(ZovProbeRecorder(&n));
        WCHAR letter = 0;
        ASSERT_TRUE(ZovSelectRecorder(0, letter));
        EXPECT_EQ(letter, u'R');
    }
    void TearDown() override {
        // The registered backend and the hook both point into this fixture object, so they are
        // taken out before it is destroyed.
        zovcd::SetMmcBackend(nullptr);
        zovcd::SetSleepForTesting({});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Relies on the order in which SetUp fills the drive list: index 0 is the drive with letter R.
    FakeDrive& R() { return backend_.drives[0]; }

    std::string dir_;
    std::unique_ptr<FakeWodim> fake_;
    FakeBackend backend_;
    int sleeps_ = 0;
};

// Joins the two output strings with " | " so that one comparison covers the disc text and the
// state text together.
std::string Text(WCHAR letter) {
    WString text, state;
    ZovGetDiscText(letter, text, state);
    return platform::win32::ToUtf8(text) + " | " + platform::win32::ToUtf8(state);
}

}  // namespace

TEST_F(CdMedia, DevicesMatchByAddressThenByWholeIdentity) {
    // Four devices come from the transcript and the fifth from the line added in SetUp.
    ASSERT_EQ(ZovGetDeviceCount(), 5u);
    EXPECT_EQ(g_DeviceManager.Node(0), "/dev/fake-sr0");  // by address 0,0,0
    EXPECT_EQ(g_DeviceManager.Device(3).letter, u'S');    // by identity: the address 1,0,0 is nobody's
    EXPECT_EQ(g_DeviceManager.Node(3), "/dev/fake-sr1");
    EXPECT_EQ(g_DeviceManager.Device(4).letter, u'?');  // 'TN0' is not drive T's 'TN01'
    EXPECT_EQ(g_DeviceManager.Node(4), "");
    EXPECT_EQ(g_DeviceManager.Device(1).letter, 0);  // a disk gets no letter
}

TEST_F(CdMedia, RecordedMediaGiveTheStatusTableAndItsTexts) {
    // One row holds the recorded answers to load and what each public call must then return. An
    // unknown medium is still expected as writable and DVD, as in the profile table further down.
    struct Case {
        const char* file;
        BOOL result;
        const char16_t* name;
        BOOL known, writable, dvd, blank, erasable;
        ULONGLONG capacity;
        BOOL ready;
        const char* text;
    } cases[] = {
        {"mmc_cdr_blank.txt", TRUE, u"CD-R", 1, 1, 0, 1, 0, 359846ull * 2048, TRUE,
         "R: Blank Writable CD-R | Media is blank"},
        {"mmc_cdrw_used.txt", TRUE, u"CD-RW", 1, 1, 0, 0, 1, 147296ull * 2048, FALSE,
         "R: Non-Blank Writable CD-RW | Media is not blank"},
        {"mmc_dvdplusrw.txt", TRUE, u"DVD+RW", 1, 1, 1, 0, 1, 2295104ull * 2048, FALSE,
         "R: Non-Blank Writable DVD+RW | Media is not blank"},
        // No profile: five tries, then wodim, which finds no disk either.
        {"mmc_no_medium.txt", FALSE, u"UNKNOWN", 0, 1, 1, 0, 0, 0, FALSE, "R: Empty | No media present"},
    };
    // Used by the last row alone, since the others get their result from the drive. The tool then
    // exits with 255 and names no disk.
    fake_->Reply("atip", "form_atip_nodisk.txt", 255);
    for (const auto& c : cases) {
        // Answers are stored per opcode, so one left from the previous row would reply to a
        // command the next recording does not cover.
        R().answers.clear();
        R().commands.clear();
        LoadAnswers(R(), c.file);
        sleeps_ = 0;
        // Drops the recorded runs, so the five counted below belong to this row.
        fake_->Forget("atip");
        Notify2 n;
        EXPECT_EQ(ZovGetRecorderInfo(&n), c.result) << c.file;
        CD_DISC_STATUS s = zovcd::GetDiscStatus();
        EXPECT_EQ(s.mediaName, c.name) << c.file;
        EXPECT_EQ(s.known, c.known) << c.file;
        EXPECT_EQ(s.writable, c.writable) << c.file;
        EXPECT_EQ(s.dvd, c.dvd) << c.file;
        EXPECT_EQ(s.blank, c.blank) << c.file;
        EXPECT_EQ(s.erasable, c.erasable) << c.file;
        EXPECT_EQ(s.capacity, c.capacity) << c.file;
        EXPECT_EQ(ZovIsDiscReady(), c.ready) << c.file;
        // Starts at 1 so that the 0 expected without a medium shows that the call wrote the value.
        ULONGLONG capacity = 1;
        BOOL blank = 2, erasable = 2;
        // The return value is the DVD flag and no sign of success: the row without a medium
        // expects TRUE here while ZovGetRecorderInfo returns FALSE.
        EXPECT_EQ(ZovGetDiscInfo(capacity, blank, erasable), c.dvd) << c.file;
        EXPECT_EQ(capacity, c.capacity);
        EXPECT_EQ(Text(u'R'), c.text) << c.file;
        EXPECT_EQ(Text(u'X').substr(0, 3), "X: ");  // the caller's letter
        if (c.result) {
            // A result on the first try must not wait at all.
            EXPECT_EQ(sleeps_, 0) << c.file;
        } else {
            EXPECT_EQ(sleeps_, 60) << c.file;  // 5 + 5 tries, each wait six half-seconds
            // Each of the five fallback tries starts the tool once, with the address of the
            // selected device.
            EXPECT_EQ(fake_->Runs("atip"), std::vector<Args>(5, Args{"-atip", "dev=0,0,0"}));
        }
    }
    // The commands of the last DVD+RW-like query: GET CONFIGURATION (8), READ DISC INFORMATION (2048),
    // GET CONFIGURATION again, READ FORMAT CAPACITIES (4, then list + 4), READ CAPACITY.
    R().answers.clear();
    // The direct call below makes a single pass without retries, so the cleared lists end up
    // holding exactly one query.
    R().commands.clear();
    R().lengths.clear();
    LoadAnswers(R(), "mmc_dvdplusrw.txt");
    ASSERT_TRUE(zovcd::QueryMediaScsi());
    std::vector<BYTE> ops;
    for (const auto& cdb : R().commands) ops.push_back(cdb[0]);
    EXPECT_EQ(ops, (std::vector<BYTE>{0x46, 0x51, 0x46, 0x23, 0x23, 0x25}));
    // The fifth length is 20 = 4 header bytes + 16 bytes of list, that is two descriptors of 8
    // bytes. The 4-byte read before it is what tells the list length.
    EXPECT_EQ(R().lengths, (std::vector<DWORD>{8, 2048, 8, 4, 20, 8}));
    EXPECT_EQ(R().commands[0], Hex("46 00 00 00 00 00 00 00 08 00"));
    EXPECT_EQ(R().commands[1], Hex("51 00 00 00 00 00 00 08 00 00"));
    // Bytes 7 and 8 carry the allocation length, high byte first: 00 14 is 20, just as 08 00 in
    // the second command is 2048.
    EXPECT_EQ(R().commands[4], Hex("23 00 00 00 00 00 00 00 14 00"));
}

TEST_F(CdMedia, CapacityRules) {
    // Base: a closed CD-R; READ TRACK INFORMATION and READ CAPACITY refused unless a case gives them.
    const std::string discClosed =
        "00 20 0E 01 01 01 01 00 00 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF";
    // Differs from the closed disc in the third byte. Its low two bits are the disc status: 0 is
    // blank, while 0E ends in binary 10, a complete disc.
    const std::string discBlank =
        "00 20 00 01 01 01 01 00 00 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF";
    // Builds one 8-byte capacity descriptor as hex text: block count in four bytes, type, block
    // length in three, high byte first. desc(100, 1, 2048) gives " 00 00 00 64 01 00 08 00"; the
    // leading space lets descriptors be appended to each other.
    auto desc = [](DWORD blocks, BYTE type, DWORD blockLength) {
        char b[64];
        std::snprintf(b, sizeof b, " %02X %02X %02X %02X %02X %02X %02X %02X", blocks >> 24,
                      (blocks >> 16) & 0xff, (blocks >> 8) & 0xff, blocks & 0xff, type, blockLength >> 16,
                      (blockLength >> 8) & 0xff, blockLength & 0xff);
        return std::string(b);
    };
    // F8 is 248 = 31 * 8, the longest list used here. With one block in each descriptor the
    // expected 31 * 2048 shows that counted descriptors are added up.
    std::string many = "00 00 00 F8";
    for (int i = 0; i < 31; ++i) many += desc(1, 1, 2048);
    // A single entry in lengths means the query stopped after the 4-byte header: a list of 0
    // bytes, or of 12, which is no multiple of 8. Otherwise the second read asks for the list
    // length + 4.
    struct Case {
        const char* what;
        DWORD profile;
        std::string disc, rfc;
        BOOL result;
        ULONGLONG capacity;
        std::vector<DWORD> lengths;  // of the READ FORMAT CAPACITIES commands
    } cases[] = {
        {"one unformatted 2048-byte descriptor",
         0x09,
         discClosed,
         "00 00 00 08" + desc(100, 1, 2048),
         TRUE,
         204800,
         {4, 12}},
        {"only byte 4 == 1 and 2048 bytes count",
         0x09,
         discClosed,
         "00 00 00 18" + desc(100, 1, 2048) + desc(50, 1, 2352) + desc(70, 2, 2048),
         TRUE,
         204800,
         {4, 28}},
        {"list length 0", 0x09, discClosed, "00 00 00 00", FALSE, 0, {4}},
        {"list length 12", 0x09, discClosed, "00 00 00 0C" + desc(100, 1, 2048), FALSE, 0, {4}},
        {"list length 248", 0x09, discClosed, many, TRUE, 31 * 2048, {4, 252}},
        {"no medium", 0x09, discClosed, "00 00 00 08" + desc(100, 3, 2048), FALSE, 0, {4, 12}},
        {"blank CD-R without a counted descriptor",
         0x09,
         discBlank,
         "00 00 00 08" + desc(100, 2, 2352),
         TRUE,
         CD_DEFAULT_CD_CAPACITY,
         {4, 12}},
        {"blank DVD+R",
         0x1B,
         discBlank,
         "00 00 00 08" + desc(2295104, 1, 2048),
         TRUE,
         2295104ull * 2048,
         {4, 12}},
        {"small blank DVD+R",
         0x1B,
         discBlank,
         "00 00 00 08" + desc(1000, 1, 2048),
         TRUE,
         CD_DEFAULT_DVD_CAPACITY,
         {4, 12}},
        {"non-blank DVD+R lists what it has",
         0x1B,
         discClosed,
         "00 00 00 08" + desc(1000, 1, 2048),
         TRUE,
         1000 * 2048,
         {4, 12}},
    };
    for (const auto& c : cases) {
        FakeDrive& d = R();
        d.answers.clear();
        d.commands.clear();
        d.lengths.clear();
        // The 8-byte GET CONFIGURATION header holds the current profile in its last two bytes, so
        // 0x1B becomes 00 1B.
        d.answers[0x46].data = {0, 0, 0, 0x3C, 0, 0, BYTE(c.profile >> 8), BYTE(c.profile)};
        d.answers[0x51].data = Hex(c.disc);
        d.answers[0x23].data = Hex(c.rfc);
        // Without the reset the "known" flag of the previous row would satisfy the last check of
        // this one.
        zovcd::ResetDiscStatus();
        EXPECT_EQ(zovcd::QueryMediaScsi(), c.result) << c.what;
        // A failed query promises no capacity, so the value is compared for successful rows alone.
        if (c.result) {
            EXPECT_EQ(zovcd::GetDiscStatus().capacity, c.capacity) << c.what;
        }
        std::vector<DWORD> rfc;
        // commands and lengths grow together, so the same index gives the transfer length of a
        // command.
        for (size_t i = 0; i < d.commands.size(); ++i)
            if (d.commands[i][0] == 0x23)
                rfc.push_back(d.lengths[i]);
        EXPECT_EQ(rfc, c.lengths) << c.what;
        EXPECT_TRUE(zovcd::GetDiscStatus().known) << c.what;  // the profile was read
    }
    // A try that read the profile and failed later leaves it known: when wodim reaches no drive, the
    // query gives that profile with the default capacity of its class.
    SetTool(u"Cdrecord", "/nonexistent/wodim");
    // An empty list makes each MMC try fail after the profile was read. The 0x46 answer is still
    // that of the last row, 0x1B, hence DVD+R below.
    R().answers[0x23].data = Hex("00 00 00 00");
    Notify2 n;
    EXPECT_TRUE(ZovGetRecorderInfo(&n));
    EXPECT_EQ(zovcd::GetDiscStatus().mediaName, u"DVD+R");
    EXPECT_EQ(zovcd::GetDiscStatus().capacity, CD_DEFAULT_DVD_CAPACITY);
}

TEST_F(CdMedia, Profiles) {
    struct Case {
        DWORD profile;
        const char16_t* name;
        BOOL known, writable, dvd;
    } cases[] = {
        {0x08, u"CD-ROM", 1, 0, 0},   {0x09, u"CD-R", 1, 1, 0},
        {0x10, u"DVD-ROM", 1, 0, 1},  {0x15, u"DVD-R DL", 1, 1, 1},
        {0x16, u"DVD-R DL", 1, 1, 1}, {0x13, u"DVD-RW RESTRICTEDOVERWRITE", 1, 1, 1},
        {0x43, u"BD-RE", 1, 1, 1},    {0x50, u"HD DVD-ROM", 1, 0, 1},
        {0x60, u"UNKNOWN", 0, 1, 1},  {0x00, u"UNKNOWN", 0, 1, 1},
    };
    // Profiles 0x60 and 0x00 are not in the table: the name is UNKNOWN and known is 0, yet
    // writable and dvd are set.
    for (const auto& c : cases) {
        CD_DISC_STATUS s;
        zovcd::SetMediaFromProfile(s, c.profile);
        EXPECT_EQ(s.mediaName, c.name);
        EXPECT_EQ(s.known, c.known) << c.profile;
        EXPECT_EQ(s.writable, c.writable) << c.profile;
        EXPECT_EQ(s.dvd, c.dvd) << c.profile;
    }
}

TEST_F(CdMedia, WodimAtipWhereTheDeviceCannotBeOpened) {
    // No MMC command can be sent now, so the query uses up its five tries, 5 * 6 = 30 waits,
    // before the first wodim run gives the answer.
    backend_.refuseOpen = true;
    fake_->Reply("atip", "form_atip_cdrw.txt");
    Notify2 n;
    EXPECT_TRUE(ZovGetRecorderInfo(&n));
    CD_DISC_STATUS s = zovcd::GetDiscStatus();
    EXPECT_EQ(s.mediaName, u"CD-RW");
    EXPECT_TRUE(s.known);
    EXPECT_TRUE(s.erasable);
    EXPECT_FALSE(s.blank);  // the ATIP does not tell
    EXPECT_EQ(s.capacity, 359849ull * 2048);
    EXPECT_EQ(sleeps_, 30);
    EXPECT_EQ(Text(u'R'), "R: Non-Blank Writable CD-RW | Media is not blank");

    fake_->Reply("atip", "form_atip_cdr.txt");
    EXPECT_TRUE(ZovGetRecorderInfo(&n));
    // The previous query left erasable set; the CD-R result has to clear it.
    EXPECT_FALSE(zovcd::GetDiscStatus().erasable);

    // The real wodim reaches no drive here: what the earlier tries found stands (nothing).
    SetTool(u"Cdrecord", "");
    sleeps_ = 0;
    EXPECT_FALSE(ZovGetRecorderInfo(&n));
    // Both rounds fail: five MMC tries and five wodim tries with six waits each.
    EXPECT_EQ(sleeps_, 60);
    EXPECT_EQ(Text(u'R'), "R: Empty | No media present");
    SetTool(u"Cdrecord", fake_->Path());

    // Cancelled while waiting between tries.
    Notify2 cancel;
    cancel.cancelAfter = 2;
    sleeps_ = 0;
    EXPECT_FALSE(ZovGetRecorderInfo(&cancel));
    // Two waits are fewer than the six of one pause, so the cancel is noticed inside the pause and
    // not just between tries.
    EXPECT_EQ(sleeps_, 2);
    // The fake tool would still report a CD-R, so a completed query would return TRUE. The FALSE
    // comes from the missing notifier.
    EXPECT_FALSE(ZovGetRecorderInfo(nullptr));
}

TEST_F(CdMedia, TextsWithoutASelectionAndTheTrayCycle) {
    LoadAnswers(R(), "mmc_cdr_blank.txt");
    Notify2 n;
    ASSERT_TRUE(ZovGetRecorderInfo(&n));
    EXPECT_TRUE(ZovIsDiscReady());
    // Drops the selection while the status of the blank disc is still stored; the texts and the
    // ready flag must follow the selection.
    zovcd::SetSelectedIndex(CD_NO_RECORDER);
    EXPECT_EQ(Text(u'R'), "R: Empty | Unable to open recorder for exclusive access");
    EXPECT_FALSE(ZovIsDiscReady());
    ZovStartStopUnit();  // nothing selected: nothing sent
    // These are the commands of the media query above. They are cleared so that the next call can
    // be seen to send nothing.
    EXPECT_TRUE(R().commands.size() > 0);
    R().commands.clear();
    ZovStartStopUnit();
    EXPECT_TRUE(R().commands.empty());

    WCHAR letter = 0;
    ASSERT_TRUE(ZovSelectRecorder(0, letter));
    ZovStartStopUnit();
    // Byte 4 of START STOP UNIT is 02 to eject and 03 to load, so one cycle opens the tray and
    // closes it again.
    EXPECT_EQ(R().commands,
              (std::vector<std::vector<BYTE>>{Hex("1B 00 00 00 02 00"), Hex("1B 00 00 00 03 00")}));
    // An eject refused with "no medium, tray open" is sent again as a load.
    R().commands.clear();
    R().failEjectWithNoMedium = 1;
    ZovStartStopUnit();
    // Three commands: the refused eject, its repeat as a load, and then the load that belongs to
    // the cycle itself.
    EXPECT_EQ(R().commands,
              (std::vector<std::vector<BYTE>>{Hex("1B 00 00 00 02 00"), Hex("1B 00 00 00 03 00"),
                                              Hex("1B 00 00 00 03 00")}));
}
