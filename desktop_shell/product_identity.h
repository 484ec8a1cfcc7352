// The product's identity, fixed at process entry and never changed afterwards. Pure; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/expected.h"

namespace orvanti::desktop {

struct ProductIdentity {
  std::string flavor;
  std::string display_name;
  std::string data_dir_name;
  std::filesystem::path repo_root;
};

// Builds the identity of this product. `project_dir` is the application's project directory
// inside the product repository (a build-time constant); its parent becomes `repo_root`.
// Fails when the directory has no parent.
Expected<ProductIdentity> make_product_identity(const std::filesystem::path& project_dir);

// The per-user data directory: `override_dir` (the value of VELMORA_USER_DATA_DIR) when set and
// not empty, else `home` joined with the identity's `data_dir_name`. Creates nothing.
std::filesystem::path user_data_dir(const ProductIdentity& identity,
                                    const std::optional<std::string>& override_dir,
                                    const std::filesystem::path& home);

}  // namespace orvanti::desktop
