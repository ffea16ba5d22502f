// File backup and restore of a mixed tree at normal compression (deflate level 6), beside tar piped
// through gzip -6 and its extraction, for two trees: one whose incompressible files carry an extension
// of the no-compression lists (".zip", stored as is), and one whose incompressible files carry an
// extension outside them (".dat", compressed for nothing). Each figure is the median of pairs run in
// turn, with the load printed.
//
//   filebackup_bench [megabytes]   (default 256)
#include "../common/mixed_data.h"

#include "zovfile/selection.h"
#include "zovfile/zovfile.h"

#include "platform/win32/text.h"

using namespace bench;

namespace {

// Sums apparent sizes with du, folders included, and reads just the number in front of the path. 0
// when du cannot be run or prints no number.
uint64_t TreeBytes(const std::string& dir) {
    uint64_t total = 0;
    std::string cmd = "du -sb " + dir;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        unsigned long long v = 0;
        if (fscanf(f, "%llu", &v) == 1)
            total = v;
        pclose(f);
    }
    return total;
}

// Runs one work of the engine to its end; its seconds, -1 when it failed.
double RunWork(DWORD type, WORK_PARAM& p) {
    IZovWork* w = ZovCreateWork(type);
    auto t0 = Clock::now();
    BOOL ok = w->Start(&p, nullptr, FALSE);
    // Taken before the work is destroyed, so neither creating nor tearing down the work object is
    // in the figure.
    double s = Since(t0);
    ZovDestroyWork(w);
    return ok ? s : -1;
}

