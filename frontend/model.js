// Pure rules on the List service's records: days, access rights, the group
// tree, task defaults, work windows, sorting and filtering, and the small value
// helpers every page module shares. No state, no I/O, no imports; arguments are
// never modified.

// Writable fields, in the order a request sends them.
export const TODO_FIELDS = Object.freeze([
  'title', 'notes', 'category', 'priority', 'due_date', 'due_time',
  'estimated_minutes', 'completed', 'auto_complete', 'reminder_times',
]);
export const CATEGORY_FIELDS = Object.freeze(['name', 'color', 'parent']);

const DAY_TEXT = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME_TEXT = /^(\d{2}):(\d{2})(?::(\d{2}))?$/;
const UNDATED = '9999-12-31';
const UNTIMED = '23:59:59';

// One collator for every text comparison: the default locale, digit runs as
// numbers, case and accents ignored. Built once because sorting thousands of
// tasks would otherwise spend most of its time constructing collators.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const isDateValue = (value) => Object.prototype.toString.call(value) === '[object Date]';
// Absent values read as the empty text.
export const text = (value) => (value == null ? '' : String(value));
export const present = (value) => value != null && value !== '';
// Ids arrive as numbers from the service and as texts from the document.
export const sameId = (a, b) => a != null && b != null && String(a) === String(b);
// What a failure says to the user: its message, or the failure as text when it has none.
export const messageOf = (failure) => (failure && failure.message ? String(failure.message) : String(failure));
export const pad2 = (n) => String(n).padStart(2, '0');

// An error the page makes itself: marked local, with no status, so it never counts as offline.
export function pageError(message) {
  const error = new Error(message);
  error.local = true;
  return error;
}

export function parseDate(value) {
  if (isDateValue(value)) {
    const time = value.getTime();
    return Number.isFinite(time) ? new Date(time) : null;
  }
  if (typeof value !== 'string') return null;
  const match = DAY_TEXT.exec(value);
  if (!match) return null;
  const year = Number(match[1]);
  const month = Number(match[2]) - 1;
  const day = Number(match[3]);
  const date = new Date(year, month, day);
  // Rejects impossible days (2023-02-29) and years below 100, which the
  // constructor would silently move into the 1900s.
  if (date.getFullYear() !== year || date.getMonth() !== month || date.getDate() !== day) return null;
  return date;
}

