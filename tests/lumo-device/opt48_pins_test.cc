/*
 * Drives the pin side of the OPT48 driver against an emulated GPIO device and compares the request
 * records that arrived, the levels left on the pins and the log lines. Reads and sets are table
 * driven; later tests make requests fail, singly or in a run, and look at the exceptions, the
 * observer and the fault log. The last ones count open descriptors around construction and
 * destruction, and hold a serial exchange open to show that a reset pulse waits for it.
 */
#include "tests/lumo-device/opt48_fixture.hh"

#include "platform/msg_log/msg_log.hh"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using driver = lumo_device_accelink_opt0048;
using bytes = std::vector<std::uint8_t>;

constexpr unsigned long read_request = 0x80046301;
// In decimal this is 1074029314, the number that set_line expects in the log text.
constexpr unsigned long set_request = 0x40046302;

// The set log line, with any descriptor and code trace.
std::regex set_line(int address, int value) {
    // The tests use this with regex_match, so the pattern has to cover the whole message, source
    // position included.
    return std::regex(R"(ioctl\(\d+, 1074029314, \{ address: )" + std::to_string(address) +
                      ", value: " + std::to_string(value) +
                      R"( \}\) \[lumo_device_accelink_opt0048\.cc:\d+\])");
}

TEST_F(opt48_fixture, PinReadsAskTheirAddressAndTakeAnyNonzeroLevelAsTrue) {
    const struct {
        std::function<bool(driver&)> read;
        std::uint8_t address;
    } rows[] = {
        {[](driver& d) { return d.get_pin_RESET_L(); }, 1},
        {[](driver& d) { return d.get_pin_Pump_Current_Alarm(); }, 2},
        {[](driver& d) { return d.get_pin_LOS_Alarm(); }, 3},
        {[](driver& d) { return d.get_pin_5(); }, 5},
        {[](driver& d) { return d.get_pin_7(); }, 7},
        {[](driver& d) { return d.get_pin_Shutdown_Input(); }, 9},
        {[](driver& d) { return d.get_pin_Eye_safe_Input(); }, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.address));
        gpio.clear_requests();
        // Level 2 instead of 1 catches a driver that compares with 1 or looks at the lowest bit
        // alone.
        gpio.set_level(row.address, 2);
        EXPECT_TRUE(row.read(*device));
        gpio.set_level(row.address, 0);
        EXPECT_FALSE(row.read(*device));

        const auto requests = gpio.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.number, read_request);
            // The first byte is the pin's address and the rest are zero, for the second read too,
            // so a level of 2 read before must not show up in the next request.
            EXPECT_EQ(r.record, (bytes{row.address, 0, 0, 0}));
            EXPECT_EQ(r.error, 0);
        }
    }
}

TEST_F(opt48_fixture, PinSetsDriveTheirAddressAndLogTheRequestFirst) {
    const struct {
        std::function<void(driver&, bool)> set;
        std::uint8_t address;
    } rows[] = {
        {[](driver& d, bool level) { d.set_pin_RESET_L(level); }, 1},
        {[](driver& d, bool level) { d.set_pin_Shutdown_Input(level); }, 9},
        {[](driver& d, bool level) { d.set_pin_Eye_safe_Input(level); }, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.address));
        gpio.clear_requests();
        // Made anew for each row, so that the two log lines counted below belong to this pin
        // alone.
        msg_log::capture cap;
        row.set(*device, true);
        EXPECT_EQ(gpio.level(row.address), 1);
        row.set(*device, false);
        EXPECT_EQ(gpio.level(row.address), 0);

        const auto requests = gpio.requests();
        // The loop below indexes two requests, so a shorter vector has to end the test here.
        ASSERT_EQ(requests.size(), 2u);
        // The value sits in the third byte: request 0 must carry 1 - 0 = 1 and request 1 must
        // carry 1 - 1 = 0, the order of the two sets above.
        for (std::uint8_t i = 0; i < 2; ++i) {
            EXPECT_EQ(requests[i].number, set_request);
            // The padding byte of a set request is not part of the contract.
            EXPECT_EQ(bytes(requests[i].record.begin(), requests[i].record.begin() + 3),
                      (bytes{row.address, 0, static_cast<std::uint8_t>(1 - i)}));
        }
        const auto log = cap.records("lumo_device");
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].severity, msg_log::info);
        EXPECT_TRUE(std::regex_match(log[0].message, set_line(row.address, 1))) << log[0].message;
        EXPECT_TRUE(std::regex_match(log[1].message, set_line(row.address, 0))) << log[1].message;
    }
}

// The switch goes out as an ordinary set request, so enabling logs address 9 with value 0.
TEST_F(opt48_fixture, EnableSwitchIsTheInverseOfTheShutdownPin) {
    msg_log::capture cap;
    device->set_enable_device(true);
    EXPECT_EQ(gpio.level(9), 0);
    ASSERT_EQ(cap.records("lumo_device").size(), 1u);
    EXPECT_TRUE(std::regex_match(cap.records("lumo_device")[0].message, set_line(9, 0)));
    EXPECT_TRUE(device->get_enable_device());

    device->set_enable_device(false);
    EXPECT_EQ(gpio.level(9), 1);
    EXPECT_FALSE(device->get_enable_device());
}

