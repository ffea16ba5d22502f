#include "platform/win32/filemap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/error.h"

using namespace platform::win32;

namespace {

// With ZOV_MAP_CHILD=<fd> this program is the child: it maps the inherited descriptor, checks the
// parent's text and answers in place.
const bool kChildRan = [] {
    const char* fdText = std::getenv("ZOV_MAP_CHILD");
    if (!fdText)
        return false;
    FileMapping map;
    if (!map.Open(std::atoi(fdText)))
        ::_exit(2);
    char* p = static_cast<char*>(map.Data());
    if (map.Size() != 8192 || std::strcmp(p, "from parent") != 0)
        ::_exit(3);
    std::strcpy(p + 4096, "from child");
    // The size is sealed: the child cannot shrink it under the parent.
    ::_exit(::ftruncate(map.Fd(), 0) == 0 ? 4 : 0);
}();

std::string Self() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

TEST(FileMapping, ChildInheritsByNumberAndSharesPages) {
    FileMapping map;
    ASSERT_TRUE(map.Create(8192, "zov-test"));
    ASSERT_EQ(map.Size(), 8192u);
    char* p = static_cast<char*>(map.Data());
    EXPECT_EQ(p[100], 0);  // zero-filled
    std::strcpy(p, "from parent");

    Process child;
    SpawnOptions o;
    o.extraEnv = {"ZOV_MAP_CHILD=" + std::to_string(map.Fd())};
    o.inheritFds = {map.Fd()};
    ASSERT_TRUE(child.Spawn(Self(), {"child"}, o));
    ASSERT_EQ(child.Wait(10000), WAIT_OBJECT_0);
    DWORD code = 1;
    child.GetExitCode(&code);
    EXPECT_EQ(code, 0u);
    EXPECT_STREQ(p + 4096, "from child");
}

TEST(FileMapping, OpenRefusesOtherDescriptors) {
    FileMapping map;
    EXPECT_FALSE(map.Create(0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    int fd = ::open("/dev/zero", O_RDWR | O_CLOEXEC);
    EXPECT_FALSE(map.Open(fd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // not taken on failure
    ::close(fd);
    EXPECT_FALSE(map.Open(-1));
}
