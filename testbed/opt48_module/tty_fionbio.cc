// Linked into a test program that runs Boost.Asio on a tty emulated by
// umockdev (e.g. the module emulator behind /dev/ttymxc4).
//
// umockdev's preload answers every ioctl() on an emulated tty with ENOTTY,
// FIONBIO included, which the kernel itself handles for any descriptor.
// Boost.Asio 1.81 falls back to fcntl on ENOTTY but still reports the switch
// as failed (with no error code), so every asynchronous read on such a tty
// completes at once with no byte. This ioctl handles FIONBIO the way the
// kernel does and hands every other request on to the next ioctl in the
// lookup order (umockdev's, which also serves the emulated ioctl devices).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);

    if (request == FIONBIO) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return -1;
        const bool on = *static_cast<const int*>(arg) != 0;
        return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }
    using ioctl_function = int (*)(int, unsigned long, ...);
    static const auto next = reinterpret_cast<ioctl_function>(::dlsym(RTLD_NEXT, "ioctl"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, arg);
}
