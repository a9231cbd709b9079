#include "calibration-file-readwriter/src/calibration_file_readwriter.hh"

#include "platform/msg_log/msg_log.hh"

#include <fmt/format.h>
#include <boost/algorithm/string/trim.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

calibration_file_readwriter::calibration_file_readwriter(std::filesystem::path file_)
    : file(std::move(file_)) {}

void calibration_file_readwriter::load() {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("Failed to open file for reading: " + file.string());

    std::string line;
    while (std::getline(in, line)) {
        boost::algorithm::trim(line);
        if (line.empty() || line.front() == '#') continue;

        std::istringstream tokens(line);
        std::string key;
        std::string value;
        if (!(tokens >> key >> value)) {
            MSG_LOG(msg_log::error, "load")
                << "Failed to parse line: " << line << msg_log::getCodeTrace(__FILE__, __LINE__);
            continue;
        }
        if (value == "true") {
            values[key] = true;
        } else if (value == "false") {
            values[key] = false;
        } else {
            try {
                values[key] = std::stod(value);
            } catch (const std::logic_error&) {  // invalid_argument or out_of_range
                MSG_LOG(msg_log::error, "load") << "Failed to parse value: " << value
                                                << msg_log::getCodeTrace(__FILE__, __LINE__);
            }
        }
    }
}

void calibration_file_readwriter::save() {
    std::ofstream out(file, std::ios::out | std::ios::trunc);
    if (!out) throw std::runtime_error("Failed to open file for writing: " + file.string());
    for (const auto& [key, value] : values) {
        out << key << ' ';
        if (const bool* b = std::get_if<bool>(&value))
            out << (*b ? "true" : "false");
        else
            out << std::get<double>(value);
        out << '\n';
    }
}

double calibration_file_readwriter::get_double(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<double>(it->second))
        throw std::runtime_error(fmt::format(
            fmt::runtime("key '{}' not found in calibration file {}"), key, file.string()));
    return std::get<double>(it->second);
}
