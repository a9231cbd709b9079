// The OPT48 driver's answer handling for every serial command, over a scripted
// line: the driver opens the slave side of a pseudo-terminal, and a module
// thread on the master side waits for the command's carriage return and then
// answers with bytes from the input, split into writes at points the input
// chooses; pieces after a gap are held back until the driver's next push.
//
// Input: operation, shape (prompt, "\r\n" framing, an answer over the
// driver's bound, number of splits), the call's argument, the split points,
// then the answer's bytes.
//
// Every call either returns a value the driver documents or throws dh_error
// with a code of its table (-5 bad or missing answer, -22 argument refused,
// -61 gain outside "G" mode), never anything else. The driver sends its
// command once, then nothing but pushes, at most its configured number.
// When the whole answer up to the prompt reached the driver without a push,
// the result is compared with the answer as the driver must have read it.
#include "common/dh_error.hh"
#include "common/unique_fd.hh"
#include "fuzz/support/fuzz_checks.hh"
#include "lumo-device/lumo_device_accelink_opt0048.hh"
#include "platform/device_tree_lib/device_tree_lib.hh"
#include "platform/msg_log/msg_log.hh"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace {

using dh::unique_fd;
using dh::api::dh_error;
using dh_fuzz::fail;
using driver = lumo_device_accelink_opt0048;

// Short enough that an answer without its prompt costs a few milliseconds,
// long enough that a loaded machine rarely misses a byte in time.
constexpr uart_settings line_settings{std::chrono::milliseconds(3), 2};

// The master side of a fresh pseudo-terminal, non-blocking, and its slave's
// path.
struct pty {
    unique_fd master;
    std::string slave_path;
};

pty open_pty() {
    pty p;
    p.master = unique_fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!p.master) throw std::system_error(errno, std::generic_category(), "posix_openpt");
    char name[128];
    if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0 ||
        ::ptsname_r(p.master.get(), name, sizeof name) != 0)
        throw std::system_error(errno, std::generic_category(), "pty slave");
    p.slave_path = name;
    return p;
}

// The module: serves the master side on its own thread from construction
// until stop(). Group 0 goes out when the command's carriage return arrives,
// group n after the n-th push; each piece of a group is one write.
class scripted_module {
  public:
    using group = std::vector<std::string>;

