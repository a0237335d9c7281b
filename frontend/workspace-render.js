// The render cycle: works out one frame's values, draws the frame or only the view content,
// and keeps what the user had across the redraw (focus and caret, scroll offsets, the open
// search panel, the header row that the window caption builds into). Where a redraw took the
// focused control away, workspace-focus.js gives the focus back.

import { mountMenu } from './app-menu.js';
import {
  dateKey, addDays, startOfWeek, keepTodos, narrowsSearch, sortTodos, present, text,
} from './model.js';
import {
  MINUTE_HEIGHT, OFFLINE_NOTICE, contentLayout, frameMarkup, idText, initials, userName,
} from './workspace-markup.js';
import { createWindowing } from './workspace-window.js';
import {
  morphInner, morphNode, releaseHeld, renewName,
} from './workspace-morph.js';
import { announce } from './announce.js';
import { TAB_STOPS, createFocusKeeper } from './workspace-focus.js';

const SIGN_IN_MESSAGES = new Set(['Sign in to see your tasks.', 'You are signed out.']);

// How long (ms) a view left for another stays in the document, out of the accessibility tree
// (see leave in createRenderer): long enough for a screen reader to have said the new focus.
export const LEAVE_PAUSE = 1000;
// The longest a wait for animation frames lasts (see afterFrames in createRenderer): frames
// stop while the window is hidden.
const FRAMES_WAIT = 200;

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

// Whether keys pressed on `element` edit text (Home and End then move the caret).
export const typing = (element) => element.isContentEditable || element.tagName === 'TEXTAREA' || element.tagName === 'SELECT'
  || (element.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'reset'].includes(element.type));

// The "No time" row scrolls on its own once a day holds more than it shows; it keeps its
// offset with the hours'.
function scrollCalendar(scroll, previous) {
  if (!scroll) return;
  if (previous) {
    scrollTo(scroll, previous.top, previous.left);
    const untimed = scroll.parentElement.querySelector('.all-day');
    if (untimed) scrollTo(untimed, previous.untimed, 0);
  } else scrollTo(scroll, (Number(scroll.getAttribute('data-opening-minute')) || 0) * MINUTE_HEIGHT, 0);
}

// A summary is announced as a button with its panel's state, which WebKitGTK does not take from the
// details element: its aria-expanded follows every opening and closing (main.js listens for them).
export function showExpanded(details) {
  const summary = details.querySelector(':scope > summary[aria-expanded]');
  if (summary) summary.setAttribute('aria-expanded', String(details.open));
}

