// The line parsers of CCore and CDeviceManager fed with transcripts of wodim and genisoimage, played
// through the console pipe so that lines are cut where the pipe cuts them (CR, LF, backspace), and the
// command builders.
#include "cdrecord_fixture.h"

#include <gtest/gtest.h>

#include "platform/win32/error.h"
#include "platform/win32/format.h"
#include "zovpub/startup_testing.h"

// Checks how tool output becomes progress, reports and a device table, and how parameter
// structures become argument lists. Text reaches the parsers in two ways: FlushOutput hands over
// one finished line, while the play helpers run a process whose output passes through the pipe and
// whose exit code counts too. For CCore, BeginOperation comes first, as it sets the kind of
// operation, the sink and a fresh result; the sink then records what the parser tells it. For
// CDeviceManager the scan mode picks the line format and the current index picks the device that
// is filled. The builders need no process and are compared argument by argument.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace cdtest;
using Reports = std::vector<cdtest::Report>;
using Args = std::vector<std::string>;

namespace {

// Plays a transcript as a tool's output; the result is the operation's.
BOOL Play(CCore& core, const std::string& transcript, int exitCode = 0) {
    // With sh -c the first argument after the script becomes $0 and the next $1, so the transcript
    // path and the exit code arrive as data and need no quoting. The exit code is the given one,
    // whatever cat returned.
    return core.RunAndWait(
        "/bin/sh", {"/bin/sh", "-c", "cat \"$0\"; exit $1", Data(transcript), std::to_string(exitCode)});
}

// Returns void because a fatal gtest assertion can be used in no other kind of function. The tests
// read the table straight after it, so the launch must have handed over the whole output by then.
void PlayScan(CDeviceManager& m, const std::string& transcript) {
    ASSERT_TRUE(m.Launch("/bin/cat", {"/bin/cat", Data(transcript)}, TRUE));
}

// Two different tool messages, "Cannot load media." and "No disk / Wrong disk!", lead to this
// text.
constexpr const char* kNoMedia = "Unable to load drive media. Please insert a valid disc into the drive.";

}  // namespace

TEST(CdCore, BurnOf700MiBReportsTrackProgressAndTheCountdown) {
    CCore core;
    CdSink sink;
    core.BeginOperation(CD_OP_BURN, &sink);
    // The sizes are in MiB and are the base of the percentages: with 700 as the total, 175 MiB
    // written is 25.
    core.SetTrackSizes({700});
    EXPECT_TRUE(Play(core, "form_burn_cdr_700.txt"));
    EXPECT_EQ(sink.countdowns, 1);
    EXPECT_EQ(sink.progressAtCountdown, 0u);  // nothing before the countdown ended
    // The "0 of 700" line right after "Starting new track" is passed over.
    EXPECT_EQ(sink.progress, (std::vector<DWORD>{0, 25, 50, 75, 99, 100}));
    EXPECT_EQ(sink.seconds, 0u);
    // State 0 means that no countdown or track is being followed any more. The index 1 below shows
    // that the parser has moved past the single track.
    EXPECT_EQ(core.ParseState(), 0);
    EXPECT_EQ(core.TrackIndex(), 1);
    EXPECT_EQ(core.FinishedMiB(), 700u);
    EXPECT_TRUE(sink.reports.empty());
    // The notifier is asked about a cancel once for the whole run, not once for each progress
    // line.
    EXPECT_EQ(sink.cancelAsked, 1);

    // A later track line changes no counter.
    core.FlushOutput("Track 01:  700 of  700 MB written (fifo 100%) [buf  99%]  16.0x.");
    EXPECT_EQ(core.FinishedMiB(), 700u);
    EXPECT_EQ(core.TrackIndex(), 1);
}

