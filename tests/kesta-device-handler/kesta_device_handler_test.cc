/*
 * Exercises the device handler against emulated hardware: a reset device with adjustable line
 * level and injectable errors, and a boot loader on a pseudo-terminal console. One group of tests
 * drives pin requests, registered nodes and failure logging with the console absent, so console
 * traffic cannot interfere. The other group starts a boot loader emulator first, then a handler
 * whose watcher thread sends Ctrl-C and decides whether to send "boot". Much of the work happens
 * on the handler's own threads, so tests wait on the emulators or on the log, or destroy the
 * handler to join its pending work, before judging the result.
 */
#include "kesta-device-handler/kesta_device_handler.hh"

#include "common/dh_error.hh"
#include "platform/dh_api/device_metrics.hh"
#include "test_support.hh"
#include "testbed/kesta/boot_loader_emulator.hh"
#include "testbed/kesta/reset_device_emulator.hh"
#include "tests/support/child_process.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kesta_test::expect_dh_error;
using kesta_test::messages;
using test_support::eventually;
using clock_type = std::chrono::steady_clock;

// Opening this path fails with ENOENT, which the watcher logs as an error under its own log name,
// "kesta-dev-dh"; checks on "kesta_dh" messages are not disturbed by it.
const char* const absent_console = "/dev/ttykesta-absent";

// Descriptors of this process whose target starts with `prefix` (the
// emulated console's slave side is a /dev/pts/ entry).
std::size_t descriptors_to(const std::string& prefix) {
    std::size_t n = 0;
    // The iterator holds a descriptor of its own while it runs, but that one points into /proc and
    // so matches none of the /dev prefixes counted here.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;  // the descriptor may be closed meanwhile
        const std::string target = std::filesystem::read_symlink(fd.path(), ec);
        // A target shorter than the prefix compares unequal rather than failing: "/dev" against
        // "/dev/pts/" is simply not counted.
        if (!ec && target.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

// Log messages end in a source position such as "[kesta_device_handler.cc:" plus a line number.
// Comparing only the start keeps the expectations valid when lines move in the handler's source.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// A handler over the emulated reset device. Its console is absent, so the
// watcher gives up at once and stays out of the way.
class Handler : public ::testing::Test {
  protected:
    // Shared ownership is required for register_nodes(), so the handler is made with make_shared
    // even for the tests that do not register anything. The 0ms is the watcher's wait before it
    // acts.
    std::shared_ptr<kesta_device_handler> make_handler() {
        return std::make_shared<kesta_device_handler>("/dev/cn9130-reset", db, absent_console, 0ms);
    }

    // Members are destroyed in reverse order, so the device emulator goes before the bed it refers
    // to. Each test's handler is a local of the test body and is gone before any of these.
    msg_log::capture cap;
    testbed::umockdev_bed bed;
    testbed::reset_device_emulator device{bed};
    dh_db db;
};

TEST_F(Handler, CreationLogsOnceTheDeviceIsOpen) {
    auto handler = make_handler();
    const auto logged = messages(cap, "kesta_dh", msg_log::info);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(starts_with(logged[0], "Reset device-handler created. [kesta_device_handler.cc:"))
        << logged[0];
}

TEST_F(Handler, MissingDeviceEndsConstructionBeforeTheWatcherStarts) {
    try {
        // The console path and wait are the usual ones, so the missing reset device is the only
        // reason for the constructor to throw.
        kesta_device_handler handler("/dev/cn9130-reset-absent", db, absent_console, 0ms);
        ADD_FAILURE() << "constructed without a device";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open reset device file /dev/cn9130-reset-absent: No such file or "
                  "directory");
    }
    // Neither log name may have a record: the creation message comes after a successful open, and
    // a watcher started on the absent console would have left an error.
    EXPECT_TRUE(cap.records("kesta_dh").empty());
    EXPECT_TRUE(cap.records("kesta-dev-dh").empty()) << "the watcher ran";
}

// Upper bound of the pause between a reset request and its set request: the
// 100 ms and room for a loaded machine.
constexpr auto toggle_upper_bound = 100ms + 900ms;

TEST_F(Handler, ToggleTrueRepliesAtOnceAndSetsLineZeroAfterTheDelay) {
    auto handler = make_handler();
    const auto asked = clock_type::now();
    // The return value echoes the requested state and arrives before the device is touched; the
    // set request follows from another thread about 100 ms later.
    EXPECT_TRUE(handler->toggle_pin(cn9130_reset_line_0, true));
    EXPECT_TRUE(device.requests().empty()) << "set before the reply";

    const auto requests = device.wait_for_requests(1, 10s);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].number, testbed::reset_device_emulator::set_request);
    EXPECT_EQ(requests[0].addr, 0u);
    // The time is taken before the call, so the measured gap can only be longer than the handler's
    // own pause, and the lower bound holds however slow the machine is.
    EXPECT_GE(requests[0].time - asked, 100ms);
    EXPECT_LE(requests[0].time - asked, toggle_upper_bound);
}

