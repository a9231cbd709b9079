// A request/answer device on a UART whose answers end with a prompt.
//
// Owns the serial port (opened at construction, closed with the object) and
// the io_context it runs on. No thread of its own: every call does its I/O on
// the calling thread. Not synchronised: one caller at a time.
#pragma once

#include "uartlib/src/blocking_reader.hh"
#include "uartlib/src/uart_observer.hh"
#include "uartlib/src/uart_settings.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class blocking_reader;

class uart_device {
  public:
    // What read() does with one byte: 0 drops it, 1 appends it to the answer,
    // 2 ends the answer (the byte is not appended); other results drop it.
    using classifier = std::function<int(unsigned char)>;

    // Longest answer kept; a device that sends more without its prompt ends
    // the read.
    static constexpr std::size_t max_answer_bytes = 4096;
    // Most prompts still owed by failed exchanges that a resynchronisation
    // waits for.
    static constexpr std::uint32_t max_stale_prompts = 1024;

    // Opens `path` read-write in raw mode at 115200 baud without flow control.
    // Throws std::system_error ("Cannot open the serial line <path>", "Cannot
    // set up the serial line <path>") with the system's error code.
    uart_device(const std::string& path, const uart_settings& settings);
    uart_device(const uart_device&) = delete;
    uart_device& operator=(const uart_device&) = delete;

    // Discards everything pending on the line in both directions, then writes
    // all `length` bytes. Throws std::runtime_error ("tcflush error: N (what
    // the system said)") or boost::system::system_error ("write").
    //
    // After an exchange that was given up or failed, the device may still
    // answer what it had been sent. The first write after it brings the line
    // back into step before the command goes out: a push, then the line is
    // read (and dropped) until the prompts owed for every command and push
    // since the line was last in step have come (at most max_stale_prompts
    // of the failed exchanges), or `timeout` passes without a byte after a
    // prompt. A line that does not answer is given up as read() gives up,
    // with its pushes and messages, one that sends more than
    // max_answer_bytes meanwhile as an answer too long; the command is then
    // not sent.
    void write(const char* data, std::size_t length);

    // Reads one answer up to '>', dropping carriage returns and line feeds,
    // trimmed of white space at both ends.
    std::string read();

    // Reads one answer, asking `classify` about every byte. After each silence
    // of `timeout` a push ("\r", without discarding what the line has sent:
    // an answer arriving as the push goes out is kept) is sent, at most
    // `max_retries` times per answer; one more silence gives up with a log
    // dump and std::runtime_error("Timeout at serial read, read so far:...").
    // A device that keeps sending without its prompt is given up the same way
    // once the answer would pass max_answer_bytes ("Answer too long at serial
    // read, read so far:...") or, once the read has lasted timeout *
    // (max_retries + 1), at the next byte or silence ("Time limit at serial
    // read, read so far:...").
    //
    // The device answers each push like an empty command, with a prompt of
    // its own after the command's answer. After an answer that took pushes,
    // read() waits (up to `timeout` per byte) for those prompts, so that none
    // is taken for the next command's answer. An empty answer followed by
    // fewer of them was a push's, not the command's: the command was not
    // answered, and read() throws std::runtime_error("No answer to the
    // command, only to its pushes") rather than pass it off as an empty
    // answer.
    std::string read(const classifier& classify);

    // At debug level each exchange is logged on this channel when it ends:
    // the command sent, the answer or why there was none, the time taken.
    static constexpr const char* exchange_channel = "serial_exchange";

    // Who hears of this line's exchanges (none by default). Set before the
    // first exchange.
    void set_observer(std::shared_ptr<uart_observer> observer) noexcept {
        observer_ = std::move(observer);
    }

  private:
    // tcflush and write, without starting an exchange.
    void send(const char* data, std::size_t length);
    // Writes a push ("\r") without discarding anything.
    void push();
    // The line back in step after a give-up or failure (see write()).
    void resynchronise();
    std::string read_answer(const classifier& classify);
    // Ends the exchange under way, if any, as failed: the line is out of step.
    void fail_exchange() noexcept;
    // The line is out of step: what the failed exchange's carriage returns
    // are owed is still to come.
    void lose_step() noexcept;
    // After a silence while reading: gives up (with what was read so far)
    // once the pushes are used up or the read is past its time limit, else
    // logs and sends one more push.
    void push_after_silence(std::string& so_far, std::uint32_t& pushes, bool past_time_limit);
    // Counts the exchange that began at the last write() as ended.
    void exchange_ended(bool answered) noexcept;
    [[noreturn]] void give_up(std::string answer, std::uint32_t pushes, const char* reason);
    // Reads the prompts owed for `pushes` pushes after the answer that ended
    // the read, until they have come, the line falls silent or `end` has
    // passed; returns how many did not come.
    std::uint32_t read_push_prompts(blocking_reader& reader, const classifier& classify,
                                    std::uint32_t pushes,
                                    std::chrono::steady_clock::time_point end);
    // The debug record of the exchange that ends now: `outcome` is "answer"
    // or why there was none, `answer` what was read.
    void log_exchange(std::string_view outcome, const std::string& answer, std::uint32_t pushes);

    std::string path_;
    uart_settings settings_;
    boost::asio::io_context context_;
    boost::asio::serial_port port_;
    // Who hears of the exchanges, and when the exchange under way began (its
    // request's write, or the read when there was none).
    std::shared_ptr<uart_observer> observer_;
    std::chrono::steady_clock::time_point exchange_start_{};
    bool exchange_open_ = false;
    // An exchange was given up or failed since the line was last in step.
    bool out_of_step_ = false;
    // Carriage returns written in the exchange under way (its command's and
    // pushes') whose prompts have not come, and those of failed exchanges.
    std::uint32_t unanswered_returns_ = 0;
    std::uint32_t stale_prompts_ = 0;
    // The command of the exchange under way, kept only at debug level.
    std::string command_;
    // Read from the line, not yet taken by read(): an answer's rest after its
    // end mark stays for the next read(), as it would in the line's buffer.
    pending_input pending_;
};
