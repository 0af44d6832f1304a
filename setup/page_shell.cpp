/*
 * Assembles a page as one HTML text with its styles, logo and script inline, so nothing has to be
 * fetched. The same text, base64 encoded, gives the address that the navigation filter compares
 * against. Messages from the page are filtered here before they reach the window's callbacks.
 */
#include "setup/page_shell.h"

#include "common/encoding.h"
#include "pages/pages.h"

namespace torvel::setup {

namespace {

// The length is tested first, so a tail shorter than the tag is never a match.
bool starts_closing_script_tag(std::string_view rest) {
  constexpr std::string_view tag = "</script";
  return rest.size() >= tag.size() && equals_ignore_ascii_case(rest.substr(0, tag.size()), tag);
}

// HTML ends a script element at "</script" in any letter case, so every such sequence is broken
// with a backslash, which leaves the script's meaning unchanged inside its strings and regexes.
std::string escape_script(std::string_view script) {
  std::string out;
  out.reserve(script.size() + 16);
  for (std::size_t i = 0; i < script.size(); ++i) {
    // For example "</SCRIPT>" comes out as "<\/SCRIPT>", with its letter case kept.
    if (script[i] == '<' && starts_closing_script_tag(script.substr(i))) {
      out += "<\\/";
      ++i;  // the '/' is written above; the letters follow unchanged
      continue;
    }
    out += script[i];
  }
  return out;
}

}  // namespace

std::string render_page_html(std::string_view script, std::string_view style) {
  std::string html;
  // Base64 turns 3 bytes into 4, hence the 4 / 3; the rest is room for the fixed markup and the
  // shared sheets.
  html.reserve(script.size() + style.size() + pages::logo_png().size() * 4 / 3 + 16384);
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  html += PAGE_CONTENT_POLICY;
  html += "\"><style>";
  // Order matters: between rules of equal weight the later sheet wins, so the base sheet can
  // override the page's style.
  html += pages::colour_sheet();
  html += style;
  html += pages::base_sheet();
  html += "</style></head><body><img alt=\"Torvel\" src=\"data:image/png;base64,";
  html += base64_encode(pages::logo_png());
  html += "\"><main id=\"dialog\"></main><script>";
  html += escape_script(script);
  html += "</script></body></html>";
  return html;
}

std::string setup_page_start_script(std::string_view config_json) {
  std::string script = "window.torvelSetup=";
  for (char c : config_json) {
    // Inside a JSON string the escape reads back as "<", so the values stay the same while no tag
    // can appear in the script text.
    if (c == '<') {
      script += "\\u003c";
    } else {
      script += c;
    }
  }
  script += ';';
  script += pages::setup_page().script;
  return script;
}

std::string page_address(std::string_view html) {
  return "data:text/html;charset=utf-8;base64," + base64_encode(html);
}

bool allow_page_navigation(std::string_view page_address, std::string_view url) {
  return url == "about:blank" || url == page_address;
}

bool deny_new_window(std::string_view, std::string_view) { return false; }

void forward_setup_ipc_message(std::string_view body, const std::function<void(std::string)>& post_page_message) {
  if (body.size() >= PAGE_MESSAGE_LIMIT) {
    return;
  }
  post_page_message(std::string(body));
}

void forward_uninstall_ipc_message(std::string_view body, const std::function<void(UninstallEvent)>& post) {
  if (body == "remove") {
    post(UninstallEvent::Remove);
  } else if (body == "close") {
    post(UninstallEvent::Close);
  }
}

}  // namespace torvel::setup
