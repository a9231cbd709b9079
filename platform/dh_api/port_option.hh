// Options that both daemons' command lines share, for Boost.Program_options:
//
//     po::value<dh_api_options::port_number>()->default_value({9500}, "9500")
//
// and the server's options, which add_server_options adds and
// apply_server_options reads into the server's limits.
//
// --port: a decimal number from 0 to 65535 (0 lets the system choose).
// --tcp-writes: "group" (writes over TCP need the daemon's user, root or the
// Unix socket's group) or "any" (every local TCP client may write). Anything
// else fails the parse like any invalid option value.
// --sample-interval: seconds, 0 (off) or from 0.1 to 3600, with at most three
// decimals.
// --metrics-listen: ADDRESS:PORT, a numeric IPv4 address or an IPv6 address in
// brackets ("0.0.0.0:9464", "[::]:9464", "192.0.2.7:9464") and a port as for
// --port; no option, no such listener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/dh_api/device_handler_api.hh"

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dh_api_options {

struct port_number {
    unsigned int value;
};

// A decimal port number from 0 to 65535, or nothing.
inline std::optional<unsigned int> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const unsigned long number = std::stoul(text);
    if (number > 65535) return std::nullopt;
    return static_cast<unsigned int>(number);
}

// Found by argument-dependent lookup when the option is parsed.
inline void validate(boost::any& out, const std::vector<std::string>& values, port_number*, int) {
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(values);
    const auto port = parse_port(text);
    if (!port) throw po::invalid_option_value(text);
    out = port_number{*port};
}

struct metrics_listen {
    std::string address;  // as written, without brackets
    unsigned int port;
};

inline void validate(boost::any& out, const std::vector<std::string>& values, metrics_listen*,
                     int) {
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(values);
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw po::invalid_option_value(text);
    std::string address = text.substr(0, colon);
    const auto port = parse_port(text.substr(colon + 1));
    bool numeric = false;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
        in6_addr v6{};
        numeric = ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    } else {
        in_addr v4{};
        numeric = ::inet_pton(AF_INET, address.c_str(), &v4) == 1;
    }
    if (!numeric || !port) throw po::invalid_option_value(text);
    out = metrics_listen{address, *port};
}

struct tcp_writes {
    bool any;
};

inline void validate(boost::any& out, const std::vector<std::string>& values, tcp_writes*, int) {
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(values);
    if (text != "group" && text != "any") throw po::invalid_option_value(text);
    out = tcp_writes{text == "any"};
}

struct sample_interval {
    std::chrono::milliseconds value;
};

inline void validate(boost::any& out, const std::vector<std::string>& values, sample_interval*,
                     int) {
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(values);
    // Whole seconds and up to three decimals, no sign, no exponent.
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string decimals = dot == std::string::npos ? "" : text.substr(dot + 1);
    const auto digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (whole.empty() || whole.size() > 4 || !digits(whole) || decimals.size() > 3 ||
        !digits(decimals) || (dot != std::string::npos && decimals.empty()))
        throw po::invalid_option_value(text);
    long ms = std::stol(whole) * 1000;
    if (!decimals.empty()) ms += std::stol(decimals + std::string(3 - decimals.size(), '0'));
    if (ms != 0 && (ms < 100 || ms > 3600L * 1000)) throw po::invalid_option_value(text);
    out = sample_interval{std::chrono::milliseconds(ms)};
}

// The server's options both daemons share, added after the others:
// --tcp-writes, --sample-interval and --metrics-listen.
inline void add_server_options(boost::program_options::options_description& description) {
    namespace po = boost::program_options;
    description.add_options()("tcp-writes",
                              po::value<tcp_writes>()->default_value(tcp_writes{false}, "group"),
                              "who may write over TCP: group (the daemon's user, root and the Unix "
                              "socket's group) or any (every local user)")(
        "sample-interval",
        po::value<sample_interval>()->default_value(
            sample_interval{dh_api_limits::default_sample_interval}, "5"),
        "seconds between two samples of the readings under data/ (0: no "
        "sampling; default 5)")(
        "metrics-listen", po::value<metrics_listen>(),
        "ADDRESS:PORT where /metrics alone is also served, read-only, for a "
        "scraper on another host (e.g. 0.0.0.0:9464 or [::]:9464; default: "
        "none)");
}

// Sets the server's limits that add_server_options' options decide.
inline void apply_server_options(const boost::program_options::variables_map& options,
                                 dh_api_limits& limits) {
    limits.tcp_writes_any = options["tcp-writes"].as<tcp_writes>().any;
    limits.sample_interval = options["sample-interval"].as<sample_interval>().value;
    if (options.count("metrics-listen") != 0) {
        const auto& listen = options["metrics-listen"].as<metrics_listen>();
        limits.metrics_address = listen.address;
        limits.metrics_port = listen.port;
    }
}

// Parses a daemon's command line into options (po::store and po::notify).
// A word that is no option (a setting written without its option's name) is
// refused like any bad option, not left unread. Throws what the parse throws.
inline void parse_command_line(int argc, const char* const argv[],
                               const boost::program_options::options_description& description,
                               boost::program_options::variables_map& options) {
    namespace po = boost::program_options;
    po::store(po::command_line_parser(argc, argv)
                  .options(description)
                  .positional(po::positional_options_description())
                  .run(),
              options);
    po::notify(options);
}

}  // namespace dh_api_options
