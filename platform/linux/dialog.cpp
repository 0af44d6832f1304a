// Message boxes as real dialogs when this session has a display (GTK 3).
#include <gtk/gtk.h>

#include <cstdlib>

#include "common/encoding.h"
#include "platform/linux/internal.h"

namespace torvel::platform::detail {

namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

}  // namespace

std::optional<BoxAnswer> show_dialog(const std::string& text, const std::string& caption, BoxStyle style) {
  if (!has_display()) return std::nullopt;
  // Once refused (the display is unreachable), GTK stays unusable in this process.
  static const bool usable = gtk_init_check(nullptr, nullptr);
  if (!usable) return std::nullopt;

  const auto bits = static_cast<std::uint32_t>(style);
  const bool yes_no = (bits & 0xF) == 0x4;
  GtkMessageType type = GTK_MESSAGE_INFO;
  if ((bits & 0xF0) == 0x10) type = GTK_MESSAGE_ERROR;
  if ((bits & 0xF0) == 0x20) type = GTK_MESSAGE_QUESTION;
  if ((bits & 0xF0) == 0x30) type = GTK_MESSAGE_WARNING;
  // Texts may come from outside: "%s" keeps them plain, and GTK needs valid UTF-8.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                             "%s", utf8_lenient(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), utf8_lenient(caption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const BoxAnswer fallback = default_box_answer(style);
  if (yes_no) gtk_dialog_set_default_response(GTK_DIALOG(dialog), fallback == BoxAnswer::No ? GTK_RESPONSE_NO : GTK_RESPONSE_YES);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  switch (response) {
    case GTK_RESPONSE_YES:
      return BoxAnswer::Yes;
    case GTK_RESPONSE_NO:
      return BoxAnswer::No;
    case GTK_RESPONSE_OK:
      return BoxAnswer::Ok;
    default:
      return fallback;  // closed by the window manager: the default button's answer
  }
}

}  // namespace torvel::platform::detail
