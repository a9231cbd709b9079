#include "testbed/umockdev_bed/umockdev_bed.hh"

#include <umockdev.h>

#include <asm-generic/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <list>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testbed {

namespace {

std::runtime_error glib_failure(const std::string& what, GError* error) {
    std::string text = what;
    if (error != nullptr) {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    return std::runtime_error(text);
}

// Record of a device node, in the form umockdev_testbed_add_from_string takes.
std::string device_record(const std::string& name, const std::string& subsystem,
                          const std::string& major_minor) {
    std::string record = "P: /devices/" + name + "\nN: " + name + "\nE: SUBSYSTEM=" + subsystem +
                         "\nE: DEVNAME=/dev/" + name + "\n";
    if (!major_minor.empty()) record += "A: dev=" + major_minor + "\n";
    return record;
}

}  // namespace

struct umockdev_bed::impl {
    // One emulated ioctl device: the umockdev handler object and our callable.
    struct ioctl_device {
        UMockdevIoctlBase* base = nullptr;
        ioctl_handler handler;
    };

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    UMockdevTestbed* bed = nullptr;
    std::list<ioctl_device> devices;  // stable addresses: the signal keeps a pointer
    std::thread thread;

    // Runs `fn` on the loop thread and waits for it; its exception is rethrown
    // here. Every testbed call goes through this, so the testbed is only ever
    // touched by one thread.
    void run_on_loop(const std::function<void()>& fn) {
        struct call {
            const std::function<void()>* fn;
            std::promise<void> done;
        } c{&fn, {}};
        auto future = c.done.get_future();
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                auto* cp = static_cast<call*>(data);
                try {
                    (*cp->fn)();
                    cp->done.set_value();
                } catch (...) {
                    cp->done.set_exception(std::current_exception());
                }
                return G_SOURCE_REMOVE;
            },
            &c);
        future.get();
    }

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
        auto* device = static_cast<ioctl_device*>(data);
        const gulong request = umockdev_ioctl_client_get_request(client);
        const std::size_t size = _IOC_SIZE(request);
        UMockdevIoctlData* arg = nullptr;
        std::vector<std::uint8_t> bytes;
        if (size > 0) {
            GError* error = nullptr;
            arg =
                umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
            if (arg == nullptr) {
                // A null or unreadable argument pointer: what the kernel
                // reports for a bad user address.
                if (error != nullptr) g_error_free(error);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            bytes.assign(arg->data, arg->data + arg->data_len);
        }
        int err = 0;
        try {
            const std::vector<std::uint8_t> before = bytes;
            err = device->handler(request, bytes);
            if (err == 0 && arg != nullptr && bytes != before) {
                bytes.resize(static_cast<std::size_t>(arg->data_len));
                umockdev_ioctl_data_update(arg, 0, bytes.data(), arg->data_len);
            }
        } catch (...) {
            err = EIO;
        }
        if (arg != nullptr) umockdev_ioctl_data_unref(arg);
        umockdev_ioctl_client_complete(client, err == 0 ? 0 : -1, err);
        return TRUE;
    }
};

bool umockdev_bed::available() {
    // umockdev_in_mock_environment() only tells whether a test bed exists
    // already; what matters here is the preload library.
    // The test programs and the emulator never change LD_PRELOAD.
    const char* preload = std::getenv("LD_PRELOAD");  // NOLINT(concurrency-mt-unsafe)
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

umockdev_bed::umockdev_bed() : impl_(std::make_unique<impl>()) {
    if (!available())
        throw std::runtime_error("umockdev_bed: the process must run under umockdev-wrapper");
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->thread = std::thread([ctx = impl_->context, loop = impl_->loop] {
        g_main_context_push_thread_default(ctx);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(ctx);
    });
    try {
        impl_->run_on_loop([this] { impl_->bed = umockdev_testbed_new(); });
    } catch (...) {
        g_main_loop_quit(impl_->loop);
        impl_->thread.join();
        g_main_loop_unref(impl_->loop);
        g_main_context_unref(impl_->context);
        throw;
    }
}

umockdev_bed::~umockdev_bed() {
    impl_->run_on_loop([this] {
        for (auto& device : impl_->devices) g_object_unref(device.base);
        // Removes the devices, their sockets and ptys, and the temporary tree.
        g_object_unref(impl_->bed);
        impl_->bed = nullptr;
        g_main_loop_quit(impl_->loop);
    });
    impl_->thread.join();
    // Let sources that the teardown queued run and free what they hold.
    while (g_main_context_iteration(impl_->context, FALSE)) {
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

int umockdev_bed::add_tty(const std::string& name) {
    int fd = -1;
    impl_->run_on_loop([&] {
        GError* error = nullptr;
        const std::string record = device_record(name, "tty", "");
        if (!umockdev_testbed_add_from_string(impl_->bed, record.c_str(), &error))
            throw glib_failure("umockdev_bed: cannot add /dev/" + name, error);
        fd = umockdev_testbed_get_dev_fd(impl_->bed, ("/dev/" + name).c_str());
    });
    if (fd < 0) throw std::runtime_error("umockdev_bed: /dev/" + name + " has no pty");
    return fd;
}

void umockdev_bed::add_ioctl_device(const std::string& name, const std::string& major_minor,
                                    ioctl_handler handler) {
    impl_->run_on_loop([&] {
        GError* error = nullptr;
        const std::string record = device_record(name, "misc", major_minor);
        if (!umockdev_testbed_add_from_string(impl_->bed, record.c_str(), &error))
            throw glib_failure("umockdev_bed: cannot add /dev/" + name, error);
        auto& device = impl_->devices.emplace_back();
        device.handler = std::move(handler);
        device.base = umockdev_ioctl_base_new();
        g_signal_connect_data(device.base, "handle-ioctl",
                              reinterpret_cast<GCallback>(&impl::on_ioctl), &device, nullptr,
                              G_CONNECT_DEFAULT);
        // The loop thread's default context is ours, so the device's socket
        // is served there.
        if (!umockdev_testbed_attach_ioctl(impl_->bed, ("/dev/" + name).c_str(), device.base,
                                           &error))
            throw glib_failure("umockdev_bed: cannot attach ioctls to /dev/" + name, error);
    });
}

}  // namespace testbed