TEST(CdCore, WriteErrorAndExitCodesDecideTheResult) {
    CCore core;
    CdSink sink;
    core.BeginOperation(CD_OP_BURN, &sink);
    core.SetTrackSizes({700});
    // Both the message table and exit code 255 fail this run, but the expected list holds one
    // report: the known error is not followed by a second one about the exit code.
    EXPECT_FALSE(Play(core, "form_burn_write_error.txt", 255));
    // 17 is a truncated percentage; 119 of 700 MiB, for example, gives it.
    EXPECT_EQ(sink.progress, (std::vector<DWORD>{17}));
    EXPECT_EQ(sink.reports,
              (Reports{{256, "A write error occurred. Please see program log for more details."}}));

    // The real wodim without a device prints no line of the tables: its exit code alone fails it.
    for (const char* t : {"real_burn_nodev.txt", "real_blank_nodev.txt", "real_bad_option.txt"}) {
        CdSink s;
        // The core still carries the failure of the previous run; beginning an operation has to
        // clear it, or the run with exit code 0 below could not succeed.
        core.BeginOperation(CD_OP_BURN, &s);
        core.SetTrackSizes({1});
        EXPECT_FALSE(Play(core, t, 255)) << t;
        // The name in the report is that of the program started, here the shell that plays the
        // transcript.
        EXPECT_EQ(s.reports, (Reports{{256, "sh failed with exit code 255."}})) << t;
        // The same output with exit code 0 is a success: only the tables and the code decide.
        CdSink ok;
        core.BeginOperation(CD_OP_BURN, &ok);
        EXPECT_TRUE(Play(core, t, 0)) << t;
    }

    // The notifier's cancel answer fails a run that went well.
    CdSink cancel;
    // The same transcript with exit code 0 returned TRUE in the test above, so the FALSE here
    // comes from the sink's answer alone.
    cancel.cancel = TRUE;
    core.BeginOperation(CD_OP_BURN, &cancel);
    core.SetTrackSizes({700});
    EXPECT_FALSE(Play(core, "form_burn_cdr_700.txt"));
}

TEST(CdCore, ToolMessagesWithEveryPrefix) {
    // One row is a message without its prefix, the reports expected from it, and whether it fails
    // the operation. In these rows code 256 goes with a failed operation, while 257 and 258 leave
    // the result as it was. An empty list means the message is passed over.
    struct Row {
        const char* message;
        Reports reports;
        bool clears;
    } rows[] = {
        {"Cannot load media.", {{256, kNoMedia}}, true},
        {"Cannot blank disk, aborting.", {{256, "Couldn't erase disc using the selected method."}}, true},
        {"Some drives do not support all blank types.",
         {{258, "Some recorders does not support all erase modes."}},
         false},
        {"Try again with wodim blank=all.", {{258, "You can try the erase entire disc method."}}, false},
        {"No disk / Wrong disk!", {{256, kNoMedia}}, true},
        {"Inappropriate audio coding in 'my song.wav'.",
         {{256, "Inappropriate audio coding in file:'my song.wav'."}},
         true},
        {"Unsupported sector size 2352 for data", {{256, "Unsupported sector size of 2352 bytes."}}, true},
        {"Unsupported sector size", {{256, "Unsupported sector size of 0 bytes."}}, true},
        {"Unsupported track type", {}, false},
        {"A write error occured.",
         {{256, "A write error occurred. Please see program log for more details."}},
         true},
        {"Cannot open new session.", {{256, "Could not open a new session."}}, true},
        {"WARNING: Data may not fit on current disk.",
         {{257, "The data may not fit on the current disc."}},
         false},
        {"WARNING: Some drives don't like fixation in dummy mode.", {}, false},
        {"Could not write Lead-in.", {{256, "A write error occurred. Failed to write lead-in."}}, true},
        {"Cannot init drive.", {{256, "Failed to initialize the recorder."}}, true},
        {"DVD+RW has no -dummy mode.", {{256, "DVD+RW discs can not be written in simulation mode."}}, true},
        {"fifo had 11562 puts and 11562 gets.", {}, false},
    };
    // The prefix may be a bare name or a full path, also one with a space in it. The message must
    // be recognised the same way after each of them.
    for (const char* prefix :
         {"wodim: ", "/usr/bin/wodim: ", "cdrecord: ", "/cygdrive/c/Program Files/Zov/cdrecord: "}) {
        for (const auto& row : rows) {
            // A new core for each row, since a result once cleared stays cleared for the rest of
            // the operation.
            CCore core;
            CdSink sink;
            core.BeginOperation(CD_OP_BURN, &sink);
            core.FlushOutput((std::string(prefix) + row.message).c_str());
            EXPECT_EQ(sink.reports, row.reports) << prefix << row.message;
            // A burn starts out as succeeded and loses that on an error, so a row that clears
            // nothing must still read as success.
            EXPECT_EQ(core.Succeeded(), !row.clears) << prefix << row.message;
        }
    }

    // The path with %s%n must come out unchanged, which means text from the tool is handled as
    // data and not as a format string. A line cut off before the path and the numbers gives an
    // empty path and zeros.
    struct IsoRow {
        const char* line;
        Reports reports;
        bool clears;
    } iso[] = {
        {"genisoimage: No such file or directory. Invalid node - '/tmp/no such'.",
         {{256, "Unable to locate the file:'/tmp/no such'."}},
         true},
        {"mkisofs: No such file or directory. Unable to open pathname list /tmp/l.",
         {{256, "Unable to locate the file:Unable to open pathname list /tmp/l."}},
         true},
        {"/usr/bin/genisoimage: Directories too deep for '/a/%s%n/b' (9) max is 8.",
         {{256, "The directory structure is too deep for '/a/%s%n/b' (9), maximum allowed depth is 8."}},
         true},
        // With Rock Ridge the tool goes on and the image is good: a warning only.
        {"genisoimage: Directories too deep for '/a/b' (9) max is 8; ignored - continuing.",
         {{257, "The directory structure is too deep for '/a/b' (9), maximum allowed depth is 8."}},
         false},
        {"genisoimage: Directories too deep",
         {{256, "The directory structure is too deep for '' (0), maximum allowed depth is 0."}},
         true},
        {"Size of boot image is 4 sectors -> genisoimage: Cannot open new session.", {}, false},
        {"Size of boot image is 4 sectors -> No emulation", {}, false},
        {"Total translation table size: 2048", {}, false},
        // Neither tool: the line goes on to the parse states.
        {"/cygdrive/c/x/other: No disk", {}, false},
    };
    for (const auto& row : iso) {
        CCore core;
        CdSink sink;
        core.BeginOperation(CD_OP_ISO, &sink);
        core.FlushOutput(row.line);
        EXPECT_EQ(sink.reports, row.reports) << row.line;
        // The result follows the report here as well: the "ignored - continuing" line has the same
        // text as the error but code 257, and it leaves the operation successful.
        EXPECT_EQ(core.Succeeded(), !row.clears) << row.line;
    }
}