// Leaves d as an empty folder whether or not it existed. The callers run it before their clock
// starts, so deleting the previous run's output is not timed.
void Fresh(const std::string& d) {
    Exec({"rm", "-rf", d});
    mkdir(d.c_str(), 0755);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    char tmpl[] = "/tmp/zovfile-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl, arc = root + "/arc", out = root + "/out", tout = root + "/tout",
                      tgz = root + "/tree.tar.gz";
    // The backup selection: a root node with the whole drive "C:\" as its one child. The restore
    // selection further down has the same shape but spells the drive "C:", so each gets its own
    // file.
    ZovSelNode sel;
    sel.tag = u"ZovFile";
    ZovSelNode all;
    all.tag = u"d";
    all.name = u"C:\\";
    sel.children.push_back(all);
    WriteBytes(root + "/sel.xml", ZovSaveSelection(sel));
    ZovSelNode rsel;
    rsel.tag = u"ZovFile";
    ZovSelNode c;
    c.tag = u"d";
    c.name = u"C:";
    rsel.children.push_back(c);
    WriteBytes(root + "/rsel.xml", ZovSaveSelection(rsel));
    // WORK_PARAM is given bare pointers into these strings, so they are kept here, outside the
    // loop and the lambdas, to outlive every run.
    const WString folder = platform::win32::FromUtf8(arc),
                  selPath = platform::win32::FromUtf8(root + "/sel.xml");
    const WString rselPath = platform::win32::FromUtf8(root + "/rsel.xml"),
                  dest = platform::win32::FromUtf8(out);

    // The results for one tree. The Pairs hold seconds; the byte counts are set inside the timed
    // lambdas, so they end up describing the last run. The braces that build a Row below depend on
    // this field order.
    struct Row {
        std::string ext;
        double mib;
        Pair backup, restore;
        uint64_t ours_bytes, peer_bytes, ours_tree, peer_tree;
    };
    std::vector<Row> rows;
    for (const std::string ext : {".zip", ".dat"}) {
        const std::string src = root + "/src" + ext;
        mkdir(src.c_str(), 0755);
        // The same seed for both extensions gives the same sequence of sizes and contents, so the
        // two rows differ by the name of the incompressible files and not by their data.
        const uint64_t bytes = WriteMixedTree(src, mb << 20, 42, ext);
        // Rewritten for each tree, so that "C:" in the selections stands for the current src. It
        // has to be in place before the first backup of this round.
        WriteBytes(root + "/drives", "C: " + src + "\n");
        setenv("ZOV_DRIVE_TABLE", (root + "/drives").c_str(), 1);
        // Writes the new tree out to disk now; otherwise its writeback would fall into the first
        // timed run.
        Exec({"sync"});
        Row row{ext, double(bytes) / (1 << 20), {}, {}, 0, 0, 0, 0};

        auto ours_backup = [&]() -> double {
            Fresh(arc);
            WORK_PARAM p;
            p.folder = folder.c_str();
            p.name = u"Bench";
            p.selection = selPath.c_str();
            // A limit of 1 TiB, far above the default tree, keeps the backup in the single volume
            // Bench0.zir, whose size is taken below.
            p.volumeSize = 1ull << 40;
            p.kind = 1;
            p.compression = 1;
            double s = RunWork(ZOV_WORK_BACKUP, p);
            row.ours_bytes = FileBytes(arc + "/Bench0.zir");
            return s;
        };
        auto peer_backup = [&]() -> double {
            auto t0 = Clock::now();
            // Archiving "." from within src stores relative names, so the extraction puts the tree
            // directly below tout.
            bool ok = Pipe({"tar", "-cf", "-", "-C", src, "."}, {"gzip", "-6"}, "", tgz);
            row.peer_bytes = FileBytes(tgz);
            return ok ? Since(t0) : -1;
        };
        // Must come before the restores: they read the Bench0.zir and tree.tar.gz that the last
        // backup runs left behind.
        row.backup = InTurn(("backup, incompressible files " + ext).c_str(), ours_backup, peer_backup);

        auto ours_restore = [&]() -> double {
            Fresh(out);
            WORK_PARAM r;
            r.folder = folder.c_str();
            r.name = u"Bench0.zir";
            r.selection = rselPath.c_str();
            r.destination = dest.c_str();
            double s = RunWork(ZOV_WORK_RESTORE, r);
            row.ours_tree = TreeBytes(out);
            return s;
        };
        auto peer_restore = [&]() -> double {
            Fresh(tout);
            auto t0 = Clock::now();
            bool ok = Pipe({"gzip", "-dc"}, {"tar", "-xf", "-", "-C", tout}, tgz, "");
            // The clock is read before du walks the restored tree, which keeps that walk out of
            // the figure.
            double s = Since(t0);
            row.peer_tree = TreeBytes(tout);
            return ok ? s : -1;
        };
        row.restore = InTurn(("restore, incompressible files " + ext).c_str(), ours_restore, peer_restore);
        rows.push_back(row);
        // Frees the space before the next tree is written, so only one tree and its copies are on
        // disk at a time. The selection files stay, as both rounds use them.
        Exec({"rm", "-rf", src, out, tout, arc, tgz});
    }

    std::printf("\n%-6s %-8s %10s %10s %10s %10s %10s %12s\n", "ext", "", "tree MiB", "ours MiB/s",
                "peer MiB/s", "speed x", "ours MiB", "peer MiB");
    // Both rates divide the uncompressed tree size by seconds, so backup and restore compare
    // directly. If the peer takes 4 s and ours 2 s, speed x is 2.00.
    for (const Row& r : rows) {
        std::printf("%-6s %-8s %10.1f %10.1f %10.1f %10.2f %10.1f %12.1f\n", r.ext.c_str(), "backup", r.mib,
                    r.mib / r.backup.ours, r.mib / r.backup.peer, r.backup.peer / r.backup.ours,
                    r.ours_bytes / 1048576.0, r.peer_bytes / 1048576.0);
        std::printf("%-6s %-8s %10.1f %10.1f %10.1f %10.2f %10s %12s\n", r.ext.c_str(), "restore", r.mib,
                    r.mib / r.restore.ours, r.mib / r.restore.peer, r.restore.peer / r.restore.ours, "", "");
        std::printf("%-6s restored trees: %.1f MiB (ours), %.1f MiB (tar)\n", r.ext.c_str(),
                    r.ours_tree / 1048576.0, r.peer_tree / 1048576.0);
    }
    std::printf(
        "peer: tar -c | gzip -6 and gzip -dc | tar -x; speed x = peer seconds / ours (median of 3 "
        "pairs)\n");
    Exec({"rm", "-rf", root});
    return 0;
}
