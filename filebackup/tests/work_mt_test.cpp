// Work objects: creation, synchronous and asynchronous runs, stop, the retry question, progress
// arithmetic, and files that change while they are backed up.
#include "fixture.h"

#include "../src/work.h"

#include "platform/win32/error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>

using namespace zovtest;

namespace {

// Each line is 40 copies of c followed by the length so far, so no two lines are alike; the last
// is cut to fit. For n = 50 the first line has 42 bytes, the second brings it to 85, and resize
// leaves 50. A shorter text is thus a prefix of a longer one with the same c.
std::string Text(size_t n, char c = 'a') {
    std::string s;
    while (s.size() < n) s += std::string(40, c) + std::to_string(s.size()) + "\n";
    s.resize(n);
    return s;
}

TEST(Work, CreateAndDestroy) {
    platform::win32::SetLastError(0);
    // Kinds 0 to 3 exist, so 4 is the first one refused.
    EXPECT_EQ(ZovCreateWork(4), nullptr);
    EXPECT_EQ(platform::win32::GetLastError(), 87u);
    EXPECT_TRUE(ZovDestroyWork(nullptr));
    for (DWORD t = 0; t < 4; ++t) {
        IZovWork* w = ZovCreateWork(t);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(w->IsRunning());
        EXPECT_TRUE(ZovDestroyWork(w));
    }
}

TEST(Work, ProgressArithmetic) {
    // The current file's percentage sits in the high 16 bits and the job's in the low 16.
    // Fractions are cut off, so 1 of 3 gives 33 and 2 of 3 gives 66, and a total of zero gives 0.
    struct Case {
        uint64_t curDone, curSize, jobDone, jobTotal;
        DWORD percents;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {50, 100, 25, 100, (50u << 16) | 25},
        {150, 100, 200, 100, (100u << 16) | 100},  // a file that grew never passes 100
        {1, 3, 2, 3, (33u << 16) | 66},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zovfile::ProgressPercents(c.curDone, c.curSize, c.jobDone, c.jobTotal), c.percents);
    EXPECT_EQ(zovfile::RemainingSeconds(0, 100, 10), 0u);
    EXPECT_EQ(zovfile::RemainingSeconds(10, 100, 0), 0u);
    // Time goes in as milliseconds and comes out as seconds: 50 bytes took 1000 ms, so the other
    // 50 need 1 s.
    EXPECT_EQ(zovfile::RemainingSeconds(50, 100, 1000), 1u);
    // Less than a byte per millisecond still gives a time, not a division by zero.
    EXPECT_EQ(zovfile::RemainingSeconds(1, 1001, 1000), 1000u);
}

class Jobs : public World {
protected:
    void SetUp() override {
        World::SetUp();
        MakeDirs(drive + "/d");
        for (int i = 0; i < 20; ++i) WriteFile(drive + "/d/f" + std::to_string(i) + ".txt", Text(20000));
        sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\d\\")}, {}});
    }
    // The pointers in the result refer to folderW and selW of the fixture, so they hold only until
    // the next call reassigns those strings.
    WORK_PARAM Param() {
        folderW = W(archive);
        selW = W(sel);
        WORK_PARAM p;
        p.folder = folderW.c_str();
        p.name = u"B";
        p.selection = selW.c_str();
        // One GiB is far above the test data, so each archive fits in one volume and VolumeCount
        // also counts archives.
        p.volumeSize = 1 << 30;
        p.kind = 1;
        p.compression = 1;
        return p;
    }
    int VolumeCount() {
        std::vector<WString> names;
        ZovGetOverWriteFiles(W(archive + "/").c_str(), u"B", names);
        return int(names.size());
    }
    std::string sel;
    WString folderW, selW;
};

// A sink that hands Finished to the test thread and can run a hook on a status line.
class WaitSink : public Sink {
public:
    // The hook runs before done is set, so Wait cannot return while it is still at work. Notifying
    // under the lock keeps the waiting thread, whose stack holds this sink, from leaving before
    // notify_all has returned.
    void Finished(int result) override {
        if (onFinished)
            onFinished();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        finished = result;
        cv.notify_all();
    }
    // The line is recorded before the hook runs. The hook runs inside the job's own call, so
    // blocking in it holds up the job.
    UINT Report(UINT kind, const WCHAR* text) override {
        UINT r = Sink::Report(kind, text);
        if (kind == ZOV_REPORT_STATUS && onStatus)
            onStatus(U8(text));
        return r;
    }
    // The condition also covers a job that finished before the wait began. Since done is never
    // reset, a sink can wait for just one run.
    void Wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }
    std::function<void()> onFinished;
    std::function<void(const std::string&)> onStatus;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

TEST_F(Jobs, SynchronousStartReportsBeforeReturning) {
    WORK_PARAM p = Param();
    IZovWork* w = ZovCreateWork(0);
    WaitSink s;
    EXPECT_TRUE(w->Start(&p, &s, FALSE));
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.finished, 1);
    EXPECT_GT(s.progressCalls, 0);
    // The low half is the progress of the whole job, which must have reached 100.
    EXPECT_EQ(s.lastPercents & 0xFFFF, 100u);
    // Started again after it finished: a new archive.
    EXPECT_TRUE(w->Start(&p, nullptr, FALSE));
    EXPECT_TRUE(ZovDestroyWork(w));
    EXPECT_EQ(VolumeCount(), 2);
}