TEST(CdCore, CountdownFrom29) {
    CCore core;
    CdSink sink;
    core.BeginOperation(CD_OP_BURN, &sink);
    core.FlushOutput("Last chance to quit, starting real write in   29 seconds.");
    // State 1 is the countdown: the next lines are read as ticks until it ends.
    EXPECT_EQ(core.ParseState(), 1);
    // "%4d" pads to four places as the tool does, so 28 arrives as "  28 seconds." and 1 as "   1
    // seconds.".
    for (int i = 28; i >= 1; --i) core.FlushOutput(platform::win32::FormatUtf8(u"%4d seconds.", i).c_str());
    // The ticks themselves tell the sink nothing; it hears of the countdown once, when it is over.
    EXPECT_EQ(sink.countdowns, 0);
    core.FlushOutput("   0 seconds. Operation starts.");
    EXPECT_EQ(sink.countdowns, 1);
    EXPECT_EQ(core.ParseState(), 0);
    // A line that is no tick ends a countdown as well.
    core.FlushOutput("Last chance to quit, starting real write in    9 seconds.");
    core.FlushOutput("Waiting for reader process to fill input buffer ...");
    // The second countdown belongs to the same operation, so the counter goes from 1 to 2.
    EXPECT_EQ(sink.countdowns, 2);
    EXPECT_TRUE(sink.progress.empty());
}

