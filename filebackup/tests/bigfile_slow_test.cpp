// A sparse file over 4 GiB through backup, validation, restore and the finder.
#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zovtest;

namespace {

// The size is 2^32 + 12345 = 4294979641, so a size cut to 32 bits anywhere on the way would show
// up as 12345.
constexpr uint64_t kSize = (4ull << 30) + 12345;

// An ASSERT in a helper leaves just the helper, so after a failed write the calling test still
// runs on with the failure recorded.
void Poke(int fd, uint64_t at, const std::string& s) {
    ASSERT_EQ(::pwrite(fd, s.data(), s.size(), off_t(at)), ssize_t(s.size()));
}

// A failed open or read gives an empty string and a short read gives a shorter one, so missing
// bytes can't pass for the zeros the string starts with.
std::string Peek(const std::string& path, uint64_t at, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string s(n, '\0');
    ssize_t r = ::pread(fd, s.data(), n, off_t(at));
    ::close(fd);
    s.resize(r > 0 ? size_t(r) : 0);
    return s;
}

class BigFile : public World {};

TEST_F(BigFile, OverFourGiBRoundTrip) {
    MakeDirs(drive + "/big");
    std::string file = drive + "/big/sparse.img";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(kSize)), 0);
    Poke(fd, 0, "start");
    // Cut to 32 bits this offset would be 1, inside "start", so a wrapped offset spoils both
    // strings.
    Poke(fd, (4ull << 30) + 1, "past four gib");
    Poke(fd, kSize - 3, "end");
    ::close(fd);
    std::string sel = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:\\big\\")}, {}});
    ASSERT_TRUE(Backup(1, sel, nullptr, 1ull << 40, 1));

    HZOVFIND f = ZovFindOpen(W(archive + "/B0.zir").c_str());
    ASSERT_NE(f, nullptr);
    tagZOVFINDDATA d;
    ASSERT_TRUE(ZovFindFirst(f, u"C:\\big\\sparse.img", &d));
    EXPECT_EQ(d.size, kSize);
    EXPECT_GT(d.stored, 0u);
    // The limit is 64 MiB for over 4 GiB of content, so the hole must not be stored byte for byte.
    EXPECT_LT(d.stored, 64ull << 20);
    ZovFindClose(f);
    EXPECT_TRUE(Validate(u"B0.zir"));

    std::string dest = root + "/dest";
    MakeDirs(dest);
    std::string rs = Selection(ZovSelNode{u"ZovFile", {}, {D(u"C:")}, {}}, "r.xml");
    ASSERT_TRUE(Restore(u"B0.zir", rs, dest, 0));
    std::string out = dest + "/[Drive C]/big/sparse.img";
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), kSize);
    // st_blocks counts units of 512 bytes, so this measures the space allocated on disk and not
    // the length, which stays above 4 GiB.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20) << "restored sparse";
    EXPECT_EQ(Peek(out, 0, 5), "start");
    EXPECT_EQ(Peek(out, (4ull << 30) + 1, 13), "past four gib");
    EXPECT_EQ(Peek(out, kSize - 3, 3), "end");
    // Offset 2 GiB lies in the hole between the first two strings and must read back as zeros.
    EXPECT_EQ(Peek(out, 1ull << 31, 4), std::string(4, '\0'));
}

}  // namespace
