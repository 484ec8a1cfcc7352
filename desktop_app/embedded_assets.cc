// The embedded start page and its Brotli decoding.
#include "desktop_app/embedded_assets.h"

#include <brotli/decode.h>

#include <memory>

#include "desktop_app/generated/start_page.h"

namespace orvanti::desktop {
namespace {

// The only asset is "/index.html", whose bytes are the Brotli stream from the generated header; it
// stays compressed in the table and is decoded only when requested.
constexpr EmbeddedAsset kAssets[] = {{"/index.html", kStartPageBrotli}};

// Decoding streams through windows of this size.
constexpr size_t kWindow = 4096;

class EmbeddedAssetProvider final : public AssetProvider {
 public:
  explicit EmbeddedAssetProvider(EmbeddedAssetTable table) : table_(table) {}

  // Scans the table in order and decodes the first asset whose path matches exactly. A damaged
  // stream yields nothing, just like an unknown path, so callers cannot tell the two apart.
  std::optional<std::string> get(std::string_view path) const override {
    for (const EmbeddedAsset& asset : table_.assets) {
      if (asset.path == path) return brotli_decode(asset.data);
    }
    return std::nullopt;
  }

  std::span<const EmbeddedAsset> iterate() const override { return table_.assets; }

  // Global hashes come first, then the hashes of every page entry whose page equals the path, in
  // table order; duplicates are kept. The table from make_embedded_assets has no hashes, so the
  // result is empty.
  std::vector<CspHash> hashes(std::string_view path) const override {
    std::vector<CspHash> found(table_.global_hashes.begin(), table_.global_hashes.end());
    for (const PageCspHashes& page : table_.page_hashes) {
      if (page.page == path) found.insert(found.end(), page.hashes.begin(), page.hashes.end());
    }
    return found;
  }

 private:
  EmbeddedAssetTable table_;
};

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

EmbeddedAssetTable make_embedded_assets() { return EmbeddedAssetTable{kAssets, {}, {}}; }

std::shared_ptr<const AssetProvider> make_asset_provider(EmbeddedAssetTable table) {
  return std::make_shared<const EmbeddedAssetProvider>(table);
}

// Feeds the input in slices of at most kWindow bytes and drains the decoder's output through one
// kWindow-byte stack buffer. Each call creates a new decoder.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  size_t offset = 0;
  std::uint8_t window[kWindow];
  for (;;) {
    // offset never exceeds the input size, so the subtraction cannot wrap. Empty input gives a
    // zero chunk; the decoder then asks for more input, and the check at the end returns nothing.
    const size_t chunk = std::min(kWindow, stored.size() - offset);
    size_t available_in = chunk;
    const std::uint8_t* next_in = stored.data() + offset;
    BrotliDecoderResult result;
    // One input slice can expand to many output windows, so decoding repeats until the decoder
    // stops asking for output space.
    do {
      size_t available_out = kWindow;
      std::uint8_t* next_out = window;
      result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(window), kWindow - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Advances only by the bytes the decoder consumed. After success, the unconsumed bytes are
    // what the end-of-stream check compares against the input size.
    offset += chunk - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the stored data is not one stream.
      if (offset != stored.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input.
    if (offset == stored.size()) return std::nullopt;
  }
}

}  // namespace orvanti::desktop
