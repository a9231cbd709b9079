// Steps of the boot console watcher on the system-on-chip's serial console.
//
// Each step works on a descriptor that its caller owns; none keeps state, so
// they may run on any thread. Failures throw dh::api::dh_error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace boot_console {

// Raw mode at 115200 baud, 8N1, no flow control, no echo or translation;
// reads return after `read_timeout_tenths` tenths of a second without data
// (VMIN 0, VTIME; 0.5 s by default, at least 0.1 s). Other flags and control
// characters keep their values. Throws dh_error(-errno, "tcgetattr") or
// dh_error(-errno, "tcsetattr").
void configure_tty(int fd, unsigned char read_timeout_tenths = 5);

// One write of all of `text`, then a pause of pause_after_write; returns the
// count. Throws dh_error(-22, "Failed to write to tty") when the write fails
// and dh_error(-22, "Failed to write complete data") when it is short.
inline constexpr std::chrono::milliseconds pause_after_write{100};
std::size_t write_tty(int fd, const std::string& text);

// Discards what the console received and nobody has read yet. Throws
// dh_error(-errno, "tcflush").
void discard_input(int fd);

// Reads in pieces of up to 64 bytes until `idle_reads` reads in a row brought
// nothing (an idle read is `idle_time` without data, waited for with poll()
// whatever the line's settings; a failed read counts after
// `failed_read_pause`, the end of the input at once) and returns everything
// received, at most
// max_received bytes, within at most `max_time`: a console that never falls
// silent for long ends the reading there, flooding or trickling (64 KiB take
// under 6 s at 115,200 baud, but hours at a byte a second), so that the
// check, and a stop that waits for it, end.
inline constexpr std::size_t max_received = std::size_t{64} * 1024;
inline constexpr std::chrono::seconds max_reading_time{20};
inline constexpr std::chrono::milliseconds idle_read_time{500};
std::string read_tty(int fd, unsigned int idle_reads = 10,
                     std::chrono::milliseconds failed_read_pause = std::chrono::milliseconds(500),
                     std::chrono::steady_clock::duration max_time = max_reading_time,
                     std::chrono::milliseconds idle_time = idle_read_time);
// The longest a reading takes, the pauses after the two writes of a check
// included.
inline constexpr std::chrono::milliseconds longest_check_reading =
    max_reading_time + 2 * pause_after_write;

// True when `text` holds the boot loader's prompt anywhere: the board's model
// word in parentheses, optionally after one white-space character and
// optionally followed by a hyphen and one character.
bool prompt_found(const std::string& text);

}  // namespace boot_console
