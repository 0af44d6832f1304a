// Message boxes as real dialogs when this session has a display (GTK 3).
//
// GTK is loaded with dlopen at the first box that needs it, never linked: linked, it would map
// about a hundred libraries into every process of the program, although almost no run shows a
// box. The few calls used are resolved into a table; the types they take are declared here from
// the GTK 3 ABI (enum values as in its headers), so building needs no GTK headers either.
#include <dlfcn.h>

#include <cstdlib>

#include "common/encoding.h"
#include "platform/linux/internal.h"

namespace torvel::platform::detail {

namespace {

// Opaque GtkWidget/GtkWindow/GtkDialog: one object seen through its base classes.
struct GtkWidget;

// GtkMessageType, GtkButtonsType, GtkDialogFlags, GtkResponseType.
constexpr int kMessageInfo = 0, kMessageWarning = 1, kMessageQuestion = 2, kMessageError = 3;
constexpr int kButtonsOk = 1, kButtonsYesNo = 4;
constexpr int kDialogModal = 1;
constexpr int kResponseOk = -5, kResponseYes = -8, kResponseNo = -9;

struct Gtk {
  int (*init_check)(int*, char***);
  GtkWidget* (*message_dialog_new)(GtkWidget* parent, int flags, int type, int buttons, const char* format, ...);
  void (*window_set_title)(GtkWidget*, const char*);
  void (*window_set_keep_above)(GtkWidget*, int);
  void (*dialog_set_default_response)(GtkWidget*, int);
  int (*dialog_run)(GtkWidget*);
  void (*widget_destroy)(GtkWidget*);
  int (*events_pending)();
  int (*main_iteration)();
};

template <class F>
bool resolve(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// The library, its calls and gtk_init_check, once per process; nullptr when the library is
// missing or incomplete, or the display refuses us (GTK stays unusable in this process then).
// Never unloaded: GTK cannot be unloaded safely.
const Gtk* load_gtk() {
  static const Gtk* const gtk = []() -> const Gtk* {
    void* library = dlopen(dialog_library_seam.get().file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Gtk table;
    bool complete = resolve(library, "gtk_init_check", table.init_check) &&
                    resolve(library, "gtk_message_dialog_new", table.message_dialog_new) &&
                    resolve(library, "gtk_window_set_title", table.window_set_title) &&
                    resolve(library, "gtk_window_set_keep_above", table.window_set_keep_above) &&
                    resolve(library, "gtk_dialog_set_default_response", table.dialog_set_default_response) &&
                    resolve(library, "gtk_dialog_run", table.dialog_run) &&
                    resolve(library, "gtk_widget_destroy", table.widget_destroy) &&
                    resolve(library, "gtk_events_pending", table.events_pending) &&
                    resolve(library, "gtk_main_iteration", table.main_iteration);
    if (!complete || !table.init_check(nullptr, nullptr)) return nullptr;
    return &table;
  }();
  return gtk;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

}  // namespace

std::optional<BoxAnswer> show_dialog(const std::string& text, const std::string& caption, BoxStyle style) {
  if (!has_display()) return std::nullopt;
  const Gtk* gtk = load_gtk();
  if (!gtk) return std::nullopt;

  const auto bits = static_cast<std::uint32_t>(style);
  const bool yes_no = (bits & 0xF) == 0x4;
  int type = kMessageInfo;
  if ((bits & 0xF0) == 0x10) type = kMessageError;
  if ((bits & 0xF0) == 0x20) type = kMessageQuestion;
  if ((bits & 0xF0) == 0x30) type = kMessageWarning;
  // Texts may come from outside: "%s" keeps them plain, and GTK needs valid UTF-8.
  GtkWidget* dialog = gtk->message_dialog_new(nullptr, kDialogModal, type, yes_no ? kButtonsYesNo : kButtonsOk, "%s",
                                              utf8_lenient(text).c_str());
  gtk->window_set_title(dialog, utf8_lenient(caption).c_str());
  gtk->window_set_keep_above(dialog, 1);
  const BoxAnswer fallback = default_box_answer(style);
  if (yes_no) gtk->dialog_set_default_response(dialog, fallback == BoxAnswer::No ? kResponseNo : kResponseYes);
  const int response = gtk->dialog_run(dialog);
  gtk->widget_destroy(dialog);
  while (gtk->events_pending()) gtk->main_iteration();
  switch (response) {
    case kResponseYes:
      return BoxAnswer::Yes;
    case kResponseNo:
      return BoxAnswer::No;
    case kResponseOk:
      return BoxAnswer::Ok;
    default:
      return fallback;  // closed by the window manager: the default button's answer
  }
}

}  // namespace torvel::platform::detail
