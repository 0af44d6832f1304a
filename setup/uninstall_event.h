#pragma once
// The user event of the uninstall window's event loop, in the order of its numeric values.
namespace torvel::setup {

enum class UninstallEvent : int {
  Failed = 0,   // the uninstall routine returned false
  Removed = 1,  // the uninstall routine returned true
  Close = 2,    // the page posted "close"
  Remove = 3,   // the page posted "remove"
};

}  // namespace torvel::setup
