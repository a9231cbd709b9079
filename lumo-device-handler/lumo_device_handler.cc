#include "lumo-device-handler/lumo_device_handler.hh"

#include "calibration-file-readwriter/src/calibration_file_readwriter.hh"
#include "common/thread_name.hh"
#include "platform/device_tree_lib/device_tree_lib.hh"
#include "platform/msg_log/msg_log.hh"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

using namespace dh::api;

lumo_device_handler::lumo_device_handler(std::shared_ptr<lumo_device_interface> device_, dh_db& db_,
                                         const std::filesystem::path& calibration_path,
                                         std::chrono::milliseconds alarm_period_,
                                         lumo_reset_wait reset_wait_)
    : device(std::move(device_)),
      db(db_),
      group(1000, 0, 0),
      booster_tx(20.2f),
      config_status(status_value<bool>::create(db, "data/configStatus", false, 1)),
      alarm_los_enabled(true),
      reset_wait(reset_wait_),
      alarm_period(alarm_period_) {
    try {
        calibration_file_readwriter calibration(calibration_path);
        calibration.load();
        const double value = calibration.get_double(calibration_key);
        // Narrowing a value outside float's range is undefined; such a value
        // (or an infinite or NaN one) cannot be published and ends start().
        if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
            std::ostringstream text;
            text << "Calibration value " << calibration_key << " in " << calibration_path.string()
                 << " is not a finite float: " << value;
            bad_calibration = text.str();
            throw std::runtime_error(bad_calibration);
        }
        booster_tx = static_cast<float>(value);
        MSG_LOG(msg_log::info, "lumo_device_handler")
            << "Read calibration data from file: " << booster_tx
            << msg_log::getCodeTrace(__FILE__, __LINE__);
    } catch (const std::exception& e) {
        MSG_LOG(msg_log::error, "lumo_device_handler")
            << "Failed to read value from calibration file: " << e.what()
            << msg_log::getCodeTrace(__FILE__, __LINE__);
    }

    MSG_LOG(msg_log::info, "lumo_device_handler")
        << "LUMO device handler created" << msg_log::getCodeTrace(__FILE__, __LINE__);
}

void lumo_device_handler::stop() {
    {
        std::lock_guard lock(stop_mutex);
        stopping = true;
    }
    stop_wake.notify_all();
    group.request_stop();
}

lumo_device_handler::~lumo_device_handler() {
    MSG_LOG(msg_log::info, "~lumo_device_handler")
        << "LUMO device handler destroyed" << msg_log::getCodeTrace(__FILE__, __LINE__);
    stop();
    // Both are told before either is waited for: each may be in an exchange
    // with a silent module, and the one queued behind it then fails at once.
    // Wait here, before the nodes the task updates are released.
    group.stop();
    if (alarm_task.valid()) alarm_task.wait();
}

template <typename Param>
std::shared_ptr<Param> lumo_device_handler::restorable_param(std::shared_ptr<Param> param,
                                                             seeded_by seed) {
    // The serial line's lane is the device's own (lumo_device_interface::
    // lane_for): a parameter in it cannot be written while the module is
    // silent.
    const std::weak_ptr<const void> serial_line = device;
    const auto pins = device->lane_for<&lumo_device_interface::set_pin_Shutdown_Input>();
    const auto& lane = param->owner_identity();
    const auto same = [&lane](const std::weak_ptr<const void>& other) {
        return !lane.owner_before(other) && !other.owner_before(lane);
    };
    std::function<bool()> restore = [param] { return param->reapply(); };
    if (seed == seeded_by::measurement) {
        param->starts_from_measurement();
        restore = [param] {
            if (param->written()) return param->reapply();
            param->reread();  // without a reading it is withdrawn, as at start
            return true;
        };
    }
    restorables.push_back({param->get_path(0), same(serial_line), same(pins), std::move(restore),
                           [param] { return param->withdraw(); }});
    return param;
}

