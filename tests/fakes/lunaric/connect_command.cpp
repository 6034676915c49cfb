/*
 * Plays the `connect` commands from scenario settings and local files, with no network access. A
 * handler parses its options first, so a usage error ends it before anything else happens, then
 * applies the scenario's delays and failures, then does its work and reports on stdout as JSON.
 * Sign-in and sign-out share the credentials file, and the listings answer from one fixture
 * document. Linking and unlinking edit the project's YAML as lines of text and use the parsed form
 * only for lookups. The family built at the end ties these handlers to their command words and
 * declares the settings they read.
 */
#include "connect_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "io.hpp"
#include "project_yaml.hpp"

namespace fake_lunaric {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Usage errors put nothing on stdout and exit with 2, as dispatch() does for an unknown command;
// failure() is for errors found once the options are accepted.
int usage(const std::string& message) {
  write_all(2, "error: " + message + "\n");
  return 2;
}

// A failure as the CLI reports one with --output json: an "error" event on
// stdout and the text on stderr.
int failure(const std::string& message, int code = 1) {
  // dump() without an indent gives one line and escapes line breaks inside the message, so the
  // event cannot spill onto a second line.
  write_all(1, Json{{"event", "error"}, {"message", message}}.dump() + "\n");
  write_all(2, "Error: " + message + "\n");
  return code;
}

void event(const Json& line) { write_all(1, line.dump() + "\n"); }

// Options of one command: each takes a value and is given at most once; a
// value that looks like an option is missing, as the real parser sees it.
struct Options {
  // Keyed by the option as typed, dashes included, such as "--org" or "-r".
  std::map<std::string, std::string> values;
  std::optional<std::string> error;  // a usage error, already worded

  // Null when the option was not given. The pointer leads into `values`, so it holds only while
  // this object lives; handlers dereference it unchecked for options they passed as required.
  const std::string* get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Reads the arguments as option and value pairs and stops at the first mistake, so `error` must be
// tested before the values are used. `--org a --output json` gives two entries. Names in
// `required` must also be in `known`, or no command line could satisfy them.
Options parse_options(const Args& rest, const std::set<std::string>& known, const std::set<std::string>& required) {
  Options o;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (!known.count(a)) {
      o.error = "unexpected argument '" + a + "' found";
      return o;
    }
    // With `--org --output json` this reports --org as lacking a value instead of storing
    // "--output" for it.
    if (i + 1 >= rest.size() || rest[i + 1].starts_with("-")) {
      o.error = "a value is required for '" + a + "' but none was supplied";
      return o;
    }
    // emplace() refuses a key that is already there, which is how a repeat is noticed. The ++i
    // takes the value, so the loop's own step lands on the next option.
    if (!o.values.emplace(a, rest[++i]).second) {
      o.error = "the argument '" + a + "' cannot be used multiple times";
      return o;
    }
  }
  // The set is sorted, so only the first missing name in that order is reported: `connect init`
  // without arguments names --org.
  for (const auto& r : required)
    if (!o.values.count(r)) {
      o.error = "the following required arguments were not provided: " + r;
      return o;
    }
  if (const std::string* output = o.get("--output"); output && *output != "json")
    o.error = "this command needs --output json";
  return o;
}

// The CLI's credentials file: $XDG_CONFIG_HOME (when absolute) or
// $HOME/.config, then lunaric-connect/credentials.json.
fs::path credentials_path() {
  // The empty check must come before front(), which is undefined on an empty string. With HOME
  // unset the base becomes /.config.
  auto xdg = env("XDG_CONFIG_HOME");
  fs::path base = xdg && !xdg->empty() && xdg->front() == '/' ? fs::path(*xdg)
                                                              : fs::path(env("HOME").value_or("/")) / ".config";
  return base / "lunaric-connect" / "credentials.json";
}

// Nullopt means the file could not be opened; an empty file gives an empty string. Binary mode
// keeps the bytes as they are.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the credentials file: a fresh temporary beside it, created 0600,
// written, synced and renamed over it. The directory is made 0700.
std::optional<std::string> write_credentials(const fs::path& path, const Json& document) {
  // Gives nullopt on success, else the reason as text for the caller to report.
  std::error_code ec;
  const fs::path dir = path.parent_path();
  // Only a directory created here gets mode 0700; one that already exists keeps its own.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
    ::chmod(dir.c_str(), 0700);
  }
  // The temporary sits in the same directory because rename() cannot cross file systems, and the
  // pid keeps two processes from sharing a name.
  const fs::path tmp = dir / (".credentials.json.tmp-" + std::to_string(::getpid()));
  // The mode counts only when open() creates the file. O_EXCL makes an existing name an error, so
  // the tokens never go into a file with wider permissions.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + tmp.string() + ": " + std::strerror(errno);
  write_all(fd, document.dump(2) + "\n");
  // Synced before the rename, so that after a crash the final name does not lead to contents that
  // never reached the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Copied before unlink(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "cannot replace " + path.string() + ": " + why;
  }
  return std::nullopt;
}