// The local day of a Date as "YYYY-MM-DD", without reading the value first.
export const dayKeyOf = (date) => `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;

export function dateKey(value = new Date()) {
  const date = parseDate(value);
  return date ? dayKeyOf(date) : '';
}

export function addDays(value, amount) {
  const date = parseDate(value);
  if (!date || typeof amount !== 'number' || !Number.isFinite(amount)) return null;
  // Moving the day of the month keeps the local clock time across DST changes.
  date.setDate(date.getDate() + amount);
  return date;
}

export function startOfWeek(value = new Date(), firstDay = 0) {
  const date = parseDate(value);
  if (!date) return null;
  const first = Number.isFinite(Number(firstDay)) ? Math.trunc(Number(firstDay)) : 0;
  const weekday = (date.getDay() + 6) % 7; // Monday 0 … Sunday 6
  const back = (((weekday - first) % 7) + 7) % 7;
  date.setHours(0, 0, 0, 0);
  date.setDate(date.getDate() - back);
  return date;
}

export function canEdit(record) {
  return Boolean(record) && (record.access === 'owner' || record.access === 'write');
}

export function canDelete(record) {
  return canEdit(record);
}

export function canEditCategory(record) {
  return Boolean(record) && record.access === 'owner';
}

export function categoryDescendants(groups, id) {
  const found = new Set();
  if (id == null) return found;
  found.add(String(id));
  const list = Array.isArray(groups) ? groups : [];
  // Whole passes until nothing is added, so a parent cycle ends.
  let added = true;
  while (added) {
    added = false;
    for (const group of list) {
      if (!group || group.id == null || group.parent == null) continue;
      const own = String(group.id);
      if (!found.has(own) && found.has(String(group.parent))) {
        found.add(own);
        added = true;
      }
    }
  }
  return found;
}

// Groups by the text of their id; records without an id are left out.
export function indexGroups(groups) {
  const index = new Map();
  for (const group of Array.isArray(groups) ? groups : []) {
    if (group && group.id != null) index.set(String(group.id), group);
  }
  return index;
}

function pathFromIndex(index, id) {
  if (id == null) return '';
  let current = String(id);
  if (!index.has(current)) return '';
  const names = [];
  const visited = new Set();
  while (index.has(current) && !visited.has(current)) {
    visited.add(current);
    const group = index.get(current);
    names.unshift(text(group.name) || 'Untitled list');
    if (group.parent == null) break;
    current = String(group.parent);
  }
  return names.join(' / ');
}

export function categoryPath(groups, id) {
  return pathFromIndex(indexGroups(groups), id);
}

// The filter as it applies to the groups held: a group that none of them is (deleted on another
// device, or another account's) chooses nothing, so all tasks show rather than none. The filter
// itself is given back when it stands as it is.
export function heldFilter(filter, groups) {
  const given = filter || {};
  if (given.categoryId == null) return given;
  const key = String(given.categoryId);
  const list = Array.isArray(groups) ? groups : [];
  if (list.some((group) => group && group.id != null && String(group.id) === key)) return given;
  return { ...given, categoryId: null };
}

export function normaliseTodo(todo) {
  const copy = { ...todo };
  if (copy.title == null || copy.title === '') copy.title = '';
  if (copy.notes == null || copy.notes === '') copy.notes = '';
  if (copy.priority == null) copy.priority = 2;
  copy.completed = Boolean(copy.completed);
  if (!Array.isArray(copy.reminders)) copy.reminders = [];
  if (!Array.isArray(copy.attachments)) copy.attachments = [];
  return copy;
}

// A due time as hours, minutes and seconds (17:00 for none), or null when it is not a time of day.
export function dueClock(time) {
  if (time == null || time === '') return [17, 0, 0];
  const match = typeof time === 'string' ? TIME_TEXT.exec(time) : null;
  if (!match) return null;
  const hours = Number(match[1]);
  const minutes = Number(match[2]);
  const seconds = match[3] === undefined ? 0 : Number(match[3]);
  if (hours > 23 || minutes > 59 || seconds > 59) return null;
  return [hours, minutes, seconds];
}

// The end of a task's window on `day` (a day's midnight, left as it is) for the task's due
// time, or null when the time is not a time of day.
export function windowEnd(day, time) {
  const clock = dueClock(time);
  if (!clock) return null;
  const end = new Date(day.getTime());
  end.setHours(clock[0], clock[1], clock[2], 0);
  return end;
}

export function taskWindow(task) {
  if (!task) return null;
  const day = parseDate(task.due_date);
  if (!day) return null;
  const end = windowEnd(day, task.due_time);
  if (!end) return null;
  const given = task.due_time != null && task.due_time !== '';
  const estimate = task.estimated_minutes;
  const length = typeof estimate === 'number' && Number.isFinite(estimate) && estimate > 0 ? estimate : 30;
  return {
    start: new Date(end.getTime() - length * 60000),
    end,
    minutes: length,
    assumed_time: !given,
    assumed_length: estimate == null || estimate === 0 || estimate === '',
  };
}

function instant(value) {
  if (isDateValue(value)) return value.getTime();
  if (typeof value === 'number') return value;
  return new Date(value).getTime();
}

export function isOverdue(task, now = new Date()) {
  if (!task || task.completed || !task.due_date) return false;
  const window = taskWindow(task);
  if (!window) return false;
  // An untimed task stays on time for its whole day, although its window ends at 17:00.
  const deadline = window.assumed_time ? addDays(task.due_date, 1) : window.end;
  return instant(now) >= deadline.getTime();
}

const compareText = (a, b) => collator.compare(text(a), text(b));

function priorityOf(task) {
  const value = Number(task.priority);
  return task.priority == null || !value ? 2 : value;
}

// Day and time texts in their fixed shapes compare the same way with plain
// code-unit order as with numeric collation (equal-length digit runs), which
// is much cheaper; anything else goes through the collator.
const FIXED_DAY = /^\d{4}-\d{2}-\d{2}$/;
const FIXED_TIME = /^\d{2}:\d{2}(?::\d{2})?$/;

function compareShaped(a, b, fixed) {
  if (fixed) return a < b ? -1 : a > b ? 1 : 0;
  return collator.compare(a, b);
}

const compareDay = (a, b) => compareShaped(a, b, FIXED_DAY.test(a) && FIXED_DAY.test(b));
const compareClock = (a, b) => compareShaped(a, b, FIXED_TIME.test(a) && FIXED_TIME.test(b));

// Ranks of texts in one comparison's order, equal for texts it holds equal, so that sorting
// thousands of tasks works on small integers instead of calling the collator some 300,000
// times. Kept across sorts, since successive sorts mostly see the same texts (a refresh brings
// the same tasks as new objects); a text not known yet is placed into the known order by binary
// search, and the table starts again from the texts at hand once it holds many others.
// Gives each text's rank and how many ranks there are.
function rankedOrder(compare) {
  let sorted = [];
  let ties = []; // ties[i]: sorted[i] compares equal to sorted[i - 1]
  let ranks = new Map();
  let count = 0;

  const renumber = () => {
    ranks = new Map();
    let rank = 0;
    for (let i = 0; i < sorted.length; i += 1) {
      if (i && !ties[i]) rank += 1;
      ranks.set(sorted[i], rank);
    }
    count = sorted.length ? rank + 1 : 0;
  };
  const rebuild = (texts) => {
    sorted = [...texts].sort(compare);
    ties = sorted.map((value, i) => i > 0 && compare(sorted[i - 1], value) === 0);
    renumber();
  };
  const insert = (value) => {
    let low = 0;
    let high = sorted.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (compare(sorted[middle], value) <= 0) low = middle + 1;
      else high = middle;
    }
    sorted.splice(low, 0, value);
    // Placed after every text it equals, so the text after it is greater and keeps its flag.
    ties.splice(low, 0, low > 0 && compare(sorted[low - 1], value) === 0);
  };
  const learn = (texts, missing) => {
    const distinct = new Set(texts);
    if (sorted.length > 2 * distinct.size + 1024) rebuild(distinct);
    else if (missing.size * 8 > sorted.length) rebuild(new Set([...sorted, ...missing]));
    else {
      for (const value of missing) insert(value);
      renumber();
    }
  };

  return (texts) => {
    const out = new Int32Array(texts.length);
    let missing = null;
    for (let i = 0; i < texts.length; i += 1) {
      const rank = ranks.get(texts[i]);
      if (rank === undefined) (missing || (missing = new Set())).add(texts[i]);
      else out[i] = rank;
    }
    if (missing) {
      learn(texts, missing);
      for (let i = 0; i < texts.length; i += 1) out[i] = ranks.get(texts[i]);
    }
    return { ranks: out, count };
  };
}

const dayOrder = rankedOrder(compareDay);
const clockOrder = rankedOrder(compareClock);
const titleOrder = rankedOrder((a, b) => collator.compare(a, b));

// Ids are mostly whole numbers, whose texts the numeric collation orders by value: those
// compare as numbers, anything else (NaN here) through the collator.
const PLAIN_NUMBER = /^(?:0|[1-9]\d{0,14})$/;

function idNumber(id) {
  if (typeof id === 'number') return Number.isSafeInteger(id) && id >= 0 ? id : NaN;
  return typeof id === 'string' && PLAIN_NUMBER.test(id) ? Number(id) : NaN;
}

function compareIds(a, b) {
  const byNumber = idNumber(a) - idNumber(b);
  return byNumber === byNumber ? byNumber : compareText(a, b);
}

// Priorities are few distinct numbers: each gets its rank, the highest first (an infinite
// priority equals itself, as the difference of two such does not order them).
function priorityRanks(records) {
  const values = new Float64Array(records.length);
  const distinct = new Set();
  for (let i = 0; i < records.length; i += 1) {
    values[i] = priorityOf(records[i]);
    distinct.add(values[i]);
  }
  const order = new Map(Array.from(distinct).sort((a, b) => b - a).map((value, rank) => [value, rank]));
  const ranks = new Int32Array(records.length);
  for (let i = 0; i < records.length; i += 1) ranks[i] = order.get(values[i]);
  return { ranks, count: order.size };
}

// One stable counting pass: `order` (positions into the keys) reordered by `keys`, which take
// values in [0, count).
function countingPass(order, keys, count) {
  const starts = new Int32Array(count + 1);
  for (let i = 0; i < order.length; i += 1) starts[keys[order[i]] + 1] += 1;
  for (let k = 0; k < count; k += 1) starts[k + 1] += starts[k];
  const out = new Int32Array(order.length);
  for (let i = 0; i < order.length; i += 1) out[starts[keys[order[i]]]++] = order[i];
  return out;
}

// The tasks ordered by completion (open first), then by the chosen sort (deadline then highest
// priority, highest priority then deadline, or title), then title, then id. The keys before the
// id are all ranks, so the order comes from stable counting passes, the least significant key
// first; tasks equal on all of them (rare) are then ordered by id.
export function sortTodos(todos, sort = 'due') {
  const list = Array.isArray(todos) ? todos : [];
  const n = list.length;
  const records = list.map((task) => task || {});
  const dues = records.map((record) => (record.due_date == null || record.due_date === '' ? UNDATED : String(record.due_date)));
  const times = records.map((record) => (record.due_time == null || record.due_time === '' ? UNTIMED : String(record.due_time)));
  const titles = records.map((record) => text(record.title));
  const day = dayOrder(dues);
  const clock = clockOrder(times);
  const title = titleOrder(titles);
  const priority = priorityRanks(records);
  const done = new Int32Array(n);
  for (let i = 0; i < n; i += 1) done[i] = records[i].completed ? 1 : 0;

  // Most significant first; the passes run in the reverse order.
  const deadline = [day, clock];
  let keys;
  if (sort === 'priority') keys = [priority, ...deadline, title];
  else if (sort === 'title') keys = [title];
  else keys = [...deadline, priority, title];
  keys.unshift({ ranks: done, count: 2 });

  let order = new Int32Array(n);
  for (let i = 0; i < n; i += 1) order[i] = i;
  for (let k = keys.length - 1; k >= 0; k -= 1) order = countingPass(order, keys[k].ranks, keys[k].count);

  const out = new Array(n);
  for (let i = 0; i < n; i += 1) out[i] = list[order[i]];
  const same = (a, b) => keys.every(({ ranks }) => ranks[a] === ranks[b]);
  for (let start = 0; start < n;) {
    let end = start + 1;
    while (end < n && same(order[start], order[end])) end += 1;
    if (end - start > 1) {
      const run = [];
      for (let i = start; i < end; i += 1) run.push(order[i]);
      run.sort((a, b) => compareIds(records[a].id, records[b].id));
      for (let i = start; i < end; i += 1) out[i] = list[run[i - start]];
    }
    start = end;
  }
  return out;
}

function toDate(value) {
  return isDateValue(value) ? value : new Date(value);
}

// The searched text of each task, kept while the task and the groups stay the same objects
// (the store replaces a task it changes, and the group list with any group): every keystroke
// of a search goes through all tasks.
const haystacks = new WeakMap();

function haystackOf(task, categories, pathOf) {
  const known = haystacks.get(task);
  if (known && known.categories === categories) return known.text;
  const haystack = [text(task.title), text(task.notes), text(task.category_name), pathOf(task.category)]
    .join(' ')
    .toLocaleLowerCase();
  haystacks.set(task, { categories, text: haystack });
  return haystack;
}

// The search text as the filter compares it.
const searchText = (query) => text(query).trim().toLocaleLowerCase();

// Whether a search for `next` keeps only tasks that a search for `previous` keeps, all else in
// the filter being the same (the one's text holds the other's): then a keystroke that extends
// the search need only look through what the last one kept.
export function narrowsSearch(previous, next) {
  return searchText(next).includes(searchText(previous));
}

export function filterTodos(todos, categories = [], filter = {}, now = new Date()) {
  return sortTodos(keepTodos(todos, categories, filter, now), (filter || {}).sort);
}

// The tasks that filterTodos keeps, in the order given: for a caller that holds the tasks
// already ordered by the sort, which then need not be ordered again.
export function keepTodos(todos, categories = [], filter = {}, now = new Date()) {
  const options = filter || {};
  const list = Array.isArray(todos) ? todos : [];
  const within = options.categoryId == null ? null : categoryDescendants(categories, options.categoryId);
  const status = options.status || (options.showCompleted ? 'all' : 'active');
  const today = status === 'today' ? dateKey(toDate(now)) : '';
  const query = searchText(options.query);
  const index = query ? indexGroups(categories) : null;
  const paths = new Map();
  const pathOf = (id) => {
    if (id == null) return '';
    const key = String(id);
    if (!paths.has(key)) paths.set(key, pathFromIndex(index, key));
    return paths.get(key);
  };

  return list.filter((task) => {
    if (!task) return false;
    if (within && (task.category == null || !within.has(String(task.category)))) return false;
    if (status === 'completed') {
      if (!task.completed) return false;
    } else if (status === 'active' || status === 'today') {
      if (task.completed && !options.showCompleted) return false;
      if (status === 'today' && task.due_date !== today) return false;
    }
    if (query && !haystackOf(task, categories, pathOf).includes(query)) return false;
    return true;
  });
}
