// The tests of the VM, navigation, chat, event and follow-up tools: the
// shared tool fixture with a VmSupervisor whose VM is stopped until a test
// starts it, and the cleanup that keeps a test's QEMU from outliving it.
// Header only, for the test program.
#pragma once

#include "core/tools/mcp/test_support/tool_fixture.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "support/vm_fixture.hpp"

namespace core::mcp::testing {

class ToolFixture : public ToolTest {
 protected:
  ToolFixture() { deps_.vm = vm::VmSupervisor::create(runner_, paths_); }

  void TearDown() override { pid_files_.kill_survivors(); }

  Json call(Handler handler, Json args) {
    auto answer = ToolTest::call(handler, std::move(args));
    pid_files_.remember();
    return answer;
  }

  vm::StatePaths paths_ = vm::StatePaths::default_for_home(home_.path());
  test_support::VmPidFiles pid_files_{paths_};
};

}  // namespace core::mcp::testing
