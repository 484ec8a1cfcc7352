// Minisign formats and verification.
#include "desktop_shell/update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace orvanti::desktop::update {
namespace {

// Only the start of a line is matched against these prefixes, and the trusted one is cut off
// before the comment is kept.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init runs at most once across threads; decode_base64 and verify_minisign both call this
// before using libsodium.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only when no source of randomness exists; verification needs none.
    if (sodium_init() < 0) return;
  });
}

// Splits at LF, dropping one CR before each LF; a final LF does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // For "a\r\nb\n" the lines are "a" and "b", and an empty text gives no lines. "a\n\nb" keeps its
  // empty middle line, which the line-count checks below then refuse.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Copies exactly N bytes; every caller passes a piece whose length follows from a size already
  // checked, so memcpy stays inside both buffers.
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Expected<std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Strips at most two trailing '=' signs, since the decoder runs in the no-padding variant:
  // "QQ==" leaves the body "QQ", while "QQ=" has padding but length 3 and is refused below.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // With padding present the whole text must have come in groups of four.
  if (padding > 0 && text.size() % 4 != 0) return Unexpected{"invalid Base64 padding"};
  // The buffer holds 3 bytes per 4 characters plus 3 spare for a partial group: a 6-character body
  // gets 7 bytes and decodes to 4, and the resize then trims to length.
  std::string out(body.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Checking end as well as the return value refuses text the decoder stopped short of, instead of
  // silently ignoring its tail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), body.data(), body.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != body.data() + body.size()) {
    return Unexpected{"invalid Base64 text"};
  }
  out.resize(length);
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Writes the eight id bytes as uppercase hex from the last byte to the first, so the stored
  // order is printed reversed; i counts down from 8 without wrapping below zero.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    out += kHex[key_id[i] >> 4];
    out += kHex[key_id[i] & 0xf];
  }
  return out;
}

Expected<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  const auto lines = split_lines(text);
  // Exactly two lines after splitting: a final line feed is accepted, but a third line, even an
  // empty one, is not.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return Unexpected{"a public key file has an untrusted comment line and a key line"};
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return Unexpected{"the key line: " + raw.error()};
  // The key line decodes to 42 bytes: two algorithm bytes that must read "Ed", the 8-byte key id
  // and the 32-byte Ed25519 public key.
  if (raw->size() != 2 + 8 + 32) return Unexpected{"the key line has the wrong length"};
  if (raw->compare(0, 2, "Ed") != 0) return Unexpected{"the key is not an Ed25519 minisign key"};
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Expected<MinisignPublicKey> parse_public_key_base64(std::string_view text) {
  // Here the whole key file, comment line included, is Base64; it is decoded once and then parsed
  // like a file.
  auto file = decode_base64(text);
  if (!file) return Unexpected{"the public key is not Base64: " + file.error()};
  return parse_public_key_file(*file);
}

Expected<MinisignSignature> parse_signature_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return Unexpected{
        "a signature file has an untrusted comment, a signature line, a trusted comment and a global signature"};
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return Unexpected{"the signature line: " + raw.error()};
  // 74 bytes: two algorithm bytes, the 8-byte key id and the 64-byte signature. "Ed" signs the
  // message itself and "ED" a BLAKE2b hash of it; any other pair is refused.
  if (raw->size() != 2 + 8 + 64) return Unexpected{"the signature line has the wrong length"};
  MinisignSignature signature;
  if (raw->compare(0, 2, "Ed") == 0) {
    signature.prehashed = false;
  } else if (raw->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else {
    return Unexpected{"unknown signature algorithm"};
  }
  copy_into(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(signature.signature, std::string_view(*raw).substr(10, 64));
  // Keeps the comment's text after the prefix, with a CR already dropped by split_lines; the
  // global signature is checked over exactly this text.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return Unexpected{"the global signature: " + global.error()};
  if (global->size() != 64) return Unexpected{"the global signature has the wrong length"};
  copy_into(signature.global_signature, *global);
  return signature;
}

Expected<std::monostate> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                         std::string_view message) {
  init_sodium();
  // The key ids are compared before any signature check, so a package signed with another key
  // fails with both ids in the message rather than as a plain mismatch.
  if (signature.key_id != key.key_id) {
    return Unexpected{"the package was signed with key " + key_id_text(signature.key_id) + ", not with key " +
                      key_id_text(key.key_id)};
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t length = message.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // For a prehashed signature the message is replaced by its unkeyed 64-byte BLAKE2b digest, and
  // the Ed25519 check runs over that digest.
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), bytes, length, nullptr, 0);
    bytes = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), bytes, length, key.key.data()) != 0) {
    return Unexpected{"the signature does not match the package"};
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so a
  // changed comment, or one moved onto another signature, fails here even after the package check
  // passed.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return Unexpected{"the trusted comment's signature does not match"};
  }
  return std::monostate{};
}

}  // namespace orvanti::desktop::update
