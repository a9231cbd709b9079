// Console output of arbitrary bytes, delivered in pieces of 1 to 64 bytes the
// input chooses (each piece one record of a sequenced-packet socket, so that
// each read returns exactly one), through read_tty() and prompt_found().
//
// The reading returns everything sent, in order, up to its bound of
// max_received bytes and never more; the prompt is found exactly when a
// plain search finds the model word in parentheses, optionally followed by a
// hyphen and one character other than a line end (the pattern's '.').
#include "common/dh_error.hh"
#include "common/unique_fd.hh"
#include "fuzz/support/fuzz_checks.hh"
#include "kesta-device-handler/boot_console.hh"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using dh::unique_fd;
using dh_fuzz::fail;

bool reference_prompt(std::string_view text) {
    constexpr std::string_view word = "(nqe-ka-41w";
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::string_view rest = text.substr(at + word.size());
        if (!rest.empty() && rest[0] == ')') return true;
        if (rest.size() >= 3 && rest[0] == '-' && rest[1] != '\n' && rest[1] != '\r' &&
            rest[2] == ')')
            return true;
    }
    return false;
}

void check_prompt(const std::string& text) {
    bool found = false;
    try {
        found = boot_console::prompt_found(text);
    } catch (const std::exception& e) {
        fail("prompt_found threw", e.what());
    }
    if (found != reference_prompt(text))
        fail(found ? "prompt found where there is none" : "prompt missed", text);
}

// Sends `output` in pieces of the given sizes, one record each, then ends the
// stream; stops when the reading side is closed.
void send_pieces(int fd, std::string_view output, const std::vector<std::size_t>& sizes) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < output.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], output.size() - at);
        const ssize_t sent = ::send(fd, output.data() + at, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent != static_cast<ssize_t>(n)) return;
        at += n;
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // One input in sixteen goes over the reading's bound: its output is
    // repeated past it (slower: thousands of pieces).
    const bool oversize = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    std::vector<std::size_t> sizes;
    const auto count = in.ConsumeIntegralInRange<std::size_t>(1, 8);
    for (std::size_t i = 0; i < count; ++i)
        sizes.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));
    std::string output = in.ConsumeRemainingBytesAsString();
    if (oversize) {
        // Pieces of 32 bytes at least, or the run is all system calls.
        for (auto& n : sizes) n = 32 + n / 2;
        const std::string once = output.empty() ? std::string("(") : output;
        while (output.size() <= boot_console::max_received + 64) output += once;
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    unique_fd reader(fds[0]);
    const unique_fd writer(fds[1]);
    std::thread far_end([&] { send_pieces(writer.get(), output, sizes); });

    // libFuzzer's time-out timer (SIGALRM) would interrupt a read, which
    // read_tty counts as a failed one; it goes to the far end's thread
    // instead, or waits until the reading is done.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::string text;
    try {
        // The end of the stream reads as one silence, which ends the reading.
        text = boot_console::read_tty(reader.get(), 1);
    } catch (const std::exception& e) {
        reader.reset();
        far_end.join();
        fail("read_tty threw", e.what());
    }
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    reader.reset();
    far_end.join();

    if (text.size() > boot_console::max_received)
        fail("read more than max_received: " + std::to_string(text.size()), "");
    if (text.size() < std::min(output.size(), boot_console::max_received))
        fail("read ended before the output did: " + std::to_string(text.size()), "");
    if (output.compare(0, text.size(), text) != 0) fail("read other bytes than were sent", text);
    check_prompt(text);
    return 0;
}
