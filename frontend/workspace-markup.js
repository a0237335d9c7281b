// Markup of the workspace: pure functions from one frame's values to markup text. Nothing
// here reads the document or the store; the render cycle (workspace-render.js) decides what
// is drawn when.

import {
  dateKey, parseDate, addDays, startOfWeek, canEdit, canDelete, categoryPath,
  categoryDescendants, sortTodos, taskWindow, dueClock, windowEnd, dayKeyOf, isOverdue, text, present, pad2,
} from './model.js';

export const VIEWS = ['list', 'week', 'day', 'timeline', 'focus'];
const VIEW_LABELS = { list: 'List', week: 'Week', day: 'Day', timeline: 'Timeline', focus: 'Focus' };
export const HOUR_HEIGHT = 56;
export const MINUTE_HEIGHT = HOUR_HEIGHT / 60;
const BLOCK_MIN_HEIGHT = 24;
const SHORT_BLOCK_HEIGHT = 34;
const OPENING_DEFAULT = 8 * 60;
export const DRAG_TYPE = 'application/x-corvane-todo';
const DEFAULT_COLOUR = '#0f766e';
const MAX_DEPTH = 12;
const UP_NEXT_LIMIT = 8;
const BRAND_ENDING = '.app';
export const OFFLINE_NOTICE = 'You are reading the last saved copy. Reconnect and refresh to make changes.';

