// What the API server knows of a device file a daemon works with besides its
// serial lines (a GPIO device): how many of its requests failed, for the
// /metrics page. The daemon gets one per device from its API object
// (device_handler_api::device) and reports each failed request:
//
//     auto gpio = api.device("/dev/LUMO_gpio");
//     ...                                             // an ioctl that failed
//     gpio->failed();
//
// Lifetime: shared by the API server and the daemon. Threading: every
// function is thread-safe, takes no lock and never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace dh_metrics {

class device_metrics {
  public:
    explicit device_metrics(std::string device) : device_(std::move(device)) {}
    device_metrics(const device_metrics&) = delete;
    device_metrics& operator=(const device_metrics&) = delete;

    // A request on the device failed.
    void failed() noexcept { errors_.fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t errors() const noexcept { return errors_.load(std::memory_order_relaxed); }
    const std::string& name() const noexcept { return device_; }

  private:
    const std::string device_;
    std::atomic<std::uint64_t> errors_{0};
};

}  // namespace dh_metrics
