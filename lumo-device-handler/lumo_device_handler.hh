// The amplifier daemon's handler: publishes the amplifier module as a tree of
// nodes and evaluates its alarms once a second.
//
// Lifetime: always created with std::make_shared (nodes bound to the handler
// keep a weak reference obtained from enable_shared_from_this). start() runs
// once, on the main thread, before the API object serves. The alarm task
// started there runs until the handler is destroyed; the destructor tells it
// and the value group to stop before waiting for either.
//
// A hardware reset (command/hwReset) brings the module back to its power-on
// settings while the configuration parameters still hold what clients wrote.
// The handler's own reset command therefore waits for the module to answer
// again and then writes every parameter of the module's own settings, and
// the handler's switch, that holds a value back, in the order start() made
// them; one that cannot be written back is withdrawn (its subscribers get
// null), so that it reads null and its next write reaches the module. Two
// parameters start from a measurement, not from the module's setting
// (`config/gain` from the measured gain, `config/voaAttenuation` from the
// actual attenuation): unless a client wrote them, they are measured again
// instead, since writing a measurement back would make it the setting. After
// the pulse `config/pin/reset` takes the reset pin's level. The parameters of the
// board's pins are not written: the pins keep their levels through the
// module's reset, and two parameters drive the shutdown pin
// (`config/enable`, `config/pin/shutdown`), so writing both back would leave
// it as the older write said. Those two follow each other: a write of one
// sets the other to the inverse value (with its change event).
//
// Threads: the main thread (constructor, start), the alarm task, and the API
// server's threads through the nodes. The handler holds no lock during an
// alarm update or a reset; each node serialises itself, the device its
// serial line.
#pragma once

#include "framework/dh_api.hh"
#include "lumo-device/lumo_device_interface.hh"
#include "platform/dh_api/dh_db.hh"
#include "platform/dh_api/value_group.hh"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

// How the handler waits for the module after a reset pulse. The module needs
// time to start once the pulse ends; until then it may not answer, or answer
// as it did before the reset. A probe is one serial exchange, which gives a
// silent module up only after the driver's whole wait. Every pause ends early
// when the handler stops.
struct lumo_reset_wait {
    std::chrono::milliseconds start_up{1000};  // before the first probe
    unsigned int probes = 3;
    std::chrono::milliseconds between_probes{1000};  // after a failed probe
};

class lumo_device_handler : public std::enable_shared_from_this<lumo_device_handler> {
  public:
    static constexpr const char* default_calibration_path =
        "/mnt/board_info/calibration_data/cloop/cloop.conf";
    static constexpr std::chrono::milliseconds default_alarm_period{1000};

    lumo_device_handler(std::shared_ptr<lumo_device_interface> device, dh_db& db,
                        const std::filesystem::path& calibration_path = default_calibration_path,
                        std::chrono::milliseconds alarm_period = default_alarm_period,
                        lumo_reset_wait reset_wait = {});
    ~lumo_device_handler();
    // Tells the alarm task and the value group to stop, without waiting for
    // them (the destructor waits): the daemon calls it as soon as serving
    // ends, so that neither starts another exchange meanwhile.
    void stop();
    lumo_device_handler(const lumo_device_handler&) = delete;
    lumo_device_handler& operator=(const lumo_device_handler&) = delete;

    // Builds the node tree, runs the first alarm update, sets
    // data/configStatus and launches the alarm task. Installs the device's
    // communication_status_handler, which drives
    // alarms/communicationFailure/severity and holds that node only weakly.
    // Throws dh_error -61 naming the file, key and value when the
    // calibration value is not a finite float.
    void start();

    bool get_pin_LOS_Alarm();
    std::string get_dhStatus();
    bool get_alarm_los_enabled();
    void set_alarm_los_enabled(bool value);

    // One alarm update; throws what the device throws.
    void update_alarms();

    // Bound to command/hwReset. With true: the device's reset pulse, then the
    // wait for the module (lumo_reset_wait) and the write-back of the
    // configuration; returns the argument once the write-back is done.
    // Throws what the pulse throws (nothing is written back then). When the
    // module does not answer, the parameters that go over its serial line
    // are forgotten without a try; the others are still written back.
    bool perform_hw_reset(const bool& reset);

    // Configuration parameters that resets left without a value (not written
    // back), since the handler was made.
    unsigned int restore_failures() const { return restore_failures_.load(); }

    // The lane of the nodes bound to the handler's F: the reset works the
    // serial line (the probe, the write-back) and so joins the line's lane,
    // where clients' serial requests wait until the module has its settings
    // back; the others have the handler's own lane.
    template <auto F>
    std::weak_ptr<const void> lane_for() const {
        if constexpr (std::is_same_v<function_tag<F>,
                                     function_tag<&lumo_device_handler::perform_hw_reset>>)
            return device;
        else
            return {};
    }

    static constexpr const char* calibration_key = "cal_mon_boostertx";

  private:
    template <auto>
    struct function_tag {};

    // A configuration parameter as the write-back after a reset sees it.
    struct restorable {
        std::string path;
        bool uses_serial_line;  // its setter needs the module to answer
        bool on_pins;           // its setter drives one of the board's pins
        // Gives the module its value again; false when that failed (the value
        // is withdrawn then).
        std::function<bool()> restore;
        std::function<bool()> withdraw;
    };
    // What starts a parameter: the module's setting, or a measurement.
    enum class seeded_by { setting, measurement };

    void alarm_task_main();
    // Waits `pause`; false (at once) when the handler is stopping.
    bool pause_unless_stopping(std::chrono::milliseconds pause);
    // After a reset pulse; true once the module answered a probe.
    bool wait_for_module();
    // Adds `param` to the write-back list and returns it.
    template <typename Param>
    std::shared_ptr<Param> restorable_param(std::shared_ptr<Param> param,
                                            seeded_by seed = seeded_by::setting);
    // config/pin/reset takes the reset pin's level (after a pulse).
    void follow_reset_pin() noexcept;

    std::shared_ptr<lumo_device_interface> device;
    dh_db& db;
    dh::api::value_group group;
    std::future<void> alarm_task;
    float booster_tx;
    std::shared_ptr<dh::api::status_value<bool>> config_status;
    std::map<std::string, std::shared_ptr<dh::api::status_value<unsigned int>>> alarms;
    std::shared_ptr<dh::api::status_value<unsigned int>> communication_failure;
    std::shared_ptr<dh::api::const_value<double>> gain_min_threshold_node;
    std::shared_ptr<dh::api::const_value<double>> gain_max_threshold_node;
    std::shared_ptr<dh::api::const_value<double>> gain_default_node;
    std::shared_ptr<dh::api::const_value<double>> tilt_min_threshold_node;
    std::shared_ptr<dh::api::const_value<double>> tilt_max_threshold_node;
    std::shared_ptr<dh::api::const_value<double>> tilt_default_node;
    std::atomic<bool> alarm_los_enabled;
    // Set when the calibration value cannot be a float: start() ends with it.
    std::string bad_calibration;

    // Filled by start(), in creation order; read-only afterwards.
    std::vector<restorable> restorables;
    std::shared_ptr<dh::api::config_param<&lumo_device_interface::set_pin_RESET_L>> reset_pin;
    // The reset pin's level as last read or written: true while the module
    // is held in reset.
    std::atomic<bool> module_held_ = false;
    const lumo_reset_wait reset_wait;
    std::atomic<unsigned int> restore_failures_{0};

    // Ends the alarm task: set under stop_mutex, then stop_wake notified.
    const std::chrono::milliseconds alarm_period;
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    bool stopping = false;
};
