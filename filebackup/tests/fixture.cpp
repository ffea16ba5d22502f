/*
 * Gives the backup tests a throwaway drive, an archive folder and wrappers that run a whole job in
 * one call. SetUp makes the folders and points ZOV_DRIVE_TABLE at a table naming the drive, so it
 * has to run before Backup or Restore; programs started through Exec inherit that variable. A job
 * reports into a Sink, whose mutex guards what the callbacks record, and its results can then be
 * checked with ReaderList, DiffTrees or ReadFile. The open hook is process-wide, so a test that
 * sets it must clear it again.
 */
#include "fixture.h"

#include "../src/archive.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "zovpub/startup_testing.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

// Settings.ini, Trace/ and the rest of the program folder are private to each test process.
ZOV_TEST_PRIVATE_PROGRAM_FOLDER();

namespace zovtest {

namespace {
std::string g_failPath;
bool FailHook(const std::string& path) {
    // The match is on the exact string, so the path has to be spelled just as the opening code
    // passes it.
    return path == g_failPath;
}
}  // namespace

void zovfile_fail_open_for(const std::string& path) {
    g_failPath = path;
    zovfile::g_openFailHook = path.empty() ? nullptr : &FailHook;
}

DWORD platform_last_error() {
    return platform::win32::GetLastError();
}

std::string MakeTempDir(const std::string& tag) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zovfile-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so tmpl is the finished name on return. A
    // failure is recorded but does not stop the caller.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    return tmpl;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    // ASSERT_TRUE leaves just this function; the calling test runs on after a failed write.
    ASSERT_TRUE(out.good()) << path;
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void MakeDirs(const std::string& path) {
    std::string cur;
    // For "/a/b" the folders made are "/a" and then "/a/b"; starting at 1 skips the empty prefix
    // before the leading slash. The result of mkdir is ignored, so folders that exist already do
    // no harm.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            cur = path.substr(0, i);
            ::mkdir(cur.c_str(), 0755);
        }
    }
}

// Returns -1 when the pipe or the spawn fails or a signal ends the child, a value no exit status
// can have.
int Exec(const std::vector<std::string>& argv, std::string* out) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Output is captured only when asked for: a daemon keeping the pipe open would never end it.
    int pipefd[2] = {-1, -1};
    if (out && ::pipe(pipefd) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) {
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    std::string text;
    // Our copy of the write end must be closed first, or read would never see the end of the
    // output. Reading comes before waitpid because a child that fills the pipe would block while
    // we wait for it. After a failed spawn no writer is left and the loop ends at once.
    if (out) {
        ::close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        ::close(pipefd[0]);
    }
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// rel is empty at the top and "/a" one level down, so entries look like "D/a" and "F/a/b.txt"
// whatever the base is, and two trees can be compared. lstat keeps symbolic links from being
// followed, and they are not listed. A folder that cannot be opened adds nothing below its own
// entry.
void Collect(const std::string& base, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = ::opendir((base + rel).c_str());
    if (!d)
        return;
    while (dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == "..")
            continue;
        std::string r = rel;
        r.append("/").append(n);
        struct stat st;
        if (::lstat((base + r).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out.push_back(std::string(1, 'D').append(r));
            Collect(base, r, out);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(std::string(1, 'F').append(r));
        }
    }
    ::closedir(d);
}
}  // namespace

std::string DiffTrees(const std::string& a, const std::string& b) {
    std::vector<std::string> la, lb;
    Collect(a, "", la);
    Collect(b, "", lb);
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    // The type letter makes a name that is a file in one tree and a folder in the other count as a
    // difference. set_symmetric_difference needs both lists sorted.
    if (la != lb) {
        std::string msg = "listings differ:";
        std::vector<std::string> only;
        std::set_symmetric_difference(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(only));
        for (size_t i = 0; i < only.size() && i < 10; ++i) msg.append(" ").append(only[i]);
        return msg;
    }
    for (const std::string& e : la) {
        if (e[0] != 'F')
            continue;
        std::string rel = e.substr(1);
        struct stat sa, sb;
        ::stat((a + rel).c_str(), &sa);
        ::stat((b + rel).c_str(), &sb);
        if (sa.st_size != sb.st_size)
            return std::string("size differs: ").append(rel);
        if (sa.st_size > (64 << 20))
            continue;  // large sparse files are compared by their test
        if (ReadFile(a + rel) != ReadFile(b + rel))
            return std::string("content differs: ").append(rel);
    }
    return "";
}

