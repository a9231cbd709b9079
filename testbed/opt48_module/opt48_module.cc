/*
 * Emulates an amplifier module's command line on the master side of a terminal. A serving thread
 * collects bytes into lines ended by a carriage return, turns each line into a reply from the
 * shared state and writes it back with a ">" prompt. Tests change the state, the faults and the
 * canned answers from other threads, under mutex_. Sending happens outside that lock, and an
 * eventfd ends the thread even while it waits to write.
 */
#include "testbed/opt48_module/opt48_module.hh"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testbed {

namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();
constexpr char garbage_text[] = "\x01\x02#\xfe~%\x7f\xff";

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The whole word must be a number, so "3.5x" is refused. strtof also accepts "inf" and "nan";
// callers that can't use them must filter them out.
std::optional<float> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

std::string fixed(float value, int decimals) {
    // A float has at most 39 digits before the point; the callers ask for one
    // or two after it.
    char text[64];
    // The widest case is a sign, 39 digits, the point and two decimals, 43 characters, which
    // leaves room for the terminator.
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
        throw std::length_error("fixed: " + std::to_string(decimals) + " decimals do not fit");
    return text;
}

bool loss_of_signal(const opt48_state& s) {
    // Power equal to the threshold is no loss. Written as a negated >= so that a NaN input power
    // counts as loss.
    return !(s.input_power >= s.los_threshold);
}

float output_power(const opt48_state& s) {
    // Loss of signal cuts the output only in LOS mode 'A'; in 'N' the calculation below goes on.
    if (loss_of_signal(s) && s.los_mode == 'A') return minus_infinity;
    if (s.module_status == "DIS") return minus_infinity;
    // In mode 'G' the value is a gain: input -5, gain 20 and attenuation 1 give 14. In mode 'P' it
    // is the output power itself. The power limit caps both.
    const float wanted =
        s.mode == 'G' ? s.input_power + s.mode_value - s.voa_attenuation : s.mode_value;
    return std::min(wanted, s.power_limit);
}

float pump_current(const opt48_state& s) {
    const float out = output_power(s);
    if (!std::isfinite(out)) return 0.0f;
    // The power term converts dBm to mW: 10 dBm is 10 mW, so the current is 40 + 4 * 10 = 80 mA.
    // Without output the function has already returned 0.
    return 40.0f + 4.0f * std::pow(10.0f, out / 10.0f);  // mA
}

std::string alarm_report(const opt48_state& s) {
    std::string words;
    auto add = [&words](const std::string& word) {
        if (!words.empty()) words += ' ';
        words += word;
    };
    if (loss_of_signal(s)) add("LOS");
    // Both temperature limits are exclusive: exactly 70 or -5 degrees raises no alarm.
    if (s.case_temperature > 70.0f) add("MTH");
    if (s.case_temperature < -5.0f) add("LTH");
    if (!s.extra_alarms.empty()) add(s.extra_alarms);
    return words;
}

}  // namespace

opt48_module::opt48_module(int master_fd, opt48_state initial)
    : fd_(master_fd), state_(std::move(initial)) {
    // The existing flags are kept and O_NONBLOCK added, so that reads and writes return EAGAIN
    // instead of blocking where the stop event could not wake the thread.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "opt48_module: fcntl");
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Started last, because serve() polls stop_fd_ from its first step. An exception leaving the
    // thread function would terminate the whole process, hence the catch.
    thread_ = std::thread([this] {
        try {
            serve();
        } catch (...) {
            // The emulated line goes quiet; the test sees its time-outs.
        }
    });
}

opt48_module::~opt48_module() {
    // Nothing reads the eventfd, so after this one write it stays readable and every later poll on
    // it sees the stop. The join keeps the thread from using members that are being destroyed.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd_.get(), &one, sizeof one);
    thread_.join();
}

opt48_state opt48_module::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void opt48_module::update(const std::function<void(opt48_state&)>& change) {
    std::lock_guard lock(mutex_);
    // Runs with mutex_ held, so the callback sees a consistent state, but it must not call member
    // functions that take the same mutex.
    change(state_);
}

void opt48_module::set_input_power(float dbm) {
    update([dbm](opt48_state& s) { s.input_power = dbm; });
}
void opt48_module::set_case_temperature(float celsius) {
    update([celsius](opt48_state& s) { s.case_temperature = celsius; });
}
void opt48_module::set_extra_alarms(const std::string& words) {
    update([&words](opt48_state& s) { s.extra_alarms = words; });
}
void opt48_module::set_module_status(const std::string& word) {
    update([&word](opt48_state& s) { s.module_status = word; });
}
void opt48_module::set_echo(bool on) {
    update([on](opt48_state& s) { s.echo = on; });
}

void opt48_module::set_faults(const opt48_faults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

void opt48_module::ignore_lines(std::size_t lines) {
    std::lock_guard lock(mutex_);
    ignore_ = lines;
}

void opt48_module::set_answer(const std::string& command, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    if (text)
        answers_[command] = std::move(*text);
    else
        answers_.erase(command);
}

void opt48_module::inject(const std::string& bytes) {
    // Writes from the caller's thread without mutex_, so the bytes may land between those of an
    // answer being sent.
    send(bytes, {});
}

std::string opt48_module::answer_text(const std::string& command) {
    std::lock_guard lock(mutex_);
    // Runs the command for real: a setter changes the state. Faults, framing and the line record
    // are bypassed.
    return answer_locked(command);
}

std::string opt48_module::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> opt48_module::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void opt48_module::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
    lines_.clear();
}

