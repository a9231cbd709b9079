// The serial lines of one API server: their counters for the metrics page,
// and which device's lane each one belongs to, so that the lane can tell
// whether its line answers. Beside them, the server's other device files
// (device_registry) and their error counts.
//
// Threading: every function is thread-safe.
#pragma once

#include "platform/dh_api/device_metrics.hh"
#include "platform/dh_api/serial_line_metrics.hh"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dh_api_server {

// Device files other than serial lines (a GPIO device), by path.
class device_registry {
  public:
    // Distinct devices kept; further ones share the counters named "other".
    static constexpr std::size_t max_devices = 16;

    // The counters of the device at `path`, made on first use.
    std::shared_ptr<dh_metrics::device_metrics> device(std::string_view path);

    struct snapshot {
        std::string device;
        std::uint64_t errors = 0;
    };
    // Every device's counters, by name.
    std::vector<snapshot> snapshots() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<dh_metrics::device_metrics>> devices_;  // at most max_devices
    std::shared_ptr<dh_metrics::device_metrics> other_;
};

class serial_line_registry {
  public:
    // Distinct line names kept; further ones share the counters named
    // "other".
    static constexpr std::size_t max_lines = 16;

    // The counters of the line named `device` (its device path), made on
    // first use, whose exchanges are those of the operations in `lane` (the
    // identity of the device object whose nodes use the line; empty for
    // none).
    std::shared_ptr<dh_metrics::serial_line_metrics> line(std::string_view device,
                                                          const std::weak_ptr<const void>& lane);

    // Every line's counters, by name.
    std::vector<dh_metrics::serial_line_metrics::snapshot> snapshots() const;

    // False while a line of `lane` is not answering (it gave up and has not
    // answered since).
    bool lane_answering(const std::weak_ptr<const void>& lane) const;

    // The server's device files that are not serial lines, kept with the
    // lines so that one object holds the figures of all its devices.
    device_registry& devices() noexcept { return devices_; }
    const device_registry& devices() const noexcept { return devices_; }

  private:
    struct entry {
        std::shared_ptr<dh_metrics::serial_line_metrics> metrics;
        std::weak_ptr<const void> lane;
    };
    mutable std::mutex mutex_;
    std::vector<entry> lines_;  // at most max_lines
    std::shared_ptr<dh_metrics::serial_line_metrics> other_;
    device_registry devices_;
};

}  // namespace dh_api_server
