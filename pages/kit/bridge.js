// The page side of the host channel: plain strings through window.ipc.postMessage, nothing back.
export function post(message) {
  window.ipc.postMessage(message);
}

// Listens on window for the page's lifetime (the page is never unmounted).
export function onWindow(type, handler) {
  window.addEventListener(type, handler);
  return () => window.removeEventListener(type, handler);
}
