#include "platform/device_tree_lib/device_tree_lib.hh"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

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
    const char* env = std::getenv("DEVICE_TREE_LIB_CONFIG");
    if (env != nullptr && *env != '\0') {
        if (!load_file(env))
            std::cerr << "device_tree_lib: cannot open " << env << ", using defaults\n";
    } else {
        load_file(default_config_path);
    }
}

bool device_tree_lib::load_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    preamp_config c = get_preamp_config();
    std::string line;
    unsigned int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
        const std::string text =
            eq == std::string::npos ? std::string{} : trim(line.substr(eq + 1));
        char* end = nullptr;
        errno = 0;
        const float v = std::strtof(text.c_str(), &end);
        if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
            std::cerr << "device_tree_lib: " << path << ":" << number << ": bad line skipped\n";
            continue;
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
            std::cerr << "device_tree_lib: " << path << ":" << number << ": unknown key " << key
                      << "\n";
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
