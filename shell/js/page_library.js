// The shell's page library: defines `__DESKTOP__` before any page script runs. It talks to
// the native side only through DOM events with a relay that lives in an isolated script
// world, so page code can neither see the bridge key nor reach the message handler itself.
(() => {
  'use strict';
  if (window.__DESKTOP__) return;
  const REQUEST = 'corvane-bridge:request';
  const REPLY = 'corvane-bridge:reply';
  const EVENT = 'corvane-bridge:event';
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  window.addEventListener(REPLY, (event) => {
    let message;
    try {
      // A text reply (megabytes, at times) follows its envelope after a line feed, unescaped;
      // JSON text holds no raw line feed.
      const newline = event.detail.indexOf('\n');
      message = JSON.parse(newline < 0 ? event.detail : event.detail.slice(0, newline));
      if (newline >= 0) {
        if (message === null || message.raw !== true) return;
        message.value = event.detail.slice(newline + 1);
      }
    } catch {
      return;
    }
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.ok) waiter.resolve(message.value);
    else waiter.reject(message.error);
  });

  window.addEventListener(EVENT, (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch {
      return;
    }
    const callbacks = listeners.get(message.event);
    if (!callbacks) return;
    for (const callback of [...callbacks]) {
      try {
        callback({ event: message.event, payload: message.payload });
      } catch (error) {
        queueMicrotask(() => { throw error; });
      }
    }
  });

  // A text argument this long (the offline copy runs to megabytes) travels after the call's
  // JSON and a line feed, unescaped, with its key named in "raw": escaping it into the JSON
  // here and parsing it back out on the native side cost more than the rest of the call.
  // Only a well-formed text can, since a lone surrogate has no UTF-8 form; only a plain object
  // of arguments, so that the JSON of the others stays what it would have been.
  const RAW_LENGTH = 64 * 1024;
  function rawArgument(args) {
    if (args === null || typeof args !== 'object' || Object.getPrototypeOf(args) !== Object.prototype) return null;
    if ('toJSON' in args) return null;
    for (const [key, value] of Object.entries(args)) {
      if (typeof value === 'string' && value.length >= RAW_LENGTH && typeof value.isWellFormed === 'function'
        && value.isWellFormed()) {
        const rest = { ...args };
        delete rest[key];
        return { key, value, rest };
      }
    }
    return null;
  }

  function call(kind, name, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
        const raw = bytes ? null : rawArgument(args);
        if (raw) {
          text = JSON.stringify({ id, kind, name: String(name), args: raw.rest, raw: raw.key }) + '\n' + raw.value;
        } else {
          text = JSON.stringify(bytes
            ? { id, kind, name: String(name), bytes: true }
            : { id, kind, name: String(name), args: args === undefined ? {} : args });
        }
      } catch (error) {
        reject(String(error && error.message ? error.message : error));
        return;
      }
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent(REQUEST, { detail: text }));
    });
  }

  async function listen(eventName, callback) {
    await call('event', 'listen', { event: eventName });
    let callbacks = listeners.get(eventName);
    if (!callbacks) listeners.set(eventName, (callbacks = new Set()));
    callbacks.add(callback);
    return () => {
      callbacks.delete(callback);
      if (callbacks.size === 0) {
        listeners.delete(eventName);
        call('event', 'unlisten', { event: eventName }).catch(() => {});
      }
    };
  }

  const win = (name, args) => call('window', name, args);
  const currentWindow = Object.freeze({
    label: 'main',
    minimise: () => win('minimise'),
    maximise: () => win('maximise'),
    unmaximise: () => win('unmaximise'),
    toggleMaximise: () => win('toggleMaximise'),
    close: () => win('close'),
    startMove: () => win('startMove'),
    startResize: (direction) => win('startResize', { direction }),
    setSize: (width, height) => win('setSize', { width, height }),
    setPosition: (x, y) => win('setPosition', { x, y }),
    setMinSize: (width, height) => win('setMinSize', { width, height }),
    isMaximised: () => win('isMaximised'),
    isMinimised: () => win('isMinimised'),
    isFullscreen: () => win('isFullscreen'),
    isFocused: () => win('isFocused'),
    isVisible: () => win('isVisible'),
    isDecorated: () => win('isDecorated'),
    isResizable: () => win('isResizable'),
    innerSize: () => win('innerSize'),
    outerSize: () => win('outerSize'),
    scaleFactor: () => win('scaleFactor'),
    title: () => win('title'),
    theme: () => win('theme'),
    setTitle: (title) => win('setTitle', { title }),
    setBackgroundColour: (colour) => win('setBackgroundColour', { colour }),
    setDecorations: (decorations) => win('setDecorations', { decorations }),
    setFullscreen: (fullscreen) => win('setFullscreen', { fullscreen }),
    setAlwaysOnTop: (onTop) => win('setAlwaysOnTop', { onTop }),
    show: () => win('show'),
    hide: () => win('hide'),
    onResize: (callback) => listen('resize', callback),
    onFocusChange: (callback) => listen('focus', callback),
  });

  const desktop = {
    invoke: (command, args) => call('command', command, args),
    currentWindow: () => currentWindow,
  };
  // The file-dialog module's page script adds `dialog` through this, before the page runs.
  Object.defineProperty(desktop, '__extend', {
    value: (name, member) => {
      if (!(name in desktop)) desktop[name] = Object.freeze(member(call));
    },
  });
  Object.defineProperty(window, '__DESKTOP__', { value: desktop, enumerable: false });
})();
