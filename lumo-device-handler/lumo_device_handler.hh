// The amplifier daemon's handler: publishes the amplifier module as a tree of
// nodes and evaluates its alarms once a second.
//
// Lifetime: always created with std::make_shared (nodes bound to the handler
// keep a weak reference obtained from enable_shared_from_this). start() runs
// once, on the main thread, before the API object serves. The alarm task
// started there runs until the handler is destroyed; the destructor tells it
// and the value group to stop before waiting for either.
//
// Threads: the main thread (constructor, start), the alarm task, and the API
// server's threads through the nodes. The handler holds no lock during an
// alarm update; each node serialises itself, the device its serial line.
#pragma once

#include "framework/dh_api.hh"
#include "lumo-device/lumo_device_interface.hh"
#include "platform/dh_api/dh_db.hh"
#include "platform/dh_api/value_group.hh"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class lumo_device_handler : public std::enable_shared_from_this<lumo_device_handler> {
  public:
    static constexpr const char* default_calibration_path =
        "/mnt/board_info/calibration_data/cloop/cloop.conf";
    static constexpr std::chrono::milliseconds default_alarm_period{1000};

    lumo_device_handler(std::shared_ptr<lumo_device_interface> device, dh_db& db,
                        const std::filesystem::path& calibration_path = default_calibration_path,
                        std::chrono::milliseconds alarm_period = default_alarm_period);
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

    static constexpr const char* calibration_key = "cal_mon_boostertx";

  private:
    void alarm_task_main();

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

    // Ends the alarm task: set under stop_mutex, then stop_wake notified.
    const std::chrono::milliseconds alarm_period;
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    bool stopping = false;
};
