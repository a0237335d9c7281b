// The task workspace controller: boots the platform object and the task store, holds the
// controller's state and wires the parts of the workspace together:
//   workspace-markup.js   the frame and the views as markup text (pure)
//   workspace-render.js   the render cycle: frame values, full render, search path, what is kept
//   workspace-window.js   the list and the timeline drawn near the viewport only; changed rows
//   workspace-focus.js    the focus given back where a redraw took the focused control away
//   workspace-actions.js  actions, perform, navigation, the workspace's own small dialogs
//   workspace-input.js    listeners: clicks, toolbar fields, keyboard, drag and drop
//
// The header row is created once and carried into every later frame, because the window
// caption builds its buttons into it.

import { createPlatform } from './platform.js';
import { createStore } from './store.js';
import { dateKey, canEdit, heldFilter, messageOf } from './model.js';
import { escapeHTML, idText, isView, toDate } from './workspace-markup.js';
import { LEAVE_PAUSE, createRenderer, showExpanded } from './workspace-render.js';
import { TICK_PAUSE, createActions, readStoredView } from './workspace-actions.js';
import { createInput } from './workspace-input.js';
import { prepare, topDialog } from './announce.js';
import { wrapTab } from './workspace-focus.js';

const REDRAW_EVERY = 60000;

function makeClock(now) {
  if (typeof now === 'function') return () => toDate(now());
  if (now != null) return () => toDate(now);
  return () => new Date();
}

