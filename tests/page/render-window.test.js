// The long views drawn in part: the list, the timeline and the week's undated panel hold only
// the rows near the viewport, with spacers for the rest. jsdom lays nothing out, so these tests
// see the window that is drawn before anything is measured, and move it the way the keyboard
// does (a row at the edge of what is drawn takes the focus); the undated panel's tests lay it
// out with a stand-in. Scrolling with real layout is checked in the web view (tests/e2e).
import {
  USER, bootWorkspace, click, createPage, flush, laidOut, press, todo, type,
} from './support/workspace-env.js';
import { dayLabel } from './support/locale.js';
import { createDialog } from '../../frontend/dialogs/frame.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const COUNT = 300;
const longList = () => Array.from({ length: COUNT }, (_, i) => todo({
  id: 1000 + i, title: `Task ${String(i).padStart(3, '0')}`, due_date: `2024-04-${String(1 + (i % 28)).padStart(2, '0')}`,
}));

const positions = (rows) => rows.map((row) => Number(row.getAttribute('aria-posinset')));
const focusable = (row) => row.querySelector('.task-check');

// Walks the list as Tab does, row by row: each time the focus reaches the last drawn row, the
// rows after it must already be there or be drawn now.
function walkDown(env) {
  const seen = [];
  let row = env.$('.task-row');
  while (row) {
    focusable(row).focus();
    seen.push(Number(row.getAttribute('aria-posinset')));
    row = row.nextElementSibling && row.nextElementSibling.classList.contains('task-row') ? row.nextElementSibling : null;
  }
  return seen;
}

test('a long list draws part of its rows, tells each its place in the whole list, and stands in for the rest', async () => {
  const env = await bootWorkspace({ state: { todos: longList() } });
  const rows = env.$$('.task-row');
  assert.ok(rows.length > 0 && rows.length < COUNT, `${rows.length} rows drawn`);
  assert.deepEqual(positions(rows), rows.map((_, i) => i + 1));
  assert.ok(rows.every((row) => row.getAttribute('aria-setsize') === String(COUNT)));
  assert.equal(env.$('.result-count').textContent, `${COUNT} shown`);
  const [top, bottom] = env.$$('.task-list > .view-spacer');
  assert.equal(top.hidden, true);
  assert.equal(bottom.hidden, false);
  assert.ok(Number.parseFloat(bottom.style.height) > 0);
  assert.equal(bottom.getAttribute('aria-hidden'), 'true');
  // The drawn rows are the first ones in the order of the list.
  assert.deepEqual(rows.slice(0, 3).map((row) => row.querySelector('.task-title').textContent),
    ['Task 000', 'Task 028', 'Task 056']);
});

test('a short list is drawn whole, without spacers', async () => {
  const { $$ } = await bootWorkspace({ state: { todos: longList().slice(0, 5) } });
  assert.equal($$('.task-row').length, 5);
  assert.equal($$('.view-spacer').length, 0);
  assert.deepEqual(positions($$('.task-row')), [1, 2, 3, 4, 5]);
});

test('keyboard focus moving past the drawn rows reaches every task, forwards and back, and stays put', async () => {
  const env = await bootWorkspace({ state: { todos: longList() } });
  const seen = walkDown(env);
  assert.deepEqual(seen, Array.from({ length: COUNT }, (_, i) => i + 1));
  const last = env.doc.activeElement.closest('.task-row');
  // Ordered by deadline: the last row is the last task due on the 28th.
  assert.equal(last.querySelector('.task-title').textContent, 'Task 279');
  assert.ok(env.$$('.task-row').length < COUNT, 'rows left behind are dropped again');

  // And back up, as Shift+Tab does.
  let row = last;
  const back = [];
  while (row) {
    focusable(row).focus();
    assert.equal(env.doc.activeElement, focusable(row), 'drawing more rows keeps the focused element');
    back.push(Number(row.getAttribute('aria-posinset')));
    const before = row.previousElementSibling;
    row = before && before.classList.contains('task-row') ? before : null;
  }
  assert.deepEqual(back, Array.from({ length: COUNT }, (_, i) => COUNT - i));
});

test('reaching the end of the list and ticking the last task redraws that row only, keeping the focus', async () => {
  const tasks = longList();
  const env = await bootWorkspace({ state: { todos: tasks } });
  walkDown(env);
  const box = env.doc.activeElement;
  const row = box.closest('.task-row');
  const drawn = env.$$('.task-row');
  const lastTask = tasks[279];
  env.store.handlers.toggleTodo = async (task) => {
    env.store.update({ todos: env.store.state.todos.map((t) => (t.id === task.id ? { ...t, completed: true } : t)) });
  };
  click(box);
  await flush();
  assert.deepEqual(env.store.callsOf('toggleTodo')[0].args, [lastTask]);
  const after = env.$$('.task-row');
  assert.ok(after.length === drawn.length && after.every((element, i) => element === drawn[i]), 'no row was built again');
  assert.ok(row.classList.contains('is-complete'));
  const ticked = row.querySelector('.task-check');
  assert.equal(ticked.checked, true);
  assert.equal(ticked.getAttribute('aria-label'), 'Reopen Task 279');
  assert.equal(ticked.disabled, false);
  assert.equal(env.doc.activeElement, ticked, 'the focus stays on the row\'s check box');
});

test('a change of the connection badge alone leaves the task rows as they are', async () => {
  const env = await bootWorkspace({ state: { todos: longList() } });
  const rows = env.$$('.task-row');
  const same = () => {
    const now = env.$$('.task-row');
    return now.length === rows.length && now.every((row, i) => row === rows[i]);
  };
  env.store.update({ loading: true });
  assert.equal(env.$('.connection').textContent, 'Refreshing…');
  assert.ok(same());
  env.store.update({ loading: false, todos: [...env.store.state.todos] });
  assert.equal(env.$('.connection').textContent, 'Up to date');
  assert.ok(same());
});

test('a search that empties a long list and one that fills it again', async () => {
  const env = await bootWorkspace({ state: { todos: longList() } });
  env.$('details.view-tools').open = true;
  type(env.$('#task-search'), 'nothing like this');
  assert.equal(env.$$('.task-row').length, 0);
  assert.equal(env.$$('.view-spacer').length, 0);
  assert.equal(env.$('.empty-state h2').textContent, 'No tasks in this view');
  assert.equal(env.$('.result-count').textContent, '0 shown');

  type(env.$('#task-search'), 'task 2', 3);
  assert.equal(env.$('.result-count').textContent, '100 shown');
  const rows = env.$$('.task-row');
  assert.ok(rows.length > 0 && rows.length < 100);
  assert.deepEqual(positions(rows), rows.map((_, i) => i + 1));
  assert.ok(rows.every((row) => row.getAttribute('aria-setsize') === '100'));

  type(env.$('#task-search'), '', 0);
  assert.equal(env.$('.result-count').textContent, `${COUNT} shown`);
  assert.equal(env.$('.task-row .task-title').textContent, 'Task 000');
  assert.equal(env.doc.activeElement, env.$('#task-search'));
  assert.equal(env.$('#task-search').selectionStart, 0);
});

