// Runs in the shell's isolated script world of the top frame only. Carries requests from the
// page library to the native handler, stamped with this process's bridge key, and carries the
// answers and window events back.
(() => {
  'use strict';
  const KEY = '@BRIDGE_KEY@';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.desktop;
  if (!handler) return;
  window.addEventListener('corvane-bridge:request', (event) => {
    if (typeof event.detail !== 'string') return;
    handler.postMessage(KEY + '\n' + event.detail).then((reply) => {
      if (typeof reply === 'string') {
        window.dispatchEvent(new CustomEvent('corvane-bridge:reply', { detail: reply }));
      }
    }, () => {});
  });
  window.__corvaneBridgeEvent = (text) => {
    window.dispatchEvent(new CustomEvent('corvane-bridge:event', { detail: text }));
  };
})();
