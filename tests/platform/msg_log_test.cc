/*
 * Runs log statements and compares what an in-memory capture received with what was streamed, and
 * checks the helpers that format a code trace and parse a level name. A capture is created before
 * the statements it should see, and its records are read afterwards. The level, the standard error
 * limit and Boost.Log's on/off switch are shared by the whole process, so a test that changes one
 * sets it again before it ends.
 */
#include "platform/msg_log/msg_log.hh"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace {

TEST(MsgLog, RecordCarriesSeverityChannelAndTextWithCodeTraceLast) {
    msg_log::capture cap;
    const unsigned int line = __LINE__ + 1;
    MSG_LOG(msg_log::info, "lumo_device_handler")
        << "Read calibration data from file: " << 20.2f << msg_log::getCodeTrace(__FILE__, line);
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, msg_log::info);
    EXPECT_EQ(records[0].channel, "lumo_device_handler");
    // The float prints as 20.2 under the stream's default six digits, and the space before the
    // bracket comes from the trace itself.
    EXPECT_EQ(records[0].message, "Read calibration data from file: 20.2 [msg_log_test.cc:" +
                                      std::to_string(line) + "]");
}

TEST(MsgLog, CodeTraceIsBaseNameAndLine) {
    EXPECT_EQ(msg_log::getCodeTrace("/a/b/uart_device.cc", 42), " [uart_device.cc:42]");
    EXPECT_EQ(msg_log::getCodeTrace("plain.cc", 7), " [plain.cc:7]");
}

TEST(MsgLog, SeverityValuesMatchTheirNumbers) {
    EXPECT_EQ(static_cast<int>(msg_log::error), 3);
    EXPECT_EQ(static_cast<int>(msg_log::warning), 4);
    EXPECT_EQ(static_cast<int>(msg_log::info), 6);
}

TEST(MsgLog, PiecesAreNotEvaluatedWhenLoggingIsDisabled) {
    int evaluated = 0;
    auto piece = [&evaluated] {
        ++evaluated;
        return "x";
    };
    // The switch belongs to Boost.Log's single core, so leaving it off would silence later tests
    // too. The second statement shows that the piece does count once logging is on.
    boost::log::core::get()->set_logging_enabled(false);
    MSG_LOG(msg_log::error, "c") << piece();
    boost::log::core::get()->set_logging_enabled(true);
    EXPECT_EQ(evaluated, 0);
    MSG_LOG(msg_log::error, "c") << piece();
    EXPECT_EQ(evaluated, 1);
}

// The level decides which statements log at all: the others evaluate none of
// their pieces and no sink, the capture included, sees them.
TEST(MsgLog, LevelDecidesWhichStatementsLog) {
    struct row {
        msg_log::severity_level level;
        std::vector<msg_log::severity_level> logged;
    };
    const std::vector<msg_log::severity_level> all = {msg_log::error, msg_log::warning,
                                                      msg_log::info, msg_log::debug};
    const row rows[] = {
        {msg_log::error, {msg_log::error}},
        {msg_log::warning, {msg_log::error, msg_log::warning}},
        {msg_log::info, {msg_log::error, msg_log::warning, msg_log::info}},
        {msg_log::debug, all},
    };
    // This limits standard error only; the captures below still expect records from error to
    // debug.
    msg_log::set_stderr_max_level(msg_log::critical);
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.level));
        msg_log::capture cap;
        msg_log::set_level(r.level);
        EXPECT_EQ(msg_log::level(), r.level);
        std::vector<msg_log::severity_level> evaluated;
        for (const auto severity : all) {
            // Lower numbers are more severe: at warning (4), error (3) passes and info (6) does
            // not.
            EXPECT_EQ(msg_log::enabled(severity), severity <= r.level);
            // The comma expression notes the severity only if the piece is evaluated, then streams
            // "x".
            MSG_LOG(severity, "level") << (evaluated.push_back(severity), "x");
        }
        EXPECT_EQ(evaluated, r.logged);
        std::vector<msg_log::severity_level> captured;
        for (const auto& rec : cap.records()) captured.push_back(rec.severity);
        EXPECT_EQ(captured, r.logged);
    }
    msg_log::set_level(msg_log::info);
    msg_log::set_stderr_max_level(msg_log::debug);
}

TEST(MsgLog, LevelNamesOfTheCommandLine) {
    EXPECT_EQ(msg_log::parse_level("error"), msg_log::error);
    EXPECT_EQ(msg_log::parse_level("warning"), msg_log::warning);
    EXPECT_EQ(msg_log::parse_level("info"), msg_log::info);
    EXPECT_EQ(msg_log::parse_level("debug"), msg_log::debug);
    // Names match exactly: case, a trailing space or a severity's number makes the result empty.
    for (const char* bad : {"", "Info", "DEBUG", "notice", "err", "6", "info "})
        EXPECT_EQ(msg_log::parse_level(bad), std::nullopt) << '"' << bad << '"';
}

TEST(MsgLog, ConcurrentStatementsKeepTheirOwnChannel) {
    msg_log::set_stderr_max_level(msg_log::critical);
    msg_log::capture cap;
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                MSG_LOG(msg_log::error, "chan" + std::to_string(t)) << "msg" << t;
        });
    // Joining first ensures that all 4 * 200 records are in before they are read.
    for (auto& th : threads) th.join();
    msg_log::set_stderr_max_level(msg_log::debug);
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 800u);
    // Dropping the three letters of "msg" leaves the thread number: "msg2" must have arrived on
    // "chan2".
    for (const auto& r : records) EXPECT_EQ("chan" + r.message.substr(3), r.channel);
}

}  // namespace
