/*
 * Turns minisign key and signature texts into fixed-size arrays and checks Ed25519 signatures with
 * libsodium. Parsing splits the text into lines, decodes the base64 ones and slices them by
 * offset: two bytes of algorithm, eight of key id, then the key or signature. Verification
 * compares key ids, then checks the file's signature, then the one that covers the trusted
 * comment. A failed step throws Error, so a normal return is the sign of success.
 */
#include "vorel/plugins/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/base64.hpp"

namespace vorel::updater::minisign {

namespace {

// Hasher holds the libsodium state in a plain buffer of this size, which keeps sodium.h out of the
// header. With a state of another size the build stops here; otherwise the casts below could run
// past the buffer.
static_assert(sizeof(crypto_generichash_state) == 384);

// The static is initialised once, even with several threads calling. sodium_init returns 1 when
// the library was already initialised, so only a negative result is a failure, and it is thrown
// again on later calls.
void sodium_ready() {
  static const int rc = sodium_init();
  if (rc < 0) throw Error("libsodium cannot be initialised");
}

// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into the text and are valid only as long as it is. "a\r\nb\n" gives "a"
  // and "b": a final line end adds no empty line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // The last line has no line end. Without this break, nl + 1 would wrap to 0 and the loop would
    // not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space belongs to the prefix, because what follows it is signed byte for byte.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // The bytes are printed last to first: 01 02 03 04 05 06 07 08 becomes 0807060504030201. The
  // width of two keeps leading zeros, so the text has 16 digits.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

PublicKey PublicKey::parse(std::string_view text) {
  auto fail = [](std::string_view why) { return Error(fmt::format("not a minisign public key: {}", why)); };
  std::optional<std::string_view> key_line;
  for (auto line : lines_of(text)) {
    // Comments and blank lines are skipped wherever they stand, which is why a bare key line
    // parses too.
    if (line.starts_with(kUntrusted) || trim(line).empty()) continue;
    if (key_line) throw fail("more than one key line");
    key_line = trim(line);
  }
  if (!key_line) throw fail("no key line");
  auto bytes = core::decode_base64(*key_line);
  if (!bytes) throw fail("the key line is not base64");
  // 2 bytes of algorithm, 8 of id and 32 of key make 42. The copies below rely on this check to
  // stay within the decoded bytes.
  if (bytes->size() != 42) throw fail(fmt::format("the key is {} bytes long, not 42", bytes->size()));
  if (bytes->compare(0, 2, "Ed") != 0) throw fail("the key is not an Ed25519 key");
  PublicKey k;
  std::memcpy(k.id.data(), bytes->data() + 2, 8);
  std::memcpy(k.key.data(), bytes->data() + 10, 32);
  return k;
}

PublicKey PublicKey::from_base64(std::string_view text) {
  // There are two layers of base64: this one wraps the whole key file, and parse() decodes the key
  // line inside it.
  auto decoded = core::decode_base64(trim(text));
  if (!decoded) throw Error("the public key is not base64");
  return parse(*decoded);
}

Signature Signature::parse(std::string_view text) {
  auto fail = [](std::string_view why) { return Error(fmt::format("not a minisign signature: {}", why)); };
  auto lines = lines_of(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  // Only blank lines at the end have been dropped; one in the middle still counts and leads to
  // this error.
  if (lines.size() != 4) throw fail(fmt::format("{} lines, not 4", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) throw fail("the first line is not an untrusted comment");
  auto sig = core::decode_base64(trim(lines[1]));
  if (!sig) throw fail("the signature line is not base64");
  // 2 + 8 + 64 bytes.
  if (sig->size() != 74) throw fail(fmt::format("the signature is {} bytes long, not 74", sig->size()));
  if (!lines[2].starts_with(kTrusted)) throw fail("the third line is not a trusted comment");
  auto global = core::decode_base64(trim(lines[3]));
  // Short-circuiting keeps size() from being called on an empty result.
  if (!global || global->size() != 64) throw fail("the trusted comment's signature is not 64 bytes of base64");
  Signature s;
  // The two kinds differ only in the case of the second letter.
  if (sig->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (sig->compare(0, 2, "Ed") == 0)
    s.prehashed = false;
  else
    throw fail("unknown signature algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // Copied without trimming, since trailing spaces are part of the signed message. Only a "\r" at
  // the line end is gone already.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

namespace {

void check_key_id(const PublicKey& key, const Signature& sig) {
  if (key.id != sig.key_id)
    throw Error(fmt::format("signed with key {}, expected key {}", key_id_text(sig.key_id), key_id_text(key.id)));
}

void check_global(const PublicKey& key, const Signature& sig) {
  // The message is the 64 raw signature bytes followed by the comment, so "timestamp:1" makes 75
  // bytes. This ties the comment to one signature. The length is passed because the signature may
  // contain zero bytes.
  std::string message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0)
    throw Error("the trusted comment's signature does not verify");
}

}  // namespace

Hasher::Hasher() {
  sodium_ready();
  // No key and 64 bytes of output give plain BLAKE2b-512. finish() has to ask for the same length.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Hasher::update(std::string_view piece) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::array<std::uint8_t, 64> Hasher::finish() {
  std::array<std::uint8_t, 64> out{};
  // This ends the state, so another file needs a new Hasher.
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
  return out;
}

void verify_prehashed(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& digest) {
  sodium_ready();
  check_key_id(key, sig);
  // A legacy signature covers the bytes of the file, which cannot be had from a digest.
  if (!sig.prehashed) throw Error("a legacy signature needs the whole file");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    throw Error("the signature does not match the file");
  check_global(key, sig);
}

void verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  sodium_ready();
  if (sig.prehashed) {
    Hasher h;
    h.update(data);
    // The key id is compared inside this call, so for this kind a wrong key is reported only after
    // the data has been hashed.
    verify_prehashed(key, sig, h.finish());
    return;
  }
  check_key_id(key, sig);
  if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), key.key.data()) != 0)
    throw Error("the signature does not match the file");
  check_global(key, sig);
}

}  // namespace vorel::updater::minisign
