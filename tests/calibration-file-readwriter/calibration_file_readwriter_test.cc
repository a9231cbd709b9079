#include "calibration-file-readwriter/src/calibration_file_readwriter.hh"

#include "platform/msg_log/msg_log.hh"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class CalibrationFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("calib_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        path_ = dir_ / "cloop.conf";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> load_messages() const {
        std::vector<std::string> out;
        for (const auto& r : cap_.records("load")) {
            EXPECT_EQ(r.severity, msg_log::error);
            out.push_back(r.message.substr(0, r.message.rfind(" [")));
        }
        return out;
    }

    fs::path dir_;
    fs::path path_;
    msg_log::capture cap_;
};

TEST_F(CalibrationFile, LoadsEntriesAndLogsBadLines) {
    write(
        "# calibration\n"
        "   # indented comment\n"
        "   \t \n"
        "cal_mon_boostertx 21.5\r\n"
        "lonely_key\n"
        "with_unit 3.25dBm\n"
        "letters abc\n"
        "upper TRUE\n"
        "flag true\n"
        "off false extra tokens\n"
        "hex 0x10\n"
        "huge 1e999\n"
        "dup 1\n"
        "dup 2\n"
        "last 7");  // no final line feed
    calibration_file_readwriter f(path_);
    f.load();

    EXPECT_EQ(f.get_double("cal_mon_boostertx"), 21.5);
    EXPECT_EQ(f.get_double("with_unit"), 3.25);
    EXPECT_EQ(f.get_double("hex"), 16.0);
    EXPECT_EQ(f.get_double("dup"), 2.0);
    EXPECT_EQ(f.get_double("last"), 7.0);
    EXPECT_EQ(f.get_values().at("flag"), calibration_value(true));
    EXPECT_EQ(f.get_values().at("off"), calibration_value(false));
    EXPECT_EQ(f.get_values().count("letters"), 0u);
    EXPECT_EQ(f.get_values().count("upper"), 0u);
    EXPECT_EQ(f.get_values().count("huge"), 0u);

    EXPECT_EQ(load_messages(), (std::vector<std::string>{
                                   "Failed to parse line: lonely_key",
                                   "Failed to parse value: abc",
                                   "Failed to parse value: TRUE",
                                   "Failed to parse value: 1e999",
                               }));
    for (const auto& r : cap_.records("load"))
        EXPECT_NE(r.message.find(" [calibration_file_readwriter.cc:"), std::string::npos);
}

TEST_F(CalibrationFile, LookupErrorsNameKeyAndFile) {
    write("flag true\n");
    calibration_file_readwriter f(path_);
    f.load();
    for (const std::string key : {"flag", "absent"}) {
        try {
            f.get_double(key);
            FAIL() << key;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "key '" + key + "' not found in calibration file " + path_.string());
        }
    }
}

TEST_F(CalibrationFile, LoadKeepsEarlierEntries) {
    write("a 1\nb 2\n");
    calibration_file_readwriter f(path_);
    f.load();
    write("b true\nc 3\n");
    f.load();
    EXPECT_EQ(f.get_double("a"), 1.0);
    EXPECT_EQ(f.get_values().at("b"), calibration_value(true));
    EXPECT_EQ(f.get_double("c"), 3.0);
}

TEST_F(CalibrationFile, SaveWritesSortedEntriesWithSixDigits) {
    write("# header\nzeta 1234567\n\nalpha true\nmid 0.1\n");
    calibration_file_readwriter f(path_);
    f.load();
    f.save();
    EXPECT_EQ(read(), "alpha true\nmid 0.1\nzeta 1.23457e+06\n");

    calibration_file_readwriter empty(path_);
    empty.save();
    EXPECT_EQ(read(), "");
}

