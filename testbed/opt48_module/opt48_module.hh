// Emulation of the OPT48 amplifier module's serial side.
//
// Runs on the master side of a pseudo-terminal (a pty_pair, or the master
// that umockdev gives for an emulated tty) and answers the module's ASCII
// protocol: a command is a line ended by a carriage return, an answer is
// "\r\n<text>\r\n>" (just "\r\n>" for a setting), and a lone carriage return
// (a host's push) is answered with the prompt. The module state is coherent:
// settings are read back, and the output power, actual and optimal gain, pump
// current, photodiode powers and the alarm report follow the input power and
// the settings. Faults a test can switch on change how it answers.
//
// Lifetime and threads: the constructor starts one thread that serves the
// line until the destructor stops and joins it; the descriptor is borrowed
// and must outlive the object. Every member function is thread-safe.
#pragma once

#include "common/unique_fd.hh"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

struct opt48_state {
    char mode = 'G';               // 'G' gain control, 'P' output power control
    float mode_value = 18.0f;      // gain set-point (dB) in G mode, output power (dBm) in P mode
    float tilt = 0.0f;             // dB
    float voa_attenuation = 0.0f;  // dB, wanted and reached at once
    float power_limit = 20.0f;     // dBm
    char los_mode = 'A';           // 'A' output shut down on loss of signal, 'N' not
    float los_threshold = -30.0f;  // dBm
    float input_power = -10.0f;    // dBm; -infinity for no light
    float case_temperature = 35.0f;
    float supply_voltage = 3.3f;  // V
    std::string fw_version = "OPT48 FW 2.1.4";
    std::string module_status = "OK";  // "OK", "ES", "DIS", or anything
    std::string extra_alarms;          // words reported besides the computed ones
    bool echo = false;
    unsigned int boots = 0;  // BOOT commands received
};

struct opt48_faults {
    bool silent = false;         // read commands, never answer
    bool garbage = false;        // answer unprintable noise (then the prompt)
    bool error_answers = false;  // answer "ERR" to every command
    // Pause before each byte of an answer (0: the answer goes out at once).
    std::chrono::microseconds trickle{0};
    // Bytes sent right after each prompt.
    std::string after_prompt;
    // When set, only this many bytes of each answer go out; the rest follows
    // when the next line (normally the host's push) arrives.
    std::optional<std::size_t> hold_after;
};

class opt48_module {
  public:
    explicit opt48_module(int master_fd, opt48_state initial = {});
    ~opt48_module();
    opt48_module(const opt48_module&) = delete;
    opt48_module& operator=(const opt48_module&) = delete;

    opt48_state state() const;
    void update(const std::function<void(opt48_state&)>& change);
    void set_input_power(float dbm);
    void set_case_temperature(float celsius);
    void set_extra_alarms(const std::string& words);
    void set_module_status(const std::string& word);
    void set_echo(bool on);

    void set_faults(const opt48_faults& faults);
    // The next `lines` received lines (commands or pushes) get no answer.
    void ignore_lines(std::size_t lines);
    // Answers the command line `command` (without its carriage return) with
    // `text` instead of what the state gives; nullopt restores it.
    void set_answer(const std::string& command, std::optional<std::string> text);

    // Writes `bytes` on the line now, outside any exchange (e.g. a prompt
    // that ends a read the module left waiting).
    void inject(const std::string& bytes);

    // The answer text the module gives to `command` in its present state.
    std::string answer_text(const std::string& command);

    // Every byte received, and every complete line with its carriage return.
    std::string received() const;
    std::vector<std::string> lines() const;
    void clear_received();
    // Waits until at least `count` lines were received; false at the deadline.
    bool wait_for_lines(std::size_t count, std::chrono::milliseconds deadline) const;

  private:
    void serve();
    void on_line(const std::string& line);
    std::string reply_for(const std::string& line);
    std::string answer_locked(const std::string& command);
    // Writes all bytes (with the trickle pause); false when stopping.
    bool send(const std::string& bytes, std::chrono::microseconds trickle);
    bool wait_stop(std::chrono::microseconds pause);

    const int fd_;
    dh::unique_fd stop_fd_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    opt48_state state_;
    opt48_faults faults_;
    std::size_t ignore_ = 0;
    std::map<std::string, std::string> answers_;
    std::string received_;
    std::vector<std::string> lines_;
    std::string pending_;  // the rest of a held answer

    std::string line_;  // serve thread only
    std::thread thread_;
};

}  // namespace testbed