test('a search typed letter by letter, with the filter changed between letters, finds what a fresh search finds', async () => {
  const tasks = longList().map((task, i) => ({ ...task, completed: i % 4 === 0 }));
  const env = await bootWorkspace({ state: { todos: tasks } });
  env.$('details.view-tools').open = true;
  const shown = () => env.$$('.task-row').map((row) => row.querySelector('.task-title').textContent);
  // 'Task 000' … 'Task 299', every fourth one done.
  const expect = (query, status) => tasks.filter((task) => task.title.toLowerCase().includes(query.trim().toLowerCase())
    && (status === 'all' || !task.completed));
  for (const [query, status] of [['t', 'all'], ['task 1', 'all'], ['task 1', 'active'], ['task 12', 'active'],
    ['task 12', 'all'], ['task 125', 'all'], ['task 12', 'all'], ['task 1 ', 'all'], ['Task 13', 'all']]) {
    if (env.store.state.filter.status !== status) env.store.setFilter({ status, showCompleted: status === 'all' });
    type(env.$('#task-search'), query);
    const want = expect(query, status);
    assert.equal(env.$('.result-count').textContent, `${want.length} shown`, `${query}, ${status}`);
    const titles = new Set(want.map((task) => task.title));
    assert.ok(shown().length > 0 && shown().every((title) => titles.has(title)), `${query}, ${status}`);
  }
});

test('the timeline is drawn in part too, and tells each task row its place among the tasks', async () => {
  const tasks = longList();
  const env = await bootWorkspace({ state: { todos: tasks, user: { ...USER } } });
  env.controller.setView('timeline');
  const rows = env.$$('.timeline .task-row');
  assert.ok(rows.length > 0 && rows.length < COUNT);
  assert.deepEqual(positions(rows), rows.map((_, i) => i + 1));
  assert.ok(rows.every((row) => row.getAttribute('aria-setsize') === String(COUNT)));
  assert.equal(env.$('.timeline > .timeline-date').textContent, dayLabel('Mon 1 Apr'));
  const seen = [];
  let entry = env.$('.timeline > .timeline-entry');
  while (entry) {
    const row = entry.querySelector('.task-row');
    focusable(row).focus();
    seen.push(Number(row.getAttribute('aria-posinset')));
    let next = entry.nextElementSibling;
    while (next && next.classList.contains('timeline-date')) next = next.nextElementSibling;
    entry = next && next.classList.contains('timeline-entry') ? next : null;
  }
  assert.deepEqual(seen, Array.from({ length: COUNT }, (_, i) => i + 1));
  assert.equal(env.$$('.timeline .task-row').at(-1).querySelector('.task-title').textContent, 'Task 279');
});

// The week's undated panel is a scrolling region of its own, drawn in part too. jsdom lays
// nothing out, so a stand-in lays the panel out as a column of rows of one height under its
// header, spacers as tall as they are set, 600 px of it seen at a time at its scroll offset.
const UNDATED = 240;
const ROW = 60;
const HEADER = 30;
const SEEN = 600;
const undatedTasks = () => Array.from({ length: UNDATED }, (_, i) => todo({
  id: 500 + i, title: `Undated ${String(i).padStart(3, '0')}`,
}));

function layOutPanel(win) {
  const proto = win.HTMLElement.prototype;
  const unlaid = proto.getBoundingClientRect;
  const height = (element) => {
    if (element.hidden) return 0;
    return element.classList.contains('view-spacer') ? Number.parseFloat(element.style.height) || 0 : ROW;
  };
  proto.getBoundingClientRect = function getBoundingClientRect() {
    const list = this.parentElement;
    if (!list || !list.matches('.undated-panel > .task-list')) return unlaid.call(this);
    let top = HEADER - list.parentElement.scrollTop;
    for (let at = list.firstElementChild; at !== this; at = at.nextElementSibling) top += height(at);
    return { top, bottom: top + height(this), height: height(this), left: 0, right: 190, width: 190 };
  };
  Object.defineProperty(proto, 'clientHeight', {
    configurable: true,
    get() { return this.classList.contains('undated-panel') ? SEEN : 0; },
  });
  // The panel's full height, as its scroll bar has it.
  const full = (panel) => HEADER + Array.from(panel.querySelector('.task-list').children, height).reduce((a, b) => a + b, 0);
  Object.defineProperty(proto, 'scrollHeight', {
    configurable: true,
    get() { return this.matches('.undated-panel') && this.querySelector('.task-list') ? full(this) : 0; },
  });
  const offset = Object.getOwnPropertyDescriptor(win.Element.prototype, 'scrollTop');
  Object.defineProperty(proto, 'scrollTop', {
    configurable: true,
    get() { return offset.get.call(this); },
    set(value) {
      const most = this.matches('.undated-panel') ? Math.max(0, this.scrollHeight - SEEN) : Infinity;
      offset.set.call(this, Math.max(0, Math.min(value, most)));
    },
  });
  return full;
}

async function bootWeek(tasks = undatedTasks()) {
  const env = await bootWorkspace({ state: { todos: tasks } });
  const fullHeight = layOutPanel(env.win);
  env.controller.setView('week');
  const panel = () => env.$('.undated-panel');
  const scrollPanel = (top) => {
    panel().scrollTop = Math.max(0, Math.min(top, fullHeight(panel()) - SEEN));
    panel().dispatchEvent(new env.win.Event('scroll'));
  };
  const shown = () => env.$$('.undated-panel .task-row');
  return { ...env, panel, scrollPanel, shown, fullHeight: () => fullHeight(panel()) };
}

test('the undated panel draws part of its rows, tells each its place, and counts them all', async () => {
  const env = await bootWeek();
  const rows = env.shown();
  assert.ok(rows.length > 0 && rows.length < UNDATED, `${rows.length} rows drawn`);
  assert.deepEqual(positions(rows), rows.map((_, i) => i + 1));
  assert.ok(rows.every((row) => row.getAttribute('aria-setsize') === String(UNDATED)));
  assert.ok(rows.every((row) => row.classList.contains('compact-task')));
  assert.equal(env.$('.undated-panel h2').textContent, 'Undated');
  assert.equal(env.$('.undated-panel .count').textContent, String(UNDATED));
  const [top, bottom] = env.$$('.undated-panel .task-list > .view-spacer');
  assert.equal(top.hidden, true);
  assert.equal(bottom.hidden, false);
  // Its first rows, measured, stand for the rest: the panel scrolls as far as if every row were there.
  assert.equal(env.fullHeight(), HEADER + UNDATED * ROW);
  assert.equal(rows[0].querySelector('.task-title').textContent, 'Undated 000');
  // The week's list (the view content) is not windowed.
  assert.equal(env.$$('.view-content > .view-spacer').length, 0);

  // The day view shows the same panel, where the week left it.
  env.scrollPanel(HEADER + 100 * ROW);
  assert.ok(env.$('.undated-panel .task-row[aria-posinset="101"]'));
  env.controller.setView('day');
  assert.equal(env.$$('.day-column').length, 1);
  assert.equal(env.panel().scrollTop, HEADER + 100 * ROW);
  const day = env.shown();
  assert.ok(day.length < UNDATED && env.$('.undated-panel .task-row[aria-posinset="101"]'), 'the rows in view are drawn');
});

test('an undated panel of a few rows is drawn whole, and an empty one says so', async () => {
  const env = await bootWeek(undatedTasks().slice(0, 4));
  assert.deepEqual(positions(env.shown()), [1, 2, 3, 4]);
  assert.equal(env.$$('.undated-panel .view-spacer').length, 0);
  env.store.update({ todos: [todo({ id: 9, due_date: '2024-03-14' })] });
  assert.equal(env.shown().length, 0);
  assert.equal(env.$('.undated-panel .count').textContent, '0');
  assert.equal(env.$('.undated-panel .view-hint').textContent, 'Everything has a date.');
});

