// Stands in for core/rt/child.cpp in the fuzz build: clang 14 cannot compile
// that file (a lambda there captures a structured binding), and the fuzz
// targets start no process. Every start fails as a failed fork would.
#include <cerrno>
#include <system_error>

#include "core/rt/child.hpp"

namespace core::rt {

struct Child::State {};

namespace {
[[noreturn]] void no_children() { throw std::system_error(ENOSYS, std::generic_category(), "no child processes in the fuzz build"); }
}  // namespace

Child Child::spawn(const ChildSpec&) { no_children(); }
Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;
pid_t Child::pid() const { return -1; }
UniqueFd Child::take_stdin() { return {}; }
UniqueFd Child::take_stdout() { return {}; }
UniqueFd Child::take_stderr() { return {}; }
Task<ExitStatus> Child::wait() {
  no_children();
  co_return ExitStatus{};
}
std::optional<ExitStatus> Child::try_wait() { return std::nullopt; }
ExitStatus Child::wait_blocking() { no_children(); }
int Child::signal_group(int) const { return ESRCH; }
int Child::signal(int) const { return ESRCH; }
void ignore_sigpipe() {}
std::optional<std::filesystem::path> find_on_path(const std::filesystem::path&, std::string_view,
                                                  const std::optional<std::filesystem::path>&) {
  return std::nullopt;
}

}  // namespace core::rt
