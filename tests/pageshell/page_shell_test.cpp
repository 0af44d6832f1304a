/*
 * Checks how a built-in page becomes one self-contained HTML document and what that document may
 * do afterwards. Configuration and bundle are joined into a start script, the script is escaped
 * and placed in the document, and the document is encoded into a data address that navigation is
 * then compared with. Messages from the page go through forwarding functions that either call a
 * callback or drop the text. The tests share no state; two small helpers cut the parts to compare
 * out of the finished HTML.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"
#include "pages/pages.h"
#include "setup/page_shell.h"

namespace torvel::setup {
namespace {

// Takes the text from the first opening mark to the first closing mark after it. A missing opening
// mark yields a readable placeholder, so the comparison fails with a useful message; a missing
// closing mark yields everything to the end.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return "<missing " + open + ">";
  const auto from = start + open.size();
  const auto end = text.find(close, from);
  return text.substr(from, end - from);
}

// Looks for the document's tail from the back. A closing tag that slipped into the script
// therefore stays in the result, where a test can see it, instead of cutting the script short.
std::string script_of(const std::string& html) {
  const std::string open = "<script>";
  const auto from = html.find(open) + open.size();
  return html.substr(from, html.rfind("</script></body></html>") - from);
}

TEST(PageShell, DocumentCarriesPolicySheetsLogoAndScriptInOrder) {
  const std::string html = render_page_html("go();", ".page{}");
  const std::string expected_head =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\"><style>";
  EXPECT_EQ(html.substr(0, expected_head.size()), expected_head);
  // The page's own style sits between the shared sheets, so the order matters: at equal
  // specificity the later rule wins in CSS.
  EXPECT_EQ(between(html, "<style>", "</style>"),
            std::string(pages::colour_sheet()) + ".page{}" + std::string(pages::base_sheet()));
  const std::string body = "</style></head><body><img alt=\"Torvel\" src=\"data:image/png;base64," +
                           base64_encode(pages::logo_png()) + "\"><main id=\"dialog\"></main><script>go();</script></body></html>";
  // Guards the subtraction below, which would wrap around if the document were shorter than the
  // expected tail.
  ASSERT_GE(html.size(), body.size());
  EXPECT_EQ(html.substr(html.size() - body.size()), body);
}

// The escape puts a backslash between < and /, which leaves the value of a JavaScript string
// unchanged. It depends on the letters "</script" alone, with or without a following >, and keeps
// their case.
TEST(PageShell, EveryClosingScriptTagIsEscapedInAnyLetterCase) {
  struct Case {
    std::string script;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a='</script>'", "a='<\\/script>'"},
      {"</script</script", "<\\/script<\\/script"},
      {"x('</SCRIPT>')", "x('<\\/SCRIPT>')"},
      {"</ScRiPt >", "<\\/ScRiPt >"},
      {"<</script", "<<\\/script"},
      {"</scrip", "</scrip"},        // not a closing script tag
      {"< /script", "< /script"},    // nor this
      {"</style></p>", "</style></p>"},
      {"\xE2\x82\xAC</script\xE2\x82\xAC", "\xE2\x82\xAC<\\/script\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_of(render_page_html(c.script, "")), c.written) << c.script;
  }
}

TEST(PageShell, StartScriptAssignsTheConfigurationBeforeTheBundle) {
  const std::string config = R"({"folder":"C:\\x</script><!--","version":"0.7.4"})";
  const std::string script = setup_page_start_script(config);
  const std::string assignment = R"(window.torvelSetup={"folder":"C:\\x\u003c/script>\u003c!--","version":"0.7.4"};)";
  ASSERT_EQ(script.substr(0, assignment.size()), assignment);
  EXPECT_EQ(script.substr(assignment.size()), pages::setup_page().script);
  EXPECT_EQ(pages::setup_page().script.substr(0, 1), ";");
  // In the document the configuration still cannot end the script element.
  const std::string html = render_page_html(script, pages::setup_page().style);
  // Stricter than looking for a closing script tag: no "</" of any kind may remain, in the
  // configuration or in the bundle.
  EXPECT_EQ(script_of(html).find("</"), std::string::npos) << "a closing tag reached the script";
}

TEST(PageShell, BuiltInPagesAreWholeAndSafeToInline) {
  for (const auto& page : {pages::setup_page(), pages::uninstall_page()}) {
    EXPECT_GT(page.script.size(), 1000u);
    EXPECT_GT(page.style.size(), 100u);
    EXPECT_TRUE(is_valid_utf8(page.script));
    // Inside a script element a comment opener can change how the HTML parser treats a later
    // closing tag, so the bundles must not contain one.
    EXPECT_EQ(page.script.find("<!--"), std::string::npos);
  }
  const auto logo = pages::logo_png();
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 for length, 4 for type, 13 of
  // data and 4 of checksum.
  ASSERT_GE(logo.size(), 33u);
  EXPECT_EQ(logo.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // IHDR: 1593 x 278, 8-bit RGBA.
  EXPECT_EQ(logo.substr(16, 10), std::string_view("\x00\x00\x06\x39\x00\x00\x01\x16\x08\x06", 10));
}

// Navigation is decided by exact comparison: the page's own address and about:blank pass, and even
// an added fragment or another letter case is refused.
TEST(PageShell, NavigationStaysOnThePage) {
  const std::string html = render_page_html("", "");
  const std::string address = page_address(html);
  EXPECT_EQ(address, "data:text/html;charset=utf-8;base64," + base64_encode(html));
  std::string other = html;
  other.back() = ' ';
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"about:blank", true},
      {address, true},
      {"about:blank#x", false},
      {"ABOUT:BLANK", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>x</p>", false},
      {page_address(other), false},  // one byte of the document differs
      {address + "#top", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allow_page_navigation(address, c.url), c.allowed) << c.url;
  }
  EXPECT_NE(page_address(other), address);
}

// Refusal does not depend on the address; even about:blank, which navigation accepts, opens no
// window.
TEST(PageShell, NewWindowsAreAlwaysRefused) {
  for (const char* url : {"about:blank", "https://example.com/", "", "data:text/html,x"}) {
    EXPECT_FALSE(deny_new_window(url, "width=100,height=100")) << url;
  }
}

TEST(PageShell, SetupMessagesUnderTheLimitPassInBytes) {
  const std::string euro = "\xE2\x82\xAC";
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string body;
    bool posted;
  };
  // A body passes only when it is shorter than 4096 bytes. The euro sign takes three bytes, so
  // 1365 of them make 4095 and pass, while 1366 make 4098 and are dropped, although both are far
  // below 4096 characters.
  const std::vector<Case> cases = {
      {"", true},
      {"check", true},
      {std::string(4095, 'x'), true},
      {std::string(4096, 'x'), false},
      {std::string(100000, 'x'), false},
      {repeat(euro, 1365), true},   // 4095 bytes
      {repeat(euro, 1366), false},  // 4098 bytes
  };
  for (const auto& c : cases) {
    std::vector<std::string> posted;
    forward_setup_ipc_message(c.body, [&](std::string text) { posted.push_back(std::move(text)); });
    if (c.posted) {
      // Stops the test before posted[0] is read from an empty vector.
      ASSERT_EQ(posted.size(), 1u) << c.body.size();
      EXPECT_EQ(posted[0], c.body);
    } else {
      EXPECT_TRUE(posted.empty()) << c.body.size();
    }
  }
  EXPECT_EQ(PAGE_MESSAGE_LIMIT, 4096u);
}

TEST(PageShell, UninstallMessagesActOnTwoExactTexts) {
  struct Case {
    std::string body;
    std::vector<UninstallEvent> posted;
  };
  // No trimming and no case folding takes place. The entry with a zero byte is built with an
  // explicit length of 7; without it the string would end at "remove" and be accepted.
  const std::vector<Case> cases = {
      {"remove", {UninstallEvent::Remove}},
      {"close", {UninstallEvent::Close}},
      {"remove ", {}},
      {"Remove", {}},
      {" close", {}},
      {"CLOSE", {}},
      {std::string("remove\0", 7), {}},
      {"", {}},
      {std::string(5000, 'x'), {}},
  };
  for (const auto& c : cases) {
    std::vector<UninstallEvent> posted;
    forward_uninstall_ipc_message(c.body, [&](UninstallEvent e) { posted.push_back(e); });
    EXPECT_EQ(posted, c.posted) << c.body.substr(0, 16);
  }
  // Pins the numeric values, so reordering the enumeration in a way that moves either one fails
  // here.
  EXPECT_EQ(static_cast<int>(UninstallEvent::Failed), 0);
  EXPECT_EQ(static_cast<int>(UninstallEvent::Remove), 3);
}

}  // namespace
}  // namespace torvel::setup
