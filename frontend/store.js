// The page's single holder of the signed-in account's List data: loads the
// offline copy and the service, refreshes on a timer and on window events,
// sends changes, shows reminders and keeps the offline copy current.
//
// Three counters keep late answers harmless:
// - generation moves at every reset of the data; work started under an older
//   generation takes nothing over and reports nothing;
// - refreshNumber makes only the newest of overlapping refreshes count;
// - revision moves with every change sent or acknowledged, so a refresh that
//   read while a change went through throws its (possibly older) data away.
// The account tag is compared around every request and refresh so that one
// account's data are never shown, changed or saved under another.

import { apiError } from './platform.js';
import {
  CATEGORY_FIELDS, TODO_FIELDS, addDays, canEdit, canEditCategory, dateKey,
  filterTodos, messageOf, normaliseTodo, pageError, parseDate, sameId, startOfWeek, taskWindow,
} from './model.js';

const REFRESH_DELAY = 15000;
const REMINDER_CAP = 60000;
const MAX_PAGES = 100;
const CACHE_FORMAT = 1;
const CACHE_LIMIT = 30 * 24 * 60 * 60 * 1000;
const CACHE_FUTURE = 60000;
const CACHE_TEXT_LIMIT = 48 * 1024 * 1024;
// Page links are resolved against this address only to read their path and
// query; it is never contacted (.invalid never resolves).
const PAGE_BASE = 'https://list-service.invalid/api/';

const SESSION_ENDED = 'Your session has ended. Sign in again.';
const ACCOUNT_CHANGED = 'The account changed. Sign in again to refresh this window.';
const CHANGED_BEFORE = 'The account changed before that request was sent.';
const CHANGED_DURING = 'The account changed while that request was running.';
const NOT_SAVED = 'The server did not return the saved record. Refresh before trying again.';
const WAIT_FOR_CHANGE = 'Wait for the current change to finish.';
const NO_TASK_RIGHT = 'You do not have permission to change this task.';
const NO_LIST_RIGHT = 'Only the list owner can change this list.';
const NO_TARGET_LIST = 'Choose a list you can edit.';

function asError(failure, method) {
  if (failure instanceof Error) return failure;
  const error = apiError(0, null, method);
  error.cause = failure;
  return error;
}

const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const isRecordWithId = (value) => value !== null && typeof value === 'object' && !Array.isArray(value) && value.id != null;

function asRows(value, label) {
  const list = Array.isArray(value)
    ? value
    : value !== null && typeof value === 'object' && Array.isArray(value.results) ? value.results : null;
  if (!list || !list.every(isRecordWithId)) throw pageError(`The server returned an invalid ${label} list.`);
  return list;
}

function pickFields(fields, names, trimmed) {
  const body = {};
  for (const name of names) {
    if (!has(fields, name)) continue;
    body[name] = name === trimmed && fields[name] != null ? String(fields[name]).trim() : fields[name];
  }
  return body;
}

// Whether two JSON values are the same, objects with their keys in the same order (the order
// is part of the offline copy's text).
function sameJson(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  const array = Array.isArray(a);
  if (array !== Array.isArray(b)) return false;
  if (array) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  const keys = Object.keys(b);
  let n = 0;
  for (const key in a) {
    if (!has(a, key)) continue;
    if (keys[n] !== key) return false;
    n += 1;
    const value = a[key];
    if (value !== b[key] && !sameJson(value, b[key])) return false;
  }
  return n === keys.length;
}

// A refresh mostly brings back what is held. Each record equal to the held one of its id is
// the held object, and a list with nothing new is the held list itself, so that the views,
// which keep their sorted and filtered lists while the store's lists stay the same, do not
// order and filter thousands of unchanged tasks again on every refresh. `normalise` makes a
// fresh record into a held one; a fresh record already equal to the held one is not
// normalised, since normalising leaves a normalised record as it is.
function keepHeld(held, fresh, normalise = (record) => record) {
  let byId = null;
  const find = (record, i) => {
    const at = held[i];
    if (at !== undefined && (at.id === record.id || String(at.id) === String(record.id))) return at;
    if (!byId) byId = new Map(held.map((one) => [String(one.id), one]));
    return byId.get(String(record.id));
  };
  let same = held.length === fresh.length;
  const out = fresh.map((record, i) => {
    const earlier = find(record, i);
    let kept = earlier;
    if (earlier === undefined || !sameJson(earlier, record)) {
      const made = normalise(record);
      kept = earlier !== undefined && made !== record && sameJson(earlier, made) ? earlier : made;
    }
    if (kept !== held[i]) same = false;
    return kept;
  });
  return same ? held : out;
}