TEST_F(opt48_fixture, HardwareResetPulsesTheResetPinForAtLeastOneMillisecond) {
    EXPECT_TRUE(device->perform_hw_reset(true));
    const auto requests = gpio.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].number, set_request);
    EXPECT_EQ(requests[0].record[0], 1);
    EXPECT_EQ(requests[0].record[2], 1);
    EXPECT_EQ(requests[1].number, set_request);
    EXPECT_EQ(requests[1].record[0], 1);
    EXPECT_EQ(requests[1].record[2], 0);
    // Only a lower bound is checked: a busy machine may stretch the pulse, but nothing may shorten
    // it.
    EXPECT_GE(requests[1].time - requests[0].time, 1ms);
    EXPECT_EQ(gpio.level(1), 0);

    gpio.clear_requests();
    EXPECT_FALSE(device->perform_hw_reset(false));
    EXPECT_TRUE(gpio.requests().empty());
}

TEST_F(opt48_fixture, FailingRequestsRaiseSystemErrorsAndTheNextRequestWorks) {
    // Given no count, the failure lasts until fail_requests(0), so it covers both the read and the
    // set below.
    gpio.fail_requests(EIO);
    try {
        device->get_pin_LOS_Alarm();
        FAIL() << "read succeeded";
    } catch (const std::system_error& e) {
        // The what() text of a system_error joins the driver's own words with the text of the
        // error code, so both parts are compared.
        EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
        EXPECT_STREQ(e.what(), "Failed to read pin value: Input/output error");
    }

    msg_log::capture cap;
    try {
        device->set_pin_Eye_safe_Input(true);
        FAIL() << "set succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
        EXPECT_STREQ(e.what(), "Failed to set pin value: Input/output error");
    }
    ASSERT_EQ(cap.records("lumo_device").size(), 1u);  // logged before it failed
    EXPECT_TRUE(std::regex_match(cap.records("lumo_device")[0].message, set_line(10, 1)));

    gpio.fail_requests(0);
    gpio.set_level(3, 1);
    EXPECT_TRUE(device->get_pin_LOS_Alarm());
}

TEST_F(opt48_fixture, FailingGpioDeviceIsReportedPerRequestAndLoggedOncePerEpisode) {
    auto seen = std::make_shared<counting_observer>();
    device->set_module_observer(seen);
    msg_log::capture cap;
    // Reads and sets from three threads at once.
    const auto requests = [this](bool fail) {
        // Three threads run this, each doing ten rounds of one read and one set: 3 * 10 * 2 = 60
        // requests for one call of the outer lambda.
        const auto some = [this, fail] {
            for (int i = 0; i < 10; ++i) {
                if (fail) {
                    EXPECT_THROW(device->get_pin_LOS_Alarm(), std::system_error);
                    EXPECT_THROW(device->set_pin_Eye_safe_Input(true), std::system_error);
                } else {
                    EXPECT_NO_THROW(device->get_pin_LOS_Alarm());
                    EXPECT_NO_THROW(device->set_pin_Eye_safe_Input(true));
                }
            }
        };
        std::thread a(some);
        std::thread b(some);
        some();
        a.join();
        b.join();
    };
    const std::string device_file = "GPIO device /dev/LUMO_gpio ";
    // The threads race, so either kind of request may open or close the episode and be named in
    // the log.
    const std::string either = "(read of pin 3|set of pin 10)";
    const std::string trace = R"( \[lumo_device_accelink_opt0048\.cc:\d+\])";

    gpio.fail_requests(ENODEV);
    requests(true);
    EXPECT_EQ(seen->gpio_failures, 60);
    EXPECT_EQ(seen->last_gpio_error, ENODEV);
    auto log = cap.records("lumo_device_faults");
    // The failure that opens the episode logs; the other 59 raise and are counted by the observer,
    // but add no line.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].severity, msg_log::warning);
    EXPECT_TRUE(std::regex_match(log[0].message, std::regex(device_file + "failing: " + either +
                                                            ": No such device" + trace)))
        << log[0].message;

    gpio.fail_requests(0);
    // The first success closes the episode and logs the count of 60, and the 59 after it stay
    // silent.
    requests(false);
    EXPECT_EQ(seen->gpio_failures, 60);
    log = cap.records("lumo_device_faults");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].severity, msg_log::info);
    EXPECT_TRUE(
        std::regex_match(log[1].message, std::regex(device_file + "works again: " + either +
                                                    " succeeded after 60 failed requests" + trace)))
        << log[1].message;

    // One failed request is an episode of its own.
    gpio.fail_requests(EIO, 1);
    // This read uses up the single planned failure, so the next one succeeds and ends the episode
    // with a count of 1, not 61: the count restarts with an episode.
    EXPECT_THROW(device->get_pin_5(), std::system_error);
    EXPECT_FALSE(device->get_pin_5());
    log = cap.records("lumo_device_faults");
    ASSERT_EQ(log.size(), 4u);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test and leaves the trace open.
    EXPECT_EQ(log[2].message.rfind(device_file + "failing: read of pin 5: Input/output error", 0),
              0u)
        << log[2].message;
    EXPECT_EQ(log[3].message.rfind(
                  device_file + "works again: read of pin 5 succeeded after 1 failed requests", 0),
              0u)
        << log[3].message;
}

