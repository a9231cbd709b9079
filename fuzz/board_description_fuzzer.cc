// The board description file of arbitrary contents: the line reader with
// small bounds chosen by the input against the bounds it documents, then the
// whole file through load_file() against the format its header documents
// (key=value lines of the seven preamplifier keys, '#' and blank lines
// ignored, bad lines and unknown keys skipped, contradicting values replaced
// by the defaults). The configuration it leaves is always coherent.
#include "common/bounded_lines.hh"
#include "common/unique_fd.hh"
#include "fuzz/support/fuzz_checks.hh"
#include "fuzz/support/reference_lines.hh"
#include "platform/device_tree_lib/device_tree_lib.hh"
#include "platform/msg_log/msg_log.hh"

#include <sys/mman.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using dh_fuzz::fail;

// The descriptor is made on the first call and stays open until exit, so its number, and with it
// the /proc/self/fd path the test loads, is the same for each input.
const dh::unique_fd& memory_file() {
    static const dh::unique_fd fd(::memfd_create("preamp", MFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "memfd_create");
    return fd;
}

// Truncating first matters: a text shorter than the previous one would otherwise leave the old
// tail behind it. The loop carries on after a partial write, and the explicit offset makes the
// descriptor's own position irrelevant.
void replace_contents(const std::string& text) {
    const int fd = memory_file().get();
    if (::ftruncate(fd, 0) != 0) fail("ftruncate", "");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0) fail("pwrite", "");
        done += static_cast<std::size_t>(n);
    }
}

// Runs the reader and the reference splitter with the same bounds and compares both the lines,
// with their too-long marks, and whether the reading reached the end.
void check_lines(const std::string& text, std::size_t max_line, std::size_t max_total) {
    std::istringstream in(text);
    dh_fuzz::reference_split got;
    got.whole = bounded_lines::for_each_line(
        in,
        [&](const std::string& line, bool too_long) {
            got.lines.push_back({line, too_long});
        },
        max_line, max_total);
    const auto want = dh_fuzz::split_lines(text, max_line, max_total);
    if (got.whole != want.whole) fail(got.whole ? "reading did not stop" : "reading stopped", text);
    if (got.lines != want.lines)
        fail("lines differ: " + std::to_string(got.lines.size()) + " read, " +
                 std::to_string(want.lines.size()) + " expected",
             text);
}

// Inner blanks stay: " a b\t" has b = 1 and its last kept character at 3, so three characters, "a
// b", are returned. Once b is found the second search cannot fail.
std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

// Limits are inclusive, and a NaN in any compared field makes the result false. The losthreshold
// takes no part.
bool coherent(const preamp_config& c) {
    return c.mingain <= c.maxgain && c.gain >= c.mingain && c.gain <= c.maxgain &&
           c.mintilt <= c.maxtilt && c.tilt >= c.mintilt && c.tilt <= c.maxtilt;
}

// What load_file() must leave after starting from the defaults.
preamp_config expected_config(const std::string& text) {
    preamp_config c;
    const auto split =
        dh_fuzz::split_lines(text, bounded_lines::max_line_bytes, bounded_lines::max_total_bytes);
    for (const auto& line : split.lines) {
        const std::string t = trimmed(line.text);
        // Tested after trimming, so an indented '#' also starts a comment.
        if (line.too_long || t.empty() || t[0] == '#') continue;
        // The first '=' splits the line: "a=b=c" has the value "b=c", which is then skipped as no
        // number.
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(t).substr(0, eq));
        const std::string value = trimmed(std::string_view(t).substr(eq + 1));
        char* end = nullptr;
        errno = 0;
        const float v = std::strtof(value.c_str(), &end);
        // An empty value needs its own test, since strtof then stops at the terminator just as
        // after a complete number. "3.5dB" stops at 'd', "1e99" sets ERANGE, and "inf" and "nan"
        // parse without error but are not finite.
        if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) continue;
        struct {
            const char* name;
            float preamp_config::*field;
        } const keys[] = {
            {"preamp_config_maxgain", &preamp_config::maxgain},
            {"preamp_config_mingain", &preamp_config::mingain},
            {"preamp_config_gain", &preamp_config::gain},
            {"preamp_config_maxtilt", &preamp_config::maxtilt},
            {"preamp_config_mintilt", &preamp_config::mintilt},
            {"preamp_config_tilt", &preamp_config::tilt},
            {"preamp_config_losthreshold", &preamp_config::losthreshold},
        };
        // A repeated key overwrites the earlier value, so the last good line wins.
        for (const auto& k : keys)
            if (key == k.name) c.*k.field = v;
    }
    // Judged once after the last line, so the order of the keys does not matter; one contradiction
    // discards the whole file's values, losthreshold included.
    return coherent(c) ? c : preamp_config{};
}

// Compares bit patterns, so 0 and -0 count as different.
bool same(const preamp_config& a, const preamp_config& b) {
    const float preamp_config::*fields[] = {&preamp_config::maxgain,     &preamp_config::mingain,
                                            &preamp_config::gain,        &preamp_config::maxtilt,
                                            &preamp_config::mintilt,     &preamp_config::tilt,
                                            &preamp_config::losthreshold};
    for (const auto f : fields)
        if (std::bit_cast<std::uint32_t>(a.*f) != std::bit_cast<std::uint32_t>(b.*f)) return false;
    return true;
}

// Prints six significant digits, so two configurations that same() tells apart can look alike
// here.
std::string show(const preamp_config& c) {
    std::ostringstream s;
    s << c.maxgain << ' ' << c.mingain << ' ' << c.gain << ' ' << c.maxtilt << ' ' << c.mintilt
      << ' ' << c.tilt << ' ' << c.losthreshold;
    return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    msg_log::set_stderr_max_level(msg_log::critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The provider takes integers from the end of the input, so the text is the input's beginning.
    // Bounds this small let short inputs cross them.
    const auto max_line = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const auto max_total = in.ConsumeIntegralInRange<std::size_t>(0, 512);
    const std::string text = in.ConsumeRemainingBytesAsString();

    check_lines(text, max_line, max_total);

    auto& lib = device_tree_lib::instance();
    // The instance outlives the run; without this reset, keys missing from the text would keep the
    // previous input's values.
    lib.set_preamp_config(preamp_config{});
    replace_contents(text);
    if (!lib.load_file("/proc/self/fd/" + std::to_string(memory_file().get())))
        fail("a readable file was not read", text);
    const preamp_config got = lib.get_preamp_config();
    // Checked apart from the comparison below, so this rule does not rest on the reference parser.
    if (!coherent(got)) fail("incoherent configuration " + show(got), text);
    const preamp_config want = expected_config(text);
    if (!same(got, want)) fail("configuration " + show(got) + ", expected " + show(want), text);
    return 0;
}