test('the last undated task is reached by scrolling the panel and ticked, and the panel stays where it was', async () => {
  const tasks = undatedTasks();
  const env = await bootWeek(tasks);
  for (let round = 0; round < 5 && !env.$('.undated-panel .task-row:last-child'); round += 1) {
    env.scrollPanel(env.fullHeight());
  }
  const rows = env.shown();
  assert.equal(rows.at(-1).querySelector('.task-title').textContent, 'Undated 239');
  assert.equal(rows.at(-1).getAttribute('aria-posinset'), String(UNDATED));
  assert.ok(rows.length < UNDATED / 2, `${rows.length} rows drawn`);
  const offset = env.panel().scrollTop;
  assert.equal(offset, HEADER + UNDATED * ROW - SEEN);

  env.store.handlers.toggleTodo = async (task) => {
    env.store.update({ todos: env.store.state.todos.map((t) => (t.id === task.id ? { ...t, completed: true } : t)) });
  };
  click(rows.at(-1).querySelector('.task-check'));
  await flush();
  assert.deepEqual(env.store.callsOf('toggleTodo')[0].args, [tasks[UNDATED - 1]]);
  // A ticked task has no place among the open undated ones.
  assert.equal(env.$('.undated-panel .count').textContent, String(UNDATED - 1));
  const after = env.shown();
  assert.equal(after.at(-1).querySelector('.task-title').textContent, 'Undated 238');
  assert.ok(after.every((row) => row.getAttribute('aria-setsize') === String(UNDATED - 1)));
  assert.ok(env.panel().scrollTop >= offset - ROW, `the panel is at ${env.panel().scrollTop}`);
});

test('keyboard focus walks the undated panel past its drawn rows, and the refresh keeps focus and offset', async () => {
  const env = await bootWeek();
  const seen = [];
  let row = env.$('.undated-panel .task-row');
  while (row) {
    focusable(row).focus();
    seen.push(Number(row.getAttribute('aria-posinset')));
    const next = row.nextElementSibling;
    row = next && next.classList.contains('task-row') ? next : null;
  }
  assert.deepEqual(seen, Array.from({ length: UNDATED }, (_, i) => i + 1));
  assert.ok(env.shown().length < UNDATED, 'rows left behind are dropped again');
  const box = env.doc.activeElement;
  assert.equal(box.getAttribute('aria-label'), 'Complete Undated 239');

  // The browser scrolls the panel to the focused row.
  env.scrollPanel(HEADER + UNDATED * ROW - SEEN);
  const offset = env.panel().scrollTop;
  assert.ok(offset > 0);
  assert.equal(env.doc.activeElement, box);

  // The periodic refresh brings the same tasks as new objects: nothing is drawn again.
  const drawn = env.shown();
  env.store.update({ todos: env.store.state.todos.map((t) => ({ ...t })) });
  const same = env.shown();
  assert.ok(same.length === drawn.length && same.every((element, i) => element === drawn[i]), 'no row was built again');
  assert.equal(env.doc.activeElement, box);
  // Then with a task added elsewhere, at the panel's end: the focus and the offset stay.
  env.store.update({ todos: [...env.store.state.todos, todo({ id: 9000, title: 'Undated 999' })] });
  assert.equal(env.$('.undated-panel .count').textContent, String(UNDATED + 1));
  assert.equal(env.doc.activeElement.getAttribute('aria-label'), 'Complete Undated 239');
  assert.equal(env.panel().scrollTop, offset);
  assert.ok(env.shown().every((row) => row.getAttribute('aria-setsize') === String(UNDATED + 1)));
});

test('a task dragged from an undated row scrolled into view lands on a day of the week', async () => {
  const env = await bootWeek();
  assert.equal(env.$('.undated-panel .task-row[aria-posinset="150"]'), null);
  env.scrollPanel(HEADER + 149 * ROW);
  const row = env.$('.undated-panel .task-row[aria-posinset="150"]');
  assert.ok(row, 'the row scrolled into view is drawn');
  const data = {};
  const transfer = {
    types: [], effectAllowed: '', dropEffect: '',
    setData(type, value) { data[type] = value; this.types.push(type); },
    getData: (type) => data[type] || '',
  };
  const drag = (target, type, init = {}) => {
    const event = new env.win.Event(type, { bubbles: true, cancelable: true });
    Object.assign(event, { dataTransfer: transfer, clientY: 0, ...init });
    target.dispatchEvent(event);
    return event;
  };
  assert.equal(drag(row.querySelector('.task-title'), 'dragstart').defaultPrevented, false);
  const column = env.$('.day-column[data-drop-date="2024-03-14"]');
  assert.equal(drag(column, 'dragover').defaultPrevented, true);
  drag(column, 'drop', { clientY: 0 });
  await flush();
  assert.deepEqual(env.store.callsOf('saveTodo')[0].args, [{ due_date: '2024-03-14', due_time: '00:00' }, 649]);
});

// A small layout engine for jsdom, enough for the windowed views: inside the view content,
// elements stack, with a gap of 10 px between the shown children of a list or the timeline; a
// spacer is as tall as its style says, an item as `itemHeight` says, anything else as its
// children together; the content is 600 px tall and scrolls.
const GAP = 10;
function fakeLayout(win, itemHeight) {
  const proto = win.HTMLElement.prototype;
  const original = proto.getBoundingClientRect;
  const originalStyle = win.getComputedStyle.bind(win);
  const offsets = new WeakMap();
  const VIEW = 600;
  const inContent = (element) => element.closest && element.closest('.view-content');
  const gapOf = (element) => (element.matches('.task-list, .timeline') ? GAP : 0);
  const height = (element) => {
    if (element.hidden) return 0;
    if (element.classList.contains('view-spacer')) return Number.parseFloat(element.style.height) || 0;
    const own = itemHeight(element);
    if (own !== null) return own;
    const shown = [...element.children].filter((child) => !child.hidden);
    return shown.reduce((sum, child) => sum + height(child), 0) + gapOf(element) * Math.max(0, shown.length - 1);
  };
  const top = (element) => {
    if (element.classList.contains('view-content')) return 0;
    const parent = element.parentElement;
    let at = top(parent) - (parent.classList.contains('view-content') ? offsets.get(parent) || 0 : 0);
    for (let before = element.previousElementSibling; before; before = before.previousElementSibling) {
      if (!before.hidden) at += height(before) + gapOf(parent);
    }
    return at;
  };
  const scrollHeight = (content) => [...content.children].reduce((sum, child) => sum + height(child), 0);
  win.getComputedStyle = (element, pseudo) => (element.matches && element.matches('.task-list, .timeline')
    ? { rowGap: `${GAP}px` } : originalStyle(element, pseudo));
  Object.defineProperty(proto, 'clientHeight', {
    configurable: true,
    get() { return this.classList.contains('view-content') ? VIEW : 0; },
  });
  Object.defineProperty(proto, 'scrollHeight', {
    configurable: true,
    get() { return this.classList.contains('view-content') ? scrollHeight(this) : 0; },
  });
  Object.defineProperty(proto, 'scrollTop', {
    configurable: true,
    get() { return offsets.get(this) || 0; },
    set(value) {
      if (this.classList.contains('view-content')) offsets.set(this, Math.max(0, Math.min(value, scrollHeight(this) - VIEW)));
    },
  });
  proto.getBoundingClientRect = function getBoundingClientRect() {
    if (!inContent(this)) return original.call(this);
    const at = top(this);
    const tall = this.classList.contains('view-content') ? VIEW : height(this);
    return { top: at, bottom: at + tall, height: tall, left: 0, right: 0, width: 0, x: 0, y: at };
  };
}

// Rows of three heights by id (as pills wrap), taller by `wider.extra` for the ids in it (as
// after the window narrowed); day headings of one height.
const wider = { extra: 0, ids: new Set() };
const rowHeight = (id) => 60 + (Number(id) % 3) * 25 + (wider.ids.has(Number(id)) ? wider.extra : 0);
function itemHeight(element) {
  if (element.classList.contains('timeline-date')) return 30;
  if (element.classList.contains('timeline-entry')) return rowHeight(element.querySelector('.task-row').getAttribute('data-todo-id'));
  if (element.classList.contains('task-row') && !element.closest('.timeline-entry')) return rowHeight(element.getAttribute('data-todo-id'));
  return null;
}

