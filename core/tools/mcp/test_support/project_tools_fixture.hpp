// The tests of the project, file, target and profile tools: the shared tool
// fixture with the stand-in CLI recording its runs. Header only, for the
// test program.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "core/tools/mcp/test_support/tool_fixture.hpp"

namespace core::mcp::testing {

class ProjectToolsFixture : public ToolTest {
 protected:
  ProjectToolsFixture() { cli_.set("record", (home_ / "runs.jsonl").string()); }

  // The stand-in's runs so far: {args, cwd, pid, ...}.
  std::vector<Json> cli_runs() const {
    std::vector<Json> out;
    std::ifstream in(home_ / "runs.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = Json::parse(line, nullptr, false); v.is_object()) out.push_back(v);
    return out;
  }
};

}  // namespace core::mcp::testing