void lumo_device_handler::start() {
    auto self = shared_from_this();
    const auto& dev = device;

    communication_failure =
        status_value<unsigned int>::create(db, "alarms/communicationFailure/severity", 0, 1);
    // The device reports each exchange's outcome here. The callable holds the
    // severity node weakly: it keeps neither the node nor the handler alive,
    // and a report after the handler is gone changes nothing.
    device->communication_status_handler = [node = std::weak_ptr<status_value<unsigned int>>(
                                                communication_failure)](unsigned int status) {
        if (const auto severity = node.lock()) severity->set_value(status != 0 ? 1u : 0u);
    };

    device->set_echo(false);

    const std::pair<const char*, const char*> alarm_nodes[] = {
        {"LOS", "alarms/lossOfSignal/severity"},
        {"LOP", "alarms/lossOfPower/severity"},
        {"PSA", "alarms/powerSupply/severity"},
        {"RFL", "alarms/reflectedPower/severity"},
        {"TMP", "alarms/pumpTemperature/severity"},
        {"CT", "alarms/coilTemperature/severity"},
        {"ILD", "alarms/pumpOverCurrent/severity"},
        {"MTH", "alarms/highModulesTemperature/severity"},
        {"LTH", "alarms/lowModulesTemperature/severity"},
    };
    for (const auto& [code, path] : alarm_nodes)
        alarms[code] = status_value<unsigned int>::create(db, path, 0, 1);

    group.add_value(
        volatile_value<&lumo_device_handler::get_pin_LOS_Alarm>::create(db, "data/rx/losPin", self),
        0);
    group.add_value(volatile_value<&lumo_device_interface::get_echo>::create(db, "data/echo", dev),
                    0);
    group.add_value(
        command<&lumo_device_handler::perform_hw_reset>::create(db, "command/hwReset", self), 0);
    group.add_value(command<&lumo_device_interface::boot_device>::create(db, "command/reboot", dev),
                    0);
    group.add_value(
        volatile_value<&lumo_device_handler::get_dhStatus>::create(db, "data/dhStatus", self), 0);
    // Enabling is the shutdown pin: its nodes take the pins' lane from the
    // device, like the other pins below.
    group.add_value(
        volatile_value<&lumo_device_interface::get_enable_device>::create(db, "data/enable", dev),
        1);
    const auto enable =
        restorable_param(config_param<&lumo_device_interface::set_enable_device>::create(
            db, [dev] { return dev->get_enable_device(); }, "config/enable", dev));
    enable->set_default(false);
    group.add_value(enable, 0);

    gain_min_threshold_node =
        const_value<double>::create(db, "data/gainMinThreshold", device->get_gain_min_threshold());
    gain_max_threshold_node =
        const_value<double>::create(db, "data/gainMaxThreshold", device->get_gain_max_threshold());
    gain_default_node =
        const_value<double>::create(db, "data/gainDefault", device->get_gain_default());
    tilt_min_threshold_node =
        const_value<double>::create(db, "data/tiltMinThreshold", device->get_tilt_min_threshold());
    tilt_max_threshold_node =
        const_value<double>::create(db, "data/tiltMaxThreshold", device->get_tilt_max_threshold());
    tilt_default_node =
        const_value<double>::create(db, "data/tiltDefault", device->get_tilt_default());

    {
        auto node =
            restorable_param(config_param<&lumo_device_interface::set_gain>::create(
                                 db, [dev] { return dev->get_actual_gain(); }, "config/gain", dev),
                             seeded_by::measurement);
        node->set_default(device_tree_lib::instance().get_preamp_config_gain());
        group.add_value(node, 0);
    }
    {
        auto node = restorable_param(config_param<&lumo_device_interface::set_tilt>::create(
            db, [dev] { return dev->get_tilt(); }, "config/tilt", dev));
        node->set_default(device_tree_lib::instance().get_preamp_config_tilt());
        group.add_value(node, 0);
    }
    group.add_value(volatile_value<&lumo_device_interface::get_actual_voa_attenuation>::create(
                        db, "data/voaAttenuation", dev),
                    1);
    group.add_value(
        restorable_param(config_param<&lumo_device_interface::set_wanted_voa_attenuation>::create(
                             db, [dev] { return dev->get_actual_voa_attenuation(); },
                             "config/voaAttenuation", dev),
                         seeded_by::measurement),
        0);
    group.add_value(volatile_value<&lumo_device_interface::get_input_photodiode_power>::create(
                        db, "data/photodiode/input/power", dev),
                    1);
    group.add_value(volatile_value<&lumo_device_interface::get_output_photodiode_power>::create(
                        db, "data/photodiode/output/power", dev),
                    1);
    group.add_value(volatile_value<&lumo_device_interface::get_voa_input_photodiode_power>::create(
                        db, "data/photodiode/voaInput/power", dev),
                    1);
    group.add_value(volatile_value<&lumo_device_interface::get_voa_output_photodiode_power>::create(
                        db, "data/photodiode/voaOutput/power", dev),
                    1);
    group.add_value(
        volatile_value<&lumo_device_interface::get_los_mode>::create(db, "data/losMode", dev), 1);
    {
        auto node = restorable_param(config_param<&lumo_device_interface::set_los_mode>::create(
            db, [] { return std::string("N"); }, "config/losMode", dev));
        node->set_allowed(std::vector<std::string>{"A", "N"});
        node->set_default(std::string("N"));
        group.add_value(node, 0);
        device->set_los_mode("N");
    }
    group.add_value(volatile_value<&lumo_device_interface::get_los_threshold>::create(
                        db, "data/losThreshold", dev),
                    1);
    {
        auto node =
            restorable_param(config_param<&lumo_device_interface::set_los_threshold>::create(
                db, [dev] { return dev->get_los_threshold(); }, "config/losThreshold", dev));
        node->set_default(device_tree_lib::instance().get_preamp_config_losthreshold());
        group.add_value(node, 0);
    }
    group.add_value(volatile_value<&lumo_device_handler::get_alarm_los_enabled>::create(
                        db, "data/losAlarm", self),
                    1);
    {
        auto node =
            restorable_param(config_param<&lumo_device_handler::set_alarm_los_enabled>::create(
                db, [this] { return alarm_los_enabled.load(); }, "config/losAlarm", self));
        node->set_default(true);
        group.add_value(node, 0);
    }
    group.add_value(volatile_value<&lumo_device_interface::get_module_status>::create(
                        db, "data/moduleStatus", dev),
                    1);
    group.add_value(
        volatile_value<&lumo_device_interface::get_alarm_string>::create(db, "data/allAlarms", dev),
        0);
    group.add_value(
        volatile_value<&lumo_device_interface::get_tx_power>::create(db, "data/txPower", dev), 0);
    group.add_value(
        volatile_value<&lumo_device_interface::get_rx_power>::create(db, "data/rxPower", dev), 0);
    group.add_value(
        volatile_value<&lumo_device_interface::get_actual_gain>::create(db, "data/actualGain", dev),
        0);
    group.add_value(volatile_value<&lumo_device_interface::get_optimal_gain>::create(
                        db, "data/optimalGain", dev),
                    0);
    group.add_value(
        volatile_value<&lumo_device_interface::get_power_limit>::create(db, "data/powerLimit", dev),
        0);
    group.add_value(restorable_param(config_param<&lumo_device_interface::set_power_limit>::create(
                        db, [dev] { return dev->get_power_limit(); }, "config/powerLimit", dev)),
                    0);
    group.add_value(volatile_value<&lumo_device_interface::get_pump_laser_current>::create(
                        db, "data/pumpLaserCurrent", dev),
                    0);
    group.add_value(volatile_value<&lumo_device_interface::get_power_supply_voltage>::create(
                        db, "data/powerSupplyVoltage", dev),
                    0);
    group.add_value(
        const_value<std::string>::create(db, "data/fwVersion", device->get_fw_version()), 0);
    group.add_value(
        hysteresis_filtered_value<polled_volatile_value_impl<
            &lumo_device_interface::get_case_temperature>>::create(db, "data/caseTemperature", 1,
                                                                   0.2, dev),
        1);
    group.add_value(volatile_value<&lumo_device_interface::get_temperature_margin>::create(
                        db, "data/temperatureMargin", dev),
                    1);
    group.add_value(volatile_value<&lumo_device_interface::get_gain>::create(db, "data/gain", dev),
                    0);
    group.add_value(volatile_value<&lumo_device_interface::get_tilt>::create(db, "data/tilt", dev),
                    0);
    if (!bad_calibration.empty()) throw dh_error(-61, bad_calibration);
    group.add_value(const_value<float>::create(db, "data/boosterTx", booster_tx), 0);
    group.add_value(volatile_value<&lumo_device_interface::get_pin_Pump_Current_Alarm>::create(
                        db, "data/pin/alarm/pumpCurrent", dev),
                    0);
    group.add_value(volatile_value<&lumo_device_interface::get_pin_LOS_Alarm>::create(
                        db, "data/pin/alarm/los", dev),
                    0);
    reset_pin = restorable_param(config_param<&lumo_device_interface::set_pin_RESET_L>::create(
        db,
        [weak = std::weak_ptr(self), dev] {
            const bool held = dev->get_pin_RESET_L();
            if (const auto handler = weak.lock()) handler->module_held_ = held;
            return held;
        },
        "config/pin/reset", dev));
    // Released through its parameter, the reset pin restarts the module with
    // its power-on settings, and nothing is written back (command/hwReset
    // does that): the module's parameters no longer say what it holds. They
    // are withdrawn, so that reads answer null and the next write of any
    // value reaches the module.
    reset_pin->on_written([weak = std::weak_ptr(self)](const bool& held) {
        const auto handler = weak.lock();
        if (!handler || !handler->module_held_.exchange(held) || held) return;
        unsigned int forgotten = 0;
        for (const auto& param : handler->restorables)
            if (param.uses_serial_line && param.withdraw()) ++forgotten;
        MSG_LOG(msg_log::info, "lumo_device_handler")
            << "Reset pin released: the module restarts with its power-on settings; "
               "configuration parameters forgotten: "
            << forgotten << msg_log::getCodeTrace(__FILE__, __LINE__);
    });
    group.add_value(reset_pin, 0);
    const auto shutdown =
        restorable_param(config_param<&lumo_device_interface::set_pin_Shutdown_Input>::create(
            db, [dev] { return dev->get_pin_Shutdown_Input(); }, "config/pin/shutdown", dev));
    // config/enable sets the shutdown pin too, inverted: each parameter takes
    // what the other wrote, so that neither compares a write with a stale
    // level (and a shutdown asked for after an enable is not taken as done).
    enable->on_written([other = std::weak_ptr(shutdown)](const bool& on) {
        if (const auto p = other.lock()) p->assume(!on);
    });
    shutdown->on_written([other = std::weak_ptr(enable)](const bool& high) {
        if (const auto p = other.lock()) p->assume(!high);
    });
    group.add_value(shutdown, 0);
    group.add_value(
        restorable_param(config_param<&lumo_device_interface::set_pin_Eye_safe_Input>::create(
            db, [dev] { return dev->get_pin_Eye_safe_Input(); }, "config/pin/eyesafe", dev)),
        0);
    group.add_value(
        volatile_value<&lumo_device_interface::get_pin_RESET_L>::create(db, "data/pin/reset", dev),
        0);
    group.add_value(volatile_value<&lumo_device_interface::get_pin_Shutdown_Input>::create(
                        db, "data/pin/shutdown", dev),
                    0);
    group.add_value(volatile_value<&lumo_device_interface::get_pin_Eye_safe_Input>::create(
                        db, "data/pin/eyesafe", dev),
                    0);

    try {
        update_alarms();
    } catch (const std::exception& e) {
        MSG_LOG(msg_log::error, "start")
            << "update_alarms() threw: " << e.what() << msg_log::getCodeTrace(__FILE__, __LINE__);
    }
    config_status->set_value(true);
    alarm_task = std::async(std::launch::async, [this] { alarm_task_main(); });
}

