// A minisign signer for tests, on libsodium: a fresh key pair with a key id, the public key in its
// file and built-in (Base64) forms, and signature files in the plain or pre-hashed form.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanti::desktop::update::testing {

// Standard Base64 with "=" padding. libsodium's encoded length counts the terminating NUL, which
// the resize below removes.
inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class TestSigner {
 public:
  // sodium_init must succeed before the other libsodium calls. The key id is random, so separate
  // signers get different ids.
  TestSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The raw key is "Ed", then the 8-byte key id, then the 32-byte public key: 42 bytes, which
  // encode to 56 Base64 characters. The untrusted comment names the id as hex_id() prints it.
  std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return "untrusted comment: minisign public key " + hex_id() + "\n" + base64(raw) + "\n";
  }
  // The built-in form of the key.
  std::string public_key_base64() const { return base64(public_key_file()); }

  // In the pre-hashed form ("ED") the 64-byte unkeyed BLAKE2b digest of the message is signed; in
  // the plain form ("Ed") the message itself is. The result is four LF-ended lines: untrusted
  // comment, Base64 of the 74 bytes "ED"/"Ed" + key id + signature, the trusted comment, and the
  // global signature.
  std::string signature_file(std::string_view message, bool prehashed = true,
                             std::string trusted_comment = "timestamp:1\tfile:package") const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const auto* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t signed_length = message.size();
    if (prehashed) {
      crypto_generichash(digest.data(), digest.size(), signed_bytes, signed_length, nullptr, 0);
      signed_bytes = digest.data();
      signed_length = digest.size();
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, signed_bytes, signed_length, secret_key_.data());
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its "trusted comment: " prefix. A verifier must join them in this same order.
    std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_message += trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key_.data());
    return "untrusted comment: signature from a test key\n" + base64(raw) + "\ntrusted comment: " + trusted_comment +
           "\n" + base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
  }

  // Walks the id from its last byte to its first. Key id bytes {0x01, 0x02, ..., 0x08} print as
  // "0807060504030201".
  std::string hex_id() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = key_id_.size(); i-- > 0;) {
      out += kHex[key_id_[i] >> 4];
      out += kHex[key_id_[i] & 0xf];
    }
    return out;
  }

 private:
  // Sizes are fixed by libsodium's Ed25519 constants: 32-byte public key and 64-byte secret key.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  // Copied into every key and signature file this signer makes.
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace orvanti::desktop::update::testing
