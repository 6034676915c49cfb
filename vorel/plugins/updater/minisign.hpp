// minisign signatures, as the updater checks its downloads: a public key
// file ("untrusted comment: ..." then the key line) and a signature file
// (untrusted comment, signature line, "trusted comment: ...", the global
// signature over the signature and the trusted comment). Both the prehashed
// kind ("ED": Ed25519 over the BLAKE2b-512 of the file, minisign's default)
// and the legacy kind ("Ed": Ed25519 over the file itself, `minisign -l`)
// are accepted.
//
//   auto key = minisign::PublicKey::parse(key_file_text);          // minisign::Error
//   auto sig = minisign::Signature::parse(signature_file_text);    // minisign::Error
//   minisign::verify(key, sig, bytes);                             // minisign::Error
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/base/error.hpp"

namespace vorel::updater::minisign {

class Error : public core::Error {
 public:
  using core::Error::Error;
};

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};

  // From the text of a public key file, or its key line alone. Fails with
  // "not a minisign public key: {why}".
  static PublicKey parse(std::string_view text);
  // From base64 of the key file's text (the form the configuration holds).
  // Fails with "the public key is not base64" or as parse().
  static PublicKey from_base64(std::string_view text);
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // From the text of a signature file. Fails with "not a minisign signature:
  // {why}".
  static Signature parse(std::string_view text);
};

// Checks `sig` over the bytes of `data` against `key`, in this order: the
// key id ("signed with key {id}, expected key {id}"), the signature ("the
// signature does not match the file"), the trusted comment's global
// signature ("the trusted comment's signature does not verify"). The
// prehashed kind is checked through an incremental hash (`Hasher`).
void verify(const PublicKey& key, const Signature& sig, std::string_view data);

// The prehashed check over bytes that arrive in pieces.
class Hasher {
 public:
  Hasher();
  void update(std::string_view piece);
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

// The same checks as verify(), for a prehashed signature, given the BLAKE2b-512
// of the file.
void verify_prehashed(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& digest);

}  // namespace vorel::updater::minisign
