// The product's identity and the user data directory derived from it. Pure; any thread.
#include "desktop_shell/product_identity.h"

namespace orvanti::desktop {

Expected<ProductIdentity> make_product_identity(const std::filesystem::path& project_dir) {
  // lexically_normal drops a trailing separator, so "/repo/app/" still has the parent "/repo".
  const std::filesystem::path normal = project_dir.lexically_normal();
  std::filesystem::path trimmed = normal;
  if (!trimmed.empty() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
  const std::filesystem::path parent = trimmed.parent_path();
  if (trimmed.empty() || parent.empty() || parent == trimmed) {
    return Unexpected{"the application's project directory must lie inside the product repository"};
  }
  return ProductIdentity{"nuvari", "Nuvari", ".nuvari", parent};
}

std::filesystem::path user_data_dir(const ProductIdentity& identity,
                                    const std::optional<std::string>& override_dir,
                                    const std::filesystem::path& home) {
  if (override_dir && !override_dir->empty()) return std::filesystem::path(*override_dir);
  return home / identity.data_dir_name;
}

}  // namespace orvanti::desktop
