// The built-in application context.
#include "desktop_app/builtin_context.h"

#include "desktop_shell/commands.h"

namespace orvanti::desktop {

EmbeddedAssetTable make_embedded_assets() {
  EmbeddedAssetTable table;
  table.assets["/index.html"] =
      "<!doctype html>\r\n"
      "<html lang=\"zh-CN\">\r\n"
      "  <head>\r\n"
      "    <meta charset=\"UTF-8\" />\r\n"
      "    <title>Nuvari</title>\r\n"
      "  </head>\r\n"
      "  <body>\r\n"
      "    <p>Nuvari host is starting.</p>\r\n"
      "  </body>\r\n"
      "</html>\r\n";
  return table;
}

AppContext build_app_context(EmbeddedAssetTable assets) {
  AppContext context;
  context.product_name = "Nuvari";
  context.version = "0.2.43";
  context.identifier = "com.velmora.nuvari";
  context.assets = std::move(assets);
  // Every own command is checked; the granted ones are open to the window "main" for the
  // program's own content and for pages served over http from 127.0.0.1 on any port.
  for (const CommandInfo& info : kCommands) {
    context.access.own_commands.emplace_back(info.name);
    if (!info.granted) continue;
    context.access.grants.push_back(
        CommandGrant{std::string(info.name), {"main"}, true, {*UrlPattern::compile("http://127.0.0.1:*")}});
  }
  return context;
}

}  // namespace orvanti::desktop