TEST(CdCore, ShortLinesInEveryStateAndAZeroTotal) {
    // Lines that stop in the middle of a field, hold a lone separator or carry too many digits. A
    // parser that reads on after a prefix without checking the length would run past their end.
    const char* lines[] = {"",
                           ".",
                           "T",
                           "Track",
                           "Track 0",
                           ".Track 01:",
                           "Track 01:",
                           ":",
                           ": ",
                           "/",
                           "/x: ",
                           "wodim:",
                           "wodim: ",
                           "wodim: U",
                           "wodim: Unsupported ",
                           "wodim: Inappropriate audio",
                           "wodim: WARNING:",
                           "genisoimage: No such file or directory.",
                           "genisoimage: Directories too deep for '",
                           "Size of boot >",
                           "Size of boot",
                           "% done",
                           "1% done",
                           "12345678% done",
                           " 1.5% done, estimate finish"};
    // Each line meets each kind of operation and each state. Just the burn kind is moved into a
    // state first; for the other kinds the check is that the call returns.
    for (int kind : {CD_OP_BURN, CD_OP_ISO, CD_OP_CDBURN, CD_OP_ERASE}) {
        for (int state = 1; state <= 3; ++state) {
            for (const char* line : lines) {
                CCore core;
                CdSink sink;
                core.BeginOperation(kind, &sink);
                // A track of 0 MiB makes the total 0, which would be the divisor of the
                // percentage.
                core.SetTrackSizes({0});
                if (kind == CD_OP_BURN) {
                    // States are reached by feeding lines, as in a real run: "Last chance" leads
                    // to 1 and "Starting new track" to 2. The first track line, which is passed
                    // over, leads on to 3.
                    core.FlushOutput(state == 1 ? "Last chance" : "Starting new track");
                    if (state == 3)
                        core.FlushOutput("Track 01:    0 of    0 MB written.");
                }
                core.FlushOutput(line);
                // A total of 0 MiB gives no percentage at all.
                if (kind == CD_OP_BURN) {
                    EXPECT_TRUE(sink.progress.empty()) << line;
                }
            }
        }
    }
}

TEST(CdCore, CdburnLines) {
    CCore core;
    CdSink sink;
    core.BeginOperation(CD_OP_CDBURN, &sink);
    // Unlike a burn with wodim, this kind starts as failed and needs a success line.
    EXPECT_FALSE(core.Succeeded());
    for (const char* line : {"Burning /x.iso to R: (/dev/sr0)", "  12.5% done", "  50.0% done", "1% done",
                             "wodim: A write error occured.", "  100.0% done"})
        core.FlushOutput(line);
    // 12.5 is cut to 12. The line "1% done" adds nothing to the list, although it ends like the
    // others.
    EXPECT_EQ(sink.progress, (std::vector<DWORD>{12, 50, 100}));
    EXPECT_TRUE(sink.reports.empty());  // cdburn lines only
    // Reaching 100% is not enough; the result changes with the line "Finished Writing" below.
    EXPECT_FALSE(core.Succeeded());
    core.FlushOutput("Finished Writing");
    EXPECT_TRUE(core.Succeeded());

    // A run that never prints a success line fails although the tool ends with 0.
    CdSink quiet;
    core.BeginOperation(CD_OP_CDBURN, &quiet);
    // The exit code is 0 and progress was made, but no success line came.
    EXPECT_FALSE(core.RunAndWait("/bin/sh", {"/bin/sh", "-c", "echo '  50.0% done'"}));
    EXPECT_EQ(quiet.progress, (std::vector<DWORD>{50}));
    // Beginning again puts the result back to failed, so the TRUE comes from the "burn
    // successful!" line of this run.
    core.BeginOperation(CD_OP_CDBURN, &quiet);
    EXPECT_TRUE(
        core.RunAndWait("/bin/sh", {"/bin/sh", "-c", "echo 'Synchronizing Cache: burn successful!'"}));
}

TEST(CdCore, GenisoimageProgressFromARealRun) {
    CCore core;
    CdSink sink;
    core.BeginOperation(CD_OP_ISO, &sink);
    EXPECT_TRUE(Play(core, "real_genisoimage_progress.txt"));
    // The expected values are computed from the transcript itself: stof reads the number at the
    // start of a line and the cast drops the fraction, so 12.9 would become 12.
    std::vector<DWORD> expected;
    std::istringstream in(ReadText(Data("real_genisoimage_progress.txt")));
    std::string line;
    while (std::getline(in, line))
        if (line.find("% done, estimate finish") != std::string::npos)
            expected.push_back(static_cast<DWORD>(std::stof(line)));
    // Guards the comparison below: if no progress line were found, two empty lists would be equal
    // and prove nothing.
    ASSERT_GE(expected.size(), 20u);
    EXPECT_EQ(sink.progress, expected);
    EXPECT_TRUE(sink.reports.empty());

    // genisoimage's own failure (exit 255) with no line of its table.
    CdSink fail;
    core.BeginOperation(CD_OP_ISO, &fail);
    EXPECT_FALSE(Play(core, "real_genisoimage_dvdvideo_fail.txt", 255));
    // The run must leave one report, not none, although no known message was printed.
    EXPECT_EQ(fail.reports.size(), 1u);
}