async function bootLaidOut(tasks) {
  const win = createPage();
  fakeLayout(win, itemHeight);
  const env = await bootWorkspace({ win, state: { todos: tasks, user: { ...USER } } });
  const content = () => env.$('.view-content');
  const scrollBy = (step) => {
    content().scrollTop += step;
    content().dispatchEvent(new win.Event('scroll'));
  };
  // Scrolls through the whole view, so every item is drawn and measured once.
  const scrollThrough = () => {
    content().scrollTop = 0;
    content().dispatchEvent(new win.Event('scroll'));
    let guard = 0;
    while (content().scrollTop + 600 < content().scrollHeight && guard < 10000) {
      scrollBy(300);
      guard += 1;
    }
  };
  return { ...env, content, scrollBy, scrollThrough };
}

// The height of a list of these tasks laid out whole, and of their timeline with `days` headings.
const heightOfRows = (tasks, days = 0) => tasks.reduce((sum, task) => sum + rowHeight(task.id), 0)
  + 30 * days + GAP * (tasks.length + days - 1);

test('once the rows were measured, the spacers stand in for them exactly, also after a search narrows and widens the list', async () => {
  const tasks = longList();
  const env = await bootLaidOut(tasks);
  env.scrollThrough();
  assert.equal(env.content().scrollHeight, heightOfRows(tasks), 'the whole list, every row measured');
  assert.equal(env.$$('.task-row').at(-1).querySelector('.task-title').textContent, 'Task 279');
  // Back in the middle: what is above and below is stood in for by the measured heights.
  env.content().scrollTop = 9000;
  env.content().dispatchEvent(new env.win.Event('scroll'));
  const [topSpacer] = env.$$('.task-list > .view-spacer');
  assert.equal(topSpacer.hidden, false);
  assert.equal(env.content().scrollHeight, heightOfRows(tasks));

  // A search keeps a third of the tasks: their known heights make up the new list's spacers.
  env.$('details.view-tools').open = true;
  type(env.$('#task-search'), 'task 2');
  const kept = tasks.filter((task) => task.title.startsWith('Task 2'));
  assert.equal(env.$('.result-count').textContent, `${kept.length} shown`);
  assert.equal(env.content().scrollHeight, heightOfRows(kept));
  type(env.$('#task-search'), '', 0);
  assert.equal(env.content().scrollHeight, heightOfRows(tasks));

  // Tasks not measured yet are estimated from the measured average, and measured when drawn.
  const more = Array.from({ length: 60 }, (_, i) => todo({ id: 5000 + i, title: `Later ${i}`, due_date: '2024-05-01' }));
  env.store.update({ todos: [...tasks, ...more] });
  const estimated = env.content().scrollHeight;
  const average = (heightOfRows(tasks) + GAP) / tasks.length;
  assert.ok(Math.abs(estimated - heightOfRows(tasks) - 60 * average) <= 2, `${estimated} px`);
  env.scrollThrough();
  assert.equal(env.content().scrollHeight, heightOfRows([...tasks, ...more]));
});

test('rows measured anew in a narrower list count when the whole list comes back', async () => {
  const tasks = longList();
  const env = await bootLaidOut(tasks);
  env.scrollThrough();
  env.$('details.view-tools').open = true;
  type(env.$('#task-search'), 'task 2');
  // The rows in view grow (their pills wrap in a narrower window) and are measured again.
  const drawn = env.$$('.task-row').map((row) => Number(row.getAttribute('data-todo-id')));
  Object.assign(wider, { extra: 20, ids: new Set(drawn) });
  try {
    env.win.dispatchEvent(new env.win.Event('resize'));
    type(env.$('#task-search'), '', 0);
    assert.equal(env.content().scrollHeight, heightOfRows(tasks));
  } finally {
    Object.assign(wider, { extra: 0, ids: new Set() });
  }
});

test('the timeline\'s spacers count its day headings and task entries each at their own height', async () => {
  const tasks = longList();
  const env = await bootLaidOut(tasks);
  env.controller.setView('timeline');
  env.scrollThrough();
  const days = new Set(tasks.map((task) => task.due_date)).size;
  assert.equal(env.content().scrollHeight, heightOfRows(tasks, days));
  env.content().scrollTop = 6000;
  env.content().dispatchEvent(new env.win.Event('scroll'));
  const drawn = env.$$('.timeline .task-row');
  assert.ok(drawn.length > 0 && Number(drawn[0].getAttribute('aria-posinset')) > 1, 'drawn from the middle');
  assert.equal(env.content().scrollHeight, heightOfRows(tasks, days));

  // New tasks on known days: each is estimated at the measured entries' average.
  const more = Array.from({ length: 30 }, (_, i) => todo({ id: 7000 + i, title: `Later ${i}`, due_date: '2024-04-28' }));
  env.store.update({ todos: [...tasks, ...more] });
  const entries = heightOfRows(tasks) - GAP * (tasks.length - 1);
  const average = (entries + GAP * tasks.length) / tasks.length;
  assert.ok(Math.abs(env.content().scrollHeight - heightOfRows(tasks, days) - 30 * average) <= 2, `${env.content().scrollHeight} px`);
});

test('the timeline of 300 dated and 200 undated tasks is scrolled to its last undated task', async (t) => {
  const tasks = [...longList(), ...Array.from({ length: 200 }, (_, i) => todo({
    id: 3000 + i, title: `Someday ${String(i).padStart(3, '0')}`,
  }))];
  const ways = {
    'scrolled through': (env) => env.scrollThrough(),
    'the End key': (env) => press(env.content().querySelector('.task-check'), 'End'),
    'the scroll bar pulled down': (env) => {
      env.content().scrollTop = env.content().scrollHeight;
      env.content().dispatchEvent(new env.win.Event('scroll'));
    },
  };
  for (const [way, go] of Object.entries(ways)) {
    await t.test(way, async () => {
      const env = await bootLaidOut(tasks);
      env.controller.setView('timeline');
      go(env);
      const last = env.$$('.task-row').at(-1);
      assert.equal(last.querySelector('.task-title').textContent, 'Someday 199');
      assert.equal(last.closest('.task-section').getAttribute('aria-label'), 'No date');
      assert.deepEqual([last.getAttribute('aria-posinset'), last.getAttribute('aria-setsize')], ['200', '200']);
      assert.ok(seen(env.content(), last), 'and seen');
      assert.equal(env.content().scrollTop + 600, env.content().scrollHeight, 'at the end');
    });
  }
});

// -- the keyboard focus in the windowed views -------------------------------------------------

// What the browser does for a key pressed on a control in a scrolling region: Page Down moves
// the region by most of its height, Down by a line, and the region then tells of its scroll.
const PAGE = 525;
const LINE = 40;
function scrollStep(region, step) {
  region.scrollTop += step;
  region.dispatchEvent(new region.ownerDocument.defaultView.Event('scroll'));
}

// Whether `element` is within the region's 600 px seen, as the stand-ins lay them out.
function seen(region, element) {
  const top = region.getBoundingClientRect().top;
  const box = element.getBoundingClientRect();
  return box.top >= top && box.bottom <= top + 600;
}

const lastRow = (region) => [...region.querySelectorAll('.task-row')].at(-1);
const place = (element) => Number(element.closest('.task-row').getAttribute('aria-posinset'));

