// Prints the HTML document the program renders for a built-in page, for the browser tests:
//   page_html uninstall
//   page_html setup <configuration JSON>
#include <cstdio>
#include <string>
#include <string_view>

#include "pages/pages.h"
#include "setup/page_shell.h"

int main(int argc, char** argv) {
  using namespace torvel;
  const std::string_view which = argc > 1 ? argv[1] : "";
  std::string html;
  if (which == "uninstall" && argc == 2) {
    html = setup::render_page_html(pages::uninstall_page().script, pages::uninstall_page().style);
  } else if (which == "setup" && argc == 3) {
    html = setup::render_page_html(setup::setup_page_start_script(argv[2]), pages::setup_page().style);
  } else {
    std::fputs("usage: page_html uninstall | page_html setup <configuration JSON>\n", stderr);
    return 2;
  }
  return std::fwrite(html.data(), 1, html.size(), stdout) == html.size() ? 0 : 1;
}