std::string SourceDir() {
    const char* s = std::getenv("ZOV_SOURCE_DIR");
    if (s && *s)
        return s;
    std::string f = __FILE__;
    // Each round drops the last path part: "/x/filebackup/tests/fixture.cpp" ends as "/x".
    for (int i = 0; i < 3; ++i) f = f.substr(0, f.find_last_of('/'));
    return f;
}

WString W(const std::string& s) {
    return platform::win32::FromUtf8(s);
}
std::string U8(const WString& s) {
    return platform::win32::ToUtf8(s);
}

// A null text is recorded as an empty line. Kinds below 256 get the answer the test has set,
// others get 0.
UINT Sink::Report(UINT kind, const WCHAR* text) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back({kind, U8(text ? WString(text) : WString())});
    return kind < 256 ? answer : 0;
}

void Sink::Progress(DWORD percents, DWORD) {
    std::lock_guard<std::mutex> lock(mu);
    ++progressCalls;
    lastPercents = percents;
}

void Sink::Finished(int result) {
    std::lock_guard<std::mutex> lock(mu);
    finished = result;
}

std::vector<Line> Sink::Lines(UINT kind) const {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Line> out;
    for (const Line& l : lines)
        if (l.kind == kind)
            out.push_back(l);
    return out;
}

bool Sink::Has(UINT kind, const std::string& needle) const {
    // Lines takes the lock and returns a copy. Locking mu here as well would deadlock, since
    // std::mutex is not recursive.
    for (const Line& l : Lines(kind))
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

void World::SetUp() {
    root = MakeTempDir("w");
    drive = root + "/c";
    archive = root + "/arc";
    MakeDirs(drive);
    MakeDirs(archive);
    WriteFile(root + "/drives", std::string("C: ").append(drive).append("\n"));
    const char* t = std::getenv("ZOV_DRIVE_TABLE");
    oldTable = t ? t : "";
    ::setenv("ZOV_DRIVE_TABLE", (root + "/drives").c_str(), 1);
}

void World::TearDown() {
    if (std::getenv("ZOV_TEST_KEEP"))
        return;
    // A test may take permissions away from its folders, and rm needs write and search rights to
    // empty them.
    Exec({"chmod", "-R", "u+rwX", root});
    Exec({"rm", "-rf", root});
}

std::string World::ReaderList(const std::string& volume) {
    std::string listing;
    EXPECT_EQ(Exec({"python3", SourceDir() + "/tests/tools/zfa_reader.py", "list", archive + "/" + volume},
                   &listing),
              0)
        << volume;
    return listing;
}

std::string World::Selection(const ZovSelNode& sel, const std::string& name) {
    std::string path = root + "/" + name;
    WriteFile(path, ZovSaveSelection(sel));
    return path;
}

ZovSelNode World::D(const WString& name, std::vector<ZovSelNode> children, std::vector<WString> files) {
    ZovSelNode n;
    n.tag.push_back(u'd');
    n.name = name;
    n.children = std::move(children);
    n.files = std::move(files);
    return n;
}

BOOL World::Backup(BYTE kind, const std::string& selection, Sink* sink, ULONGLONG volumeSize,
                   BYTE compression, const WString& base, const WString& comment) {
    IZovWork* w = ZovCreateWork(ZOV_WORK_BACKUP);
    // WORK_PARAM holds bare pointers, so the converted strings stay in named locals that outlive
    // Start.
    WString folder = W(archive), sel = W(selection);
    WORK_PARAM p;
    p.folder = folder.c_str();
    p.name = base.c_str();
    p.selection = sel.c_str();
    p.volumeSize = volumeSize;
    p.kind = kind;
    p.compression = compression;
    p.comment = comment.c_str();
    BOOL r = w->Start(&p, sink, FALSE);
    EXPECT_TRUE(ZovDestroyWork(w));
    return r;
}

// Validate comes through here too, with its own work type and an empty selection and destination,
// which arrive as pointers to empty strings, not as null.
BOOL World::Restore(const WString& volume, const std::string& selection, const std::string& dest, BYTE mode,
                    Sink* sink, DWORD type) {
    IZovWork* w = ZovCreateWork(type);
    WString folder = W(archive), sel = W(selection), d = W(dest);
    WORK_PARAM p;
    p.folder = folder.c_str();
    p.name = volume.c_str();
    p.selection = sel.c_str();
    p.overwrite = mode;
    p.destination = d.c_str();
    BOOL r = w->Start(&p, sink, FALSE);
    EXPECT_TRUE(ZovDestroyWork(w));
    return r;
}

}  // namespace zovtest