TEST_F(Handler, ToggleFalseSetsNothing) {
    auto handler = make_handler();
    EXPECT_FALSE(handler->toggle_pin(cn9130_reset_line_0, false));
    // A true request afterwards is the marker: a set request of the false one
    // would have come before it.
    const auto marker = clock_type::now();
    EXPECT_TRUE(handler->toggle_pin(cn9130_reset_line_0, true));
    const auto requests = device.wait_for_requests(1, 10s);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GE(requests[0].time - marker, 100ms);
}

TEST_F(Handler, RequestsWhileOneIsPendingAreCarriedOutAsOneAndLaterOnesAgain) {
    auto handler = make_handler();
    const auto first = clock_type::now();
    // Each caller gets its acknowledgement, although the requests join the one already waiting.
    // The delay runs from the first of them; later ones do not start a set of their own.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(handler->toggle_pin(cn9130_reset_line_0, true));

    auto requests = device.wait_for_requests(1, 10s);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GE(requests[0].time - first, 100ms);
    EXPECT_LE(requests[0].time - first, toggle_upper_bound);

    // Once carried out, the next request is a reset of its own.
    const auto second = clock_type::now();
    handler->toggle_pin(cn9130_reset_line_0, true);
    requests = device.wait_for_requests(2, 10s);
    // A count of exactly two also shows that none of the fifty earlier requests produced a late
    // extra set in the meantime.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].time - second, 100ms);
    EXPECT_LE(requests[1].time - second, toggle_upper_bound);
    for (const auto& r : requests) {
        EXPECT_EQ(r.number, testbed::reset_device_emulator::set_request);
        EXPECT_EQ(r.addr, 0u);
    }
}

TEST_F(Handler, DestroyingTheHandlerCarriesOutAnAcknowledgedResetAndLogsIt) {
    auto handler = make_handler();
    const auto asked = clock_type::now();
    EXPECT_TRUE(handler->toggle_pin(cn9130_reset_line_0, true));
    handler.reset();  // at once, as at SIGTERM: waits for the pending reset

    // Read without waiting, on purpose: once the destructor has returned, the set must already
    // have reached the device. An acknowledged reset is therefore never dropped at shutdown.
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 1u) << "the set request never reached the device";
    EXPECT_EQ(requests[0].error, 0);
    EXPECT_GE(requests[0].time - asked, 100ms);
    const auto logged = messages(cap, "kesta_dh", msg_log::info);
    ASSERT_FALSE(logged.empty());
    // The number in brackets is how many requests the reset stood for; here a single one was made.
    EXPECT_TRUE(starts_with(logged.back(), "Reset of line 0 requested (1 request) ["))
        << logged.back();
}

