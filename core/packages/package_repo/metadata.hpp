// The readers of a package feed's RPM repository metadata: the repository
// index (`repodata/repomd.xml`), which says where the primary metadata lies
// and its checksum, and the primary metadata, one ParsedPackage per binary
// package; with the package record's two projections, the list row
// FeedPackage and the detail PackageDetail.
//
//   auto [href, checksum] = package_repo::parse_repomd(index_bytes);  // MetadataError
//   std::vector<ParsedPackage> all = package_repo::parse_primary(xml);
//   FeedPackage row = all[0].to_feed("base");
//
// Both readers make one forward pass over the bytes with libxml2's push
// parser and its SAX callbacks; no tree is built and only the fields read
// are copied out. Element and attribute names are compared as written,
// prefix included. A self-closing tag is its own kind of event: `version`,
// `size` and `location` are read only in that form. CDATA sections,
// comments, processing instructions and document types are passed over.
// Attribute values come normalised with the five predefined entities and
// character references resolved; a value that still holds a reference to
// any other entity counts as absent. In text, character references and the
// five predefined entities give their characters and every other entity
// gives nothing (resolve_general_ref).
//
// Outside input is read safely: no DTD is loaded or validated, no external
// entity is ever opened (entities are never substituted, the network is
// off, and an entity loader refuses every load these readers' parses ask
// for), declared entities are not expanded, and libxml2's own limits on
// names, nesting and entity expansion stay in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"

namespace core::package_repo {

// A document that could not be read; what() is the text the page sees.
class MetadataError : public core::Error {
 public:
  using core::Error::Error;
};

// One row of a target's package list.
struct FeedPackage {
  std::string name;
  std::string version;
  std::string release;
  std::string arch;
  std::string summary;
  std::string repo;
  std::string display_version;

  bool operator==(const FeedPackage&) const = default;
};

// One package's full record.
struct PackageDetail {
  std::string name;
  std::string version;
  std::string release;
  std::string arch;
  std::string summary;
  std::string repo;
  std::string display_version;
  std::string description;
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> packager = std::nullopt;
  std::optional<std::string> license = std::nullopt;
  std::optional<std::uint64_t> size_installed = std::nullopt;
  std::optional<std::uint64_t> size_package = std::nullopt;

  bool operator==(const PackageDetail&) const = default;
};

// The JSON forms the pages get: members in declaration order, absent ones
// left out (never null).
void to_json(nlohmann::ordered_json& j, const FeedPackage& p);
void to_json(nlohmann::ordered_json& j, const PackageDetail& p);

// One package of the primary metadata.
struct ParsedPackage {
  std::string name;         // the `name` element's text, trimmed
  std::string epoch;        // the `version` element's attributes, untrimmed
  std::string version;      //   `ver`
  std::string release;      //   `rel`
  std::string arch;         // element texts, trimmed
  std::string summary;
  std::string description;
  std::optional<std::string> url;       // trimmed, only when not empty
  std::optional<std::string> packager;  // trimmed, only when not empty
  std::optional<std::string> license;   // never filled: the `format` block is skipped
  std::optional<std::uint64_t> size_installed;  // the `size` element's `installed`
  std::optional<std::uint64_t> size_package;    //   and `package`

  // "{version}-{release}", or "{epoch}:{version}-{release}" when the epoch is
  // neither empty nor exactly "0" ("00" is shown).
  std::string display_version() const;
  FeedPackage to_feed(std::string_view repo) const;
  PackageDetail to_detail(std::string_view repo) const;

  bool operator==(const ParsedPackage&) const = default;
};

// Where the repository index puts the primary metadata.
struct PrimaryLocation {
  std::string href;
  std::string checksum;  // trimmed; empty when the index gives none

  bool operator==(const PrimaryLocation&) const = default;
};

// The primary metadata's place: of the `data type="primary"` entries, the
// first `checksum` text and the latest self-closing `location`'s `href`,
// taken as soon as an entry ends with both known (the rest of the document
// is not read), else at the end of the document (the checksum then possibly
// empty). Throws
// MetadataError "repomd.xml parse: {reader's text}" for XML that cannot be
// read, and "repomd.xml has no <data type=\"primary\"><location>" when no
// location was found.
PrimaryLocation parse_repomd(std::string_view bytes);

// The most packages one feed's primary.xml may list (feeds hold tens of
// thousands at most); it bounds what one repository makes the program hold.
inline constexpr std::size_t kMaxFeedPackages = 100000;

// Every `package type="rpm"` with a non-blank name, in document order; a
// package still open at the end is dropped. Throws MetadataError
// "primary.xml parse: {reader's text}" for XML that cannot be read and
// "primary.xml lists more than 100000 packages" past kMaxFeedPackages
// (nothing parsed is kept).
std::vector<ParsedPackage> parse_primary(std::string_view bytes);

// What a reference met inside text stands for, by its name as written
// between "&" and ";": "#65" and "#x41" their character (nothing for a
// number that is not a Unicode scalar value or not allowed in XML), the five
// predefined entities their characters, any other name nothing.
std::optional<std::string> resolve_general_ref(std::string_view name);

}  // namespace core::package_repo