bool opt48_module::wait_for_lines(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    // Counts lines since the last clear_received(), not since this call; false means the deadline
    // passed first.
    return changed_.wait_for(lock, deadline, [&] { return lines_.size() >= count; });
}

// --- the line ---------------------------------------------------------------

void opt48_module::serve() {
    char buffer[256];
    for (;;) {
        pollfd p[2] = {{stop_fd_.get(), POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents != 0) return;
        ssize_t n = -1;
        if ((p[1].revents & POLLIN) != 0) n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // No client has the line open (the master reads a hang-up): look
            // again shortly.
            if (!wait_stop(std::chrono::milliseconds(20))) return;
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char byte = buffer[i];
            bool echo = false;
            {
                // Held only for the bookkeeping. The echo flag is copied out because send() can
                // wait for room, and it is read again per byte, so an ECHO command takes effect
                // from the next byte.
                std::lock_guard lock(mutex_);
                received_ += byte;
                echo = state_.echo;
            }
            // Echoed before the line is handled, so the echo precedes the answer. A false result
            // means the module is stopping.
            if (echo && !send(byte == '\r' ? std::string("\r\n") : std::string(1, byte), {}))
                return;
            // Only a carriage return ends a line; line feeds are dropped, so "\r\n" doesn't
            // produce an extra empty line.
            if (byte == '\r') {
                const std::string line = std::move(line_);
                line_.clear();
                on_line(line);
            } else if (byte != '\n') {
                line_ += byte;
            }
        }
    }
}

void opt48_module::on_line(const std::string& line) {
    std::string reply;
    std::chrono::microseconds trickle{0};
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(line + "\r");
        changed_.notify_all();
        // An earlier answer was cut short by hold_after. An empty line releases the rest of it,
        // past the ignore and silent checks below; any other line discards it and is answered in
        // its own right.
        if (!pending_.empty()) {
            reply = std::move(pending_);
            pending_.clear();
            if (!line.empty()) reply.clear();  // a new command drops a held answer
        }
        if (reply.empty()) {
            // An ignored line is recorded but not run, so a setter in it changes nothing. The
            // count goes down even while the silent fault is set.
            if (ignore_ > 0) {
                --ignore_;
                return;
            }
            if (faults_.silent) return;
            reply = reply_for(line);
            // With hold_after 4, "\r\nPS: 5.00 V\r\n>" sends "\r\nPS" and keeps ": 5.00 V\r\n>".
            // With 0 nothing is sent and the whole reply is held.
            if (faults_.hold_after && *faults_.hold_after < reply.size()) {
                pending_ = reply.substr(*faults_.hold_after);
                reply.resize(*faults_.hold_after);
            }
        }
        trickle = faults_.trickle;
    }
    // Sent after the lock is released, so a slow trickle doesn't block the tests' calls.
    send(reply, trickle);
}

std::string opt48_module::reply_for(const std::string& line) {
    std::string text;
    if (line.empty())
        text.clear();  // a push: the prompt alone
    else if (faults_.garbage)
        text = garbage_text;
    else if (faults_.error_answers)
        text = "ERR";
    else
        text = answer_locked(line);
    // A successful setter has no text, so its reply looks the same as that to an empty line. Under
    // the garbage and error faults the command was never run.
    std::string reply = text.empty() ? "\r\n>" : "\r\n" + text + "\r\n>";
    return reply + faults_.after_prompt;
}

