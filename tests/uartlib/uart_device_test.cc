#include "uartlib/src/uart_device.hh"
#include "uartlib/src/blocking_reader.hh"
#include "uartlib/src/uart_mixin.hh"

#include "common/dh_error.hh"
#include "platform/msg_log/msg_log.hh"
#include "testbed/opt48_module/opt48_module.hh"
#include "testbed/opt48_module/pty_pair.hh"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Counts what a line reports to its observer.
struct counting_observer : uart_observer {
    std::atomic<unsigned int> answered{0}, unanswered{0}, timeouts{0}, give_ups{0};
    void exchange_done(std::chrono::steady_clock::duration, bool ok) noexcept override {
        ++(ok ? answered : unanswered);
    }
    void timed_out() noexcept override { ++timeouts; }
    void gave_up() noexcept override { ++give_ups; }
};

constexpr auto deadline = 10s;  // generous: only reached when something is wrong
// Long enough that a busy machine never makes a spurious push.
constexpr uart_settings patient{5000ms, 5};

bool traced(const std::string& message, const std::string& text, const std::string& file) {
    const std::string head = text + " [" + file + ":";
    return message.size() > head.size() && message.compare(0, head.size(), head) == 0 &&
           message.back() == ']';
}

std::vector<std::string> messages(const msg_log::capture& cap, const std::string& channel) {
    std::vector<std::string> out;
    for (const auto& r : cap.records(channel)) {
        EXPECT_EQ(r.severity, msg_log::error) << r.message;
        out.push_back(r.message);
    }
    return out;
}

// What the far end writes for one carriage return: `now` at once, then,
// after a pause (a device that sends its next prompt a moment later),
// `later`, before it reads on.
struct far_reply {
    far_reply(const char* now_) : now(now_) {}  // NOLINT: a plain reply reads as its text
    far_reply(const char* now_, const char* later_) : now(now_), later(later_) {}
    std::string now;
    std::string later;
};

// The far end of the line, played by the test.
class far_end {
  public:
    far_end() = default;
    ~far_end() {
        stop_ = true;
        if (responder_.joinable()) responder_.join();
    }

    const std::string& path() const { return pty_.slave_path(); }
    testbed::pty_pair& pty() { return pty_; }

