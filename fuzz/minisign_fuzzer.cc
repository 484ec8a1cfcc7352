// Fuzzes the update's minisign handling: Base64, key and signature files and verification.
// Properties:
// - Base64 is read exactly as a strict reference decoder reads it (standard alphabet, optional
//   "=" padding, zero trailing bits) and what libsodium writes reads back;
// - a key file and its Base64 form give the same key;
// - a signature file the harness makes with a fixed key, over a message and trusted comment from
//   the input, in either form, verifies; and after any byte of it is changed, or for any text at
//   all, verification succeeds only when an independent check (own line and Base64 reading,
//   libsodium's Ed25519 and BLAKE2b) confirms the signature and the global signature under the
//   fixed key. A signature that does not verify is never accepted.
#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "desktop_shell/update/minisign.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop::update;
using orvanti::fuzz::fail;

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string key_file;
};

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

const Keys& keys() {
  static const Keys k = [] {
    Keys k;
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {42};
    crypto_sign_seed_keypair(k.pk, k.sk, seed);
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(k.id), 8).append(reinterpret_cast<const char*>(k.pk), 32);
    k.key_file = "untrusted comment: minisign public key 0807060504030201\n" + base64(raw) + "\n";
    return k;
  }();
  return k;
}

std::optional<std::string> reference_base64(std::string_view text) {
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with("=")) padding = 1;
  if (padding > 0 && (text.size() % 4 != 0)) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - padding);
  if (body.size() % 4 == 1 || (padding > 0 && body.size() % 4 != 4 - padding)) return std::nullopt;
  return orvanti::fuzz::reference_base64_body(body);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// True when `file` holds, on its second to fourth lines, a signature by the fixed key over
// `message` and a global signature over it and the trusted comment.
bool independently_verified(std::string_view file, std::string_view message) {
  const auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) return false;
  const auto sig = reference_base64(lines[1]);
  const auto global = reference_base64(lines[3]);
  if (!sig || !global || sig->size() != 74 || global->size() != 64) return false;
  if (std::memcmp(sig->data() + 2, keys().id, 8) != 0) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string signed_bytes(message);
  if (sig->starts_with("ED")) {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    signed_bytes.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  } else if (!sig->starts_with("Ed")) {
    return false;
  }
  if (crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), keys().pk) != 0) {
    return false;
  }
  std::string global_bytes(sig->data() + 10, 64);
  global_bytes.append(lines[2].substr(17));
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                     reinterpret_cast<const unsigned char*>(global_bytes.data()), global_bytes.size(),
                                     keys().pk) == 0;
}

std::string sign_file(std::string_view message, std::string_view comment, bool prehashed) {
  std::string to_sign(message);
  if (prehashed) {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    to_sign.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  unsigned char sig[64], global[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(),
                       keys().sk);
  std::string global_bytes(reinterpret_cast<const char*>(sig), 64);
  global_bytes.append(comment);
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_bytes.data()),
                       global_bytes.size(), keys().sk);
  std::string raw = prehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(keys().id), 8).append(reinterpret_cast<const char*>(sig), 64);
  return "untrusted comment: signature from the fuzzer\n" + base64(raw) + "\ntrusted comment: " +
         std::string(comment) + "\n" + base64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
}

bool verifies(const MinisignPublicKey& key, std::string_view file, std::string_view message) {
  const auto signature = parse_signature_file(file);
  return signature && verify_minisign(key, *signature, message).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto decoded = decode_base64(text);
  const auto expected = reference_base64(text);
  if (decoded.has_value() != expected.has_value() || (decoded && *decoded != *expected)) {
    fail("Base64 differs from the reference", text, decoded ? *decoded : decoded.error());
  }
  const auto round = decode_base64(base64(text));
  if (!round || *round != text) fail("Base64 written by libsodium does not read back", text);

  const auto key = parse_public_key_file(keys().key_file);
  if (!key || key_id_text(key->key_id) != "0807060504030201") fail("the fixed key does not read", text);
  if (const auto from_file = parse_public_key_file(text)) {
    const auto from_base64 = parse_public_key_base64(base64(text));
    if (!from_base64 || from_base64->key != from_file->key || from_base64->key_id != from_file->key_id) {
      fail("key file and its Base64 form differ", text);
    }
  }

  // Any text as a signature file, over a fixed message.
  if (verifies(*key, text, "package") && !independently_verified(text, "package")) {
    fail("a signature accepted that does not verify", text);
  }

  // A good signature over the input's message, then one byte of it changed.
  if (size < 4) return 0;
  const bool prehashed = data[0] & 1;
  const std::size_t position = data[1] | (data[2] << 8);
  const char change = static_cast<char>(data[3]);
  std::string_view rest = text.substr(4);
  const std::size_t newline = rest.find('\n');
  std::string comment(rest.substr(0, newline));
  for (char& c : comment) {
    if (c == '\r') c = ' ';
  }
  const std::string_view message = newline == std::string_view::npos ? "" : rest.substr(newline + 1);
  std::string file = sign_file(message, comment, prehashed);
  if (!verifies(*key, file, message)) fail("a good signature is refused", text, file);
  file[position % file.size()] ^= change == 0 ? 1 : change;
  if (verifies(*key, file, message) && !independently_verified(file, message)) {
    fail("a changed signature file is accepted", text, file);
  }
  return 0;
}
