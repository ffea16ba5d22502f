// The exports with the real tools: ISO images built by genisoimage and read back by isoinfo, xorriso
// and osirrox; the real wodim, which has no drive here; a stand-in wodim replaying transcripts for the
// recorder table, burns and erases; and the cdburn stand-in.
#include "cdrecord_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "platform/win32/error.h"
#include "platform/win32/process.h"
#include "../../platform/tools/cdburn/tests/run_program.h"
#include "platform/win32/registry.h"
#include "zovpub/startup_testing.h"

// Runs the image, burn, erase, tray and probe exports against external programs and checks what
// comes back: return values, sink reports, progress, files on disk and recorded command lines. The
// fixture gives each test a fresh folder, a fake MMC backend and newly written tool settings.
// Image tests let the library run the installed ISO builder and read its output with other
// programs. Drive tests point the Cdrecord setting at a fake that answers each kind of run from a
// transcript and records its arguments. Burns, erases and ejects use the selected recorder, so a
// probe and then a selection must come first; the burn by drive letter needs neither.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace cdtest;
using platform::win32::GetLastError;
using Args = std::vector<std::string>;
using Reports = std::vector<cdtest::Report>;

namespace {

std::string RunTool(const Args& argv, DWORD* code = nullptr) {
    return RunProgram(argv, code);
}

// Tools list entries in their own order, so the output is compared as a set: order and repeats do
// not count, and blank lines are dropped.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.insert(line);
    return out;
}

// ZOV_BIN_DIR wins when set. Otherwise the folder comes from the running executable: /b/tests/x
// gives /b after two parent steps, then /b/bin.
std::string BinDir() {
    if (const char* b = std::getenv("ZOV_BIN_DIR"))
        return b;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string() + "/bin";
}

class CdTools : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zovcd.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("ZOV_STATE_DIR", (dir_ + "/state").c_str(), 1);
        ::setenv("ZOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        zovcd::SetMmcBackend(&backend_);  // never the machine's own drives
        // Written anew before each test, so a fake tool that one test installed is not carried
        // into the next.
        SetTool(u"Cdrecord", "");
        SetTool(u"Mkisofs", "");
        SetTool(u"Cdburn", BinDir() + "/cdburn");
    }
    void TearDown() override {
        // The backend is a member of the fixture, so the library has to let go of the pointer
        // before the object is destroyed. The drive table variable is cleared too, as it names a
        // file in the folder removed below.
        zovcd::SetMmcBackend(nullptr);
        ::unsetenv("ZOV_DRIVE_TABLE");
        // With an error code, remove_all reports a failed clean-up here instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A recorder table of the transcripts with device 0 (a writer) selected.
    void UseFakeRecorder(FakeWodim& fake) {
        SetTool(u"Cdrecord", fake.Path());
        // Replies are keyed by the kind of run, with the device address added where the answer
        // must differ: 0,0,0 answers as a writer and 1,0,0 as a reader.
        fake.Reply("scanbus", "form_scanbus_devices.txt");
        fake.Reply("prcap.0,0,0", "form_prcap_writer.txt");
        fake.Reply("prcap.1,0,0", "form_prcap_reader.txt");
        fake.Reply("checkdrive", "form_checkdrive_writer.txt");
        Notify2 n;
        ASSERT_TRUE(ZovProbeRecorder(&n));
        WCHAR letter = 0;
        ASSERT_TRUE(ZovSelectRecorder(0, letter));
        // Drops the runs recorded during the set-up, so a later Runs call shows just what the test
        // itself caused.
        fake.Forget("scanbus");
        fake.Forget("prcap");
        fake.Forget("checkdrive");
    }
    std::string dir_;
    FakeBackend backend_;
};