test('Page Down, Down, End and Home on a row\'s check box carry the view to its ends, and the box keeps the focus', async (t) => {
  const views = [
    ['the list', async () => {
      const env = await bootLaidOut(longList());
      return { env, region: env.content(), size: COUNT };
    }],
    ['the timeline', async () => {
      const env = await bootLaidOut(longList());
      env.controller.setView('timeline');
      return { env, region: env.content(), size: COUNT };
    }],
    ['the week\'s undated panel', async () => {
      const env = await bootWeek();
      return { env, region: env.panel(), size: UNDATED };
    }],
  ];
  for (const [name, open] of views) {
    await t.test(name, async () => {
      const { env, region, size } = await open();
      const box = region.querySelector('.task-row .task-check');
      box.focus();
      assert.equal(place(box), 1);
      for (let i = 0; i < 8; i += 1) scrollStep(region, PAGE);
      for (let i = 0; i < 5; i += 1) scrollStep(region, LINE);
      assert.equal(region.scrollTop, 8 * PAGE + 5 * LINE, 'the view went on scrolling');
      assert.equal(env.doc.activeElement, box, 'the first row kept the focus');
      assert.ok(box.isConnected);
      assert.ok(!seen(region, box.closest('.task-row')), 'the first row is far above what is seen');
      assert.ok(region.querySelectorAll('.task-row').length < size / 2, 'the rows between are not drawn');

      assert.equal(press(box, 'End').defaultPrevented, true);
      const last = lastRow(region);
      assert.equal(place(last), size, 'the last task is drawn');
      assert.ok(seen(region, last), 'and seen');
      assert.equal(env.doc.activeElement, box);

      assert.equal(press(box, 'Home').defaultPrevented, true);
      assert.equal(region.scrollTop, 0);
      assert.ok(seen(region, box.closest('.task-row')));
      assert.equal(env.doc.activeElement, box);

      // And from the last row up: it stays drawn below the rows seen.
      press(box, 'End');
      const lastBox = lastRow(region).querySelector('.task-check');
      lastBox.focus();
      for (let i = 0; i < 8; i += 1) scrollStep(region, -PAGE);
      assert.equal(press(lastBox, 'Home').defaultPrevented, true);
      assert.equal(env.doc.activeElement, lastBox);
      assert.ok(lastBox.isConnected && !seen(region, lastBox.closest('.task-row')));
      assert.equal(place(region.querySelector('.task-row')), 1);
      assert.ok(seen(region, region.querySelector('.task-row')));
      assert.equal(lastRow(region), lastBox.closest('.task-row'));
    });
  }
});

// The three windowed regions, each opened on a fresh workspace laid out by the stand-ins.
const regions = [
  ['the list', async () => {
    const env = await bootLaidOut(longList());
    return { env, region: env.content() };
  }],
  ['the timeline', async () => {
    const env = await bootLaidOut(longList());
    env.controller.setView('timeline');
    return { env, region: env.content() };
  }],
  ['the week\'s undated panel', async () => {
    const env = await bootWeek();
    return { env, region: env.panel() };
  }],
];
const rowsSeen = (region) => [...region.querySelectorAll('.task-row')].filter((row) => seen(region, row));

test('scrolling up line by line with the last row seen focused keeps that row in the page', async (t) => {
  for (const [name, open] of regions) {
    await t.test(name, async () => {
      const { env, region } = await open();
      press(region.querySelector('.task-check'), 'End');
      // Round after round from where the last one left, so the rows drawn meet the focused one
      // at each of its edges.
      for (let round = 0; round < 8; round += 1) {
        const box = rowsSeen(region).at(-1).querySelector('.task-check');
        box.focus();
        for (let line = 1; line <= 25; line += 1) {
          scrollStep(region, -LINE);
          assert.equal(env.doc.activeElement, box, `round ${round}, line ${line}`);
        }
        assert.ok(!seen(region, box.closest('.task-row')), 'the row went out of sight below');
      }
    });
  }
});

test('a focused row scrolled away from and back to stands apart behind one spacer at most, and none once back', async (t) => {
  const middles = (region) => region.querySelectorAll('.view-spacer[data-edge="middle"]').length;
  for (const [name, open] of regions) {
    await t.test(name, async () => {
      const { env, region } = await open();
      for (let i = 0; i < 3; i += 1) scrollStep(region, PAGE);
      const start = region.scrollTop;
      const box = rowsSeen(region)[2].querySelector('.task-check');
      box.focus();
      let apart = 0;
      for (const [step, count] of [[PAGE, 4], [-PAGE, 4], [2 * LINE, 12], [-2 * LINE, 12]]) {
        for (let i = 0; i < count; i += 1) {
          scrollStep(region, step);
          assert.ok(middles(region) <= 1, `${middles(region)} middle spacers`);
          if (middles(region)) apart += 1;
          assert.equal(env.doc.activeElement, box);
        }
      }
      assert.ok(apart > 0, 'the row stood apart while out of sight');
      region.scrollTop = start;
      region.dispatchEvent(new env.win.Event('scroll'));
      assert.ok(seen(region, box.closest('.task-row')));
      assert.equal(middles(region), 0);
    });
  }
});

test('Shift+Tab from below a windowed view reaches its last task, Tab from above its first', async (t) => {
  const views = [
    ['the list', async () => {
      const env = await bootLaidOut(longList());
      return { env, region: env.content(), size: COUNT, above: env.$('details.view-tools > summary') };
    }],
    ['the timeline', async () => {
      const env = await bootLaidOut(longList());
      env.controller.setView('timeline');
      return { env, region: env.content(), size: COUNT, above: env.$('details.view-tools > summary') };
    }],
    ['the week\'s undated panel', async () => {
      const env = await bootWeek();
      return { env, region: env.panel(), size: UNDATED, above: env.$$('.calendar-head .calendar-date').at(-1) };
    }],
  ];
  // The browser's Tab goes to the next stop in the document: a control not disabled and not
  // in a closed menu.
  const stops = (region) => [...region.querySelectorAll('input, button, summary')]
    .filter((element) => !element.disabled && !element.parentElement.closest('details:not([open])'));
  for (const [name, open] of views) {
    await t.test(name, async () => {
      const { env, region, size, above } = await open();
      const footer = env.$('.workspace-footer button');
      footer.focus();
      // WebKitGTK names the key of Shift+Tab "Unidentified"; its code is Tab.
      press(footer, 'Unidentified', { code: 'Tab', shiftKey: true });
      const before = stops(region).at(-1);
      assert.equal(place(before), size, 'the stop before the footer is in the last task');
      assert.ok(seen(region, before.closest('.task-row')));

      // Scrolled to the middle, Tab from the last stop above the view.
      region.scrollTop = region.scrollHeight / 2;
      region.dispatchEvent(new env.win.Event('scroll'));
      assert.ok(place(stops(region)[0]) > 1);
      above.focus();
      press(above, 'Tab');
      assert.equal(place(stops(region)[0]), 1, 'the stop after is in the first task');
      assert.equal(region.scrollTop, 0);
    });
  }
});

// What the focus lands on, as a screen reader names it.
function said(element) {
  const by = element.getAttribute('aria-labelledby');
  if (by) return by.split(/\s+/).map((id) => element.ownerDocument.getElementById(id).textContent).join(' ').trim();
  return (element.getAttribute('aria-label') || element.textContent).trim();
}

// Whether the element is a landmark (a region with a name): where the focus rests on no control
// it must be one, as Orca 43 says nothing of a heading, section or paragraph that takes the focus.
const landmark = (element) => element.matches('[role="region"], section') && Boolean(said(element));

