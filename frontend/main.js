// The task workspace controller: boots the platform object and the task
// store, draws the workspace as one markup text per frame and turns the
// user's input into store operations and dialogs.
//
// The header row is created once and carried into every later frame, because
// the window caption builds its buttons into it.

import { createPlatform } from './platform.js';
import { createStore } from './store.js';
import {
  dateKey, parseDate, addDays, startOfWeek, canEdit, canDelete, categoryPath,
  categoryDescendants, filterTodos, sortTodos, taskWindow, isOverdue,
} from './model.js';
import {
  showTodoEditor, showCategoryEditor, showSharing, showSettings, showInvitations, showAttachments,
} from './views.js';
import { mountMenu } from './app-menu.js';

const VIEWS = ['list', 'week', 'day', 'timeline', 'focus'];
const VIEW_LABELS = { list: 'List', week: 'Week', day: 'Day', timeline: 'Timeline', focus: 'Focus' };
const HOUR_HEIGHT = 56;
const MINUTE_HEIGHT = HOUR_HEIGHT / 60;
const BLOCK_MIN_HEIGHT = 24;
const SHORT_BLOCK_HEIGHT = 34;
const OPENING_DEFAULT = 8 * 60;
const DRAG_TYPE = 'application/x-corvane-todo';
const DEFAULT_COLOUR = '#0f766e';
const VIEW_KEY = 'list.view';
const REDRAW_EVERY = 60000;
const MAX_DEPTH = 12;
const UP_NEXT_LIMIT = 8;
const BRAND_ENDING = '.app';

const SIGN_IN_MESSAGES = new Set(['Sign in to see your tasks.', 'You are signed out.']);

