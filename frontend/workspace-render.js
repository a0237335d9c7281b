// The render cycle: works out one frame's values, draws the frame or only the view content,
// and keeps what the user had across the redraw (focus and caret, scroll offsets, the open
// search panel, the header row that the window caption builds into).

import { mountMenu } from './app-menu.js';
import { dateKey, addDays, startOfWeek, filterTodos } from './model.js';
import {
  MINUTE_HEIGHT, contentMarkup, frameMarkup, idText, initials, present, text, userName,
} from './workspace-markup.js';

const SIGN_IN_MESSAGES = new Set(['Sign in to see your tasks.', 'You are signed out.']);

function automaticView(tasks, now) {
  const today = dateKey(now);
  const week = new Set();
  const monday = startOfWeek(now, 0);
  for (let i = 0; i < 7; i += 1) week.add(dateKey(addDays(monday, i)));
  let dueToday = 0;
  let dueThisWeek = 0;
  for (const task of tasks) {
    if (task.completed || !present(task.due_date)) continue;
    if (task.due_date === today) dueToday += 1;
    if (week.has(task.due_date)) dueThisWeek += 1;
  }
  if (dueToday > 3) return 'day';
  if (dueThisWeek >= 7) return 'week';
  return 'list';
}

// A new element starts at the origin, and writing an offset, even 0, makes the browser lay
// out the whole new frame there and then; so only offsets other than 0 are written.
function scrollTo(element, top, left) {
  if (top) element.scrollTop = top;
  if (left) element.scrollLeft = left;
}

function scrollCalendar(scroll, previous) {
  if (!scroll) return;
  if (previous) scrollTo(scroll, previous.top, previous.left);
  else scrollTo(scroll, (Number(scroll.getAttribute('data-opening-minute')) || 0) * MINUTE_HEIGHT, 0);
}

