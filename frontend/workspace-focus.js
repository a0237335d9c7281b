// Keeps the keyboard focus where the person left it when the workspace redraws. A redraw keeps
// the elements that did not change, so mostly the focused control simply stays; this is for the
// control that a redraw took away (drawn anew, or its task gone), hid (its menu closed) or
// disabled for a while (a change running). The browser then puts the focus on the page's body,
// where the next Tab starts from the top and a screen reader says nothing.
//
// The control last focused is noted when it takes the focus: its element, what tells it from
// the others (its tag, action, view, status, command, id and date, and the menu a summary opens),
// its name, the task it belongs to, and, in a windowed view, where it stands among the view's
// items. After each redraw that left the focus on the body, it goes back to, in this order: the
// same element once it can take it again; the button of the menu it was in, now closed; the same
// control of the same task, wherever the view now draws it; a control of no task drawn anew with
// the same action and name, else the same action in the same place; for a task's control whose
// task is gone from the view, the empty state of the view left empty, else the heading of the list
// it was in, else the view's own landmark, which is also where a heading, an empty state or a
// landmark that went away gives it; for a group's control whose group is gone, the tree of groups.
//
// It never gives the place to another task's control: a refresh that takes a task away, or
// brings one, does not put the person on a task they did not choose, where the next key would
// act on it. Only a change that the person made to the task itself (ticked it out of the shown
// tasks, deleted it, marked it complete in the focus view) hands its place on to the task that
// took it: the same control of the task that stood next to it (the next, else the one before),
// or the focus card's button, now for the card's next task.

import { topDialog } from './announce.js';

// What may hold the focus, and what Tab stops at.
export const TAB_STOPS = 'a[href], button, input, select, textarea, summary, [tabindex]';

// The menus that a redraw closes.
const MENUS = 'details.app-menu, details.task-more';

const IDENTITY = ['id', 'data-action', 'data-view', 'data-status', 'data-command', 'data-id', 'data-date'];

const nameOf = (element) => (element.getAttribute('aria-label') ?? element.textContent ?? '').trim();

function identity(element, withId = true) {
  let out = element.tagName;
  for (const name of IDENTITY) {
    if (!withId && name === 'data-id') continue;
    const value = element.getAttribute(name);
    if (value !== null) out += `\u0001${name}=${value}`;
  }
  // A menu's button is told by its menu.
  if (element.tagName === 'SUMMARY' && element.parentElement) out += `\u0001in=${element.parentElement.className}`;
  // A control of a task's row that names no task itself (the row menu's button, named by the
  // task's title only) is told by its row's task: another task of the same title is another.
  if (withId && element.getAttribute('data-id') === null) {
    const row = element.closest('[data-todo-id]');
    if (row) out += `\u0001task=${row.getAttribute('data-todo-id')}`;
  }
  return out;
}

// The closed menu (a `details` element) that hides `element`, or null; its own button is not
// hidden by it.
function closedMenu(element) {
  const menu = element.parentElement ? element.parentElement.closest('details:not([open])') : null;
  if (!menu) return null;
  return element === menu.querySelector(':scope > summary') ? closedMenu(menu) : menu;
}

const summaryOf = (menu) => menu.querySelector(':scope > summary');

// Whether `element` is shown, as far as the page can tell: the browser's own answer where it
// has one (jsdom lays nothing out and has none).
function shown(element) {
  if (element.closest('[hidden], [inert]') || closedMenu(element)) return false;
  return typeof element.checkVisibility === 'function' ? element.checkVisibility() : true;
}

// Whether Tab stops at `element`.
export function tabStop(element) {
  return element.tabIndex >= 0 && !element.disabled && shown(element);
}