TEST_F(opt48_fixture, FailedResetPulseReleasesTheCommandMutex) {
    // First edge fails: nothing more is sent.
    gpio.fail_requests(EBUSY, 1);
    EXPECT_THROW(device->perform_hw_reset(true), std::system_error);
    // The emulator records failed requests too, so one entry means that the second edge was not
    // tried.
    EXPECT_EQ(gpio.requests().size(), 1u);
    EXPECT_EQ(gpio.level(1), 0);
    // This query needs the command mutex and would hang here if the exception had left it locked.
    EXPECT_EQ(device->get_tilt(), 0.0f);

    // Second edge fails: the reset pin stays driven.
    gpio.clear_requests();
    // The last argument lets one request pass before the failure: the edge to 1 gets through, the
    // edge back to 0 does not.
    gpio.fail_requests(EBUSY, 1, 1);
    EXPECT_THROW(device->perform_hw_reset(true), std::system_error);
    EXPECT_EQ(gpio.requests().size(), 2u);
    EXPECT_EQ(gpio.level(1), 1);
    EXPECT_EQ(device->get_tilt(), 0.0f);
}

// Descriptors of this process open on the module's two device files. (The
// test bed itself opens and closes other descriptors on its own threads.)
std::size_t device_descriptors() {
    // The links in /proc/self/fd name the file behind a descriptor. The emulated serial port is a
    // pseudo-terminal, so it appears under /dev/pts/ and not as ttymxc4.
    std::size_t count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;  // the descriptor may be closed meanwhile
        const std::string path = std::filesystem::read_symlink(fd.path(), ec);
        if (ec) continue;
        if (path.find("LUMO_gpio") != std::string::npos || path.rfind("/dev/pts/", 0) == 0) ++count;
    }
    return count;
}

TEST_F(opt48_fixture, DestroyingThroughTheInterfaceClosesBothDevices) {
    const std::size_t before = device_descriptors();
    std::shared_ptr<lumo_device_interface> other =
        std::make_shared<lumo_device_accelink_opt0048>("/dev/LUMO_gpio", "/dev/ttymxc4");
    // The fixture's driver already has both devices open, hence the comparison with an earlier
    // count: one more for the GPIO device and one for the port.
    EXPECT_EQ(device_descriptors(), before + 2);
    other.reset();
    EXPECT_EQ(device_descriptors(), before);
}

TEST_F(opt48_fixture, MissingGpioDeviceEndsConstructionAndClosesThePort) {
    const std::size_t before = device_descriptors();
    try {
        lumo_device_accelink_opt0048 other("/dev/LUMO_gpio_missing", "/dev/ttymxc4");
        FAIL() << "constructed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
        EXPECT_STREQ(e.what(),
                     "Failed to open lumo device file /dev/LUMO_gpio_missing: No such file or "
                     "directory");
    }
    // No destructor runs for an object whose constructor threw, so the port must be released by a
    // part that was already complete; left open, it would give before + 1.
    EXPECT_EQ(device_descriptors(), before);
}

}  // namespace

namespace {

TEST_F(opt48_fixture, HardwareResetPulseWaitsForTheLineAndHoldsItForTheWholePulse) {
    // A time-out of ten seconds and no push keep the exchange open while the queue is examined.
    driver slow("/dev/LUMO_gpio", "/dev/ttymxc4", {10000ms, 0});
    testbed::opt48_faults faults;
    faults.silent = true;
    module.set_faults(faults);
    // The futures are declared after the driver. One made by std::async waits for its task when
    // destroyed, so an early return by ASSERT cannot destroy the driver under a running call.
    auto exchange = std::async(std::launch::async, [&slow] {
        try {
            return slow.get_gain();
        } catch (const std::exception&) {
            return -1.0f;
        }
    });
    // Once the module has the command line, get_gain is inside its exchange, and a pulse started
    // after this finds the line taken.
    ASSERT_TRUE(module.wait_for_lines(1, 10s));

    auto pulse = std::async(std::launch::async, [&slow] { return slow.perform_hw_reset(true); });
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The deadline turns a pulse that does not queue into a failed assertion instead of an endless
    // loop.
    while (slow.waiting_for_line() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slow.waiting_for_line(), 1u);
    EXPECT_TRUE(gpio.requests().empty()) << "an edge during the serial exchange";

    module.set_faults({});
    module.inject("\r\nMODE: G 18.0\r\n>");  // ends the waiting read
    EXPECT_EQ(exchange.get(), 18.0f);
    EXPECT_TRUE(pulse.get());
    // No edge had been sent at the check above, so both of these came after the answer was
    // injected.
    EXPECT_EQ(gpio.requests().size(), 2u);
}

}  // namespace
