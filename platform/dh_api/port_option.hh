// Options that both daemons' command lines share, for Boost.Program_options:
//
//     po::value<dh_api_options::port_number>()->default_value({9500}, "9500")
//     po::value<dh_api_options::tcp_writes>()->default_value({false}, "group")
//
// --port: a decimal number from 0 to 65535 (0 lets the system choose).
// --tcp-writes: "group" (writes over TCP need the daemon's user, root or the
// Unix socket's group) or "any" (every local TCP client may write). Anything
// else fails the parse like any invalid option value.
#pragma once

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <algorithm>
#include <cctype>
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

}  // namespace dh_api_options
