// Fuzzes the archive readers: the volume and backup headers, the directory (areas, names, links
// between areas), file data with its checks, the find interface and the selection parser.
#include "archive.h"
#include "zovfile/selection.h"
#include "zovfile/zovfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdlib>
#include <string>

using namespace zovfile;

namespace {

std::string g_dir;

void Walk(CBakFile& bak, CDirFile& dir, const Area& area, int depth) {
    if (depth > 64)
        return;
    std::vector<Item> items;
    if (!dir.ReadArea(area, items))
        return;
    for (const Item& it : items) {
        if (IsDeleted(it.e))
            continue;
        if (IsFolder(it.e)) {
            Area child;
            if (CDirFile::ChildArea(area, it.e, child) && child.count)
                Walk(bak, dir, child, depth + 1);
        } else if (it.e.ref == -1 && it.e.size < (1u << 20)) {
            bak.GetFile(it.e, -1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/fuzz-filearchive-XXXXXX";
        if (!mkdtemp(tmpl))
            return 0;
        g_dir = std::string(tmpl) + "/";
        // The one work file goes with the process.
        std::atexit([] {
            ::unlink((g_dir + "F0.zir").c_str());
            ::rmdir(g_dir.c_str());
        });
    }
    std::string path = g_dir + "F0.zir";
    // Mode 1 wraps the input as a directory area in a well-formed archive, so that the directory
    // readers are reached without the fuzzer having to find two CRCs; otherwise the input is the file.
    std::string file;
    if (size > 9 && data[0] == 1) {
        std::string dirArea(reinterpret_cast<const char*>(data) + 9, size - 9);
        uint8_t vh[kVolHdrSize], bh[kBakHdrSize];
        VolHdr v;
        InitVolHdr(v);
        v.time = 1;
        v.kind = 1;
        EncodeVolHdr(v, vh);
        BakHdr b;
        InitBakHdr(b);
        b.total = dirArea.size() + kBakHdrSize;
        b.volumeSize = 1ull << 40;
        b.dirSize = uint32_t(dirArea.size());
        b.dirCrc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(dirArea.data()), uInt(dirArea.size())));
        b.rootCount = Get32(data + 1);
        b.rootSize = Get32(data + 5);
        EncodeBakHdr(b, bh);
        Put32(bh + 4, BakHdrCrc(bh));
        file.assign(reinterpret_cast<char*>(vh), sizeof vh);
        file += dirArea;
        file.append(reinterpret_cast<char*>(bh), sizeof bh);
    } else {
        file.assign(reinterpret_cast<const char*>(data), size);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    if (!file.empty() && ::write(fd, file.data(), file.size()) < 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);

    CBakFile bak;
    bool readHeader = true;
    if (bak.Open(g_dir, u"F0", readHeader) >= 0 && readHeader) {
        CDirFile dir;
        if (dir.Load(bak))
            Walk(bak, dir, dir.root, 0);
        WString comment;
        bak.GetComment(comment);
    }
    WString wpath(path.begin(), path.end());
    if (HZOVFIND f = ZovFindOpen(wpath.c_str())) {
        tagZOVFINDDATA d;
        for (BOOL ok = ZovFindFirst(f, u"", &d); ok; ok = ZovFindNext(f, &d)) {
            WString sub = d.name + u"\\";
            tagZOVFINDDATA e;
            for (BOOL ok2 = ZovFindFirst(f, sub.c_str(), &e); ok2; ok2 = ZovFindNext(f, &e)) {
            }
        }
        ZovFindClose(f);
    }
    ZovSelNode root;
    ZovParseSelection(std::string(reinterpret_cast<const char*>(data), size), root);
    return 0;
}
