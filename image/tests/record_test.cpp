// First errors and questions through a real progress record of the core library: a quiet record
// shows nothing and answers nothing, so a bad unit fails the read instead of turning into zeros.
#include "chain_set.h"
#include "test_util.h"

#include <gtest/gtest.h>

#if __has_include("zovpub/thread_gui.h")
#include "zovpub/thread_gui.h"

using namespace zovtest;

namespace {

TEST(Record, QuietRecordFailsABadUnitAndKeepsTheFirstErrorText) {
    THREAD_GUI_DATA record{};
    ASSERT_TRUE(libzovpub_init_thread_gui_data(&record));
    record.quiet = 1;
    static WCHAR buffer[5120];
    int flag = 0;
    libzovimg_set_dialog_hook(nullptr);
    libzovimg_set_thread_gui(&record, buffer, &flag);
    TempDir dir;
    SnapPlan plan;
    plan.time = Packed(2025, 2, 2, 2, 2);
    DiskPlan d;
    d.parts.push_back(Part(2048, 512, 7, {{0, 512}}, 1));
    plan.disks.push_back(d);
    SetLayout layout = WriteSnapshot(dir.path, "q", plan);
    PatchByte(layout.vols[0].path, layout.frames[0].offset + layout.frames[0].length / 2, 0x5A);
    _STORAGE_DATA_* s = libzovimg_get_storage_data();
    ASSERT_EQ(libzovimg_load_image2(s, W(dir.Folder()).c_str(), u"q", 0), 0);
    uint8_t sec[512];
    EXPECT_EQ(libzovimg_read_sectors(FindPart(s->snaps[0].get(), 7), 0, 1, sec), -1);
    EXPECT_EQ(flag, 1);
    EXPECT_NE(N(buffer).find("..\\driver_code\\image.cpp("), std::string::npos) << N(buffer);
    EXPECT_EQ(libzovimg_read_sectors(FindPart(s->snaps[0].get(), 7), 256, 1, sec), 1)
        << "the next unit is fine";
    libzovimg_unload_image(s);
    libzovimg_set_thread_gui(nullptr, nullptr, nullptr);
    libzovpub_destory_thread_gui_data(&record);
}

}  // namespace
#endif
