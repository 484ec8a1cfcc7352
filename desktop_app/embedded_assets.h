// The program's own web content (the placeholder start page "/index.html", stored Brotli-compressed)
// and its provider, and the default window icon. Constant data; the provider is const and may be
// used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "desktop_shell/app_context.h"

namespace orvanti::desktop {

// The table of the program's own content. Refers to constant data only.
EmbeddedAssetTable make_embedded_assets();

// The table with its operations: `get` decodes an asset anew on every call.
std::shared_ptr<const AssetProvider> make_asset_provider(EmbeddedAssetTable table);

// Decodes a whole Brotli stream; nothing when the stream is damaged, truncated or followed by
// extra bytes.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stored);

// A 16 × 16 orange square with rounded corners and a white upward chevron.
extern const WindowIcon DEFAULT_WINDOW_ICON;

}  // namespace orvanti::desktop