// A task taken out of the shown tasks: by the person's own change (a tick in the Active list, a
// confirmed Delete), or by a refresh that brings the list without it.
async function takeAway(env, how, task, remaining) {
  if (how === 'refresh') {
    env.store.update({ todos: remaining });
    return;
  }
  const done = () => {
    env.store.update({ todos: remaining });
    return Promise.resolve(null);
  };
  if (how === 'tick') {
    env.store.handlers.toggleTodo = done;
    click(env.$(`.task-check[data-id="${task.id}"]`));
  } else {
    env.store.handlers.deleteTodo = done;
    const menu = env.$(`.task-row[data-todo-id="${task.id}"] details.task-more`);
    menu.open = true;
    const button = menu.querySelector('[data-action="delete-todo"]');
    button.focus();
    click(button);
    await flush();
    click([...env.doc.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Delete'));
  }
  await flush();
}

test('a task taken away by the person\'s own change hands its place on to the next task, else the one before; by a refresh, to the view\'s heading', async (t) => {
  const named = (names) => names.map((name, i) => todo({ id: 70 + i, title: name }));
  const cases = [
    { how: 'tick', tasks: ['A', 'B', 'C'], focus: 'B', gone: ['B'], focused: 'Complete C' },
    { how: 'tick', tasks: ['A', 'B', 'C'], focus: 'C', gone: ['C'], focused: 'Complete B' },
    { how: 'tick', tasks: ['A'], focus: 'A', gone: ['A'], focused: 'No tasks in this view' },
    { how: 'delete', tasks: ['A', 'B', 'C', 'D'], focus: 'B', gone: ['B', 'C'], focused: 'Actions for D' },
    { how: 'refresh', tasks: ['A', 'B', 'C'], focus: 'B', gone: ['B'], focused: 'List view' },
    { how: 'refresh', tasks: ['A', 'B', 'C'], focus: 'C', gone: ['C'], focused: 'List view' },
    { how: 'refresh', tasks: ['A'], focus: 'A', gone: ['A'], focused: 'No tasks in this view' },
    { how: 'refresh', tasks: ['A', 'B', 'C', 'D'], focus: 'B', gone: ['B', 'C'], focused: 'List view' },
  ];
  for (const c of cases) {
    await t.test(`${c.how}: ${c.gone.join(' and ')} of ${c.tasks.join(', ')}`, async () => {
      const tasks = named(c.tasks);
      const env = await bootWorkspace({ state: { todos: tasks, filter: { status: 'active', showCompleted: false } } });
      const task = tasks.find((one) => one.title === c.focus);
      env.$(`.task-check[data-id="${task.id}"]`).focus();
      await takeAway(env, c.how, task, tasks.filter((one) => !c.gone.includes(one.title)));
      assert.equal(said(env.doc.activeElement), c.focused);
      assert.ok(env.doc.activeElement.matches('button, input, summary') || landmark(env.doc.activeElement));
    });
  }

  for (const how of ['tick', 'refresh']) {
    await t.test(`${how}: in a long list, far from its start`, async () => {
      const tasks = longList();
      const env = await bootWorkspace({ state: { todos: tasks, filter: { status: 'active', showCompleted: false } } });
      let row = env.$('.task-row');
      for (focusable(row).focus(); place(row) < 150; focusable(row).focus()) row = row.nextElementSibling;
      const id = Number(env.doc.activeElement.getAttribute('data-id'));
      await takeAway(env, how, { id }, tasks.filter((task) => task.id !== id));
      const active = env.doc.activeElement;
      if (how === 'refresh') {
        assert.equal(said(active), 'List view');
        return;
      }
      assert.equal(place(active), 150, 'the row that took its place');
      assert.equal(active.className, 'task-check');
      assert.notEqual(Number(active.getAttribute('data-id')), id);
    });
  }
});

test('the focus view gives the focus to no task the person did not choose', async (t) => {
  const first = todo({ id: 41, title: 'Write the report', due_date: '2024-03-13', due_time: '11:00' });
  const second = todo({ id: 42, title: 'Call mum', due_date: '2024-03-14' });
  const boot = async (tasks) => {
    const env = await bootWorkspace({ state: { todos: tasks, filter: { status: 'active', showCompleted: false } } });
    env.controller.setView('focus');
    return env;
  };
  const markComplete = async (env, task, remaining) => {
    env.store.handlers.toggleTodo = () => {
      env.store.update({ todos: remaining });
      return Promise.resolve(null);
    };
    const button = env.$(`[data-action="complete-focus"][data-id="${task.id}"]`);
    button.focus();
    click(button);
    await flush();
  };

  await t.test('Mark complete on the last open task, then a task arrives', async () => {
    const env = await boot([first]);
    await markComplete(env, first, []);
    assert.equal(said(env.doc.activeElement), 'No open tasks');
    assert.ok(landmark(env.doc.activeElement));
    env.store.update({ todos: [second] });
    assert.ok(env.$(`[data-action="complete-focus"][data-id="${second.id}"]`), 'the new task is shown');
    assert.equal(said(env.doc.activeElement), 'Focus view');
    // The next refresh leaves it there.
    env.store.update({ todos: [{ ...second }] });
    assert.equal(said(env.doc.activeElement), 'Focus view');
  });

  await t.test('Mark complete with another task to follow: the card\'s button, now for that task', async () => {
    const env = await boot([first, second]);
    await markComplete(env, first, [second]);
    assert.equal(env.doc.activeElement, env.$(`[data-action="complete-focus"][data-id="${second.id}"]`));
  });

  await t.test('the shown task completed elsewhere', async () => {
    const env = await boot([first, second]);
    env.$(`[data-action="complete-focus"][data-id="${first.id}"]`).focus();
    env.store.update({ todos: [second] });
    assert.equal(said(env.doc.activeElement), 'Focus view');
  });
});

test('a redraw that moves the focused row and focuses it again raises no error and leaves the focus on it', async (t) => {
  const tasks = ['Apples', 'Bread', 'Cheese', 'Dates'].map((title, i) => todo({ id: 21 + i, title, due_date: `2024-03-${20 - i}` }));
  const cases = [
    ['the list sorted by title', (env) => {
      const sort = env.$('#sort-filter');
      sort.value = 'title';
      sort.dispatchEvent(new env.win.Event('change', { bubbles: true }));
    }, 'Complete Apples', 0],
    ['the focused task renamed in a list sorted by title', (env) => {
      const sort = env.$('#sort-filter');
      sort.value = 'title';
      sort.dispatchEvent(new env.win.Event('change', { bubbles: true }));
      env.$('.task-check[data-id="21"]').focus();
      env.store.update({ todos: [{ ...tasks[0], title: 'Zucchini' }, ...tasks.slice(1)] });
    }, 'Complete Zucchini', -1],
  ];
  for (const [name, redraw, focused, at] of cases) {
    await t.test(name, async () => {
      const win = createPage();
      const errors = [];
      win.addEventListener('error', (event) => errors.push(String(event.error || event.message)));
      const env = await bootWorkspace({ win, state: { todos: tasks } });
      env.$('.task-check[data-id="21"]').focus();
      redraw(env);
      assert.deepEqual(errors, []);
      assert.equal(said(env.doc.activeElement), focused);
      assert.equal(env.$$('.task-row').at(at).getAttribute('data-todo-id'), '21', 'the focused row moved');
    });
  }
});

test('the empty state that a task arriving takes away gives the focus to the view\'s landmark', async (t) => {
  for (const view of ['list', 'focus', 'timeline']) {
    await t.test(view, async () => {
      const env = await bootWorkspace({ state: { todos: [] } });
      env.controller.setView(view);
      const empty = env.$('.empty-state');
      empty.focus();
      assert.equal(env.doc.activeElement, empty);
      env.store.update({ todos: [todo({ id: 31, title: 'Arrived', due_date: '2024-03-13' })] });
      assert.equal(empty.isConnected, false);
      const active = env.doc.activeElement;
      assert.ok(active.matches('.view-heading[role="region"]'), said(active));
      assert.equal(said(active), `${view[0].toUpperCase()}${view.slice(1)} view`);
    });
  }
});

test('a task\'s control keeps the focus when another view shows the same task, its controls placed otherwise', async () => {
  const env = await bootWorkspace({ state: { todos: longList(), user: { ...USER } } });
  env.$('.task-check[aria-label="Complete Task 028"]').focus();
  env.controller.setView('timeline');
  assert.equal(env.doc.activeElement.getAttribute('aria-label'), 'Complete Task 028');
  assert.ok(env.doc.activeElement.closest('.timeline-entry'));
  env.controller.setView('list');
  assert.equal(env.doc.activeElement.getAttribute('aria-label'), 'Complete Task 028');
});

test('an item of a row\'s menu that a redraw closes gives the focus to the menu\'s button', async () => {
  const tasks = [todo({ id: 81, title: 'Buy milk' }), todo({ id: 82, title: 'Call Bob' })];
  const env = await bootWorkspace({ state: { todos: tasks } });
  const menu = env.$('.task-row[data-todo-id="82"] details.task-more');
  menu.open = true;
  menu.querySelector('[data-action="open-todo"]').focus();
  env.store.update({ todos: [tasks[0], { ...tasks[1], title: 'Call Bob back' }] });
  assert.equal(menu.open, false);
  assert.equal(env.doc.activeElement, menu.querySelector('summary'));
  assert.equal(env.doc.activeElement.getAttribute('aria-label'), 'Actions for Call Bob back');
});

test('a focused check box is held unavailable, not disabled, while its change runs, and keeps the focus and its element', async () => {
  const tasks = [todo({ id: 91, title: 'Buy milk' }), todo({ id: 92, title: 'Call Bob' })];
  const env = await bootWorkspace({ state: { todos: tasks } });
  let finish;
  env.store.handlers.toggleTodo = () => new Promise((resolve) => { finish = resolve; });
  // (The last task: ticked, it keeps its place.)
  const box = env.$('.task-check[data-id="92"]');
  const other = env.$('.task-check[data-id="91"]');
  box.focus();
  click(box);
  // WebKit lets go of a control disabled while it has the focus, and a screen reader would hear
  // it again when the focus came back.
  assert.equal(box.disabled, false);
  assert.equal(box.getAttribute('aria-disabled'), 'true');
  assert.equal(other.disabled, true, 'the others are disabled as usual');
  click(box);
  assert.equal(box.checked, true, 'a click on a box held unavailable changes nothing');
  env.store.update({ todos: [tasks[0], { ...tasks[1], completed: true }] });
  finish();
  await flush();
  assert.equal(env.$('.task-check[data-id="92"]'), box, 'the same element');
  assert.equal(env.doc.activeElement, box);
  assert.equal(box.getAttribute('aria-label'), 'Reopen Call Bob');
  assert.equal(box.hasAttribute('aria-disabled'), false);
  assert.equal(box.disabled, false);
  assert.equal(env.store.callsOf('toggleTodo').length, 1);
});

test('a control held unavailable while focused is disabled once the focus leaves it', async () => {
  const env = await bootWorkspace({ state: { todos: [todo({ id: 93 })] } });
  const refresh = env.$('.tool-refresh');
  refresh.focus();
  env.store.update({ loading: true });
  assert.equal(refresh.getAttribute('aria-disabled'), 'true');
  assert.equal(refresh.disabled, false);
  env.$('#task-search').focus();
  await new Promise((resolve) => { env.win.setTimeout(resolve, 0); });
  assert.equal(refresh.disabled, true);
  assert.equal(refresh.hasAttribute('aria-disabled'), false);
});

test('a press of the pointer on the page leaves the focus where the press put it; one in a dialog over the page does not', async (t) => {
  const tasks = [todo({ id: 61, title: 'Buy milk' }), todo({ id: 62, title: 'Call Bob' })];
  const pointer = (target) => target.dispatchEvent(new target.ownerDocument.defaultView.MouseEvent('pointerdown', { bubbles: true }));
  await t.test('on the page, away from its controls: the next redraw leaves the focus on the body', async () => {
    const env = await bootWorkspace({ state: { todos: tasks } });
    const box = env.$('.task-check[data-id="61"]');
    box.focus();
    // The browser moves the focus to the body for a press on no control.
    pointer(env.$('.view-content'));
    box.blur();
    env.store.update({ todos: [tasks[0], { ...tasks[1], title: 'Call Bob back' }] });
    assert.ok(box.isConnected);
    assert.equal(env.doc.activeElement, env.doc.body);
  });
  await t.test('in a dialog: once it closed, the next redraw gives the focus back', async () => {
    const env = await bootWorkspace({ state: { todos: tasks } });
    env.$('.task-check[data-id="61"]').focus();
    const dialog = createDialog('Settings');
    const cancel = [...dialog.element.querySelectorAll('button')].find((button) => button.textContent === 'Cancel');
    pointer(cancel);
    cancel.focus();
    // The task is renamed while the dialog is open, so its box is drawn anew.
    env.store.update({ todos: [{ ...tasks[0], title: 'Buy oat milk' }, tasks[1]] });
    dialog.close();
    assert.equal(env.doc.activeElement, env.doc.body);
    env.store.update({ todos: [{ ...tasks[0], title: 'Buy oat milk' }, { ...tasks[1], title: 'Call Bob back' }] });
    assert.equal(env.doc.activeElement.getAttribute('aria-label'), 'Complete Buy oat milk');
  });
});

test('a row of the focus view\'s Up next whose task is gone gives the focus to the heading Up next, not to another task of the same title', async () => {
  const tasks = [
    todo({ id: 51, title: 'Write the report', due_date: '2024-03-13', due_time: '11:00' }),
    todo({ id: 52, title: 'Call mum', due_date: '2024-03-14' }),
    todo({ id: 53, title: 'Call mum', due_date: '2024-03-15' }),
  ];
  const env = await bootWorkspace({ state: { todos: tasks } });
  env.controller.setView('focus');
  for (const selector of ['.task-check', '.task-main', '.task-more > summary']) {
    env.store.update({ todos: tasks });
    const control = env.$(`.task-row[data-todo-id="52"] ${selector}`);
    assert.ok(control.closest('section[aria-label="Up next"]'), selector);
    control.focus();
    env.store.update({ todos: [tasks[0], tasks[2]] });
    const active = env.doc.activeElement;
    assert.notEqual(active, env.doc.body, selector);
    assert.ok(active.closest('section[aria-label="Up next"]'), selector);
    assert.equal(active.closest('.task-row'), null, `${selector}: ${active.outerHTML.slice(0, 80)}`);
    assert.equal(active.tagName, 'H2', selector);
    assert.equal(said(active), 'Up next', selector);
  }
});

test('grouped by date, a section is drawn with its heading only while some of its rows are', async () => {
  const tasks = longList();
  const env = await bootLaidOut(tasks);
  const groups = env.$('#group-filter');
  groups.value = 'date';
  groups.dispatchEvent(new env.win.Event('change', { bubbles: true }));
  const sizes = new Map();
  for (const task of tasks) sizes.set(task.due_date, (sizes.get(task.due_date) || 0) + 1);
  const seenRows = new Map();
  const check = () => {
    const sections = env.$$('.task-section');
    assert.ok(sections.length > 0 && sections.length < sizes.size, `${sections.length} sections drawn`);
    for (const section of sections) {
      const rows = [...section.querySelectorAll('.task-row')];
      const label = section.querySelector('.section-label h2').textContent;
      assert.ok(rows.length > 0, `the heading ${label} is drawn with rows`);
      for (const row of rows) {
        const size = Number(row.getAttribute('aria-setsize'));
        assert.equal(size, Number(section.querySelector('.section-label .count').textContent));
        if (!seenRows.has(label)) seenRows.set(label, new Set());
        seenRows.get(label).add(Number(row.getAttribute('aria-posinset')));
      }
    }
    assert.ok(env.$$('.view-content > .view-spacer[data-edge="part"]').every((spacer) => spacer.getAttribute('aria-hidden') === 'true'));
  };
  check();
  while (env.content().scrollTop + 600 < env.content().scrollHeight) {
    env.scrollBy(300);
    check();
  }
  // Every row of every section was met on the way, and the whole list is as tall as its rows.
  assert.equal(seenRows.size, sizes.size);
  for (const rows of seenRows.values()) assert.deepEqual([...rows].sort((a, b) => a - b), [...rows].map((_, i) => i + 1));
  const byDay = [...sizes.keys()].map((day) => tasks.filter((task) => task.due_date === day));
  assert.equal(env.content().scrollHeight, byDay.reduce((sum, section) => sum + heightOfRows(section), 0));
});

// Long jumps of the scroll bar over 5,000 tasks whose rows are of very different heights. The
// rows at the top of the list, the first ones measured, are unlike most of those further down:
// a jump far down draws and measures rows of other heights than the average that stood in for
// them, and that average, which the spacers around the viewport are made of, moves as they
// are measured.
const JUMPED = 5000;
const rowSets = [
  // Titles that wrap to one, two or three lines: one line at the top, mostly three further down.
  ['titles of one to three lines', (i) => 16 + 40 * (i < 300 ? 1 : [3, 1, 3, 2][i % 4])],
  // Tall rows at the top and rows of a twentieth of their height below.
  ['short rows below tall ones', (i) => (i < 300 ? 500 : 25)],
];
const jumpedList = () => Array.from({ length: JUMPED }, (_, i) => todo({
  id: 20000 + i, title: `Task ${i}`, due_date: `2024-04-${String(1 + Math.floor((i * 28) / JUMPED)).padStart(2, '0')}`,
}));
const jumpedIndex = (row) => Number(row.getAttribute('data-todo-id')) - 20000;

test('a jump of the scroll bar into rows of other heights than those measured shows rows across the viewport within two frames', async (t) => {
  const views = [
    ['the list grouped by date', (env) => {
      const groups = env.$('#group-filter');
      groups.value = 'date';
      groups.dispatchEvent(new env.win.Event('change', { bubbles: true }));
    }],
    ['the list', () => {}],
    ['the timeline', (env) => env.controller.setView('timeline')],
  ];
  // Where the scroll bar is pulled to, one jump after the other, as parts of its length.
  const jumps = [0.62, 0.2, 0.9, 0.45, 0.05, 0.75, 0.33];
  for (const [rows, heightAt] of rowSets) {
    const itemOf = (element) => {
      if (element.matches('.section-label, .timeline-date')) return 36;
      if (element.classList.contains('timeline-entry')) return heightAt(jumpedIndex(element.querySelector('.task-row')));
      if (element.classList.contains('task-row') && !element.closest('.timeline-entry')) return heightAt(jumpedIndex(element));
      return null;
    };
    for (const [name, open] of views) {
      await t.test(`${rows}, ${name}`, async () => {
        const win = createPage();
        fakeLayout(win, itemOf);
        const env = await bootWorkspace({ win, state: { todos: jumpedList(), user: { ...USER } } });
        open(env);
        const content = env.$('.view-content');
        for (const part of jumps) {
          content.scrollTop = Math.round(part * (content.scrollHeight - 600));
          content.dispatchEvent(new win.Event('scroll'));
          await laidOut(win);
          // What the viewport shows: drawn rows from edge to edge, nowhere a spacer's blank.
          const blank = env.$$('.view-spacer').filter((spacer) => {
            const box = spacer.getBoundingClientRect();
            return !spacer.hidden && box.height > 0 && box.bottom > 0 && box.top < 600;
          });
          const shown = env.$$('.task-row').filter((row) => {
            const box = row.getBoundingClientRect();
            return box.bottom > 0 && box.top < 600;
          });
          const at = `at ${part}: offset ${Math.round(content.scrollTop)} of ${content.scrollHeight}, rows drawn at `
            + env.$$('.task-row').map((row) => Math.round(row.getBoundingClientRect().top)).join(' ');
          assert.deepEqual(blank.map((spacer) => spacer.getAttribute('data-edge')), [], at);
          assert.ok(shown.length > 0, at);
          // The scroll bar stays about where it was pulled to, and only rows near the viewport
          // are drawn.
          const bar = content.scrollTop / (content.scrollHeight - 600);
          assert.ok(Math.abs(bar - part) < 0.05, `${at}: the scroll bar at ${bar}`);
          assert.ok(env.$$('.task-row').length <= 60, `${at}: ${env.$$('.task-row').length} rows drawn`);
        }
      });
    }
  }
});

test('the focus given back to a row far above the viewport leaves the viewport\'s rows drawn', async () => {
  const tasks = longList();
  const env = await bootLaidOut(tasks);
  const box = env.$('.task-row .task-check');
  box.focus();
  for (let i = 0; i < 12; i += 1) scrollStep(env.content(), PAGE);
  const shownRows = () => env.$$('.task-row').filter((row) => seen(env.content(), row));
  assert.ok(shownRows().length > 3);
  // A task added elsewhere: the list is drawn anew, and its first row's box with it.
  env.store.update({ todos: [...tasks, todo({ id: 9000, title: 'Added', due_date: '2024-05-01' })] });
  const active = env.doc.activeElement;
  assert.equal(active.getAttribute('aria-label'), box.getAttribute('aria-label'));
  assert.equal(place(active), 1);
  assert.equal(env.content().scrollTop, 12 * PAGE);
  assert.ok(shownRows().length > 3, `${shownRows().length} rows seen`);
});

test('a change of some tasks leaves the rows drawn beyond the viewport drawn, so only its own rows come and go', async () => {
  const tasks = longList();
  const env = await bootLaidOut(tasks);
  const drawn = env.$$('.task-row');
  // (The first rows are drawn before the viewport is measured, more than it needs.)
  assert.ok(drawn.filter((row) => !seen(env.content(), row)).length > 5, 'rows drawn below the viewport');
  const gone = drawn[2];
  env.store.update({ todos: tasks.filter((task) => String(task.id) !== gone.getAttribute('data-todo-id')) });
  assert.deepEqual(drawn.filter((row) => row !== gone && !row.isConnected).map(place), [], 'rows taken out');
});

test('refreshes that keep moving the focused task down the list keep the drawn rows to a few screens', async () => {
  let tasks = longList();
  const env = await bootLaidOut(tasks);
  const box = env.$('.task-row .task-check');
  box.focus();
  const id = box.closest('.task-row').getAttribute('data-todo-id');
  const most = [];
  // Another device pushes the focused task's deadline a day on at each refresh: it goes down
  // the list some ten rows at a time, its row kept and focused all the way.
  for (let day = 2; day <= 28; day += 1) {
    const due = `2024-04-${String(day).padStart(2, '0')}`;
    tasks = tasks.map((task) => (String(task.id) === id ? { ...task, due_date: due } : task));
    env.store.update({ todos: tasks });
    assert.equal(env.doc.activeElement.closest('.task-row').getAttribute('data-todo-id'), id);
    most.push(env.$$('.task-row').length);
  }
  // The viewport shows 15 rows of the stand-in's 40 px: what is drawn stays near that.
  assert.ok(Math.max(...most) <= 60, `rows drawn after each refresh: ${most.join(' ')}`);
});
