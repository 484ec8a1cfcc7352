/*
 * Checks that make_product_identity fills in the fixed texts and takes the project directory's
 * parent as the repo root, with or without a trailing separator. It also checks that a path
 * without a parent is refused, and that user_data_dir prefers a non-empty override over the home
 * directory.
 */
#include "desktop_shell/product_identity.h"

#include <gtest/gtest.h>

namespace orvanti::desktop {
namespace {

TEST(ProductIdentity, FixedTextsAndTheProjectDirectorysParentAsRepoRoot) {
  auto identity = make_product_identity("/src/product/desktop_app");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->flavor, "nuvari");
  EXPECT_EQ(identity->display_name, "Nuvari");
  EXPECT_EQ(identity->data_dir_name, ".nuvari");
  EXPECT_EQ(identity->repo_root, "/src/product");
  EXPECT_EQ(make_product_identity("/src/product/desktop_app/")->repo_root, "/src/product");
}

TEST(ProductIdentity, AProjectDirectoryWithoutParentIsRefused) {
  // "" is empty, "/" is its own parent, and a bare relative name has an empty parent, so all three
  // get the same refusal.
  for (const char* dir : {"", "/", "desktop_app"}) {
    auto identity = make_product_identity(dir);
    ASSERT_FALSE(identity) << dir;
    EXPECT_EQ(identity.error(), "the application's project directory must lie inside the product repository");
  }
}

TEST(UserDataDir, OverrideWinsElseHomeJoinedWithTheDataDirName) {
  auto identity = *make_product_identity("/r/app");
  EXPECT_EQ(user_data_dir(identity, std::nullopt, "/home/u"), "/home/u/.nuvari");
  // An empty override counts as unset.
  EXPECT_EQ(user_data_dir(identity, std::string(), "/home/u"), "/home/u/.nuvari");
  EXPECT_EQ(user_data_dir(identity, std::string("/data/x"), "/home/u"), "/data/x");
}

}  // namespace
}  // namespace orvanti::desktop
