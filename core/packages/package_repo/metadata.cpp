#include "core/packages/package_repo/metadata.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"

namespace core::package_repo {

namespace {

// ---- The SAX driver shared by both readers ----

// The name every entity other than the five predefined ones is answered
// with: a byte no XML 1.0 document can hold, literally or as a character
// reference, so an attribute value that kept such a reference (libxml2
// writes it back as "&" name ";") is recognised by it.
constexpr char kPlaceholderByte = '\x01';
constexpr xmlChar kPlaceholderName[] = {static_cast<xmlChar>(kPlaceholderByte), 0};

// No DTD loaded or validated, no substitution, no network, no relaxed limits.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

constexpr std::size_t kChunk = std::size_t{256} << 10;

std::string_view view(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }

// A start tag's attributes as libxml2's SAX2 gives them: five pointers each
// (local name, prefix, namespace, value, value end), the defaulted ones (from
// a DTD's attribute list declarations) last and not read.
class Attributes {
 public:
  Attributes(const xmlChar** a, int given) : a_(a), given_(given) {}

  // The value of the attribute written `name` (without a prefix), unless it
  // still holds an entity reference.
  std::optional<std::string> get(std::string_view name) const {
    for (int i = 0; i < given_; ++i) {
      const xmlChar** at = a_ + 5 * i;
      if (at[1] != nullptr || view(at[0]) != name) continue;
      const std::string_view value(reinterpret_cast<const char*>(at[3]), static_cast<std::size_t>(at[4] - at[3]));
      if (value.find('&') == std::string_view::npos) return std::string(value);
      if (value.find(kPlaceholderByte) != std::string_view::npos) return std::nullopt;
      // Without substitution libxml2 keeps an ampersand (from "&amp;" or
      // "&#38;") as "&#38;"; no other reference is left in the value.
      std::string out;
      out.reserve(value.size());
      for (std::size_t at_byte = 0; at_byte < value.size();) {
        if (value.compare(at_byte, 5, "&#38;") == 0) {
          out += '&';
          at_byte += 5;
        } else {
          out += value[at_byte++];
        }
      }
      return out;
    }
    return std::nullopt;
  }

 private:
  const xmlChar** a_;
  int given_;
};

// Hands libxml2's events on to a reader as the readers see them: start,
// self-closing and end tags by their names as written, text, references
// inside text. `Reader` has start(name, Attributes), empty(name, Attributes),
// end(name), text(bytes) and done() (true: stop reading).
template <class Reader>
class SaxDriver {
 public:
  explicit SaxDriver(Reader& reader) : reader_(reader) {
    placeholder_.type = XML_ENTITY_DECL;
    placeholder_.name = kPlaceholderName;
    placeholder_.etype = XML_INTERNAL_GENERAL_ENTITY;
    placeholder_.content = empty_;
  }
  // A declaration of an entity hands the placeholder (what getEntity finds
  // for every name) the declaration's raw value to keep.
  ~SaxDriver() { xmlFree(placeholder_.orig); }
  SaxDriver(const SaxDriver&) = delete;
  SaxDriver& operator=(const SaxDriver&) = delete;

  // Throws MetadataError "{context}: {reader's text}" when the document is
  // not well-formed before the reader is done.
  void run(std::string_view bytes, std::string_view context);

 private:
  static SaxDriver& self(void* user) { return *static_cast<SaxDriver*>(user); }

  std::string_view qualified(const xmlChar* local, const xmlChar* prefix) {
    if (!prefix) return view(local);
    name_.assign(view(prefix));
    name_ += ':';
    name_ += view(local);
    return name_;
  }

  static void on_start(void* user, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int, const xmlChar**,
                       int count, int defaulted, const xmlChar** attributes) {
    auto& d = self(user);
    const Attributes attrs(attributes, count - defaulted);
    const std::string_view name = d.qualified(local, prefix);
    // libxml2 reports a start tag with the input still at its end: "/>"
    // for a self-closing tag, whose end event follows at once.
    const xmlChar* at = d.ctxt_->input->cur;
    if (at[0] == '/' && at[1] == '>') {
      d.skip_end_ = true;
      d.reader_.empty(name, attrs);
    } else {
      d.reader_.start(name, attrs);
    }
    d.stop_when_done();
  }