TEST(CdDevices, BusScanCapabilitiesAndDriverFlags) {
    CDeviceManager m;
    m.ClearTable();
    // Mode 0 reads the lines of a bus scan and adds devices, mode 1 reads capabilities and mode 2
    // driver flags. The last two fill a device that is already in the table.
    m.SetScanMode(0);
    PlayScan(m, "form_scanbus_devices.txt");
    ASSERT_EQ(m.Count(), 4);  // no device for '*', '?', "HOST ADAPTOR" and "'' '' ''"
    // Type is 0 for the two DVD drives and 2 for the disk and the flash stick. The stick has
    // removable set as well, so that flag does not make a device an optical drive.
    struct Expect {
        const char16_t *vendor, *product, *revision;
        int type, removable, bus, target, lun;
    } expect[] = {
        {u"HL-DT-ST", u"DVDRAM GH22NS50", u"TN01", 0, 1, 0, 0, 0},
        {u"ATA", u"ST3500418AS", u"CC38", 2, 0, 0, 2, 0},
        {u"USB", u"Flash Disk", u"1100", 2, 1, 0, 3, 0},
        {u"LITE-ON", u"DVD SOHD-16P9S", u"FS0B", 0, 1, 1, 0, 0},
    };
    for (int i = 0; i < 4; ++i) {
        CD_DEVICE d = m.Device(i);
        EXPECT_EQ(WString(d.vendor), expect[i].vendor) << i;
        EXPECT_EQ(WString(d.product), expect[i].product) << i;
        EXPECT_EQ(WString(d.revision), expect[i].revision) << i;
        EXPECT_EQ(d.type, expect[i].type) << i;
        EXPECT_EQ(d.removable, expect[i].removable) << i;
        EXPECT_EQ(FormatScsiAddress(d), std::to_string(expect[i].bus) + "," +
                                            std::to_string(expect[i].target) + "," +
                                            std::to_string(expect[i].lun));
    }

    m.SetScanMode(1);
    // Capability lines do not name their device, so the index has to be set before each transcript
    // is played. Otherwise the flags would land on the device that was current before.
    m.SetCurrent(0);
    PlayScan(m, "form_prcap_writer.txt");
    m.SetCurrent(3);
    PlayScan(m, "form_prcap_reader.txt");
    EXPECT_EQ(m.Caps(0).write, CD_WRITE_CDR | CD_WRITE_CDRW | CD_WRITE_DVDR | CD_WRITE_DVDRAM);
    EXPECT_EQ(m.Caps(0).features, CD_FEATURE_TEST_WRITE | CD_FEATURE_BURNFREE);
    EXPECT_EQ(m.Caps(3).write, 0u);  // "Does not write CD-R media" sets nothing
    EXPECT_EQ(m.Caps(3).features, 0u);
    EXPECT_TRUE(m.IsWriter(0));
    EXPECT_FALSE(m.IsWriter(3));
    // Device 1 never had a capability pass; without write flags it is no writer.
    EXPECT_FALSE(m.IsWriter(1));

    m.SetScanMode(2);
    m.SetCurrent(0);
    PlayScan(m, "form_checkdrive_writer.txt");
    // The names are kept as one string with a space after each, the last one included. The burn
    // builder below is given the same form.
    EXPECT_EQ(m.DriverFlags(0), "MMC-3 SWABAUDIO BURNFREE VARIREC AUDIOMASTER FORCESPEED ");

    // The real wodim here has no SCSI driver: nothing is listed, read or flagged.
    m.SetScanMode(1);
    m.SetCurrent(3);
    PlayScan(m, "real_prcap_nodev.txt");
    m.SetScanMode(2);
    PlayScan(m, "real_checkdrive_nodev.txt");
    // Device 3 had no flags before either, so the zero shows that the error output set none.
    EXPECT_EQ(m.Caps(3).write, 0u);
    EXPECT_EQ(m.DriverFlags(3), "");
    // The four devices of the first scan would otherwise still be counted below.
    m.ClearTable();
    m.SetScanMode(0);
    PlayScan(m, "real_scanbus_nodev.txt");
    EXPECT_EQ(m.Count(), 0);
}

