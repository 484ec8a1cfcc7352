// The default window icon, drawn as a 16 × 16 character map and expanded to RGBA at compile time.
#include <array>
#include <cstdint>
#include <string_view>

#include "desktop_app/embedded_assets.h"

namespace orvanti::desktop {
namespace {

// '.' orange; 'W' the white mark; 'l' light orange, smoothing the mark's edges. The outermost ring
// rounds the corners through transparency: 'c' corner, 'v' and 'h' its neighbours in the side
// columns and in the top and bottom rows, 'd' the pixel diagonally inside those, 'r' the rest.
constexpr std::string_view kMap[16] = {
    "chrrrrrrrrrrrrhc",  //
    "v.d..........d.v",  //
    "rd............dr",  //
    "r.....lWWl.....r",  //
    "r....lWWWWl....r",  //
    "r....lWWWWl....r",  //
    "r...lWW..WWl...r",  //
    "r...lWW..WWl...r",  //
    "r..lWW....WWl..r",  //
    "r..lWW...WWWl..r",  //
    "r..lWW...WWWl..r",  //
    "r.lWW......WWl.r",  //
    "r.lWW......WWl.r",  //
    "rd............dr",  //
    "v.d..........d.v",  //
    "chrrrrrrrrrrrrhc",  //
};

struct Rgba {
  std::uint8_t r, g, b, a;
};

constexpr Rgba kOrange{232, 89, 12, 255};

constexpr Rgba pixel(char code) {
  switch (code) {
    case 'W': return {255, 255, 255, 255};
    case 'l': return {246, 177, 138, 255};
    case 'c': return {kOrange.r, kOrange.g, kOrange.b, 52};
    case 'v': return {kOrange.r, kOrange.g, kOrange.b, 207};
    case 'h': return {kOrange.r, kOrange.g, kOrange.b, 213};
    case 'd': return {kOrange.r, kOrange.g, kOrange.b, 252};
    case 'r': return {kOrange.r, kOrange.g, kOrange.b, 254};
    default: return kOrange;
  }
}

constexpr std::array<std::uint8_t, 16 * 16 * 4> expand() {
  std::array<std::uint8_t, 16 * 16 * 4> rgba{};
  for (size_t row = 0; row < 16; ++row) {
    for (size_t column = 0; column < 16; ++column) {
      const Rgba p = pixel(kMap[row][column]);
      const size_t at = (row * 16 + column) * 4;
      rgba[at] = p.r;
      rgba[at + 1] = p.g;
      rgba[at + 2] = p.b;
      rgba[at + 3] = p.a;
    }
  }
  return rgba;
}

constexpr std::array<std::uint8_t, 16 * 16 * 4> kPixels = expand();

}  // namespace

const WindowIcon DEFAULT_WINDOW_ICON{kPixels, 16, 16};

}  // namespace orvanti::desktop
