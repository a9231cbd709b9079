// The handler's two nodes, both on line 0 of the reset device.
#include "framework/value_nodes.hh"
#include "kesta-device-handler/kesta_device_handler.hh"

// Binds toggle_pin to command/reset and get_pin to data/reset with the line number fixed here, so
// a command supplies only the bool.
void kesta_device_handler::register_nodes() {
    // Taken before either node is created, so a handler without shared ownership throws with
    // nothing registered.
    const std::shared_ptr<kesta_device_handler> self = shared_from_this();

    auto reset_command = dh::api::command<&kesta_device_handler::toggle_pin>::create(
        reset_db, "command/reset", self, cn9130_reset_line_0);
    reset_group.add_value(reset_command, 0);

    auto reset_level = dh::api::volatile_value<&kesta_device_handler::get_pin>::create(
        reset_db, "data/reset", self, cn9130_reset_line_0);
    reset_group.add_value(reset_level, 0);
}