TEST_F(Handler, GetPinReportsTheLevelAndReleasesTheLockOnFailure) {
    auto handler = make_handler();
    // Any non-zero level counts as high, so 2 reads as true just like 1. Only the first element
    // spells out its type; the braced ones after it are converted to the same pair.
    for (const auto& [level, high] : {std::pair{0u, false}, {1u, true}, {2u, true}}) {
        device.set_level(0, level);
        EXPECT_EQ(handler->get_pin(cn9130_reset_line_0), high) << "level " << level;
    }

    device.fail_with(EIO);
    try {
        handler->get_pin(cn9130_reset_line_0);
        ADD_FAILURE() << "read did not fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read pin value: Input/output error");
    }
    device.fail_with(0);
    // From another thread, so that a lock left held shows as a time-out.
    auto later = std::async(std::launch::async, [&] {
        handler->toggle_pin(cn9130_reset_line_0, false);
        return handler->get_pin(cn9130_reset_line_0);
    });
    ASSERT_EQ(later.wait_for(10s), std::future_status::ready) << "pin_mutex still held";
    // The loop above left the line at level 2, and neither the failure nor the false toggle
    // changes it, so the read gives true.
    EXPECT_TRUE(later.get());
}

TEST_F(Handler, FailedDelayedSetIsLoggedOnItsThreadOnly) {
    auto handler = make_handler();
    const auto failures = std::make_shared<dh_metrics::device_metrics>("/dev/cn9130-reset");
    // The counter is attached before any request is made, so the failing set is counted from the
    // start.
    handler->count_failures_on(failures);
    device.fail_with(EIO);
    // The caller still gets true: the failure happens after the reply, on the delayed thread, and
    // can be reported only through the log and the metrics.
    EXPECT_TRUE(handler->toggle_pin(cn9130_reset_line_0, true));
    ASSERT_EQ(device.wait_for_requests(1, 10s).size(), 1u);
    // The device sees the request before the handler has logged its failure, so the log has to be
    // polled even after wait_for_requests returns.
    ASSERT_TRUE(eventually([&] { return !messages(cap, "kesta_dh", msg_log::error).empty(); }));
    const auto errors = messages(cap, "kesta_dh", msg_log::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(starts_with(errors[0],
                            "Reset request failed: Failed to set pin value: Input/output error "
                            "[kesta_device_handler.cc:"))
        << errors[0];
    // Failed requests count for the metrics, a read's too.
    EXPECT_EQ(failures->errors(), 1u);
    EXPECT_THROW(handler->get_pin(cn9130_reset_line_0), std::system_error);
    EXPECT_EQ(failures->errors(), 2u);

    device.fail_with(0);
    device.set_level(0, 1);
    EXPECT_TRUE(handler->get_pin(cn9130_reset_line_0));
    // Requests that succeed leave the count alone; it is a running total and does not go back to
    // zero on recovery.
    EXPECT_EQ(failures->errors(), 2u);

    // The failed set opened the device's failure episode, which the read
    // that worked closed, counting both failures.
    const auto warnings = messages(cap, "kesta_dh_faults", msg_log::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(starts_with(warnings[0],
                            "Reset device /dev/cn9130-reset failing: set of line 0: Input/output "
                            "error [kesta_device_handler.cc:"))
        << warnings[0];
    const auto recovered = messages(cap, "kesta_dh_faults", msg_log::info);
    // One episode spans both kinds of request: the set opened it, the failed read added to it, and
    // the good read ended it, giving 1 + 1 = 2 failed requests.
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(starts_with(recovered[0],
                            "Reset device /dev/cn9130-reset works again: read of line 0 "
                            "succeeded after 2 failed requests ["))
        << recovered[0];
}

// However many reads fail, from however many threads, an episode logs one
// warning when it starts and one line when a request works again.
TEST_F(Handler, FailingReadsAreLoggedOnceWhenTheyStartAndOnceWhenTheyEnd) {
    auto handler = make_handler();
    const auto faults = [&](msg_log::severity_level severity) {
        return messages(cap, "kesta_dh_faults", severity);
    };
    // Reads of line 0 from a few threads at once; the number that failed.
    const auto read_from_threads = [&] {
        // Four threads of 25 reads make the 100 failures that the recovery message must report. A
        // lost update of the handler's counter under contention would show as a smaller number.
        constexpr int threads = 4;
        constexpr int reads = 25;
        std::vector<std::future<int>> readers;
        readers.reserve(threads);
        for (int t = 0; t < threads; ++t)
            readers.push_back(std::async(std::launch::async, [&] {
                // Each thread counts in its own local variable and hands the result over through
                // its future, so the test needs no shared counter.
                int failed = 0;
                for (int i = 0; i < reads; ++i) {
                    try {
                        handler->get_pin(cn9130_reset_line_0);
                    } catch (const std::system_error&) {
                        ++failed;
                    }
                }
                return failed;
            }));
        int failed = 0;
        // Waiting for all futures here means no read is still running when the lambda returns. The
        // tests can then switch the device's error on or off without a read straddling the change.
        for (auto& r : readers) failed += r.get();
        return failed;
    };

    struct episode {
        int error;
        const char* text;
    };
    // The second round reuses the same handler with another error. It expects a fresh warning,
    // which shows that the recovery in the first round fully closed the episode.
    for (const auto& [error, text] :
         {episode{EIO, "Input/output error"}, episode{ENODEV, "No such device"}}) {
        SCOPED_TRACE(text);
        // Dropping the earlier records lets each round expect exactly one warning and one recovery
        // of its own.
        cap.clear();
        device.fail_with(error);
        EXPECT_EQ(read_from_threads(), 100);
        const auto warnings = faults(msg_log::warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(starts_with(warnings[0], std::string("Reset device /dev/cn9130-reset failing: "
                                                         "read of line 0: ") +
                                                 text + " [kesta_device_handler.cc:"))
            << warnings[0];
        EXPECT_TRUE(faults(msg_log::info).empty()) << "recovery logged while failing";

        device.fail_with(0);
        // All 100 reads succeed, yet only the first to get through may log the recovery; the other
        // threads must find the episode already closed.
        EXPECT_EQ(read_from_threads(), 0);
        const auto recovered = faults(msg_log::info);
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_TRUE(starts_with(recovered[0],
                                "Reset device /dev/cn9130-reset works again: read of line 0 "
                                "succeeded after 100 failed requests ["))
            << recovered[0];
        EXPECT_EQ(faults(msg_log::warning).size(), 1u);
    }

    // A lone failure makes an episode too.
    cap.clear();
    device.fail_with(EIO);
    EXPECT_THROW(handler->get_pin(cn9130_reset_line_0), std::system_error);
    device.fail_with(0);
    // No level was set in this test, so the line reads low and a successful read returns false.
    // The second read must not log another recovery.
    EXPECT_FALSE(handler->get_pin(cn9130_reset_line_0));
    EXPECT_FALSE(handler->get_pin(cn9130_reset_line_0));
    EXPECT_EQ(faults(msg_log::warning).size(), 1u);
    const auto recovered = faults(msg_log::info);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(starts_with(recovered[0],
                            "Reset device /dev/cn9130-reset works again: read of "
                            "line 0 succeeded after 1 failed request ["))
        << recovered[0];
}

TEST_F(Handler, NodesRunTheCommandAndReadTheLine) {
    auto handler = make_handler();
    // Nodes enter the database only through this call; constructing the handler does not add them.
    handler->register_nodes();
    const auto command = db.find_node("command/reset");
    const auto level = db.find_node("data/reset");
    ASSERT_TRUE(command);
    ASSERT_TRUE(level);

    // The document is here for its allocator, which the JSON values below use; it has to outlive
    // them.
    dh_json_document doc(rapidjson::kObjectType);
    auto& alloc = doc.GetAllocator();

    device.set_level(0, 2);
    dh_json_value out(rapidjson::kObjectType);
    level->get("data/reset", alloc, out);
    EXPECT_EQ(dh_json_to_string(out), R"({"data/reset":true})");

    // Neither a 1 nor the text "true" is accepted in place of a boolean. A wrong type is refused
    // with an error naming both types, and no request goes to the device.
    dh_json_value wrongs[2];
    wrongs[0].SetUint(1);
    wrongs[1].SetString("true");
    for (const dh_json_value& wrong : wrongs) {
        dh_json_value ignored(rapidjson::kObjectType);
        try {
            command->run("command/reset", wrong, alloc, ignored);
            ADD_FAILURE() << "accepted " << dh_json_to_string(wrong);
        } catch (const dh::api::json_value_conversion_error& e) {
            EXPECT_STREQ(e.expected, "bool");
            EXPECT_STREQ(e.actual, wrong.IsString() ? "string" : "32-bit unsigned integer");
        }
    }

    // Emptying the object first keeps the earlier member out, so the comparison sees only what
    // this command wrote.
    out.SetObject();
    command->run("command/reset", dh_json_value(false), alloc, out);
    EXPECT_EQ(dh_json_to_string(out), R"({"command/reset":false})");
    out.SetObject();
    const auto asked = clock_type::now();
    command->run("command/reset", dh_json_value(true), alloc, out);
    EXPECT_EQ(dh_json_to_string(out), R"({"command/reset":true})");

    // Only the one read and the true command's set request reach the device.
    const auto requests = device.wait_for_requests(2, 10s);
    ASSERT_EQ(requests.size(), 2u);
    // Index 0 is the read behind data/reset. A set caused by a refused value or by the false
    // command would take index 1 too early, or push the total past two.
    EXPECT_EQ(requests[1].number, testbed::reset_device_emulator::set_request);
    EXPECT_EQ(requests[1].addr, 0u);
    EXPECT_GE(requests[1].time - asked, 100ms);

    // The nodes do not keep the handler alive, so this destroys it although the test still holds
    // them. Using a node afterwards must raise an error instead of reaching a destroyed object.
    handler.reset();
    out.SetObject();
    expect_dh_error([&] { level->get("data/reset", alloc, out); }, -2, "Object has been removed");
}

TEST_F(Handler, RegisteringNeedsSharedOwnership) {
    // On the stack the object has no shared_ptr owner, so asking for a weak reference to itself
    // throws. The throw must come before any node is entered, as the lookup below checks.
    kesta_device_handler handler("/dev/cn9130-reset", db, absent_console, 0ms);
    EXPECT_THROW(handler.register_nodes(), std::bad_weak_ptr);
    EXPECT_FALSE(db.find_node("command/reset"));
}

// The watcher against the emulated boot loader, with a short wait before the
// Ctrl-C. Each run takes the five seconds of silence that end the reading.
class Watcher : public ::testing::Test {
  protected:
    // Creates the handler and destroys it, which waits for the watcher; the
    // loader's Ctrl-C shows that the check is under way.
    void run_watcher(const testbed::boot_loader_emulator& loader) {
        auto handler = std::make_shared<kesta_device_handler>(
            "/dev/cn9130-reset", db, "/dev/" + console_name, 50ms, idle_reads);
        EXPECT_TRUE(loader.wait_for_received("\x03", 10s));
        handler.reset();
    }

    // Holds the watcher's conclusions only, in the order logged; failures are logged as errors and
    // do not appear here.
    std::vector<std::string> outcome() const {
        return messages(cap, "kesta-dev-dh", msg_log::info);
    }

    msg_log::capture cap;
    testbed::umockdev_bed bed;
    testbed::reset_device_emulator device{bed};
    dh_db db;
    const std::string console_name = "ttykestaconsole";
    // One second of silence ends the reading (ten reads in the daemon).
    const unsigned int idle_reads = 2;
};

TEST_F(Watcher, BootLoaderAtItsPromptGetsCtrlCThenBoot) {
    testbed::boot_loader_emulator loader(bed, console_name);
    loader.power_on_to_prompt();
    // Counted once the emulator has opened its own end, so a later difference can come only from
    // the handler.
    const std::size_t consoles = descriptors_to("/dev/pts/");

    run_watcher(loader);

    // The literal is split because a hex escape takes in every hex digit after it: "\x03boot"
    // would read as \x03b, a semicolon, followed by "oot".
    EXPECT_EQ(loader.received(),
              "\x03"
              "boot\n");
    EXPECT_EQ(loader.commands(), std::vector<std::string>{"boot"});
    EXPECT_EQ(loader.current_stage(), testbed::boot_loader_emulator::stage::booted);
    EXPECT_EQ(outcome(), (std::vector<std::string>{"MSG_PERSISTENT - U-Boot stopped",
                                                   "MSG_PERSISTENT - U-Boot, boot command sent"}));
    EXPECT_TRUE(messages(cap, "kesta-dev-dh", msg_log::error).empty());
    EXPECT_EQ(descriptors_to("/dev/pts/"), consoles) << "the console stayed open";
}

TEST_F(Watcher, CtrlCDuringTheCountdownStopsTheBootLoaderAndBootsIt) {
    // A countdown of 600 with a one-second tick far outlasts the test, so the loader cannot reach
    // the booted stage by running it out; it has to be stopped and told to boot.
    testbed::boot_loader_emulator loader(bed, console_name, {.countdown = 600, .tick = 1s});
    loader.power_on();
    ASSERT_TRUE(loader.wait_for_stage(testbed::boot_loader_emulator::stage::countdown, 10s));

    run_watcher(loader);

    EXPECT_EQ(loader.commands(), std::vector<std::string>{"boot"});
    EXPECT_EQ(loader.current_stage(), testbed::boot_loader_emulator::stage::booted);
    // Two messages, the stop and the boot command, as in the case where the loader was already at
    // its prompt.
    EXPECT_EQ(outcome().size(), 2u);
}

TEST_F(Watcher, PromptWithTwoCharactersAfterTheHyphenIsNotTheBootLoader) {
    testbed::boot_loader_emulator loader(bed, console_name, {.prompt = "(nqe-ka-41w-ab) "});
    loader.power_on_to_prompt();

    run_watcher(loader);

    EXPECT_EQ(loader.received(), "\x03");
    EXPECT_TRUE(loader.commands().empty());
    // With no prompt recognised the check still ends normally, reporting "done" and sending
    // nothing after the Ctrl-C.
    EXPECT_EQ(outcome(), std::vector<std::string>{"MSG_PERSISTENT - U-Boot done"});
}

TEST_F(Watcher, BootedSystemOnlyGetsTheCtrlC) {
    // A countdown of zero leaves no time to stop the loader, so the system is up before the
    // watcher starts.
    testbed::boot_loader_emulator loader(bed, console_name, {.countdown = 0});
    loader.power_on();
    ASSERT_TRUE(loader.wait_for_stage(testbed::boot_loader_emulator::stage::booted, 10s));

    run_watcher(loader);

    EXPECT_EQ(loader.received(), "\x03");
    EXPECT_EQ(outcome(), std::vector<std::string>{"MSG_PERSISTENT - U-Boot done"});
}

TEST_F(Watcher, ConsoleThatCannotBeUsedIsLoggedAndTheHandlerKeepsServing) {
    // What fails: the open of a missing console, the set-up of a file that
    // is no terminal.
    const struct {
        std::string console;
        int code;
        std::string error;
    } rows[] = {{absent_console, -ENOENT, "open: No such file or directory"},
                {"/dev/null", -ENOTTY, "tcgetattr"}};
    for (const auto& [console, code, error] : rows) {
        SCOPED_TRACE(console);
        cap.clear();
        // The process may already have /dev/null open, for example as its standard input, so the
        // check is against this starting count and not against zero.
        const std::size_t consoles = descriptors_to(console);
        auto handler =
            std::make_shared<kesta_device_handler>("/dev/cn9130-reset", db, console, 0ms);
        ASSERT_TRUE(
            eventually([&] { return !messages(cap, "kesta-dev-dh", msg_log::error).empty(); }));
        const auto errors = messages(cap, "kesta-dev-dh", msg_log::error);
        ASSERT_EQ(errors.size(), 1u);
        std::string logged = "Boot console watcher on ";
        logged.append(console).append(" failed: ").append(error);
        logged.append(" (code ").append(std::to_string(code)).append(") [kesta_device_handler.cc:");
        EXPECT_TRUE(starts_with(errors[0], logged)) << errors[0];
        EXPECT_TRUE(outcome().empty());

        // The console failure stays confined to the watcher: pin requests on the same handler go
        // on working.
        device.set_level(0, 1);
        EXPECT_TRUE(handler->get_pin(cn9130_reset_line_0));
        // The watcher's own call raises what its thread logged.
        expect_dh_error([&] { handler->uboot_check(); }, code, error);
        handler.reset();
        EXPECT_EQ(descriptors_to(console), consoles) << "the console stayed open";
    }
}

TEST_F(Watcher, PromptPrintedBeforeTheCheckIsNotTakenForThePresentState) {
    testbed::boot_loader_emulator loader(bed, console_name);
    loader.power_on_to_prompt();  // the prompt waits in the console's input
    loader.boot_from_prompt();    // and the loader has booted since
    ASSERT_EQ(loader.current_stage(), testbed::boot_loader_emulator::stage::booted);

    run_watcher(loader);

    // Had the old prompt in the input been taken as the answer, "boot\n" would follow the Ctrl-C
    // here, sent to a system that is already running.
    EXPECT_EQ(loader.received(), "\x03");
    EXPECT_EQ(outcome(), std::vector<std::string>{"MSG_PERSISTENT - U-Boot done"});
}

// A reset carried out while the answer to the Ctrl-C is read: the prompt in
// it may be from before the reset, and the chip starts afresh (and boots by
// itself); "boot" would reach its boot loader's countdown or the booted
// system.
TEST_F(Watcher, ResetDuringTheReadingSendsNoBoot) {
    testbed::boot_loader_emulator loader(bed, console_name);
    loader.power_on_to_prompt();
    // Three seconds of silence end this reading: time enough for the reset.
    auto handler = std::make_shared<kesta_device_handler>("/dev/cn9130-reset", db,
                                                          "/dev/" + console_name, 50ms, 6);
    ASSERT_TRUE(loader.wait_for_received("\x03", 10s));
    EXPECT_TRUE(handler->toggle_pin(cn9130_reset_line_0, true));
    // The reset must have reached the device before the handler is destroyed, so that it falls
    // within the reading and not in the shutdown.
    ASSERT_EQ(device.wait_for_requests(1, 10s).size(), 1u);
    handler.reset();

    EXPECT_EQ(loader.received(), "\x03");
    EXPECT_EQ(outcome(), std::vector<std::string>{
                             "MSG_PERSISTENT - U-Boot check ended: the chip was reset during it"});
}

TEST_F(Watcher, CancellingDuringTheWaitEndsTheCheckAtOnce) {
    testbed::boot_loader_emulator loader(bed, console_name);
    loader.power_on_to_prompt();
    // The 30 s wait before the Ctrl-C is three times the limit below, so the destruction can
    // finish in time only if the cancellation cuts the wait short.
    auto handler = std::make_shared<kesta_device_handler>("/dev/cn9130-reset", db,
                                                          "/dev/" + console_name, 30s, idle_reads);
    handler->cancel_console_check();
    // Run on another thread so that a destructor that keeps waiting shows as a time-out. The
    // lambda's reference stays valid because the future, declared after the handler, is destroyed
    // first and waits for the task.
    auto destroyed = std::async(std::launch::async, [&handler] { handler.reset(); });
    EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
    // A cancelled check leaves the console untouched, not even sending the Ctrl-C, and reports no
    // conclusion.
    EXPECT_TRUE(loader.received().empty());
    EXPECT_TRUE(outcome().empty());
}

}  // namespace