// A folder tree with non-ASCII names, blanks, quotes, a leading dash and '='.
void MakeTree(const std::string& root) {
    // The fixed seed makes the file contents the same in each run, so a failed comparison can be
    // repeated.
    std::mt19937 rng(7);
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    fs::create_directories(root + "/Ünïcødé dir/sub dir");
    fs::create_directories(root + "/中文");
    WriteText(root + "/plain.txt", "plain\n");
    WriteText(root + "/Ünïcødé dir/файл.txt", "данные\n");
    // Larger than one 2048-byte sector by far (147 of them, the last partly filled), while the
    // file named empty covers the zero-length case.
    WriteText(root + "/Ünïcødé dir/sub dir/it's \"quoted\".bin", bytes(300000));
    WriteText(root + "/中文/-dash=eq.bin", bytes(5000));
    WriteText(root + "/empty", "");
}

// Paths are given from the root with a leading slash, as in "/plain.txt", the form in which the
// ISO readers print them, so the sets compare directly. Folders are left out.
std::set<std::string> TreeFiles(const std::string& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.insert("/" + fs::relative(e.path(), root).string());
    return out;
}

// xorriso's "-find / -type f" lines are quoted paths.
std::set<std::string> XorrisoFiles(const std::string& iso, bool joliet) {
    Args argv = {"xorriso", "-abort_on", "FAILURE"};
    if (joliet)
        argv.insert(argv.end(), {"-rockridge", "off", "-joliet", "on"});
    argv.insert(argv.end(), {"-indev", iso, "-find", "/", "-type", "f"});
    std::set<std::string> out;
    // Message lines are not wrapped in single quotes and fall out here; the size test also drops a
    // bare pair of quotes.
    for (const auto& l : Lines(RunTool(argv)))
        if (l.size() > 2 && l.front() == '\'' && l.back() == '\'') {
            // For example '/it'"'"'s' loses its outer quotes to become /it'"'"'s, and the
            // replacement below turns the five-character sequence into one quote: /it's. Each pass
            // shortens the text by four characters, so the loop ends.
            std::string p = l.substr(1, l.size() - 2);
            // xorriso writes a quote inside a quoted name as '"'"'.
            for (size_t at; (at = p.find("'\"'\"'")) != std::string::npos;) p.replace(at, 5, "'");
            out.insert(p);
        }
    return out;
}

}  // namespace

TEST_F(CdTools, IsoOfARealTreeReadsBackTheSameWithRockRidgeAndJoliet) {
    const std::string src = dir_ + "/src", outDir = dir_ + "/out dir";
    MakeTree(src);
    fs::create_directories(outDir);
    const std::string list = dir_ + "/list.txt", iso = outDir + "/-my image=1.iso";
    // Each line of the list is a place in the image, '=' and a source. With "/" as the place, the
    // contents of src land at the root, so the expected paths carry no "/src".
    WriteText(list, "/=" + src + "\n");
    const WString label = u"Zov \"Disc\" -o x=y";
    // The parameters hold bare pointers into these wide strings, which therefore have to live
    // until the call returns.
    const WString wiso = platform::win32::FromUtf8(iso), wlist = platform::win32::FromUtf8(list);
    CREATEISOPARAMS p;
    p.charset = 37;  // the names are UTF-8
    p.rockRidgeJoliet = 1;
    p.jolietLong = 1;
    p.label = label.c_str();
    p.output = wiso.c_str();
    p.pathList = wlist.c_str();
    CdSink sink;
    ASSERT_TRUE(ZovCreateImage(p, &sink)) << (sink.reports.empty() ? "" : sink.reports[0].text);
    EXPECT_TRUE(sink.reports.empty());
    EXPECT_FALSE(fs::exists(list));  // the path list is always removed
    ASSERT_TRUE(fs::exists(iso));

    // The label is one argument: the volume id, not an option.
    EXPECT_NE(RunTool({"isoinfo", "-d", "-i", iso}).find("Volume id: Zov \"Disc\" -o x=y"),
              std::string::npos);
    const std::set<std::string> files = TreeFiles(src);
    ASSERT_EQ(files.size(), 5u);
    // isoinfo lists folders as well as files, so its expected set needs both; the xorriso search
    // asks for files alone and is compared with the smaller set.
    std::set<std::string> entries = files;
    for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.is_directory())
            entries.insert("/" + fs::relative(e.path(), src).string());
    EXPECT_EQ(Lines(RunTool({"isoinfo", "-f", "-R", "-i", iso})), entries);
    EXPECT_EQ(XorrisoFiles(iso, false), files);
    EXPECT_EQ(XorrisoFiles(iso, true), files);  // Joliet names are right too

    const std::string back = dir_ + "/back";
    // Starts as a failure, so the check below cannot pass unless the run really stores an exit
    // code of 0.
    DWORD code = 1;
    std::string out = RunTool({"osirrox", "-indev", iso, "-extract", "/", back}, &code);
    ASSERT_EQ(code, 0u) << out;
    EXPECT_EQ(TreeFiles(back), files);
    // Matching names say nothing about contents, so each extracted file is also compared byte for
    // byte with its source.
    for (const auto& f : files) EXPECT_EQ(ReadText(back + f), ReadText(src + f)) << f;
}

