// Input: the listeners on the workspace's root and the document (clicks, the toolbar's
// fields, the keyboard rules, drag and drop onto the calendars) and the settings events.
// Each turns what the user did into an action of workspace-actions.js.

import { canEdit, pad2 } from './model.js';
import { DRAG_TYPE, HOUR_HEIGHT, VIEWS, idText } from './workspace-markup.js';
import { announce } from './announce.js';

// How long typing in the search field pauses before the number of tasks it shows is said.
const SEARCH_PAUSE = 1000;
import { typing } from './workspace-render.js';

// `ws` is the controller's state with its actions (see boot in main.js).
export function createInput(ws) {
  const {
    win, doc, root, store, findTodo, writable, todayKey,
  } = ws;
  const state = () => store.state;
  const {
    dispatch, setView, setFilter, navigateDate, fail, perform, applyTheme, created,
  } = ws;

  // Captured, so that the panel is closed before a control inside the frame
  // (the application menu) acts on the same click and may open it again.
  function onClick(event) {
    const target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    const tools = root.querySelector('details.view-tools');
    if (tools && tools.open && !tools.contains(target)) tools.open = false;
    const viewButton = target.closest('[data-view]');
    if (viewButton && root.contains(viewButton)) {
      setView(viewButton.getAttribute('data-view'));
      return;
    }
    const control = target.closest('[data-action]');
    if (!control || !root.contains(control)) return;
    const box = control.type === 'checkbox' ? control : null;
    // (A box pressed while a change waits to be drawn busy is as if disabled.)
    if (control.disabled || control.getAttribute('aria-disabled') === 'true' || (box && ws.busy)) {
      if (box) event.preventDefault();
      return;
    }
    // A task's box shows its new state at once, and that is what a screen reader says, once.
    // Once the change is made the redraw finds the box showing it already; a change refused, or
    // not made, puts the box back to what the store holds (and says so, as its state changes).
    const done = dispatch(control.getAttribute('data-action'), control);
    if (box) {
      done.then(() => {
        const task = findTodo(box.getAttribute('data-id'));
        const held = Boolean(task && task.completed);
        if (box.isConnected && box.checked !== held) box.checked = held;
      });
    }
  }

  // The number of tasks a search shows is said once typing pauses, not at every letter.
  let countTimer = null;
  function sayCount() {
    countTimer = null;
    const count = root.querySelector('.result-count');
    if (!ws.stopped && count) announce(doc, count.textContent);
  }

  function onInput(event) {
    const target = event.target;
    if (target.id === 'task-search') {
      ws.updatingSearch = true;
      try {
        setFilter({ query: target.value });
      } finally {
        ws.updatingSearch = false;
      }
      if (countTimer !== null) win.clearTimeout(countTimer);
      countTimer = win.setTimeout(sayCount, SEARCH_PAUSE);
    } else if (target.id === 'quick-title') {
      ws.quickDraft = target.value;
    }
  }

  function onChange(event) {
    const target = event.target;
    if (target.id === 'sort-filter') {
      ws.sort = target.value;
      ws.render();
    } else if (target.id === 'group-filter') {
      ws.grouping = target.value;
      ws.render();
    } else if (target.id === 'calendar-date') {
      navigateDate(target.value || todayKey()).catch(fail);
    }
  }

  // Quick add. What the person types is theirs, also while a task saves: the title leaves the
  // field when it is sent, so that the next one can be typed at once and the save's end takes
  // nothing from the field; a title whose save fails comes back in front of what was typed since.
  // A title sent while an earlier one saves waits for it, and is saved next.
  const account = () => (state().user ? idText(state().user.id) : '');
  const waiting = [];

  // The field shows `draft`, its caret at `caret` while the person is in it.
  function putDraft(draft, caret) {
    ws.quickDraft = draft;
    const field = root.querySelector('#quick-title');
    if (!field) return;
    field.value = draft;
    if (doc.activeElement === field) field.setSelectionRange(caret, caret);
  }

  // The titles not saved go back into the field, in the order they were typed and before what
  // was typed since, the caret where it was in that; those of another account are not shown to
  // this one.
  function giveBack() {
    const titles = waiting.splice(0).filter((item) => item.account === account()).map((item) => item.title);
    if (!titles.length || ws.stopped) return;
    const field = root.querySelector('#quick-title');
    const typed = ws.quickDraft;
    const caret = field && doc.activeElement === field ? field.selectionStart : typed.length;
    const front = titles.join(' ') + (typed && !/^\s/.test(typed) ? ' ' : '');
    putDraft(front + typed, front.length + caret);
  }

  async function addWaiting() {
    ws.quickAdding = true;
    try {
      while (waiting.length && !ws.stopped && waiting[0].account === account()) {
        const { title, category, account: asked } = waiting[0];
        let made = null;
        let saved = false;
        await perform(async () => {
          made = await store.saveTodo({ title, category }, null);
          saved = true;
        });
        // Failed (the error line says why), or another change had the turn.
        if (!saved) break;
        waiting.shift();
        if (asked === account()) created(made);
      }
    } finally {
      ws.quickAdding = false;
      giveBack();
    }
  }

  function onSubmit(event) {
    const form = event.target;
    if (!form || form.id !== 'quick-add') return;
    event.preventDefault();
    const title = ws.quickDraft.trim();
    // While another change runs the title stays in the field.
    if (!title || !writable() || (ws.busy && !ws.quickAdding)) return;
    const { categoryId } = ws.filter();
    waiting.push({ title, category: categoryId ?? null, account: account() });
    putDraft('', 0);
    if (!ws.quickAdding) addWaiting();
  }

  function draggedTypes(event) {
    const transfer = event.dataTransfer;
    return transfer && transfer.types ? Array.from(transfer.types) : [];
  }

  function onDragStart(event) {
    const holder = event.target && event.target.closest ? event.target.closest('[data-todo-id]') : null;
    if (!holder || !root.contains(holder)) return;
    const task = findTodo(holder.getAttribute('data-todo-id'));
    if (!task || !canEdit(task) || state().offline || !event.dataTransfer) {
      event.preventDefault();
      return;
    }
    event.dataTransfer.setData(DRAG_TYPE, idText(task.id));
    event.dataTransfer.effectAllowed = 'move';
  }

  function onDragOver(event) {
    const zone = event.target && event.target.closest ? event.target.closest('[data-drop-date]') : null;
    if (!zone || !root.contains(zone) || !draggedTypes(event).includes(DRAG_TYPE)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
  }

  function onDrop(event) {
    const zone = event.target && event.target.closest ? event.target.closest('[data-drop-date]') : null;
    if (!zone || !root.contains(zone) || !event.dataTransfer) return;
    event.preventDefault();
    const task = findTodo(event.dataTransfer.getData(DRAG_TYPE) || null);
    if (!task || !canEdit(task) || state().offline) return;
    const fields = { due_date: zone.getAttribute('data-drop-date'), due_time: null };
    if (zone.classList.contains('day-column')) {
      const offset = event.clientY - zone.getBoundingClientRect().top;
      const minute = Math.min(1439, Math.max(0, (offset * 60) / HOUR_HEIGHT));
      const snapped = Math.min(1439, Math.round(minute / 15) * 15);
      fields.due_time = `${pad2(Math.floor(snapped / 60))}:${pad2(snapped % 60)}`;
    }
    perform(() => store.saveTodo(fields, task.id));
  }

  function isEditing(target) {
    if (!target || !target.tagName) return false;
    if (typing(target)) return true;
    const editable = target.closest ? target.closest('[contenteditable]') : null;
    return Boolean(editable) && editable.getAttribute('contenteditable') !== 'false';
  }

  // Escape in a task's open menu closes it, leaving the focus on its button, as in the
  // application menu (app-menu.js).
  function closeRowMenu(target) {
    const menu = target && target.closest ? target.closest('details.task-more[open]') : null;
    if (!menu || !root.contains(menu)) return false;
    menu.open = false;
    menu.querySelector(':scope > summary').focus();
    return true;
  }

  function onKeyDown(event) {
    if (doc.querySelector('dialog[open]')) return;
    const modifier = event.ctrlKey || event.metaKey;
    const key = typeof event.key === 'string' ? event.key : '';
    if (key === 'Escape' && !modifier && !event.altKey && closeRowMenu(event.target)) {
      event.preventDefault();
      return;
    }
    if (event.altKey && !modifier) {
      const digit = /^[1-5]$/.test(key) ? key : /^Digit[1-5]$/.test(event.code || '') ? event.code.slice(5) : '';
      if (digit) {
        event.preventDefault();
        setView(VIEWS[Number(digit) - 1]);
        return;
      }
    }
    const editing = isEditing(event.target);
    const lower = key.toLowerCase();
    let action = null;
    if (modifier && lower === 'k') action = 'search';
    if (modifier && key === ',') action = 'settings';
    if (modifier && lower === 'r') action = 'refresh';
    if (!editing && !modifier && !event.altKey && lower === 'n') action = event.shiftKey ? 'new-category' : 'new-todo';
    if (!editing && key === '/') action = 'search';
    if (!editing && key === '?') action = 'shortcuts';
    if (!editing && !modifier && lower === 't') action = 'today';
    if (!action) return;
    event.preventDefault();
    dispatch(action, null);
  }

  function onSettingsEvent(event) {
    const detail = event.detail && typeof event.detail === 'object' ? event.detail : {};
    if (detail.key === 'uiTheme') applyTheme(detail.value);
    if (detail.key === 'ui.list.view') setView(detail.value);
    if ('theme' in detail) applyTheme(detail.theme);
    if ('defaultView' in detail) setView(detail.defaultView);
  }

  function onThemeEvent(event) {
    const detail = event.detail;
    let value = detail;
    if (detail && typeof detail === 'object') {
      if (detail.theme !== undefined) value = detail.theme;
      else if (detail.value !== undefined) value = detail.value;
    }
    applyTheme(value);
  }

  function stop() {
    if (countTimer !== null) win.clearTimeout(countTimer);
    countTimer = null;
  }

  return {
    onClick, onInput, onChange, onSubmit, onDragStart, onDragOver, onDrop, onKeyDown, onSettingsEvent, onThemeEvent, stop,
  };
}