// ---------------------------------------------------------------------------
// Formatting

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHTML(value) {
  return (value == null ? '' : String(value)).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const text = (value) => (value == null ? '' : String(value));
const idText = text;
const present = (value) => value != null && value !== '';
const messageOf = (failure) => (failure && failure.message ? String(failure.message) : String(failure));
const isView = (value) => value === 'auto' || VIEWS.includes(value);
const pad2 = (n) => String(n).padStart(2, '0');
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

function userName(user) {
  if (user) {
    for (const key of ['name', 'display_name', 'username', 'email']) {
      if (present(user[key])) return String(user[key]);
    }
  }
  return 'Your account';
}

const initials = (name) => Array.from(name).slice(0, 2).join('').toUpperCase();

function toDate(value) {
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

function emptyState(ctx, heading = 'No tasks in this view', line = 'Add a task, or change your filters.') {
  return '<div class="empty-state"><span class="empty-symbol" aria-hidden="true">✓</span>'
    + `<h2>${heading}</h2><p>${line}</p>`
    + `<button type="button" class="primary" data-action="new-todo"${attr('disabled', !ctx.writable)}>+ New task</button></div>`;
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

function taskRow(ctx, task, compact = false) {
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
    if (present(task.due_time)) due += ` · ${escapeHTML(String(task.due_time).slice(0, 5))}`;
    if (overdue) due += ' · late';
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
  return `<article class="${classes}" data-todo-id="${id}"${editable && !ctx.offline ? ' draggable="true"' : ''}>`
    + `<input type="checkbox" class="task-check" aria-label="${task.completed ? 'Reopen' : 'Complete'} ${title}"`
    + ` data-action="toggle-todo"${idAttr}${attr('checked', task.completed)}${attr('disabled', checkDisabled)}>`
    + `<button type="button" class="task-main" data-action="open-todo"${idAttr}>`
    + `<span class="task-title">${title}</span><span class="task-meta">${meta}</span></button>`
    + `<details class="task-more"><summary aria-label="Actions for ${title}">···</summary><div class="row-menu">`
    + `<button type="button" data-action="open-todo"${idAttr}>${editable ? 'Edit task' : 'View task'}</button>`
    + `<button type="button" data-action="attachments"${idAttr}>Files (${files})</button>`
    + `<button type="button" data-action="share-todo"${idAttr}>Sharing</button>`
    + (canDelete(task)
      ? `<button type="button" class="danger" data-action="delete-todo"${idAttr}${attr('disabled', ctx.offline)}>Delete task…</button>`
      : '')
    + '</div></details></article>';
}

function taskSection(ctx, label, tasks) {
  const rows = tasks.map((task) => taskRow(ctx, task)).join('');
  const heading = label === null ? ''
    : `<div class="section-label"><h2>${escapeHTML(label)}</h2><span class="count">${tasks.length}</span></div>`;
  return `<section class="task-section"${label === null ? '' : ` aria-label="${escapeHTML(label)}"`}>${heading}<div class="task-list">${rows}</div></section>`;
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

function listView(ctx) {
  if (!ctx.visible.length) return emptyState(ctx);
  const sections = new Map();
  for (const task of ctx.visible) {
    const label = sectionLabel(ctx, task);
    if (!sections.has(label)) sections.set(label, []);
    sections.get(label).push(task);
  }
  let out = '';
  for (const [label, tasks] of sections) out += taskSection(ctx, label, tasks);
  return out;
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

function blockMarkup(ctx, entry) {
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
  return `<button type="button" class="${classes.join(' ')}" data-action="open-todo" data-id="${id}" data-todo-id="${id}"${draggable}`
    + ` title="${title}" style="${style}">${range}<strong>${title}</strong>`
    + `<span class="block-meta">${duration(task.estimated_minutes) || '30m assumed'}</span></button>`;
}

function calendarView(ctx) {
  const days = calendarDays(ctx);
  const events = Array.isArray(ctx.state.events) ? ctx.state.events : [];
  const untimed = new Map();
  const undated = [];
  for (const task of ctx.visible) {
    if (!present(task.due_date)) {
      if (!task.completed) undated.push(task);
    } else if (!present(task.due_time)) {
      const key = String(task.due_date);
      if (!untimed.has(key)) untimed.set(key, []);
      untimed.get(key).push(task);
    }
  }

  let head = '<div class="calendar-head"><span class="calendar-ruler-label">Time</span>';
  let allDay = '<div class="all-day"><span class="calendar-ruler-label">No time</span>';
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
        + ` data-id="${escapeHTML(idText(task.id))}" title="${title}">${title}</button>`;
    }
    const from = day.getTime();
    const to = addDays(day, 1).getTime();
    for (const event of events) {
      if (!event || !event.all_day) continue;
      const start = toDate(event.starts_at).getTime();
      const end = toDate(event.ends_at).getTime();
      if (start < to && end > from) {
        allDay += `<span class="all-day-event">${escapeHTML(present(event.summary) ? event.summary : 'Busy')}</span>`;
      }
    }
    allDay += '</div>';

    const entries = layoutDay(ctx.visible, events, day);
    columns += `<div class="day-column" data-drop-date="${key}">`;
    for (const entry of entries) {
      opening = Math.min(opening, entry.minute);
      columns += blockMarkup(ctx, entry);
    }
    if (isToday) columns += `<div class="now-line" style="top:${px((nowMinute * HOUR_HEIGHT) / 60)}"><span></span></div>`;
    columns += '</div>';
  }
  head += '</div>';
  allDay += '</div>';
  opening = opening === Infinity ? OPENING_DEFAULT : Math.max(0, opening - 15);

  let ruler = '<div class="hour-ruler">';
  for (let hour = 0; hour < 24; hour += 1) ruler += `<span style="top:${hour * HOUR_HEIGHT}px">${pad2(hour)}:00</span>`;
  ruler += '</div>';

  const panel = '<aside class="undated-panel" aria-label="Undated">'
    + `<header><h2>Undated</h2><span class="count">${undated.length}</span></header>`
    + (undated.length
      ? `<div class="task-list">${undated.map((task) => taskRow(ctx, task, true)).join('')}</div>`
      : '<p class="view-hint">Everything has a date.</p>')
    + '</aside>';

  return '<div class="calendar-frame">'
    + `<div class="calendar-view${ctx.resolved === 'day' ? ' single-day' : ''}" style="--days:${days.length}">`
    + head + allDay
    + `<div class="calendar-scroll" data-opening-minute="${opening}"><div class="calendar-hours">${ruler}${columns}</div></div>`
    + `</div>${panel}</div>`;
}

function timelineView(ctx) {
  const entries = [];
  const undated = [];
  for (const task of ctx.visible) {
    const day = parseDate(task.due_date);
    if (!day) {
      undated.push(task);
      continue;
    }
    const window = taskWindow(task);
    entries.push({ task, place: window ? window.end : day, window });
  }
  for (const event of Array.isArray(ctx.state.events) ? ctx.state.events : []) {
    if (!event) continue;
    const start = toDate(event.starts_at);
    if (!validTime(start)) continue;
    const end = toDate(event.ends_at);
    entries.push({ event, place: start, end: validTime(end) ? end : null });
  }
  if (!entries.length) {
    return emptyState(ctx, 'Nothing scheduled', 'Give a task a date to include it in your timeline.');
  }
  // Array sort is stable, so equal instants keep tasks before events.
  entries.sort((a, b) => a.place - b.place);

  let out = '<div class="timeline">';
  let lastDay = '';
  for (const entry of entries) {
    const key = dateKey(entry.place);
    if (key !== lastDay) {
      out += `<h2 class="timeline-date">${format('day', entry.place)}</h2>`;
      lastDay = key;
    }
    let clock;
    let body;
    if (entry.task) {
      const task = entry.task;
      if (!present(task.due_time)) clock = 'No time';
      else if (entry.window) clock = `${timeLabel(entry.window.start)} <small>to ${timeLabel(entry.window.end)}</small>`;
      else clock = timeLabel(entry.place);
      body = taskRow(ctx, task);
    } else {
      const event = entry.event;
      clock = timeLabel(entry.place) + (entry.end ? ` <small>to ${timeLabel(entry.end)}</small>` : '');
      const where = [event.location, event.feed_name].filter(present).join(' · ');
      body = '<div class="event-row"><span class="eyebrow">Calendar · view only</span>'
        + `<strong>${escapeHTML(present(event.summary) ? event.summary : 'Busy')}</strong>`
        + `${where ? `<span>${escapeHTML(where)}</span>` : ''}</div>`;
    }
    out += `<div class="timeline-entry"><div class="timeline-clock">${clock}</div>${body}</div>`;
  }
  if (undated.length) out += taskSection(ctx, 'No date', undated);
  return `${out}</div>`;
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
    + `<button type="button" class="primary" data-action="complete-focus" data-id="${id}"${attr('disabled', completeDisabled)}>✓ Mark complete</button>`
    + `<button type="button" data-action="open-todo" data-id="${id}">Open task</button></div>${hint}</article>`
    + '<section class="task-section" aria-label="Up next">'
    + `<div class="section-label"><h2>Up next</h2><span class="count">${Math.max(0, open.length - 1)}</span></div>`
    + `${upNext}</section></div>`;
}

function viewMarkup(ctx) {
  switch (ctx.resolved) {
    case 'week':
    case 'day':
      return calendarView(ctx);
    case 'timeline':
      return timelineView(ctx);
    case 'focus':
      return focusView(ctx);
    default:
      return listView(ctx);
  }
}

function contentClass(ctx) {
  return ctx.resolved === 'week' || ctx.resolved === 'day' ? 'view-content calendar-content' : 'view-content';
}

function contentMarkup(ctx) {
  if (!ctx.ready && ctx.state.loading) return '<p class="loading-state" role="status">Loading your tasks…</p>';
  return viewMarkup(ctx);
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
    return `<div class="group-node" style="--depth:${Math.min(depth, MAX_DEPTH)}"><div class="group-line">${fold}`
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

  let out = section(own) || '<p class="sidebar-empty">No groups yet. Use + to make one.</p>';
  if (shared.length) out += `<p class="shared-heading">Shared with me</p>${section(shared)}`;
  return out;
}

function sidebar(ctx) {
  const { counts, state } = ctx;
  const noGroup = state.filter.categoryId == null;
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
  return '<aside class="sidebar" aria-label="Task navigation">'
    + '<button type="button" class="sidebar-brand" data-action="all-tasks"><img src="./assets/corvane-mark.png" width="30" height="30" alt="">'
    + `<strong>Corvane</strong><small>${BRAND_ENDING}</small></button>`
    + `<nav class="smart-lists" aria-label="Task filters">${smart}</nav>`
    + '<div class="sidebar-section"><span>Groups</span>'
    + '<button type="button" class="icon-button" data-action="new-category" aria-label="New group">+</button></div>'
    + `<nav class="group-tree" aria-label="Groups">${groupTree(ctx)}</nav>`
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
    + `<span class="mobile-count">${counts.active} open · ${counts.completed} done</span></div>`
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
      + `<button type="submit"${attr('disabled', !ctx.writable || ctx.busy)}>Add task <kbd>↵</kbd></button></form>`;
  return '<div class="view-toolbar">'
    + `<div class="status-pills" role="group" aria-label="Task status">${pills}</div>`
    + '<span class="choice-divider" aria-hidden="true"></span>'
    + `<button type="button" class="auto-view${auto ? ' active' : ''}" data-action="auto-view"${pressed(auto)}>Automatic`
    + `${auto ? ` <small>${VIEW_LABELS[ctx.resolved]}</small>` : ''}</button>`
    + `<div class="view-tabs" role="group" aria-label="Task view">${tabs}</div>`
    + '<details class="view-tools"><summary aria-label="Search and view options" title="Search and view options">'
    + `${icon('settings')}</summary><div class="tools-panel">`
    + `<div class="search-field">${icon('search')}<input id="task-search" type="search" aria-label="Search tasks"`
    + ` placeholder="Search tasks…" autocomplete="off" value="${escapeHTML(ctx.state.filter.query)}"><kbd>⌘ K</kbd></div>`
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
    subtitle = `Shared by ${escapeHTML(present(activeGroup.owner_name) ? activeGroup.owner_name : 'another account')} · view only`;
  }
  const groupActions = activeGroup
    ? `<button type="button" data-action="share-category" data-id="${escapeHTML(idText(activeGroup.id))}">Sharing</button>`
      + `<button type="button" data-action="edit-category" data-id="${escapeHTML(idText(activeGroup.id))}">Group options</button>`
    : '';
  let notices = '';
  if (ctx.errorText) {
    notices += `<div class="notice error" role="alert"><span>${escapeHTML(ctx.errorText)}</span>`
      + '<button type="button" data-action="refresh">Try again</button></div>';
  }
  for (const warning of Array.isArray(state.warnings) ? state.warnings : []) {
    notices += `<div class="notice error" role="alert"><span>${escapeHTML(warning)}</span></div>`;
  }
  if (state.offline) {
    notices += '<div class="notice" role="status">You are reading the last saved copy. Reconnect and refresh to make changes.</div>';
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
    + `${groupActions}<button type="button" class="primary" data-action="new-todo"${attr('disabled', !ctx.writable || ctx.busy)}>+ New task</button>`
    + `</div></div>${notices}${toolbar(ctx)}<div class="calendar-navigation">${dateNavigation(ctx)}</div>${middle}`
    + '<footer class="workspace-footer"><p class="stats-line">'
    + `<span><strong>${counts.all}</strong> total</span> · <span><strong>${counts.today}</strong> due today</span>`
    + ` · <span><strong>${counts.completed}</strong> done</span></p>`
    + '<button type="button" data-action="shortcuts">Keyboard shortcuts <kbd>?</kbd></button></footer></div></main>';
}

function frameMarkup(ctx) {
  return `<div class="app-frame${ctx.sidebarOpen ? ' sidebar-open' : ''}">${header(ctx)}${sidebar(ctx)}${workspace(ctx)}`
    + `<button type="button" class="floating-new-task" data-action="new-todo" aria-label="New task"${attr('disabled', !ctx.writable || ctx.busy)}>+</button>`
    + '</div>';
}

// ---------------------------------------------------------------------------
// The small dialogs that the workspace opens itself

const SHORTCUTS = [
  ['New task', 'N'], ['New group', 'Shift+N'], ['Search', 'Ctrl/⌘ K or /'], ['Refresh', 'Ctrl/⌘ R'],
  ['Settings', 'Ctrl/⌘ ,'], ['Switch views', 'Alt+1 to Alt+5'], ['Today', 'T'],
];

function smallDialog(doc, label, body) {
  const dialog = doc.createElement('dialog');
  dialog.className = 'shortcut-dialog';
  dialog.setAttribute('aria-label', label);
  dialog.innerHTML = '<form method="dialog"><button type="submit" value="close" aria-label="Close">×</button></form>';
  dialog.insertAdjacentHTML('beforeend', body);
  dialog.addEventListener('close', () => dialog.remove());
  doc.body.append(dialog);
  dialog.showModal();
  return dialog;
}

let questionNumber = 0;

// A modal question with a way to decline; resolves true only on acceptance.
function ask(doc, question, acceptLabel) {
  return new Promise((resolve) => {
    questionNumber += 1;
    const dialog = doc.createElement('dialog');
    dialog.className = 'list-dialog list-confirm';
    const heading = doc.createElement('h2');
    heading.id = `corvane-question-${questionNumber}`;
    heading.textContent = question;
    dialog.setAttribute('aria-labelledby', heading.id);
    const actions = doc.createElement('div');
    actions.className = 'list-dialog-actions';
    const cancel = doc.createElement('button');
    cancel.type = 'button';
    cancel.textContent = 'Cancel';
    const accept = doc.createElement('button');
    accept.type = 'button';
    accept.className = 'list-danger';
    accept.textContent = acceptLabel;
    let accepted = false;
    cancel.addEventListener('click', () => dialog.close());
    accept.addEventListener('click', () => {
      accepted = true;
      dialog.close();
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(accepted);
    });
    actions.append(cancel, accept);
    dialog.append(heading, actions);
    doc.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

// ---------------------------------------------------------------------------
// The controller

function readStoredView(win) {
  try {
    const value = win.localStorage.getItem(VIEW_KEY);
    return isView(value) ? value : 'list';
  } catch {
    return 'list';
  }
}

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
  const todayKey = () => dateKey(clock());
  const platform = overrides.platform || createPlatform(win);
  let store = overrides.store;
  if (!store) {
    store = createStore(platform);
    store.setFilter({ status: 'all', showCompleted: true });
  }

  let view = readStoredView(win);
  let selectedDate = todayKey();
  let selectedTodo = null;
  let sidebarOpen = false;
  let sort = 'due';
  let grouping = 'none';
  let theme = 'system';
  let quickDraft = '';
  const collapsed = new Set();
  let busy = false;
  let localError = '';
  let ready = false;
  let stopped = false;
  let updatingSearch = false;

  let frames = 0;
  let lastResolved = null;
  let shownContent = null;
  let shownFrame = null;
  let menuCleanup = null;
  let timer = null;
  let lastAccount = store.state.user ? idText(store.state.user.id) : '';
  const cleanups = [];

  const listen = (target, type, handler, options) => {
    target.addEventListener(type, handler, options);
    cleanups.push(() => target.removeEventListener(type, handler, options));
  };

  const state = () => store.state;
  const findTodo = (id) => {
    if (id == null) return null;
    const key = idText(id);
    return state().todos.find((task) => task && idText(task.id) === key) || null;
  };
  const activeCategory = () => {
    const { categoryId } = state().filter;
    if (categoryId == null) return undefined;
    const key = idText(categoryId);
    return state().categories.find((group) => group && idText(group.id) === key);
  };
  const writable = () => {
    const group = activeCategory();
    return Boolean(state().user) && !state().offline && (!group || canEdit(group));
  };
  // filterTodos already orders its result by the sort it is given.
  const visible = (now) => filterTodos(state().todos, state().categories, { ...state().filter, sort }, now);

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

  const resolve = (tasks, now) => (view === 'auto' ? automaticView(tasks, now) : view);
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
    let errorText = localError || text(current.error);
    if (!localError && current.needsSignIn && SIGN_IN_MESSAGES.has(current.error)) errorText = '';
    const groupsById = new Map();
    for (const group of current.categories) if (group && group.id != null) groupsById.set(idText(group.id), group);
    const writableNow = writable();
    return {
      state: current,
      now,
      todayKey: key,
      visible: tasks,
      groupsById,
      activeGroup: activeCategory(),
      view,
      resolved: resolve(tasks, now),
      status: current.filter.status || 'active',
      errorText,
      welcome: ready && !current.user && !current.loading && current.todos.length === 0,
      counts,
      writable: writableNow,
      offline: Boolean(current.offline),
      busy,
      ready,
      selectedTodo,
      selectedDate,
      sidebarOpen,
      sort,
      grouping,
      quickDraft,
      collapsed,
      initials: initials(userName(current.user)),
      dayLabels: new Map(),
      overdue: new Map(),
      // The view content's markup; the full render makes it before the frame around it.
      content: '',
    };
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

  const calendarOffset = () => {
    const scroll = root.querySelector('.calendar-scroll');
    return scroll ? { top: scroll.scrollTop, left: scroll.scrollLeft } : null;
  };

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
    if (frame) frame.classList.toggle('sidebar-open', sidebarOpen);
    return true;
  }

  function render() {
    if (stopped) return;
    if (updatingSearch) {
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

    if (menuCleanup) {
      menuCleanup();
      menuCleanup = null;
    }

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
      menuCleanup = mountMenu(doc, host, (command) => dispatch(command, null), commandEnabled);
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

  // Renders unless the store's change notice already did.
  function afterStoreChange(change) {
    const before = frames;
    change();
    if (frames === before) render();
  }

  function setFilter(patch) {
    sidebarOpen = false;
    afterStoreChange(() => store.setFilter(patch));
  }

  function closeTools() {
    const tools = root.querySelector('details.view-tools');
    if (tools) tools.open = false;
  }

  function setView(value) {
    if (!isView(value)) return;
    closeTools();
    view = value;
    try {
      win.localStorage.setItem(VIEW_KEY, value);
    } catch {
      // Without local storage the choice lasts for this page only.
    }
    afterStoreChange(() => store.setFilter({ view: value, date: selectedDate }));
  }

  function applyTheme(value) {
    theme = value === 'dark' || value === 'light' ? value : 'system';
    doc.documentElement.setAttribute('data-theme', theme);
  }

  function fail(failure) {
    if (stopped) return;
    localError = messageOf(failure);
    render();
  }

  async function perform(work) {
    if (busy) return;
    busy = true;
    localError = '';
    render();
    try {
      await work();
    } catch (failure) {
      localError = messageOf(failure);
    } finally {
      busy = false;
      if (!stopped) render();
    }
  }

  async function navigateDate(value) {
    const key = (value != null && value !== '' && dateKey(value)) || todayKey();
    selectedDate = key;
    afterStoreChange(() => store.setFilter({ date: key, view: resolvedView() }));
    if (state().offline) return;
    try {
      await store.refresh();
    } catch (failure) {
      fail(failure);
    }
  }

  function openSearch() {
    const tools = root.querySelector('details.view-tools');
    if (tools) tools.open = true;
    const field = doc.getElementById('task-search');
    if (field) field.focus();
  }

  function showShortcuts() {
    const pairs = SHORTCUTS.map(([what, keys]) => `<dt>${what}</dt><dd>${keys}</dd>`).join('');
    smallDialog(doc, 'Keyboard shortcuts', `<h2>Keyboard shortcuts</h2><dl>${pairs}</dl>`);
  }

  function showAbout() {
    const dialog = smallDialog(doc, 'About Corvane', '<div class="about-body"><h2>Corvane</h2>'
      + '<p>Part of Tarnwick. Your tasks and groups use the same account as Corvane on your phone.</p></div>');
    const body = dialog.querySelector('.about-body');
    const about = win.TarnAbout;
    if (!about || typeof about.fill !== 'function') return;
    const shown = (failure) => {
      body.textContent = messageOf(failure);
    };
    try {
      Promise.resolve(about.fill(body)).catch(shown);
    } catch (failure) {
      shown(failure);
    }
  }

  function commandEnabled(command) {
    if (command === 'new-todo') return writable();
    if (command === 'new-category') return Boolean(state().user) && !state().offline;
    if (command === 'sign-out') return Boolean(state().user);
    return true;
  }

  function run(action, target) {
    const id = target ? target.getAttribute('data-id') : null;
    const task = findTodo(id);
    const online = !state().offline;
    switch (action) {
      case 'search':
        return openSearch();
      case 'shortcuts':
        return showShortcuts();
      case 'sidebar':
        sidebarOpen = !sidebarOpen;
        return render();
      case 'all-tasks':
        return setFilter({ categoryId: null, status: 'active', showCompleted: false });
      case 'status': {
        const status = target.getAttribute('data-status');
        return setFilter({ categoryId: null, status, showCompleted: status === 'all' });
      }
      case 'filter-status': {
        const status = target.getAttribute('data-status');
        return setFilter({ status, showCompleted: status === 'all' });
      }
      case 'category': {
        // Ids that are numbers go back as numbers; a text id stays a text, which
        // would otherwise become NaN and match nothing.
        const number = Number(id);
        return setFilter({ categoryId: id !== '' && String(number) === id ? number : id });
      }
      case 'fold-group': {
        const key = idText(id);
        if (collapsed.has(key)) collapsed.delete(key);
        else collapsed.add(key);
        return render();
      }
      case 'auto-view':
        return setView('auto');
      case 'choose-day':
        setView('day');
        return navigateDate(target.getAttribute('data-date'));
      case 'previous-date':
      case 'next-date': {
        const step = resolvedView() === 'week' ? 7 : 1;
        const base = parseDate(selectedDate) || parseDate(todayKey());
        return navigateDate(dateKey(addDays(base, action === 'next-date' ? step : -step)));
      }
      case 'today':
        return navigateDate(todayKey());
      case 'new-todo':
        return writable() ? showTodoEditor(store) : undefined;
      case 'new-category':
        return state().user && online ? showCategoryEditor(store) : undefined;
      case 'open-todo':
        if (!task) return undefined;
        selectedTodo = idText(task.id);
        render();
        return showTodoEditor(store, task);
      case 'attachments':
        return task ? showAttachments(store, task) : undefined;
      case 'share-todo':
        return task ? showSharing(store, { kind: 'todo', todo: task }) : undefined;
      case 'share-category': {
        const group = activeCategory();
        return group ? showSharing(store, { kind: 'category', category: group }) : undefined;
      }
      case 'edit-category': {
        const group = activeCategory();
        return group ? showCategoryEditor(store, group) : undefined;
      }
      case 'settings':
        return showSettings(store);
      case 'invitations':
        return showInvitations(store);
      case 'about':
        return showAbout();
      case 'refresh':
        return perform(() => store.refresh());
      case 'sign-in':
        return perform(() => store.signIn());
      case 'sign-out':
        return perform(async () => {
          if (await ask(doc, 'Sign out of Corvane on this computer?', 'Sign out')) await store.signOut();
        });
      case 'toggle-todo':
        if (!task || !canEdit(task) || !online) return undefined;
        return perform(() => store.toggleTodo(task));
      case 'complete-focus':
        if (!task || task.completed || !canEdit(task) || !online) return undefined;
        return perform(() => store.toggleTodo(task));
      case 'delete-todo':
        if (!task || !canDelete(task) || !online) return undefined;
        return perform(async () => {
          if (await ask(doc, `Delete “${text(task.title)}”? This cannot be undone.`, 'Delete')) await store.deleteTodo(task.id);
        });
      default:
        return undefined;
    }
  }

  function dispatch(action, target) {
    let result;
    try {
      result = run(action, target);
    } catch (failure) {
      fail(failure);
      return;
    }
    Promise.resolve(result).catch(fail);
  }

  // --- listeners ------------------------------------------------------------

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
    if (control.disabled || control.getAttribute('aria-disabled') === 'true') return;
    // The frame is redrawn from the data; a box that flipped on its own would
    // show a state the store does not hold.
    if (control.type === 'checkbox') event.preventDefault();
    dispatch(control.getAttribute('data-action'), control);
  }

  function onInput(event) {
    const target = event.target;
    if (target.id === 'task-search') {
      updatingSearch = true;
      try {
        setFilter({ query: target.value });
      } finally {
        updatingSearch = false;
      }
    } else if (target.id === 'quick-title') {
      quickDraft = target.value;
    }
  }

  function onChange(event) {
    const target = event.target;
    if (target.id === 'sort-filter') {
      sort = target.value;
      render();
    } else if (target.id === 'group-filter') {
      grouping = target.value;
      render();
    } else if (target.id === 'calendar-date') {
      navigateDate(target.value || todayKey()).catch(fail);
    }
  }

  function onSubmit(event) {
    const form = event.target;
    if (!form || form.id !== 'quick-add') return;
    event.preventDefault();
    const title = quickDraft.trim();
    if (!title || !writable() || busy) return;
    const { categoryId } = state().filter;
    perform(async () => {
      await store.saveTodo({ title, category: categoryId ?? null }, null);
      quickDraft = '';
    });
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
    if (['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) return true;
    if (target.isContentEditable) return true;
    const editable = target.closest ? target.closest('[contenteditable]') : null;
    return Boolean(editable) && editable.getAttribute('contenteditable') !== 'false';
  }

  function onKeyDown(event) {
    if (doc.querySelector('dialog[open]')) return;
    const modifier = event.ctrlKey || event.metaKey;
    const key = typeof event.key === 'string' ? event.key : '';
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

  function onStoreChange() {
    const user = state().user;
    const account = user ? idText(user.id) : '';
    if (lastAccount !== '' && account !== lastAccount) {
      quickDraft = '';
      selectedTodo = null;
      localError = '';
      collapsed.clear();
    }
    lastAccount = account;
    render();
  }

  function destroy() {
    if (stopped) return;
    stopped = true;
    if (menuCleanup) {
      menuCleanup();
      menuCleanup = null;
    }
    for (const cleanup of cleanups.splice(0)) cleanup();
    if (timer !== null) win.clearInterval(timer);
    timer = null;
    if (typeof store.dispose === 'function') store.dispose();
  }

  try {
    listen(root, 'click', onClick, true);
    listen(root, 'input', onInput);
    listen(root, 'change', onChange);
    listen(root, 'submit', onSubmit);
    listen(root, 'dragstart', onDragStart);
    listen(root, 'dragover', onDragOver);
    listen(root, 'drop', onDrop);
    listen(doc, 'keydown', onKeyDown);
    listen(win, 'list-settings-changed', onSettingsEvent);
    listen(win, 'corvane-settings-change', onSettingsEvent);
    listen(win, 'corvane-theme-change', onThemeEvent);
    const unsubscribe = store.subscribe(onStoreChange);
    if (typeof unsubscribe === 'function') cleanups.push(unsubscribe);

    render();

    if (typeof platform.getSetting === 'function') {
      try {
        const [savedTheme, savedView] = await Promise.all([
          platform.getSetting('uiTheme'), platform.getSetting('ui.list.view'),
        ]);
        if (!stopped) {
          applyTheme(savedTheme);
          if (isView(savedView)) view = savedView;
        }
      } catch {
        // The store shows the desktop side's start-up failures.
      }
    }

    try {
      await store.load();
    } catch (failure) {
      localError = messageOf(failure);
    }
    ready = true;
    render();

    if (!overrides.noTimer && !stopped) {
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
