// How the application's tasks reach the pages: one callback that sends a
// named event with its JSON payload.
//
//   Emit emit = emitter_of(app);        // to every window of the application
//   emit_quietly(emit, "vm-metrics", payload);
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorel/app/app.hpp"

namespace app::bridges {

// Sends one named event with its JSON payload to the pages.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// An Emit to every window of `app`; a failure to emit is dropped.
Emit emitter_of(vorel::App app);

// Calls `emit`; a failure is dropped and the caller goes on.
void emit_quietly(const Emit& emit, std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace app::bridges