bool lumo_device_handler::get_pin_LOS_Alarm() {
    return device->get_pin_LOS_Alarm();
}

std::string lumo_device_handler::get_dhStatus() {
    return "up";
}

bool lumo_device_handler::get_alarm_los_enabled() {
    return alarm_los_enabled.load();
}

void lumo_device_handler::set_alarm_los_enabled(bool value) {
    alarm_los_enabled.store(value);
}

void lumo_device_handler::update_alarms() {
    // Each severity is set once, to its final value: setting the report's
    // value first and the pin's or the switch's after would publish a
    // raise and a clear in every update in which they disagree.
    const bool los_enabled = alarm_los_enabled.load();
    std::optional<unsigned int> los;
    std::exception_ptr pin_failure;
    if (!los_enabled) {
        los = 0u;
    } else {
        try {
            los = get_pin_LOS_Alarm() ? 1u : 0u;
        } catch (...) {
            pin_failure = std::current_exception();  // LOS takes the report's value
        }
    }
    // What the pin and the switch decide is set before the module is asked
    // for its report: the LOS pin is a device of its own, and the report an
    // exchange on the serial line, which takes a give-up while the module is
    // silent.
    const auto decided = [&](const std::string& code) {
        return (code == "LOS" && los) || (code == "LOP" && !los_enabled);
    };
    for (const auto& [code, node] : alarms)
        if (decided(code)) node->set_value(code == "LOS" ? *los : 0u);
    // Without a report the other severities keep their values. While the
    // line is known not to answer the report is not asked for, so that the
    // pin is read again within the period: the value group's polls and the
    // clients' requests try the line meanwhile.
    if (!device->serial_line_answering())
        throw dh_error(-5, "update_alarms: the module's serial line is not answering");
    const std::set<std::string> active = device->get_active_alarms();
    for (const auto& [code, node] : alarms)
        if (!decided(code)) node->set_value(active.count(code) != 0 ? 1u : 0u);
    if (pin_failure) std::rethrow_exception(pin_failure);
}

