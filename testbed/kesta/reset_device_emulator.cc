/*
 * Answers the two reset requests from a table of lines and their levels, and logs them. A request
 * arrives on the bed's thread in state::answer, which decodes the record, picks an error or a
 * level and appends the outcome to the log. Tests change the table or the forced error from their
 * own threads and read the log back; one mutex guards all of it.
 */
#include "testbed/kesta/reset_device_emulator.hh"

#include <cerrno>

namespace testbed {

namespace {

// Little-endian: bytes 01 02 00 00 give 0x201. Bytes past the end of a short record count as zero.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i)
        v |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return v;
}

void put_word(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t v) {
    for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

reset_device_emulator::reset_device_emulator(umockdev_bed& bed, const std::string& name,
                                             const std::string& major_minor)
    : state_(std::make_shared<state>()) {
    state_->levels[0] = 0;
    // The handler holds its own reference to the state, so it stays valid after the emulator
    // object is gone.
    bed.add_ioctl_device(name, major_minor,
                         [s = state_](unsigned long number, std::vector<std::uint8_t>& arg) {
                             return s->answer(number, arg);
                         });
}

void reset_device_emulator::set_level(std::uint32_t line, std::uint32_t level) {
    std::lock_guard lock(state_->mutex);
    state_->levels[line] = level;
}

void reset_device_emulator::remove_line(std::uint32_t line) {
    std::lock_guard lock(state_->mutex);
    state_->levels.erase(line);
}

void reset_device_emulator::fail_with(int error) {
    std::lock_guard lock(state_->mutex);
    state_->fail_error = error;
}

std::vector<reset_device_emulator::request> reset_device_emulator::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<reset_device_emulator::request> reset_device_emulator::wait_for_requests(
    std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->recorded.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
    return state_->requests;
}

int reset_device_emulator::state::answer(unsigned long number, std::vector<std::uint8_t>& arg) {
    std::lock_guard lock(mutex);
    // Both words are copied before put_word overwrites the second one in a read's answer.
    request r{std::chrono::steady_clock::now(), number, word_at(arg, 0), word_at(arg, 4), 0};
    // A forced error comes first, so it hides both the ENOTTY and the EINVAL checks.
    if (fail_error != 0) {
        r.error = fail_error;
    } else if (number != read_request && number != set_request) {
        r.error = ENOTTY;
    } else if (const auto line = levels.find(r.addr); line == levels.end()) {
        r.error = EINVAL;
    } else if (number == read_request) {
        put_word(arg, 4, line->second);
    }
    // A set request only asks the driver to act on the line; what it does to
    // the level is the driver's, so the emulator leaves the level alone.
    requests.push_back(r);
    recorded.notify_all();
    return r.error;
}

}  // namespace testbed