TEST_F(CdTools, IsoFailuresRemoveTheImageButPrintSizeNeverDoes) {
    const std::string list = dir_ + "/list.txt", iso = dir_ + "/x.iso";
    const WString wiso = platform::win32::FromUtf8(iso), wlist = platform::win32::FromUtf8(list);
    CREATEISOPARAMS p;
    p.rockRidgeJoliet = 1;
    p.output = wiso.c_str();
    p.pathList = wlist.c_str();

    WriteText(list, "gone=" + dir_ + "/no such file\n");
    CdSink sink;
    EXPECT_FALSE(ZovCreateImage(p, &sink));
    // In these tests 256 accompanies a failure, while 258 marks a line that leaves the result
    // TRUE.
    EXPECT_EQ(sink.reports, (Reports{{256, "Unable to locate the file:'" + dir_ + "/no such file'."}}));
    EXPECT_FALSE(fs::exists(iso));
    EXPECT_FALSE(fs::exists(list));

    // Print-size mode writes no image: a file of that name is left alone, whatever the outcome.
    WriteText(iso, "keep");
    p.printSizeOnly = 1;
    // The list has to be written again before each call, because the previous call deleted it even
    // though it failed.
    WriteText(list, "gone=" + dir_ + "/no such file\n");
    EXPECT_FALSE(ZovCreateImage(p, &sink));
    WriteText(list, "a=" + dir_ + "/state\n");
    fs::create_directories(dir_ + "/state");
    EXPECT_TRUE(ZovCreateImage(p, &sink));
    EXPECT_EQ(ReadText(iso), "keep");

    // A tool failure that prints no line of the table (DVD-video without VIDEO_TS) still fails.
    p.printSizeOnly = 0;
    p.dvdVideo = 1;
    WriteText(list, "a=" + dir_ + "/state\n");
    CdSink dvd;
    EXPECT_FALSE(ZovCreateImage(p, &dvd));
    EXPECT_EQ(dvd.reports, (Reports{{256, "genisoimage failed with exit code 255."}}));
    // The "keep" file left from the print-size runs had this name; a failed run that does write an
    // image removes it.
    EXPECT_FALSE(fs::exists(iso));
}

