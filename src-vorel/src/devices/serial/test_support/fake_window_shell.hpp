// The pop-out windows as plain data, for tests: `create` records a window
// (or throws `refusal` when set), `destroy` removes it and runs its
// destruction callback as the real shell does. Header only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/serial/monitor_window.hpp"

namespace app::serial::fakes {

class FakeWindowShell : public WindowShell {
 public:
  void exclusive(std::function<void()> step) override {
    std::lock_guard lock(mu_);
    step();
  }
  bool show_and_focus(const std::string& label) override {
    if (!windows_.count(label)) return false;
    shown_.push_back(label);
    return true;
  }
  void create(const vorel::WindowConfig& config, std::function<void()> on_destroyed) override {
    if (!refusal.empty()) throw std::runtime_error(refusal);
    created_.push_back(config);
    windows_[config.label] = std::move(on_destroyed);
  }

  // The user closes the window.
  void destroy(const std::string& label) {
    std::function<void()> gone;
    {
      std::lock_guard lock(mu_);
      gone = std::move(windows_.at(label));
      windows_.erase(label);
    }
    if (gone) gone();
  }
  std::vector<std::string> open_labels() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [label, hook] : windows_) out.push_back(label);
    return out;
  }
  std::vector<vorel::WindowConfig> created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

  std::string refusal;

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> windows_;
  std::vector<vorel::WindowConfig> created_;
  std::vector<std::string> shown_;
};

}  // namespace app::serial::fakes
