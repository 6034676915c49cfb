#include "core/services/desktop_state/desktop_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/foundation/base/file.hpp"
#include "core/foundation/json/object_writer.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"

namespace core::desktop_state {

namespace {

[[noreturn]] void fail(int err) { throw Error(os_error_text(err)); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a delayed write error).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Writes `text` to `file` (created or truncated) and flushes it to the disk
// before closing it.
void write_flushed(const std::filesystem::path& file, std::string_view text) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail(errno);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail(errno);
  if (fd.close() != 0) fail(errno);
}

}  // namespace

void DesktopState::mark_onboarded(std::optional<std::string_view> account) {
  first_run_completed = true;
  if (account && std::find(onboarded_accounts.begin(), onboarded_accounts.end(), *account) == onboarded_accounts.end())
    onboarded_accounts.emplace_back(*account);
}

void DesktopState::reset_onboarded(std::optional<std::string_view> account) {
  first_run_completed = false;
  if (account)
    std::erase(onboarded_accounts, *account);
  else
    onboarded_accounts.clear();
}

void DesktopState::record_completion(std::optional<std::string_view> account, bool vm_present) {
  mark_onboarded(account);
  onboarded_without_vm = !vm_present;
}

bool DesktopState::first_run_satisfied(std::optional<std::string_view> account, bool vm_present) const {
  const bool registered =
      account ? std::find(onboarded_accounts.begin(), onboarded_accounts.end(), *account) != onboarded_accounts.end()
              : first_run_completed;
  if (!registered) return false;
  return vm_present || onboarded_without_vm;
}

DesktopState load(const std::filesystem::path& path) {
  try {
    auto text = file::read_file(path, file::kSettingsFileMax);
    if (!text) return {};
    return json::read<DesktopState>(json::parse(*text));
  } catch (const std::exception&) {
    // A missing, unreadable or invalid file counts as never written.
    return {};
  }
}

void save(const std::filesystem::path& path, const DesktopState& state) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) fail(ec.value());
  }
  const std::string text = json::pretty(nlohmann::ordered_json(state));
  auto temporary = path;
  temporary.replace_extension("json.tmp");
  // The directory is opened first: its entry for the renamed file is flushed
  // last, once the rename has happened.
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail(errno);
  // A crash right after a rename of unflushed data can leave an empty file
  // behind, so the content reaches the disk before its name does.
  write_flushed(temporary, text);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
  // Some file systems cannot flush a directory (EINVAL): nothing more to do.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) fail(errno);
}

void to_json(nlohmann::ordered_json& j, PermissionStatus status) {
  j = json::enum_name(status, kPermissionStatusNames);
}
void to_json(nlohmann::json& j, PermissionStatus status) { j = json::enum_name(status, kPermissionStatusNames); }

void to_json(nlohmann::ordered_json& j, const DesktopState& state) {
  json::ObjectWriter(j)
      .member("onboarding_dismissed", state.onboarding_dismissed)
      .member("last_update_check_at", state.last_update_check_at, time::to_rfc3339)
      .member("first_run_completed", state.first_run_completed)
      .member("onboarded_accounts", state.onboarded_accounts)
      .member("onboarded_without_vm", state.onboarded_without_vm)
      .member("permissions", state.permissions);
}

void to_json(nlohmann::json& j, const DesktopState& state) { j = nlohmann::json(nlohmann::ordered_json(state)); }

}  // namespace core::desktop_state

namespace core::json {

desktop_state::DesktopState Reader<desktop_state::DesktopState>::read(const nlohmann::json& v) {
  using desktop_state::PermissionStatus;
  const ObjectReader r(v, "struct DesktopState");
  return desktop_state::DesktopState{
      .onboarding_dismissed = r.optional<bool>("onboarding_dismissed").value_or(false),
      .last_update_check_at = r.required<std::optional<time::UtcTime>>("last_update_check_at"),
      .first_run_completed = r.optional<bool>("first_run_completed").value_or(false),
      .onboarded_accounts =
          r.optional<std::vector<std::string>>("onboarded_accounts").value_or(std::vector<std::string>{}),
      .onboarded_without_vm = r.optional<bool>("onboarded_without_vm").value_or(false),
      .permissions = r.optional<std::map<std::string, PermissionStatus>>("permissions")
                         .value_or(std::map<std::string, PermissionStatus>{}),
  };
}

}  // namespace core::json
