/*
 * Gives a VM state its label for the user and its JSON form. Both visit the variant with one
 * lambda per alternative, joined by Overloaded, so an alternative added without a lambda does not
 * compile. The label and the JSON kind are separate texts: Paused is labelled "Hibernated" but
 * written as "paused".
 */
#include "core/foundation/models/vm_state.hpp"

namespace core::models {

namespace {

// Inherits from the given lambdas and brings their call operators into one overload set, from
// which std::visit picks by the type held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas in `Overloaded{...}`.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The return type is spelled out on each lambda because std::visit needs them all to agree; the
// literals alone would give const char* beside the string of the Error case.
std::string VmState::display_label() const {
  return std::visit(Overloaded{
                        [](const Stopped&) -> std::string { return "Stopped"; },
                        [](const Starting&) -> std::string { return "Starting\u2026"; },
                        [](const Running&) -> std::string { return "Running"; },
                        [](const Paused&) -> std::string { return "Hibernated"; },
                        [](const Stopping&) -> std::string { return "Stopping\u2026"; },
                        [](const Error& e) -> std::string { return "Error \u2014 " + e.message; },
                    },
                    value);
}

// The double braces matter: a list holding one key and value pair makes an object, while single
// braces would make the array ["kind","stopped"].
void to_json(nlohmann::ordered_json& j, const VmState& state) {
  j = std::visit(Overloaded{
                     [](const VmState::Stopped&) { return nlohmann::ordered_json{{"kind", "stopped"}}; },
                     [](const VmState::Starting&) { return nlohmann::ordered_json{{"kind", "starting"}}; },
                     [](const VmState::Running& r) {
                       return nlohmann::ordered_json{
                           {"kind", "running"}, {"pid", r.pid}, {"started_at", time::to_rfc3339(r.started_at)}};
                     },
                     [](const VmState::Paused& p) {
                       return nlohmann::ordered_json{
                           {"kind", "paused"}, {"pid", p.pid}, {"started_at", time::to_rfc3339(p.started_at)}};
                     },
                     [](const VmState::Stopping&) { return nlohmann::ordered_json{{"kind", "stopping"}}; },
                     [](const VmState::Error& e) {
                       return nlohmann::ordered_json{{"kind", "error"}, {"message", e.message}};
                     },
                 },
                 state.value);
}

void to_json(nlohmann::json& j, const VmState& state) { j = nlohmann::json(nlohmann::ordered_json(state)); }

}  // namespace core::models
