/*
 * Turns the text a CLI run printed into a Project in three steps: cut out the first brace-balanced
 * object, parse it into a document that also notes repeated members, and read the known members by
 * name into a DTO. The reader checks each object for its type and for repeats before taking values
 * from it. Failures in the text reach the caller as ConfigReplyError. Only the last conversion,
 * from DTO to Project, looks at the file system.
 */
#include "core/projects/projects/config_reply.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/json/write.hpp"

namespace core::projects {

namespace {

// The objects of a reply, read by name against the document's noted
// repeats.
class ReplyReader {
 public:
  // Keeps a reference only, so the document must outlive the reader.
  explicit ReplyReader(const json::Document& doc) : doc_(doc) {}

  // Members are checked in the order written here, so a reply with several faults reports the
  // first one met.
  ProjectConfigDto top() const {
    const nlohmann::json& v = doc_.value;
    if (!v.is_object()) throw json::invalid_type(v, "struct ProjectConfigDto");
    // Repeats are looked up by the object's JSON pointer, "" being the root. A member newly read
    // below has to be added to this list too, or its repeats would pass unnoticed.
    doc_.refuse_repeated("", {"distro", "default_target", "supported_targets", "runtimes", "provision_profiles",
                              "connect"});
    json::ObjectReader r(v, "struct ProjectConfigDto");
    ProjectConfigDto dto;
    // Null is filtered out here because distro() refuses anything but an object; connect is
    // handled the same way.
    if (const auto* d = r.find("distro"); d && !d->is_null()) dto.distro = distro(*d, "/distro");
    // Required with an optional type still accepts an absent member, as the reply {} shows; a
    // plain string type, as for a runtime's name, does not.
    dto.default_target = r.required<std::optional<std::string>>("default_target");
    if (const auto* t = r.find("supported_targets")) dto.supported_targets = supported_targets(*t);
    // Null is passed on deliberately unfiltered: runtimes() refuses it as not being an array,
    // while supported_targets() above accepts it.
    if (const auto* rs = r.find("runtimes")) dto.runtimes = runtimes(*rs, "/runtimes");
    dto.provision_profiles = r.optional<std::vector<std::string>>("provision_profiles").value_or(
        std::vector<std::string>{});
    if (const auto* c = r.find("connect"); c && !c->is_null()) dto.connect = connect(*c, "/connect");
    return dto;
  }

 private:
  Distro distro(const nlohmann::json& v, std::string_view pointer) const {
    if (!v.is_object()) throw json::invalid_type(v, "struct DistroDto");
    doc_.refuse_repeated(pointer, {"release", "channel"});
    json::ObjectReader r(v);
    return Distro{
        .release = r.required<std::optional<std::string>>("release"),
        .channel = r.required<std::optional<std::string>>("channel"),
    };
  }

  ConnectMirror connect(const nlohmann::json& v, std::string_view pointer) const {
    if (!v.is_object()) throw json::invalid_type(v, "struct ConnectDto");
    doc_.refuse_repeated(pointer, {"org", "project"});
    json::ObjectReader r(v);
    return ConnectMirror{
        .org = r.required<std::optional<std::string>>("org"),
        .project = r.required<std::optional<std::string>>("project"),
    };
  }

  std::vector<Runtime> runtimes(const nlohmann::json& v, std::string_view pointer) const {
    if (!v.is_array()) throw json::invalid_type(v, "a sequence");
    std::vector<Runtime> out;
    out.reserve(v.size());
    // Each element gets its own pointer, so the second runtime is checked for repeats under
    // /runtimes/1 and an equal name in another runtime does not count.
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(runtime(v[i], json::pointer_to_index(pointer, i)));
    return out;
  }