TEST_F(CdTools, RealWodimWithoutADriveFailsAndTakesEveryArgumentWhole) {
    FakeWodim fake(dir_ + "/fake");
    UseFakeRecorder(fake);
    // The selection made through the fake stays in force when the setting changes, so the calls
    // below get as far as starting the real program.
    SetTool(u"Cdrecord", "");  // the real wodim from here on
    const std::string image = dir_ + "/-a \"b\" c=d.iso";
    WriteText(image, std::string(3 << 20, 'x'));
    const WString wimage = platform::win32::FromUtf8(image);
    BURNISOPARAMS p;
    CdSink sink;
    EXPECT_FALSE(ZovBurnImage(p, &sink, wimage.c_str()));
    // No line of the output matched a known message, so the report falls back to the exit code.
    EXPECT_EQ(sink.reports, (Reports{{256, "wodim failed with exit code 255."}}));
    ERASEPARAMS e;
    CdSink erase;
    EXPECT_FALSE(ZovEraseDisc(e, &erase));
    EXPECT_EQ(erase.reports, (Reports{{256, "wodim failed with exit code 255."}}));
    EXPECT_FALSE(ZovEjectDisc());

    // Every built option is one wodim knows; the odd track name is taken as a track.
    BURNISOPARAMS all;
    all.clone = all.eject = all.pad = all.overburn = all.swab = all.ignsize = all.immed = all.burnfree = 1;
    all.audiomaster = all.varirecOn = 1;
    all.fix = 0;
    all.forcespeed = 0;
    all.fifoSize = 8;
    all.speed = 4;
    // (Each run waits 5 s for wodim's buffer: two write modes carry every other option.)
    for (int mode : {2, 5}) {
        all.writeMode = mode;
        // The drive's abilities are passed in directly, so options that depend on them can be
        // built without a probe having found such a drive.
        Args args =
            zovcd::BurnArguments(all, "1,0,0", {CD_WRITE_CDR, CD_FEATURE_BURNFREE},
                                 "MMC-3 SWABAUDIO BURNFREE VARIREC AUDIOMASTER FORCESPEED", true, image);
        // The builder returns options alone, while RunTool takes the program name as the first
        // element.
        args.insert(args.begin(), "wodim");
        std::string out = RunTool(args);
        EXPECT_EQ(out.find("Bad Option"), std::string::npos) << out;
        // The second check matters as much as the first: failing at the driver shows that wodim
        // got past its options, so the missing "Bad Option" is not due to an earlier exit.
        EXPECT_NE(out.find("Cannot open SCSI driver"), std::string::npos) << out;
    }
    ERASEPARAMS blank{0, 0, 1, 1, 1};
    Args args = zovcd::EraseArguments(blank, "1,0,0", true);
    args.insert(args.begin(), "wodim");
    EXPECT_EQ(RunTool(args).find("Bad Option"), std::string::npos);
}

TEST_F(CdTools, ProbeBuildsTheTableFromTheThreePasses) {
    FakeWodim fake(dir_ + "/fake");
    SetTool(u"Cdrecord", fake.Path());
    fake.Reply("scanbus", "form_scanbus_devices.txt");
    fake.Reply("prcap.0,0,0", "form_prcap_writer.txt");
    fake.Reply("prcap.1,0,0", "form_prcap_reader.txt");
    fake.Reply("checkdrive", "form_checkdrive_writer.txt");
    // A probe without a notify object is refused.
    EXPECT_FALSE(ZovProbeRecorder(nullptr));
    Notify2 n;
    ASSERT_TRUE(ZovProbeRecorder(&n));
    EXPECT_EQ(n.reports, (Reports{{258, "Waiting for the drive to become ready..."}}));
    EXPECT_EQ(ZovGetDeviceCount(), 4u);
    EXPECT_EQ(fake.Runs("scanbus"), (std::vector<Args>{{"-scanbus"}}));
    // Each pass narrows the one before: the scan lists four devices, two of them are asked for
    // their capabilities, and just the writer at 0,0,0 goes on to checkdrive.
    EXPECT_EQ(fake.Runs("prcap"), (std::vector<Args>{{"-prcap", "dev=0,0,0"}, {"-prcap", "dev=1,0,0"}}));
    EXPECT_EQ(fake.Runs("checkdrive"), (std::vector<Args>{{"-checkdrive", "dev=0,0,0"}}));

    WCHAR letter = 0;
    EXPECT_FALSE(ZovSelectRecorder(3, letter));  // a CD-ROM that writes nothing
    EXPECT_FALSE(ZovSelectRecorder(1, letter));  // a disk
    // Four entries make 0 to 3 the valid indexes, so 4 is the first one past the end.
    EXPECT_FALSE(ZovSelectRecorder(4, letter));
    EXPECT_TRUE(ZovSelectRecorder(0, letter));
    EXPECT_EQ(letter, u'?');  // no device node of this machine matched
    EXPECT_FALSE(ZovSelectRecorder(3, letter));
    WString name, description;
    EXPECT_FALSE(ZovGetDiscName(3, name, description));
    ASSERT_TRUE(ZovGetDiscName(0, name, description));
    EXPECT_EQ(name, u"DVD/CD-RW Drive (?:)");
    EXPECT_EQ(description, u"HL-DT-ST DVDRAM GH22NS50 TN01");
    EXPECT_TRUE(ZovEjectDisc());  // the selection survived the refused ones
    EXPECT_EQ(fake.Runs("eject"), (std::vector<Args>{{"-eject", "dev=0,0,0"}}));

    // A cancel after the bus scan ends the probe; a probe clears the selection.
    fake.Forget("prcap");
    Notify2 cancel;
    // With 0 the very first notification cancels. The count is still 4 because the scan had
    // already filled the table, but no prcap run follows.
    cancel.cancelAfter = 0;
    EXPECT_FALSE(ZovProbeRecorder(&cancel));
    EXPECT_EQ(ZovGetDeviceCount(), 4u);
    EXPECT_FALSE(fs::exists(dir_ + "/fake/prcap.args"));
    EXPECT_FALSE(ZovEjectDisc());

    // The real wodim finds no SCSI driver here: an empty table and TRUE.
    SetTool(u"Cdrecord", "");
    EXPECT_TRUE(ZovProbeRecorder(&n));
    EXPECT_EQ(ZovGetDeviceCount(), 0u);
}

