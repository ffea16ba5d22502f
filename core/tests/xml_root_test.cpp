/*
 * Checks on a tiny mounted tmpfs that a save which runs out of space leaves the old document in
 * place and no partial file beside it; it needs root and is skipped otherwise.
 */
#include "zovpub/xml.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

using platform::win32::FromUtf8;

namespace {

std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A full file system: the save fails with 3 and the file it would replace stays as it was.
TEST(XmlRootTest, SaveOntoFullFileSystemKeepsOldFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    char tmpl[] = "/tmp/zov_xmlfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
    const std::string path = dir + "/scheduler.xml";
    CZovXml x;
    x.AddElement(u"Task", u"old");
    ASSERT_EQ(x.Save(FromUtf8(path).c_str()), 0);
    const std::string before = ReadRaw(path);
    // Each text is 46 characters, 92 bytes in UTF-16, so 2000 of them need 184000 bytes against
    // the 16 KB available.
    for (int i = 0; i < 2000; ++i) x.AddElement(u"Task", u"a longer text that fills the small file system");
    EXPECT_EQ(x.Save(FromUtf8(path).c_str()), 3);
    EXPECT_EQ(ReadRaw(path), before);
    // One entry in the folder means that no temporary file was left next to the document.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0);
    umount(dir.c_str());
    rmdir(dir.c_str());
}

}  // namespace
