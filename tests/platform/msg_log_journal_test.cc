#include "platform/msg_log/msg_log.hh"

#include "platform/msg_log/journal.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
