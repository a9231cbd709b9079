#include "platform/device_tree_lib/device_tree_lib.hh"

#include "common/bounded_lines.hh"
#include "platform/msg_log/msg_log.hh"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

constexpr const char* default_config_path = "/etc/device_tree_lib/preamp.conf";

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

device_tree_lib& device_tree_lib::instance() {
    static device_tree_lib lib;
    return lib;
}

device_tree_lib::device_tree_lib() {
    // The daemons never change their environment.
    const char* env = std::getenv("DEVICE_TREE_LIB_CONFIG");  // NOLINT(concurrency-mt-unsafe)
    if (env != nullptr && *env != '\0') {
        if (!load_file(env))
            MSG_LOG(msg_log::warning, "device_tree_lib")
                << "cannot open " << env << ", using defaults";
    } else if (std::error_code ec; !load_file(default_config_path) &&
                                   std::filesystem::exists(default_config_path, ec)) {
        MSG_LOG(msg_log::warning, "device_tree_lib")
            << "cannot read " << default_config_path << ", using defaults";
    }
}

namespace {

// What makes a configuration unusable, or empty when it is coherent.
std::string contradiction(const preamp_config& c) {
    if (c.mingain > c.maxgain) return "minimum gain above maximum gain";
    if (c.gain < c.mingain || c.gain > c.maxgain) return "default gain outside its range";
    if (c.mintilt > c.maxtilt) return "minimum tilt above maximum tilt";
    if (c.tilt < c.mintilt || c.tilt > c.maxtilt) return "default tilt outside its range";
    return {};
}

}  // namespace

bool device_tree_lib::load_file(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        MSG_LOG(msg_log::warning, "device_tree_lib") << path << " is a folder, using defaults";
        set_preamp_config(preamp_config{});
        return true;
    }
    if (!bounded_lines::readable_without_waiting(path)) return false;
    std::ifstream in(path);
    if (!in) return false;
    preamp_config c = get_preamp_config();
    unsigned int number = 0;
    const bool whole = bounded_lines::for_each_line(in, [&](const std::string& raw, bool too_long) {
        ++number;
        const std::string line = trim(raw);
        if (too_long) {
            MSG_LOG(msg_log::warning, "device_tree_lib")
                << path << ":" << number << ": line over " << bounded_lines::max_line_bytes
                << " bytes skipped";
            return;
        }
        if (line.empty() || line[0] == '#') return;
        const auto eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
        const std::string text =
            eq == std::string::npos ? std::string{} : trim(line.substr(eq + 1));
        char* end = nullptr;
        errno = 0;
        const float v = std::strtof(text.c_str(), &end);
        if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
            MSG_LOG(msg_log::warning, "device_tree_lib")
                << path << ":" << number << ": bad line skipped: " << bounded_lines::escaped(line);
            return;
        }
        if (key == "preamp_config_maxgain")
            c.maxgain = v;
        else if (key == "preamp_config_mingain")
            c.mingain = v;
        else if (key == "preamp_config_gain")
            c.gain = v;
        else if (key == "preamp_config_maxtilt")
            c.maxtilt = v;
        else if (key == "preamp_config_mintilt")
            c.mintilt = v;
        else if (key == "preamp_config_tilt")
            c.tilt = v;
        else if (key == "preamp_config_losthreshold")
            c.losthreshold = v;
        else
            MSG_LOG(msg_log::warning, "device_tree_lib")
                << path << ":" << number << ": unknown key " << bounded_lines::escaped(key);
    });
    if (!whole)
        MSG_LOG(msg_log::warning, "device_tree_lib")
            << path << ": stopped reading after " << bounded_lines::max_total_bytes << " bytes";
    if (const std::string why = contradiction(c); !why.empty()) {
        MSG_LOG(msg_log::warning, "device_tree_lib") << path << ": " << why << ", using defaults";
        c = preamp_config{};
    }
    set_preamp_config(c);
    return true;
}

preamp_config device_tree_lib::get_preamp_config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void device_tree_lib::set_preamp_config(const preamp_config& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

float device_tree_lib::get_preamp_config_maxgain() const {
    return get_preamp_config().maxgain;
}
float device_tree_lib::get_preamp_config_mingain() const {
    return get_preamp_config().mingain;
}
float device_tree_lib::get_preamp_config_gain() const {
    return get_preamp_config().gain;
}
float device_tree_lib::get_preamp_config_maxtilt() const {
    return get_preamp_config().maxtilt;
}
float device_tree_lib::get_preamp_config_mintilt() const {
    return get_preamp_config().mintilt;
}
float device_tree_lib::get_preamp_config_tilt() const {
    return get_preamp_config().tilt;
}
float device_tree_lib::get_preamp_config_losthreshold() const {
    return get_preamp_config().losthreshold;
}