// ---------------------------------------------------------------------------
// Formatting

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHTML(value) {
  return (value == null ? '' : String(value)).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export const idText = text;
export const isView = (value) => value === 'auto' || VIEWS.includes(value);
// Pixel values are rounded so that the style texts stay short and stable.
const px = (value) => `${Number(value.toFixed(2))}px`;

// Formatters are made on first use so that they take the zone in force then.
let formatters = null;
function format(kind, date) {
  if (!formatters) {
    formatters = {
      day: new Intl.DateTimeFormat('en-GB', { weekday: 'short', day: 'numeric', month: 'short' }),
      short: new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short' }),
      full: new Intl.DateTimeFormat('en-GB', { weekday: 'long', day: 'numeric', month: 'short' }),
      weekday: new Intl.DateTimeFormat('en-GB', { weekday: 'short' }),
    };
  }
  return formatters[kind].format(date);
}

const timeLabel = (date) => `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;

// A day text as a label; a text that is no day is shown as it came.
function dayText(kind, value) {
  const date = parseDate(value);
  return date ? format(kind, date) : text(value);
}

function colour(value) {
  return typeof value === 'string' && /^#[0-9a-fA-F]{6}$/.test(value) ? value : DEFAULT_COLOUR;
}

function duration(minutes) {
  if (typeof minutes !== 'number' || !Number.isFinite(minutes) || minutes <= 0) return '';
  const hours = Math.floor(minutes / 60);
  const rest = minutes - hours * 60;
  return `${hours ? `${hours}h ` : ''}${rest ? `${rest}m` : ''}`.trim();
}

export function userName(user) {
  if (user) {
    for (const key of ['name', 'display_name', 'username', 'email']) {
      if (present(user[key])) return String(user[key]);
    }
  }
  return 'Your account';
}

export const initials = (name) => Array.from(name).slice(0, 2).join('').toUpperCase();

export function toDate(value) {
  if (value instanceof Date) return new Date(value.getTime());
  return new Date(value);
}

const validTime = (date) => Number.isFinite(date.getTime());

// ---------------------------------------------------------------------------
// Icons

const ICONS = {
  inbox: '<path d="M4 4h16l2 12v4H2v-4L4 4Z"/><path d="M2 15h6l2 3h4l2-3h6"/>',
  today: '<path d="m12 3 2.8 5.7 6.2.9-4.5 4.4 1.1 6.2-5.6-3-5.6 3 1.1-6.2L3 9.6l6.2-.9L12 3Z"/>',
  active: '<circle cx="12" cy="12" r="9"/>',
  completed: '<circle cx="12" cy="12" r="9"/><path d="m7 12 3 3 7-7"/>',
  invitations: '<circle cx="9" cy="8" r="3"/><path d="M3 21v-3a6 6 0 0 1 12 0v3M16 5a3 3 0 0 1 0 6M19 21v-3a6 6 0 0 0-2-4.5"/>',
  person: '<circle cx="12" cy="7" r="3"/><path d="M5 21v-3a7 7 0 0 1 14 0v3H5Z"/>',
  eye: '<path d="M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12Z"/><circle cx="12" cy="12" r="3"/>',
  settings: '<path d="M4 7h16M4 17h16"/><circle cx="9" cy="7" r="2"/><circle cx="15" cy="17" r="2"/>',
  logout: '<path d="M10 4H4v16h6M13 12h8m-4-4 4 4-4 4"/>',
  search: '<circle cx="10.5" cy="10.5" r="6.5"/><path d="m16 16 5 5"/>',
  calendar: '<rect x="3" y="5" width="18" height="16" rx="2"/><path d="M3 10h18M8 2v6M16 2v6"/>',
  estimate: '<path d="M7 3h10M7 21h10M8 3v5l4 4-4 4v5M16 3v5l-4 4 4 4v5"/>',
  notes: '<path d="M5 5h14M5 10h14M5 15h10M5 20h7"/>',
  share: '<path d="m10 13 4-4M9 16l-2 2a4 4 0 0 1-6-6l4-4a4 4 0 0 1 6 0M15 8l2-2a4 4 0 0 1 6 6l-4 4a4 4 0 0 1-6 0"/>',
};

// Built once: a list frame places thousands of them.
const ICON_MARKUP = Object.fromEntries(Object.entries(ICONS).map(([name, shape]) => [name,
  '<svg class="ui-icon" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor"'
    + ' stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">'
    + `${shape}</svg>`]));

const icon = (name) => ICON_MARKUP[name];

const attr = (name, on) => (on ? ` ${name}` : '');
// A glyph drawn for decoration (a separator between facts, a mark before a label) shows but is
// left out of what a screen reader says.
const decor = (glyph) => `<span aria-hidden="true">${glyph}</span>`;
const DOT = ` ${decor('·')} `;
const pressed = (on) => ` aria-pressed="${on ? 'true' : 'false'}"`;

// ---------------------------------------------------------------------------
// Day layout of the calendars

export function layoutDay(todos, events, day) {
  const dayStart = parseDate(day);
  if (!dayStart) return [];
  dayStart.setHours(0, 0, 0, 0);
  const dayEnd = addDays(dayStart, 1);
  const from = dayStart.getTime();
  const to = dayEnd.getTime();
  const entries = [];

  for (const todo of Array.isArray(todos) ? todos : []) {
    if (!todo || !present(todo.due_time)) continue;
    const window = taskWindow(todo);
    if (!window) continue;
    const start = window.start.getTime();
    const end = window.end.getTime();
    if (start < to && end > from) entries.push({ todo, start: window.start, end: window.end, title: text(todo.title) });
  }
  for (const event of Array.isArray(events) ? events : []) {
    if (!event || event.all_day) continue;
    const start = toDate(event.starts_at);
    const end = toDate(event.ends_at);
    if (!validTime(start) || !validTime(end) || end.getTime() <= start.getTime()) continue;
    if (start.getTime() < to && end.getTime() > from) {
      entries.push({ event, start, end, title: present(event.summary) ? String(event.summary) : 'Busy' });
    }
  }

  entries.sort((a, b) => (a.start - b.start) || (a.end - b.end));

  let cluster = [];
  let laneEnds = [];
  let clusterEnd = -Infinity;
  const closeCluster = () => {
    for (const entry of cluster) entry.lanes = laneEnds.length;
    cluster = [];
    laneEnds = [];
  };
  for (const entry of entries) {
    if (cluster.length && entry.start.getTime() >= clusterEnd) {
      closeCluster();
      clusterEnd = -Infinity;
    }
    let lane = laneEnds.findIndex((end) => end <= entry.start.getTime());
    if (lane < 0) {
      lane = laneEnds.length;
      laneEnds.push(0);
    }
    laneEnds[lane] = entry.end.getTime();
    entry.lane = lane;
    cluster.push(entry);
    clusterEnd = Math.max(clusterEnd, entry.end.getTime());
  }
  closeCluster();

  for (const entry of entries) {
    const clipStart = Math.max(entry.start.getTime(), from);
    const clipEnd = Math.min(entry.end.getTime(), to);
    // The minute is read off the wall clock so that a block lines up with
    // the hour ruler also on a day with a clock change.
    const startDate = new Date(clipStart);
    entry.minute = clipStart === from ? 0 : startDate.getHours() * 60 + startDate.getMinutes();
    entry.minutes = (clipEnd - clipStart) / 60000;
  }
  return entries;
}

// ---------------------------------------------------------------------------
// Markup of the views. `ctx` holds the values of one frame (see frameValues).
//
// Text that is a flex or grid item, or a block, sits in a div (or a strong, small, heading),
// never in a span: WebKitGTK leaves such a span's text out of the accessibility tree (see the
// note above list.css's .connection rule).

// The empty state takes the focus (tabindex -1) when the last task goes from under the person
// (workspace-focus.js). It is a landmark named by its heading and described by its line, as Orca
// 43 says nothing of a heading that takes the focus but says a landmark, its name and its
// description; the heading shows the focus ring (list.css).
function emptyState(ctx, heading = 'No tasks in this view', line = 'Add a task, or change your filters.') {
  return '<section class="empty-state" aria-labelledby="empty-state-heading" aria-describedby="empty-state-line" tabindex="-1">'
    + `<span class="empty-symbol" aria-hidden="true">✓</span><h2 id="empty-state-heading">${heading}</h2><p id="empty-state-line">${line}</p>`
    + `<button type="button" class="primary" data-action="new-todo"${attr('disabled', !ctx.writable)}>${decor('+')} New task</button></section>`;
}

const PRIORITY_LABELS = { 1: 'Low', 2: 'Medium', 3: 'High' };

// Thousands of rows share a few hundred days, so a frame works out each day's label and each
// task's overdue mark once (a section label and its row both need them).
function frameDayText(ctx, kind, value) {
  if (typeof value !== 'string') return dayText(kind, value);
  const key = `${kind} ${value}`;
  let label = ctx.dayLabels.get(key);
  if (label === undefined) {
    label = dayText(kind, value);
    ctx.dayLabels.set(key, label);
  }
  return label;
}

function overdueIn(ctx, task) {
  let overdue = ctx.overdue.get(task);
  if (overdue === undefined) {
    overdue = isOverdue(task, ctx.now);
    ctx.overdue.set(task, overdue);
  }
  return overdue;
}

// `place`, for a row of a list that is drawn only in part, is its position and the list's
// size, so assistive technology still hears where in the whole list the row stands.
function taskRow(ctx, task, compact = false, place = null) {
  const id = escapeHTML(idText(task.id));
  const title = escapeHTML(task.title);
  const editable = canEdit(task);
  const overdue = overdueIn(ctx, task);
  let classes = 'task-row';
  if (compact) classes += ' compact-task';
  if (task.completed) classes += ' is-complete';
  if (overdue) classes += ' is-overdue';
  if (ctx.selectedTodo !== null && idText(task.id) === ctx.selectedTodo) classes += ' is-selected';

  const number = Number(task.priority);
  const priority = task.priority == null || !Number.isFinite(number) || number === 0 ? 2 : number;
  let meta = `<span class="priority priority-${priority}"><span class="dot" aria-hidden="true"></span>`
    + `${PRIORITY_LABELS[priority] || 'Medium'}</span>`;
  if (present(task.due_date)) {
    let due = escapeHTML(frameDayText(ctx, 'short', task.due_date));
    if (present(task.due_time)) due += `${DOT}${escapeHTML(String(task.due_time).slice(0, 5))}`;
    if (overdue) due += `${DOT}late`;
    meta += `<span class="meta-item${overdue ? ' late' : ''}">${icon('calendar')}${due}</span>`;
  }
  const estimate = duration(task.estimated_minutes);
  if (estimate) meta += `<span class="meta-item">${icon('estimate')}${estimate}</span>`;
  const group = task.category == null ? undefined : ctx.groupsById.get(idText(task.category));
  if (group || present(task.category_name)) {
    const dot = colour(group ? group.color : task.category_color);
    const name = group ? group.name : task.category_name;
    meta += `<span class="meta-item group-tag"><span class="dot" style="background:${dot}"></span>${escapeHTML(name)}</span>`;
  }
  if (present(task.notes)) {
    meta += `<span class="meta-item" title="${escapeHTML(task.notes)}">${icon('notes')}<span class="sr-only">Notes</span></span>`;
  }
  if (present(task.owner_name)) {
    meta += `<span class="meta-item">${icon('person')}${escapeHTML(task.owner_name)}</span>`;
  } else if (task.is_shared) {
    meta += `<span class="meta-item">${icon('share')}Shared</span>`;
  }
  if (task.access === 'read') {
    meta += `<span class="meta-item" title="View only">${icon('eye')}<span class="sr-only">View only</span></span>`;
  }

  const files = Array.isArray(task.attachments) ? task.attachments.length : 0;
  const checkDisabled = !editable || ctx.offline || ctx.busy;
  const idAttr = ` data-id="${id}"`;
  const position = place ? ` aria-posinset="${place[0]}" aria-setsize="${place[1]}"` : '';
  return `<article class="${classes}" data-todo-id="${id}"${editable && !ctx.offline ? ' draggable="true"' : ''}${position}>`
    + `<input type="checkbox" class="task-check" aria-label="${task.completed ? 'Reopen' : 'Complete'} ${title}"`
    + ` data-action="toggle-todo"${idAttr}${attr('checked', task.completed)}${attr('disabled', checkDisabled)}>`
    + `<button type="button" class="task-main" data-action="open-todo"${idAttr}>`
    + `<span class="task-title">${title}</span><span class="task-meta">${meta}</span></button>`
    + `<details class="task-more"><summary role="button" aria-expanded="false" aria-label="Actions for ${title}">···</summary>`
    + '<div class="row-menu">'
    + `<button type="button" data-action="open-todo"${idAttr}>${editable ? 'Edit task' : 'View task'}</button>`
    + `<button type="button" data-action="attachments"${idAttr}>Files (${files})</button>`
    + `<button type="button" data-action="share-todo"${idAttr}>Sharing</button>`
    + (canDelete(task)
      ? `<button type="button" class="danger" data-action="delete-todo"${idAttr}${attr('disabled', ctx.offline)}>Delete task…</button>`
      : '')
    + '</div></details></article>';
}

const SECTION_CLOSE = '</div></section>';

function sectionOpen(label, count) {
  const heading = label === null ? ''
    : `<div class="section-label"><h2>${escapeHTML(label)}</h2><div class="count">${count}</div></div>`;
  return `<section class="task-section"${label === null ? '' : ` aria-label="${escapeHTML(label)}"`}>${heading}<div class="task-list">`;
}

// The items of a windowed view's parts (see workspace-window.js): a part of full rows holds the
// tasks themselves; the timeline's part holds its entries and a heading object for each day.
const taskKey = (task) => `t${idText(task.id)}`;
const ROWS = { only: 'row', kind: () => 'row', ident: (task) => task.id, key: taskKey };

function timelineKind(item) {
  if (item.heading) return 'heading';
  return item.task ? 'entry' : 'event';
}

const TIMELINE = {
  kind: timelineKind,
  ident: (item) => (item.heading ? item.day : item.task ? item.task.id : item.ordinal),
  key: (item) => (item.heading ? `d${item.day}` : item.task ? taskKey(item.task) : `e${item.ordinal}`),
};

// A section of full rows as one part of a windowed view (see below); a labelled one is drawn
// only while some of its rows are, so that its heading is never read without them.
function sectionPart(label, tasks) {
  const part = { ...ROWS, open: sectionOpen(label, tasks.length), close: SECTION_CLOSE, items: tasks };
  if (label !== null) part.wrap = '.task-section';
  return part;
}

// The structure of a windowed view (its parts and keyed items) is kept while what it is made
// from stays the same (the visible list is a new list whenever the tasks or the filter
// change), so a frame of the same tasks neither rebuilds it nor compares it item by item.
const structures = new WeakMap();

function keptStructure(visible, inputs, make) {
  const known = structures.get(visible);
  if (known && known.inputs.length === inputs.length && known.inputs.every((value, i) => value === inputs[i])) {
    return known.parts;
  }
  const parts = make();
  structures.set(visible, { inputs, parts });
  return parts;
}

// A row's markup in one frame, with its place in its part.
function rowMarkup(ctx, part, i) {
  return taskRow(ctx, part.items[i], false, [i + 1, part.items.length]);
}

function sectionLabel(ctx, task) {
  if (ctx.grouping === 'category') {
    const group = task.category == null ? undefined : ctx.groupsById.get(idText(task.category));
    return group ? text(group.name) : 'No group';
  }
  if (ctx.grouping === 'date') {
    if (task.completed) return 'Completed';
    if (overdueIn(ctx, task)) return 'Overdue';
    if (!present(task.due_date)) return 'No date';
    if (task.due_date === ctx.todayKey) return 'Today';
    return frameDayText(ctx, 'day', task.due_date);
  }
  return null;
}

// The list and the timeline hold every visible task, so they are not drawn as one text: they
// are described as parts (a container's opening and closing markup) of items (each one
// element, its markup made on demand), and the render cycle draws only the items near the viewport,
// standing in for the rest with spacers of their height (workspace-window.js).
function listView(ctx) {
  if (!ctx.visible.length) return { markup: emptyState(ctx) };
  // The labels by date follow the clock (overdue marks), those by group the groups.
  const inputs = ['list', ctx.grouping, ctx.todayKey, ctx.grouping === 'date' ? ctx.now.getTime() : 0,
    ctx.grouping === 'category' ? ctx.state.categories : null];
  const parts = keptStructure(ctx.visible, inputs, () => {
    // Ungrouped, the one section holds the visible list itself.
    if (ctx.grouping !== 'category' && ctx.grouping !== 'date') return [sectionPart(null, ctx.visible)];
    const sections = new Map();
    for (const task of ctx.visible) {
      const label = sectionLabel(ctx, task);
      if (!sections.has(label)) sections.set(label, []);
      sections.get(label).push(task);
    }
    return Array.from(sections, ([label, tasks]) => sectionPart(label, tasks));
  });
  return { head: '', tail: '', parts, markupAt: (part, i) => rowMarkup(ctx, part, i) };
}

function calendarDays(ctx) {
  const selected = parseDate(ctx.selectedDate) || parseDate(ctx.todayKey);
  if (ctx.resolved === 'day') return [selected];
  const user = ctx.state.user || {};
  const start = startOfWeek(selected, user.week_starts_on ?? 0);
  const days = [];
  for (let i = 0; i < 7; i += 1) {
    const day = addDays(start, i);
    const weekday = day.getDay();
    if (user.show_weekend === true || (weekday !== 0 && weekday !== 6)) days.push(day);
  }
  return days;
}

// What a calendar's task says beyond what it shows: its day and, as a list row's facts and check
// box do, whether it is late or done. The calendar shows the day only by the task's column. It
// is part of the task's name, given whole: WebKitGTK puts a space between a name's shown text and
// a text said only, before its comma.
function calendarFacts(ctx, task, key) {
  let said = `, ${frameDayText(ctx, 'day', key)}`;
  if (task.completed) said += ', completed';
  else if (overdueIn(ctx, task)) said += ', late';
  return said;
}

function blockMarkup(ctx, entry, key) {
  const top = (entry.minute * HOUR_HEIGHT) / 60;
  const raw = (entry.minutes * HOUR_HEIGHT) / 60;
  const short = raw < SHORT_BLOCK_HEIGHT;
  const tint = colour(entry.todo ? entry.todo.category_color : entry.event.colour);
  const style = `top:${px(top)};height:${px(Math.max(BLOCK_MIN_HEIGHT, raw))};`
    + `left:calc(${Number(((entry.lane / entry.lanes) * 100).toFixed(4))}% + 3px);`
    + `width:calc(${Number((100 / entry.lanes).toFixed(4))}% - 6px);--task-colour:${tint}`;
  const range = `<span class="block-time">${timeLabel(entry.start)}–${timeLabel(entry.end)}</span>`;
  const title = escapeHTML(entry.title);
  if (entry.event) {
    const event = entry.event;
    const tip = [entry.title, event.location, event.feed_name].filter(present).join(' · ');
    return `<div class="time-block calendar-event${short ? ' short-block' : ''}" title="${escapeHTML(tip)}" style="${style}">`
      + `${range}<strong>${title}</strong><span class="block-meta">Calendar · view only</span></div>`;
  }
  const task = entry.todo;
  const id = escapeHTML(idText(task.id));
  const classes = ['time-block'];
  if (short) classes.push('short-block');
  if (overdueIn(ctx, task)) classes.push('is-overdue');
  if (task.completed) classes.push('is-complete');
  const draggable = canEdit(task) && !ctx.offline ? ' draggable="true"' : '';
  const meta = duration(task.estimated_minutes) || '30m assumed';
  const name = `${timeLabel(entry.start)}–${timeLabel(entry.end)} ${entry.title} ${meta}${calendarFacts(ctx, task, key)}`;
  return `<button type="button" class="${classes.join(' ')}" data-action="open-todo" data-id="${id}" data-todo-id="${id}"${draggable}`
    + ` title="${title}" aria-label="${escapeHTML(name)}" style="${style}">${range}<strong>${title}</strong>`
    + `<span class="block-meta">${meta}</span></button>`;
}

// The open undated tasks beside the days. The panel may hold thousands, so, as in the list,
// its rows are drawn in part: its markup here is the empty panel, and its rows a windowed
// description that the render cycle draws into it, the panel being their scrolling region.
function undatedPanel(ctx, undated) {
  const open = '<aside class="undated-panel" aria-label="Undated">';
  const heading = `<header><h2 tabindex="-1">Undated</h2><div class="count">${undated.length}</div></header>`;
  if (!undated.length) return { markup: `${open}${heading}<p class="view-hint">Everything has a date.</p></aside>`, panel: null };
  const parts = keptStructure(ctx.visible, ['undated'], () => [{ ...ROWS, open: '<div class="task-list">', close: '</div>', items: undated }]);
  const markupAt = (part, i) => taskRow(ctx, part.items[i], true, [i + 1, part.items.length]);
  const panel = { head: heading, tail: '', parts, markupAt };
  return { markup: `${open}</aside>`, panel };
}

function calendarView(ctx) {
  const days = calendarDays(ctx);
  const events = Array.isArray(ctx.state.events) ? ctx.state.events : [];
  const untimed = new Map();
  const undated = [];
  // Each day lays out only the timed tasks whose time falls within the shown days, found here
  // in one pass instead of every day going through every task. A task due before the first
  // shown day ends before it; one due after the day that follows the shown days starts before
  // their end only if it lasts nearly a day or more. Only the others' times are worked out.
  const shownFrom = days[0].getTime();
  const shownTo = addDays(days[days.length - 1], 1).getTime();
  const firstKey = dateKey(days[0]);
  const nextKey = dateKey(addDays(days[days.length - 1], 1));
  const mayBeShown = (due, task) => typeof due !== 'string'
    || (due >= firstKey && (due <= nextKey || Number(task.estimated_minutes) > 23 * 60));
  const timed = [];
  for (const task of ctx.visible) {
    if (!present(task.due_date)) {
      if (!task.completed) undated.push(task);
    } else if (!present(task.due_time)) {
      const key = String(task.due_date);
      if (!untimed.has(key)) untimed.set(key, []);
      untimed.get(key).push(task);
    } else if (mayBeShown(task.due_date, task)) {
      const window = taskWindow(task);
      if (window && window.start.getTime() < shownTo && window.end.getTime() > shownFrom) timed.push(task);
    }
  }

  let head = '<div class="calendar-head"><div class="calendar-ruler-label">Time</div>';
  let allDay = '<div class="all-day"><div class="calendar-ruler-label">No time</div>';
  let columns = '';
  let opening = Infinity;
  const nowMinute = ctx.now.getHours() * 60 + ctx.now.getMinutes();
  for (const day of days) {
    const key = dateKey(day);
    const isToday = key === ctx.todayKey;
    head += `<button type="button" class="calendar-date${isToday ? ' today' : ''}" data-action="choose-day" data-date="${key}">`
      + `<span>${format('weekday', day)}</span> <strong>${day.getDate()}</strong></button>`;

    allDay += `<div class="all-day-cell" data-drop-date="${key}">`;
    for (const task of untimed.get(key) || []) {
      const title = escapeHTML(task.title);
      allDay += `<button type="button" class="all-day-task${task.completed ? ' is-complete' : ''}" data-action="open-todo"`
        + ` data-id="${escapeHTML(idText(task.id))}" title="${title}"`
        + ` aria-label="${escapeHTML(`${text(task.title)}${calendarFacts(ctx, task, key)}`)}">${title}</button>`;
    }
    const from = day.getTime();
    const to = addDays(day, 1).getTime();
    for (const event of events) {
      if (!event || !event.all_day) continue;
      const start = toDate(event.starts_at).getTime();
      const end = toDate(event.ends_at).getTime();
      if (start < to && end > from) {
        allDay += `<div class="all-day-event">${escapeHTML(present(event.summary) ? event.summary : 'Busy')}</div>`;
      }
    }
    allDay += '</div>';

    const entries = layoutDay(timed, events, day);
    columns += `<div class="day-column" data-drop-date="${key}">`;
    for (const entry of entries) {
      opening = Math.min(opening, entry.minute);
      columns += blockMarkup(ctx, entry, key);
    }
    if (isToday) columns += `<div class="now-line" style="top:${px((nowMinute * HOUR_HEIGHT) / 60)}"><span></span></div>`;
    columns += '</div>';
  }
  head += '</div>';
  allDay += '</div>';
  opening = opening === Infinity ? OPENING_DEFAULT : Math.max(0, opening - 15);

  let ruler = '<div class="hour-ruler">';
  for (let hour = 0; hour < 24; hour += 1) ruler += `<div style="top:${hour * HOUR_HEIGHT}px">${pad2(hour)}:00</div>`;
  ruler += '</div>';

  const { markup: aside, panel } = undatedPanel(ctx, undated);
  const markup = '<div class="calendar-frame">'
    + `<div class="calendar-view${ctx.resolved === 'day' ? ' single-day' : ''}" style="--days:${days.length}">`
    + head + allDay
    + `<div class="calendar-scroll" data-opening-minute="${opening}"><div class="calendar-hours">${ruler}${columns}</div></div>`
    + `</div>${aside}</div>`;
  return { markup, panel };
}

// The timeline's order of the visible tasks and the events, kept for the visible list (a new
// list whenever the tasks or the filter change) and the events: placing and sorting thousands
// of entries is most of the view's cost.
const timelineOrders = new WeakMap();

// The last order placed in full. A search or a filter keeps some of its tasks in the same
// order, and their entries in its order are the narrower list's order (the sort of entries is
// stable), so they are picked from it instead of being placed and sorted again.
let placedOrder = null;

function narrowedOrder(base, visible, events) {
  if (!base || base.events !== events || visible.length > base.visible.length) return null;
  // Which of the base's tasks are kept, by their place in its list.
  const kept = new Uint8Array(base.visible.length);
  let at = 0;
  for (const task of visible) {
    while (at < base.visible.length && base.visible[at] !== task) at += 1;
    if (at === base.visible.length) return null;
    kept[at] = 1;
    at += 1;
  }
  return {
    events,
    entries: base.entries.filter((entry) => !entry.task || kept[entry.at0]),
    undated: base.undated.filter((task, i) => kept[base.undatedAt[i]]),
  };
}

// Entries in the order of their instants, equal ones in the order given. Thousands of entries
// share a few thousand instants: those are sorted, and the entries placed by one counting pass.
function byInstant(entries) {
  const ranks = new Map();
  for (const entry of entries) ranks.set(entry.at, 0);
  Float64Array.from(ranks.keys()).sort().forEach((at, rank) => ranks.set(at, rank));
  const starts = new Int32Array(ranks.size + 1);
  const of = new Int32Array(entries.length);
  entries.forEach((entry, i) => {
    of[i] = ranks.get(entry.at);
    starts[of[i] + 1] += 1;
  });
  for (let rank = 0; rank < ranks.size; rank += 1) starts[rank + 1] += starts[rank];
  const out = new Array(entries.length);
  entries.forEach((entry, i) => { out[starts[of[i]]++] = entry; });
  return out;
}

function timelineOrder(visible, events) {
  const known = timelineOrders.get(visible);
  if (known && known.events === events) return known;
  const narrowed = narrowedOrder(placedOrder, visible, events);
  if (narrowed) {
    timelineOrders.set(visible, narrowed);
    return narrowed;
  }
  const entries = [];
  const undated = [];
  // Thousands of tasks share a few hundred days and a few thousand due times: each day and
  // each time is read once. On a day whose clock runs evenly (no change of the zone's offset
  // from its midnight to its end) a deadline is the midnight's instant plus the time; on any
  // other day it is worked out as a date. A task's place is its window's end, or its day when
  // its time is not one; the window itself, which the estimate changes, is worked out only for
  // the entries drawn.
  const days = new Map();
  const clocks = new Map();
  const dayOf = (date) => {
    let known = days.get(date);
    if (known === undefined) {
      const day = parseDate(date);
      known = day && {
        day,
        key: dayKeyOf(day),
        even: day.getHours() === 0 && day.getMinutes() === 0 && day.getSeconds() === 0
          && new Date(day.getFullYear(), day.getMonth(), day.getDate(), 23, 59, 59).getTimezoneOffset() === day.getTimezoneOffset(),
      };
      days.set(date, known);
    }
    return known;
  };
  const afterMidnight = (time) => {
    let after = clocks.get(time);
    if (after === undefined) {
      const clock = dueClock(time);
      after = clock ? ((clock[0] * 60 + clock[1]) * 60 + clock[2]) * 1000 : 0;
      clocks.set(time, after);
    }
    return after;
  };
  // Each entry and undated task keeps its place in the list (`at0`, `undatedAt`), which a
  // narrower order picks by.
  const undatedAt = [];
  visible.forEach((task, at0) => {
    const date = task.due_date;
    let known;
    if (typeof date === 'string') known = dayOf(date);
    else {
      const day = parseDate(date);
      known = day && { day, key: dayKeyOf(day), even: false };
    }
    if (!known) {
      undated.push(task);
      undatedAt.push(at0);
    } else if (known.even) entries.push({ task, at0, at: known.day.getTime() + afterMidnight(task.due_time), day: known.key });
    else {
      const place = windowEnd(known.day, task.due_time) || known.day;
      entries.push({ task, at0, at: place.getTime(), day: dayKeyOf(place) });
    }
  });
  for (const event of Array.isArray(events) ? events : []) {
    if (!event) continue;
    const start = toDate(event.starts_at);
    if (!validTime(start)) continue;
    const end = toDate(event.ends_at);
    entries.push({
      event, place: start, end: validTime(end) ? end : null, at: start.getTime(),
      day: dayKeyOf(start),
    });
  }
  // Stable, so equal instants keep tasks before events.
  const sorted = byInstant(entries);
  // An event's key is its place among the events, which a narrower order keeps.
  let ordinal = 0;
  for (const entry of sorted) if (!entry.task) entry.ordinal = (ordinal += 1);
  const order = { events, entries: sorted, undated };
  timelineOrders.set(visible, order);
  placedOrder = { ...order, visible, undatedAt };
  return order;
}

function timelineView(ctx) {
  const { entries, undated } = timelineOrder(ctx.visible, ctx.state.events);
  if (!entries.length) {
    return { markup: emptyState(ctx, 'Nothing scheduled', 'Give a task a date to include it in your timeline.') };
  }
  const parts = keptStructure(ctx.visible, ['timeline', ctx.state.events], () => {
    const items = [];
    // Each task's place among the tasks, by the item's index.
    const places = new Int32Array(entries.length * 2);
    let position = 0;
    let lastDay = '';
    for (const entry of entries) {
      if (entry.day !== lastDay) {
        items.push({ heading: true, day: entry.day, place: entry.place || new Date(entry.at) });
        lastDay = entry.day;
      }
      if (entry.task) {
        position += 1;
        places[items.length] = position;
      }
      items.push(entry);
    }
    const all = [{ ...TIMELINE, open: '', close: '', items, places, size: position }];
    if (undated.length) all.push(sectionPart('No date', undated));
    return all;
  });
  const markupAt = (part, i) => {
    if (!part.places) return rowMarkup(ctx, part, i);
    const item = part.items[i];
    const key = escapeHTML(TIMELINE.key(item));
    if (item.heading) return `<h2 class="timeline-date" data-key="${key}">${format('day', item.place)}</h2>`;
    return timelineEntry(ctx, item, item.task ? [part.places[i], part.size] : null, key);
  };
  return { head: '<div class="timeline">', tail: '</div>', parts, markupAt };
}

// `key` names the entry across redraws (see workspace-morph.js).
function timelineEntry(ctx, entry, place, key) {
  let clock;
  let body;
  if (entry.task) {
    const task = entry.task;
    const window = present(task.due_time) ? taskWindow(task) : null;
    if (!present(task.due_time)) clock = 'No time';
    else if (window) clock = `${timeLabel(window.start)} <small>to ${timeLabel(window.end)}</small>`;
    else clock = timeLabel(new Date(entry.at));
    body = taskRow(ctx, task, false, place);
  } else {
    const event = entry.event;
    clock = timeLabel(entry.place) + (entry.end ? ` <small>to ${timeLabel(entry.end)}</small>` : '');
    const where = [event.location, event.feed_name].filter(present).join(' · ');
    body = '<div class="event-row"><div class="eyebrow">Calendar · view only</div>'
      + `<strong>${escapeHTML(present(event.summary) ? event.summary : 'Busy')}</strong>`
      + `${where ? `<div>${escapeHTML(where)}</div>` : ''}</div>`;
  }
  return `<div class="timeline-entry" data-key="${key}"><div class="timeline-clock">${clock}</div>${body}</div>`;
}

function isRunning(task, now) {
  const window = taskWindow(task);
  return Boolean(window) && window.start.getTime() <= now.getTime() && window.end.getTime() > now.getTime();
}

function focusView(ctx) {
  const open = ctx.visible.filter((task) => !task.completed);
  if (!open.length) return emptyState(ctx, 'No open tasks', 'Change your filters, or add a task.');
  const running = open.filter((task) => isRunning(task, ctx.now));
  const shown = (ctx.selectedTodo !== null && open.find((task) => idText(task.id) === ctx.selectedTodo))
    || sortTodos(running.length ? running : open, 'due')[0];
  const shownRunning = running.includes(shown);
  const id = escapeHTML(idText(shown.id));

  let facts = present(shown.due_date)
    ? `<span>${escapeHTML(dayText('day', shown.due_date))}${present(shown.due_time) ? ` · ${escapeHTML(String(shown.due_time).slice(0, 5))}` : ''}</span>`
    : '<span>No deadline</span>';
  const estimate = duration(shown.estimated_minutes);
  if (estimate) facts += `<span>${estimate} estimated</span>`;

  let clock = '';
  if (shownRunning) {
    const left = Math.max(0, Math.ceil((taskWindow(shown).end.getTime() - ctx.now.getTime()) / 60000));
    clock = `<p class="focus-clock"><strong>${left}</strong> <small>minutes to deadline</small></p>`;
  }
  const others = running.filter((task) => task !== shown).length;
  const hint = others
    ? `<p class="view-hint">${others} other ${others === 1 ? 'task' : 'tasks'} scheduled now.</p>` : '';
  const completeDisabled = !canEdit(shown) || ctx.offline || ctx.busy;
  // Named with its task, as a row's check box is: once the task is completed the card shows the
  // next one, and the button that takes the focus then says which before a key can act on it.
  const completeName = escapeHTML(`Mark complete ${text(shown.title)}`);

  const next = open.filter((task) => task !== shown);
  const upNext = next.length
    ? `<div class="task-list">${next.slice(0, UP_NEXT_LIMIT).map((task) => taskRow(ctx, task, true)).join('')}</div>`
    : '<p class="view-hint">No other tasks in this view.</p>';

  return '<div class="focus"><article class="focus-card">'
    + `<p class="eyebrow">${shownRunning ? 'Time to work on' : 'Your next task'}</p>`
    + `<h2>${escapeHTML(shown.title)}</h2>`
    + `<p class="focus-notes">${escapeHTML(shown.notes)}</p>`
    + `<p class="focus-facts">${facts}</p>${clock}`
    + '<div class="focus-actions">'
    + `<button type="button" class="primary" data-action="complete-focus" data-id="${id}"`
    + ` aria-label="${completeName}"${attr('disabled', completeDisabled)}>${decor('✓')} Mark complete</button>`
    + `<button type="button" data-action="open-todo" data-id="${id}">Open task</button></div>${hint}</article>`
    + '<section class="task-section" aria-label="Up next">'
    + `<div class="section-label"><h2 tabindex="-1">Up next</h2><div class="count">${Math.max(0, open.length - 1)}</div></div>`
    + `${upNext}</section></div>`;
}

function viewLayout(ctx) {
  switch (ctx.resolved) {
    case 'week':
    case 'day':
      return calendarView(ctx);
    case 'timeline':
      return timelineView(ctx);
    case 'focus':
      return { markup: focusView(ctx) };
    default:
      return listView(ctx);
  }
}

function contentClass(ctx) {
  return ctx.resolved === 'week' || ctx.resolved === 'day' ? 'view-content calendar-content' : 'view-content';
}

// The view content: either `{ markup }`, drawn whole, or a windowed description `{ head,
// tail, parts, markupAt(part, index) }` (see listView). The calendars' `{ markup }` has a
// `panel` too, the windowed description of their undated panel's rows, or null when it is
// drawn whole.
export function contentLayout(ctx) {
  if (!ctx.ready && ctx.state.loading) return { markup: '<p class="loading-state" role="status">Loading your tasks…</p>' };
  // Each view starts with a heading of its own, for assistive technology: where the focus goes
  // when a view is chosen from a task that the new view does not show.
  const label = `${VIEW_LABELS[ctx.resolved]} view`;
  const heading = `<div class="view-heading sr-only" role="region" aria-label="${label}" tabindex="-1" data-key="view ${ctx.resolved}">${label}</div>`;
  const layout = viewLayout(ctx);
  return layout.parts ? { ...layout, head: heading + layout.head } : { ...layout, markup: heading + layout.markup };
}

// ---------------------------------------------------------------------------
// Markup of the frame

function groupTree(ctx) {
  const groups = (Array.isArray(ctx.state.categories) ? ctx.state.categories : []).filter((g) => g && g.id != null);
  const own = groups.filter((g) => g.access === 'owner');
  const shared = groups.filter((g) => g.access !== 'owner');
  const children = new Map();
  for (const group of groups) {
    if (group.parent == null) continue;
    const key = idText(group.parent);
    if (!children.has(key)) children.set(key, []);
    children.get(key).push(group);
  }
  const direct = new Map();
  for (const task of ctx.state.todos) {
    if (!task || task.category == null) continue;
    const key = idText(task.category);
    direct.set(key, (direct.get(key) || 0) + 1);
  }

  // A folded group that is itself hidden does not hide anything more; so two
  // folded groups in a parent cycle cannot hide each other out of reach.
  const hidden = new Set();
  for (const group of groups) {
    const key = idText(group.id);
    if (!ctx.collapsed.has(key) || hidden.has(key)) continue;
    for (const below of categoryDescendants(groups, group.id)) if (below !== key) hidden.add(below);
  }

  const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
  const byName = (a, b) => collator.compare(text(a.name), text(b.name));
  const drawn = new Set();
  const activeId = ctx.state.filter.categoryId == null ? null : idText(ctx.state.filter.categoryId);

  const node = (group, depth) => {
    const key = idText(group.id);
    const id = escapeHTML(key);
    const name = escapeHTML(group.name);
    const kids = children.get(key) || [];
    const folded = ctx.collapsed.has(key);
    const fold = kids.length
      ? `<button type="button" class="fold" data-action="fold-group" data-id="${id}" aria-label="${folded ? 'Expand' : 'Collapse'} ${name}"`
        + ` aria-expanded="${folded ? 'false' : 'true'}">${folded ? '›' : '⌄'}</button>`
      : '<span class="fold-space"></span>';
    let badge = '';
    if (group.access !== 'owner') {
      badge = group.access === 'read'
        ? `<span class="sharing-badge" title="View only">${icon('eye')}</span>`
        : `<span class="sharing-badge" title="Shared with you">${icon('invitations')}</span>`;
    } else if (group.is_shared) {
      badge = `<span class="sharing-badge" title="Shared">${icon('share')}</span>`;
    }
    let count = 0;
    for (const member of categoryDescendants(groups, group.id)) count += direct.get(member) || 0;
    // Keyed by its group, so that a redraw of the tree in another order moves the group's node,
    // and the focus in it, rather than giving it the group drawn in its place.
    return `<div class="group-node" data-key="group ${id}" style="--depth:${Math.min(depth, MAX_DEPTH)}"><div class="group-line">${fold}`
      + `<button type="button" class="group-link${activeId === key ? ' active' : ''}" data-action="category" data-id="${id}"`
      + ` title="${escapeHTML(categoryPath(groups, group.id))}"><span class="dot" style="background:${colour(group.color)}"></span>`
      + `<span class="group-name">${name}</span>${badge}<small>${count}</small></button></div></div>`;
  };

  // Depth first without recursion, so that a very deep tree cannot exhaust the stack.
  const draw = (top) => {
    let out = '';
    const stack = [[top, 0]];
    while (stack.length) {
      const [group, depth] = stack.pop();
      const key = idText(group.id);
      if (drawn.has(key) || hidden.has(key)) continue;
      drawn.add(key);
      out += node(group, depth);
      if (ctx.collapsed.has(key)) continue;
      const kids = children.get(key) || [];
      for (let i = kids.length - 1; i >= 0; i -= 1) stack.push([kids[i], depth + 1]);
    }
    return out;
  };

  const section = (list) => {
    const ids = new Set(list.map((g) => idText(g.id)));
    let out = '';
    const tops = list.filter((g) => g.parent == null || !ids.has(idText(g.parent))).sort(byName);
    for (const group of tops) out += draw(group);
    const rest = list.filter((g) => !drawn.has(idText(g.id)) && !hidden.has(idText(g.id))).sort(byName);
    for (const group of rest) out += draw(group);
    return out;
  };

  // The "+" (drawn by list.css) is the New group button, and is said so.
  let out = section(own) || '<p class="sidebar-empty">No groups yet. Use <span class="new-group-sign"></span>'
    + '<span class="sr-only">the New group button</span> to make one.</p>';
  if (shared.length) out += `<p class="shared-heading">Shared with me</p>${section(shared)}`;
  return out;
}

function sidebar(ctx) {
  const { counts, state } = ctx;
  const noGroup = !ctx.activeGroup;
  const smart = [
    ['all', 'inbox', 'All tasks', counts.all],
    ['today', 'today', 'Today', counts.today],
    ['active', 'active', 'Active', counts.active],
    ['completed', 'completed', 'Completed', counts.completed],
  ].map(([status, name, label, count]) => `<button type="button" class="nav-link${noGroup && ctx.status === status ? ' active' : ''}"`
    + ` data-action="status" data-status="${status}">${icon(name)}<span>${label}</span>`
    + `${count ? `<span class="nav-count">${count}</span>` : ''}</button>`).join('');
  const user = state.user;
  const invitations = Array.isArray(state.invitations) ? state.invitations.length : 0;
  const detail = user ? (present(user.email) ? escapeHTML(user.email) : 'Tarnwick account') : 'Use your Tarnwick account';
  const account = user
    ? `<button type="button" class="account-action logout-action" data-action="sign-out" aria-label="Sign out" title="Sign out">${icon('logout')}</button>`
    : '<button type="button" class="account-action logout-action" data-action="sign-in" aria-label="Sign in" title="Sign in">Sign in</button>';
  // The brand is named for what it shows, the open tasks of every group; the web address's ending
  // in its small print is no part of that name.
  return '<aside class="sidebar" aria-label="Task navigation">'
    + '<button type="button" class="sidebar-brand" data-action="all-tasks" aria-label="Corvane, all open tasks">'
    + '<img src="./assets/corvane-mark.png" width="30" height="30" alt="">'
    + `<strong>Corvane</strong><small>${BRAND_ENDING}</small></button>`
    + `<nav class="smart-lists" aria-label="Task filters">${smart}</nav>`
    + '<div class="sidebar-section"><span>Groups</span>'
    + '<button type="button" class="icon-button" data-action="new-category" aria-label="New group">+</button></div>'
    // (It takes the focus in the place of a group's button whose group is gone: see
    // workspace-focus.js.)
    + `<nav class="group-tree" aria-label="Groups" tabindex="-1">${groupTree(ctx)}</nav>`
    + '<div class="sidebar-bottom">'
    + `<button type="button" class="sidebar-tool" data-action="invitations">${icon('invitations')} Invitations`
    + `${invitations ? `<span class="count">${invitations}</span>` : ''}</button>`
    + `<div class="account-row"><span class="avatar" aria-hidden="true">${escapeHTML(ctx.initials)}</span>`
    + `<div class="account-text"><strong>${user ? escapeHTML(userName(user)) : 'Welcome to Corvane'}</strong><small>${detail}</small></div>`
    + `<button type="button" class="account-action" data-action="settings" aria-label="Settings" title="Settings">${icon('settings')}</button>`
    + `${account}</div></div></aside>`;
}

function connectionText(state) {
  if (state.offline) return 'Offline copy';
  if (state.loading) return 'Refreshing…';
  if (state.user) return 'Up to date';
  return 'Your tasks, together';
}

function header(ctx) {
  const { state, counts } = ctx;
  return '<header class="app-header" data-twk-caption-host><div class="mobile-heading">'
    + '<button type="button" class="mobile-menu-button" data-action="sidebar" aria-label="Toggle navigation">☰</button>'
    + `<strong class="mobile-title">${ctx.activeGroup ? escapeHTML(ctx.activeGroup.name) : 'My Todos'}</strong>`
    + `<div class="mobile-count">${counts.active} open · ${counts.completed} done</div></div>`
    + `<div class="header-actions"><span class="connection${state.offline ? ' offline' : ''}" role="status">${connectionText(state)}</span>`
    + '<div id="app-menu-host" class="app-menu-host"></div></div></header>';
}

function toolbar(ctx) {
  const pills = [['all', 'All'], ['today', 'Today'], ['active', 'Active'], ['completed', 'Completed']]
    .map(([status, label]) => `<button type="button" data-action="filter-status" data-status="${status}"${pressed(ctx.status === status)}>${label}</button>`)
    .join('');
  const auto = ctx.view === 'auto';
  const tabs = VIEWS.map((name) => `<button type="button" data-view="${name}"${pressed(ctx.view === name)}`
    + ` title="${VIEW_LABELS[name]}" aria-label="${VIEW_LABELS[name]}">${VIEW_LABELS[name]}</button>`).join('');
  const option = (value, label, chosen) => `<option value="${value}"${attr('selected', chosen === value)}>${label}</option>`;
  const grouping = ctx.resolved === 'list'
    ? `<label>Group <select id="group-filter" aria-label="Group tasks">${option('date', 'Date', ctx.grouping)}`
      + `${option('category', 'Group', ctx.grouping)}${option('none', 'None', ctx.grouping)}</select></label>`
    : '';
  const quickAdd = ctx.welcome ? ''
    : '<form id="quick-add" class="quick-add"><span aria-hidden="true">+</span>'
      + `<input id="quick-title" type="text" aria-label="New task title" placeholder="Add a task…" maxlength="500" autocomplete="off"`
      + ` value="${escapeHTML(ctx.quickDraft)}"${attr('disabled', !ctx.writable)}>`
      + `<button type="submit"${attr('disabled', !ctx.writable || (ctx.busy && !ctx.quickAdding))}>Add task <kbd aria-hidden="true">↵</kbd></button></form>`;
  return '<div class="view-toolbar">'
    + `<div class="status-pills" role="group" aria-label="Task status">${pills}</div>`
    + '<span class="choice-divider" aria-hidden="true"></span>'
    + `<button type="button" class="auto-view${auto ? ' active' : ''}" data-action="auto-view"${pressed(auto)}>Automatic`
    + `${auto ? ` <small>${VIEW_LABELS[ctx.resolved]}</small>` : ''}</button>`
    + `<div class="view-tabs" role="group" aria-label="Task view">${tabs}</div>`
    + '<details class="view-tools"><summary role="button" aria-expanded="false" aria-label="Search and view options"'
    + ' title="Search and view options">'
    + `${icon('settings')}</summary><div class="tools-panel">`
    + `<div class="search-field">${icon('search')}<input id="task-search" type="search" aria-label="Search tasks"`
    + ' aria-keyshortcuts="Control+K Meta+K /"'
    + ` placeholder="Search tasks…" autocomplete="off" value="${escapeHTML(ctx.state.filter.query)}"><kbd aria-hidden="true">⌘ K</kbd></div>`
    + `<div class="tools-row"><label>Sort <select id="sort-filter" aria-label="Sort tasks">${option('due', 'Deadline', ctx.sort)}`
    + `${option('priority', 'Priority', ctx.sort)}${option('title', 'Title', ctx.sort)}</select></label>${grouping}`
    + `<span class="result-count">${ctx.visible.length} shown</span></div>${quickAdd}`
    + `<button type="button" class="tool-refresh" data-action="refresh" aria-label="Refresh tasks"${attr('disabled', ctx.state.loading)}>Refresh</button>`
    + '</div></details></div>';
}

function dateNavigation(ctx) {
  if (ctx.resolved !== 'week' && ctx.resolved !== 'day') return '';
  return '<button type="button" data-action="previous-date" aria-label="Previous period">‹</button>'
    + '<button type="button" data-action="today">Today</button>'
    + `<input id="calendar-date" type="date" aria-label="Calendar date" value="${escapeHTML(ctx.selectedDate)}">`
    + '<button type="button" data-action="next-date" aria-label="Next period">›</button>';
}

function workspace(ctx) {
  const { activeGroup, state, counts } = ctx;
  let subtitle = format('full', ctx.now);
  if (activeGroup && activeGroup.access === 'read') {
    subtitle = `Shared by <bdi>${escapeHTML(present(activeGroup.owner_name) ? activeGroup.owner_name : 'another account')}</bdi> · view only`;
  }
  const groupActions = activeGroup
    ? `<button type="button" data-action="share-category" data-id="${escapeHTML(idText(activeGroup.id))}">Sharing</button>`
      + `<button type="button" data-action="edit-category" data-id="${escapeHTML(idText(activeGroup.id))}">Group options</button>`
    : '';
  let notices = '';
  if (ctx.errorText) {
    // Signed out, a refresh has nothing to ask for: trying again is signing in again.
    notices += `<div class="notice error" role="alert"><span>${escapeHTML(ctx.errorText)}</span>`
      + `<button type="button" data-action="${state.needsSignIn ? 'sign-in' : 'refresh'}">Try again</button></div>`;
  }
  for (const warning of Array.isArray(state.warnings) ? state.warnings : []) {
    notices += `<div class="notice error" role="alert"><span>${escapeHTML(warning)}</span></div>`;
  }
  if (state.offline) {
    notices += `<div class="notice" role="status">${OFFLINE_NOTICE}</div>`;
  }
  const middle = ctx.welcome
    ? '<section class="welcome-card"><img src="./assets/corvane-mark.png" width="56" height="56" alt="">'
      + '<h2>Sign in to Corvane</h2><p>Sign in to see the same tasks and groups you use on your phone.</p>'
      + `<button type="button" class="primary" data-action="sign-in"${attr('disabled', ctx.busy)}>Sign in with Tarnwick</button></section>`
    : `<div class="${contentClass(ctx)}">${ctx.content}</div>`;
  return '<main class="workspace" id="main-content"><div class="workspace-inner">'
    + `<div class="page-heading"><div><h1>${activeGroup ? escapeHTML(activeGroup.name) : 'My todos'}</h1>`
    + `<p class="page-subtitle">${subtitle}</p></div><div class="heading-actions">`
    + '<button type="button" class="mobile-navigation" data-action="sidebar" aria-label="Toggle navigation">☰</button>'
    + `${groupActions}<button type="button" class="primary" data-action="new-todo"${attr('disabled', !ctx.writable || ctx.busy)}>${decor('+')} New task</button>`
    + `</div></div>${notices}${toolbar(ctx)}<div class="calendar-navigation">${dateNavigation(ctx)}</div>${middle}`
    + '<footer class="workspace-footer"><p class="stats-line">'
    + `<span><strong>${counts.all}</strong> total</span> · <span><strong>${counts.today}</strong> due today</span>`
    + ` · <span><strong>${counts.completed}</strong> done</span></p>`
    + '<button type="button" data-action="shortcuts" aria-keyshortcuts="?">Keyboard shortcuts <kbd aria-hidden="true">?</kbd></button></footer></div></main>';
}

export function frameMarkup(ctx) {
  return `<div class="app-frame${ctx.sidebarOpen ? ' sidebar-open' : ''}">${header(ctx)}${sidebar(ctx)}${workspace(ctx)}`
    + `<button type="button" class="floating-new-task" data-action="new-todo" aria-label="New task"${attr('disabled', !ctx.writable || ctx.busy)}>+</button>`
    + '</div>';
}
