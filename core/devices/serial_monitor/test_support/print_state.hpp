// SerialState in test failure messages, e.g. {"kind":"error","message":"..."}.
#pragma once

#include <ostream>

#include "core/devices/serial_monitor/serial_monitor.hpp"

namespace core::serial_monitor {

inline void PrintTo(const SerialState& state, std::ostream* os) { *os << nlohmann::ordered_json(state).dump(); }

}  // namespace core::serial_monitor