void lumo_device_handler::follow_reset_pin() noexcept {
    try {
        const bool held = device->get_pin_RESET_L();
        module_held_ = held;
        reset_pin->assume(held);
    } catch (...) {
        reset_pin->withdraw();  // its level is not known
    }
}

bool lumo_device_handler::pause_unless_stopping(std::chrono::milliseconds pause) {
    std::unique_lock lock(stop_mutex);
    return !stop_wake.wait_for(lock, pause, [this] { return stopping; });
}

bool lumo_device_handler::perform_hw_reset(const bool& reset) {
    bool pulsed = false;
    try {
        pulsed = device->perform_hw_reset(reset);
    } catch (...) {
        if (reset) follow_reset_pin();  // an edge failed: the pin may be held
        throw;
    }
    if (!pulsed) return pulsed;
    // The pulse ends with the pin released, whatever config/pin/reset said:
    // a write of its old value must reach the pin again.
    follow_reset_pin();
    const bool answering = wait_for_module();
    unsigned int lost = 0;
    for (const auto& param : restorables) {
        if (param.on_pins) continue;  // the reset left them as they were
        if (param.uses_serial_line && !answering) {
            if (!param.withdraw()) continue;
            ++lost;
            MSG_LOG(msg_log::error, "lumo_device_handler")
                << "No answer from the module after the reset: configuration parameter not "
                   "written back, value forgotten, path = "
                << param.path << msg_log::getCodeTrace(__FILE__, __LINE__);
        } else if (!param.restore()) {
            ++lost;
        }
    }
    restore_failures_ += lost;
    MSG_LOG(msg_log::info, "lumo_device_handler")
        << "Hardware reset done; configuration parameters not written back: " << lost
        << msg_log::getCodeTrace(__FILE__, __LINE__);
    return pulsed;
}

