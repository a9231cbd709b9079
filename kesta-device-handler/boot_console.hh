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
// characters keep their values. Throws dh_error(-1, "tcgetattr") or
// dh_error(result, "tcsetattr").
void configure_tty(int fd, unsigned char read_timeout_tenths = 5);

// One write of all of `text`, then a 100 ms pause; returns the count. Throws
// dh_error(-22, "Failed to write to tty") when the write fails and
// dh_error(-22, "Failed to write complete data") when it is short.
std::size_t write_tty(int fd, const std::string& text);

// Discards what the console received and nobody has read yet. Throws
// dh_error(result, "tcflush").
void discard_input(int fd);

// Reads in pieces of up to 64 bytes until `idle_reads` reads in a row brought
// nothing (an empty read is one read time-out of the line; a failed read
// counts after `failed_read_pause`) and returns everything received, at most
// max_received bytes, within at most `max_time`: a console that never falls
// silent for long ends the reading there, flooding or trickling (64 KiB take
// under 6 s at 115,200 baud, but hours at a byte a second), so that the
// check, and a stop that waits for it, end.
inline constexpr std::size_t max_received = std::size_t{64} * 1024;
inline constexpr std::chrono::seconds max_reading_time{20};
std::string read_tty(int fd, unsigned int idle_reads = 10,
                     std::chrono::milliseconds failed_read_pause = std::chrono::milliseconds(500),
                     std::chrono::steady_clock::duration max_time = max_reading_time);

// True when `text` holds the boot loader's prompt anywhere: the board's model
// word in parentheses, optionally after one white-space character and
// optionally followed by a hyphen and one character.
bool prompt_found(const std::string& text);

}  // namespace boot_console
