window.__CORVANE_NO_AUTOBOOT__ = true;
