// Scheduled tasks run by the service on a bus of the test's own: due tasks wait until a client has
// connected once, then a disk task (a FAT partition of a disk image file) and a file task (a folder
// tree) run unattended, are stamped, and the subscribed window hears of their start and end after
// the task list has been reloaded; the image set and the archive read back with the independent
// readers. A second start while a task runs is refused, and stopping the service during a job waits
// for it and loses nothing.
#include "private_bus.h"

#include "platform/win32/dirs.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "platform/win32/window.h"
#include "zovdisk/zovdisk.h"
#include "zovimg/zovimg.h"
#include "zovdisk_testfix/fixture.h"
#include "zovfile/selection.h"
#include "zovfile/zovfile.h"
#include "zovpub/errors.h"
#include "zovpub/startup_testing.h"
#include "zovpub/util.h"
#include "zovpub2/apputil.h"
#include "zovpub2/history_log.h"
#include "zovpub2/scheduler.h"
#include "zovpub2/servconn.h"
#include "zovserv/ZovServ_proxy.h"
#include "zovserv/zovserv.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>

ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

using namespace servtest;
using namespace platform::win32;
namespace tf = zovdisk::testfix;

namespace {

// Stands for the service while tasks are made with no service running: the store only asks it to
// reload.
class NoService final : public IZovCtrl {
public:
    HRESULT Mount(LONG, BYTE*, ULONG, USHORT) override { return zovserv::E_FAIL; }
    HRESULT Umount(BYTE*, ULONG, USHORT) override { return zovserv::E_FAIL; }
    HRESULT MountStatus(BYTE*, ULONG, ULONG*) override { return zovserv::E_FAIL; }
    HRESULT TestThreadStart() override { return zovserv::E_NOTIMPL; }
    HRESULT TestThreadStop() override { return zovserv::E_NOTIMPL; }
    HRESULT TestThreadPause(LONG) override { return zovserv::E_NOTIMPL; }
    HRESULT TestThreadResume(LONG) override { return zovserv::E_NOTIMPL; }
    HRESULT RunScheduleTask(LONG, LONG, LONG* e) override {
        *e = 3;
        return zovserv::S_FALSE;
    }
    HRESULT ReloadScheduleSettings() override { return zovserv::S_OK; }
    HRESULT GetTaskStatus(LONG* l, LONG* h, LONG* s) override {
        *l = *h = 0;
        *s = 1;
        return zovserv::S_OK;
    }
    HRESULT SetZovCtrlApp(LONG) override { return zovserv::S_OK; }
    HRESULT HoldOneClickFiles() override { return zovserv::E_NOTIMPL; }
    HRESULT ReleaseOneClickFiles() override { return zovserv::E_NOTIMPL; }
};

// A window of the main program subscribed to the progress events: records every message with a
// copy of its text (valid only while the message is handled).
class GuiWindow final : public WindowTarget {
public:
    struct Seen {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        WString text;
    };
    bool IsOwnerThread() const override { return true; }
    bool Accept(Delivery&& d) override {
        d.Reply(Handle(d.Msg()));
        return true;
    }
    LRESULT Handle(const MSG& m) override {
        Seen s{m.message, m.wParam, m.lParam, {}};
        if ((m.message == WM_GUI_EVENT_INFO || m.message == WM_GUI_EVENT_MESSAGE ||
             m.message == WM_GUI_EVENT_DIALOG) &&
            m.lParam)
            s.text = reinterpret_cast<const WCHAR*>(m.lParam);
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(s);
        return 0;
    }
    std::vector<Seen> Messages() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

private:
    std::mutex lock_;
    std::vector<Seen> seen_;
};

// A second subscriber of its own connection: the events as the bus carries them.
class Listener final
    : public sdbus::ProxyInterfaces<org::zov::ZovServ::ISchEvent_proxy, org::zov::ZovServ::IGuiEvent_proxy> {
public:
    explicit Listener(sdbus::IConnection& c) : ProxyInterfaces(c, zovserv::kBusName, zovserv::kObjectPath) {
        registerProxy();
    }
    ~Listener() { unregisterProxy(); }
    std::vector<std::pair<LONG, LONG>> Runs() {
        std::lock_guard<std::mutex> g(lock_);
        return runs_;
    }
    // Texts whose count did not match their units with the terminator.
    int BadCounts() {
        std::lock_guard<std::mutex> g(lock_);
        return bad_;
    }
    int Texts() {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }

private:
    void Check(const std::vector<uint16_t>& t, uint32_t n) {
        std::lock_guard<std::mutex> g(lock_);
        ++texts_;
        if (t.empty() || n != t.size() || t.back() != 0)
            ++bad_;
    }
    void onStartRunTask(const int32_t& low, const int32_t&, const int32_t& status) override {
        std::lock_guard<std::mutex> g(lock_);
        runs_.push_back({low, status});
    }
    void onIdle_update_progress(const int32_t&, const int32_t&, const int32_t&,
                                const std::vector<uint16_t>& t, const uint32_t& n) override {
        Check(t, n);
    }
    void onPop_diglog(const int32_t&, const int32_t&, const int32_t&, const std::vector<uint16_t>& t,
                      const uint32_t& n) override {
        Check(t, n);
    }
    void onOnReportMessage(const int32_t&, const std::vector<uint16_t>& t, const uint32_t& n,
                           const int32_t&) override {
        Check(t, n);
    }
    void onOnReportProgress(const int32_t&, const int32_t&) override {}

    std::mutex lock_;
    std::vector<std::pair<LONG, LONG>> runs_;
    int bad_ = 0, texts_ = 0;
};

// A local SMTP server (aiosmtpd) that keeps the last message's parts in files.
class SmtpSink {
public:
    explicit SmtpSink(const std::string& out) : out_(out) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         SourceDirOf() + "/appservices/tests/data/smtp_sink.py", out};
        SpawnOptions o;
        o.stdIn = Stdio::Pipe;
        o.stdOut = Stdio::Pipe;
        if (!proc_.Spawn(argv[0], argv, o))
            return;
        in_ = proc_.TakeStdIn();
        outPipe_ = proc_.TakeStdOut();
        char buf[64];
        long n = ReadPipe(outPipe_.Get(), buf, sizeof buf - 1, 60000);
        if (n > 0)
            port = std::atoi(std::string(buf, size_t(n)).c_str());
    }
    ~SmtpSink() {
        in_.Reset();  // its end of input stops it
        if (proc_.Wait(60000) != WAIT_OBJECT_0) {
            proc_.Kill();
            proc_.Wait();
        }
    }
    // The body of the message received, waiting for it up to a minute.
    std::string Body() const {
        for (int i = 0; i < 600 && !std::filesystem::exists(out_ + "/body.txt"); ++i) usleep(100000);
        std::ifstream in(out_ + "/body.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int port = 0;

private:
    static std::string SourceDirOf() {
        const char* s = getenv("ZOV_SOURCE_DIR");
        return s ? s : ".";
    }
    std::string out_;
    Process proc_;
    UniqueFd in_, outPipe_;
};

// The lines of the current history log.
std::vector<std::string> HistoryLines() {
    std::vector<std::string> lines;
    if (HZOVLOG log = ZovOpenLog(nullptr)) {
        while (const WCHAR* l = ZovReadLog(log)) lines.push_back(ToUtf8(l));
        ZovCloseLog(log);
    }
    return lines;
}

std::string SourceDir() {
    const char* s = getenv("ZOV_SOURCE_DIR");
    return s ? s : ".";
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service's trace file (UTF-16LE) as text.
WString ServiceTrace() {
    const std::string bytes = Slurp(std::string(getenv("ZOV_PROGRAM_DIR")) + "Trace/ZovServ.txt");
    WString t;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        t += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
    return t;
}

// The task's record as the file holds it now.
SCHEDULER_TASK Stored(LONG signature) {
    g_Scheduler.LoadScheduler();
    SCHEDULER_TASK* t = g_Scheduler.FindTask(signature);
    return t ? *t : SCHEDULER_TASK{};
}

class ServiceTasks : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (the service runs as root)";
        for (const char* d : {"state", "run", "c/data/sub", "images", "archives"})
            ASSERT_TRUE(MakeDirs(dir_.File(d)));
        setenv("ZOV_STATE_DIR", dir_.File("state").c_str(), 1);
        setenv("ZOV_RUNTIME_DIR", dir_.File("run").c_str(), 1);
        std::ofstream(dir_.File("drives.txt")) << "C: " << dir_.File("c") << "\n";
        setenv("ZOV_DRIVE_TABLE", dir_.File("drives.txt").c_str(), 1);
        std::ofstream(dir_.File("disks.txt")) << dir_.File("disk.img") << "\n";
        setenv("ZOV_DISK_TABLE", dir_.File("disks.txt").c_str(), 1);
        // A quick tick, for the test's patience only.
        std::ofstream(std::string(getenv("ZOV_PROGRAM_DIR")) + "Settings.ini")
            << "[Service]\r\nTimerMs=200\r\n[Trace]\r\nLevel=3\r\n";
        ZovServSetConnectTimings(20000, 40, 250);
        ZovServSetProgram(BinDir() + "/ZovServ");
    }
    void TearDown() override {
        if (IsSkipped())
            return;
        ZovServUninitialize();
        if (g_pCtrl == &none_)
            g_pCtrl = nullptr;
        bus_.reset();
        ZovPub2SetTestClock(0);
        for (const char* v : {"ZOV_STATE_DIR", "ZOV_RUNTIME_DIR", "ZOV_DRIVE_TABLE", "ZOV_DISK_TABLE"})
            unsetenv(v);
    }

    void MakeDiskImage(uint64_t sectors, tf::Fs fs, const std::vector<tf::File>& files) {
        tf::Part p(2048, sectors, fs == tf::Fs::Fat32 ? "c" : "6", false, fs);
        p.files = files;
        part_ = p;
        std::string error;
        ASSERT_TRUE(tf::MakeDisk(dir_.File("disk.img"), 2048 + sectors + 2048, false, {p}, error)) << error;
    }

    SCHEDULER_TASK Periodic(const std::string& folder, const WString& base) {
        SCHEDULER_TASK t;
        t.strPath = FromUtf8(dir_.File(folder));
        t.strBasename = base;
        t.nBackType = 1;
        t.nCompressLevel = 1;
        t.schedule[SCH_TASK_TYPE] = TASK_PERIODIC;
        t.schedule[SCH_RUN_MISSED] = 1;
        t.schedule[SCH_WORD8] = 1;  // every minute
        t.schedule[SCH_WORD9] = 1;
        return t;
    }

    // The machine's disk model (the disk table's image) with every partition chosen, as the wizard
    // leaves it; null when it cannot be built.
    static _DISK_INFOMATION* ModelWithAllSelected() {
        if (zov_init_disk() != 0)
            return nullptr;
        _DISK_INFOMATION* model = libzovdisk_get_disk_list();
        for (BACKUP_PARTITION_INFO* p = model ? zov_disk_next_partition(model, nullptr) : nullptr; p;
             p = zov_disk_next_partition(model, p))
            if (zov_partition_is_backup(p))
                p->selected = 1;
        return model;
    }

    // A disk task of the image's partition and a file task of C:\data, made an hour ago so that
    // both are due at once.
    void MakeDueTasks(LONG& disk, LONG& file, int smtpPort = 0) {
        ZovPub2SetTestClock(int64_t(std::time(nullptr)) - 3600);
        _DISK_INFOMATION* model = ModelWithAllSelected();
        ASSERT_NE(model, nullptr);
        SCHEDULER_TASK d = Periodic("images", u"disk");
        d.bValidate = 1;
        if (smtpPort) {
            ZovMailSetField(d.mailMsg.szSmtpServer, "127.0.0.1");
            d.mailMsg.nSmtpPort = smtpPort;
            ZovMailSetField(d.mailMsg.szMailAddr, "admin@example.org");
        }
        disk = ZovCreateTask(d, model);
        zov_uninit_disk();
        ASSERT_GT(disk, 0);

        std::ofstream(dir_.File("c/data/a.txt")) << "alpha\n";
        std::ofstream(dir_.File("c/data/sub/b.bin")) << std::string(300000, 'b');
        WriteSelection();
        SCHEDULER_TASK f = Periodic("archives", u"files");
        f.bFileBak = 1;
        f.bValidate = 1;
        const WString selPath = FromUtf8(dir_.File("sel.xml"));
        file = ZovCreateTask(f, selPath.c_str());
        ASSERT_GT(file, 0);
        ZovPub2SetTestClock(0);
    }

    // The next task event, or false after timeoutMs.
    bool NextEvent(QueueWindow& wnd, LONG& sig, LONG& status, DWORD timeoutMs = 300000) {
        MSG m;
        while (wnd.GetMessage(m, timeoutMs)) {
            if (m.message == WM_TASK_RUN_EVENT) {
                sig = LONG(m.wParam);
                status = LONG(m.lParam);
                return true;
            }
        }
        return false;
    }

    void StartBigTask(LONG& sig, LONG& keep);
    // The selection file of C:\\data\\ chosen whole.
    void WriteSelection() {
        ZovSelNode sel{u"ZovFile", {}, {}, {}};
        ZovSelNode d1;
        d1.tag = u"d";
        d1.name = u"C:\\data\\";
        sel.children.push_back(d1);
        std::ofstream(dir_.File("sel.xml"), std::ios::binary) << ZovSaveSelection(sel);
    }
    std::shared_ptr<QueueWindow> bigWnd_;

    tf::TempDir dir_;
    tf::Part part_;
    NoService none_;
    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(ServiceTasks, DueTasksWaitForAClientThenRunUnattendedAndAreStamped) {
    MakeDiskImage(65536, tf::Fs::Fat16, tf::SampleFiles(4, 60000, 7));
    // The tasks are made with no service running.
    g_pCtrl = &none_;
    ASSERT_TRUE(ZovScheduleInitClient());
    ASSERT_TRUE(MakeDirs(dir_.File("mail")));
    SmtpSink smtp(dir_.File("mail"));
    ASSERT_GT(smtp.port, 0);
    LONG disk = 0, file = 0;
    MakeDueTasks(disk, file, smtp.port);
    ZovScheduleUninitClient();
    g_pCtrl = nullptr;

    bus_ = std::make_unique<PrivateBus>(true, "-Service");
    ASSERT_TRUE(bus_->Up());
    // Started by a call that is no client's activation: the ticks find the tasks due, none runs.
    ASSERT_EQ(bus_->Busctl({"introspect", "org.zov.ZovServ", "/org/zov/ZovCtrl"}).code, 0);
    usleep(3000000);  // some fifteen ticks
    ASSERT_TRUE(ZovScheduleInitClient());
    EXPECT_EQ(Stored(disk).tmLastTime, 0);
    EXPECT_EQ(Stored(file).tmLastTime, 0);
    ZovScheduleUninitClient();

    auto wnd = QueueWindow::Create();
    wnd->BindToCurrentThread();
    auto gui = std::make_shared<GuiWindow>();
    HWND guiWnd = RegisterWindow(gui);
    auto conn = sdbus::createSystemBusConnection();
    auto listener = std::make_unique<Listener>(*conn);
    conn->enterEventLoopAsync();
    ASSERT_TRUE(ZovServInitialize());
    ASSERT_TRUE(ZovSetTaskNotifyWnd(wnd->Hwnd()));
    ASSERT_TRUE(ZovSetGuiNotifyWnd(guiWnd));
    std::map<LONG, std::vector<LONG>> events;
    std::map<LONG, INT64> lastAtEnd;
    while (events[disk].size() < 2 || events[file].size() < 2) {
        LONG sig = 0, status = -1;
        ASSERT_TRUE(NextEvent(*wnd, sig, status)) << "no task event";
        events[sig].push_back(status);
        if (status == 1) {
            SCHEDULER_TASK* t = ZovGetSchTask(sig);  // reloaded before the window heard of the end
            ASSERT_NE(t, nullptr);
            lastAtEnd[sig] = t->tmLastTime;
        }
    }
    EXPECT_EQ(events[disk], (std::vector<LONG>{0, 1}));
    EXPECT_EQ(events[file], (std::vector<LONG>{0, 1}));
    EXPECT_GT(lastAtEnd[disk], 0);
    EXPECT_GT(lastAtEnd[file], 0);
    EXPECT_EQ(Stored(disk).tmCancelTime, 0);
    EXPECT_EQ(Stored(file).tmCancelTime, 0);
    wnd->Close();
    ZovServUninitialize();
    UnregisterWindow(guiWnd);
    conn->leaveEventLoop();
    // The second subscriber heard every start and end; every text came with its count.
    const auto runs = listener->Runs();
    EXPECT_GT(listener->Texts(), 0);
    EXPECT_EQ(listener->BadCounts(), 0);
    listener.reset();
    EXPECT_EQ(runs, (std::vector<std::pair<LONG, LONG>>{{disk, 0}, {disk, 1}, {file, 0}, {file, 1}}));
    // The progress window saw the disk job's progress and info lines, and the file job's reports.
    std::map<UINT, int> kinds;
    WString info, reports;
    for (const auto& m : gui->Messages()) {
        ++kinds[m.message];
        if (m.message == WM_GUI_EVENT_INFO)
            info += m.text;
        if (m.message == WM_GUI_EVENT_MESSAGE)
            reports += m.text + u"|";
    }
    EXPECT_GT(kinds[WM_GUI_EVENT_UPDATE], 0);
    EXPECT_NE(info.find(u"Getting disk information..."), WString::npos) << ToUtf8(info);
    EXPECT_NE(info.find(u"Backup finished successfully"), WString::npos) << ToUtf8(info);
    EXPECT_GT(kinds[WM_GUI_EVENT_MESSAGE], 0);
    EXPECT_NE(reports.find(u"Backup starts"), WString::npos) << ToUtf8(reports);
    // Both were validated after they succeeded.
    EXPECT_NE(info.find(u"Validation finished successfully"), WString::npos) << ToUtf8(info);
    EXPECT_NE(reports.find(u"Validate start"), WString::npos) << ToUtf8(reports);

    // The disk task's report went out: its title and every info line the engine gave, line by line.
    const std::string body = smtp.Body();
    EXPECT_EQ(body.rfind("Starting scheduled backup task 'New Task' (" + std::to_string(disk) + "), ", 0), 0u)
        << body;
    EXPECT_NE(body.find("\r\nGetting disk information...\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\r\nBackup finished successfully\r\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("Failed to backup"), std::string::npos) << body;
    // The history log tells what ran: the task's title, the engine's lines, the file job's lines.
    std::string history;
    for (const std::string& l : HistoryLines()) history += l + "\n";
    EXPECT_NE(
        history.find("|ZovServ|Starting scheduled backup task 'New Task' (" + std::to_string(file) + ")|"),
        std::string::npos)
        << history;
    EXPECT_NE(history.find("|ZovServ|Backup finished successfully|"), std::string::npos) << history;
    EXPECT_NE(history.find("|ZovServ|Backup starts ...|"), std::string::npos) << history;
    ASSERT_TRUE(bus_->StopService());

    // The image set: the partition comes back whole and the FAT checker finds it sound.
    RunResult list = servtest::Run(
        {"python3", SourceDir() + "/tests/tools/zir_reader.py", "list", dir_.File("images"), "disk"});
    ASSERT_EQ(list.code, 0) << list.out;
    size_t at = list.out.find("\"signature\": ", list.out.find("\"partitions\""));
    ASSERT_NE(at, std::string::npos) << list.out;
    const std::string signature = std::to_string(std::atoll(list.out.c_str() + at + 13));
    RunResult ex = servtest::Run({"python3", SourceDir() + "/tests/tools/zir_reader.py", "extract",
                                  dir_.File("images"), "disk", "0", signature, dir_.File("part.img")});
    ASSERT_EQ(ex.code, 0) << ex.out;
    std::string check;
    EXPECT_TRUE(tf::CheckFs(dir_.File("part.img"), tf::Fs::Fat16, &check)) << check;
    for (const tf::File& f : part_.files) {
        std::string content;
        ASSERT_TRUE(tf::ReadFsFile(dir_.File("part.img"), tf::Fs::Fat16, f.path, content)) << f.path;
        EXPECT_TRUE(content == f.content) << f.path;
    }
    // The archive holds the tree.
    RunResult files = servtest::Run({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "extract",
                                     dir_.File("archives/files0.zir"), dir_.File("out")});
    ASSERT_EQ(files.code, 0) << files.out;
    std::string found;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.File("out")))
        if (e.is_regular_file()) {
            const std::string body = Slurp(e.path().string());
            if (body == "alpha\n")
                found += "a";
            if (body == std::string(300000, 'b'))
                found += "b";
        }
    EXPECT_EQ(found.size(), 2u) << found;
}

// A big disk task started now, and a second task beside it; the window has heard of the start.
void ServiceTasks::StartBigTask(LONG& sig, LONG& keep) {
    bigWnd_ = QueueWindow::Create();
    bigWnd_->BindToCurrentThread();
    QueueWindow& wnd = *bigWnd_;
    // Enough data that the job is still running when the service is stopped.
    MakeDiskImage(2 * 262144, tf::Fs::Fat32, tf::SampleFiles(12, 6 << 20, 21));
    bus_ = std::make_unique<PrivateBus>(true, "-Service");
    ASSERT_TRUE(bus_->Up());
    ASSERT_TRUE(ZovServInitialize());
    ASSERT_TRUE(ZovSetTaskNotifyWnd(wnd.Hwnd()));
    _DISK_INFOMATION* model = ModelWithAllSelected();
    ASSERT_NE(model, nullptr);
    SCHEDULER_TASK d = Periodic("images", u"big");
    d.schedule[SCH_TASK_TYPE] = TASK_MANUAL;
    d.nCompressLevel = 2;
    sig = ZovCreateTask(d, model);
    SCHEDULER_TASK other = d;
    keep = ZovCreateTask(other, model);
    zov_uninit_disk();
    ASSERT_GT(sig, 0);
    ASSERT_GT(keep, 0);

    ASSERT_TRUE(ZovStartTask(sig));
    EXPECT_FALSE(ZovStartTask(keep));
    EXPECT_EQ(GetLastError(), ZOV_ERR_TASK_RUNNING);
    EXPECT_EQ(ZovGetRunningTask(), sig);
    LONG s = 0, status = -1;
    ASSERT_TRUE(NextEvent(wnd, s, status));
    EXPECT_EQ(s, sig);
    EXPECT_EQ(status, 0);
}

TEST_F(ServiceTasks, ASecondStartIsRefusedAndAStopWaitsForTheRunningJob) {
    LONG sig = 0, keep = 0;
    ASSERT_NO_FATAL_FAILURE(StartBigTask(sig, keep));
    QueueWindow* wnd = bigWnd_.get();

    // Stopped mid-job: the service waits for the job, which ends as cancelled.
    EXPECT_TRUE(bus_->StopService(60000));
    EXPECT_EQ(bus_->ServicePid(), 0);
    wnd->Close();
    ZovSetTaskNotifyWnd(nullptr);
    const SCHEDULER_TASK t = Stored(sig);
    EXPECT_EQ(t.nSignature, sig);
    EXPECT_EQ(Stored(keep).nSignature, keep);  // the other task is still there
    RunResult list = servtest::Run(
        {"python3", SourceDir() + "/tests/tools/zir_reader.py", "list", dir_.File("images"), "big"});
    // The service ended its loop after the job, not by giving up on it.
    const std::string trace = ToUtf8(ServiceTrace());
    EXPECT_NE(trace.find("Serving as"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("did not stop"), std::string::npos) << trace;
    if (t.tmCancelTime > 0) {
        // No half-written set that reads as good.
        EXPECT_TRUE(list.code != 0 || list.out.find("\"snapshots\": []") != std::string::npos) << list.out;
    } else {
        EXPECT_GT(t.tmLastTime, 0);  // it had finished before the stop reached it
        EXPECT_EQ(list.code, 0) << list.out;
    }
}

// Runs a task now and waits for its end.
void RunToEnd(QueueWindow& wnd, LONG sig, bool (*next)(QueueWindow&, LONG&, LONG&)) {
    ASSERT_TRUE(ZovStartTask(sig)) << std::hex << GetLastError();
    LONG s = 0, status = -1;
    do {
        ASSERT_TRUE(next(wnd, s, status));
    } while (!(s == sig && status == 1));
}

TEST_F(ServiceTasks, OverWriteDeletesTheOldSetOnlyOnceTheJobCanStartAndFailuresAreStampedAsSuch) {
    MakeDiskImage(65536, tf::Fs::Fat16, tf::SampleFiles(3, 40000, 9));
    bus_ = std::make_unique<PrivateBus>(true, "-Service");
    ASSERT_TRUE(bus_->Up());
    auto wnd = QueueWindow::Create();
    wnd->BindToCurrentThread();
    ASSERT_TRUE(ZovServInitialize());
    ASSERT_TRUE(ZovSetTaskNotifyWnd(wnd->Hwnd()));
    _DISK_INFOMATION* model = ModelWithAllSelected();
    ASSERT_NE(model, nullptr);
    SCHEDULER_TASK d = Periodic("images", u"ow");
    d.schedule[SCH_TASK_TYPE] = TASK_MANUAL;
    d.bOverWrite = 1;
    const LONG sig = ZovCreateTask(d, model);
    SCHEDULER_TASK bad = Periodic("nowhere", u"x");
    bad.schedule[SCH_TASK_TYPE] = TASK_MANUAL;
    bad.strPath = u"relative\\folder";
    const LONG badSig = ZovCreateTask(bad, model);
    bad.strPath = u"\\\\server\\share";  // a share, and no account to reach it with
    const LONG shareSig = ZovCreateTask(bad, model);
    zov_uninit_disk();
    ASSERT_GT(sig, 0);
    auto next = [](QueueWindow& w, LONG& s, LONG& st) {
        MSG m;
        while (w.GetMessage(m, 300000))
            if (m.message == WM_TASK_RUN_EVENT) {
                s = LONG(m.wParam);
                st = LONG(m.lParam);
                return true;
            }
        return false;
    };
    const std::string vol0 = dir_.File("images/ow0.zir");
    RunToEnd(*wnd, sig, next);
    ASSERT_TRUE(std::filesystem::exists(vol0));
    const std::string first = Slurp(vol0);
    const INT64 firstRun = Stored(sig).tmLastTime;
    EXPECT_GT(firstRun, 0);

    // A second full run replaces the set: it starts again at volume 0.
    sleep(1);  // a new snapshot time
    RunToEnd(*wnd, sig, next);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("images/ow1.zir")));
    const std::string second = Slurp(vol0);
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(Stored(sig).tmCancelTime, 0);

    // The disk is not the one the task was made for: the job cannot start, the set stays as it was,
    // and the run counts as failed.
    MakeDiskImage(98304, tf::Fs::Fat16, tf::SampleFiles(1, 1000, 3));
    RunToEnd(*wnd, sig, next);
    EXPECT_EQ(Slurp(vol0), second);
    EXPECT_GT(Stored(sig).tmCancelTime, 0);

    // A destination that cannot be used leaves the task unstamped.
    for (LONG s : {badSig, shareSig}) {
        RunToEnd(*wnd, s, next);
        EXPECT_EQ(Stored(s).tmLastTime, 0);
        EXPECT_EQ(Stored(s).tmCancelTime, 0);
    }
    wnd->Close();
}

