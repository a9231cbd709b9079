// A calibration file of arbitrary contents through load(), compared with the
// format as the reader documents it ("key value" lines, value "true", "false"
// or a number; blank, '#' and bad lines skipped, lines and file bounded), then
// save() and a fresh load() of what it wrote: the same keys and booleans, the
// numbers as written with six significant digits (a line the writing made
// longer than the reader's line bound is skipped as the reader documents).
#include "calibration-file-readwriter/src/calibration_file_readwriter.hh"
#include "common/bounded_lines.hh"
#include "common/unique_fd.hh"
#include "fuzz/support/fuzz_checks.hh"
#include "fuzz/support/reference_lines.hh"
#include "platform/msg_log/msg_log.hh"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace {

using dh_fuzz::fail;
using values = std::map<std::string, calibration_value>;

// An in-memory file, reached by a path, for the whole run.
const dh::unique_fd& memory_file() {
    static const dh::unique_fd fd(::memfd_create("calibration", MFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "memfd_create");
    return fd;
}

std::string path() {
    return "/proc/self/fd/" + std::to_string(memory_file().get());
}

void replace_contents(const std::uint8_t* data, std::size_t size) {
    const int fd = memory_file().get();
    if (::ftruncate(fd, 0) != 0) fail("ftruncate", "");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) fail("pwrite", "");
        done += static_cast<std::size_t>(n);
    }
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        const std::size_t b = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

// What load() must make of `text` over `before`.
values expected_values(std::string_view text, values before) {
    const auto split =
        dh_fuzz::split_lines(text, bounded_lines::max_line_bytes, bounded_lines::max_total_bytes);
    for (const auto& line : split.lines) {
        if (line.too_long) continue;
        const auto w = words(line.text);
        if (w.size() < 2 || w[0].front() == '#') continue;
        if (w[1] == "true") {
            before[w[0]] = true;
        } else if (w[1] == "false") {
            before[w[0]] = false;
        } else {
            // A number is what strtod reads at the value's start, unless it
            // is beyond the largest double.
            char* end = nullptr;
            errno = 0;
            const double v = std::strtod(w[1].c_str(), &end);
            if (end != w[1].c_str() && !(errno == ERANGE && std::isinf(v))) before[w[0]] = v;
        }
    }
    return before;
}

bool same(const calibration_value& a, const calibration_value& b) {
    if (a.index() != b.index()) return false;
    if (const bool* x = std::get_if<bool>(&a)) return *x == std::get<bool>(b);
    const double x = std::get<double>(a);
    const double y = std::get<double>(b);
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
}

std::string show(const values& v) {
    std::string out;
    for (const auto& [key, value] : v) {
        out += key + " = ";
        if (const bool* b = std::get_if<bool>(&value))
            out += *b ? "true" : "false";
        else
            out += std::to_string(std::get<double>(value));
        out += "\n";
    }
    return out;
}

void check_same(const values& got, const values& want, const char* what) {
    bool equal = got.size() == want.size();
    for (auto g = got.begin(), w = want.begin(); equal && g != got.end(); ++g, ++w)
        equal = g->first == w->first && same(g->second, w->second);
    if (!equal) fail(what, "got:\n" + show(got) + "want:\n" + show(want));
}

// A number as save() writes it: six significant digits.
std::string written(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    msg_log::set_stderr_max_level(msg_log::critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    replace_contents(data, size);
    const std::string file = path();

    // An entry from before the load stays unless the file names it.
    calibration_file_readwriter first(file);
    first.set_value("cal_mon_boostertx", 20.2);
    const values before = first.get_values();
    try {
        first.load();
    } catch (const std::exception& e) {
        fail("load of a readable file threw", e.what());
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_same(first.get_values(), expected_values(text, before), "values read");

    for (const auto& [key, value] : first.get_values()) {
        try {
            const double v = first.get_double(key);
            if (!same(v, value)) fail("get_double differs from the value", key);
        } catch (const std::runtime_error& e) {
            if (!std::holds_alternative<bool>(value)) fail("get_double refused a number", key);
        }
    }

    try {
        first.save();
    } catch (const std::exception& e) {
        fail("save to a writable file threw", e.what());
    }
    calibration_file_readwriter again(file);
    again.load();
    // What the reader makes of the written lines. A key near the line bound
    // can come back with a longer number ("1e5" is written "100000"): that
    // line is then over the bound, and the reader skips it like any other.
    values want;
    for (const auto& [key, value] : first.get_values()) {
        const bool* b = std::get_if<bool>(&value);
        const std::string line_value =
            b != nullptr ? (*b ? "true" : "false") : written(std::get<double>(value));
        if (key.size() + 1 + line_value.size() > bounded_lines::max_line_bytes) continue;
        if (b != nullptr)
            want[key] = *b;
        else
            want[key] = std::strtod(line_value.c_str(), nullptr);
    }
    check_same(again.get_values(), want, "values written and read back");
    return 0;
}
