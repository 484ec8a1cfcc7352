// Minisign public keys and signatures on libsodium: parsing of the key and signature files and
// verification of a message, in the plain ("Ed") and the pre-hashed ("ED", BLAKE2b-512) forms,
// including the key id and the global signature over the trusted comment. Pure, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace orvanti::desktop::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64, with or without the trailing "=" padding; nothing else is skipped.
Expected<std::string> decode_base64(std::string_view text);

// The two-line key file ("untrusted comment: ..." and the key line); lines end with LF or CRLF,
// and the final line end may be missing.
Expected<MinisignPublicKey> parse_public_key_file(std::string_view text);
// The built-in form: the Base64 text of the key file.
Expected<MinisignPublicKey> parse_public_key_base64(std::string_view text);

// The four-line signature file.
Expected<MinisignSignature> parse_signature_file(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Succeeds only when the signature was made by `key` over `message` and its trusted comment is
// the one the signer signed.
Expected<std::monostate> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                         std::string_view message);

}  // namespace orvanti::desktop::update