TEST_F(ServiceTasks, AServiceKilledMidJobLeavesNoSetThatReadsAsGood) {
    LONG sig = 0, keep = 0;
    ASSERT_NO_FATAL_FAILURE(StartBigTask(sig, keep));
    QueueWindow* wnd = bigWnd_.get();
    // Once the first volume is being written.
    const std::string vol = dir_.File("images/big0.zir");
    for (int i = 0; i < 600 && !(std::filesystem::exists(vol) && std::filesystem::file_size(vol) > 0); ++i)
        usleep(10000);
    const pid_t pid = bus_->ServicePid();
    ASSERT_GT(pid, 0);
    int pfd = int(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pfd, 0);
    kill(pid, SIGKILL);
    pollfd p{pfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 30000), 1);
    close(pfd);
    wnd->Close();
    ZovSetTaskNotifyWnd(nullptr);
    // Nothing was stamped, both tasks are kept, and what was written is not a set anyone can use.
    EXPECT_EQ(Stored(sig).tmLastTime, 0);
    EXPECT_EQ(Stored(keep).nSignature, keep);
    RunResult list = servtest::Run(
        {"python3", SourceDir() + "/tests/tools/zir_reader.py", "list", dir_.File("images"), "big"});
    EXPECT_TRUE(list.code != 0 || list.out.find("\"snapshots\": []") != std::string::npos) << list.out;
    _STORAGE_DATA_* storage = libzovimg_get_storage_data();
    EXPECT_NE(libzovimg_load_image2(storage, FromUtf8(dir_.File("images")).c_str(), u"big", 0), 0);
    libzovimg_unload_image(storage);
}