TEST(CdDevices, TableHoldsAtMost128DevicesAndCutsLongFields) {
    CDeviceManager m;
    m.ClearTable();
    m.SetScanMode(0);
    // Targets run from 0 to 129. The table takes the first 128, so the lines for 128 and 129 are
    // dropped and entry 127 keeps target 127.
    for (int i = 0; i < 130; ++i) {
        std::string line = "\t0," + std::to_string(i) + ",0\t  " + std::to_string(i) +
                           ") 'VENDORNAMELONG' 'PRODUCT NAME THAT IS TOO LONG' 'REV12345' Removable CD-ROM";
        m.FlushOutput(line.c_str());
    }
    EXPECT_EQ(m.Count(), CD_MAX_DEVICES);
    CD_DEVICE d = m.Device(127);
    // The fields are cut to 8, 16 and 5 characters, not rejected.
    EXPECT_EQ(WString(d.vendor), u"VENDORNA");
    EXPECT_EQ(WString(d.product), u"PRODUCT NAME THA");
    EXPECT_EQ(WString(d.revision), u"REV12");
    EXPECT_EQ(d.target, 127);
    // Lines without the tab, the capability pass beyond the table, and broken scan lines.
    m.FlushOutput("0,200,0\t  1) 'A' 'B' 'C' CD-ROM");
    m.SetScanMode(1);
    // Index 200 lies beyond the 128 entries, so the capability line after it must not be written
    // anywhere.
    m.SetCurrent(200);
    m.FlushOutput("  Does write CD-R media");
    m.SetScanMode(0);
    // Empties the full table first; with 128 entries in it none of the broken lines could add a
    // device.
    m.ClearTable();
    for (const char* line :
         {"\t", "\t1,2", "\t1,2,3\t", "\t1,2,3\t 4) 'only vendor", "\t1,2,3\t 4) 'A' 'B' 'C'"})
        m.FlushOutput(line);
    // Two of the five lines have enough of an address to count as a device. Parts that could not
    // be read keep their defaults: type -1 and an empty vendor.
    EXPECT_EQ(m.Count(), 2);
    EXPECT_EQ(m.Device(0).type, -1);
    EXPECT_EQ(WString(m.Device(0).vendor), u"");
}

TEST(CdDevices, AtipLines) {
    auto lines = [](const std::string& name) {
        std::vector<std::string> out;
        std::istringstream in(ReadText(Data(name)));
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    };
    // One status object goes through all four transcripts. The two without a disc must leave it
    // unknown, and the CD-RW must set the erasable flag that the CD-R left clear.
    CD_DISC_STATUS s;
    EXPECT_FALSE(zovcd::ParseAtipLines(lines("real_atip_nodev.txt"), s));
    EXPECT_FALSE(s.known);
    EXPECT_FALSE(zovcd::ParseAtipLines(lines("form_atip_nodisk.txt"), s));
    ASSERT_TRUE(zovcd::ParseAtipLines(lines("form_atip_cdr.txt"), s));
    EXPECT_EQ(s.mediaName, u"CD-R");
    EXPECT_TRUE(s.known && s.writable && !s.dvd && !s.erasable && !s.blank);
    // 359849 blocks of 2048 bytes are 736,970,752 bytes.
    EXPECT_EQ(s.capacity, 359849ull * 2048);
    ASSERT_TRUE(zovcd::ParseAtipLines(lines("form_atip_cdrw.txt"), s));
    EXPECT_TRUE(s.erasable);
}

