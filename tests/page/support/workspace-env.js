// Shared setting for the workspace tests. Import it first: it fixes the time
// zone before any date is made and routes the controller's dialogs module to
// recording stand-ins; load the controller itself with `loadMain` afterwards
// (a static import would be resolved before the route is in place).
process.env.TZ = 'Europe/Berlin';

import { register } from 'node:module';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { resetDialogs } from './fake-views.js';

register('./views-hook.js', import.meta.url);

const MAIN_URL = new URL('../../../frontend/main.js', import.meta.url).href;
const SHELL = readFileSync(new URL('../../../frontend/index.html', import.meta.url), 'utf8');

// Wednesday 13 March 2024, 10:00 local time.
export const NOW = new Date(2024, 2, 13, 10, 0, 0);

export const flush = () => new Promise((resolve) => setImmediate(resolve));

// Waits for what the workspace puts off until the page is laid out anew: two animation frames,
// and a task after them.
export const laidOut = (win) => new Promise((resolve) => {
  win.requestAnimationFrame(() => win.requestAnimationFrame(() => win.setTimeout(resolve, 0)));
});

// Each distinct query gives a fresh instance of the module (for the
// automatic start, which runs once per instance).
export function loadMain(query = '') {
  return import(query ? `${MAIN_URL}?${query}` : MAIN_URL);
}

// jsdom has the dialog element but not its modal methods.
function addDialogMethods(win) {
  const proto = win.HTMLDialogElement.prototype;
  proto.showModal = function showModal() {
    this.setAttribute('open', '');
  };
  proto.show = proto.showModal;
  proto.close = function close(value) {
    if (!this.hasAttribute('open')) return;
    if (value !== undefined) this.returnValue = String(value);
    this.removeAttribute('open');
    this.dispatchEvent(new win.Event('close'));
  };
}

// The real page shell; its scripts are not run.
export function createPage({ url = 'https://corvane.test/', storage = {} } = {}) {
  const dom = new JSDOM(SHELL, { url, pretendToBeVisual: true });
  const win = dom.window;
  addDialogMethods(win);
  if (url.startsWith('http')) {
    for (const [key, value] of Object.entries(storage)) win.localStorage.setItem(key, value);
  }
  return win;
}

let nextId = 1;

// A task as the store holds it (normalised), editable by default.
export function todo(fields = {}) {
  const id = fields.id ?? nextId++;
  return {
    title: `Task ${id}`,
    notes: '',
    category: null,
    priority: 2,
    due_date: null,
    due_time: null,
    estimated_minutes: null,
    completed: false,
    reminders: [],
    attachments: [],
    access: 'owner',
    ...fields,
    id,
  };
}

export const USER = Object.freeze({ id: 1, name: 'Ann Example', email: 'ann@example.test', week_starts_on: 0 });

// A store with the public surface the workspace uses. Operations record their
// calls and answer from `handlers` (resolved with null unless a test set one);
// `update` changes the state and tells the subscribers like a store change.
export function createFakeStore(initial = {}) {
  const subscribers = new Set();
  const calls = [];
  const state = {
    todos: [],
    categories: [],
    events: [],
    invitations: [],
    user: { ...USER },
    loading: false,
    error: null,
    offline: false,
    needsSignIn: false,
    warnings: [],
    pending: 0,
    notifications: false,
    notificationError: null,
    ...initial,
    filter: {
      view: 'list', categoryId: null, query: '', status: 'all', showCompleted: true, sort: 'due', groupBy: 'date', date: '2024-03-13',
      ...initial.filter,
    },
  };
  const handlers = {};
  const emit = () => {
    for (const subscriber of [...subscribers]) subscriber(state);
  };
  const operation = (name) => (...args) => {
    calls.push({ name, args });
    return handlers[name] ? handlers[name](...args) : Promise.resolve(null);
  };
  return {
    state,
    calls,
    handlers,
    platform: {},
    emit,
    subscribers,
    subscribe(subscriber) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    setFilter(patch) {
      calls.push({ name: 'setFilter', args: [patch] });
      state.filter = { ...state.filter, ...patch };
      emit();
    },
    load: operation('load'),
    refresh: operation('refresh'),
    signIn: operation('signIn'),
    signOut: operation('signOut'),
    toggleTodo: operation('toggleTodo'),
    deleteTodo: operation('deleteTodo'),
    saveTodo: operation('saveTodo'),
    dispose: operation('dispose'),
    update(patch) {
      Object.assign(state, patch);
      emit();
    },
    callsOf(name) {
      return calls.filter((call) => call.name === name);
    },
  };
}

export function fakePlatform(settings = {}) {
  return {
    reads: [],
    async getSetting(key) {
      this.reads.push(key);
      if (settings.fail) throw new Error(settings.fail);
      return settings[key] ?? null;
    },
  };
}

// Boots the real controller on the real page shell with a fixed clock and no
// periodic redraw unless asked for.
export async function bootWorkspace(options = {}) {
  resetDialogs();
  const main = await loadMain();
  const win = options.win || createPage(options.page);
  // The dialogs draw into the page's global document, as in the app.
  globalThis.document = win.document;
  const store = options.store || createFakeStore(options.state);
  const platform = options.platform || fakePlatform(options.settings);
  const controller = await main.boot(win, {
    store,
    platform,
    now: options.now ?? NOW,
    noTimer: options.noTimer ?? true,
    tickPause: options.tickPause ?? 0,
    leavePause: options.leavePause ?? 0,
  });
  const doc = win.document;
  const root = doc.getElementById('root');
  const $ = (selector) => root.querySelector(selector);
  const $$ = (selector) => [...root.querySelectorAll(selector)];
  return { main, win, doc, root, store, platform, controller, $, $$ };
}

export function click(element) {
  const win = element.ownerDocument.defaultView;
  element.dispatchEvent(new win.MouseEvent('click', { bubbles: true, cancelable: true }));
}

export function press(target, key, init = {}) {
  const win = target.ownerDocument ? target.ownerDocument.defaultView : target.defaultView;
  const event = new win.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

export function type(input, value, caret = value.length) {
  const win = input.ownerDocument.defaultView;
  input.focus();
  input.value = value;
  input.setSelectionRange(caret, caret);
  input.dispatchEvent(new win.Event('input', { bubbles: true }));
}

// The text a person sees: what is drawn for screen readers only (class sr-only) left out.
export function shownText(element) {
  const copy = element.cloneNode(true);
  for (const said of copy.querySelectorAll('.sr-only')) said.remove();
  return copy.textContent;
}

// The open modal dialog the workspace added to the body, if any.
export const openDialog = (doc) => doc.querySelector('dialog[open]');