TEST_F(ServiceTasks, AStopDuringAFileTaskStopsTheWorkAndLeavesNoArchiveThatValidates) {
    // A tree large enough that the backup still runs when the service is stopped.
    for (int i = 0; i < 24; ++i) {
        const auto files = tf::SampleFiles(1, 4 << 20, uint32_t(100 + i));
        std::ofstream(dir_.File("c/data/f" + std::to_string(i) + ".bin"), std::ios::binary)
            << files[0].content;
    }
    WriteSelection();
    bus_ = std::make_unique<PrivateBus>(true, "-Service");
    ASSERT_TRUE(bus_->Up());
    auto wnd = QueueWindow::Create();
    wnd->BindToCurrentThread();
    ASSERT_TRUE(ZovServInitialize());
    ASSERT_TRUE(ZovSetTaskNotifyWnd(wnd->Hwnd()));
    SCHEDULER_TASK f = Periodic("archives", u"big");
    f.schedule[SCH_TASK_TYPE] = TASK_MANUAL;
    f.bFileBak = 1;
    f.nCompressLevel = 2;
    const WString selPath = FromUtf8(dir_.File("sel.xml"));
    const LONG sig = ZovCreateTask(f, selPath.c_str());
    ASSERT_GT(sig, 0);
    ASSERT_TRUE(ZovStartTask(sig));
    LONG s = 0, status = -1;
    ASSERT_TRUE(NextEvent(*wnd, s, status));
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(bus_->StopService(60000));
    wnd->Close();
    ZovSetTaskNotifyWnd(nullptr);
    const SCHEDULER_TASK t = Stored(sig);
    EXPECT_NE(t.tmLastTime != 0, t.tmCancelTime != 0);  // stamped once, either way
    const std::string trace = ToUtf8(ServiceTrace());
    EXPECT_EQ(trace.find("did not stop"), std::string::npos) << trace;
    if (t.tmCancelTime != 0) {
        // Whatever was written does not pass as an archive.
        IZovWork* check = ZovCreateWork(ZOV_WORK_VALIDATE);
        ASSERT_NE(check, nullptr);
        WORK_PARAM v;
        const WString folder = FromUtf8(dir_.File("archives"));
        v.folder = folder.c_str();
        v.name = u"big0.zir";
        EXPECT_FALSE(check->Start(&v, nullptr, FALSE));
        ZovDestroyWork(check);
    }
}