  static void on_end(void* user, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
    auto& d = self(user);
    if (d.skip_end_) {
      d.skip_end_ = false;
      return;
    }
    d.reader_.end(d.qualified(local, prefix));
    d.stop_when_done();
  }

  static void on_text(void* user, const xmlChar* text, int length) {
    self(user).reader_.text(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
  }

  static void on_reference(void* user, const xmlChar* name) {
    if (auto text = resolve_general_ref(view(name))) self(user).reader_.text(*text);
  }

  static void on_cdata(void*, const xmlChar*, int) {}

  static xmlEntityPtr on_entity(void* user, const xmlChar* name) {
    if (xmlEntityPtr predefined = xmlGetPredefinedEntity(name)) return predefined;
    return &self(user).placeholder_;
  }

  static xmlParserInputPtr on_resolve(void*, const xmlChar*, const xmlChar*) { return nullptr; }

  static void on_error(void* user, xmlErrorPtr e) {
    auto& d = self(user);
    if (!e || e->level != XML_ERR_FATAL || !d.error_.empty()) return;
    std::string_view message = e->message ? std::string_view(e->message) : std::string_view("unknown error");
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
    d.error_ = fmt::format("{} at line {}, column {}", text::utf8_lossy(message), e->line, e->int2);
  }

  void stop_when_done() {
    if (reader_.done() && !stopped_) {
      stopped_ = true;
      xmlStopParser(ctxt_);
    }
  }

  Reader& reader_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  xmlEntity placeholder_{};
  xmlChar empty_[1] = {0};  // the placeholder's content
  std::string name_;
  std::string error_;
  bool skip_end_ = false;
  bool stopped_ = false;
};

// Refuses every external entity or DTD that one of these readers' parses
// asks for; other users of libxml2 in the process keep the loader they had.
// A parse of these readers is told by its context's private pointer, which
// libxml2 hands on to the contexts it makes for entities.
xmlExternalEntityLoader previous_loader = nullptr;
constexpr char kReaderTag = 0;

xmlParserInputPtr refusing_loader(const char* url, const char* id, xmlParserCtxtPtr ctxt);

// Set once, before the first parse: libxml2's global state and the loader.
void init_libxml_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    previous_loader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(refusing_loader);
  });
}

xmlParserInputPtr refusing_loader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  if (ctxt != nullptr && ctxt->_private == &kReaderTag) return nullptr;
  return previous_loader ? previous_loader(url, id, ctxt) : nullptr;
}

// The parser keeps a document's declared entities in a document of its own
// making (myDoc), which freeing the context leaves behind.
struct CtxtDeleter {
  void operator()(xmlParserCtxtPtr c) const {
    if (c->myDoc != nullptr) {
      xmlFreeDoc(c->myDoc);
      c->myDoc = nullptr;
    }
    xmlFreeParserCtxt(c);
  }
};

template <class Reader>
void SaxDriver<Reader>::run(std::string_view bytes, std::string_view context) {
  init_libxml_once();
  // Only the callbacks named here: no default SAX2 handler, so nothing
  // declared in a DTD is kept and no external subset is fetched.
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  sax.ignorableWhitespace = on_text;
  sax.cdataBlock = on_cdata;
  sax.reference = on_reference;
  sax.getEntity = on_entity;
  sax.resolveEntity = on_resolve;
  sax.serror = on_error;

  // The first bytes go with the creation, for the encoding's detection.
  const std::size_t head = std::min<std::size_t>(bytes.size(), 4);
  std::unique_ptr<xmlParserCtxt, CtxtDeleter> ctxt(
      xmlCreatePushParserCtxt(&sax, this, bytes.data(), static_cast<int>(head), nullptr));
  if (!ctxt) throw MetadataError(fmt::format("{}: out of memory", context));
  ctxt_ = ctxt.get();
  ctxt_->_private = const_cast<char*>(&kReaderTag);
  xmlCtxtUseOptions(ctxt_, kParseOptions);

  std::size_t at = head;
  while (at < bytes.size() && !stopped_ && error_.empty()) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    xmlParseChunk(ctxt_, bytes.data() + at, static_cast<int>(n), 0);
    at += n;
  }
  if (!stopped_ && error_.empty()) xmlParseChunk(ctxt_, nullptr, 0, 1);
  if (stopped_) return;
  if (!error_.empty() || !ctxt_->wellFormed) {
    if (error_.empty()) {
      const xmlError* last = xmlCtxtGetLastError(ctxt_);
      error_ = last && last->message ? text::utf8_lossy(text::trim_white_space(last->message)) : "not well-formed";
    }
    throw MetadataError(fmt::format("{}: {}", context, error_));
  }
}