bool lumo_device_handler::wait_for_module() {
    const auto stopped = [] {
        MSG_LOG(msg_log::info, "lumo_device_handler")
            << "Handler stopping: the wait for the module after the reset ends"
            << msg_log::getCodeTrace(__FILE__, __LINE__);
        return false;
    };
    if (!pause_unless_stopping(reset_wait.start_up)) return stopped();
    for (unsigned int probe = 1; probe <= reset_wait.probes; ++probe) {
        std::string cause;
        try {
            // What start() tells the module first; its restart may have undone
            // it, and an echoing module fails this once and is quiet after.
            device->set_echo(false);
            return true;
        } catch (const std::exception& e) {
            cause = e.what();
        } catch (...) {
            cause = "unknown error";
        }
        MSG_LOG(msg_log::warning, "lumo_device_handler")
            << "Module not answering after the reset, probe " << probe << " of "
            << reset_wait.probes << ": " << cause << msg_log::getCodeTrace(__FILE__, __LINE__);
        if (probe < reset_wait.probes && !pause_unless_stopping(reset_wait.between_probes))
            return stopped();
    }
    return false;
}

void lumo_device_handler::alarm_task_main() {
    dh::name_this_thread("lumo-alarms");
    while (pause_unless_stopping(alarm_period)) {
        try {
            update_alarms();
        } catch (...) {
            // A failed update changes nothing; the next one tries again.
        }
    }
}
