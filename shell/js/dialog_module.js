// The file-dialog module's page script. The program shows its file dialogs natively, so the
// page holds no dialog rights and every one of these calls is refused.
(() => {
  'use strict';
  const desktop = window.__DESKTOP__;
  if (!desktop || typeof desktop.__extend !== 'function') return;
  desktop.__extend('dialog', (call) => ({
    open: (options) => call('dialog', 'open', options || {}),
    save: (options) => call('dialog', 'save', options || {}),
    message: (text, options) => call('dialog', 'message', { text, options }),
    ask: (text, options) => call('dialog', 'ask', { text, options }),
    confirm: (text, options) => call('dialog', 'confirm', { text, options }),
  }));
})();