// Six digits round the smallest normal double down into the subnormal range;
// what save() wrote must still read back.
TEST_F(CalibrationFile, NumbersBelowTheNormalRangeReadBackAfterSave) {
    write("smallest_normal 2.2250738585072014e-308\nsubnormal 4.9e-324\nbelow_all 1e-400\n");
    calibration_file_readwriter f(path_);
    f.load();
    EXPECT_EQ(f.get_double("smallest_normal"), 2.2250738585072014e-308);
    EXPECT_EQ(f.get_double("subnormal"), 4.9e-324);
    EXPECT_EQ(f.get_double("below_all"), 0.0);
    f.save();

    calibration_file_readwriter again(path_);
    again.load();
    EXPECT_EQ(again.get_double("smallest_normal"), 2.22507e-308);
    EXPECT_EQ(again.get_double("subnormal"), 4.94066e-324);
    EXPECT_EQ(again.get_double("below_all"), 0.0);
    EXPECT_TRUE(load_messages().empty());
}

// A save replaces the file whole or not at all: one whose write is cut
// short (here by a size limit) fails and leaves the old file as it was. A
// link is followed: the file it names gets the new contents. What is not a
// regular file is not written.
TEST_F(CalibrationFile, SaveReplacesTheFileWholeOrNotAtAll) {
    write("cal_mon_boostertx 20.25\n");
    // In a child: the limit and its signal belong to the process.
    const auto save_under_a_size_limit = [this] {
        const rlimit limit{19, 19};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(5);
        static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
        calibration_file_readwriter f(path_);
        f.load();
        f.set_value("added", true);
        try {
            f.save();
        } catch (const std::runtime_error& e) {
            // Its standard error is under the limit too: the exit status tells.
            const std::string text = e.what();
            std::_Exit(text == "Failed to write file " + path_.string() + ": write: File too large"
                           ? 3
                           : 4);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(save_under_a_size_limit(), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read(), "cal_mon_boostertx 20.25\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "the new file is left behind";

    fs::create_symlink(path_, dir_ / "link.conf");
    calibration_file_readwriter via_link(dir_ / "link.conf");
    via_link.load();
    via_link.set_value("added", true);
    via_link.save();
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.conf"));
    EXPECT_EQ(read(), "added true\ncal_mon_boostertx 20.25\n");

    calibration_file_readwriter device("/dev/full");
    EXPECT_THROW(device.save(), std::runtime_error);
}

TEST_F(CalibrationFile, OpenFailuresNameThePath) {
    // A FIFO would hold the daemon's start until someone wrote to it.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    calibration_file_readwriter fifo(path_);
    EXPECT_THROW(fifo.load(), std::runtime_error);
    calibration_file_readwriter missing(dir_ / "absent.conf");
    try {
        missing.load();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open file for reading: " + (dir_ / "absent.conf").string());
    }
    calibration_file_readwriter in_missing_dir(dir_ / "no" / "such.conf");
    try {
        in_missing_dir.save();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open file for writing: " + (dir_ / "no" / "such.conf").string());
    }
}

TEST_F(CalibrationFile, ReadingIsBoundedAndBadLinesAreLoggedEscaped) {
    write("cal_a 1.5\n" + std::string(5000, 'k') + " 2\n" +
          "bad\x01\x1b[2J\\\n"
          "cal_b 2.5\n");
    calibration_file_readwriter file(path_);
    file.load();
    EXPECT_EQ(file.get_double("cal_a"), 1.5);
    EXPECT_EQ(file.get_double("cal_b"), 2.5);  // reading goes on after the long line
    EXPECT_EQ(file.get_values().size(), 2u);
    const auto logged = load_messages();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0],
              "Failed to parse line: " + std::string(200, 'k') + "... (over 4096 bytes)");
    EXPECT_EQ(logged[1], "Failed to parse line: bad\\x01\\x1b[2J\\\\");
}

TEST_F(CalibrationFile, EndlessFileStopsAfterOneMebibyte) {
    fs::create_symlink("/dev/zero", path_);
    calibration_file_readwriter file(path_);
    file.load();  // returns: /dev/zero never ends
    EXPECT_TRUE(file.get_values().empty());
    const auto logged = load_messages();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Stopped reading " + path_.string() + " after 1048576 bytes");
}

}  // namespace