// ---- Small readers of values ----

// An unsigned 64-bit decimal number with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// ---- The repository index ----

class RepomdReader {
 public:
  void start(std::string_view name, const Attributes& a) {
    if (name == "data") {
      if (a.get("type") == "primary") in_primary_ = true;
    } else if (name == "checksum" && in_primary_) {
      buffer_.clear();
      in_checksum_ = true;
    }
  }
  void empty(std::string_view name, const Attributes& a) {
    if (name != "location" || !in_primary_) return;
    if (auto href = a.get("href")) location_ = std::move(*href);
  }
  void end(std::string_view name) {
    if (name == "checksum") {
      if (in_primary_ && !checksum_) checksum_ = trimmed(buffer_);
      in_checksum_ = false;
    } else if (name == "data" && in_primary_) {
      if (!checksum_) {
        if (std::string t = trimmed(buffer_); !t.empty()) checksum_ = std::move(t);
      }
      if (checksum_ && location_)
        done_ = true;
      else
        in_primary_ = false;
    }
  }
  void text(std::string_view t) {
    if (in_checksum_) buffer_ += t;
  }
  bool done() const { return done_; }

  PrimaryLocation result() {
    if (!location_) throw MetadataError("repomd.xml has no <data type=\"primary\"><location>");
    return {std::move(*location_), checksum_.value_or(std::string())};
  }

 private:
  bool in_primary_ = false;
  bool in_checksum_ = false;
  bool done_ = false;
  std::string buffer_;
  std::optional<std::string> location_;
  std::optional<std::string> checksum_;
};

// ---- The primary metadata ----

class PrimaryReader {
 public:
  void start(std::string_view name, const Attributes& a) {
    if (!in_package_) {
      if (name == "package" && a.get("type") == "rpm") {
        current_ = ParsedPackage{};
        in_package_ = true;
        format_depth_ = 0;
        target_ = false;
        buffer_.clear();
      }
      return;
    }
    if (format_depth_ > 0) {
      ++format_depth_;
      return;
    }
    if (name == "format") {
      format_depth_ = 1;
      return;
    }
    buffer_.clear();
    if (is_text_field(name)) target_ = true;
  }

  void empty(std::string_view name, const Attributes& a) {
    if (!in_package_ || format_depth_ > 0) return;
    if (name == "version") {
      if (auto v = a.get("epoch")) current_.epoch = std::move(*v);
      if (auto v = a.get("ver")) current_.version = std::move(*v);
      if (auto v = a.get("rel")) current_.release = std::move(*v);
    } else if (name == "size") {
      if (auto v = a.get("package"))
        current_.size_package = parse_u64(*v);
      if (auto v = a.get("installed"))
        current_.size_installed = parse_u64(*v);
    }
  }

