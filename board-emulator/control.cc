#include "board-emulator/control.hh"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace board_emulator {

const char* const command_help =
    "  input-power DBM          input power set-point in dBm (a little noise is added);\n"
    "                           'dark' for no light at all\n"
    "  temperature CELSIUS      case temperature; it drifts slowly around this value\n"
    "  alarm raise WORD...      alarm words the module reports (e.g. PSA, ILD, TMP)\n"
    "  alarm clear WORD...|all  stop reporting them\n"
    "  module normal|silent|garbage|errors\n"
    "                           how the module answers on its serial line\n"
    "  ioctl-fail lumo|reset [ERRNO]\n"
    "                           make every ioctl on /dev/LUMO_gpio or /dev/cn9130-reset\n"
    "                           fail (ERRNO: a number or EIO, EINVAL, EBUSY, ENODEV,\n"
    "                           ETIMEDOUT; default EIO)\n"
    "  ioctl-ok lumo|reset      let them succeed again\n"
    "  console prompt           restart the boot loader and stop it at its prompt\n"
    "  console restart          restart the boot loader; it counts down and boots\n"
    "  restart lumo|reset       stop the amplifier or reset daemon (SIGTERM, SIGKILL at\n"
    "                           the stop time-out) and start it again with the same\n"
    "                           command line; answers once the new process has started\n"
    "                           (the reset daemon's stop waits for its console check,\n"
    "                           about 65 s after its start)\n"
    "  status                   one line: key=value for the board's state\n"
    "  help                     this list\n"
    "  quit                     stop both daemons and end\n";

