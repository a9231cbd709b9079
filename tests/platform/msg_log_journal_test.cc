#include "platform/msg_log/msg_log.hh"

#include "platform/msg_log/journal.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Sets JOURNAL_STREAM, or unsets it for "". These tests start no threads, so
// nothing reads the environment meanwhile.
void set_journal_stream(const std::string& value) {
    // NOLINTBEGIN(concurrency-mt-unsafe)
    const int result =
        value.empty() ? ::unsetenv("JOURNAL_STREAM") : ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
    ASSERT_EQ(result, 0);
}

// Standard error goes to a file of the test's while it lives; the file's
// "device:inode" is what the service manager would put in JOURNAL_STREAM.
class stderr_to_file {
  public:
    stderr_to_file() {
        char name[] = "/tmp/msg_log_journal_XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        std::cerr.flush();
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
        struct stat st {};
        ::fstat(2, &st);
        id_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    ~stderr_to_file() {
        std::cerr.flush();
        ::dup2(saved_, 2);
        ::close(saved_);
        ::unlink(path_.c_str());
        set_journal_stream("");
        msg_log::detect_journal_stream();
    }
    stderr_to_file(const stderr_to_file&) = delete;
    stderr_to_file& operator=(const stderr_to_file&) = delete;

    const std::string& stream_id() const { return id_; }
    std::string text() const {
        std::cerr.flush();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    std::string path_;
    std::string id_;
    int saved_ = -1;
};

// The flood limit's clock while a test sets it: it moves only when the test
// moves it.
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point read_fake_now() {
    return fake_now;
}

void log_three() {
    MSG_LOG(msg_log::error, "ch") << "broken";
    MSG_LOG(msg_log::warning, "ch") << "odd";
    MSG_LOG(msg_log::info, "ch") << "fine";
}

TEST(MsgLogJournal, LinesCarryPriorityAndNoTimeWhenStandardErrorIsTheJournal) {
    msg_log::set_stderr_max_level(msg_log::debug);
    stderr_to_file err;
    set_journal_stream(err.stream_id());
    ASSERT_TRUE(msg_log::detect_journal_stream());
    log_three();
    EXPECT_EQ(err.text(), "<3>error [ch] broken\n<4>warning [ch] odd\n<6>info [ch] fine\n");
}

// Anything but the device and inode of fd 2 leaves the lines as they were:
// the UTC time first, no priority prefix.
TEST(MsgLogJournal, LinesKeepTheirTimeWhenStandardErrorIsNotTheJournal) {
    msg_log::set_stderr_max_level(msg_log::debug);
    struct case_t {
        const char* name;
        std::string value;  // "" leaves JOURNAL_STREAM unset
    };
    stderr_to_file err;
    const std::string other_inode = err.stream_id() + "1";
    for (const case_t& c : {case_t{"unset", ""}, case_t{"another file", other_inode},
                            case_t{"not device:inode", "journal"}}) {
        SCOPED_TRACE(c.name);
        set_journal_stream(c.value);
        EXPECT_FALSE(msg_log::detect_journal_stream());
    }
    log_three();
    const std::regex timed(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z error \\[ch\\] broken\n"
        "\\S+ warning \\[ch\\] odd\n\\S+ info \\[ch\\] fine\n");
    EXPECT_TRUE(std::regex_match(err.text(), timed)) << err.text();
}

// A statement in a tight loop writes twenty lines, then one count of the rest
// once the second is over; the capture still sees every record.
TEST(MsgLogJournal, FloodOfOneChannelWritesTwentyLinesAndACount) {
    msg_log::set_stderr_max_level(msg_log::debug);
    stderr_to_file err;
    set_journal_stream(err.stream_id());
    ASSERT_TRUE(msg_log::detect_journal_stream());
    msg_log::capture cap;
    // Behind the steady clock, so that the limit's windows opened meanwhile are
    // over once the steady clock is back.
    fake_now = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    msg_log::set_flood_clock(read_fake_now);
    for (int i = 0; i < 1000; ++i) MSG_LOG(msg_log::info, "gpio_flood") << "pin write " << i;
    fake_now += std::chrono::seconds(1);
    MSG_LOG(msg_log::info, "after_flood") << "quiet again";
    msg_log::set_flood_clock(nullptr);

    std::string expected;
    for (int i = 0; i < 20; ++i)
        expected += "<6>info [gpio_flood] pin write " + std::to_string(i) + "\n";
    expected +=
        "<4>warning [gpio_flood] suppressed 980 log records of channel gpio_flood (more than 20 "
        "in one second)\n"
        "<6>info [after_flood] quiet again\n";
    EXPECT_EQ(err.text(), expected);
    EXPECT_EQ(cap.records("gpio_flood").size(), 1000u);
}

}  // namespace
