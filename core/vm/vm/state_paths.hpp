// The VM state directory (`.lunaric/vm` under the home directory) and the
// files the product CLI and QEMU leave in it. Only names paths; nothing here
// creates or writes a file.
#pragma once

#include <filesystem>

namespace core::vm {

class StatePaths {
 public:
  // home/.lunaric/vm
  static StatePaths default_for_home(const std::filesystem::path& home);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path pid_file() const { return root_ / "qemu.pid"; }
  std::filesystem::path qmp_socket() const { return root_ / "qmp.sock"; }
  std::filesystem::path qga_socket() const { return root_ / "qga.sock"; }
  std::filesystem::path control_socket() const { return root_ / "control.sock"; }
  std::filesystem::path ssh_key_file() const { return root_ / "ssh-key"; }
  std::filesystem::path ssh_port_file() const { return root_ / "ssh-port"; }
  std::filesystem::path artifact_dir_file() const { return root_ / "artifact-dir"; }
  std::filesystem::path var_disk() const { return root_ / "var.btrfs"; }
  std::filesystem::path install_manifest() const { return root_ / "install" / "manifest.json"; }

 private:
  explicit StatePaths(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace core::vm
