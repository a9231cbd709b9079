// --log-level for Boost.Program_options:
//
//     po::value<msg_log::level_option>()->default_value({msg_log::info}, "info")
//
// "error", "warning", "info" or "debug"; anything else fails the parse like
// any invalid option value.
#pragma once

#include "platform/msg_log/msg_log.hh"

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <string>
#include <vector>

namespace msg_log {

struct level_option {
    severity_level value;
};

// Found by argument-dependent lookup when the option is parsed.
inline void validate(boost::any& out, const std::vector<std::string>& values, level_option*, int) {
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(out);
    const std::string& text = po::validators::get_single_string(values);
    const auto level = parse_level(text);
    if (!level) throw po::invalid_option_value(text);
    out = level_option{*level};
}

}  // namespace msg_log
