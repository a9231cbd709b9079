/*
 * Emulates the GPIO requests on a table of pin levels. The bed's handler passes a record to
 * shared::handle, which logs it, applies any forced failure, validates it and then reads or writes
 * the table. Tests set levels, plan failures and collect the log through the public methods, under
 * the same mutex.
 */
#include "testbed/lumo_gpio/lumo_gpio.hh"

#include <cerrno>
#include <utility>

namespace testbed {

struct lumo_gpio::shared {
    mutable std::mutex mutex;
    std::map<std::uint16_t, std::uint8_t> levels{{1, 0}, {2, 0}, {3, 0}, {5, 0},
                                                 {7, 0}, {9, 0}, {10, 0}};
    int fail_error = 0;
    // Without a value the failures go on until fail_requests is called again; at 0 requests are
    // answered normally although fail_error is still set.
    std::optional<std::size_t> fail_count;
    std::size_t fail_skip = 0;
    std::vector<request> requests;

    int handle(unsigned long number, std::vector<std::uint8_t>& arg) {
        std::lock_guard lock(mutex);
        // Logged before any check, so failed requests appear too and the record keeps the caller's
        // bytes even when a read changes arg.
        requests.push_back({std::chrono::steady_clock::now(), number, arg, 0});
        int& error = requests.back().error;
        // With skip 1 and count 2, the first request goes on to the normal checks, the next two
        // fail and the fourth is handled normally.
        if (fail_error != 0 && fail_skip > 0) {
            --fail_skip;
        } else if (fail_error != 0 && (!fail_count || *fail_count > 0)) {
            if (fail_count) --*fail_count;
            return error = fail_error;
        }
        if ((number != read_request && number != set_request) || arg.size() != 4)
            return error = ENOTTY;
        // Low byte first: 0a 00 is pin 10.
        const auto address = static_cast<std::uint16_t>(arg[0] | (arg[1] << 8));
        const auto pin = levels.find(address);
        if (pin == levels.end()) return error = EINVAL;
        if (number == read_request) {
            if (arg[2] != 0 || arg[3] != 0) return error = EINVAL;
            arg[2] = pin->second;
        } else {
            if (arg[2] > 1) return error = EINVAL;
            pin->second = arg[2];
        }
        return 0;
    }
};

lumo_gpio::lumo_gpio(umockdev_bed& bed, const std::string& name, const std::string& major_minor)
    : shared_(std::make_shared<shared>()) {
    bed.add_ioctl_device(name, major_minor,
                         [s = shared_](unsigned long number, std::vector<std::uint8_t>& arg) {
                             return s->handle(number, arg);
                         });
}

void lumo_gpio::set_level(std::uint16_t address, std::uint8_t level) {
    std::lock_guard lock(shared_->mutex);
    shared_->levels[address] = level;
}

std::uint8_t lumo_gpio::level(std::uint16_t address) const {
    std::lock_guard lock(shared_->mutex);
    const auto pin = shared_->levels.find(address);
    return pin == shared_->levels.end() ? 0 : pin->second;
}

void lumo_gpio::fail_requests(int error, std::optional<std::size_t> count, std::size_t skip) {
    std::lock_guard lock(shared_->mutex);
    shared_->fail_error = error;
    shared_->fail_count = count;
    shared_->fail_skip = skip;
}

std::vector<lumo_gpio::request> lumo_gpio::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

void lumo_gpio::clear_requests() {
    std::lock_guard lock(shared_->mutex);
    shared_->requests.clear();
}

std::vector<lumo_gpio::request> lumo_gpio::take_requests() {
    std::lock_guard lock(shared_->mutex);
    // Copying and emptying under one lock leaves no gap in which a new request could be lost.
    return std::exchange(shared_->requests, {});
}

}  // namespace testbed
