// A private folder of image files and the disk table that lists them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

// Each test works in a fresh mkdtemp directory. TearDown deletes it and unsets ZOV_DISK_TABLE, so
// one test's table does not reach the next.
class DiskTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zov_disktable_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        unsetenv("ZOV_DISK_TABLE");
        fs::remove_all(dir_);
    }
    std::string MakeImage(const std::string& name, uint64_t size) {
        std::string p = (dir_ / name).string();
        // Creates the empty file first, because resize_file needs an existing one.
        std::ofstream(p).close();
        fs::resize_file(p, size);
        return p;
    }
    fs::path dir_;
};
