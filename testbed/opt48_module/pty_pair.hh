// A pseudo-terminal for an emulated serial device without umockdev.
//
// The slave side is opened once and kept open for the object's life, in raw
// mode, so that the master never reads a hang-up while the code under test
// has not opened (or has closed) the slave path, and bytes written to the
// master before that are not echoed back by the line discipline.
#pragma once

#include "common/unique_fd.hh"

#include <chrono>
#include <string>

namespace testbed {

class pty_pair {
  public:
    // Throws std::system_error when no pseudo-terminal can be set up.
    pty_pair();
    ~pty_pair() = default;
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    // The device side: what a module emulator reads and writes. -1 after
    // close_master().
    int master_fd() const { return master_.get(); }
    // The path the code under test opens, e.g. "/dev/pts/7".
    const std::string& slave_path() const { return slave_path_; }

    // Waits until bytes written to the master can be read on the slave side
    // (they pass the kernel's buffers asynchronously); false at the deadline.
    bool wait_slave_readable(std::chrono::milliseconds deadline) const;

    // Closes the master: the slave is hung up and its I/O fails from then on.
    void close_master();

  private:
    dh::unique_fd master_;
    dh::unique_fd slave_;
    std::string slave_path_;
};

}  // namespace testbed
