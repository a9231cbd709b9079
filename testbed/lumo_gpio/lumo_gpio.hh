// Emulation of the amplifier module's GPIO device at its real path
// ("/dev/LUMO_gpio" by default) on a umockdev_bed.
//
// The device takes a 4-byte record { u16 address, u8 value, u8 padding },
// little-endian, with two requests: read (0x80046301) writes the pin's level
// into `value`; set (0x40046302) drives the pin to `value`. Requests are
// checked the way a strict kernel driver would: an unknown request number
// fails with ENOTTY; an unknown pin address, a read whose value or padding is
// not 0, or a set whose value is not 0 or 1 fails with EINVAL. A test can make
// requests fail with an errno of its choice, and sees every request (bytes,
// time, outcome).
//
// Lifetime: must not outlive the bed; requests are answered on the bed's
// thread. Member functions are thread-safe.
#pragma once

#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testbed {

class lumo_gpio {
  public:
    static constexpr unsigned long read_request = 0x80046301;
    static constexpr unsigned long set_request = 0x40046302;

    struct request {
        std::chrono::steady_clock::time_point time;
        unsigned long number;
        std::vector<std::uint8_t> record;  // the bytes as the caller sent them
        int error;                         // 0, or the errno the request failed with
    };

    explicit lumo_gpio(umockdev_bed& bed, const std::string& name = "LUMO_gpio",
                       const std::string& major_minor = "10:200");
    lumo_gpio(const lumo_gpio&) = delete;
    lumo_gpio& operator=(const lumo_gpio&) = delete;

    // Level a read of `address` reports (any byte value; nonzero is true).
    void set_level(std::uint16_t address, std::uint8_t level);
    std::uint8_t level(std::uint16_t address) const;

    // Requests fail with `error` (0 clears): after `skip` more requests have
    // succeeded, every one, or only `count` of them.
    void fail_requests(int error, std::optional<std::size_t> count = std::nullopt,
                       std::size_t skip = 0);

    std::vector<request> requests() const;
    void clear_requests();
    // The recorded requests, removed from the record in the same step, so a
    // caller that drains it regularly sees every request exactly once.
    std::vector<request> take_requests();

  private:
    struct shared;
    std::shared_ptr<shared> shared_;
};

}  // namespace testbed