TEST_F(CdTools, BurnAndEraseThroughTranscripts) {
    FakeWodim fake(dir_ + "/fake");
    UseFakeRecorder(fake);
    fake.Reply("burn", "form_burn_cdr_700.txt");
    // 700 MiB and a few bytes: the track is 700 MiB.
    const std::string image = dir_ + "/-disc \"one\" a=b.iso";
    { std::ofstream(image) << "x"; }
    // Growing the file by resizing gives it the wanted length without writing 700 MiB of data. The
    // extra 123 bytes make it no whole number of MiB.
    fs::resize_file(image, (700ull << 20) + 123);
    const WString wimage = platform::win32::FromUtf8(image);
    BURNISOPARAMS p;
    p.burnfree = 1;
    p.graceTime = 3;
    CdSink sink;
    ASSERT_TRUE(ZovBurnImage(p, &sink, wimage.c_str()));
    EXPECT_EQ(sink.progress, (std::vector<DWORD>{0, 25, 50, 75, 99, 100}));
    EXPECT_EQ(sink.countdowns, 1);
    EXPECT_EQ(fake.Runs("burn"),
              (std::vector<Args>{{"-v", "dev=0,0,0", "gracetime=3", "-sao", "driveropts=burnfree", image}}));

    // The simulation switch of the registry store.
    platform::win32::RegKey key;
    ASSERT_EQ(platform::win32::RegKey::Create(u"HKLM\\SOFTWARE\\BurnTestKey", key), 0);
    ASSERT_EQ(key.SetDword(u"IsSimulate", 1), 0);
    fake.Forget("burn");
    ASSERT_TRUE(ZovBurnImage(p, &sink, wimage.c_str()));
    // The switch goes in after -v, dev= and gracetime=, at index 3, where the earlier run had
    // -sao.
    EXPECT_EQ(fake.Runs("burn").at(0).at(3), "-dummy");
    // Switched off again, so the -dummy expected from the erase further down comes from its own
    // parameters.
    ASSERT_EQ(key.SetDword(u"IsSimulate", 0), 0);

    // A missing or empty file is refused before anything runs.
    fake.Forget("burn");
    CdSink missing;
    EXPECT_FALSE(ZovBurnImage(p, &missing, u"/nonexistent/a.iso"));
    EXPECT_EQ(missing.reports, (Reports{{256, "Failed to get size file /nonexistent/a.iso."}}));
    EXPECT_FALSE(ZovBurnImage(p, &missing, u"relative.iso"));
    // The record was dropped above, so the absent file shows that neither refusal started the
    // tool.
    EXPECT_FALSE(fs::exists(dir_ + "/fake/burn.args"));

    fake.Reply("burn", "form_burn_write_error.txt", 254);
    CdSink failed;
    EXPECT_FALSE(ZovBurnImage(p, &failed, wimage.c_str()));
    // A known line in the transcript decides the report, and the exit code 254 adds no second one.
    EXPECT_EQ(failed.reports,
              (Reports{{256, "A write error occurred. Please see program log for more details."}}));

    // Erase: info lines keep the result; the erase waits for its tool.
    fake.Reply("blank", "form_blank_fast.txt");
    ERASEPARAMS e{2, 9, 0, 1, 1};
    CdSink erase;
    EXPECT_TRUE(ZovEraseDisc(e, &erase));
    // The erase writes the mode it used back into the parameters: 3, seen below as -blank=fast.
    // The next erase with this struct starts from that value.
    EXPECT_EQ(e.blankType, 3);
    EXPECT_EQ(erase.reports, (Reports{{258, "Some recorders does not support all erase modes."},
                                      {258, "You can try the erase entire disc method."}}));
    EXPECT_EQ(fake.Runs("blank"),
              (std::vector<Args>{{"-v", "-blank=fast", "dev=0,0,0", "gracetime=2", "-eject", "-dummy"}}));
    fake.Reply("blank", "form_blank_nodisk.txt", 255);
    CdSink nodisk;
    EXPECT_FALSE(ZovEraseDisc(e, &nodisk));
    EXPECT_EQ(nodisk.reports,
              (Reports{{256, "Unable to load drive media. Please insert a valid disc into the drive."}}));

    // A tray load without waiting holds the group until its tool ends.
    fake.Sleep("load", 1);
    EXPECT_TRUE(ZovLoadDisc(FALSE));
    ERASEPARAMS again;
    EXPECT_FALSE(ZovEraseDisc(again, nullptr));
    // The erase fails at once instead of waiting for the running load, which the one-second sleep
    // keeps alive long enough to be met.
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    bool free = false;
    for (int i = 0; i < 600 && !free; ++i) {
        // Any outcome but ERROR_BUSY means the group is free, even an eject that fails for another
        // reason. 600 tries of 50 ms bound the wait at about 30 seconds.
        free = ZovEjectDisc() || GetLastError() != ERROR_BUSY;
        if (!free)
            usleep(50000);
    }
    EXPECT_TRUE(free);
    fs::remove(dir_ + "/fake/load.sleep");
    EXPECT_TRUE(ZovLoadDisc(TRUE));
}

