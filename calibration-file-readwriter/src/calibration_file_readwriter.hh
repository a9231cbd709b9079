// Key/value calibration file of a board.
//
// One entry per line: "key value", where the value is "true", "false" or a
// number; blank lines and lines starting with '#' are ignored. A number
// beyond the range of a double makes a bad line; one below the smallest
// normal double reads as the nearest double (subnormal or zero). The object has
// no lock: it is meant to be used from one thread and then discarded.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <variant>

using calibration_value = std::variant<bool, double>;

class calibration_file_readwriter {
  public:
    explicit calibration_file_readwriter(std::filesystem::path file);

    // Reads the file into the map, replacing values of keys it names and
    // keeping the others. Bad lines are logged and skipped. Throws
    // std::runtime_error when the file cannot be opened.
    void load();

    // Writes the map, sorted by key, over the file: into a new file beside
    // it, which then replaces it, so that a failed save leaves the old file
    // whole. Throws std::runtime_error when the file cannot be written
    // ("Failed to open file for writing: PATH" when no file can be made
    // there or PATH is not a regular file, "Failed to write file PATH: ..."
    // when writing fails).
    void save();

    // The number stored under `key`; std::runtime_error when the key is
    // absent or holds a boolean.
    double get_double(const std::string& key) const;

    const std::map<std::string, calibration_value>& get_values() const { return values; }
    void set_value(const std::string& key, calibration_value value) { values[key] = value; }

  private:
    const std::filesystem::path file;
    std::map<std::string, calibration_value> values;
};
