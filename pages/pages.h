#pragma once
// The built-in pages, bundled from pages/ at build time and built into the program.
#include <string_view>

namespace torvel::pages {

struct Page {
  std::string_view script;  // the whole bundle (the setup bundle begins with ';')
  std::string_view style;   // the page's own style sheet
};

Page setup_page();
Page uninstall_page();

// Shared by both pages.
std::string_view colour_sheet();
std::string_view base_sheet();
std::string_view logo_png();

}  // namespace torvel::pages