// The file's document when it is a JSON object, else an empty one.
Json credentials_document(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return Json::object();
  // The false turns off exceptions: malformed text gives a discarded value, which is not an
  // object, so a damaged file counts as having no profiles.
  Json doc = Json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : Json::object();
}

// Announces the URL before any waiting, so a test can read it while the command still blocks. The
// waits then run in a fixed order (file, hang, delay), and only after them does the command fail
// or store the profile.
int login(const Args& rest, const Settings& settings) {
  const Options o = parse_options(rest, {"--output"}, {"--output"});
  if (o.error) return usage(*o.error);
  if (auto text = settings.text("connect.login.stdout")) write_all(1, decode_escapes(*text));
  if (auto text = settings.text("connect.login.stderr")) write_all(2, decode_escapes(*text));
  event({{"event", "login_url"},
         {"url", settings.text("connect.login.url").value_or("https://connect.lunaric.example/device?code=FAKE-1234")}});
  event({{"event", "info"}, {"message", "Waiting for the sign-in in the browser"}});

  if (auto file = settings.text("connect.login.wait-file")) {
    const fs::path wait_for(*file);
    // A test that ends without creating the file takes its directory with
    // it: then the wait ends too, so no stand-in outlives its test.
    while (!fs::exists(wait_for)) {
      if (!fs::exists(wait_for.parent_path())) return 1;
      pause_ms(5);
    }
  }
  // Bounded at 300 seconds, after which the command exits with 1 and stores nothing.
  if (settings.flag("connect.login.hang")) {
    pause_ms(300'000);
    return 1;
  }
  pause_ms(settings.number("connect.login.delay.ms", 0));
  // `connect.login.exit` is read only when `connect.login.fail` is set; alone it changes nothing.
  // A failure here leaves the credentials file untouched.
  if (auto message = settings.text("connect.login.fail"))
    return failure(*message, static_cast<int>(settings.number("connect.login.exit", 1)));

  const std::string name = settings.text("connect.login.profile").value_or("default");
  const std::string email = settings.text("connect.login.email").value_or("dev@example.com");
  const fs::path path = credentials_path();
  // Starts from the existing document so that other profiles and further members survive a new
  // sign-in.
  Json doc = credentials_document(path);
  // A `profiles` member of another type, such as a string, is replaced, because indexing it by
  // name below would throw.
  if (!doc.contains("profiles") || !doc["profiles"].is_object()) doc["profiles"] = Json::object();
  // The pid and the time in the access token make sign-ins from different processes or seconds
  // distinguishable. Without an organisation the member is written as null, not left out.
  Json profile = {
      {"api_url", settings.text("connect.login.api-url").value_or("https://api.connect.lunaric.example")},
      {"user", {{"email", email}, {"name", settings.text("connect.login.name").value_or("Dev User")}}},
      {"organization_id", settings.flag("connect.login.no-org")
                              ? Json(nullptr)
                              : Json(settings.text("connect.login.org").value_or("org_fake_1"))},
      {"access_token", "fake-access-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr))},
      {"refresh_token", "fake-refresh-" + std::to_string(::getpid())},
      {"expires_at", "2099-01-01T00:00:00Z"},
  };
  doc["profiles"][name] = profile;
  // logout() reads this name to know which profile to remove.
  doc["default_profile"] = name;
  if (auto why = write_credentials(path, doc)) return failure(*why);
  // Sent only after the file is in place, so whoever sees "complete" can read the new profile at
  // once.
  event({{"event", "complete"}, {"profile", name}, {"email", email}});
  return 0;
}

int logout(const Args& rest, const Settings& settings) {
  const Options o = parse_options(rest, {"--output"}, {"--output"});
  if (o.error) return usage(*o.error);
  pause_ms(settings.number("connect.logout.delay.ms", 0));
  // Ends before the file is looked at, so a failed sign-out leaves the user signed in.
  if (const auto code = settings.number("connect.logout.exit", 0); code != 0) {
    write_all(2, "Error: sign-out failed\n");
    return static_cast<int>(code);
  }
  const fs::path path = credentials_path();
  // Having no credentials file is a success with an "info" event, not an error.
  if (!fs::exists(path)) {
    event({{"event", "info"}, {"message", "Not signed in"}});
    return 0;
  }
  // A damaged file is read as an empty document here and written back as {}.
  Json doc = credentials_document(path);
  // Stays null when no default is named; the event below then carries a null profile and no
  // profile is erased. Erasing a name that is not there does nothing.
  const Json active = doc.contains("default_profile") ? doc["default_profile"] : Json();
  if (active.is_string() && doc.contains("profiles") && doc["profiles"].is_object())
    doc["profiles"].erase(active.get<std::string>());
  if (auto why = write_credentials(path, doc)) return failure(*why);
  event({{"event", "logged_out"}, {"profile", active}});
  return 0;
}

// The directory the listings answer from: the scenario's fixture file, or
// one organisation (without a role), one project, two cohorts and two
// runtimes (the second without a display version).
Json fixture(const Settings& settings) {
  // An unreadable or malformed fixture is a mistake in the test, so it throws UsageError instead
  // of printing an error event that could pass for the command's own answer.
  if (auto file = settings.text("connect.fixture")) {
    auto text = read_file(*file);
    if (!text) throw UsageError("cannot read the connect fixture " + *file);
    Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) throw UsageError("the connect fixture " + *file + " is not a JSON object");
    return doc;
  }
  return {
      {"organizations", {{{"id", "org_fake_1"}, {"name", "Fake Org"}}}},
      {"projects", {{{"id", "prj_fake_1"}, {"name", "Fake Project"}}}},
      {"cohorts", {{{"id", "coh_fake_beta"}, {"name", "Beta"}}, {{"id", "coh_fake_prod"}, {"name", "Production"}}}},
      {"runtimes",
       {{{"id", "rt_fake_1"}, {"version", "1.0.0"}, {"display_version", "1.0.0 (build 1)"}, {"status", "ready"}},
        {{"id", "rt_fake_2"}, {"version", "1.1.0"}, {"status", "processing"}}}},
  };
}

// False when the fixture's list of `member` is an array in which no object
// has the id `id`.
bool listed(const Json& fixture, const char* member, const std::string& id) {
  // A fixture that leaves a list out accepts any id for it: one holding only "cohorts" answers for
  // every --org and --project.
  if (!fixture.contains(member) || !fixture[member].is_array()) return true;
  // The contains() test has to come first, since [] on a const object is undefined for a missing
  // key. Entries that are not objects or have no id are passed over.
  for (const auto& item : fixture[member])
    if (item.is_object() && item.contains("id") && item["id"] == id) return true;
  return false;
}

// Shared by the four listings. `member` names the list to print, and the two flags say which ids
// the command takes.
int list(const Args& rest, const Settings& settings, const char* member, bool org, bool project) {
  std::set<std::string> known = {"--output"};
  if (org) known.insert("--org");
  if (project) known.insert("--project");
  // The same set is passed twice: whatever a listing accepts it also requires.
  const Options o = parse_options(rest, known, known);
  if (o.error) return usage(*o.error);
  pause_ms(settings.number("connect.list.delay.ms", 0));
  const Json data = fixture(settings);
  // The organisation is checked before the project, so with both unknown only the organisation is
  // reported.
  if (org && !listed(data, "organizations", *o.get("--org")))
    return failure("organization '" + *o.get("--org") + "' not found");
  if (project && !listed(data, "projects", *o.get("--project")))
    return failure("project '" + *o.get("--project") + "' not found");
  Json reply = Json::object();
  // The ids are only checked, not used as a filter, so the whole list is printed. When the fixture
  // lacks it the reply is {}.
  if (data.contains(member)) reply[member] = data[member];
  write_all(1, reply.dump(2) + "\n");
  return 0;
}

// The lines of a text, and whether it ended with a line feed.
struct Lines {
  std::vector<std::string> lines;
  bool final_newline = false;
};

// "a\nb" gives a and b with final_newline false, "a\n" gives a with true, and an empty text gives
// no lines with false. A carriage return stays at the end of its line.
Lines split_lines(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.lines.push_back(text.substr(start));
      return out;
    }
    out.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Reached only when the text was empty or its last byte was a line feed; an unfinished last line
  // returned above.
  out.final_newline = !text.empty();
  return out;
}