  void end(std::string_view name) {
    if (!in_package_) return;
    if (format_depth_ > 0) {
      --format_depth_;
      return;
    }
    if (name == "name") {
      current_.name = trimmed(buffer_);
    } else if (name == "arch") {
      current_.arch = trimmed(buffer_);
    } else if (name == "summary") {
      current_.summary = trimmed(buffer_);
    } else if (name == "description") {
      current_.description = trimmed(buffer_);
    } else if (name == "url") {
      if (std::string t = trimmed(buffer_); !t.empty()) current_.url = std::move(t);
    } else if (name == "packager") {
      if (std::string t = trimmed(buffer_); !t.empty()) current_.packager = std::move(t);
    }
    buffer_.clear();
    target_ = false;
    if (name == "package") {
      if (!current_.name.empty()) {
        if (packages_.size() == kMaxFeedPackages) too_many_ = true;
        else packages_.push_back(std::move(current_));
      }
      in_package_ = false;
    }
  }

  void text(std::string_view t) {
    if (in_package_ && format_depth_ == 0 && target_) buffer_ += t;
  }
  // A feed that lists more packages than any real one is not read further.
  bool done() const { return too_many_; }
  bool too_many() const { return too_many_; }

  std::vector<ParsedPackage> result() { return std::move(packages_); }

 private:
  static bool is_text_field(std::string_view name) {
    return name == "name" || name == "arch" || name == "summary" || name == "description" || name == "url" ||
           name == "packager";
  }

  bool in_package_ = false;
  ParsedPackage current_;
  long format_depth_ = 0;
  bool target_ = false;
  std::string buffer_;
  std::vector<ParsedPackage> packages_;
  bool too_many_ = false;
};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// XML 1.0's Char production.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FeedPackage& p) {
  j = nlohmann::ordered_json{{"name", p.name},         {"version", p.version}, {"release", p.release},
                             {"arch", p.arch},         {"summary", p.summary}, {"repo", p.repo},
                             {"display_version", p.display_version}};
}

void to_json(nlohmann::ordered_json& j, const PackageDetail& p) {
  j = nlohmann::ordered_json{{"name", p.name},
                             {"version", p.version},
                             {"release", p.release},
                             {"arch", p.arch},
                             {"summary", p.summary},
                             {"repo", p.repo},
                             {"display_version", p.display_version},
                             {"description", p.description}};
  if (p.url) j["url"] = *p.url;
  if (p.packager) j["packager"] = *p.packager;
  if (p.license) j["license"] = *p.license;
  if (p.size_installed) j["size_installed"] = *p.size_installed;
  if (p.size_package) j["size_package"] = *p.size_package;
}

std::string ParsedPackage::display_version() const {
  if (epoch.empty() || epoch == "0") return fmt::format("{}-{}", version, release);
  return fmt::format("{}:{}-{}", epoch, version, release);
}

FeedPackage ParsedPackage::to_feed(std::string_view repo) const {
  return FeedPackage{.name = name,
                     .version = version,
                     .release = release,
                     .arch = arch,
                     .summary = summary,
                     .repo = std::string(repo),
                     .display_version = display_version()};
}

PackageDetail ParsedPackage::to_detail(std::string_view repo) const {
  return PackageDetail{.name = name,
                       .version = version,
                       .release = release,
                       .arch = arch,
                       .summary = summary,
                       .repo = std::string(repo),
                       .display_version = display_version(),
                       .description = description,
                       .url = url,
                       .packager = packager,
                       .license = license,
                       .size_installed = size_installed,
                       .size_package = size_package};
}

PrimaryLocation parse_repomd(std::string_view bytes) {
  RepomdReader reader;
  SaxDriver<RepomdReader>(reader).run(bytes, "repomd.xml parse");
  return reader.result();
}

std::vector<ParsedPackage> parse_primary(std::string_view bytes) {
  PrimaryReader reader;
  SaxDriver<PrimaryReader>(reader).run(bytes, "primary.xml parse");
  if (reader.too_many()) throw MetadataError(fmt::format("primary.xml lists more than {} packages", kMaxFeedPackages));
  return reader.result();
}

std::optional<std::string> resolve_general_ref(std::string_view name) {
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (!name.starts_with('#') || name.size() < 2) return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.front() == 'x') {
    digits.remove_prefix(1);
    base = 16;
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || !is_xml_char(code)) return std::nullopt;
  std::string out;
  append_utf8(out, static_cast<char32_t>(code));
  return out;
}

}  // namespace core::package_repo
