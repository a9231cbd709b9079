// Everything a device handler needs from the framework and the platform: the
// node kinds, conversions and errors, the node database, value groups, the
// API object and logging.
#pragma once

#include "common/dh_error.hh"
#include "framework/config_param.hh"
#include "framework/json_conversion.hh"
#include "framework/polled_values.hh"
#include "framework/status_values.hh"
#include "framework/value_nodes.hh"
#include "platform/dh_api/device_handler_api.hh"
#include "platform/dh_api/dh_db.hh"
#include "platform/dh_api/value_group.hh"
#include "platform/msg_log/msg_log.hh"
