// kesta_device_handler: the board-reset daemon.
#include "kesta-device-handler/kesta_device_handler.hh"
#include "platform/dh_api/device_handler_api.hh"
#include "platform/dh_api/port_option.hh"
#include "platform/msg_log/level_option.hh"
#include "platform/msg_log/msg_log.hh"
#include "platform/service_notify/service_notify.hh"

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

using dh_api_options::port_number;

namespace {

// Logs an error of the command line or the start: under the service manager,
// the journal's account of why the daemon stopped. A log that fails leaves
// nothing to report that to.
void log_error(std::string_view text, std::string_view detail = {}) noexcept {
    try {
        MSG_LOG(msg_log::error, "kesta_dh") << text << detail;
    } catch (...) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Neither a standard error whose reader went away (SIGPIPE) nor a
    // hang-up (SIGHUP: there is nothing to reload; a changed configuration
    // needs a restart) ends the daemon. Set before any thread starts.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGHUP, SIG_IGN));
    po::options_description description("Available options");
    description.add_options()("help", "Print help message")("version",
                                                            "Print the program's name and version")(
        "device_path,d", po::value<std::string>()->default_value("/dev/cn9130-reset"),
        "path to reset device file (default value: /dev/cn9130-reset)")(
        "port,p", po::value<port_number>()->default_value(port_number{9500}, "9500"),
        "listening socket port number (default value: 9500)");
    dh_api_options::add_server_options(description);
    description.add_options()(
        "log-level", po::value<msg_log::level_option>()->default_value({msg_log::info}, "info"),
        "records to log: error, warning, info or debug (default info)");

    po::variables_map options;
    try {
        dh_api_options::parse_command_line(argc, argv, description, options);
    } catch (const std::exception& e) {
        log_error("Bad command line: ", e.what());
        std::cout << description << std::endl;
        return 1;
    } catch (...) {
        std::cout << description << std::endl;
        return 1;
    }
    if (options.count("help") != 0) {
        std::cout << description << std::endl;
        return 1;
    }
    if (options.count("version") != 0) {
        std::cout << "kesta_device_handler " << dh_version << std::endl;
        return 0;
    }
    msg_log::set_level(options["log-level"].as<msg_log::level_option>().value);
    const auto device_path = options["device_path"].as<std::string>();
    const auto port = options["port"].as<port_number>().value;

    try {
        dh_api_limits limits;
        dh_api_options::apply_server_options(options, limits);
        limits.version = dh_version;
        auto api =
            std::make_shared<device_handler_api>("/tmp/device_handlers/reset", port, false, limits);
        auto handler = std::make_shared<kesta_device_handler>(device_path, api->get_db());
        MSG_LOG(msg_log::info, "kesta_dh") << "kesta_device_handler starting on port: " << port
                                           << msg_log::getCodeTrace(__FILE__, __LINE__);
        handler->count_failures_on(api->device(device_path));
        handler->register_nodes();
        try {
            api->start();
        } catch (...) {
            // Not serving: the boot console check is not waited for.
            handler->cancel_console_check();
            throw;
        }
        // The stop is under way. A second SIGINT or SIGTERM (a Ctrl-C more,
        // `systemctl kill`) must not end the daemon between the console
        // check's Ctrl-C and its "boot", which would leave the boot loader
        // stopped; SIGKILL still ends it.
        static_cast<void>(std::signal(SIGINT, SIG_IGN));
        static_cast<void>(std::signal(SIGTERM, SIG_IGN));
        // A stop within the first minute waits for the boot console check,
        // which goes on to its end so that a boot loader it stopped is
        // booted: say so, to the log and to the service manager.
        if (const auto left = handler->console_check_left(); left.count() > 0) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
            const std::string text = "Stopping after the boot console check, within about " +
                                     std::to_string(seconds) + " s";
            MSG_LOG(msg_log::info, "kesta_dh") << text << msg_log::getCodeTrace(__FILE__, __LINE__);
            service_notify::status(text);
        }
        // The handler goes first: its destructor waits for the watcher, and
        // its nodes still sit in the API object's database.
        handler.reset();
        api.reset();
    } catch (const std::exception& e) {
        log_error(e.what());
        return 1;
    } catch (...) {
        log_error("Stopped by an unknown error");
        return 1;
    }
    return 0;
}
