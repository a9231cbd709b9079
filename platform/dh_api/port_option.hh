// Options that both daemons' command lines share, for Boost.Program_options:
//
//     po::value<dh_api_options::port_number>()->default_value({9500}, "9500")
//     po::value<dh_api_options::tcp_writes>()->default_value({false}, "group")
//     po::value<dh_api_options::sample_interval>()->default_value({5000ms}, "5")
//
// --port: a decimal number from 0 to 65535 (0 lets the system choose).
// --tcp-writes: "group" (writes over TCP need the daemon's user, root or the
// Unix socket's group) or "any" (every local TCP client may write). Anything
// else fails the parse like any invalid option value.
// --sample-interval: seconds, 0 (off) or from 0.1 to 3600, with at most three
// decimals.
#pragma once

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

namespace dh_api_options {

struct port_number {
    unsigned int value;
};

// Found by argument-dependent lookup when the option is parsed.
inline void validate(boost::any& out, const std::vector<std::string>& values, port_number*, int) {
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(values);
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw po::invalid_option_value(text);
    const unsigned long number = std::stoul(text);
    if (number > 65535) throw po::invalid_option_value(text);
    out = port_number{static_cast<unsigned int>(number)};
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

}  // namespace dh_api_options
