#include "version_command.hpp"

#include "io.hpp"

namespace fake_lunaric {

namespace {

int print_version(const Args&) {
  std::string output;
  if (auto raw = env("FAKE_LUNARIC_VERSION_OUTPUT"))
    output = decode_escapes(*raw);
  else
    output = "lunaric " + env("FAKE_LUNARIC_VERSION").value_or("0.40.0") + "\n";
  bool to_stderr = env("FAKE_LUNARIC_VERSION_STDERR").value_or("") == "1";
  write_all(to_stderr ? 2 : 1, output);
  auto code = env("FAKE_LUNARIC_VERSION_EXIT");
  return code ? static_cast<int>(parse_number(*code, "FAKE_LUNARIC_VERSION_EXIT")) : 0;
}

}  // namespace

std::vector<Command> version_commands() {
  return {
      {{"--version"}, print_version},
      {{"-V"}, print_version},
  };
}

}  // namespace fake_lunaric
