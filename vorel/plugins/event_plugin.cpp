// "event": the pages' listeners and the events they send themselves.
#include <fmt/format.h>

#include "vorel/app/app_core.hpp"
#include "vorel/plugins/args.hpp"
#include "vorel/plugins/plugin.hpp"

namespace vorel {

namespace {

using namespace plugin_args;

std::string checked_event_name(const nlohmann::json& args, std::string_view command) {
  auto name = required_string(args, "event", command);
  if (!is_valid_event_name(name))
    throw InvalidArgs("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return name;
}

nlohmann::json payload_of(const nlohmann::json& args) {
  if (args.is_object()) {
    auto it = args.find("payload");
    if (it != args.end()) return *it;
  }
  return nullptr;
}

// A target is a window label, or an object that carries one.
std::string target_label(const nlohmann::json& args) {
  auto& target = required_value(args, "target", "emit_to");
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object() && target.contains("label") && target["label"].is_string())
    return target["label"].get<std::string>();
  throw InvalidArgs("invalid args `target` for command `emit_to`: expected a window label");
}

class EventPlugin : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  bool handle(PluginInvocation& call) override {
    auto& hub = call.app.core()->events;
    const auto& label = call.window.label();
    if (call.command == "listen") {
      auto event = checked_event_name(call.args, "listen");
      auto id = required_u64(call.args, "handler", "listen");
      // A late listener of a retained event is owed its history: the next
      // drain hands it over (the page registered its handler before asking).
      if (hub.listen(label, event, id)) call.app.core()->schedule_flush();
      call.resolver.resolve(id);
    } else if (call.command == "unlisten") {
      auto event = checked_event_name(call.args, "unlisten");
      auto id = required_u64(call.args, "eventId", "unlisten");
      hub.unlisten(label, event, id);
      call.resolver.resolve(nullptr);
    } else if (call.command == "emit") {
      auto event = checked_event_name(call.args, "emit");
      call.app.emit(event, payload_of(call.args));
      call.resolver.resolve(nullptr);
    } else if (call.command == "emit_to") {
      auto target = target_label(call.args);
      auto event = checked_event_name(call.args, "emit_to");
      call.app.emit_to(target, event, payload_of(call.args));
      call.resolver.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> event_plugin() { return std::make_shared<EventPlugin>(); }

}  // namespace vorel
