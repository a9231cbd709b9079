/*
 * Forwards writes and reads to the uart member and reports success or a std::runtime_error through
 * on_communication_status before returning or throwing dh_error.
 */
#include "uartlib/src/uart_mixin.hh"

#include "common/dh_error.hh"

#include <stdexcept>

uart_mixin::uart_mixin(const std::string& path, const uart_settings& settings)
    : uart(path, settings) {}

void uart_mixin::on_communication_status(unsigned int /*status*/) {}

void uart_mixin::uartWrite(const char* data, std::size_t length) {
    try {
        uart.write(data, length);
    } catch (const std::runtime_error& e) {
        on_communication_status(1);
        throw dh::api::dh_error(-5, std::string("uartWrite ") + e.what());
    }
    // Kept outside the try, so a std::runtime_error from an override is not mistaken for a failed
    // write and reported again as 1.
    on_communication_status(0);
}

void uart_mixin::uartWrite(const std::string& text) {
    uartWrite(text.data(), text.size());
}

std::string uart_mixin::uartRead() {
    std::string answer;
    try {
        answer = uart.read();
    } catch (const std::runtime_error& e) {
        // Runs before the throw, so an exception leaving an override would replace the dh_error.
        on_communication_status(1);
        throw dh::api::dh_error(-5, std::string("uartRead ") + e.what());
    }
    on_communication_status(0);
    return answer;
}