// `ws` is the controller's state (see boot in main.js); the renderer reads it and never
// changes it.
export function createRenderer(ws) {
  const { doc, root, store, clock } = ws;
  const state = () => store.state;

  let frames = 0;
  let lastResolved = null;
  let shownContent = null;
  let shownFrame = null;
  let menuCleanup = null;

  // filterTodos already orders its result by the sort it is given.
  const visible = (now) => filterTodos(state().todos, state().categories, { ...state().filter, sort: ws.sort }, now);
  const resolve = (tasks, now) => (ws.view === 'auto' ? automaticView(tasks, now) : ws.view);
  const resolvedView = () => {
    const now = clock();
    return resolve(visible(now), now);
  };

  function frameValues() {
    const current = state();
    const now = clock();
    const tasks = visible(now);
    const key = dateKey(now);
    const counts = { all: current.todos.length, today: 0, active: 0, completed: 0 };
    for (const task of current.todos) {
      if (!task) continue;
      if (task.completed) counts.completed += 1;
      else {
        counts.active += 1;
        if (task.due_date === key) counts.today += 1;
      }
    }
    let errorText = ws.localError || text(current.error);
    if (!ws.localError && current.needsSignIn && SIGN_IN_MESSAGES.has(current.error)) errorText = '';
    const groupsById = new Map();
    for (const group of current.categories) if (group && group.id != null) groupsById.set(idText(group.id), group);
    return {
      state: current,
      now,
      todayKey: key,
      visible: tasks,
      groupsById,
      activeGroup: ws.activeCategory(),
      view: ws.view,
      resolved: resolve(tasks, now),
      status: current.filter.status || 'active',
      errorText,
      welcome: ws.ready && !current.user && !current.loading && current.todos.length === 0,
      counts,
      writable: ws.writable(),
      offline: Boolean(current.offline),
      busy: ws.busy,
      ready: ws.ready,
      selectedTodo: ws.selectedTodo,
      selectedDate: ws.selectedDate,
      sidebarOpen: ws.sidebarOpen,
      sort: ws.sort,
      grouping: ws.grouping,
      quickDraft: ws.quickDraft,
      collapsed: ws.collapsed,
      initials: initials(userName(current.user)),
      dayLabels: new Map(),
      overdue: new Map(),
      // The view content's markup; the full render makes it before the frame around it.
      content: '',
    };
  }

  const calendarOffset = () => {
    const scroll = root.querySelector('.calendar-scroll');
    return scroll ? { top: scroll.scrollTop, left: scroll.scrollLeft } : null;
  };

  function removeMenu() {
    if (menuCleanup) {
      menuCleanup();
      menuCleanup = null;
    }
  }

  // Redraws only the view content, so the search field keeps focus and caret. Most keystrokes
  // of a word leave the shown tasks as they were: then the content already holds this markup,
  // and assigning it again would only rebuild thousands of rows. A row menu opened meanwhile
  // is the one change the user can make to it, and a redraw closes it.
  function renderSearch(content) {
    const ctx = frameValues();
    if (ctx.resolved !== lastResolved) return false;
    const markup = contentMarkup(ctx);
    const unchanged = shownContent && shownContent.element === content && shownContent.markup === markup
      && !content.querySelector('details[open]');
    if (!unchanged) {
      const previous = calendarOffset();
      content.innerHTML = markup;
      scrollCalendar(content.querySelector('.calendar-scroll'), previous);
      shownContent = { element: content, markup };
    }
    // The frame no longer matches any markup text that was assigned whole.
    shownFrame = null;
    const count = root.querySelector('.result-count');
    if (count) count.textContent = `${ctx.visible.length} shown`;
    const frame = root.querySelector('.app-frame');
    if (frame) frame.classList.toggle('sidebar-open', ws.sidebarOpen);
    return true;
  }

  function render() {
    if (ws.stopped) return;
    if (ws.updatingSearch) {
      const content = root.querySelector('.view-content');
      if (content && renderSearch(content)) {
        frames += 1;
        return;
      }
    }
    frames += 1;

    // A frame identical to the one on screen is not assigned again: the periodic refresh
    // mostly brings the same data, and rebuilding thousands of rows for nothing would freeze
    // the window every few seconds. What the user left open or typed stays as it is.
    const ctx = frameValues();
    ctx.content = contentMarkup(ctx);
    const markup = frameMarkup(ctx);
    if (shownFrame && shownFrame.markup === markup && shownFrame.element.parentNode === root) {
      lastResolved = ctx.resolved;
      return;
    }

    const active = doc.activeElement;
    const focusId = active && active !== doc.body && root.contains(active) ? active.id : '';
    let caret = null;
    if (focusId) {
      try {
        if (typeof active.selectionStart === 'number') {
          caret = [active.selectionStart, active.selectionEnd, active.selectionDirection || 'none'];
        }
      } catch {
        caret = null;
      }
    }
    const oldContent = root.querySelector('.view-content');
    const contentScroll = oldContent ? { top: oldContent.scrollTop, left: oldContent.scrollLeft } : null;
    const calendarScroll = calendarOffset();
    const oldHeader = root.querySelector('header.app-header');
    const oldTools = root.querySelector('details.view-tools');
    const toolsOpen = Boolean(oldTools && oldTools.open);
    // The menu is drawn anew (closed); a keyboard user on it stays on it.
    const menuFocused = Boolean(active && active.closest && active.closest('.app-menu'));

    removeMenu();

    lastResolved = ctx.resolved;
    root.innerHTML = markup;
    shownFrame = { element: root.firstElementChild, markup };

    if (oldHeader) {
      const fresh = root.querySelector('header.app-header');
      const copy = (selector, withClasses) => {
        const from = fresh.querySelector(selector);
        const to = oldHeader.querySelector(selector);
        if (!from || !to) return;
        if (withClasses) to.className = from.className;
        to.textContent = from.textContent;
      };
      copy('.connection', true);
      copy('.mobile-title', false);
      copy('.mobile-count', false);
      fresh.replaceWith(oldHeader);
    }

    if (toolsOpen) {
      const tools = root.querySelector('details.view-tools');
      if (tools) tools.open = true;
    }

    const host = root.querySelector('#app-menu-host');
    if (host) {
      menuCleanup = mountMenu(doc, host, (command) => ws.dispatch(command, null), ws.commandEnabled);
      const summary = host.querySelector('summary');
      if (summary) {
        summary.setAttribute('data-initials', ctx.initials);
        if (menuFocused) summary.focus({ preventScroll: true });
      }
    }

    const content = root.querySelector('.view-content');
    if (content && contentScroll) scrollTo(content, contentScroll.top, contentScroll.left);
    shownContent = content ? { element: content, markup: ctx.content } : null;
    scrollCalendar(root.querySelector('.calendar-scroll'), calendarScroll);

    if (focusId) {
      const target = doc.getElementById(focusId);
      if (target && root.contains(target)) {
        target.focus({ preventScroll: true });
        if (caret) {
          try {
            target.setSelectionRange(caret[0], caret[1], caret[2]);
          } catch {
            // Date and select fields have no text caret.
          }
        }
      }
    }
  }

  return { render, resolvedView, removeMenu, frames: () => frames };
}
