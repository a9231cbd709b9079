// A umockdev test bed for one test process.
//
// The bed emulates device nodes under /dev for the process and every child it
// starts; code under test keeps its plain open/ioctl/termios calls on the real
// paths. The process must run under umockdev-wrapper (the constructor throws
// otherwise).
//
// Lifetime: the bed owns the UMockdevTestbed, every device and handler it
// adds, the pseudo-terminal masters of its ttys, and a thread that runs a
// dedicated GLib main loop. Emulated ioctls are answered on that thread, so
// ioctl handlers run there, one at a time. The destructor removes the devices
// and stops and joins the thread. Threading: every member function may be
// called from any thread except from inside an ioctl handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testbed {

class umockdev_bed {
  public:
    // Answers one ioctl. `request` is the request number; `arg` holds the
    // bytes the argument points to (_IOC_SIZE(request) of them; empty when the
    // size is 0). The handler may change `arg`: the changed bytes are written
    // back to the caller's memory. Returns 0 for success or an errno value,
    // with which the caller's ioctl fails (-1 and errno set).
    using ioctl_handler = std::function<int(unsigned long request, std::vector<std::uint8_t>& arg)>;

    umockdev_bed();
    ~umockdev_bed();
    umockdev_bed(const umockdev_bed&) = delete;
    umockdev_bed& operator=(const umockdev_bed&) = delete;

    // Adds /dev/<name> as a tty backed by a pseudo-terminal and returns the
    // master side's descriptor (owned by the bed; do not close it).
    int add_tty(const std::string& name);

    // Adds the character device /dev/<name> with the given "major:minor"
    // number; its ioctls go to `handler` (on the bed's thread).
    void add_ioctl_device(const std::string& name, const std::string& major_minor,
                          ioctl_handler handler);

    // True when the process runs under umockdev-wrapper.
    static bool available();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace testbed
