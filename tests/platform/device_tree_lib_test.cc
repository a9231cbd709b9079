#include "platform/device_tree_lib/device_tree_lib.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

class DeviceTreeLib : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = device_tree_lib::instance().get_preamp_config(); }
    void TearDown() override { device_tree_lib::instance().set_preamp_config(saved_); }
    preamp_config saved_;
};

TEST_F(DeviceTreeLib, DefaultsDescribeATypicalBoard) {
    device_tree_lib::instance().set_preamp_config(preamp_config{});
    auto& lib = device_tree_lib::instance();
    EXPECT_EQ(lib.get_preamp_config_mingain(), 14.0f);
    EXPECT_EQ(lib.get_preamp_config_maxgain(), 23.0f);
    EXPECT_EQ(lib.get_preamp_config_losthreshold(), -30.0f);
    EXPECT_LE(lib.get_preamp_config_mintilt(), lib.get_preamp_config_tilt());
    EXPECT_LE(lib.get_preamp_config_tilt(), lib.get_preamp_config_maxtilt());
}

TEST_F(DeviceTreeLib, FileOverridesKnownKeysAndSkipsBadLines) {
    const auto path =
        std::filesystem::temp_directory_path() / ("dtl_" + std::to_string(::getpid()) + ".conf");
    {
        std::ofstream f(path);
        f << "# board 7\n\npreamp_config_maxgain = 25.5\npreamp_config_tilt=1\n"
             "preamp_config_gain=abc\nunknown_key=3\n";
    }
    device_tree_lib::instance().set_preamp_config(preamp_config{});
    ASSERT_TRUE(device_tree_lib::instance().load_file(path.string()));
    std::filesystem::remove(path);
    auto& lib = device_tree_lib::instance();
    EXPECT_EQ(lib.get_preamp_config_maxgain(), 25.5f);
    EXPECT_EQ(lib.get_preamp_config_tilt(), 1.0f);
    EXPECT_EQ(lib.get_preamp_config_gain(), preamp_config{}.gain);
    EXPECT_FALSE(lib.load_file("/nonexistent/preamp.conf"));
}

}  // namespace