TEST(CdBuilders, EraseArguments) {
    // The first number in p is the grace time, the second the blank type and the last the
    // simulation flag. That flag yields -dummy when testWriting is true as well, as the second and
    // third rows show.
    struct Case {
        ERASEPARAMS p;
        bool testWriting;
        Args args;
        int32_t blankAfter;
    } cases[] = {
        {{10, 7, 0, 0, 0}, true, {"-v", "-blank=fast", "dev=1,0,0", "gracetime=10"}, 3},
        {{0, 0, 1, 1, 1},
         true,
         {"-v", "-blank=all", "dev=1,0,0", "gracetime=0", "-force", "-eject", "-dummy"},
         0},
        {{2, 1, 0, 0, 1}, false, {"-v", "-blank=unclose", "dev=1,0,0", "gracetime=2"}, 1},
        {{2, 2, 0, 0, 0}, false, {"-v", "-blank=session", "dev=1,0,0", "gracetime=2"}, 2},
        {{2, -1, 0, 0, 0}, false, {"-v", "-blank=fast", "dev=1,0,0", "gracetime=2"}, 3},
    };
    // The reference is not const because the builder corrects the parameters in place: the types 7
    // and -1 both come back as 3, which is "fast".
    for (auto& c : cases) {
        EXPECT_EQ(zovcd::EraseArguments(c.p, "1,0,0", c.testWriting), c.args);
        EXPECT_EQ(c.p.blankType, c.blankAfter);
    }
}

