#pragma once
// The page shell shared by the setup and uninstall windows: one self-contained HTML document per
// page, the rules that keep the web view on it, and the host side of the page-to-host channel.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "setup/uninstall_event.h"

namespace torvel::setup {

// A setup page message of this many UTF-8 bytes or more is dropped.
inline constexpr std::size_t PAGE_MESSAGE_LIMIT = 4096;

inline constexpr std::string_view PAGE_CONTENT_POLICY =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:";

// The document: content policy, the colour sheet, `style` and the base sheet, the logo, the
// element the page renders into and `script`, with every "</script" (any letter case) escaped.
std::string render_page_html(std::string_view script, std::string_view style);

// "window.torvelSetup=" + the configuration ("<" written as \u003c) + ";" + the setup bundle.
// `config_json` is the compact configuration text.
std::string setup_page_start_script(std::string_view config_json);

// The address the web view holds the document under: a base64 data address of the whole text.
std::string page_address(std::string_view html);

// The navigation filter: only about:blank and the page's own address, byte for byte.
bool allow_page_navigation(std::string_view page_address, std::string_view url);

// The new-window handler: always refuses (false); nothing is opened.
bool deny_new_window(std::string_view url, std::string_view features);

// The setup window's ipc handler: a body under PAGE_MESSAGE_LIMIT bytes goes to
// `post_page_message` (which posts SetupEvent PageMessage through the window's proxy); a longer
// one is dropped without trace.
void forward_setup_ipc_message(std::string_view body, const std::function<void(std::string)>& post_page_message);

// The uninstall window's ipc handler: exactly "remove" posts Remove, exactly "close" posts Close;
// every other body is ignored.
void forward_uninstall_ipc_message(std::string_view body, const std::function<void(UninstallEvent)>& post);

}  // namespace torvel::setup
