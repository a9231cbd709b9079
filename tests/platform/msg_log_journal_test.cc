#include "platform/msg_log/msg_log.hh"

#include "platform/msg_log/journal.hh"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// Standard error is one end of a stream socket pair while it lives, as journald
// connects it; the test reads the other end.
class stderr_to_socket {
  public:
    stderr_to_socket() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peer_ = ends[1];
        std::cerr.flush();
        saved_ = ::dup(2);
        ::dup2(ends[0], 2);
        ::close(ends[0]);
        struct stat st {};
        ::fstat(2, &st);
        id_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    ~stderr_to_socket() {
        std::cerr.flush();
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(peer_);
        set_journal_stream("");
        msg_log::detect_journal_stream();
    }
    stderr_to_socket(const stderr_to_socket&) = delete;
    stderr_to_socket& operator=(const stderr_to_socket&) = delete;

    const std::string& stream_id() const { return id_; }
    // What was written so far (the sink flushes every record).
    std::string text() const {
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

  private:
    std::string id_;
    int saved_ = -1;
    int peer_ = -1;
};

// A Unix datagram socket standing in for journald's native socket.
class fake_journal {
  public:
    fake_journal() : path_("/tmp/msg_log_journal_" + std::to_string(::getpid()) + ".socket") {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    }
    ~fake_journal() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    fake_journal(const fake_journal&) = delete;
    fake_journal& operator=(const fake_journal&) = delete;

    const std::string& path() const { return path_; }
    // The datagrams received so far.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        std::string buffer(1 << 16, '\0');
        ssize_t n = 0;
        while ((n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0)
            out.push_back(buffer.substr(0, static_cast<std::size_t>(n)));
        return out;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The fields of one entry of the native protocol; a malformed entry fails
// the test.
std::map<std::string, std::string> fields_of(const std::string& entry) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < entry.size()) {
        const auto end = entry.find_first_of("=\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "field without a value: " << entry.substr(at);
            break;
        }
        const std::string name = entry.substr(at, end - at);
        if (entry[end] == '=') {
            const auto line_end = entry.find('\n', end);
            if (line_end == std::string::npos) {
                ADD_FAILURE() << "unterminated field " << name;
                break;
            }
            fields[name] = entry.substr(end + 1, line_end - end - 1);
            at = line_end + 1;
            continue;
        }
        if (entry.size() < end + 9) {
            ADD_FAILURE() << "no length for " << name;
            break;
        }
        std::uint64_t length = 0;
        for (int i = 8; i >= 1; --i)
            length = (length << 8U) | static_cast<unsigned char>(entry[end + i]);
        if (entry.size() < end + 10 + length || entry[end + 9 + length] != '\n') {
            ADD_FAILURE() << "bad length for " << name;
            break;
        }
        fields[name] = entry.substr(end + 9, length);
        at = end + 10 + length;
    }
    return fields;
}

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

namespace {

TEST(MsgLogJournal, NativeEntryFormat) {
    using namespace std::string_literals;
    EXPECT_EQ(msg_log::journal_entry(msg_log::warning, "ch", "one line", "prog"),
              "MESSAGE=warning [ch] one line\nPRIORITY=4\nSYSLOG_IDENTIFIER=prog\n"
              "LOG_CHANNEL=ch\n");
    // A value with a newline: its name, its length as 64-bit little-endian,
    // the value.
    EXPECT_EQ(msg_log::journal_entry(msg_log::error, "c", "a\nb", "p"),
              "MESSAGE\n\x0d\0\0\0\0\0\0\0error [c] a\nb\nPRIORITY=3\n"
              "SYSLOG_IDENTIFIER=p\nLOG_CHANNEL=c\n"s);
}

// Standard error is journald's stream socket: each record is one native
// entry, a record of several lines included, and nothing goes to the stream.
TEST(MsgLogJournal, RecordsGoToTheNativeSocketOneEntryEach) {
    msg_log::set_stderr_max_level(msg_log::debug);
    stderr_to_socket err;
    fake_journal journal;
    set_journal_stream(err.stream_id());
    ASSERT_TRUE(msg_log::detect_journal_stream(journal.path()));
    const std::string dump =
        "backtrace() returned: 2 addresses\n**** Function a\n**** Function b\n";
    MSG_LOG(msg_log::error, "BACKTRACE") << dump << " [x.cc:1]";
    MSG_LOG(msg_log::warning, "ch") << "odd";

    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), 2u);
    const auto first = fields_of(entries[0]);
    EXPECT_EQ(first.at("MESSAGE"), "error [BACKTRACE] " + dump + " [x.cc:1]");
    EXPECT_EQ(first.at("PRIORITY"), "3");
    EXPECT_EQ(first.at("SYSLOG_IDENTIFIER"), program_invocation_short_name);
    EXPECT_EQ(first.at("LOG_CHANNEL"), "BACKTRACE");
    const auto second = fields_of(entries[1]);
    EXPECT_EQ(second.at("MESSAGE"), "warning [ch] odd");
    EXPECT_EQ(second.at("PRIORITY"), "4");
    EXPECT_EQ(err.text(), "");
}

// Without journald's socket the records go to the stream after all; each line
// of a record of several lines carries the record's priority, since journald
// cuts the stream at every newline. The same holds for a file that
// JOURNAL_STREAM names, which never gets native entries.
TEST(MsgLogJournal, WithoutTheNativeSocketEveryLineCarriesThePriority) {
    msg_log::set_stderr_max_level(msg_log::debug);
    const std::string expected = "<3>error [dump] first\n<3>second\n<3>third [x.cc:1]\n";
    {
        stderr_to_socket err;
        set_journal_stream(err.stream_id());
        ASSERT_TRUE(msg_log::detect_journal_stream("/nonexistent/journal.socket"));
        MSG_LOG(msg_log::error, "dump") << "first\nsecond\nthird [x.cc:1]";
        EXPECT_EQ(err.text(), expected);
    }
    {
        stderr_to_file err;
        fake_journal journal;
        set_journal_stream(err.stream_id());
        ASSERT_TRUE(msg_log::detect_journal_stream(journal.path()));
        MSG_LOG(msg_log::error, "dump") << "first\nsecond\nthird [x.cc:1]";
        EXPECT_EQ(err.text(), expected);
        EXPECT_TRUE(journal.entries().empty());
    }
}

// Debug records are not flood-limited: an operator who asked for them wants
// every one.
TEST(MsgLogJournal, DebugRecordsAreNotFloodLimited) {
    msg_log::set_stderr_max_level(msg_log::debug);
    msg_log::set_level(msg_log::debug);
    stderr_to_file err;
    set_journal_stream(err.stream_id());
    ASSERT_TRUE(msg_log::detect_journal_stream());
    fake_now = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    msg_log::set_flood_clock(read_fake_now);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        MSG_LOG(msg_log::debug, "exchange") << "sent " << i;
        expected += "<7>debug [exchange] sent " + std::to_string(i) + "\n";
    }
    msg_log::set_flood_clock(nullptr);
    msg_log::set_level(msg_log::info);
    EXPECT_EQ(err.text(), expected);
}

}  // namespace
