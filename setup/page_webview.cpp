/*
 * Prepares web view settings that hold one document and refuse to leave it.
 */
#include "setup/page_webview.h"

#include "setup/page_shell.h"

namespace torvel::setup {

platform::WebViewSettings build_page_webview(const std::filesystem::path& data_folder, std::string html) {
  platform::WebViewSettings settings;
  // Must be computed before html is moved into the settings; the filter then keeps its own copy of
  // the address.
  std::string address = page_address(html);
  settings.html = std::move(html);
  settings.data_folder = data_folder;
  settings.navigation_filter = [address = std::move(address)](const std::string& url) {
    return allow_page_navigation(address, url);
  };
  settings.new_window = [](const std::string& url) { return deny_new_window(url, ""); };
  return settings;
}

}  // namespace torvel::setup
