// The fuzzers link no bundled pages: no target renders one.
#include "pages/pages.h"

namespace torvel::pages {
Page setup_page() { return {}; }
Page uninstall_page() { return {}; }
std::string_view colour_sheet() { return {}; }
std::string_view base_sheet() { return {}; }
std::string_view logo_png() { return {}; }
}  // namespace torvel::pages