namespace {

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::optional<float> finite_number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int> errno_value(const std::string& text) {
    static const std::map<std::string, int> names{
        {"EIO", EIO},       {"EINVAL", EINVAL},       {"EBUSY", EBUSY},
        {"ENODEV", ENODEV}, {"ETIMEDOUT", ETIMEDOUT}, {"EPERM", EPERM},
        {"ENXIO", ENXIO}};
    if (const auto it = names.find(text); it != names.end()) return it->second;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || value <= 0 || value > 4095)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<ioctl_device> device_of(const std::string& text) {
    if (text == "lumo") return ioctl_device::lumo_gpio;
    if (text == "reset") return ioctl_device::reset;
    return std::nullopt;
}

std::string fixed(float value, int decimals) {
    // A float has at most 39 digits before the point; the callers ask for one
    // or two after it.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
        throw std::length_error("fixed: " + std::to_string(decimals) + " decimals do not fit");
    return text;
}

command_result error(const std::string& text) {
    return {"error: " + text, false};
}

command_result run(board& b, const std::vector<std::string>& w) {
    const std::string& name = w[0];
    const std::size_t n = w.size();

    if (name == "help") {
        return {
            "ok commands: input-power DBM|dark, temperature CELSIUS, alarm raise|clear "
            "WORD..., module normal|silent|garbage|errors, ioctl-fail lumo|reset [ERRNO], "
            "ioctl-ok lumo|reset, console prompt|restart, restart lumo|reset, status, help, quit "
            "(board_emulator --help explains them)",
            false};
    }
    if (name == "status") {
        if (n != 1) return error("usage: status");
        return {"ok " + status_text(b.status()), false};
    }
    if (name == "quit") {
        if (n != 1) return error("usage: quit");
        return {"ok quitting", true};
    }
    if (name == "input-power") {
        if (n != 2) return error("usage: input-power DBM|dark");
        if (w[1] == "dark") {
            b.set_input_power(-std::numeric_limits<float>::infinity());
            return {"ok", false};
        }
        const auto dbm = finite_number(w[1]);
        if (!dbm) return error("not a number of dBm: " + w[1]);
        b.set_input_power(*dbm);
        return {"ok", false};
    }
    if (name == "temperature") {
        if (n != 2) return error("usage: temperature CELSIUS");
        const auto celsius = finite_number(w[1]);
        if (!celsius) return error("not a temperature: " + w[1]);
        b.set_case_temperature(*celsius);
        return {"ok", false};
    }
    if (name == "alarm") {
        if (n < 3 || (w[1] != "raise" && w[1] != "clear"))
            return error("usage: alarm raise WORD... | alarm clear WORD...|all");
        const std::set<std::string> words(w.begin() + 2, w.end());
        // The module's prompt would end its alarm report there and leave
        // the rest for the next exchange.
        for (const auto& word : words)
            if (word.find('>') != std::string::npos)
                return error("an alarm word cannot hold '>', the module's prompt: " + word);
        if (w[1] == "raise") {
            b.raise_alarms(words);
        } else if (words.count("all") != 0) {
            b.clear_all_alarms();
        } else {
            b.clear_alarms(words);
        }
        return {"ok", false};
    }
    if (name == "module") {
        static const std::map<std::string, module_answers> modes{
            {"normal", module_answers::normal},
            {"silent", module_answers::silent},
            {"garbage", module_answers::garbage},
            {"errors", module_answers::errors}};
        const auto mode = n == 2 ? modes.find(w[1]) : modes.end();
        if (mode == modes.end()) return error("usage: module normal|silent|garbage|errors");
        b.set_module_answers(mode->second);
        return {"ok", false};
    }
    if (name == "ioctl-fail") {
        const auto device = n >= 2 ? device_of(w[1]) : std::nullopt;
        if (!device || n > 3) return error("usage: ioctl-fail lumo|reset [ERRNO]");
        const auto err = n == 3 ? errno_value(w[2]) : std::optional<int>(EIO);
        if (!err) return error("not an errno value: " + w[2]);
        b.fail_ioctls(*device, *err);
        return {"ok", false};
    }
    if (name == "ioctl-ok") {
        const auto device = n == 2 ? device_of(w[1]) : std::nullopt;
        if (!device) return error("usage: ioctl-ok lumo|reset");
        b.fail_ioctls(*device, 0);
        return {"ok", false};
    }
    if (name == "console") {
        if (n == 2 && w[1] == "prompt") {
            b.console_to_prompt();
            return {"ok", false};
        }
        if (n == 2 && w[1] == "restart") {
            b.restart_console();
            return {"ok", false};
        }
        return error("usage: console prompt|restart");
    }
    if (name == "restart") {
        if (n == 2 && w[1] == "lumo") return {"", false, daemon_kind::lumo};
        if (n == 2 && w[1] == "reset") return {"", false, daemon_kind::reset};
        return error("usage: restart lumo|reset");
    }
    return error("unknown command '" + name + "' (try help)");
}

}  // namespace

std::string status_text(const board_status& s) {
    std::string alarms;
    for (const auto& word : s.alarms) alarms += (alarms.empty() ? "" : ",") + word;
    std::string text;
    text += "input_power=" + (std::isfinite(s.input_power) ? fixed(s.input_power, 2) : "dark");
    text += " case_temperature=" + fixed(s.case_temperature, 2);
    text += " alarms=" + (alarms.empty() ? "-" : alarms);
    text += std::string(" module=") + name_of(s.answers);
    text += " los_pin=" + std::to_string(s.los_pin ? 1 : 0);
    text += " shutdown_pin=" + std::to_string(s.shutdown_pin ? 1 : 0);
    text += " reset_pin=" + std::to_string(s.reset_pin ? 1 : 0);
    text += " module_restarts=" + std::to_string(s.module_restarts);
    text += std::string(" console=") + name_of(s.console);
    text += " console_restarts=" + std::to_string(s.console_restarts);
    text += " lumo_ioctl_error=" + std::to_string(s.lumo_gpio_error);
    text += " reset_ioctl_error=" + std::to_string(s.reset_error);
    return text;
}

command_result run_command(board& b, const std::string& line) {
    const auto words = words_of(line);
    if (words.empty() || words[0][0] == '#') return {};
    try {
        return run(b, words);
    } catch (const std::exception& e) {
        return error(e.what());
    }
}

}  // namespace board_emulator
