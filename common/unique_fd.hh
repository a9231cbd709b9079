// A file descriptor owned by one object and closed with it: the one type the
// project uses for a descriptor it opens itself (Asio's objects own those of
// sockets and serial lines).
#pragma once

#include <unistd.h>

#include <utility>

namespace dh {

class unique_fd {
  public:
    unique_fd() noexcept = default;
    // Takes `fd`; a negative value holds nothing (a failed open keeps its
    // errno for the caller).
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes what it holds and takes `fd`. A close error is not reported: the
    // descriptor is gone either way, and retrying could close another one.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }
    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

}  // namespace dh
