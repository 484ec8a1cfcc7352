// Base64 with the standard alphabet: padded encoding, strict decoding.
#include "desktop_shell/clipboard/base64.h"

#include <array>

namespace orvanti::desktop {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// 0..63 for a symbol of the alphabet, -1 for any other byte.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> kDecode = make_decode_table();

std::string symbol_error(const char* what, unsigned char byte, std::size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  if (const std::size_t left = size - i; left > 0) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (left == 2) group |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(group >> 6) & 63] : kPad);
    out.push_back(kPad);
  }
  return out;
}

Expected<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Symbols first, in order: a byte outside the alphabet, or a symbol after a "=", is reported at
  // its offset (for a symbol after padding, the offset of the first "=").
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == kPad) {
      if (symbols == text.size()) symbols = i;
      // "=" may only complete the third or fourth place of a group.
      if (i % 4 < 2) return Unexpected{symbol_error("Invalid symbol ", byte, i)};
      continue;
    }
    if (kDecode[byte] < 0) return Unexpected{symbol_error("Invalid symbol ", byte, i)};
    if (symbols != text.size()) return Unexpected{symbol_error("Invalid symbol ", kPad, symbols)};
  }
  const std::size_t pads = text.size() - symbols;
  if (symbols % 4 == 1) return Unexpected{"Invalid input length: " + std::to_string(symbols)};
  if (text.size() % 4 != 0 || pads != (4 - symbols % 4) % 4) return Unexpected{std::string("Invalid padding")};

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    group = (group << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  // A short last group: its unused low bits must be zero, or two texts would decode alike.
  const std::size_t tail = symbols % 4;
  if (tail != 0) {
    const std::uint32_t unused_mask = tail == 2 ? 0xf : 0x3;
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    if (static_cast<std::uint32_t>(kDecode[last]) & unused_mask) {
      return Unexpected{symbol_error("Invalid last symbol ", last, symbols - 1)};
    }
    if (tail == 2) {
      out.push_back(static_cast<std::uint8_t>(group >> 4));
    } else {
      out.push_back(static_cast<std::uint8_t>(group >> 10));
      out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
  }
  return out;
}

}  // namespace orvanti::desktop