    // Writes bytes and waits until they can be read on the port, so that a
    // following flush or read sees them.
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(pty_.master_fd(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(pty_.wait_slave_readable(deadline));
    }

    // Reads exactly `count` bytes that the port wrote.
    std::string receive(std::size_t count) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{pty_.master_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buffer[64];
            const auto n =
                ::read(pty_.master_fd(), buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // From now on, answers the i-th carriage return that the port writes with
    // replies[i] (nothing once the list is used up). Every byte received is
    // kept for received().
    void respond(std::vector<far_reply> replies) {
        responder_ = std::thread([this, replies = std::move(replies)] {
            std::size_t next = 0;
            while (!stop_) {
                pollfd p{pty_.master_fd(), POLLIN, 0};
                if (::poll(&p, 1, 20) != 1) continue;
                char byte = 0;
                if (::read(pty_.master_fd(), &byte, 1) != 1) continue;
                {
                    std::lock_guard lock(mutex_);
                    received_ += byte;
                }
                if (byte == '\r' && next < replies.size()) {
                    const far_reply& reply = replies[next++];
                    if (!reply.now.empty()) [[maybe_unused]]
                        auto n = ::write(pty_.master_fd(), reply.now.data(), reply.now.size());
                    if (!reply.later.empty()) {
                        std::this_thread::sleep_for(50ms);
                        [[maybe_unused]] auto n =
                            ::write(pty_.master_fd(), reply.later.data(), reply.later.size());
                    }
                }
            }
        });
    }

    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    testbed::pty_pair pty_;
    std::thread responder_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
};

TEST(UartDevice, ReadReturnsTheTextBeforeThePromptWithoutLineEndsTrimmed) {
    const struct {
        std::string bytes;
        std::string answer;
    } rows[] = {
        {"\r\nOK \r\n>", "OK"},
        {">", ""},
        {"\r\n>", ""},
        {"\n\t A B\t\r\n>", "A B"},
        {"12\r34\n56>", "123456"},
        {"MODE: G 17.50\r\n>", "MODE: G 17.50"},
    };
    far_end line;
    uart_device uart(line.path(), patient);
    msg_log::capture cap;
    for (const auto& row : rows) {
        line.send(row.bytes);
        EXPECT_EQ(uart.read(), row.answer) << row.bytes;
    }
    EXPECT_TRUE(cap.records().empty());  // no time-out, no push
}

TEST(UartDevice, ClassifierDecidesForEveryByte) {
    far_end line;
    uart_device uart(line.path(), patient);
    // Letters are kept, '#' ends, digits are dropped, anything else answers 7
    // and is dropped too.
    const uart_device::classifier classify = [](unsigned char c) {
        if (std::isalpha(c)) return 1;
        if (c == '#') return 2;
        if (std::isdigit(c)) return 0;
        return 7;
    };
    line.send(" a1>b\r2 c#d");
    EXPECT_EQ(uart.read(classify), "abc");

    EXPECT_THROW(uart.read(uart_device::classifier{}), std::bad_function_call);
}

TEST(UartDevice, WriteFirstDiscardsWhatIsPendingOnTheLine) {
    far_end line;
    uart_device uart(line.path(), patient);

    // Stale input never reaches the next answer.
    line.send("stale>");
    uart.write("MODE\r", 5);
    EXPECT_EQ(line.receive(5), "MODE\r");
    line.send("fresh>");
    EXPECT_EQ(uart.read(), "fresh");

    // Bytes after the prompt stay unread until the next write drops them.
    line.send("A>junk");
    EXPECT_EQ(uart.read(), "A");
    uart.write("X\r", 2);
    EXPECT_EQ(line.receive(2), "X\r");
    line.send("B>");
    EXPECT_EQ(uart.read(), "B");

    // Two answers that arrive together are read one by one.
    line.send("C>D>");
    EXPECT_EQ(uart.read(), "C");
    EXPECT_EQ(uart.read(), "D");
}

TEST(UartDevice, AnswerTricklingInByteByByteIsReadWhole) {
    testbed::pty_pair pty;
    testbed::opt48_module module(pty.master_fd());
    testbed::opt48_faults faults;
    faults.trickle = 2ms;
    module.set_faults(faults);
    uart_device uart(pty.slave_path(), patient);
    msg_log::capture cap;

    uart.write("PLIM\r", 5);
    EXPECT_EQ(uart.read(), "PLIM: 20.00 dBm");
    EXPECT_TRUE(cap.records().empty());
}

TEST(UartDevice, SilenceIsPushedUntilThePromptComes) {
    // A push is a lone carriage return; the answer keeps what came before it.
    const struct {
        std::string before;              // sent before the read starts
        std::vector<far_reply> replies;  // to each push, in turn
        std::string answer;
    } rows[] = {
        {"AB", {">"}, "AB"},
        {"", {"", "", "\r\nOK\r\n>"}, "OK"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        far_end line;
        uart_device uart(line.path(), {300ms, 5});
        if (!row.before.empty()) line.send(row.before);
        line.respond(row.replies);
        msg_log::capture cap;

        EXPECT_EQ(uart.read(), row.answer);

        const auto pushes = messages(cap, "read");
        ASSERT_EQ(pushes.size(), row.replies.size());
        for (std::size_t i = 0; i < pushes.size(); ++i)
            EXPECT_TRUE(traced(
                pushes[i],
                "Error reading char; giving a push; length: " + std::to_string(row.before.size()) +
                    ", retries:" + std::to_string(i + 1) + ", read so far: '" + row.before + "'",
                "uart_device.cc"))
                << pushes[i];
        const auto timeouts = messages(cap, "time_out");
        ASSERT_EQ(timeouts.size(), row.replies.size());
        EXPECT_TRUE(traced(timeouts[0], "Timeout on UART read", "blocking_reader.cc"))
            << timeouts[0];
        EXPECT_EQ(line.received(), std::string(row.replies.size(), '\r'));
    }
}

// The device answers a push like an empty command, after the command's own
// answer. A push's prompt is never taken for an answer: not for a command
// that got none (an empty answer is a setting's success), and not, coming a
// moment after a late answer, for the next command's.
TEST(UartDevice, APushsPromptIsNeverTakenForAnAnswer) {
    const struct {
        const char* name;
        far_reply to_push;  // the command itself gets nothing at once
        const char* result;
    } rows[] = {
        {"command lost", {"\r\n>"}, "threw: No answer to the command, only to its pushes"},
        {"late refusal", {"\r\nERR\r\n>", "\r\n>"}, "ERR"},
        {"late empty answer", {"\r\n>", "\r\n>"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        far_end line;
        uart_device uart(line.path(), {500ms, 5});
        const auto counters = std::make_shared<counting_observer>();
        uart.set_observer(counters);
        line.respond({"", row.to_push, "\r\nOK\r\n>"});
        const auto exchange = [&uart](const std::string& command) {
            uart.write(command.data(), command.size());
            try {
                return uart.read();
            } catch (const std::runtime_error& e) {
                return std::string("threw: ") + e.what();
            }
        };

        EXPECT_EQ(exchange("TILT 1.0\r"), row.result);
        EXPECT_EQ(exchange("PLIM\r"), "OK");
        // The line answered throughout: it is not given up.
        EXPECT_EQ(counters->give_ups.load(), 0u);
        EXPECT_EQ(counters->answered.load(), 2u);
    }
}

// The device's answer arrives as the read's wait runs out: the push that
// follows must not discard it (a lost refusal whose prompt survives reads as
// a setting's success).
TEST(UartDevice, AnAnswerArrivingAsThePushGoesOutIsKept) {
    struct answer_at_time_out : uart_observer {
        explicit answer_at_time_out(testbed::pty_pair& pty) : pty_(pty) {}
        void exchange_done(std::chrono::steady_clock::duration, bool) noexcept override {}
        void gave_up() noexcept override {}
        void timed_out() noexcept override {
            if (sent_) return;
            sent_ = true;
            static constexpr char answer[] = "\r\nERR\r\n>";
            [[maybe_unused]] const auto n = ::write(pty_.master_fd(), answer, sizeof answer - 1);
            // In the line's input queue before the push goes out.
            static_cast<void>(pty_.wait_slave_readable(deadline));
        }
        testbed::pty_pair& pty_;
        bool sent_ = false;
    };
    far_end line;
    uart_device uart(line.path(), {100ms, 2});
    uart.set_observer(std::make_shared<answer_at_time_out>(line.pty()));

    uart.write("PLIM 99.00\r", 11);
    EXPECT_EQ(uart.read(), "ERR");
}

// A device that was given up may work through what it had been sent once it
// answers again. The next command goes out only when the line is back in
// step, so its answer is its own; a line still silent is given up without
// the command having been sent.
TEST(UartDevice, AfterAGiveUpTheNextCommandWaitsForTheLineToBeInStep) {
    const struct {
        const char* name;
        std::vector<far_reply> after;  // to each carriage return after the give-up
        const char* result;
        const char* received;  // by the device after the give-up
    } rows[] = {
        {"stalled, then answering it all",
         {"\r\n>\r\n>\r\n>", "\r\nERR\r\n>"},
         "ERR",
         "\rPLIM 99.00\r"},
        {"restarted", {"\r\n>", "\r\nERR\r\n>"}, "ERR", "\rPLIM 99.00\r"},
        {"late for the first push", {"", "\r\n>\r\n>", "\r\nERR\r\n>"}, "ERR", "\r\rPLIM 99.00\r"},
        // The rest of the backlog comes 50 ms after its first prompt.
        {"answering it all, slowly",
         {{"\r\nERR\r\n>", "\r\n>\r\n>"}, "\r\nERR\r\n>"},
         "ERR",
         "\rPLIM 99.00\r"},
        {"still silent", {}, "threw: Timeout at serial read, read so far:", "\r\r"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        far_end line;
        uart_device uart(line.path(), {200ms, 1});
        const auto counters = std::make_shared<counting_observer>();
        uart.set_observer(counters);
        std::vector<far_reply> replies{"", ""};  // the setting and its push
        replies.insert(replies.end(), row.after.begin(), row.after.end());
        line.respond(replies);
        const auto exchange = [&uart](const std::string& command) {
            try {
                uart.write(command.data(), command.size());
                return uart.read();
            } catch (const std::runtime_error& e) {
                return std::string("threw: ") + e.what();
            }
        };

        EXPECT_EQ(exchange("MODE G 17.5\r"), "threw: Timeout at serial read, read so far:");
        EXPECT_EQ(exchange("PLIM 99.00\r"), row.result);
        const std::string sent = "MODE G 17.5\r\r";
        EXPECT_EQ(line.received(), sent + row.received);
        EXPECT_EQ(counters->give_ups.load(), row.after.empty() ? 2u : 1u);
    }
}

// A line that keeps sending: the exchange and the resynchronisation after
// it each end at the answer's bound, not at the exchange's time limit.
TEST(UartDevice, ALineThatKeepsSendingIsGivenUpAtTheBoundEachTime) {
    far_end line;
    uart_device uart(line.path(), patient);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string noise(64, 'x');
        while (!stop) {
            pollfd p{line.pty().master_fd(), POLLOUT, 0};
            if (::poll(&p, 1, 10) == 1) [[maybe_unused]]
                auto n = ::write(line.pty().master_fd(), noise.data(), noise.size());
        }
    });
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        try {
            uart.write("MODE\r", 5);
            uart.read();
            ADD_FAILURE() << "read returned";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Answer too long at serial read", 0), 0u)
                << e.what();
        }
    }
    stop = true;
    flood.join();
}

TEST(UartDevice, SilenceToTheEndGivesUpAfterAllPushesAndTheNextReadWorks) {
    far_end line;
    uart_device uart(line.path(), {20ms, 5});
    msg_log::capture cap;
    const auto counters = std::make_shared<counting_observer>();
    uart.set_observer(counters);

    try {
        uart.read();
        FAIL() << "read returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout at serial read, read so far:");
    }
    const auto read_log = messages(cap, "read");
    ASSERT_EQ(read_log.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(traced(read_log[i],
                           "Error reading char; giving a push; length: 0, retries:" +
                               std::to_string(i + 1) + ", read so far: ''",
                           "uart_device.cc"))
            << read_log[i];
    EXPECT_TRUE(traced(read_log[5],
                       "Read reading char; giving up; length: 0, retries: 6, read so far: ''",
                       "uart_device.cc"))
        << read_log[5];
    EXPECT_EQ(messages(cap, "time_out").size(), 6u);

    const auto dump = messages(cap, "BACKTRACE");
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_EQ(dump[0].rfind("backtrace() returned: ", 0), 0u) << dump[0];
    EXPECT_NE(dump[0].find(" addresses\n**** Function "), std::string::npos) << dump[0];
    EXPECT_NE(dump[0].find("  <<<< end of string\n [uart_device.cc:"), std::string::npos)
        << dump[0];

    EXPECT_EQ(line.receive(5), "\r\r\r\r\r");

    line.send("\r\nOK\r\n>");
    EXPECT_EQ(uart.read(), "OK");

    // What the line reported: one exchange given up after six silences, one
    // answered.
    EXPECT_EQ(counters->unanswered.load(), 1u);
    EXPECT_EQ(counters->answered.load(), 1u);
    EXPECT_EQ(counters->timeouts.load(), 6u);
    EXPECT_EQ(counters->give_ups.load(), 1u);
}

TEST(UartDevice, GiveUpShowsTheCollectedBytesWithLineEndsAsDashes) {
    far_end line;
    // The four bytes must be read within one wait (the exchange's time
    // limit): long enough for a loaded machine under an emulator, where 20 ms
    // once ran out before the first byte.
    uart_device uart(line.path(), {500ms, 0});
    line.send("A\r\nB");
    msg_log::capture cap;
    const uart_device::classifier keep_all = [](unsigned char c) { return c == '>' ? 2 : 1; };
    try {
        uart.read(keep_all);
        FAIL() << "read returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout at serial read, read so far:A--B");
    }
    const auto read_log = messages(cap, "read");
    ASSERT_EQ(read_log.size(), 1u);
    EXPECT_TRUE(traced(read_log[0],
                       "Read reading char; giving up; length: 4, retries: 1, read so far: 'A--B'",
                       "uart_device.cc"))
        << read_log[0];
}

// At debug level each exchange ends with one record of what was sent, what
// came back or why nothing did, and how long it took; below debug there is
// none.
TEST(UartDevice, AtDebugEachExchangeIsOneRecord) {
    far_end line;
    uart_device uart(line.path(), {200ms, 0});
    // The third carriage return is the push that brings the line back into
    // step after the give-up.
    line.respond({"\r\nOK\r\n>", "", "\r\n>", "\r\nOK\r\n>"});
    msg_log::capture cap;
    const auto exchange = [&uart](const std::string& command) {
        uart.write(command.data(), command.size());
        try {
            return uart.read();
        } catch (const std::runtime_error&) {
            return std::string("(gave up)");
        }
    };

    EXPECT_EQ(exchange("MODE\r"), "OK");
    EXPECT_TRUE(cap.records(uart_device::exchange_channel).empty());

    msg_log::set_level(msg_log::debug);
    EXPECT_EQ(exchange("MST\r"), "(gave up)");
    EXPECT_EQ(exchange("GAIN \"a\"\x01\r"), "OK");
    msg_log::set_level(msg_log::info);

    const auto records = cap.records(uart_device::exchange_channel);
    ASSERT_EQ(records.size(), 2u);
    const std::string head = line.path() + ": sent ";
    const std::regex gave_up(
        "\"MST\\\\r\", gave up: Timeout at serial read, read so far: \"\" after "
        "\\d+\\.\\d ms, 0 pushes");
    const std::regex answered(
        "\"GAIN \\\\\"a\\\\\"\\\\x01\\\\r\", answer \"OK\" after \\d+\\.\\d ms, 0 pushes");
    for (const auto& r : records) {
        EXPECT_EQ(r.severity, msg_log::debug);
        EXPECT_EQ(r.message.rfind(head, 0), 0u) << r.message;
    }
    EXPECT_TRUE(std::regex_match(records[0].message.substr(head.size()), gave_up))
        << records[0].message;
    EXPECT_TRUE(std::regex_match(records[1].message.substr(head.size()), answered))
        << records[1].message;
}

TEST(UartDevice, OpeningAMissingPortFailsNamingTheLine) {
    try {
        uart_device uart("/nonexistent/ttyX", patient);
        FAIL() << "opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
        EXPECT_STREQ(e.what(),
                     "Cannot open the serial line /nonexistent/ttyX: No such file or "
                     "directory");
    }
}

TEST(BlockingReader, ReadsAWaitingByteTimesOutOnSilenceAndWorksAgain) {
    far_end line;
    boost::asio::io_context context;
    boost::asio::serial_port port(context, line.path());
    pending_input pending;
    blocking_reader reader(context, port, 50ms, pending);
    msg_log::capture cap;

    line.send("x");
    char out = 'z';
    EXPECT_TRUE(reader.read_byte(out));
    EXPECT_EQ(out, 'x');
    EXPECT_TRUE(cap.records().empty());

    out = 'z';
    EXPECT_FALSE(reader.read_byte(out));
    EXPECT_EQ(out, 0);
    const auto timeouts = messages(cap, "time_out");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_TRUE(traced(timeouts[0], "Timeout on UART read", "blocking_reader.cc"));

    line.send("y");
    EXPECT_TRUE(reader.read_byte(out));
    EXPECT_EQ(out, 'y');
    EXPECT_EQ(cap.records().size(), 1u);
}

class status_recorder : public uart_mixin {
  public:
    using uart_mixin::uart_mixin;
    virtual ~status_recorder() = default;
    void on_communication_status(unsigned int status) override { statuses.push_back(status); }
    std::vector<unsigned int> statuses;
};

TEST(UartMixin, ReportsEachOutcomeAndMapsFailuresToEio) {
    far_end line;
    status_recorder device(line.path(), {20ms, 1});
    const auto counters = std::make_shared<counting_observer>();
    device.uart.set_observer(counters);

    device.uartWrite(std::string("PS\r"));
    EXPECT_EQ(line.receive(3), "PS\r");
    line.send("\r\nPS: 3.30 V\r\n>");
    EXPECT_EQ(device.uartRead(), "PS: 3.30 V");
    EXPECT_EQ(device.statuses, (std::vector<unsigned int>{0, 0}));

    try {
        device.uartRead();
        FAIL() << "read returned";
    } catch (const dh::api::dh_error& e) {
        EXPECT_EQ(e.code, -5);
        EXPECT_EQ(e.message, "uartRead Timeout at serial read, read so far:");
    }
    EXPECT_EQ(device.statuses.back(), 1u);

    // The port is hung up: the push that would bring the line back into
    // step fails.
    line.pty().close_master();
    try {
        device.uartWrite("AST\r", 4);
        FAIL() << "write returned";
    } catch (const dh::api::dh_error& e) {
        EXPECT_EQ(e.code, -5);
        EXPECT_EQ(e.message.rfind("uartWrite write: Input/output error", 0), 0u) << e.message;
    }
    EXPECT_EQ(device.statuses, (std::vector<unsigned int>{0, 0, 1, 1}));

    // A line that fails is counted as one that gave up, as a silent one is.
    try {
        device.uartRead();
        FAIL() << "read returned";
    } catch (const dh::api::dh_error& e) {
        EXPECT_EQ(e.code, -5);
    }
    EXPECT_EQ(counters->answered.load(), 1u);
    EXPECT_EQ(counters->unanswered.load(), 3u);
    EXPECT_EQ(counters->give_ups.load(), 3u);

    // A line in step that is hung up fails at the flush before the command.
    far_end other;
    status_recorder fresh(other.path(), {20ms, 1});
    other.pty().close_master();
    try {
        fresh.uartWrite("AST\r", 4);
        FAIL() << "write returned";
    } catch (const dh::api::dh_error& e) {
        EXPECT_EQ(e.code, -5);
        EXPECT_EQ(e.message, "uartWrite tcflush error: -1 (Input/output error)");
    }
}

TEST(UartDevice, LineThatNeverSendsThePromptEndsTheRead) {
    // A device that keeps sending: line ends only (dropped, so the answer
    // never grows) or letters (kept, so it would grow without end).
    const struct {
        char byte;
        uart_settings settings;
        const char* reason;
    } rows[] = {
        {'\n', {100ms, 1}, "Time limit at serial read, read so far:"},
        {'x', {3000ms, 1}, "Answer too long at serial read, read so far:xxxx"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        far_end line;
        uart_device uart(line.path(), row.settings);
        std::atomic<bool> done{false};
        std::thread noise([&] {
            const std::string burst(64, row.byte);
            const auto end = std::chrono::steady_clock::now() + deadline;
            while (!done && std::chrono::steady_clock::now() < end) {
                [[maybe_unused]] auto n =
                    ::write(line.pty().master_fd(), burst.data(), burst.size());
                std::this_thread::sleep_for(2ms);
            }
        });
        msg_log::capture cap;
        try {
            uart.read();
            ADD_FAILURE() << "read returned";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(row.reason, 0), 0u)
                << std::string(e.what()).substr(0, 80);
            EXPECT_LE(std::string(e.what()).size(),
                      std::string(row.reason).size() + uart_device::max_answer_bytes);
        }
        done = true;
        noise.join();
        EXPECT_TRUE(messages(cap, "read").size() >= 1u);  // the give-up line
    }
}

}  // namespace
