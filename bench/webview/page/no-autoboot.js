// The benchmark boots the workspace itself, with its own store and clock.
window.__CORVANE_NO_AUTOBOOT__ = true;
