// The serial lines of one API server: their counters for the metrics page,
// and which device's lane each one belongs to, so that the lane can tell
// whether its line answers.
//
// Threading: every function is thread-safe.
#pragma once

#include "platform/dh_api/serial_line_metrics.hh"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace dh_api_server {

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

  private:
    struct entry {
        std::shared_ptr<dh_metrics::serial_line_metrics> metrics;
        std::weak_ptr<const void> lane;
    };
    mutable std::mutex mutex_;
    std::vector<entry> lines_;  // at most max_lines
    std::shared_ptr<dh_metrics::serial_line_metrics> other_;
};

}  // namespace dh_api_server
