// Board description: the preamplifier configuration of this board.
//
// One process-wide object, reached through instance(). Values start at the
// defaults of a typical board (below) and are then overridden, once, from a
// key=value file when one exists:
//   - the file named by the environment variable DEVICE_TREE_LIB_CONFIG, else
//   - "/etc/device_tree_lib/preamp.conf".
// Keys are the getter names without "get_" (e.g. "preamp_config_maxgain=23").
// Lines starting with '#' and blank lines are ignored; a malformed line, a
// line over 4 KiB or an unknown key is reported on standard error and skipped,
// and reading stops after 1 MiB. A path that is a folder, or values that
// contradict each other (a minimum above its maximum, a default outside its
// range), are reported and the built-in defaults are used.
// Tests may replace the values with set_preamp_config(). Getters are
// thread-safe.
#pragma once

#include <mutex>
#include <string>

struct preamp_config {
    float maxgain = 23.0f;        // dB
    float mingain = 14.0f;        // dB
    float gain = 18.0f;           // dB
    float maxtilt = 2.0f;         // dB
    float mintilt = -2.0f;        // dB
    float tilt = 0.0f;            // dB
    float losthreshold = -30.0f;  // dBm
};

class device_tree_lib {
  public:
    static device_tree_lib& instance();

    float get_preamp_config_maxgain() const;
    float get_preamp_config_mingain() const;
    float get_preamp_config_gain() const;
    float get_preamp_config_maxtilt() const;
    float get_preamp_config_mintilt() const;
    float get_preamp_config_tilt() const;
    float get_preamp_config_losthreshold() const;

    preamp_config get_preamp_config() const;
    void set_preamp_config(const preamp_config& config);

    // Reads a key=value file over the current values; returns false when the
    // file cannot be opened.
    bool load_file(const std::string& path);

    device_tree_lib(const device_tree_lib&) = delete;
    device_tree_lib& operator=(const device_tree_lib&) = delete;

  private:
    device_tree_lib();
    mutable std::mutex mutex_;
    preamp_config config_;
};