TEST_F(Jobs, AsynchronousRunCannotBeDisturbed) {
    WORK_PARAM p = Param();
    IZovWork* w = ZovCreateWork(0);
    WaitSink s;
    std::mutex gate;
    gate.lock();  // hold the job at its first status line
    s.onStatus = [&](const std::string&) {
        // Taking the lock blocks until the test thread opens the gate; giving it back at once lets
        // later status lines pass.
        gate.lock();
        gate.unlock();
    };
    ASSERT_TRUE(w->Start(&p, &s, TRUE));
    EXPECT_TRUE(w->IsRunning());
    // The job is stuck at the gate, so it is certain to be running when the second start and the
    // destroy are refused.
    EXPECT_FALSE(w->Start(&p, &s, TRUE));
    EXPECT_EQ(platform::win32::GetLastError(), ZOV_ERR_RUNNING);
    EXPECT_FALSE(ZovDestroyWork(w));
    EXPECT_EQ(platform::win32::GetLastError(), ZOV_ERR_RUNNING);
    // The gate must open before Wait, or the job would never finish.
    gate.unlock();
    s.Wait();
    EXPECT_EQ(s.finished, 1);
    // Idle before Finished: the object may go at once.
    while (w->IsRunning()) std::this_thread::yield();
    EXPECT_TRUE(ZovDestroyWork(w));
}

TEST_F(Jobs, SinkMayDestroyTheObjectInFinished) {
    WORK_PARAM p = Param();
    IZovWork* w = ZovCreateWork(0);
    WaitSink s;
    // The object goes away from within its own callback, so w must not be used after Wait.
    s.onFinished = [&] { EXPECT_TRUE(ZovDestroyWork(w)); };
    ASSERT_TRUE(w->Start(&p, &s, TRUE));
    s.Wait();
    EXPECT_EQ(s.finished, 1);
}

TEST_F(Jobs, StopEndsTheJobAndRemovesItsVolumes) {
    WORK_PARAM p = Param();
    IZovWork* w = ZovCreateWork(0);
    WaitSink s;
    int seen = 0;
    // Stop is called from inside the running job, at its third status line, so work is already
    // under way.
    s.onStatus = [&](const std::string&) {
        if (++seen == 3)
            w->Stop();
    };
    EXPECT_FALSE(w->Start(&p, &s, FALSE));
    EXPECT_EQ(s.finished, 0);
    EXPECT_TRUE(s.Has(ZOV_REPORT_ERROR, "User aborted the operation"));
    // A stop by the user must not also appear as a read failure.
    EXPECT_FALSE(s.Has(ZOV_REPORT_ERROR, "Failed to access directory data"));
    EXPECT_TRUE(ZovDestroyWork(w));
    EXPECT_EQ(VolumeCount(), 0);
}

