/*
 * Tests the zero-filling allocation helpers and the leak list behind their debug forms. A debug
 * allocation is recorded with file, line and size until its block is freed or the whole list is
 * cleared. The list outlives a single test, so the leak tests clear it at the start and again at
 * the end.
 */
#include "zovpub/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/text.h"

namespace {

// Turns the null result for an empty list into a text that can be compared. The report is a heap
// block that the caller must free, and it does not appear in the list itself.
WString Report() {
    WCHAR* text = libzovpub_print_tracemem();
    if (!text)
        return u"<null>";
    WString s(text);
    libzovpub_xfree(text);
    return s;
}

TEST(Heap, ZeroFilledAndCopies) {
    auto* p = static_cast<unsigned char*>(libzovpub_xmalloc(4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    libzovpub_xfree(p);
    libzovpub_xfree(nullptr);
    void* empty = libzovpub_xmalloc(0);
    // A size of zero still gives a block, so null can be kept for failure.
    EXPECT_NE(empty, nullptr);
    libzovpub_xfree(empty);

    WCHAR* w = libzovpub_strdup(u"Tandrel");
    EXPECT_EQ(WString(w), u"Tandrel");
    libzovpub_xfree(w);
    // A null source gives an empty string in a block of its own, which has to be freed like any
    // other.
    WCHAR* nullCopy = libzovpub_strdup(nullptr);
    ASSERT_NE(nullCopy, nullptr);
    EXPECT_EQ(nullCopy[0], 0);
    libzovpub_xfree(nullCopy);
    char* a = libzovpub_strdupA(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], 0);
    libzovpub_xfree(a);
}

TEST(Heap, LeakReportNewestFirstAndFreedBlocksLeaveIt) {
    libzovpub_free_tracemem();
    EXPECT_EQ(Report(), u"<null>");
    ASSERT_NE(libzovpub_debug_xmalloc(10, "a.cpp", 1), nullptr);
    // The sizes include the terminator: "xy" is three characters of two bytes, 6 in all, and "xyz"
    // below takes 4.
    WCHAR* b = libzovpub_debug_strdup(u"xy", "b.cpp", 2);
    char* c = libzovpub_debug_strdupA("xyz", nullptr, 3);
    EXPECT_EQ(Report(),
              u"\nMemory Leakage:  File:, Line:3, Size:4"
              u"\nMemory Leakage:  File:b.cpp, Line:2, Size:6"
              u"\nMemory Leakage:  File:a.cpp, Line:1, Size:10");
    EXPECT_TRUE(libzovpub_debug_xfree(b));
    EXPECT_FALSE(libzovpub_debug_xfree(nullptr));
    // A recorded block given back through the plain free is forgotten too, so the clean-up below
    // cannot free it a second time (the sanitizer build checks).
    libzovpub_xfree(c);
    EXPECT_EQ(Report(), u"\nMemory Leakage:  File:a.cpp, Line:1, Size:10");
    libzovpub_free_tracemem();  // frees a
    EXPECT_EQ(Report(), u"<null>");
}

TEST(Heap, ReportIsBoundedByTheBlock) {
    libzovpub_free_tracemem();
    const std::string longName(5000, 'f');
    // Every hundredth record has a name of 5000 characters, so the 20 long names alone come to
    // 100000 characters.
    for (int i = 0; i < 2000; ++i) libzovpub_debug_xmalloc(1, i % 100 ? "x.cpp" : longName.c_str(), i);
    WCHAR* text = libzovpub_print_tracemem();
    ASSERT_NE(text, nullptr);
    const size_t n = platform::win32::WLen(text, ZOV_TRACEMEM_CHARS);
    EXPECT_LT(n, ZOV_TRACEMEM_CHARS);  // terminated inside the block
    EXPECT_GT(n, ZOV_TRACEMEM_LIMIT);
    // Newest first: the last record made leads.
    EXPECT_EQ(WString(text).substr(0, 40), u"\nMemory Leakage:  File:x.cpp, Line:1999,");
    libzovpub_xfree(text);
    libzovpub_free_tracemem();
}

}  // namespace
