#include "calibration-file-readwriter/src/calibration_file_readwriter.hh"

#include "common/bounded_lines.hh"
#include "common/unique_fd.hh"
#include "platform/msg_log/msg_log.hh"

#include <fmt/format.h>
#include <boost/algorithm/string/trim.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

calibration_file_readwriter::calibration_file_readwriter(std::filesystem::path file_)
    : file(std::move(file_)) {}

namespace {

// A bad line as logged: non-printable bytes escaped, a line over the bound
// cut to its beginning.
std::string shown(const std::string& line, bool too_long) {
    constexpr std::size_t shown_of_long_line = 200;
    if (!too_long) return bounded_lines::escaped(line);
    return bounded_lines::escaped(line.substr(0, shown_of_long_line)) + "... (over " +
           std::to_string(bounded_lines::max_line_bytes) + " bytes)";
}

// The number at the start of `text`, or nothing when there is none or it is
// beyond the largest double. A number below the smallest normal double is
// kept as the nearest double (subnormal or zero): save() writes six digits,
// which can round a normal value just into that range, and it must read back.
std::optional<double> number_at_start(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || (errno == ERANGE && std::isinf(v))) return std::nullopt;
    return v;
}

}  // namespace

void calibration_file_readwriter::load() {
    if (!bounded_lines::readable_without_waiting(file))
        throw std::runtime_error("Failed to open file for reading: " + file.string() +
                                 " (a FIFO or a socket)");
    std::ifstream in(file);
    if (!in) throw std::runtime_error("Failed to open file for reading: " + file.string());

    const bool whole = bounded_lines::for_each_line(in, [this](std::string line, bool too_long) {
        boost::algorithm::trim(line);
        if (!too_long && (line.empty() || line.front() == '#')) return;

        std::istringstream tokens(line);
        std::string key;
        std::string value;
        if (too_long || !(tokens >> key >> value)) {
            MSG_LOG(msg_log::error, "load") << "Failed to parse line: " << shown(line, too_long)
                                            << msg_log::getCodeTrace(__FILE__, __LINE__);
            return;
        }
        if (value == "true") {
            values[key] = true;
        } else if (value == "false") {
            values[key] = false;
        } else if (const auto number = number_at_start(value)) {
            values[key] = *number;
        } else {
            MSG_LOG(msg_log::error, "load")
                << "Failed to parse value: " << bounded_lines::escaped(value)
                << msg_log::getCodeTrace(__FILE__, __LINE__);
        }
    });
    if (!whole)
        MSG_LOG(msg_log::error, "load")
            << "Stopped reading " << file.string() << " after " << bounded_lines::max_total_bytes
            << " bytes" << msg_log::getCodeTrace(__FILE__, __LINE__);
}

void calibration_file_readwriter::save() {
    std::ostringstream out;
    for (const auto& [key, value] : values) {
        out << key << ' ';
        if (const bool* b = std::get_if<bool>(&value))
            out << (*b ? "true" : "false");
        else
            out << std::get<double>(value);
        out << '\n';
    }
    const std::string text = std::move(out).str();

    // The new contents go to a file of their own beside the old one, which a
    // rename then replaces in one step: a write that fails (a full disk, a
    // power cut) leaves the old file as it was, never a part of the new one.
    // A link is followed, so that the file it names is the one replaced.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = file;
    if (fs::is_symlink(file, ec))
        if (auto resolved = fs::canonical(file, ec); !ec) target = std::move(resolved);
    const auto status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw std::runtime_error("Failed to open file for writing: " + file.string() +
                                 " (not a regular file)");
    std::string name = target.string() + ".XXXXXX";
    const dh::unique_fd fd(::mkostemp(name.data(), O_CLOEXEC));
    const auto fail = [&name, this](const char* what) {
        const int error = errno;
        if (!name.empty()) ::unlink(name.c_str());
        return std::runtime_error("Failed to write file " + file.string() + ": " + what + ": " +
                                  std::generic_category().message(error));
    };
    // All of `text`, then to the disk (a file that cannot be synced, such as
    // one in memory, says EINVAL).
    const auto write_all = [&text, &fail](int to) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(to, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw fail("write");
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(to) != 0 && errno != EINVAL) throw fail("fsync");
    };
    if (!fd) {
        // No new file can be made beside it (a folder this process may not
        // write, a file reached through /proc): written in place, as before,
        // but a failure is still reported.
        name.clear();
        const dh::unique_fd in_place(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!in_place)
            throw std::runtime_error("Failed to open file for writing: " + file.string());
        write_all(in_place.get());
        return;
    }
    // The mode of the file it replaces, else what a new file gets.
    const mode_t mode = fs::exists(status) ? static_cast<mode_t>(status.permissions()) : 0644;
    if (::fchmod(fd.get(), mode) != 0) throw fail("fchmod");
    write_all(fd.get());
    if (::rename(name.c_str(), target.c_str()) != 0) throw fail("rename");
    // The rename itself reaches the disk with its folder (best effort: the
    // new file is in place either way).
    const auto folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (const dh::unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        static_cast<void>(::fsync(dir.get()));
}

double calibration_file_readwriter::get_double(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<double>(it->second))
        throw std::runtime_error(fmt::format(
            fmt::runtime("key '{}' not found in calibration file {}"), key, file.string()));
    return std::get<double>(it->second);
}