// Counting \r makes an empty line of a CRLF file blank too.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Removes the top-level `connect:` block (its line and the indented lines
// after it) and gives where it stood, or the end when there was none.
std::size_t remove_connect_block(std::vector<std::string>& lines) {
  // Only the first match at column 0 is taken, so an indented `connect:` under another key is left
  // alone.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("connect:")) continue;
    std::size_t last = i;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (blank(lines[j])) continue;
      if (lines[j].front() != ' ') break;
      last = j;
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(last + 1));
    return i;
  }
  return lines.size();
}

// Makes a double-quoted YAML scalar: a"b becomes "a\"b". Line breaks are not escaped, which is why
// init() refuses them beforehand.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Ends any non-empty result with a line feed, even if the source had none: a and b give "a\nb\n",
// and no lines give an empty text.
std::string joined(const Lines& l) {
  std::string out;
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += l.lines[i];
  }
  if (!l.lines.empty()) out += '\n';
  return out;
}

// The settings `connect.<command>.delay.ms`, `.exit`, `.output` and
// `.stderr` applied before the command's work: a non-zero exit code prints
// the texts and ends the command, touching nothing. Nullopt: go on.
std::optional<int> shaped_failure(const std::string& command, const Settings& settings) {
  // The delay applies to successful runs as well. With exit code 0 the `.output` text is left for
  // the caller, which prints it in place of its closing event.
  pause_ms(settings.number("connect." + command + ".delay.ms", 0));
  const auto code = settings.number("connect." + command + ".exit", 0);
  if (code == 0) return std::nullopt;
  if (auto text = settings.text("connect." + command + ".output")) write_all(1, decode_escapes(*text));
  if (auto text = settings.text("connect." + command + ".stderr")) write_all(2, decode_escapes(*text));
  return static_cast<int>(code);
}