// `ws` is the controller's state (see boot in main.js); the renderer reads it and never
// changes it.
export function createRenderer(ws) {
  const { win, doc, root, store, clock } = ws;
  const windowing = createWindowing(win);
  // The calendars' undated panel is a scrolling region of its own, with its rows drawn in part
  // by a windowing of its own (see undatedPanel in workspace-markup.js).
  const panelWindowing = createWindowing(win);
  const panelIn = (content) => (content ? content.querySelector('aside.undated-panel') : null);
  const keeper = createFocusKeeper({ doc, root, windowings: [windowing, panelWindowing], changing: () => ws.changingTask });
  const state = () => store.state;

  let frames = 0;
  let lastResolved = null;
  // The markup of a view content drawn whole, to leave it alone when it comes again.
  let shownContent = null;
  let shownFrame = null;
  // The application menu's clean-up (mountMenu), with the menu's element.
  let menu = null;

  // The visible tasks are filterTodos's result. Ordering thousands of tasks is the costliest
  // step of a frame, and most frames come from the same tasks: the ordered list is kept for the
  // store's task list (the store replaces it on every change) and the sort, and the filter
  // keeps its order. The filtered list is kept too, so a frame with the same tasks and filter
  // gets the same list, and a keystroke that extends the search filters only the tasks the
  // last one kept (in the same order).
  let ordered = { todos: null, sort: null, list: null };
  let filtered = { key: null, list: null };
  const QUERY = 5;
  const visible = (now) => {
    const current = state();
    const filter = ws.filter();
    if (ordered.todos !== current.todos || ordered.sort !== ws.sort) {
      ordered = { todos: current.todos, sort: ws.sort, list: sortTodos(current.todos, ws.sort) };
    }
    const key = [ordered.list, current.categories, ws.sort, filter.status, filter.showCompleted, filter.query,
      filter.categoryId, filter.status === 'today' ? dateKey(now) : ''];
    const last = filtered.key;
    if (!last || key.some((part, i) => part !== last[i])) {
      const narrower = last && key.every((part, i) => i === QUERY || part === last[i])
        && narrowsSearch(last[QUERY], filter.query);
      let list = keepTodos(narrower ? filtered.list : ordered.list, current.categories, filter, now);
      // A filter that keeps every task gives the ordered list itself (a cleared search finds
      // the view's structure of before), and a keystroke that keeps the same tasks the same
      // list, and so the drawn rows.
      if (list.length === ordered.list.length) list = ordered.list;
      const same = filtered.list && filtered.list.length === list.length && list.every((task, i) => task === filtered.list[i]);
      filtered = { key, list: same ? filtered.list : list };
    }
    return filtered.list;
  };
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
      quickAdding: ws.quickAdding,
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
    const untimed = root.querySelector('.all-day');
    return scroll ? { top: scroll.scrollTop, left: scroll.scrollLeft, untimed: untimed ? untimed.scrollTop : 0 } : null;
  };

  function removeMenu() {
    if (menu) {
      menu();
      menu = null;
    }
  }

  // What to keep of the undated panel across a redraw: what its windowing notes, and its
  // scroll offset (an element taken out of the document and put back loses it).
  function notePanel(active) {
    const panel = panelIn(root.querySelector('.view-content'));
    return panel ? { kept: panelWindowing.note(active), top: panel.scrollTop } : null;
  }

  // Brings the undated panel's rows up to `layout` (null when the panel is drawn whole): only
  // the changed rows are redrawn while they are the same rows in the same order.
  function updatePanel(content, layout, noted) {
    const panel = panelIn(content);
    if (!layout || !panel) {
      panelWindowing.forget();
      return;
    }
    if (panelWindowing.shownIn(panel) && panelWindowing.sameStructure(layout)) panelWindowing.patch(layout, doc);
    else panelWindowing.draw(panel, layout, noted && noted.kept, ws.updatingSearch && !inUse(panel));
  }

  // Whether the person is in `element`: its focus, or a menu open in it.
  const inUse = (element) => element.contains(doc.activeElement) || Boolean(element.querySelector('details[open]'));

  // After the view content is in place: the panel's offset back, then what its viewport needs.
  function settlePanel(noted) {
    const panel = panelIn(root.querySelector('.view-content'));
    if (!panel || !panelWindowing.shownIn(panel)) return;
    if (noted) scrollTo(panel, noted.top, 0);
    panelWindowing.settle();
  }

  const panelUnchanged = (content, layout) => {
    if (!layout) return true;
    const panel = panelIn(content);
    return Boolean(panel) && panelWindowing.shownIn(panel) && panelWindowing.sameStructure(layout)
      && panelWindowing.unchanged(layout);
  };

  // Whether the view content shows `layout` already: a windowed view the same rows drawn alike,
  // a view drawn whole the same markup.
  function contentUnchanged(content, layout) {
    if (layout.parts) return windowing.shownIn(content) && windowing.sameStructure(layout) && windowing.unchanged(layout);
    return Boolean(shownContent) && shownContent.element === content && shownContent.markup === layout.markup
      && panelUnchanged(content, layout.panel);
  }

  // Brings the view content up to `layout`. The element is kept when it shows the same thing:
  // a windowed view with the same rows in the same order has only its changed rows redrawn,
  // and a view drawn whole is left alone when its markup is the same. Otherwise it takes the
  // new markup where it differs, so the elements of what did not change stay, with the focus
  // and the open menus in them. `kept` is what windowing.note saw, `noted` what notePanel saw.
  // A calendar drawn anew keeps its undated panel's element, and so its rows, when it has one.
  function updateContent(content, layout, kept, noted) {
    if (layout.parts) {
      shownContent = null;
      panelWindowing.forget();
      if (windowing.shownIn(content) && windowing.sameStructure(layout)) {
        windowing.patch(layout, doc);
        return false;
      }
      // Typing in the search field, the person is not in the rows, which are drawn anew whole
      // (quicker, so that every letter is answered in a frame); else what they use stays.
      windowing.draw(content, layout, kept, ws.updatingSearch && !inUse(content));
      return true;
    }
    windowing.forget();
    if (shownContent && shownContent.element === content && shownContent.markup === layout.markup) {
      updatePanel(content, layout.panel, noted);
      return false;
    }
    const oldPanel = panelIn(content);
    const keepPanel = Boolean(layout.panel && oldPanel && panelWindowing.shownIn(oldPanel));
    if (ws.updatingSearch && !inUse(content)) {
      // As for the rows of a list (see above): drawn anew whole, the panel's rows kept.
      content.innerHTML = layout.markup;
      if (keepPanel) panelIn(content).replaceWith(oldPanel);
    } else morphInner(content, layout.markup, { skip: (node) => keepPanel && node === oldPanel });
    shownContent = { element: content, markup: layout.markup };
    updatePanel(content, layout.panel, noted);
    return true;
  }

  // Redraws only the view content, so the search field keeps focus and caret. Most keystrokes
  // of a word leave the shown tasks as they were, and then nothing is redrawn.
  function renderSearch(content) {
    const ctx = frameValues();
    if (ctx.resolved !== lastResolved) return false;
    const layout = contentLayout(ctx);
    const kept = windowing.note(doc.activeElement);
    const noted = notePanel(doc.activeElement);
    const previous = calendarOffset();
    if (updateContent(content, layout, kept, noted)) {
      scrollCalendar(content.querySelector('.calendar-scroll'), previous);
      windowing.settle();
    }
    settlePanel(noted);
    // The frame no longer matches any markup text that was assigned whole.
    shownFrame = null;
    const count = root.querySelector('.result-count');
    if (count) count.textContent = `${ctx.visible.length} shown`;
    const frame = root.querySelector('.app-frame');
    if (frame) frame.classList.toggle('sidebar-open', ws.sidebarOpen);
    return true;
  }

  // While a view is being chosen, the choice puts the focus where it belongs (workspace-actions.js),
  // and the focus keeper leaves it.
  function render() {
    if (ws.stopped) return;
    paint();
    if (!ws.placingFocus) keeper.settle();
    sayConnection();
  }

  // What the view shown draws for the task with the id `id` (a row, an entry, a block, a chip),
  // drawn now in a windowed view where it was not; null when the view does not show the task.
  function taskItem(id) {
    const content = root.querySelector('.view-content');
    if (!content || id === null) return null;
    for (const shownRows of [windowing, panelWindowing]) {
      const item = shownRows.reveal(`t${id}`);
      if (item) return item;
    }
    return [...content.querySelectorAll('[data-todo-id], [data-action][data-id]')]
      .find((element) => (element.getAttribute('data-todo-id') ?? element.getAttribute('data-id')) === id) || null;
  }

  // The first control of that task that can take the focus.
  function taskControl(id) {
    const item = taskItem(id);
    const usable = (element) => element.matches(TAB_STOPS) && !element.disabled;
    if (!item) return null;
    return usable(item) ? item : [...item.querySelectorAll(TAB_STOPS)].find(usable) || null;
  }

  // The person's change of the task with the id `id`, made in its editor, is done (see the
  // focus keeper's handOver).
  const handOver = (id, from) => {
    if (!ws.stopped) keeper.handOver(id, from);
  };

  // Brings the task into sight, as far as the view shows it.
  function showTask(id) {
    const item = taskItem(id);
    if (item && typeof item.scrollIntoView === 'function') item.scrollIntoView({ block: 'nearest' });
  }

  // Losing the connection and getting it back are said once each; the routine "Refreshing…" and
  // "Up to date" of every refresh are not.
  let saidOffline = false;
  function sayConnection() {
    if (!ws.ready) return;
    const offline = Boolean(state().offline);
    if (offline === saidOffline) return;
    saidOffline = offline;
    announce(doc, offline ? OFFLINE_NOTICE : 'Up to date');
  }

  // A screen reader works through every element removed from the page before it says anything
  // that came after (WebKitGTK tells of each element of a removed view on its own: 100–150 for a
  // list of 30 rows), while it passes over elements added before a new focus (Orca drops them
  // from a long queue as the focus comes). So the view left is taken out of the accessibility
  // tree first, which WebKitGTK tells of as no removal, and out of the document only once the
  // focus has been placed in the new view and told (its removals then come after the focus), or
  // with the next view chosen, whichever comes first. It holds no focus meanwhile: the choice of a
  // view places it in the new one (setView).
  let leaving = null;
  // `was` is the class the view had: the morph gave it the new view's. A box whose display
  // changes is built anew with everything in it, which WebKitGTK tells as the removal of each
  // element, so the calendar's box stays a calendar's (list.css).
  function leave(content, was) {
    gone();
    content.className = [...was.split(' ').filter((name) => name && name !== 'view-content'), 'view-leaving'].join(' ');
    content.setAttribute('aria-hidden', 'true');
    content.setAttribute('inert', '');
    leaving = content;
    if (!(ws.leavePause > 0)) gone();
    else {
      win.setTimeout(() => {
        if (leaving === content) gone();
      }, ws.leavePause);
    }
  }
  function gone() {
    if (!leaving) return;
    leaving.remove();
    leaving = null;
  }

  // Calls `next` after `count` animation frames, or after a moment should frames stop.
  function afterFrames(count, next) {
    let called = false;
    const once = () => {
      if (called) return;
      called = true;
      next();
    };
    const framed = typeof win.requestAnimationFrame === 'function';
    const step = (left) => (left > 0 && framed ? win.requestAnimationFrame(() => step(left - 1)) : once());
    step(count);
    win.setTimeout(once, FRAMES_WAIT);
  }

  // A redraw held back until the focus given to the task beside a deleted one is told (see
  // ownLeaving): the redraws asked for meanwhile are that one. (A view chosen meanwhile is drawn
  // at once: its choice places the focus in what it draws.)
  let handing = null;
  // A redraw held back while a view chosen from the view's buttons has the chosen one take the
  // focus first (workspace-actions.js): `holdDraw()` holds it, and gives what draws it.
  let choosing = null;
  function holdDraw() {
    const token = {};
    choosing = token;
    return () => {
      if (choosing !== token) return;
      choosing = null;
      render();
    };
  }
  function paint() {
    if (choosing || (handing && !ws.placingFocus)) return;
    if (ws.updatingSearch) {
      const content = root.querySelector('.view-content');
      if (content && renderSearch(content)) {
        frames += 1;
        return;
      }
    }
    frames += 1;

    // A frame identical to the one on screen is not drawn again: the periodic refresh mostly
    // brings the same data, and what the user left open or typed stays as it is. The frame
    // around the view content is one markup text; the view content is compared by what it
    // shows (in a windowed view, the rows' keys and the drawn rows' markup).
    const ctx = frameValues();
    const layout = heldPlace(contentLayout(ctx));
    const markup = frameMarkup(ctx);
    const oldContent = root.querySelector('.view-content');
    if (shownFrame && shownFrame.markup === markup && shownFrame.element.parentNode === root) {
      lastResolved = ctx.resolved;
      updateMenu(ctx);
      if (!oldContent || contentUnchanged(oldContent, layout)) return;
      // The same rows with some drawn differently (a task ticked or opened, the check boxes
      // disabled while a change runs): only those rows change.
      if (layout.parts && windowing.shownIn(oldContent) && windowing.sameStructure(layout)) {
        windowing.patch(layout, doc);
        return;
      }
      // The same calendar with some undated rows drawn differently: only those rows change.
      const panel = panelIn(oldContent);
      if (layout.panel && shownContent && shownContent.element === oldContent && shownContent.markup === layout.markup
        && panel && panelWindowing.shownIn(panel) && panelWindowing.sameStructure(layout.panel)) {
        panelWindowing.patch(layout.panel, doc);
        return;
      }
    }

    // (The change of a ticked task is done: its row goes, and the focus stays at its place.)
    const ticked = tickedBeside(layout);
    if (!ticked) {
      const instead = ownLeaving(layout);
      if (instead) {
        instead.focus({ preventScroll: true });
        // WebKitGTK tells of a focus once the frame after it has been drawn, and of each element
        // removed as it goes: the row goes a frame later still.
        if (typeof win.requestAnimationFrame === 'function') {
          const draw = () => {
            if (handing !== draw) return;
            handing = null;
            ws.render();
          };
          handing = draw;
          afterFrames(2, draw);
          return;
        }
      }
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
    const kept = windowing.note(ticked ? ticked.instead : active);
    const noted = notePanel(ticked ? ticked.instead : active);
    const contentScroll = oldContent ? { top: oldContent.scrollTop, left: oldContent.scrollLeft } : null;
    const contentBefore = oldContent ? oldContent.className : '';
    const calendarScroll = calendarOffset();
    const oldHeader = root.querySelector('header.app-header');
    const oldTools = root.querySelector('details.view-tools');
    // (Its state may not have caught up yet with a click in this same turn.)
    if (oldTools) showExpanded(oldTools);

    // The header is kept, with its texts brought up to date from the new one.
    const keepHeader = (fresh) => {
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
    };

    // Another view replaces the view content whole (see below).
    const switching = lastResolved !== null && lastResolved !== ctx.resolved;
    lastResolved = ctx.resolved;
    // A view chosen by the person comes in whole, unless the week and the day take each other's
    // place (see below); the view content it leaves keeps its class until it goes (see leave).
    const calendars = (className) => className.split(' ').includes('calendar-content');
    const comesWhole = (className) => switching && ws.placingFocus && !(calendars(className) && calendars(contentBefore));
    let freshClass = null;
    const frame = root.firstElementChild;
    if (oldHeader && root.children.length === 1 && frame.classList.contains('app-frame')) {
      // The frame on screen takes the new one where it differs (workspace-morph.js): what did
      // not change keeps its elements, so the focused control keeps the focus, a field its caret
      // and an open menu stays open, also while a refresh disables the Refresh button and
      // enables it again, or a notice comes or goes. The header is kept whole, with its texts
      // brought up to date, and the view content is brought up to date below.
      const template = doc.createElement('template');
      template.innerHTML = markup;
      const next = template.content.firstElementChild;
      keepHeader(next.querySelector('header.app-header'));
      const freshContent = next.querySelector('.view-content');
      // A view leaving stays as it is, where it is, until it goes (see leave).
      if (leaving && freshContent && leaving.previousElementSibling === oldContent) {
        const spot = doc.createElement('div');
        spot.className = leaving.className;
        freshContent.after(spot);
      } else gone();
      morphNode(frame, next, {
        skip: (node, fresh) => node === oldHeader || node === leaving
          || (node === oldContent && fresh.classList.contains('view-content')),
      });
      freshClass = freshContent ? freshContent.className : null;
      if (oldContent && oldContent.isConnected && freshClass !== null && !comesWhole(freshClass)) oldContent.className = freshClass;
      shownFrame = { element: frame, markup };
    } else {
      gone();
      removeMenu();
      const toolsOpen = Boolean(oldTools && oldTools.open);
      root.innerHTML = markup;
      shownFrame = { element: root.firstElementChild, markup };
      if (oldHeader) {
        const fresh = root.querySelector('header.app-header');
        keepHeader(fresh);
        fresh.replaceWith(oldHeader);
      }
      if (toolsOpen) {
        const tools = root.querySelector('details.view-tools');
        if (tools) {
          tools.open = true;
          showExpanded(tools);
        }
      }
    }
    updateMenu(ctx);

    // The view content of the last frame moves into this one when it shows the same view, so
    // its rows are not built again; only what changed in them is redrawn.
    // A view chosen by the person is made whole out of the document and put in before the old one,
    // which is then out of the accessibility tree and, a moment later, out of the document (see
    // leave). The week and the day, alike, take each other's place where they differ, and keep
    // their undated panel.
    let content = root.querySelector('.view-content');
    let cameWhole = false;
    if (content && content === oldContent && freshClass !== null && comesWhole(freshClass)) {
      // Drawn around the task the person was on, whose control then takes the focus (drawn from
      // its start, the view would be drawn again around it as the focus is placed).
      const fresh = content.cloneNode(false);
      fresh.className = freshClass;
      const task = active ? active.closest('[data-todo-id]')?.getAttribute('data-todo-id')
        ?? (active.hasAttribute('data-action') ? active.getAttribute('data-id') : null) : null;
      updateContent(fresh, layout, task != null ? { focus: { key: `t${task}`, g: -1 }, range: null } : null, noted);
      content.before(fresh);
      leave(content, contentBefore);
      content = fresh;
      cameWhole = true;
    } else {
      if (content && oldContent && content !== oldContent && oldContent.className === content.className) {
        content.replaceWith(oldContent);
        windowing.adopt(oldContent);
        content = oldContent;
      }
      if (content) updateContent(content, layout, kept, noted);
    }
    // (A view come in whole starts at its top, or where the focus placed in it brings it: the old
    // view's offset would have it drawn again around another place.)
    if (content && contentScroll && !cameWhole) scrollTo(content, contentScroll.top, contentScroll.left);
    scrollCalendar(root.querySelector('.calendar-scroll'), calendarScroll);
    windowing.settle();
    settlePanel(noted);
    if (ticked && ticked.instead.isConnected && root.contains(ticked.instead)) ticked.instead.focus({ preventScroll: true });

    if (focusId) {
      const target = doc.getElementById(focusId);
      if (target && root.contains(target) && target !== doc.activeElement) {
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

  // A task the person just ticked or unticked that the change takes from its place (to the
  // completed tasks at the list's end, back among the open ones, or out of a view of open tasks)
  // stays drawn where it was, with the focus, while the change runs; once it is done, the rows are
  // drawn around the task that stood next to it (the next one, else the one before), whose check
  // box takes the focus as the ticked row goes. So the focus stays in sight, the next key goes on
  // from where the person was, and the new state, said as the box changed, is heard before the
  // next box: a focus moved while the change runs would land on a box disabled meanwhile (said to
  // be unavailable), and could reach the screen reader before the change of state. (A box the
  // person changed still has the old state's attribute: the change's data draw it anew.) Gives the
  // rows' windowing and that check box, or null.
  function tickedBeside(layout) {
    const box = doc.activeElement;
    const [rows, next] = layout.parts ? [windowing, layout] : [panelWindowing, layout.panel];
    if (!next || !box || box.tagName !== 'INPUT' || box.getAttribute('data-action') !== 'toggle-todo'
      || box.checked === box.hasAttribute('checked') || !root.contains(box)) return null;
    const instead = rows.beside(rows.noteOf(box), next);
    return instead && instead !== box ? { rows, instead } : null;
  }

  // A task that the person's own change takes from the view (deleted from its row's menu) while a
  // control of its row has the focus: the same control of the task beside it takes the focus
  // before the row goes, as the focus keeper would give it after. A screen reader works through
  // the row's elements removed, and the counts redrawn, before a focus told after them; told
  // first, the new place is said at once.
  function ownLeaving(layout) {
    const active = doc.activeElement;
    if (ws.changingTask === null || !active || !root.contains(active)) return null;
    const row = active.closest('[data-todo-id]');
    if (!row || row.getAttribute('data-todo-id') !== ws.changingTask) return null;
    for (const [rows, next] of [[windowing, layout.parts ? layout : null], [panelWindowing, layout.panel]]) {
      const noted = next ? rows.noteOf(active) : null;
      if (noted) {
        const instead = rows.beside(noted, next);
        return instead && instead !== active ? instead : null;
      }
    }
    return null;
  }

  // A view drawn whole (the focus view) keeps what it shows while a change that the person asked
  // for from one of its controls runs, once the change takes that control away (the task
  // completed from the card's button or from Up next): so the focus waits there, as it does on a
  // ticked row of a list, rather than on the page's body; once the change is done the view is
  // drawn anew and the focus keeper hands the place on.
  function heldWhole(layout) {
    const active = doc.activeElement;
    const content = root.querySelector('.view-content');
    if (layout.parts || ws.changingTask === null || !shownContent || shownContent.element !== content
      || !active || !content.contains(active) || panelWindowing.noteOf(active)) return false;
    const row = active.closest('[data-todo-id]');
    const task = row ? row.getAttribute('data-todo-id') : active.getAttribute('data-id');
    const action = active.getAttribute('data-action');
    if (task !== ws.changingTask || action === null) return false;
    const template = doc.createElement('template');
    template.innerHTML = layout.markup;
    return ![...template.content.querySelectorAll('[data-action][data-id]')]
      .some((element) => element.getAttribute('data-action') === action && element.getAttribute('data-id') === task);
  }

  // The layout to draw: while such a change runs, the one drawn already.
  function heldPlace(layout) {
    if (!ws.busy) return layout;
    if (heldWhole(layout)) return { ...layout, markup: shownContent.markup };
    const held = tickedBeside(layout);
    if (!held) return layout;
    return held.rows === windowing ? held.rows.layout() : { ...layout, panel: held.rows.layout() };
  }

  // The application menu is made once, in the header row that every frame keeps, and follows
  // the workspace's state from then on (app-menu.js): a redraw leaves it open, and the person
  // where they were in it.
  function updateMenu(ctx) {
    const host = root.querySelector('#app-menu-host');
    if (!host) return;
    if (!menu || !host.contains(menu.element)) {
      removeMenu();
      menu = mountMenu(doc, host, (command) => ws.dispatch(command, null), ws.commandEnabled);
      menu.element = host.querySelector('details.app-menu');
    }
    const summary = menu.element && menu.element.querySelector('summary');
    if (summary && summary.getAttribute('data-initials') !== ctx.initials) summary.setAttribute('data-initials', ctx.initials);
    if (typeof menu.refresh === 'function') menu.refresh();
  }

  // A scroll of the view content or a window of another size may need other rows drawn; so
  // may the keyboard reaching a row at the edge of what is drawn.
  function onScroll(event) {
    const classes = event.target && event.target.classList;
    if (!classes) return;
    if (classes.contains('view-content')) windowing.update();
    else if (classes.contains('undated-panel')) panelWindowing.update();
  }
  const onResize = () => {
    windowing.update();
    panelWindowing.update();
  };
  // Orca (43) takes the caret's last move in a WebKitGTK page for where the person is, and says
  // nothing of a focus that comes back to the field the caret last moved in: typed in, left with
  // Tab and come back to, the search field was not announced. A text field the focus left is
  // therefore a new element, met afresh when the focus comes back.
  function renewEntry(element) {
    if (!element.isConnected || element.tagName !== 'INPUT' || !['text', 'search'].includes(element.type)
      || !root.contains(element)) return;
    const fresh = element.cloneNode(true);
    fresh.value = element.value;
    element.replaceWith(fresh);
  }

  // A control held enabled while it had the focus is disabled, and a check box that took its new
  // name in place is made anew, once the focus has left it (taking it out of the document while
  // the focus moves would lose the move); not when the window alone lost the focus.
  const onFocusOut = (event) => {
    const element = event.target;
    win.setTimeout(() => {
      if (element === doc.activeElement) return;
      releaseHeld(element);
      renewName(element);
      renewEntry(element);
    }, 0);
  };
  const onFocusIn = (event) => {
    // The focus given back stays where the viewport is; one moved by the keys draws around it.
    if (!keeper.restoring()) {
      windowing.reach(event.target);
      panelWindowing.reach(event.target);
    }
    keeper.remember(event.target);
  };
  // WebKitGTK tells assistive technology no options of a select that was made while hidden in
  // a closed panel, and keeps to that once the panel opens; the frame now keeps its toolbar
  // across redraws, so the search panel's selects are made anew each time it opens.
  const onToggle = (event) => {
    const panel = event.target;
    if (!panel || !panel.matches || !panel.matches('details.view-tools') || !panel.open) return;
    for (const select of panel.querySelectorAll('select')) {
      if (select === doc.activeElement) continue;
      const fresh = select.cloneNode(true);
      select.replaceWith(fresh);
      fresh.value = select.value;
    }
  };
  // Tab into a windowed view from outside it reaches its first or its last task; Home and End
  // on a control in one take it to its start or its end.
  const onKeyDown = (event) => {
    if (event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
    const { target } = event;
    // WebKitGTK names the key of Shift+Tab "Unidentified" (the keyboard sends ISO_Left_Tab);
    // its code is still Tab.
    if (event.key === 'Tab' || event.code === 'Tab') {
      if (!windowing.enter(target, event.shiftKey)) panelWindowing.enter(target, event.shiftKey);
    } else if ((event.key === 'Home' || event.key === 'End') && !event.shiftKey && !typing(target)) {
      const end = event.key === 'End';
      if (windowing.jump(target, end) || panelWindowing.jump(target, end)) event.preventDefault();
    }
  };

  return {
    render, resolvedView, removeMenu, taskControl, showTask, handOver, focusPlace: keeper.place, frames: () => frames,
    holdDraw, afterFrames,
    onScroll, onResize, onFocusIn, onFocusOut, onKeyDown, onToggle,
    onPointerDown: keeper.forget,
  };
}