std::string opt48_module::answer_locked(const std::string& command) {
    // A canned answer matches the exact line, spacing included, and replaces the command: the
    // state stays as it is.
    if (auto it = answers_.find(command); it != answers_.end()) return it->second;

    opt48_state& s = state_;
    const auto w = words_of(command);
    const std::size_t n = w.size();
    std::string error = "ERR";  // not const: the returns move it
    auto is = [&w](std::initializer_list<const char*> words) {
        // Compares only the leading words, so "VOA 1 SET 2.5" matches VOA 1 SET. The callers check
        // the word count themselves.
        if (w.size() < words.size()) return false;
        std::size_t i = 0;
        for (const char* word : words)
            if (w[i++] != word) return false;
        return true;
    };
    // Applies the number in the last word to `field`.
    auto set_number = [&](std::size_t at, float& field) -> std::string {
        // The number must be the last word: with at = 3 exactly four words are needed, and "VOA 1
        // SET" alone gives ERR. Infinity is accepted here, NaN is not.
        if (n != at + 1) return error;
        const auto value = number(w[at]);
        if (!value || std::isnan(*value)) return error;
        field = *value;
        return "";
    };

    if (n == 0) return "";
    if (is({"BOOT"}) && n == 1) {
        ++s.boots;
        return "";
    }
    if (is({"ECHO"})) {
        if (n == 1) return s.echo ? "ECHO: ON" : "ECHO: OFF";
        if (n == 2 && (w[1] == "ON" || w[1] == "OFF")) {
            s.echo = w[1] == "ON";
            return "";
        }
        return error;
    }
    if (is({"MODE"})) {
        if (n == 1) return std::string("MODE: ") + s.mode + " " + fixed(s.mode_value, 2);
        if (n == 3 && (w[1] == "G" || w[1] == "P")) {
            const auto value = number(w[2]);
            // Checked before either field is written, so a refused command leaves both mode and
            // value unchanged.
            if (!value || !std::isfinite(*value)) return error;
            s.mode = w[1][0];
            s.mode_value = *value;
            return "";
        }
        return error;
    }
    if (is({"TILT"})) return n == 1 ? "TILT: " + fixed(s.tilt, 2) : set_number(1, s.tilt);
    if (is({"VOA", "1", "ACT"}) && n == 3) return "VOA 1 ACT: " + fixed(s.voa_attenuation, 2);
    if (is({"VOA", "1", "SET"})) return set_number(3, s.voa_attenuation);
    if (is({"PLIM"}))
        return n == 1 ? "PLIM: " + fixed(s.power_limit, 2) + " dBm" : set_number(1, s.power_limit);
    if (is({"PUMP", "1", "ILD"}) && n == 3)
        return "PUMP 1 ILD: " + fixed(pump_current(s), 1) + " mA";
    if (is({"PS"}) && n == 1) return "PS: " + fixed(s.supply_voltage, 2) + " V";
    if (is({"LOS"})) {
        if (n == 1) return std::string("LOS: ") + s.los_mode;
        if (n == 2 && (w[1] == "A" || w[1] == "N")) {
            s.los_mode = w[1][0];
            return "";
        }
        return error;
    }
    if (is({"ALRM", "LOS", "THR"})) {
        if (n == 3) return "ALRM LOS THR: " + fixed(s.los_threshold, 2) + " dBm";
        return set_number(3, s.los_threshold);
    }
    if (is({"AST"}) && n == 1) return "AST: " + alarm_report(s);
    if (is({"POUT"}) && n == 1) return "POUT: " + fixed(output_power(s), 2);
    if (is({"PIN"}) && n == 1) return "PIN: " + fixed(s.input_power, 2);
    // Derived from the output, so attenuation and the limit show in it: gain 20 with attenuation 1
    // reads 19.00 while the limit isn't reached.
    if (is({"GAIN"}) && n == 1) return "GAIN: " + fixed(output_power(s) - s.input_power, 2);
    // The room between input and limit, kept within 0 to 40: limit 20 and input -5 give 25.00,
    // input -30 gives 40.00.
    if (is({"OFG"}) && n == 1)
        return "OFG: " + fixed(std::clamp(s.power_limit - s.input_power, 0.0f, 40.0f), 2);
    if (is({"VER"}) && n == 1) return s.fw_version;
    if (is({"MT"}) && n == 1) return "MT: " + fixed(s.case_temperature, 1);
    if (is({"MST"}) && n == 1) return "MST: " + s.module_status;
    if (is({"PD"}) && n == 2) {
        const float out = output_power(s);
        // Detector 3 adds the attenuation back, giving the power ahead of the attenuator; 2 and 4
        // both read the output.
        const std::map<std::string, float> powers{
            {"1", s.input_power}, {"2", out}, {"3", out + s.voa_attenuation}, {"4", out}};
        if (auto it = powers.find(w[1]); it != powers.end())
            return "PD " + w[1] + ": " + fixed(it->second, 2);
        return error;
    }
    // Also reached by known queries with surplus words, such as "VER 1".
    return error;
}

bool opt48_module::send(const std::string& bytes, std::chrono::microseconds trickle) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The pause comes before each byte, the first included: 15 bytes at 1000 microseconds take
        // at least 15 ms.
        if (trickle.count() > 0 && !wait_stop(trickle)) return false;
        const std::size_t chunk = trickle.count() > 0 ? 1 : bytes.size() - done;
        const ssize_t n = ::write(fd_, bytes.data() + done, chunk);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The line's buffer is full: wait for room or for the stop event. After an interrupted
            // poll revents is still 0, so the write is simply tried again.
            pollfd p[2] = {{stop_fd_.get(), POLLIN, 0}, {fd_, POLLOUT, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
            if (p[0].revents != 0) return false;
            continue;
        }
        // True tells the caller to go on serving; false is kept for stopping or a failed poll.
        return true;  // nobody listens: the bytes are lost, as on a real line
    }
    return true;
}

bool opt48_module::wait_stop(std::chrono::microseconds pause) {
    pollfd p{stop_fd_.get(), POLLIN, 0};
    // ppoll needs the nanosecond part below one second: 1500000 microseconds become 1 s and
    // 500000000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000),
                           static_cast<long>(ns % 1000000000)};
    const int r = ::ppoll(&p, 1, &timeout, nullptr);
    // True means go on. A signal can end the pause early, which also counts as go on.
    return !(r > 0 && p.revents != 0);
}

}  // namespace testbed