// The project file of -C, parsed; a failure is reported the CLI's way.
struct Project {
  // The raw text is what gets edited and written back; `yaml` only answers questions about it.
  std::string text;
  Json yaml;
};

// On nullopt the failure has already been printed and `code` holds the exit code, so the caller
// just returns it. On success `code` is not touched.
std::optional<Project> read_project(const std::string& file, int& code) {
  auto text = read_file(file);
  if (!text) {
    code = failure("cannot read " + file);
    return std::nullopt;
  }
  try {
    return Project{*text, parse_yaml(*text)};
  } catch (const YamlError& e) {
    code = failure(file + ": " + e.what());
    return std::nullopt;
  }
}

// A project without `runtimes` accepts any name. A mapping is searched by key and an array by
// element; any other kind of value holds no runtime.
bool has_runtime(const Json& yaml, const std::string& runtime) {
  if (!yaml.contains("runtimes")) return true;
  const Json& r = yaml["runtimes"];
  if (r.is_object()) return r.contains(runtime);
  if (r.is_array())
    for (const auto& name : r)
      if (name == runtime) return true;
  return false;
}

// All checks come before the write, so a refused link leaves the project file as it was.
int init(const Args& rest, const Settings& settings) {
  const Options o = parse_options(rest, {"--org", "--project", "-r", "-C", "--output", "--cohort"},
                                  {"--org", "--project", "-r", "-C", "--output"});
  if (o.error) return usage(*o.error);
  if (auto code = shaped_failure("init", settings)) return *code;
  // These refer into `o`, which lives to the end of the function; each is in the required set, so
  // get() cannot give null.
  const std::string &org = *o.get("--org"), &project = *o.get("--project"), &runtime = *o.get("-r"),
                    &file = *o.get("-C");
  int code = 0;
  auto p = read_project(file, code);
  if (!p) return code;
  if (!has_runtime(p->yaml, runtime)) return failure("runtime '" + runtime + "' is not defined in " + file);
  if (org.find('\n') != std::string::npos || project.find('\n') != std::string::npos)
    return failure("identifiers cannot hold line breaks");

  event({{"event", "info"}, {"message", "Linking runtime " + runtime + " to " + org + "/" + project}});
  Lines l = split_lines(p->text);
  // The new block goes back where the old one stood, or at the end when there was none, and the
  // other lines keep their order and comments.
  const std::size_t at = remove_connect_block(l.lines);
  l.lines.insert(l.lines.begin() + static_cast<std::ptrdiff_t>(at),
                 {"connect:", "  org: " + quoted(org), "  project: " + quoted(project)});
  write_file_whole(file, joined(l));
  // Replaces only the closing event: the "info" event is already out and the file already written.
  if (auto text = settings.text("connect.init.output")) {
    write_all(1, decode_escapes(*text));
  } else {
    Json done = {{"event", "linked"}, {"org", org}, {"project", project}, {"runtime", runtime}};
    if (const std::string* cohort = o.get("--cohort")) done["cohort"] = *cohort;
    event(done);
  }
  return 0;
}

