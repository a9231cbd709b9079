// Entry point of the amplifier daemon.
#include "lumo-device-handler/lumo_device_handler.hh"
#include "lumo-device/lumo_device_accelink_opt0048.hh"
#include "lumo-device/lumo_device_dummy.hh"
#include "lumo-device/module_observer.hh"
#include "platform/dh_api/device_handler_api.hh"
#include "platform/dh_api/port_option.hh"
#include "platform/msg_log/level_option.hh"
#include "platform/msg_log/msg_log.hh"
#include "uartlib/src/uart_observer.hh"

#include "dh_version.hh"

#include <boost/program_options.hpp>

#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace po = boost::program_options;

namespace {

using dh_api_options::port_number;

// Logs an error of the command line or the start: under the service manager,
// the journal's account of why the daemon stopped. A log that fails leaves
// nothing to report that to.
void log_error(std::string_view text, std::string_view detail = {}) noexcept {
    try {
        MSG_LOG(msg_log::error, "lumo_device_handler") << text << detail;
    } catch (...) {
    }
}

// The module's serial line reports its exchanges to the API server: for the
// metrics page, and so that requests queued for a silent module are answered
// at once instead of each waiting for its own give-up.
class serial_line_report : public uart_observer {
  public:
    explicit serial_line_report(std::shared_ptr<dh_metrics::serial_line_metrics> line)
        : line_(std::move(line)) {}
    void exchange_done(std::chrono::steady_clock::duration took, bool answered) noexcept override {
        line_->exchange_done(took, answered);
    }
    void timed_out() noexcept override { line_->timed_out(); }
    void gave_up() noexcept override { line_->gave_up(); }

  private:
    std::shared_ptr<dh_metrics::serial_line_metrics> line_;
};

// The module's answers that the driver could not use count on its serial
// line; failed requests of its GPIO device count on that device.
class module_report : public module_observer {
  public:
    module_report(std::shared_ptr<dh_metrics::serial_line_metrics> line,
                  std::shared_ptr<dh_metrics::device_metrics> gpio)
        : line_(std::move(line)), gpio_(std::move(gpio)) {}
    void error_answer() noexcept override { line_->error_answer(); }
    void bad_answer() noexcept override { line_->bad_answer(); }
    void gpio_failed(int /*error*/) noexcept override { gpio_->failed(); }

  private:
    std::shared_ptr<dh_metrics::serial_line_metrics> line_;
    std::shared_ptr<dh_metrics::device_metrics> gpio_;
};

int run(int argc, char** argv) {
    po::options_description description("Available options");
    description.add_options()("help", "Print help message")("version",
                                                            "Print the program's name and version")(
        "uart_path,u", po::value<std::string>()->default_value("/dev/ttymxc4"),
        "path to booster uart file (default value: /dev/ttymxc4)")(
        "gpio_path,g", po::value<std::string>()->default_value("/dev/LUMO_gpio"),
        "path to booster gpio file (default value: /dev/LUMO_gpio)")(
        "port,p", po::value<port_number>()->default_value(port_number{9500}, "9500"),
        "listening socket port number (default value: 9500)")(
        "model,m", po::value<std::string>()->default_value("accelink_opt48"),
        "lumo-device, values: accelink_opt48, dummy (default: accelink_opt48)");
    dh_api_options::add_server_options(description);
    description.add_options()(
        "log-level", po::value<msg_log::level_option>()->default_value({msg_log::info}, "info"),
        "records to log: error, warning, info or debug (debug adds each "
        "serial exchange with the module; default info)");

    po::variables_map vm;
    try {
        dh_api_options::parse_command_line(argc, argv, description, vm);
    } catch (const std::exception& e) {
        log_error("Bad command line: ", e.what());
        std::cout << description << std::endl;
        return 1;
    }
    if (vm.count("help") != 0) {
        std::cout << description << std::endl;
        return 1;
    }
    if (vm.count("version") != 0) {
        std::cout << "lumo_device_handler " << dh_version << std::endl;
        return 0;
    }
    msg_log::set_level(vm["log-level"].as<msg_log::level_option>().value);

    const std::string model = vm["model"].as<std::string>();
    if (model != "accelink_opt48" && model != "dummy") {
        std::cout << "Invalid model: " << model << std::endl;
        log_error("Bad command line: invalid model ", model);
        return 1;
    }
    dh_api_limits limits;
    dh_api_options::apply_server_options(vm, limits);
    limits.version = dh_version;
    auto api = std::make_unique<device_handler_api>(
        "/tmp/device_handlers/lumo", vm["port"].as<port_number>().value, false, limits);
    std::shared_ptr<lumo_device_interface> device;
    if (model == "accelink_opt48") {
        const std::string uart_path = vm["uart_path"].as<std::string>();
        const std::string gpio_path = vm["gpio_path"].as<std::string>();
        auto opt48 = std::make_shared<lumo_device_accelink_opt0048>(gpio_path, uart_path);
        auto line = api->serial_line(uart_path, std::weak_ptr<const void>(opt48));
        opt48->uart.set_observer(std::make_shared<serial_line_report>(line));
        opt48->set_module_observer(
            std::make_shared<module_report>(std::move(line), api->device(gpio_path)));
        device = std::move(opt48);
    } else {
        device = std::make_shared<lumo_device_dummy>();
    }

    auto handler = std::make_shared<lumo_device_handler>(device, api->get_db());
    handler->start();
    // The alarm task and the value group stop when the stop begins: with a
    // silent module, an exchange of theirs started after the lane's would
    // hold the stop for a give-up more.
    api->on_stopping([weak = std::weak_ptr(handler)] {
        if (const auto h = weak.lock()) h->stop();
    });
    api->start();

    handler->stop();
    handler.reset();
    api.reset();
    device.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Neither a standard error whose reader went away (SIGPIPE) nor a
    // hang-up (SIGHUP: there is nothing to reload; a changed configuration
    // needs a restart) ends the daemon. Set before any thread starts.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGHUP, SIG_IGN));
    // Errors that escape creating the device, the API object or the handler,
    // or the handler's start, end the program with their text logged and
    // status 2.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        log_error(e.what());
    } catch (...) {
        log_error("Stopped by an unknown error");
    }
    return 2;
}
