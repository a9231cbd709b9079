// Names the calling thread as `ps -L`, `top -H`, gdb, perf and the journal's
// crash reports show it, so an operator can tell the network thread from a
// device's lane. The kernel keeps 15 characters; a longer name is cut.
//
// The process's first thread keeps the program's name: `pgrep`, `pidof` and
// the service manager know the process by it.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace dh {

inline void name_this_thread(std::string_view name) noexcept {
    std::array<char, 16> text{};
    const std::size_t n = std::min(name.size(), text.size() - 1);
    std::memcpy(text.data(), name.data(), n);
    // Fails only for a name that is too long, which the cut above prevents.
    (void)pthread_setname_np(pthread_self(), text.data());
}

}  // namespace dh