TEST_F(CdTools, CdburnStandInBurnsThroughWodim) {
    FakeWodim fake(dir_ + "/fake");
    SetTool(u"Cdrecord", fake.Path());
    fake.Reply("burn", "form_burn_cdr_700.txt");
    // R names a device node and S a plain folder, so one table serves both the accepted and the
    // refused letter.
    WriteText(dir_ + "/drives", "R: /dev/null\nS: " + dir_ + "\n");
    ::setenv("ZOV_DRIVE_TABLE", (dir_ + "/drives").c_str(), 1);
    const std::string image = dir_ + "/a b.iso";
    WriteText(image, "iso");
    const WString wimage = platform::win32::FromUtf8(image);
    CdSink sink;
    // The lower-case letter has to find the entry stored as R. No recorder was probed or selected;
    // the letter alone leads to the device.
    ASSERT_TRUE(ZovBurnImage2(&sink, wimage.c_str(), u'r'));
    EXPECT_EQ(sink.progress, (std::vector<DWORD>{0, 0, 25, 50, 75, 99, 100}));
    EXPECT_EQ(fake.Runs("burn"), (std::vector<Args>{{"-v", "dev=/dev/null", "-data", image}}));

    fake.Reply("burn", "form_burn_write_error.txt", 255);
    CdSink failed;
    EXPECT_FALSE(ZovBurnImage2(&failed, wimage.c_str(), u'R'));
    EXPECT_FALSE(ZovBurnImage2(&failed, wimage.c_str(), u'S'));  // a folder, not a recorder
    EXPECT_FALSE(ZovBurnImage2(&failed, wimage.c_str(), u'1'));
    EXPECT_FALSE(ZovBurnImage2(&failed, u"/nonexistent.iso", u'R'));
    // The runs add up over the whole test: the good burn and the failed one on R. The folder, the
    // digit and the missing image were refused before wodim started.
    EXPECT_EQ(fake.Runs("burn").size(), 2u);
}