TEST_F(Jobs, RetryQuestionAnswers) {
    // Answer 8 goes on without the file and the job succeeds, while cancel fails it. Neither asks
    // a second time.
    struct Case {
        UINT answer;
        bool result;
        int questions;
    } cases[] = {{8, true, 1}, {ZOV_ID_CANCEL, false, 1}};
    for (const Case& c : cases) {
        zovfile_fail_open_for(drive + "/d/f3.txt");
        WORK_PARAM p = Param();
        IZovWork* w = ZovCreateWork(0);
        Sink s;
        s.answer = c.answer;
        EXPECT_EQ(bool(w->Start(&p, &s, FALSE)), c.result) << c.answer;
        EXPECT_EQ(int(s.Lines(ZOV_MB_RETRY).size()), c.questions);
        EXPECT_TRUE(s.Has(ZOV_MB_RETRY, "Failed to open file 'C:\\d\\f3.txt'."));
        ZovDestroyWork(w);
        zovfile_fail_open_for("");
    }
    // Retry until the file opens.
    WORK_PARAM p = Param();
    IZovWork* w = ZovCreateWork(0);
    zovfile_fail_open_for(drive + "/d/f3.txt");
    int asked = 0;
    class RetrySink : public Sink {
    public:
        UINT Report(UINT kind, const WCHAR* text) override {
            UINT r = Sink::Report(kind, text);
            // The first retry meets the same failure. The second question lifts it before
            // answering, so the next attempt opens the file, and the count ends at exactly 2.
            if (kind == ZOV_MB_RETRY && ++*asked == 2)
                zovfile_fail_open_for("");
            return kind == ZOV_MB_RETRY ? ZOV_ID_RETRY : r;
        }
        // A local class cannot use the variables of the enclosing function, so the counter is
        // reached through a pointer that must be set before Start.
        int* asked;
    } rs;
    rs.asked = &asked;
    EXPECT_TRUE(w->Start(&p, &rs, FALSE));
    EXPECT_EQ(asked, 2);
    ZovDestroyWork(w);
    // The run answered with 8 made B0 and the cancelled one left nothing, so this archive is B1.
    EXPECT_TRUE(Validate(u"B1.zir"));
}

TEST_F(Jobs, FilesChangingSizeDuringTheBackup) {
    // Each file is changed at its own status line, after the scan fixed its size.
    struct Change {
        // The stored bytes come from the new content, up to the size seen by the scan: growing
        // from 5000 to 9000 keeps the first 5000 new bytes, and shrinking from 50000 to 1000 keeps
        // 1000.
        const char* name;
        std::string before, after, stored;
    } changes[] = {
        {"shrink.txt", Text(50000), Text(1000, 'b'), Text(1000, 'b')},
        {"grow.txt", Text(5000), Text(9000, 'c'), Text(9000, 'c').substr(0, 5000)},
        {"emptied.txt", Text(3000), "", ""},
        {"shrink-raw.jpg", Text(40000), Text(100, 'd'), Text(100, 'd')},
    };
    MakeDirs(drive + "/m");
    for (const Change& c : changes) WriteFile(drive + "/m/" + c.name, c.before);
    std::string s2 = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\m\\")}, {}}, "m.xml");
    WORK_PARAM p = Param();
    WString selM = W(s2);
    p.selection = selM.c_str();
    IZovWork* w = ZovCreateWork(0);
    WaitSink s;
    // The status line naming a file comes before its data is read, so the rewrite takes effect in
    // time. No name here is part of another, so each line changes just its own file.
    s.onStatus = [&](const std::string& line) {
        for (const Change& c : changes)
            if (line.find(c.name) != std::string::npos)
                WriteFile(drive + "/m/" + c.name, c.after);
    };
    ASSERT_TRUE(w->Start(&p, &s, FALSE));
    ZovDestroyWork(w);
    for (const Change& c : changes) EXPECT_TRUE(s.Has(ZOV_REPORT_WARNING, c.name)) << c.name;
    // The archive must stay consistent even where fewer bytes arrived than the scan announced.
    EXPECT_TRUE(Validate(u"B0.zir"));
    std::string dest = root + "/dest";
    MakeDirs(dest);
    std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "r.xml");
    ASSERT_TRUE(Restore(u"B0.zir", rs, dest, 0));
    for (const Change& c : changes) EXPECT_EQ(ReadFile(dest + "/[Drive C]/m/" + c.name), c.stored) << c.name;
}

}  // namespace