TEST_F(ServiceTasks, RenamesAndDeletionsOfTheMainProgramReachTheService) {
    MakeDiskImage(65536, tf::Fs::Fat16, tf::SampleFiles(2, 30000, 5));
    bus_ = std::make_unique<PrivateBus>(true, "-Service");
    ASSERT_TRUE(bus_->Up());
    auto wnd = QueueWindow::Create();
    wnd->BindToCurrentThread();
    ASSERT_TRUE(ZovServInitialize());
    ASSERT_TRUE(ZovSetTaskNotifyWnd(wnd->Hwnd()));
    _DISK_INFOMATION* model = ModelWithAllSelected();
    ASSERT_NE(model, nullptr);
    SCHEDULER_TASK d = Periodic("images", u"named");
    d.schedule[SCH_TASK_TYPE] = TASK_MANUAL;
    const LONG sig = ZovCreateTask(d, model);
    zov_uninit_disk();
    ASSERT_GT(sig, 0);
    ASSERT_TRUE(ZovRenameTask(sig, u"Nightly"));
    ASSERT_TRUE(ZovStartTask(sig));
    LONG s = 0, status = -1;
    do ASSERT_TRUE(NextEvent(*wnd, s, status));
    while (status != 1);
    std::string history;
    for (const std::string& l : HistoryLines()) history += l + "\n";
    EXPECT_NE(history.find("Starting scheduled backup task 'Nightly' (" + std::to_string(sig) + ")"),
              std::string::npos)
        << history;
    ASSERT_TRUE(ZovDeleteTask(sig));
    EXPECT_FALSE(ZovStartTask(sig));
    EXPECT_EQ(GetLastError(), ZOV_ERR_TASK_NOT_FOUND);
    wnd->Close();
}

}  // namespace
