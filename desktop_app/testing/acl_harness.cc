// The access-control matrix's end-to-end harness: the real built-in context (with one more local
// page, /acl.html) on the real GTK/WebKit layer, the commands without bodies, and windows opened
// under the labels and on the pages that the command line names.
// Usage: acl_harness LABEL=URL...   (ends when every window has closed, or on SIGTERM)
// ACL_HARNESS_PROXY: a proxy for every http and https request, so that pages can be served under
// any address (port 80, other loopback addresses, https) by one test server.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "desktop_app/generated/acl_page.h"
#include "desktop_app/builtin_context.h"
#include "desktop_app/generated/start_page.h"
#include "desktop_shell/gtk/gtk_app.h"
#include "desktop_shell/shell_run.h"

namespace orvanti::desktop {
namespace {

constexpr EmbeddedAsset kAssets[] = {{"/acl.html", kAclPageBrotli}, {"/index.html", kStartPageBrotli}};

void route_through_proxy(const char* proxy) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  // The test server's certificate is self-signed.
  webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
}

}  // namespace
}  // namespace orvanti::desktop

int main(int argc, char** argv) {
  using namespace orvanti::desktop;
  std::vector<std::pair<std::string, std::string>> windows;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "usage: acl_harness LABEL=URL...\n");
      return 2;
    }
    windows.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
  }
  GtkAppBuilder builder(nullptr);
  UnavailableServices services;
  ProductIdentity identity{"harness", "ACL harness", ".acl-harness", "/"};
  AppContext context = build_app_context(EmbeddedAssetTable{kAssets, {}, {}});
  const ShellExit exit = run_shell(builder, services, std::move(context), identity, [windows](ProductIdentity) {
    return [windows](App& app) -> VoidResult {
      if (const char* proxy = std::getenv("ACL_HARNESS_PROXY"); proxy != nullptr && proxy[0] != '\0') {
        route_through_proxy(proxy);
      }
      for (const auto& [label, url] : windows) {
        auto window = app.create_window(WindowOptions{label, url, "ACL " + label, 640, 480, 0, 0, {}});
        if (!window) return orvanti::Unexpected{window.error()};
      }
      return ok();
    };
  });
  return exit.code;
}
