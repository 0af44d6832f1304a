#pragma once
// The web view settings both windows share: the page's document and nothing else.
#include <filesystem>
#include <string>

#include "platform/window.h"

namespace torvel::setup {

// Content `html`, data in `data_folder`, the navigation filter bound to the document's own
// address, and every new window refused. The caller adds its ipc handler.
platform::WebViewSettings build_page_webview(const std::filesystem::path& data_folder, std::string html);

}  // namespace torvel::setup
