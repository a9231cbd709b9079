// The reset driver's character device, emulated at /dev/<name> through a
// umockdev_bed: answers the level read and the set request on the 8-byte
// record {addr, level} and records every request it sees.
//
// Lifetime: the device lives as long as the bed; its state is shared with the
// bed's handler, so the emulator and the bed may go in either order.
// Threading: the requests are answered on the bed's thread; every member
// function is thread-safe.
#pragma once

#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testbed {

class reset_device_emulator {
  public:
    // The driver's two requests: type 'c', numbers 0 and 1, 8-byte record.
    static constexpr unsigned long read_request = 0x80086300;
    static constexpr unsigned long set_request = 0x40086301;

    struct request {
        std::chrono::steady_clock::time_point time;
        unsigned long number;  // the ioctl request number
        std::uint32_t addr;    // first word of the record
        std::uint32_t level;   // second word as the caller passed it
        int error;             // errno the request was failed with; 0 if answered
    };

    // Adds /dev/<name>. Line 0 exists with level 0; other lines exist once
    // given a level. A request on a line that does not exist fails with
    // EINVAL, an unknown request number with ENOTTY.
    explicit reset_device_emulator(umockdev_bed& bed, const std::string& name = "cn9130-reset",
                                   const std::string& major_minor = "10:130");
    reset_device_emulator(const reset_device_emulator&) = delete;
    reset_device_emulator& operator=(const reset_device_emulator&) = delete;

    // The level word a read of `line` reports (any value; nonzero is high).
    void set_level(std::uint32_t line, std::uint32_t level);
    // Removes a line: its requests fail with EINVAL from now on.
    void remove_line(std::uint32_t line);
    // Makes every later request fail with `error` (0 answers normally again).
    void fail_with(int error);

    std::vector<request> requests() const;
    // Waits until at least `count` requests are recorded or `timeout` passes,
    // and returns the recorded requests.
    std::vector<request> wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds timeout) const;

  private:
    struct state {
        int answer(unsigned long number, std::vector<std::uint8_t>& arg);

        mutable std::mutex mutex;
        mutable std::condition_variable recorded;
        std::map<std::uint32_t, std::uint32_t> levels;
        int fail_error = 0;
        std::vector<request> requests;
    };
    std::shared_ptr<state> state_;
};

}  // namespace testbed
