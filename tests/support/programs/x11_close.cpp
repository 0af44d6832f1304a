// Finds a mapped top-level window by its title on the display, prints its geometry as one JSON
// line, and asks it to close as a window manager's close button does (WM_DELETE_WINDOW).
//   x11_close <title> <limit-ms>
// Exit 0 when the request was sent, 1 when no such window appeared within the limit.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace {

// Asks for the UTF8_STRING type, so a window without such a property yields an empty title.
std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length 1024 counts 32-bit units, which caps the title at 4096 bytes.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// XQueryTree lists the root's direct children from bottom to top, so among equal titles the lowest
// in the stack wins.
std::optional<Window> find(Display* display, const std::string& wanted) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    // A window that exists but is not yet mapped is passed over, and a later poll can still pick
    // it up.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (title_of(display, children[i]) == wanted) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x11_close <title> <limit-ms>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_close: no display\n");
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(argv[2]));
  std::optional<Window> window;
  // The search runs before the clock is read, so a limit of 0 still gets one look.
  while (!(window = find(display, argv[1])) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!window) return 1;

  XWindowAttributes attributes;
  XGetWindowAttributes(display, *window, &attributes);
  Window child = 0;
  int x = 0, y = 0;
  // attributes.x and y are relative to the parent window, so the window's own origin is translated
  // to root coordinates.
  XTranslateCoordinates(display, *window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  std::printf("{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}\n", x, y, attributes.width, attributes.height);
  // Flushed first, so a reader on a pipe can have the geometry before the window reacts.
  std::fflush(stdout);

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. XSync waits for
  // the server to process the request, not for the window to close.
  XSendEvent(display, *window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