const blankText = (value) => value == null || String(value).trim() === '';
const signInFirst = (method) => apiError(401, { detail: 'Sign in with Tarnwick first.' }, method);

export function createStore(platform) {
  const cache = platform.cache || {};
  const now = () => (typeof platform.now === 'function' ? Number(platform.now()) : Date.now());

  const state = {
    todos: [],
    categories: [],
    events: [],
    invitations: [],
    user: null,
    loading: false,
    error: null,
    offline: false,
    needsSignIn: false,
    filter: {
      view: 'list',
      categoryId: null,
      query: '',
      status: 'active',
      showCompleted: false,
      sort: 'due',
      groupBy: 'date',
      date: dateKey(new Date(now())),
    },
    warnings: [],
    pending: 0,
    notifications: false,
    notificationError: null,
  };

  let generation = 0;
  let refreshNumber = 0;
  let revision = 0;
  let closed = false;
  let activeTag = null;
  let starting = null;
  let writing = Promise.resolve();
  let noticeChain = Promise.resolve();
  let refreshTimer = null;
  let refreshArming = 0;
  let reminderTimer = null;
  let reminderArming = 0;
  let reminderStart = now();
  const fired = new Set();
  const busy = new Set();
  const subscribers = new Set();
  let cleanups = [];

  const isCurrent = (gen) => gen === generation && !closed;
  const canSchedule = () => typeof platform.schedule === 'function';

  function emit() {
    for (const subscriber of [...subscribers]) {
      try {
        subscriber(state);
      } catch (failure) {
        console.error(failure);
      }
    }
  }

  // Tags ---------------------------------------------------------------------

  async function readTag() {
    if (typeof cache.tag !== 'function') return null;
    const tag = await cache.tag();
    return tag === undefined ? null : tag;
  }

  async function tagMatches(expected) {
    if (typeof cache.tag !== 'function') return true;
    return (await readTag()) === expected;
  }

  // Failures and session end ---------------------------------------------------

  function report(failure, gen) {
    if (!isCurrent(gen)) return;
    if (failure.status === 401) {
      invalidateSession(messageOf(failure));
      return;
    }
    state.error = messageOf(failure);
    state.offline = failure.offline === true || (!failure.status && !failure.local);
    emit();
  }

  function stopRefreshTimer() {
    refreshArming += 1;
    if (refreshTimer !== null && typeof platform.cancelSchedule === 'function') platform.cancelSchedule(refreshTimer);
    refreshTimer = null;
  }

  function stopReminders() {
    reminderArming += 1;
    if (reminderTimer !== null && typeof platform.cancelSchedule === 'function') platform.cancelSchedule(reminderTimer);
    reminderTimer = null;
  }

  function clearData() {
    stopReminders();
    stopRefreshTimer();
    fired.clear();
    reminderStart = now();
    state.todos = [];
    state.categories = [];
    state.events = [];
    state.invitations = [];
    state.user = null;
    state.warnings = [];
    state.notificationError = null;
    state.pending = 0;
    busy.clear();
  }

  function invalidateSession(message = SESSION_ENDED) {
    generation += 1;
    refreshNumber += 1;
    activeTag = null;
    clearData();
    state.loading = false;
    state.offline = false;
    state.needsSignIn = true;
    state.error = message;
    queueClear();
    emit();
  }

  // The guarded request -------------------------------------------------------

  async function request(method, path, body = null) {
    const gen = generation;
    const verb = String(method).toUpperCase();
    if (closed || state.needsSignIn) throw signInFirst(verb);
    if (verb !== 'GET') revision += 1;
    try {
      const expected = activeTag;
      if (expected !== null && !(await tagMatches(expected))) {
        if (isCurrent(gen)) invalidateSession(ACCOUNT_CHANGED);
        throw pageError(CHANGED_BEFORE);
      }
      if (!isCurrent(gen)) throw pageError(CHANGED_BEFORE);
      const reply = await platform.request(verb, path, body);
      if (!isCurrent(gen)) throw pageError(CHANGED_DURING);
      if (activeTag !== null && !(await tagMatches(activeTag))) {
        if (isCurrent(gen)) invalidateSession(ACCOUNT_CHANGED);
        throw pageError(CHANGED_DURING);
      }
      if (!isCurrent(gen)) throw pageError(CHANGED_DURING);
      return reply;
    } catch (failure) {
      const error = asError(failure, verb);
      report(error, gen);
      throw error;
    }
  }

  // Loading and refreshing ------------------------------------------------------

  function load() {
    if (starting) return starting;
    // The promise is in place before the load's first step runs, so a
    // subscriber that calls load() while being told gets this same load.
    let finish;
    const promise = new Promise((resolve) => { finish = resolve; });
    starting = promise;
    runLoad().catch(() => false).then((result) => {
      if (starting === promise) starting = null;
      finish(result);
    });
    return promise;
  }

  async function runLoad() {
    closed = false;
    generation += 1;
    refreshNumber += 1;
    const gen = generation;
    clearData();
    state.loading = true;
    state.error = null;
    emit();
    try {
      const signedIn = typeof platform.signedIn === 'function' ? await platform.signedIn() : true;
      if (!isCurrent(gen)) return false;
      if (!signedIn) {
        invalidateSession('Sign in to see your tasks.');
        return false;
      }
      state.needsSignIn = false;
      const tag = await readTag();
      if (!isCurrent(gen)) return false;
      activeTag = tag;
      if (typeof platform.getSetting === 'function') {
        try {
          state.notifications = (await platform.getSetting('ui.list.notifications')) === true;
        } catch (failure) {
          state.notifications = false;
          if (isCurrent(gen)) notificationFailure(failure);
        }
        if (!isCurrent(gen)) return false;
      }
      await restoreCache(gen, tag);
      if (!isCurrent(gen)) return false;
      return await refresh();
    } catch (failure) {
      report(asError(failure, 'GET'), gen);
      return false;
    } finally {
      if (isCurrent(gen)) {
        state.loading = false;
        emit();
      }
    }
  }

  async function readRows(path, label) {
    const query = path.indexOf('?');
    const base = query < 0 ? path : path.slice(0, query);
    const requested = new Set();
    const rows = [];
    let next = path;
    for (let pages = 0; ; pages += 1) {
      if (requested.has(next) || pages >= MAX_PAGES) {
        throw pageError(`The ${label} list has too many pages.`);
      }
      requested.add(next);
      const reply = await platform.request('GET', next);
      for (const row of asRows(reply, label)) rows.push(row);
      const link = reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? reply.next : null;
      if (link == null || link === '') return rows;
      // Whatever host the link names, the next page comes from the configured
      // service through the bridge; only a page of this same list is followed.
      let resolved;
      try {
        resolved = new URL(String(link), PAGE_BASE);
      } catch {
        resolved = null;
      }
      if (!resolved || !resolved.pathname.endsWith(`/api/${base}`)) {
        throw pageError(`The server returned an invalid ${label} page.`);
      }
      next = base + resolved.search;
    }
  }

  function settle(start) {
    let promise;
    try {
      promise = Promise.resolve(start());
    } catch (failure) {
      promise = Promise.reject(failure);
    }
    return promise.then(
      (value) => ({ ok: true, value }),
      (failure) => ({ ok: false, failure: asError(failure, 'GET') }),
    );
  }

  function calendarPath() {
    const anchor = parseDate(state.filter.date) || new Date(now());
    const monday = startOfWeek(anchor, 0);
    return `calendar-events/?from=${dateKey(addDays(monday, -7))}&to=${dateKey(addDays(monday, 35))}`;
  }

  function calendarRows(reply) {
    const source = reply !== null && typeof reply === 'object' && !Array.isArray(reply) && reply.events != null
      ? reply.events
      : reply;
    return asRows(source, 'calendar event');
  }

  async function refresh() {
    if (closed || state.needsSignIn) return false;
    const gen = generation;
    refreshNumber += 1;
    const number = refreshNumber;
    const startRevision = revision;
    const newest = () => isCurrent(gen) && number === refreshNumber;
    state.loading = true;
    emit();
    try {
      const tag = await readTag();
      if (!newest()) return false;
      if (activeTag !== null && tag !== activeTag) {
        // Signed in elsewhere (another window, the command line): start over.
        generation += 1;
        clearData();
        state.loading = false;
        state.needsSignIn = false;
        activeTag = tag;
        emit();
        starting = null;
        return await load();
      }
      activeTag = tag;
      const user = await platform.request('GET', 'auth/me/');
      if (!isRecordWithId(user)) throw pageError('The server returned an invalid account.');
      if (!newest()) return false;
      if (state.user && !sameId(state.user.id, user.id)) {
        clearData();
        emit();
      }

      const reads = await Promise.all([
        settle(() => readRows('todos/?scope=all', 'task')),
        settle(() => readRows('categories/', 'category')),
        settle(() => readRows('invitations/', 'invitation')),
        settle(() => platform.request('GET', calendarPath())),
      ]);
      if (!newest() || revision !== startRevision) return false;
      const tagAfter = await readTag();
      if (!newest() || revision !== startRevision) return false;
      if (typeof cache.tag === 'function' && tagAfter !== tag) {
        invalidateSession(ACCOUNT_CHANGED);
        return false;
      }

      const [todos, categories, invitations, calendar] = reads;
      const unauthorised = reads.find((read) => !read.ok && read.failure.status === 401);
      if (unauthorised) throw unauthorised.failure;
      if (!todos.ok) throw todos.failure;
      if (!categories.ok) throw categories.failure;

      const held = state.todos;
      if (!sameJson(state.user, user)) state.user = user;
      state.todos = keepHeld(held, todos.value, normaliseTodo);
      state.categories = keepHeld(state.categories, categories.value);
      const warnings = state.notificationError ? [state.notificationError] : [];
      if (invitations.ok) state.invitations = keepHeld(state.invitations, invitations.value);
      else warnings.push('Invitations could not be refreshed.');
      // A calendar reply that is not a list of events is treated like a failed
      // calendar read: the tasks are fine, so the refresh still counts.
      let events = null;
      if (calendar.ok) {
        try {
          events = calendarRows(calendar.value);
        } catch {
          events = null;
        }
      }
      if (events) state.events = keepHeld(state.events, events);
      else warnings.push('Calendar events could not be refreshed.');
      state.warnings = warnings;
      state.error = null;
      state.offline = false;
      armReminders();
      emit();

      let before = null;
      for (const task of state.todos) {
        if (!task.completed || !task.auto_complete) continue;
        if (!before) before = new Map(held.map((one) => [String(one.id), one]));
        const earlier = before.get(String(task.id));
        if (earlier && !earlier.completed) {
          await notice('Task completed automatically', task.title, gen);
        }
      }
      await saveCache(gen, tag);
      return true;
    } catch (failure) {
      if (newest()) report(asError(failure, 'GET'), gen);
      return false;
    } finally {
      if (newest()) {
        state.loading = false;
        armRefresh();
        emit();
      }
    }
  }

  function armRefresh() {
    stopRefreshTimer();
    if (!canSchedule() || closed || state.needsSignIn || !state.user) return;
    const gen = generation;
    const arming = refreshArming;
    const fire = () => {
      refreshTimer = null;
      if (arming !== refreshArming || !isCurrent(gen)) return;
      const hidden = typeof platform.isHidden === 'function' && platform.isHidden();
      if (hidden || state.pending > 0) {
        refreshTimer = platform.schedule(fire, REFRESH_DELAY);
        return;
      }
      refresh();
    };
    refreshTimer = platform.schedule(fire, REFRESH_DELAY);
  }

  // Notices and reminders ---------------------------------------------------------

  function notificationFailure(failure) {
    const text = `Notifications are unavailable: ${messageOf(failure)}`;
    const previous = state.notificationError;
    state.warnings = state.warnings.filter((warning) => warning !== previous);
    state.warnings.push(text);
    state.notificationError = text;
    emit();
  }

  // Notices go out one after the other: the desktop delivers one notification
  // at a time and refuses another that arrives meanwhile.
  function notice(title, body, gen) {
    const job = noticeChain.then(async () => {
      if (!state.notifications || typeof platform.notify !== 'function' || !isCurrent(gen) || state.needsSignIn) return;
      let matches;
      try {
        matches = await tagMatches(activeTag);
      } catch {
        matches = false;
      }
      if (!matches || !isCurrent(gen)) return;
      try {
        await platform.notify(title, body);
      } catch (failure) {
        if (isCurrent(gen)) notificationFailure(failure);
      }
    });
    noticeChain = job;
    return job;
  }

  function reminderEntries() {
    const entries = [];
    for (const task of state.todos) {
      if (task.completed) continue;
      const reminders = Array.isArray(task.reminders) ? task.reminders : [];
      if (reminders.length > 0) {
        for (const reminder of reminders) {
          if (reminder === null || typeof reminder !== 'object') continue;
          entries.push({
            key: `${task.id}:${reminder.id}:${reminder.remind_at}`,
            at: typeof reminder.remind_at === 'string' ? Date.parse(reminder.remind_at) : NaN,
            title: reminder.label || 'Task reminder',
            body: task.title,
          });
        }
      } else if (task.due_date && task.due_time) {
        const window = taskWindow(task);
        entries.push({
          key: `${task.id}:due:${task.due_date}:${task.due_time}`,
          at: window ? window.end.getTime() : NaN,
          title: 'Task due',
          body: task.title,
        });
      }
    }
    return entries;
  }

  function armReminders() {
    stopReminders();
    if (!state.notifications || typeof platform.notify !== 'function' || !canSchedule()) return;
    if (closed || state.needsSignIn || !state.user) return;
    const gen = generation;
    const kept = reminderEntries()
      .filter((entry) => Number.isFinite(entry.at) && entry.at > reminderStart && !fired.has(entry.key));
    if (kept.length === 0) return;
    const clock = now();
    let earliest = Infinity;
    for (const entry of kept) {
      if (entry.at <= clock) {
        fired.add(entry.key);
        notice(entry.title, entry.body, gen);
      } else if (entry.at < earliest) {
        earliest = entry.at;
      }
    }
    const delay = Math.max(1, Math.min(earliest - clock, REMINDER_CAP));
    const arming = reminderArming;
    reminderTimer = platform.schedule(() => {
      reminderTimer = null;
      if (arming === reminderArming && isCurrent(gen)) armReminders();
    }, delay);
  }

  // The offline copy -------------------------------------------------------------

  function enqueue(job) {
    const run = writing.then(job).then(() => undefined, () => undefined);
    writing = run;
    return run;
  }

  function queueClear() {
    if (typeof cache.clear === 'function') enqueue(() => cache.clear());
  }

  async function drainQueue() {
    let tail;
    do {
      tail = writing;
      await tail;
    } while (tail !== writing);
  }

  // The entry is made of the lists held when the refresh took its data over; the store never
  // changes a list or record in place, so making its text later, once the queue and the tag
  // check have been waited for, gives the same text, without adding tens of milliseconds at
  // 20,000 tasks to the task that took the data over and drew it. For the same reason the JSON
  // of a list is kept while the list is held: a refresh that brought nothing new keeps the
  // lists, and the text of 20,000 tasks (8 MB) is not made again every 15 seconds.
  const listTexts = new WeakMap();
  function listJson(list) {
    let text = listTexts.get(list);
    if (text === undefined) {
      text = JSON.stringify(list);
      listTexts.set(list, text);
    }
    return text;
  }

  // JSON.stringify of the CacheEntry, key for key.
  const LISTS = ['todos', 'categories', 'events', 'invitations'];
  function entryText(entry) {
    const { data } = entry;
    if (!LISTS.every((name) => Array.isArray(data[name]))) return JSON.stringify(entry);
    return `{"format":${JSON.stringify(entry.format)},"accountId":${JSON.stringify(entry.accountId)}`
      + `,"checkedAt":${JSON.stringify(entry.checkedAt)},"data":{"user":${JSON.stringify(data.user)}`
      + `,"todos":${listJson(data.todos)},"categories":${listJson(data.categories)}`
      + `,"events":${listJson(data.events)},"invitations":${listJson(data.invitations)}}}`;
  }

  async function saveCache(gen, tag) {
    if (typeof cache.write !== 'function' || !isCurrent(gen) || state.needsSignIn) return;
    if (!state.user || state.user.id == null) return;
    const entry = {
      format: CACHE_FORMAT,
      accountId: String(state.user.id),
      checkedAt: new Date(now()).toISOString(),
      data: {
        user: state.user,
        todos: state.todos,
        categories: state.categories,
        events: state.events,
        invitations: state.invitations,
      },
    };
    await enqueue(async () => {
      if (!isCurrent(gen) || state.needsSignIn) return;
      if (!(await tagMatches(tag)) || !isCurrent(gen) || state.needsSignIn) return;
      let text;
      try {
        text = entryText(entry);
      } catch {
        return;
      }
      if (text.length > CACHE_TEXT_LIMIT) return;
      await cache.write(text, tag);
    });
  }

  function readEntry(text) {
    const entry = JSON.parse(text);
    if (entry === null || typeof entry !== 'object' || entry.format !== CACHE_FORMAT) return null;
    const { accountId, data } = entry;
    if (accountId == null || accountId === '' || accountId === 0) return null;
    if (data === null || typeof data !== 'object') return null;
    if (!isRecordWithId(data.user) || String(accountId) !== String(data.user.id)) return null;
    const checkedAt = typeof entry.checkedAt === 'string' ? Date.parse(entry.checkedAt) : NaN;
    const age = now() - checkedAt;
    if (!Number.isFinite(age) || age < -CACHE_FUTURE || age > CACHE_LIMIT) return null;
    const lists = ['todos', 'categories', 'events', 'invitations'];
    if (!lists.every((name) => Array.isArray(data[name]) && data[name].every(isRecordWithId))) return null;
    return data;
  }

  async function restoreCache(gen, tag) {
    if (typeof cache.read !== 'function') return;
    try {
      const text = await cache.read();
      if (!isCurrent(gen) || typeof text !== 'string' || text === '' || text.length > CACHE_TEXT_LIMIT) return;
      const data = readEntry(text);
      if (!data) return;
      if (!(await tagMatches(tag)) || !isCurrent(gen)) return;
      state.user = data.user;
      state.todos = data.todos.map((task) => normaliseTodo(task));
      state.categories = data.categories;
      state.events = data.events;
      state.invitations = data.invitations;
      armReminders();
      emit();
    } catch {
      // Best effort: a copy that cannot be read is simply not shown.
    }
  }

  // Changes ----------------------------------------------------------------------

  function replace(listName, answer, normalise) {
    if (!isRecordWithId(answer)) throw pageError(NOT_SAVED);
    const list = state[listName].filter((record) => !sameId(record.id, answer.id));
    list.push(normalise ? normalise(answer) : answer);
    state[listName] = list;
  }

  // `taken` is called once the change is made and shown, before the list is read again: a
  // dialog that made it closes then, not a read of the whole list later.
  async function mutate(key, method, path, body, takeOver, afterRefresh, taken = null) {
    const gen = generation;
    // Refused here, as store.request would, so that a closed store is not left
    // marked busy by a change that could never be current.
    if (closed || state.needsSignIn) throw signInFirst(method);
    if (busy.has(key)) throw pageError(WAIT_FOR_CHANGE);
    busy.add(key);
    state.pending += 1;
    state.error = null;
    emit();
    // store.request reports its own failures; only later ones are reported here.
    let sent = false;
    try {
      const answer = await request(method, path, body);
      sent = true;
      if (!isCurrent(gen)) throw pageError(CHANGED_DURING);
      revision += 1;
      takeOver(answer);
      armReminders();
      state.error = null;
      state.offline = false;
      emit();
      if (taken) taken(answer);
      await refresh();
      if (afterRefresh) await afterRefresh(answer);
      return answer;
    } catch (failure) {
      const error = asError(failure, 'POST');
      if (sent) report(error, gen);
      throw error;
    } finally {
      if (isCurrent(gen)) {
        busy.delete(key);
        state.pending = Math.max(0, state.pending - 1);
        emit();
      }
    }
  }

  const findTodo = (id) => state.todos.find((task) => sameId(task.id, id));
  const findCategory = (id) => state.categories.find((group) => sameId(group.id, id));
  const recordPath = (collection, id) => `${collection}/${encodeURIComponent(String(id))}/`;

  async function saveTodo(fields, id = null) {
    const given = fields || {};
    const creating = id == null;
    const held = creating ? null : findTodo(id);
    if (!creating && !canEdit(held)) throw pageError(NO_TASK_RIGHT);
    if (creating && given.category != null && !canEdit(findCategory(given.category))) {
      throw pageError(NO_TARGET_LIST);
    }
    if ((creating || has(given, 'title')) && blankText(given.title)) throw pageError('Give the task a title.');
    const wasOpen = held ? !held.completed : false;
    const gen = generation;
    return mutate(
      `todo:${creating ? 'new' : String(id)}`,
      creating ? 'POST' : 'PATCH',
      creating ? 'todos/' : recordPath('todos', id),
      pickFields(given, TODO_FIELDS, 'title'),
      (answer) => replace('todos', answer, normaliseTodo),
      async (answer) => {
        if (given.completed === true && wasOpen && answer.completed) {
          await notice('Task completed', answer.title || 'Task', gen);
        }
      },
    );
  }

  async function toggleTodo(task) {
    if (!task || task.id == null) throw pageError(NO_TASK_RIGHT);
    return saveTodo({ completed: !task.completed }, task.id);
  }

  async function deleteTodo(id, taken = null) {
    if (id == null || !canEdit(findTodo(id))) throw pageError(NO_TASK_RIGHT);
    return mutate(`todo:${String(id)}`, 'DELETE', recordPath('todos', id), null, () => {
      state.todos = state.todos.filter((task) => !sameId(task.id, id));
    }, null, taken);
  }

  async function saveCategory(fields, id = null) {
    const given = fields || {};
    const creating = id == null;
    if (!creating && !canEditCategory(findCategory(id))) throw pageError(NO_LIST_RIGHT);
    if ((creating || has(given, 'name')) && blankText(given.name)) throw pageError('Give the list a name.');
    return mutate(
      `category:${creating ? 'new' : String(id)}`,
      creating ? 'POST' : 'PATCH',
      creating ? 'categories/' : recordPath('categories', id),
      pickFields(given, CATEGORY_FIELDS, 'name'),
      (answer) => replace('categories', answer),
    );
  }

  async function deleteCategory(id, taken = null) {
    if (id == null || !canEditCategory(findCategory(id))) throw pageError(NO_LIST_RIGHT);
    return mutate(`category:${String(id)}`, 'DELETE', recordPath('categories', id), null, () => {
      state.categories = state.categories
        .filter((group) => !sameId(group.id, id))
        .map((group) => (sameId(group.parent, id) ? { ...group, parent: null } : group));
      state.todos = state.todos.map((task) => (sameId(task.category, id)
        ? { ...task, category: null, category_name: null, category_color: null }
        : task));
      if (sameId(state.filter.categoryId, id)) state.filter.categoryId = null;
    }, null, taken);
  }

  // Sign-in, sign-out, disposal ------------------------------------------------------

  async function signIn() {
    closed = false;
    generation += 1;
    refreshNumber += 1;
    clearData();
    state.needsSignIn = true;
    state.error = null;
    emit();
    queueClear();
    await drainQueue();
    const gen = generation;
    try {
      await platform.signIn();
    } catch (failure) {
      // A refused or abandoned browser sign-in is no lost connection: reported as a page
      // error, so the workspace does not claim to show an offline copy it does not have.
      report(pageError(messageOf(asError(failure, 'GET'))), gen);
      throw failure;
    }
    if (!isCurrent(gen)) return false;
    starting = null;
    return load();
  }

  async function signOut() {
    invalidateSession('You are signed out.');
    closed = true;
    await drainQueue();
    try {
      await platform.signOut();
    } catch (failure) {
      state.error = `Tasks were cleared from this window. Sign-out could not finish: ${messageOf(failure)}`;
      emit();
      throw failure;
    }
  }

  function dispose() {
    closed = true;
    generation += 1;
    stopReminders();
    stopRefreshTimer();
    for (const end of cleanups) {
      try {
        end();
      } catch (failure) {
        console.error(failure);
      }
    }
    cleanups = [];
    subscribers.clear();
  }

  // Events -------------------------------------------------------------------------

  function follow(member, handler) {
    if (typeof platform[member] !== 'function') return;
    const end = platform[member](handler);
    if (typeof end === 'function') cleanups.push(end);
  }

  const usable = () => !closed && !state.needsSignIn;
  follow('onOnline', () => {
    if (usable()) refresh();
  });
  follow('onVisible', () => {
    if (!usable()) return;
    armReminders();
    refresh();
  });
  follow('onSettings', (detail) => {
    if (!detail || detail.key !== 'ui.list.notifications') return;
    state.notifications = detail.value === true;
    reminderStart = now();
    armReminders();
    emit();
  });

  return {
    state,
    platform,
    request,
    load,
    refresh,
    subscribe(subscriber) {
      if (typeof subscriber !== 'function') throw new TypeError('A subscriber must be a function.');
      subscribers.add(subscriber);
      return () => {
        subscribers.delete(subscriber);
      };
    },
    get visibleTodos() {
      return filterTodos(state.todos, state.categories, state.filter, new Date(now()));
    },
    setFilter(patch) {
      state.filter = { ...state.filter, ...patch };
      emit();
    },
    saveTodo,
    deleteTodo,
    toggleTodo,
    saveCategory,
    deleteCategory,
    signIn,
    signOut,
    dispose,
  };
}
