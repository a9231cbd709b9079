#include "platform/device_tree_lib/device_tree_lib.hh"
#include "platform/msg_log/msg_log.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
    // A FIFO would hold the start until someone wrote to it: not read.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(lib.load_file(path.string()));
    std::filesystem::remove(path);
}

TEST_F(DeviceTreeLib, FolderOrContradictoryValuesGiveTheBuiltInDefaults) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("dtl_dir_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "preamp.conf";
    const std::string files[] = {
        "preamp_config_mingain=24\n",                          // minimum above maximum
        "preamp_config_gain=30\n",                             // default outside the range
        "preamp_config_maxtilt=-3\n",                          // minimum above maximum
        "preamp_config_tilt=5\npreamp_config_maxgain=25\n",    // default outside the range
        std::string(5000, 'x') + "\npreamp_config_gain=50\n",  // long line, then bad value
    };
    // A coherent board that is not the built-in one.
    const preamp_config board{25, 10, 20, 3, -3, 1, -25};
    auto& lib = device_tree_lib::instance();
    for (const auto& text : files) {
        SCOPED_TRACE(text.substr(0, 40));
        std::ofstream(path) << text;
        lib.set_preamp_config(board);
        const msg_log::capture log;
        ASSERT_TRUE(lib.load_file(path.string()));
        // Reported through the logger as a warning that names the file.
        const auto records = log.records("device_tree_lib");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().severity, msg_log::warning);
        EXPECT_NE(records.back().message.find(path.string()), std::string::npos);
        EXPECT_EQ(lib.get_preamp_config_maxgain(), preamp_config{}.maxgain);
        EXPECT_EQ(lib.get_preamp_config_gain(), preamp_config{}.gain);
        EXPECT_EQ(lib.get_preamp_config_tilt(), preamp_config{}.tilt);
    }
    lib.set_preamp_config(board);
    EXPECT_TRUE(lib.load_file(dir.string()));  // a folder: reported, defaults
    EXPECT_EQ(lib.get_preamp_config_maxgain(), preamp_config{}.maxgain);
    EXPECT_EQ(lib.get_preamp_config_losthreshold(), preamp_config{}.losthreshold);
    std::filesystem::remove_all(dir);
}

}  // namespace
