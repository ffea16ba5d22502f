// What the backup leaves out, and says it leaves out: folders it cannot list or enter are reported
// (item and reason) and left out; a path past the system's path limit is backed up and restored like
// any other; a selective restore picks exactly the name chosen among names differing only in case.
// Permissions only bite an unprivileged process: run as root, the backup runs as nobody (setpriv).
#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

using namespace zovtest;

namespace {

constexpr uid_t kNobody = 65534;

using Comps = std::vector<std::string>;

// Opens the folder comps (all but the last when leaf) below base one name at a time, so that the
// path's length is no limit; -1 when missing.
int OpenComps(const std::string& base, const Comps& comps, bool leaf, bool create) {
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t n = leaf ? comps.size() - 1 : comps.size();
    for (size_t i = 0; i < n && fd >= 0; ++i) {
        if (create)
            ::mkdirat(fd, comps[i].c_str(), 0755);
        int next = ::openat(fd, comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

void PutAt(const std::string& base, const Comps& comps, const std::string& data) {
    int dir = OpenComps(base, comps, true, true);
    ASSERT_GE(dir, 0) << comps.back();
    int fd = ::openat(dir, comps.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(dir);
    ASSERT_GE(fd, 0) << comps.back();
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ::close(fd);
}

std::string GetAt(const std::string& base, const Comps& comps) {
    int dir = OpenComps(base, comps, true, false);
    int fd = dir < 0 ? -1 : ::openat(dir, comps.back().c_str(), O_RDONLY | O_CLOEXEC);
    if (dir >= 0)
        ::close(dir);
    if (fd < 0)
        return "<missing>";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

std::string WinPath(const Comps& comps) {
    std::string p = "C:";
    for (const std::string& c : comps) p += "\\" + c;
    return p;
}

// The deep folder chain: well past PATH_MAX in all.
Comps DeepFolders() {
    Comps c{"data", "deep"};
    for (int i = 0; i < 24; ++i) c.push_back(std::string(200, char('a' + i)));
    return c;
}

Comps With(Comps c, const std::string& leaf) {
    c.push_back(leaf);
    return c;
}

// One backup job with a recording sink, its lines written to out as "result" then "kind<TAB>text".
void RunBackupTo(const std::string& archive, const std::string& selection, const std::string& out,
                 BYTE kind) {
    IZovWork* w = ZovCreateWork(ZOV_WORK_BACKUP);
    WString folder = W(archive), sel = W(selection), base = u"B";
    WORK_PARAM p;
    p.folder = folder.c_str();
    p.name = base.c_str();
    p.selection = sel.c_str();
    p.volumeSize = 1ull << 30;
    p.kind = kind;
    p.compression = 1;
    Sink s;
    BOOL r = w->Start(&p, &s, FALSE);
    ZovDestroyWork(w);
    std::ostringstream text;
    text << r << "\n";
    for (const Line& l : s.lines) {
        std::string t = l.text;
        for (size_t i = 0; (i = t.find('\n', i)) != std::string::npos;) t.replace(i, 1, "\\n");
        text << l.kind << "\t" << t << "\n";
    }
    WriteFile(out, text.str());
}

// The backup process started by the test below when it runs as root (see LeftOut::Backup).
TEST(LeftOutChild, DISABLED_BackupJob) {
    const char* job = std::getenv("ZOV_LEFTOUT_JOB");
    ASSERT_NE(job, nullptr) << "started by LeftOut only";
    std::istringstream in(job);
    std::string archive, selection, out, kind;
    std::getline(in, archive);
    std::getline(in, selection);
    std::getline(in, out);
    std::getline(in, kind);
    RunBackupTo(archive, selection, out, BYTE(std::atoi(kind.c_str())));
}

struct File {
    Comps path;
    bool inLeftOut;  // below a folder the backup cannot list or enter
};

class LeftOut : public World {
protected:
    void SetUp() override {
        World::SetUp();
        root_ = ::geteuid() == 0;
        files = {
            {{"data", "plain.txt"}, false},
            {{"data", "locked", "secret.txt"}, true},
            {{"data", "unsearchable", "hidden.txt"}, true},
            {With(DeepFolders(), "deep.txt"), false},
            {{"data", "deep", std::string(200, 'a'), "mid.txt"}, false},
            {{"data", "twins", "Makefile"}, false},
            {{"data", "twins", "makefile"}, false},
            {{"data", "twins", "Notes.txt"}, false},
            {{"data", "twins", "Dir", "x.txt"}, false},
            {{"data", "twins", "DIR", "y.txt"}, false},
            {{"data", "twins", "dir"}, false},
        };
        if (root_)
            files.push_back({{"data", "others", "private.txt"}, true});
        for (const File& f : files) PutAt(drive, f.path, Original(f));
        MakeDirs(root + "/prog");  // the backup's program folder
        if (root_) {
            // The whole world belongs to the unprivileged user, except a folder of someone else's.
            ASSERT_EQ(Exec({"chown", "-R", std::to_string(kNobody) + ":" + std::to_string(kNobody), root}),
                      0);
            ASSERT_EQ(::chown((drive + "/data/others").c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod((drive + "/data/others").c_str(), 0700), 0);
        }
        ASSERT_EQ(::chmod((drive + "/data/locked").c_str(), 0), 0);
        ASSERT_EQ(::chmod((drive + "/data/unsearchable").c_str(), 0644), 0);
    }

    static std::string Original(const File& f) { return "original " + f.path.back() + "\n"; }

    // Runs the backup without the rights to bypass permissions; returns its result and lines.
    BOOL BackupAsUser(const std::string& sel, std::vector<Line>& lines, BYTE kind = 1) {
        std::string out = root + "/job.txt";
        if (!root_) {
            RunBackupTo(archive, sel, out, kind);
        } else {
            char self[PATH_MAX];
            ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
            EXPECT_GT(n, 0);
            self[n > 0 ? n : 0] = 0;
            std::string id = std::to_string(kNobody), childOut;
            int rc =
                Exec({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "env",
                      "ZOV_LEFTOUT_JOB=" + archive + "\n" + sel + "\n" + out + "\n" + std::to_string(kind),
                      "ZOV_PROGRAM_DIR=" + root + "/prog", "ZOV_PROGRAM_DIR_OWNER=", self,
                      "--gtest_filter=LeftOutChild.DISABLED_BackupJob", "--gtest_also_run_disabled_tests"},
                     &childOut);
            EXPECT_EQ(rc, 0) << childOut;
        }
        std::istringstream in(ReadFile(out));
        std::string line;
        BOOL result = FALSE;
        if (std::getline(in, line))
            result = std::atoi(line.c_str());
        while (std::getline(in, line)) {
            size_t tab = line.find('\t');
            lines.push_back({UINT(std::atoi(line.c_str())), line.substr(tab + 1)});
        }
        return result;
    }

    bool root_ = false;
    std::vector<File> files;
};

TEST_F(LeftOut, FoldersItCannotEnterAreReportedDeepPathsAndCaseTwinsKept) {
    std::string sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\")}, {}});
    std::vector<Line> lines;
    BOOL result = BackupAsUser(sel, lines);
    // As for a file that cannot be read: reported, left out, and the archive of the rest kept.
    EXPECT_TRUE(result);
    std::string listing = ReaderList("B0.zir");

    struct Case {
        const char* what;
        std::string report;  // the error line, empty when none
        std::string absent;  // a path the archive must not hold
        std::vector<Comps> present;
        ZovSelNode restore;              // selective restore to the original places
        std::set<std::string> restored;  // leaf names of the files it writes
        bool rootOnly = false;
    };
    const std::string deny = "'. Reason of the error: Error code=0x00000005(Access is denied.)";
    auto twins = [](std::vector<ZovSelNode> dirs, std::vector<WString> names) {
        return ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\twins\\", std::move(dirs), std::move(names))}, {}};
    };
    std::vector<Case> cases = {
        {"unreadable folder",
         "Failed to backup directory 'C:\\data\\locked" + deny,
         "C:\\data\\locked",
         {{"data", "plain.txt"}},
         ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\locked\\")}, {}},
         {}},
        {"unsearchable folder",
         "Failed to backup directory 'C:\\data\\unsearchable" + deny,
         "C:\\data\\unsearchable",
         {},
         ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\unsearchable\\")}, {}},
         {}},
        {"folder of another user",
         "Failed to backup directory 'C:\\data\\others" + deny,
         "C:\\data\\others",
         {},
         ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\others\\")}, {}},
         {},
         true},
        {"path past the limit",
         "",
         "",
         {With(DeepFolders(), "deep.txt")},
         ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\deep\\")}, {}},
         {"deep.txt", "mid.txt"}},
        {"case twin file",
         "",
         "",
         {{"data", "twins", "Makefile"}, {"data", "twins", "makefile"}},
         twins({}, {u"Makefile"}),
         {"Makefile"}},
        {"case twin folder",
         "",
         "",
         {{"data", "twins", "Dir", "x.txt"}, {"data", "twins", "DIR", "y.txt"}, {"data", "twins", "dir"}},
         twins({D(u"Dir")}, {}),
         {"x.txt"}},
        {"unique name in another case",
         "",
         "",
         {{"data", "twins", "Notes.txt"}},
         twins({}, {u"notes.TXT"}),
         {"Notes.txt"}},
    };

    size_t errors = 0;
    for (const Line& l : lines) errors += l.kind == ZOV_REPORT_ERROR;
    size_t expected = 0;
    for (const Case& c : cases) {
        if (c.rootOnly && !root_)
            continue;
        SCOPED_TRACE(c.what);
        if (!c.report.empty()) {
            ++expected;
            bool found = false;
            for (const Line& l : lines) found |= l.kind == ZOV_REPORT_ERROR && l.text == c.report;
            EXPECT_TRUE(found) << c.report;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(listing.find(c.absent), std::string::npos) << listing;
        }
        for (const Comps& p : c.present)
            EXPECT_NE(listing.find(" " + WinPath(p) + "\n"), std::string::npos) << WinPath(p).substr(0, 80);

        // Every file the backup could read is changed; the restore must bring back exactly its choice.
        for (const File& f : files)
            if (!f.inLeftOut)
                PutAt(drive, f.path, "changed\n");
        Sink s;
        EXPECT_TRUE(Restore(u"B0.zir", Selection(c.restore, "res.xml"), "", 0, &s));
        for (const File& f : files) {
            if (f.inLeftOut && !root_)
                continue;  // out of reach here, as it was for the backup
            bool back = c.restored.count(f.path.back()) > 0;
            std::string want = back || f.inLeftOut ? Original(f) : "changed\n";
            EXPECT_EQ(GetAt(drive, f.path), want) << WinPath(f.path).substr(0, 60);
        }
    }
    // No other folder or file was left out.
    EXPECT_EQ(errors, expected);
    EXPECT_TRUE(Validate(u"B0.zir"));
}

TEST_F(LeftOut, AFolderThatBecameUnreadableIsReportedByTheIncrementalBackup) {
    std::string sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\data\\twins\\")}, {}});
    std::vector<Line> full, incr;
    ASSERT_TRUE(BackupAsUser(sel, full));
    // The earlier archive holds Dir; what it held is carried over only where it can still be seen.
    ASSERT_EQ(::chmod((drive + "/data/twins/Dir").c_str(), 0), 0);
    EXPECT_TRUE(BackupAsUser(sel, incr, 2));
    ::chmod((drive + "/data/twins/Dir").c_str(), 0755);
    std::vector<std::string> errors;
    for (const Line& l : incr)
        if (l.kind == ZOV_REPORT_ERROR)
            errors.push_back(l.text);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "Failed to backup directory 'C:\\data\\twins\\Dir'. Reason of the error: Error "
              "code=0x00000005(Access is denied.)");
    std::string listing = ReaderList("B1.zir");
    EXPECT_EQ(listing.find("C:\\data\\twins\\Dir"), std::string::npos) << listing;
    EXPECT_NE(listing.find("C:\\data\\twins\\DIR\\y.txt"), std::string::npos) << listing;
}

}  // namespace