  Runtime runtime(const nlohmann::json& v, std::string_view pointer) const {
    if (!v.is_object()) throw json::invalid_type(v, "struct RuntimeDto");
    doc_.refuse_repeated(pointer, {"name", "target", "target_board", "version", "signing_enabled"});
    json::ObjectReader r(v);
    return Runtime{
        .name = r.required<std::string>("name"),
        .target = r.required<std::optional<std::string>>("target"),
        .target_board = r.required<std::optional<std::string>>("target_board"),
        .version = r.required<std::optional<std::string>>("version"),
        .signing_enabled = r.optional<bool>("signing_enabled").value_or(false),
    };
  }

  static SupportedTargetsSpec supported_targets(const nlohmann::json& v) {
    SupportedTargetsSpec spec;
    if (v.is_null()) return spec;
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      // Only the bare string means all targets: "*" gives All, "qemu" gives a list of one, and
      // ["*"] goes through the array branch and stays a list holding that name.
      if (text == "*") {
        spec.value = SupportedTargetsSpec::All{};
      } else {
        spec.value = SupportedTargetsSpec::List{{text}};
      }
      return spec;
    }
    if (v.is_array()) {
      // Filled apart from the spec and moved in once all members have passed, so one bad member
      // refuses the whole reply instead of shortening the list.
      SupportedTargetsSpec::List list;
      list.targets.reserve(v.size());
      for (const auto& member : v) {
        if (!member.is_string())
          throw ConfigReplyError(
              fmt::format("supported_targets array member is not a string: {}", json::compact(member)));
        list.targets.push_back(member.get<std::string>());
      }
      spec.value = std::move(list);
      return spec;
    }
    throw ConfigReplyError(fmt::format("unexpected supported_targets shape: {}", json::compact(v)));
  }

  const json::Document& doc_;
};

}  // namespace

// Callable only on an rvalue because it moves the members out; the DTO should not be read
// afterwards.
Project ProjectConfigDto::into_project(const std::filesystem::path& directory) && {
  Project p;
  p.path = directory;
  p.name = project_name(directory);
  p.distro = std::move(distro);
  p.default_target = std::move(default_target);
  p.supported_targets = std::move(supported_targets);
  p.runtimes = std::move(runtimes);
  p.provision_profiles = std::move(provision_profiles);
  // Read from disk at this moment, not from the reply, so two conversions of equal replies can
  // differ.
  p.has_state = state_file_exists(directory);
  p.is_external = false;
  p.connect = std::move(connect);
  return p;
}

// One pass that tracks depth and string state. For the text log {"a":"}"} end it returns
// {"a":"}"}, as the brace inside the string is skipped. The result is a view into the text, which
// must outlive it.
std::optional<std::string_view> extract_first_json_object(std::string_view text) {
  const auto start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Starts on the opening brace itself, so depth is 1 before a closing brace can be met and the
  // unsigned count cannot wrap below zero.
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // An escape covers exactly one character: in "a\\" the second backslash clears the flag, so
      // the quote after it ends the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  // Reached when the output was cut off inside the object or inside a string that never ends.
  return std::nullopt;
}

ProjectConfigDto parse_config_reply(std::string_view object_text) {
  // Checked before parsing so that an oversized reply never becomes a tree; exactly 1048576 bytes
  // still pass.
  if (object_text.size() > kConfigReplyMax)
    throw ConfigReplyError(fmt::format("configuration reply of {} bytes is over the limit of {} bytes",
                                       object_text.size(), kConfigReplyMax));
  try {
    const json::Document doc = json::parse_document(object_text);
    // The DTO owns its strings, so it remains valid after the document is destroyed on return.
    return ReplyReader(doc).top();
  } catch (const json::Error& e) {
    // Gives callers a single exception type for a bad reply while keeping the JSON reader's text.
    throw ConfigReplyError(e.what());
  }
}

ProjectConfigDto read_config_output(std::string_view output) {
  auto object = extract_first_json_object(output);
  if (!object) throw ConfigReplyError("no JSON object in the output");
  return parse_config_reply(*object);
}

}  // namespace core::projects