export async function boot(win = globalThis.window, overrides = {}) {
  const doc = win && win.document;
  const root = doc ? doc.getElementById('root') : null;
  if (!root) throw new Error('Corvane needs a root element.');

  const clock = makeClock(overrides.now);
  const platform = overrides.platform || createPlatform(win);
  let store = overrides.store;
  if (!store) {
    store = createStore(platform);
    store.setFilter({ status: 'all', showCompleted: true });
  }
  const state = () => store.state;

  // The controller's state: one object that the render cycle reads and the actions and
  // listeners change.
  const ws = {
    win,
    doc,
    root,
    store,
    platform,
    clock,
    view: readStoredView(win),
    selectedDate: dateKey(clock()),
    selectedTodo: null,
    sidebarOpen: false,
    sort: 'due',
    grouping: 'none',
    theme: 'system',
    quickDraft: '',
    // Titles sent from the quick-add field are being saved (workspace-input.js).
    quickAdding: false,
    collapsed: new Set(),
    busy: false,
    localError: '',
    ready: false,
    stopped: false,
    updatingSearch: false,
    // A view is being chosen, and the choice places the focus itself.
    placingFocus: false,
    // The task (its id as text) whose change the person asked for is running, else null.
    changingTask: null,
    // How long a tick waits before its change is drawn and made (see TICK_PAUSE).
    tickPause: overrides.tickPause ?? TICK_PAUSE,
    // How long (ms) the view left by a choice of another stays, out of the accessibility tree,
    // before it is taken out of the document (see leave in workspace-render.js).
    leavePause: overrides.leavePause ?? LEAVE_PAUSE,
    todayKey: () => dateKey(clock()),
    findTodo(id) {
      if (id == null) return null;
      const key = idText(id);
      return state().todos.find((task) => task && idText(task.id) === key) || null;
    },
    // The store's filter as the workspace shows it: one naming a group that the loaded data do not
    // hold shows all tasks.
    filter: () => heldFilter(state().filter, state().categories),
    activeCategory() {
      const { categoryId } = state().filter;
      if (categoryId == null) return undefined;
      const key = idText(categoryId);
      return state().categories.find((group) => group && idText(group.id) === key);
    },
    writable() {
      const group = ws.activeCategory();
      return Boolean(state().user) && !state().offline && (!group || canEdit(group));
    },
  };

  const renderer = createRenderer(ws);
  Object.assign(ws, {
    render: renderer.render,
    resolvedView: renderer.resolvedView,
    frames: renderer.frames,
    taskControl: renderer.taskControl,
    showTask: renderer.showTask,
    handOver: renderer.handOver,
    focusPlace: renderer.focusPlace,
    holdDraw: renderer.holdDraw,
    afterFrames: renderer.afterFrames,
  });
  Object.assign(ws, createActions(ws));
  const input = createInput(ws);
  const { render, setView, applyTheme } = ws;

  let timer = null;
  let lastAccount = state().user ? idText(state().user.id) : '';
  const cleanups = [];

  const listen = (target, type, handler, options) => {
    target.addEventListener(type, handler, options);
    cleanups.push(() => target.removeEventListener(type, handler, options));
  };

  function onStoreChange() {
    const user = state().user;
    const account = user ? idText(user.id) : '';
    const changed = lastAccount !== '' && account !== lastAccount;
    lastAccount = account;
    if (changed) {
      // Typed since the last frame, the field's text is no attribute a redraw would clear.
      ws.quickDraft = '';
      const field = root.querySelector('#quick-title');
      if (field) field.value = '';
      ws.selectedTodo = null;
      ws.localError = '';
      ws.collapsed.clear();
      // The group chosen was the other account's.
      if (state().filter.categoryId != null) store.setFilter({ categoryId: null });
    }
    render();
  }

  function destroy() {
    if (ws.stopped) return;
    ws.stopped = true;
    renderer.removeMenu();
    for (const cleanup of cleanups.splice(0)) cleanup();
    if (timer !== null) win.clearInterval(timer);
    timer = null;
    if (typeof store.dispose === 'function') store.dispose();
  }

  try {
    cleanups.push(input.stop);
    listen(root, 'click', input.onClick, true);
    listen(root, 'input', input.onInput);
    listen(root, 'change', input.onChange);
    listen(root, 'submit', input.onSubmit);
    listen(root, 'dragstart', input.onDragStart);
    listen(root, 'dragover', input.onDragOver);
    listen(root, 'drop', input.onDrop);
    // Scrolling does not bubble; the view content's own scroll is heard on the way down.
    listen(root, 'scroll', renderer.onScroll, true);
    listen(root, 'focusin', renderer.onFocusIn);
    listen(root, 'focusout', renderer.onFocusOut);
    // Toggling does not bubble either; the row menus and the search panel are heard on the way down.
    listen(root, 'toggle', (event) => {
      if (event.target && event.target.localName === 'details') showExpanded(event.target);
    }, true);
    listen(root, 'toggle', renderer.onToggle, true);
    listen(root, 'keydown', renderer.onKeyDown);
    listen(doc, 'pointerdown', renderer.onPointerDown, true);
    listen(win, 'resize', renderer.onResize);
    listen(doc, 'keydown', input.onKeyDown);
    // A dialog keeps the keys typed in it from the page (dialogs/frame.js): Tab in one is heard on
    // its way down.
    listen(doc, 'keydown', (event) => { if (!topDialog(doc)) wrapTab(doc, event); });
    listen(doc, 'keydown', (event) => { if (topDialog(doc)) wrapTab(doc, event); }, true);
    listen(win, 'list-settings-changed', input.onSettingsEvent);
    listen(win, 'corvane-settings-change', input.onSettingsEvent);
    listen(win, 'corvane-theme-change', input.onThemeEvent);
    // Made before anything is said in it (announce.js).
    prepare(doc.body);
    const unsubscribe = store.subscribe(onStoreChange);
    if (typeof unsubscribe === 'function') cleanups.push(unsubscribe);

    render();

    if (typeof platform.getSetting === 'function') {
      try {
        const [savedTheme, savedView] = await Promise.all([
          platform.getSetting('uiTheme'), platform.getSetting('ui.list.view'),
        ]);
        if (!ws.stopped) {
          applyTheme(savedTheme);
          if (isView(savedView)) ws.view = savedView;
        }
      } catch {
        // The store shows the desktop side's start-up failures.
      }
    }

    try {
      await store.load();
    } catch (failure) {
      ws.localError = messageOf(failure);
    }
    ws.ready = true;
    render();

    if (!overrides.noTimer && !ws.stopped) {
      timer = win.setInterval(() => {
        if (!doc.hidden && !doc.querySelector('dialog[open]')) render();
      }, REDRAW_EVERY);
    }
  } catch (failure) {
    destroy();
    throw failure;
  }

  return {
    store,
    platform,
    render,
    setView,
    applyTheme,
    destroy,
  };
}

function showFailure(win, failure) {
  const root = win.document ? win.document.getElementById('root') : null;
  if (!root) return;
  root.innerHTML = '<div class="startup error" role="alert"><h1>Corvane could not open</h1>'
    + `<p>${escapeHTML(messageOf(failure))}</p><button type="button">Try again</button></div>`;
  root.querySelector('button').addEventListener('click', () => win.location.reload());
}

if (typeof window !== 'undefined' && window && !window.__CORVANE_NO_AUTOBOOT__) {
  const page = window;
  boot(page).catch((failure) => showFailure(page, failure));
}
