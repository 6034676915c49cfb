// The VM's /var image: grown in place with a restart, or reset by the CLI.
#include "core/vm/vm/supervisor.hpp"
#include "services/settings/commands.hpp"
#include "vm/vm/app_state.hpp"

namespace app::settings {

core::rt::Task<nlohmann::ordered_json> vm_grow_var_disk(commands::Call call) {
  auto vm = call.state<vm::VmAppState>("state")->supervisor;
  const auto target = call.args.required<std::uint32_t>("targetGib");
  co_await vm->grow_var_disk(target);  // a VmError's text reaches the page
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> vm_reset_var(commands::Call call) {
  auto vm = call.state<vm::VmAppState>("state")->supervisor;
  co_await vm->reset_var();
  co_return nullptr;
}

}  // namespace app::settings