int clean(const Args& rest, const Settings& settings) {
  const Options o = parse_options(rest, {"-r", "-C", "--output"}, {"-r", "-C", "--output"});
  if (o.error) return usage(*o.error);
  if (auto code = shaped_failure("clean", settings)) return *code;
  const std::string &runtime = *o.get("-r"), &file = *o.get("-C");
  int code = 0;
  auto p = read_project(file, code);
  if (!p) return code;
  if (!has_runtime(p->yaml, runtime)) return failure("runtime '" + runtime + "' is not defined in " + file);
  Lines l = split_lines(p->text);
  // Without a block nothing is removed, and the command still rewrites the file and succeeds.
  remove_connect_block(l.lines);
  write_file_whole(file, joined(l));
  if (auto text = settings.text("connect.clean.output"))
    write_all(1, decode_escapes(*text));
  else
    event({{"event", "unlinked"}, {"runtime", runtime}});
  return 0;
}

}  // namespace

// A key newly read by a handler above needs an entry in `settings` here, with the kind that
// matches how it is read.
Family connect_family() {
  using K = SettingKind;
  Family f;
  f.commands = {
      {{"connect", "auth", "login"}, login},
      {{"connect", "auth", "logout"}, logout},
      {{"connect", "orgs", "list"}, [](const Args& r, const Settings& s) { return list(r, s, "organizations", false, false); }},
      {{"connect", "projects", "list"}, [](const Args& r, const Settings& s) { return list(r, s, "projects", true, false); }},
      {{"connect", "cohorts", "list"}, [](const Args& r, const Settings& s) { return list(r, s, "cohorts", true, true); }},
      {{"connect", "runtimes", "list"}, [](const Args& r, const Settings& s) { return list(r, s, "runtimes", true, true); }},
      {{"connect", "init"}, init},
      {{"connect", "clean"}, clean},
  };
  f.settings = {
      {"connect.login.url", K::Text},       {"connect.login.stdout", K::Text},   {"connect.login.stderr", K::Text},
      {"connect.login.wait-file", K::Text}, {"connect.login.hang", K::Flag},     {"connect.login.delay.ms", K::Number},
      {"connect.login.fail", K::Text},      {"connect.login.exit", K::Number},   {"connect.login.profile", K::Text},
      {"connect.login.email", K::Text},     {"connect.login.name", K::Text},     {"connect.login.org", K::Text},
      {"connect.login.no-org", K::Flag},    {"connect.login.api-url", K::Text},  {"connect.logout.exit", K::Number},
      {"connect.logout.delay.ms", K::Number}, {"connect.fixture", K::Text},      {"connect.list.delay.ms", K::Number},
  };
  // Both commands go through shaped_failure(), which builds these same key names from the command
  // word.
  for (const char* command : {"init", "clean"}) {
    const std::string base = std::string("connect.") + command;
    f.settings.push_back({base + ".exit", K::Number});
    f.settings.push_back({base + ".output", K::Text});
    f.settings.push_back({base + ".stderr", K::Text});
    f.settings.push_back({base + ".delay.ms", K::Number});
  }
  return f;
}

}  // namespace fake_lunaric