    scripted_module(int master, std::vector<group> groups)
        : master_(master), stop_(::eventfd(0, EFD_CLOEXEC)), groups_(std::move(groups)) {
        if (!stop_) throw std::system_error(errno, std::generic_category(), "eventfd");
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_module() { stop(); }
    scripted_module(const scripted_module&) = delete;
    scripted_module& operator=(const scripted_module&) = delete;

    // Ends the thread after it has read what the driver sent so far.
    void stop() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

    // What the driver sent; read after stop().
    const std::string& heard() const { return heard_; }

  private:
    // Waits for `events` on the master or for stop(); false on stop or a
    // hang-up.
    bool wait(short events) {
        pollfd fds[2] = {{master_, events, 0}, {stop_.get(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0)
            if (errno != EINTR) return false;
        return (fds[0].revents & events) != 0;
    }

    void drain() {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return;
            heard_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    bool send(const std::string& piece) {
        std::size_t done = 0;
        while (done < piece.size()) {
            const ssize_t n = ::write(master_, piece.data() + done, piece.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                // The slave's buffer is full: the driver stopped reading.
                if (!wait(POLLOUT)) return false;
            } else if (n < 0 && errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    void serve() {
        for (;;) {
            if (!wait(POLLIN)) break;
            const std::size_t before = heard_.size();
            drain();
            for (std::size_t i = before; i < heard_.size(); ++i) {
                if (heard_[i] != '\r' || next_group_ >= groups_.size()) continue;
                for (const auto& piece : groups_[next_group_])
                    if (!send(piece)) {
                        drain();
                        return;
                    }
                ++next_group_;
            }
        }
        drain();
    }

    int master_;
    unique_fd stop_;
    std::vector<group> groups_;
    std::string heard_;
    std::size_t next_group_ = 0;
    std::thread thread_;
};

// What a call was given and what the checks know about the answer.
struct call_context {
    std::uint32_t bits;  // raw bits of the argument
    float arg;
    // The answer as the driver must have read it: everything up to the
    // prompt, line ends dropped, trimmed; set when all of it arrived without
    // a push.
    std::optional<std::string> answer;
};

using result = std::variant<std::monostate, bool, float, std::string, std::set<std::string>>;

const std::string& shown(const call_context& c) {
    static const std::string unknown = "(answer not known)";
    return c.answer ? *c.answer : unknown;
}

void check_text(const std::string& text, const char* what) {
    if (text.size() > uart_device::max_answer_bytes) fail("answer over the bound", what);
    if (text.find_first_of("\r\n>") != std::string::npos)
        fail("line end or prompt in an answer", text);
}

// Whether text starts with prefix the way the driver's scanf patterns read
// it: a space in the prefix stands for any run of white space, none included.
bool starts_like_pattern(std::string_view text, std::string_view prefix) {
    std::size_t at = 0;
    for (const char p : prefix) {
        if (p == ' ') {
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0)
                ++at;
        } else if (at == text.size() || text[at++] != p) {
            return false;
        }
    }
    return true;
}

// A reading comes from an answer to its own command.
void check_reading(const call_context& c, const char* prefix) {
    if (c.answer && !starts_like_pattern(*c.answer, prefix))
        fail(std::string("a reading from an answer without ") + prefix, *c.answer);
}

// A setting succeeds only on an empty answer.
void check_setting(const call_context& c) {
    if (c.answer && !c.answer->empty()) fail("a setting accepted a non-empty answer", *c.answer);
}

float in_range(std::uint32_t bits, float min, float max) {
    // Odd bits: any float at all (NaN, infinities, out of range); even bits:
    // a value of the range.
    if ((bits & 1) != 0) return std::bit_cast<float>(bits);
    const float fraction = static_cast<float>(bits >> 1) / static_cast<float>(0x7fffffffU);
    return std::clamp(min + fraction * (max - min), min, max);
}

enum class arg_kind { none, gain, tilt, any };
enum class reading { any, not_infinite, finite };

struct operation {
    // The command text before its carriage return (a setting's prefix, its
    // value follows); nullptr when the call must send nothing for this
    // argument.
    const char* (*command)(const call_context&);
    arg_kind arg;
    // Codes the call may throw besides -5.
    std::set<int> codes;
    result (*call)(driver&, const call_context&);
    void (*check)(const call_context&, const result&);
    // The answer's prefix for a reading, and what the reading's value may be.
    const char* prefix = nullptr;
    reading value = reading::any;
};

#define FIXED(text) [](const call_context&) -> const char* { return text; }
#define READ(getter) [](driver& d, const call_context&) -> result { return d.getter(); }
#define SET(setter)                                  \
    [](driver& d, const call_context& c) -> result { \
        d.setter(c.arg);                             \
        return {};                                   \
    }

void no_check(const call_context&, const result&) {}

void setting(const call_context& c, const result&) {
    check_setting(c);
}

// The version is the answer itself: any answer is good.
void version(const call_context& c, const result& r) {
    const auto& text = std::get<std::string>(r);
    check_text(text, "firmware version");
    if (c.answer && text != *c.answer) fail("firmware version " + text, *c.answer);
}

bool in(float v, float min, float max) {
    return v >= min && v <= max;
}

const operation operations[] = {
    {FIXED("MST"),
     arg_kind::none,
     {},
     READ(get_module_status),
     [](const call_context& c, const result& r) {
         const auto& s = std::get<std::string>(r);
         check_text(s, "module status");
         if (!c.answer) return;
         if (c.answer->rfind("MST: ", 0) != 0) fail("status without its prefix", *c.answer);
         const std::string state = c.answer->substr(5);
         const std::string want = state == "OK"    ? "ok"
                                  : state == "ES"  ? "eyesafe"
                                  : state == "DIS" ? "disabled"
                                                   : "unknown: '" + state + "'";
         if (s != want) fail("module status " + s, *c.answer);
     }},
    {FIXED("ECHO"),
     arg_kind::none,
     {},
     READ(get_echo),
     [](const call_context& c, const result& r) {
         if (c.answer && *c.answer != (std::get<bool>(r) ? "ECHO: ON" : "ECHO: OFF"))
             fail("echo", *c.answer);
     }},
    {[](const call_context& c) -> const char* { return (c.bits & 1) ? "ECHO ON" : "ECHO OFF"; },
     arg_kind::none,
     {},
     [](driver& d, const call_context& c) -> result {
         d.set_echo((c.bits & 1) != 0);
         return {};
     },
     setting},
    // NaN and infinities are mapped: the gain is always finite.
    {FIXED("MODE"), arg_kind::none, {-61}, READ(get_gain), no_check, "MODE: G", reading::finite},
    {[](const call_context& c) -> const char* {
         const preamp_config b{};
         return in(c.arg, b.mingain, b.maxgain) ? "MODE G " : nullptr;
     },
     arg_kind::gain,
     {-22},
     SET(set_gain),
     setting},
    {FIXED("TILT"), arg_kind::none, {}, READ(get_tilt), no_check, "TILT: "},
    {[](const call_context& c) -> const char* {
         const preamp_config b{};
         return in(c.arg, b.mintilt, b.maxtilt) ? "TILT " : nullptr;
     },
     arg_kind::tilt,
     {-22},
     SET(set_tilt),
     setting},
    {FIXED("VOA 1 ACT"),
     arg_kind::none,
     {},
     READ(get_actual_voa_attenuation),
     no_check,
     "VOA 1 ACT: "},
    {FIXED("VOA 1 SET "), arg_kind::any, {}, SET(set_wanted_voa_attenuation), setting},
    {[](const call_context& c) -> const char* {
         static const char* const commands[] = {nullptr, "PD 1", "PD 2", "PD 3", "PD 4", nullptr};
         return commands[c.bits % 6];
     },
     arg_kind::none,
     {-22},
     [](driver& d, const call_context& c) -> result { return d.get_photodiode_power(c.bits % 6); },
     no_check,
     "PD "},
    {FIXED("LOS"),
     arg_kind::none,
     {},
     READ(get_los_mode),
     [](const call_context& c, const result& r) {
         const auto& mode = std::get<std::string>(r);
         if (mode != "A" && mode != "N") fail("LOS mode " + mode, shown(c));
         check_reading(c, "LOS:");
     }},
    {[](const call_context& c) -> const char* {
         static const char* const commands[] = {"LOS A", "LOS N", nullptr, nullptr};
         return commands[c.bits % 4];
     },
     arg_kind::none,
     {},
     [](driver& d, const call_context& c) -> result {
         static const char* const modes[] = {"A", "N", "", "AN"};
         d.set_los_mode(modes[c.bits % 4]);
         return {};
     },
     setting},
    {FIXED("ALRM LOS THR"),
     arg_kind::none,
     {},
     READ(get_los_threshold),
     no_check,
     "ALRM LOS THR: "},
    {FIXED("ALRM LOS THR "), arg_kind::any, {}, SET(set_los_threshold), setting},
    {FIXED("AST"),
     arg_kind::none,
     {},
     READ(get_alarm_string),
     [](const call_context& c, const result& r) {
         const auto& report = std::get<std::string>(r);
         check_text(report, "alarm report");
         if (c.answer && report != (*c.answer == "AST:" ? "" : c.answer->substr(5)))
             fail("alarm report " + report, *c.answer);
     }},
    {FIXED("AST"),
     arg_kind::none,
     {},
     READ(get_active_alarms),
     [](const call_context& c, const result& r) {
         std::size_t length = 0;
         for (const auto& w : std::get<std::set<std::string>>(r)) {
             if (w.find(' ') != std::string::npos) fail("an alarm word with a blank", w);
             check_text(w, "alarm word");
             if (c.answer && c.answer->find(w, 5) == std::string::npos)
                 fail("an alarm word not in the report", w);
             length += w.size();
         }
         if (length > uart_device::max_answer_bytes) fail("alarm words over the bound", shown(c));
     }},
    // No light reads as -infinity, which the driver maps.
    {FIXED("POUT"),
     arg_kind::none,
     {},
     READ(get_tx_power),
     no_check,
     "POUT: ",
     reading::not_infinite},
    {FIXED("PIN"),
     arg_kind::none,
     {},
     READ(get_rx_power),
     no_check,
     "PIN: ",
     reading::not_infinite},
    {FIXED("GAIN"),
     arg_kind::none,
     {},
     READ(get_actual_gain),
     no_check,
     "GAIN: ",
     reading::not_infinite},
    {FIXED("OFG"), arg_kind::none, {}, READ(get_optimal_gain), no_check, "OFG: "},
    {FIXED("PLIM"), arg_kind::none, {}, READ(get_power_limit), no_check, "PLIM: "},
    {FIXED("PLIM "), arg_kind::any, {}, SET(set_power_limit), setting},
    {FIXED("PUMP 1 ILD"),
     arg_kind::none,
     {},
     READ(get_pump_laser_current),
     no_check,
     "PUMP 1 ILD: "},
    {FIXED("PS"), arg_kind::none, {}, READ(get_power_supply_voltage), no_check, "PS: "},
    {FIXED("VER"), arg_kind::none, {}, READ(get_fw_version), version},
    {FIXED("MT"),
     arg_kind::none,
     {},
     [](driver& d, const call_context&) -> result {
         const float t = d.get_case_temperature();
         // 70 degrees is the case's limit.
         if (std::bit_cast<std::uint32_t>(d.get_temperature_margin()) !=
             std::bit_cast<std::uint32_t>(70.0f - t))
             fail("temperature margin is not 70 - temperature", std::to_string(t));
         return t;
     },
     no_check,
     "MT: "},
    {FIXED("BOOT"),
     arg_kind::none,
     {},
     [](driver& d, const call_context&) -> result {
         if (!d.boot_device(true)) fail("boot_device(true) returned false", "");
         return {};
     },
     setting},
};

#undef FIXED
#undef READ
#undef SET

constexpr std::size_t operation_count = sizeof operations / sizeof operations[0];

// The answer as read up to the prompt: carriage returns and line feeds
// dropped, white space trimmed at both ends.
std::optional<std::string> answer_in(const std::string& bytes) {
    const auto prompt = bytes.find('>');
    if (prompt == std::string::npos) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < prompt; ++i)
        if (bytes[i] != '\r' && bytes[i] != '\n') text.push_back(bytes[i]);
    // More than the driver keeps: it gives up instead.
    if (text.size() > uart_device::max_answer_bytes) return std::nullopt;
    const char* blanks = " \t\v\f";
    const auto b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string{};
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

// What the driver sent must be its command (when it sends one) and its
// carriage return, then pushes only, at most its allowed number. A push
// discards what the module has not read yet (tcflush), so a module thread
// that was slow to run may have lost the command: then only pushes remain.
// Returns whether the driver pushed.
bool check_heard(const std::string& heard, const char* command, bool carries_arg, float arg) {
    if (command == nullptr) {
        if (!heard.empty()) fail("a refused call sent something", heard);
        return false;
    }
    if (heard.find_first_not_of('\r') == std::string::npos) {
        if (heard.empty()) fail("nothing sent", "");
        if (heard.size() > line_settings.max_retries) fail("too many pushes", heard);
        return true;
    }
    const auto end = heard.find('\r');
    if (end == std::string::npos) fail("command without its carriage return", heard);
    const std::string sent = heard.substr(0, end);
    const std::size_t prefix = std::strlen(command);
    if (carries_arg ? sent.rfind(command, 0) != 0 : sent != command)
        fail(std::string("sent another command than ") + command, heard);
    if (heard.find_first_not_of('\r', end) != std::string::npos)
        fail("more than pushes after the command", heard);
    const std::size_t pushes = heard.size() - end - 1;
    if (pushes > line_settings.max_retries) fail("too many pushes", heard);
    if (carries_arg && std::isfinite(arg)) {
        const std::string value = sent.substr(prefix);
        char* stop = nullptr;
        const double v = std::strtod(value.c_str(), &stop);
        if (value.empty() || *stop != '\0') fail("setting without a number", heard);
        // Two decimals at least.
        if (std::fabs(v - static_cast<double>(arg)) > 0.0051 + std::fabs(arg) * 1e-6)
            fail("setting carries another value", heard);
    }
    return pushes > 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    msg_log::set_stderr_max_level(msg_log::critical);
    device_tree_lib::instance().set_preamp_config(preamp_config{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const operation& op =
        operations[in.ConsumeIntegralInRange<std::size_t>(0, operation_count - 1)];
    const auto shape = in.ConsumeIntegral<std::uint8_t>();
    const bool prompt = (shape & 1) != 0;
    const bool framed = (shape & 2) != 0;
    const bool oversize = (shape & 4) != 0;
    const unsigned splits = shape >> 4;
    call_context context{in.ConsumeIntegral<std::uint32_t>(), 0.0f, std::nullopt};
    std::vector<std::uint16_t> points;
    for (unsigned i = 0; i < splits; ++i) points.push_back(in.ConsumeIntegral<std::uint16_t>());

    const preamp_config board{};
    switch (op.arg) {
        case arg_kind::none:
            break;
        case arg_kind::gain:
            context.arg = in_range(context.bits, board.mingain, board.maxgain);
            break;
        case arg_kind::tilt:
            context.arg = in_range(context.bits, board.mintilt, board.maxtilt);
            break;
        case arg_kind::any:
            context.arg = std::bit_cast<float>(context.bits);
            break;
    }

    std::string script = in.ConsumeRemainingBytesAsString();
    if (oversize) {
        const std::string once = script.empty() ? std::string("x") : script;
        while (script.size() <= uart_device::max_answer_bytes + 8) script += once;
    }
    if (framed) script = "\r\n" + script + "\r\n";
    if (prompt) script += '>';

    // Pieces at the split points; a point's top bit holds the rest back for
    // the next push.
    std::vector<scripted_module::group> groups(1);
    std::sort(points.begin(), points.end(),
              [](std::uint16_t a, std::uint16_t b) { return (a & 0x7fff) < (b & 0x7fff); });
    std::size_t from = 0;
    for (const auto p : points) {
        const std::size_t at = std::min<std::size_t>(p & 0x7fff, script.size());
        if (at <= from) continue;
        groups.back().push_back(script.substr(from, at - from));
        if ((p & 0x8000) != 0) groups.emplace_back();
        from = at;
    }
    groups.back().push_back(script.substr(from));
    std::string first_group;
    for (const auto& piece : groups.front()) first_group += piece;

    const char* command = op.command(context);
    const pty line = open_pty();
    driver d("/dev/null", line.slave_path, line_settings);
    scripted_module module(line.master.get(), std::move(groups));

    result value;
    std::optional<int> code;
    std::string message;
    try {
        value = op.call(d, context);
    } catch (const dh_error& e) {
        code = e.code;
        message = e.message;
    } catch (const std::exception& e) {
        module.stop();
        fail("an exception other than dh_error", e.what());
    } catch (...) {
        module.stop();
        fail("a thrown non-exception", "");
    }
    module.stop();
    const std::string& heard = module.heard();
    const bool pushed = check_heard(heard, command, op.arg != arg_kind::none, context.arg);

    // Without a push the driver read the first group as it was sent.
    if (command != nullptr && !pushed) context.answer = answer_in(first_group);

    if (code) {
        if (*code != -5 && op.codes.count(*code) == 0)
            fail("error code " + std::to_string(*code) + " not in the table", message);
        if (command == nullptr && *code == -5 && op.arg != arg_kind::none)
            fail("an argument out of range refused with -5", message);
        if (command != nullptr && *code == -22) fail("-22 for an argument in range", message);
        // A setting whose answer was empty, or the version, cannot be
        // refused. The line itself may still give up on a slow machine: its
        // time limit counts while the bytes are read.
        const bool line_failed = message.rfind("uartRead ", 0) == 0;
        if (context.answer && !line_failed &&
            ((op.check == &setting && context.answer->empty()) || op.check == &version))
            fail("a call failed on a good answer", message);
        return 0;
    }
    if (command == nullptr) fail("a call that must be refused succeeded", "");
    if (op.prefix != nullptr) {
        check_reading(context, op.prefix);
        const float v = std::get<float>(value);
        if (op.value == reading::finite && !std::isfinite(v))
            fail("a reading not finite", shown(context));
        if (op.value == reading::not_infinite && std::isinf(v))
            fail("an infinite reading", shown(context));
    }
    op.check(context, value);
    return 0;
}