TEST(CdBuilders, BurnArguments) {
    // The flags string has the form that the device manager keeps. A driver option is passed on if
    // its name is found in it.
    const std::string flags = "MMC-3 SWABAUDIO BURNFREE VARIREC AUDIOMASTER FORCESPEED ";
    // The two capability sets differ in the Buffer-Underrun-Free feature alone, so any difference
    // between their rows comes from that bit.
    const CD_CAPS burnfree{CD_WRITE_CDR, CD_FEATURE_BURNFREE}, plain{CD_WRITE_CDR, 0};
    // With the defaults the feature is off; on a drive that supports it, it is switched off
    // explicitly with "noburnfree".
    BURNISOPARAMS def;
    BURNISOPARAMS all;
    all.burnfree = 1;
    all.audiomaster = 1;
    all.forcespeed = 0;
    BURNISOPARAMS more;
    // Sets nearly each switch at once, so the row fixes the order of the arguments and not just
    // their presence.
    more.clone = more.eject = more.pad = more.overburn = more.swab = more.ignsize = more.immed = 1;
    more.fix = 0;
    more.fifoSize = 8;
    more.speed = 16;
    // Mode 2 gives -tao together with "pregap=0".
    more.writeMode = 2;
    more.varirecOn = 1;
    more.varirecValue = -2;
    // A path ending in .CUE, here in capitals, is passed as "cuefile=" and not as a plain image. A
    // path with a space or an equals sign stays one argument.
    struct Case {
        BURNISOPARAMS p;
        CD_CAPS caps;
        std::string flags;
        bool simulate;
        std::string path;
        Args args;
    } cases[] = {
        {def, plain, "", false, "/i/a.iso", {"-v", "dev=0,0,0", "gracetime=0", "-sao", "/i/a.iso"}},
        // No final comma; "noforcespeed" is never passed to wodim.
        {all,
         burnfree,
         flags,
         false,
         "/i/a.iso",
         {"-v", "dev=0,0,0", "gracetime=0", "-sao", "driveropts=burnfree,audiomaster", "/i/a.iso"}},
        // Without Buffer-Underrun-Free support neither "burnfree" nor "noburnfree".
        {all,
         plain,
         flags,
         true,
         "/i/a.iso",
         {"-v", "dev=0,0,0", "gracetime=0", "-dummy", "-sao", "driveropts=audiomaster", "/i/a.iso"}},
        {def,
         burnfree,
         "",
         false,
         "/i/x.CUE",
         {"-v", "dev=0,0,0", "gracetime=0", "-sao", "driveropts=noburnfree", "cuefile=/i/x.CUE"}},
        {more,
         plain,
         flags,
         false,
         "/i/a b=c.iso",
         {"-v", "dev=0,0,0", "gracetime=0", "-clone", "fs=8m", "-eject", "-tao", "pregap=0",
          "driveropts=varirec=-2", "-pad", "-nofix", "-overburn", "-swab", "-ignsize", "-immed", "speed=16",
          "/i/a b=c.iso"}},
        // Driver flags without the names: swab and varirec stay out.
        {more,
         plain,
         "MMC-3",
         false,
         "/i/a.iso",
         {"-v", "dev=0,0,0", "gracetime=0", "-clone", "fs=8m", "-eject", "-tao", "pregap=0", "-pad", "-nofix",
          "-overburn", "-ignsize", "-immed", "speed=16", "/i/a.iso"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(zovcd::BurnArguments(c.p, "0,0,0", c.caps, c.flags, c.simulate, c.path), c.args) << c.path;
    for (int mode = 0; mode <= 6; ++mode) {
        BURNISOPARAMS p;
        p.writeMode = mode;
        Args a = zovcd::BurnArguments(p, "0,0,0", plain, "", false, "/a");
        // The first three arguments do not depend on the mode, so its option stands at index 3.
        // Modes 1 and 2 share -tao there, and mode 6 has no option, which moves the image path up
        // to that place.
        const char* expect[] = {"-sao", "-tao", "-tao", "-raw96r", "-raw16", "-raw96p", "/a"};
        EXPECT_EQ(a[3], expect[mode]);
    }
}

TEST(CdBuilders, IsoArguments) {
    CREATEISOPARAMS p;
    // 40 is above the accepted range. It is replaced by 36, which the structure keeps afterwards
    // and which stands for iso8859-1.
    p.charset = 40;
    // Quotes, spaces and something that looks like an option inside the label must stay within one
    // argument; nothing is escaped because no shell reads the list.
    p.label = u"My \"Disc\" -o x=y";
    p.output = u"/tmp/out dir/-image.iso";
    p.pathList = u"/tmp/list.txt";
    Args args;
    ASSERT_TRUE(zovcd::IsoArguments(p, args));
    EXPECT_EQ(p.charset, 36);
    EXPECT_EQ(args,
              (Args{"-V", "My \"Disc\" -o x=y", "-iso-level", "2", "-input-charset", "iso8859-1", "-gui",
                    "-o", "/tmp/out dir/-image.iso", "-graft-points", "-path-list", "/tmp/list.txt"}));

    p.charset = 37;
    // The value is one less than the level, so 2 gives "-iso-level 3". The bootable switch adds a
    // second "-iso-level 4" later in the list.
    p.isoLevelMinusOne = 2;
    p.rockRidgeJoliet = p.jolietLong = p.udf = p.omitVersions = p.dvdVideo = p.bootable = p.printSizeOnly = 1;
    // Set together with rockRidgeJoliet, it adds nothing: -r appears once.
    p.rockRidgeOnly = 1;
    ASSERT_TRUE(zovcd::IsoArguments(p, args));
    // With printSizeOnly neither -gui nor -o with the output path is passed. The list is the same
    // object as before, so the builder has to empty it first.
    EXPECT_EQ(args, (Args{"-V",
                          "My \"Disc\" -o x=y",
                          "-iso-level",
                          "3",
                          "-input-charset",
                          "utf-8",
                          "-r",
                          "-J",
                          "-joliet-long",
                          "-udf",
                          "-N",
                          "-dvd-video",
                          "-iso-level",
                          "4",
                          "-b",
                          "BOOT/ETFSBOOT.COM",
                          "-hide",
                          "BOOT/ETFSBOOT.COM",
                          "-no-emul-boot",
                          "-boot-load-size",
                          "8",
                          "-hide",
                          "boot.catalog",
                          "-print-size",
                          "-graft-points",
                          "-path-list",
                          "/tmp/list.txt"}));
    // Now rockRidgeOnly takes effect and gives -r without -J. -joliet-long goes as well, although
    // its switch is still set, so -udf follows directly at index 7.
    p.rockRidgeJoliet = 0;
    p.printSizeOnly = 0;
    ASSERT_TRUE(zovcd::IsoArguments(p, args));
    EXPECT_EQ(args[6], "-r");
    EXPECT_EQ(args[7], "-udf");
    EXPECT_EQ(std::string(zovcd::InputCharset(0)), "cp10081");
    EXPECT_EQ(std::string(zovcd::InputCharset(25)), "cp437");

    // Relative paths could read as options: refused.
    p.output = u"-o.iso";
    // The earlier output "/tmp/out dir/-image.iso" also has a file name with a leading dash but
    // was accepted, because the argument as a whole starts with a slash.
    EXPECT_FALSE(zovcd::IsoArguments(p, args));
    // printSizeOnly is 0 again, so an output path is required and a null one is refused.
    p.output = nullptr;
    EXPECT_FALSE(zovcd::IsoArguments(p, args));
}