// The window holds nothing but the page, and Tab from the page's last control (Shift+Tab from its
// first) would take the focus out of the page, to the web view itself: an object without a name
// that a screen reader calls grayed, from which a redraw then pulls the focus back to the control
// it left. The focus goes round within the page instead, and within the dialog on top while one
// is open: the browser lets Tab leave a modal dialog the same way, and from the dialog element
// itself (where the focus may rest once a control that had it was disabled) Shift+Tab leaves too.
// The dialogs keep their keys from the page on the way up, so while one is open this is called on
// the way down (main.js).
export function wrapTab(doc, event) {
  if (event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
  // (WebKitGTK names the key of Shift+Tab "Unidentified"; its code is still Tab.)
  if (event.key !== 'Tab' && event.code !== 'Tab') return;
  const dialog = topDialog(doc);
  const scope = dialog ?? doc.body;
  const stops = scope.querySelectorAll(TAB_STOPS);
  const edge = (from, step) => {
    for (let i = from; i >= 0 && i < stops.length; i += step) if (tabStop(stops[i])) return stops[i];
    return null;
  };
  const first = () => edge(0, 1);
  const last = () => edge(stops.length - 1, -1);
  const outside = dialog !== null && (event.target === dialog || !dialog.contains(event.target));
  const leaving = event.shiftKey ? first() : last();
  if (!leaving) {
    // Nothing in the dialog on top takes the focus (its task runs): the focus stays in it, not
    // on whatever lies behind it.
    if (dialog) event.preventDefault();
    return;
  }
  if (event.target !== leaving && !outside) return;
  event.preventDefault();
  // A lone control keeps the focus.
  const next = event.shiftKey ? last() : first();
  if (next !== event.target) next.focus();
}

// The lists inside a view whose heading may take the focus in the place of a task's control that
// was in them, innermost first: the week's undated panel and a section (the focus view's "Up
// next"); their headings are marked in their markup (tabindex -1).
const LISTS = ['.undated-panel', '.task-section'];

// The view's own landmark (its first element), which may always take the focus.
const LANDMARK = '.view-content > .view-heading';

// The sidebar's tree of groups, a landmark that may take the focus.
const TREE = 'nav.group-tree[tabindex="-1"]';

// A heading or a landmark that takes the focus only when it is given (tabindex -1), never by Tab.
const placeOnly = (element) => element.getAttribute('tabindex') === '-1';

// The task that a control of the view stands for (its id as text), or null: the task of the row
// it is in, else that of its record when it acts on one (the focus view's buttons, a chip).
function taskOf(element) {
  const row = element.closest('[data-todo-id]');
  if (row) return row.getAttribute('data-todo-id');
  return element.closest('.view-content') && element.hasAttribute('data-action') ? element.getAttribute('data-id') : null;
}

// The tasks of the rows beside `row` in its list, nearest first: those after it, then those
// before it.
function neighbours(row) {
  const rows = Array.from(row.parentElement ? row.parentElement.children : []).filter((other) => other.matches('.task-row'));
  const at = rows.indexOf(row);
  return [...rows.slice(at + 1), ...rows.slice(0, Math.max(at, 0)).reverse()].map((other) => other.getAttribute('data-todo-id'));
}

// `windowings` are the windowed views' windowings (workspace-window.js), which may hold the
// noted control; `changing()` gives the task (its id as text) whose change the person asked for
// is running, or null.
export function createFocusKeeper({ doc, root, windowings, changing = () => null }) {
  let noted = null;

  // Called when an element in the workspace takes the focus.
  function remember(element) {
    if (!element || element === root || !root.contains(element)) return;
    const key = identity(element);
    const name = nameOf(element);
    const same = Array.from(root.getElementsByTagName(element.tagName)).filter((other) => identity(other) === key);
    let item = null;
    for (const windowing of windowings) {
      const place = windowing.noteOf(element);
      if (place) item = { windowing, place };
    }
    const list = LISTS.find((selector) => element.closest(selector)) || null;
    const row = item ? null : element.closest('.task-row');
    noted = {
      element,
      key,
      loose: identity(element, false),
      name,
      ordinal: same.indexOf(element),
      named: same.filter((other) => nameOf(other) === name).indexOf(element),
      item,
      task: taskOf(element),
      inRow: Boolean(element.closest('.task-row')),
      inView: Boolean(element.closest('.view-content')),
      inTree: Boolean(element.closest('.group-tree')),
      list,
      heading: list ? element.closest(list).querySelector('h2[tabindex="-1"]') : null,
      around: row ? neighbours(row) : [],
    };
  }

  // A press of the pointer puts the focus where the person wants it, the body included.
  function forget(event) {
    if (event && event.target && root.contains(event.target)) noted = null;
  }

  // Whether the focus is lost: on the body, or on a control the browser is about to let go of
  // (disabled, or hidden in a menu that a redraw closed).
  function lost(active) {
    if (!active || active === doc.body || active === doc.documentElement) return true;
    if (!root.contains(active)) return false;
    const menu = closedMenu(active);
    return Boolean(active.disabled) || Boolean(menu && menu.matches(MENUS));
  }

  const usable = (element) => (element && !element.disabled ? element : null);
  const shownHere = (element) => Boolean(element) && element.isConnected && root.contains(element);

  // The controls drawn now that are what the noted one was; `loose` leaves its task aside.
  function matches(loose) {
    const key = loose ? noted.loose : noted.key;
    return Array.from(root.getElementsByTagName(noted.element.tagName)).filter((other) => identity(other, !loose) === key);
  }

  // The noted control drawn anew: the one of the same name (in the same place among those),
  // else the one in the same place; a heading or a landmark only by its name. `handOver`: the
  // person's own change took its task away, and the same action and name on the task that took
  // its place (the focus view's button for its next task) is where they were.
  function redrawn(handOver) {
    const same = matches(false);
    const named = same.filter((other) => nameOf(other) === noted.name);
    const found = named[noted.named] || named[0] || (placeOnly(noted.element) ? null : same[noted.ordinal] || same[0]);
    if (found || !handOver) return found || null;
    const others = matches(true);
    if (noted.inRow) {
      // A row of a list drawn whole (the focus view's Up next): the same control of the task that
      // stood next to it, in the same list.
      for (const task of noted.around) {
        const beside = others.find((other) => taskOf(other) === task && (!noted.list || other.closest(noted.list)));
        if (beside) return beside;
      }
      return null;
    }
    // (The card's button names its task: the one of the same name, else the only one.)
    return others.find((other) => nameOf(other) === noted.name) || (others.length === 1 ? others[0] : null);
  }

  // Where the focus goes when the noted control's task is no longer where it was, nor a control
  // of no task drawn anew: a view left empty says so in its empty state; else the list the task
  // was in has a heading; else the view's own landmark.
  function instead() {
    // A group's control whose group is gone: the tree's landmark, not another group's.
    if (noted.inTree) return root.querySelector(TREE);
    if (!noted.inView) return null;
    if (noted.task !== null) {
      const empty = root.querySelector('.view-content .empty-state[tabindex="-1"]');
      if (empty) return empty;
      if (shownHere(noted.heading)) return noted.heading;
      const heading = noted.list && root.querySelector(`.view-content ${noted.list} h2[tabindex="-1"]`);
      if (heading) return heading;
    }
    return root.querySelector(LANDMARK);
  }

  // `handOver`: the person's own change took the noted control's task away (see above). A
  // control found that is disabled for a while takes the focus once it is enabled again.
  function target(handOver) {
    const { element } = noted;
    if (shownHere(element)) {
      const menu = closedMenu(element);
      return usable(menu ? summaryOf(menu) : element);
    }
    const restored = noted.item ? noted.item.windowing.restore(noted.item.place, handOver) : null;
    if (restored) return usable(restored);
    const found = redrawn(handOver);
    if (found) {
      const menu = closedMenu(found);
      return usable(menu ? summaryOf(menu) : found);
    }
    return instead();
  }

  // Whether the focus being given now is given back here, not moved by the person.
  let restoring = false;

  // After a redraw: gives the focus back when it was lost, or when its control now stands for
  // another task (drawn over in place: the focus view's card showing another task). A focus that
  // stayed is noted again, as the redraw may have moved its control among the view's items.
  function settle() {
    if (!noted) return;
    const active = doc.activeElement;
    const handOver = noted.task !== null && noted.task === changing();
    const retasked = active === noted.element && noted.task !== null && !handOver && taskOf(active) !== noted.task;
    if (!lost(active) && !retasked) {
      if (active === noted.element) remember(active);
      return;
    }
    const element = retasked ? instead() : target(handOver);
    if (!element || element === active || !root.contains(element)) return;
    restoring = true;
    try {
      element.focus({ preventScroll: true });
    } finally {
      restoring = false;
    }
  }

  // The person's own change of the task `task` (its id as text) made in a dialog (its editor:
  // deleted, or completed and so moved to the list's end or out of the view) is done, and the
  // dialog closed: as after a tick or a Delete from its row, the focus goes to the same control
  // of the task that stood next to it, not after the task to where it went, nor to the page's
  // body. A task still where it stood keeps it. `from` is what `place()` gave as the dialog
  // opened: the browser gives the focus back to the control that opened it as it closes, at its
  // new place, which says nothing of where it stood.
  function handOver(task, from) {
    if (from) noted = from;
    if (!noted || noted.task === null || noted.task !== task) return;
    const beside = noted.item ? noted.item.windowing.moved(noted.item.place) : null;
    const element = beside ? usable(beside) : target(true);
    if (!element || element === doc.activeElement || !root.contains(element)) return;
    restoring = true;
    try {
      element.focus({ preventScroll: true });
    } finally {
      restoring = false;
    }
  }

  return {
    remember, forget, settle, handOver, place: () => noted, restoring: () => restoring,
  };
}
