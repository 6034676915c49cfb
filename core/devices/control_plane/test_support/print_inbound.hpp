// Agent messages in test failure messages, e.g.
// attached{loc=0x1a, vhci_port=3, sys_path=-, dev_paths=[/dev/ttyACM0]}.
#pragma once

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "core/devices/control_plane/control_plane.hpp"

namespace core::control_plane {

namespace print_detail {
// A present string is quoted and an absent one is a bare dash, so an empty string prints as "" and
// cannot be mistaken for a missing value.
inline std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }
inline std::string list(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }
// One overload per alternative of Inbound: std::visit does not compile if a new message type lacks
// one. Doubled braces in the formats print as single ones.
struct Text {
  std::string operator()(const Hello& m) const {
    return fmt::format("hello{{kver={}, agent_version={}}}", opt(m.kver), opt(m.agent_version));
  }
  std::string operator()(const Attached& m) const {
    // The location prints in hex, as on the wire, and the port in decimal.
    return fmt::format("attached{{loc=0x{:x}, vhci_port={}, sys_path={}, dev_paths={}}}", m.loc,
                       m.vhci_port ? std::to_string(*m.vhci_port) : "-", opt(m.sys_path), list(m.dev_paths));
  }
  std::string operator()(const Detached& m) const { return fmt::format("detached{{loc=0x{:x}}}", m.loc); }
  std::string operator()(const AttachError& m) const {
    return fmt::format("attach_error{{loc=0x{:x}, error=\"{}\"}}", m.loc, m.error);
  }
  std::string operator()(const ContainerVisible& m) const {
    return fmt::format("container_visible{{loc=0x{:x}, container_id={}, dev_paths={}}}", m.loc, opt(m.container_id),
                       list(m.dev_paths));
  }
  std::string operator()(const RequestTwiddle& m) const {
    return fmt::format("request_twiddle{{request_id={}, loc_hint={}}}", m.request_id, opt(m.loc_hint));
  }
};
}  // namespace print_detail

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Inbound.
inline void PrintTo(const Inbound& message, std::ostream* os) { *os << std::visit(print_detail::Text{}, message.value); }

}  // namespace core::control_plane
