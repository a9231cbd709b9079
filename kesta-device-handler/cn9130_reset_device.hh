// The reset lines of the CN9130 system-on-chip, through the character device
// of the board's reset driver (default /dev/cn9130-reset).
//
// Lifetime: the object owns the device's descriptor, opened by the
// constructor and closed by the destructor; it is neither copied nor moved.
// Threading: the operations take no lock; the caller serialises them.
#pragma once

#include "common/unique_fd.hh"

#include <asm-generic/ioctl.h>

#include <cstdint>

// A line of the reset device, carried to the driver as a 32-bit value.
enum cn9130_reset_device_gpio_addr_t : std::uint32_t {
    cn9130_reset_line_0 = 0,  // the chip's reset line, used by the daemon's nodes
};

// The driver's ioctl record: 8 bytes, little-endian.
struct reset_gpio_request_t {
    std::uint32_t addr;   // the line
    std::uint32_t level;  // read: filled by the driver, nonzero is high; set: unused, 0
};
static_assert(sizeof(reset_gpio_request_t) == 8);

inline constexpr unsigned long RESET_GPIO_IOC_READ = _IOR('c', 0, reset_gpio_request_t);
inline constexpr unsigned long RESET_GPIO_IOC_SET = _IOW('c', 1, reset_gpio_request_t);
static_assert(RESET_GPIO_IOC_READ == 0x80086300);
static_assert(RESET_GPIO_IOC_SET == 0x40086301);

class cn9130_reset_device {
  public:
    // Opens `device_path` read-only, without waiting (non-blocking, close on
    // exec, never as a controlling terminal), and accepts only a character
    // device; nothing is read from it. Throws std::system_error (generic
    // category): errno and "Failed to open reset device file <path>: <system
    // text>" when the open fails, ENODEV and "Reset device file <path> is a
    // FIFO, not a character device: ..." (a directory, a regular file, ...)
    // for another kind of file. The descriptor is closed when it throws.
    explicit cn9130_reset_device(const char* device_path);
    ~cn9130_reset_device();
    cn9130_reset_device(const cn9130_reset_device&) = delete;
    cn9130_reset_device& operator=(const cn9130_reset_device&) = delete;

    // Level of `addr`: true when the driver reports a nonzero level. Throws
    // std::system_error "Failed to read pin value: <system text>".
    bool read_pin(cn9130_reset_device_gpio_addr_t addr);

    // Asks the driver to set the line `addr` (what that does to the line is
    // the driver's). Throws std::system_error "Failed to set pin value: ...".
    void set_pin(cn9130_reset_device_gpio_addr_t addr);

  private:
    dh::unique_fd fd;
};
