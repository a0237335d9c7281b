// Day rules depend on the local time zone; London has a real DST change on
// 2024-03-31 (clocks go forward at 01:00 UTC). Set before any date is made.
process.env.TZ = 'Europe/London';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TODO_FIELDS, CATEGORY_FIELDS, parseDate, dateKey, addDays, startOfWeek, canEdit, canDelete,
  canEditCategory, categoryDescendants, categoryPath, normaliseTodo, taskWindow, isOverdue,
  sortTodos, filterTodos, keepTodos, narrowsSearch, heldFilter,
} from '../../frontend/model.js';

const local = (y, m, d, h = 0, min = 0, s = 0) => new Date(y, m - 1, d, h, min, s).getTime();
const time = (date) => (date ? date.getTime() : date);
const titles = (list) => list.map((t) => t.title);

test('the test process really runs with London DST', () => {
  assert.equal(new Date(2024, 0, 15).getTimezoneOffset(), 0);
  assert.equal(new Date(2024, 5, 15).getTimezoneOffset(), -60);
});

test('parseDate accepts exact day texts and valid date values only', () => {
  const cases = [
    ['2024-02-29', local(2024, 2, 29)],
    ['2024-12-31', local(2024, 12, 31)],
    ['2023-02-29', null],
    ['2024-13-01', null],
    ['2024-1-01', null],
    ['0099-01-01', null],
    [' 2024-01-01', null],
    ['2024-01-01 ', null],
    ['2024-01-01\n', null],
    ['2024-01-01T00:00', null],
    ['', null],
    [null, null],
    [undefined, null],
    [20240101, null],
    [new Date(Number.NaN), null],
  ];
  for (const [input, expected] of cases) {
    assert.equal(time(parseDate(input)), expected, JSON.stringify(input));
  }
});

test('parseDate copies a date value, keeping its time of day', () => {
  const original = new Date(2024, 2, 9, 15, 45);
  const copy = parseDate(original);
  assert.notEqual(copy, original);
  assert.equal(copy.getTime(), original.getTime());
  copy.setDate(1);
  assert.equal(original.getDate(), 9);
});

test('dateKey writes the local day, empty text for anything that is not a day', () => {
  assert.equal(dateKey('2024-03-09'), '2024-03-09');
  assert.equal(dateKey(new Date(2024, 0, 5, 23, 59)), '2024-01-05');
  // 23:30 UTC on 30 June is already 1 July in London.
  assert.equal(dateKey(new Date(Date.UTC(2024, 5, 30, 23, 30))), '2024-07-01');
  assert.equal(dateKey('not a day'), '');
  assert.equal(dateKey(null), '');
  assert.equal(dateKey(), dateKey(new Date()));
});

test('addDays moves calendar days across month ends and DST', () => {
  const cases = [
    ['2024-01-31', 1, local(2024, 2, 1)],
    ['2024-03-01', -1, local(2024, 2, 29)],
    ['2024-12-31', 1, local(2025, 1, 1)],
    ['2024-03-30', 1, local(2024, 3, 31)],
    ['2024-03-31', 1, local(2024, 4, 1)],
    ['2024-10-27', 1, local(2024, 10, 28)],
    [new Date(2024, 2, 30, 12, 0), 1, local(2024, 3, 31, 12, 0)],
    ['2024-01-31', '1', null],
    ['2024-01-31', Number.NaN, null],
    ['2024-01-31', Infinity, null],
    ['2024-02-30', 1, null],
  ];
  for (const [value, amount, expected] of cases) {
    assert.equal(time(addDays(value, amount)), expected, `${value} + ${amount}`);
  }
  // Across the spring change the day is 23 hours long, but the clock time stays.
  const noon = addDays(new Date(2024, 2, 30, 12, 0), 1);
  assert.equal(noon.getHours(), 12);
  assert.equal(noon.getTime() - local(2024, 3, 30, 12, 0), 23 * 3600000);
});

test('startOfWeek goes back to the chosen first day at local midnight', () => {
  const cases = [
    ['2024-03-10', 0, '2024-03-04'], // Sunday, weeks start Monday
    ['2024-03-10', 6, '2024-03-10'], // Sunday, weeks start Sunday
    ['2024-03-04', 0, '2024-03-04'],
    ['2024-03-09', 0, '2024-03-04'],
    ['2024-03-09', 5, '2024-03-09'],
    ['2024-03-08', 5, '2024-03-02'],
    ['2024-04-02', 0, '2024-04-01'], // the week after the DST change
    ['2024-03-01', 0, '2024-02-26'],
  ];
  for (const [day, first, expected] of cases) {
    assert.equal(dateKey(startOfWeek(day, first)), expected, `${day} first ${first}`);
  }
  const start = startOfWeek(new Date(2024, 3, 3, 18, 30));
  assert.equal(start.getTime(), local(2024, 4, 1));
  assert.equal(startOfWeek('nope'), null);
});

test('access rules', () => {
  const table = [
    [{ access: 'owner' }, true, true, true],
    [{ access: 'write' }, true, true, false],
    [{ access: 'read' }, false, false, false],
    [{ access: 'Owner' }, false, false, false],
    [{}, false, false, false],
    [null, false, false, false],
    [undefined, false, false, false],
  ];
  for (const [record, edit, remove, editGroup] of table) {
    assert.equal(canEdit(record), edit);
    assert.equal(canDelete(record), remove);
    assert.equal(canEditCategory(record), editGroup);
  }
});

test('categoryDescendants follows the tree, survives cycles and compares ids as text', () => {
  const groups = [
    { id: 1, parent: null },
    { id: '2', parent: 1 },
    { id: 3, parent: '2' },
    { id: 4, parent: null },
    { id: 'a', parent: 'b' },
    { id: 'b', parent: 'a' },
  ];
  assert.deepEqual([...categoryDescendants(groups, 1)].sort(), ['1', '2', '3']);
  assert.deepEqual([...categoryDescendants(groups, '2')].sort(), ['2', '3']);
  assert.deepEqual([...categoryDescendants(groups, 'a')].sort(), ['a', 'b']);
  assert.deepEqual([...categoryDescendants(groups, 99)], ['99']);
  assert.equal(categoryDescendants(groups, null).size, 0);
  assert.equal(categoryDescendants(groups, undefined).size, 0);
});

test('categoryPath names the way from the top and ends on cycles and gaps', () => {
  const groups = [
    { id: 1, name: 'Home', parent: null },
    { id: 2, name: '', parent: 1 },
    { id: 3, name: 'Garden', parent: 2 },
    { id: 4, name: 'Orphan', parent: 77 },
    { id: 'a', name: 'A', parent: 'b' },
    { id: 'b', name: 'B', parent: 'a' },
    { id: 5, name: 'Old', parent: null },
    { id: 5, name: 'New', parent: null },
  ];
  assert.equal(categoryPath(groups, 3), 'Home / Untitled list / Garden');
  assert.equal(categoryPath(groups, '3'), 'Home / Untitled list / Garden');
  assert.equal(categoryPath(groups, 4), 'Orphan');
  assert.equal(categoryPath(groups, 'a'), 'B / A');
  assert.equal(categoryPath(groups, 5), 'New');
  assert.equal(categoryPath(groups, 99), '');
  assert.equal(categoryPath(groups, null), '');
});

test('normaliseTodo fills defaults on a copy and keeps unknown fields', () => {
  const record = { id: 1, title: null, priority: 0, completed: 'yes', reminders: 'x', extra: { deep: 1 } };
  const copy = normaliseTodo(record);
  assert.deepEqual(copy, {
    id: 1, title: '', notes: '', priority: 0, completed: true, reminders: [], attachments: [], extra: { deep: 1 },
  });
  assert.deepEqual(record, { id: 1, title: null, priority: 0, completed: 'yes', reminders: 'x', extra: { deep: 1 } });
  assert.equal(normaliseTodo({ id: 2 }).priority, 2);
  assert.equal(normaliseTodo({ id: 2, priority: null }).priority, 2);
  assert.equal(normaliseTodo({ id: 2, completed: 0 }).completed, false);
  const reminders = [{ id: 1, remind_at: '2024-03-09T10:00:00Z' }];
  assert.equal(normaliseTodo({ id: 3, reminders }).reminders, reminders);
});

test('taskWindow places the work before the deadline', () => {
  const cases = [
    [{ due_date: '2024-03-09' }, [local(2024, 3, 9, 16, 30), local(2024, 3, 9, 17), 30, true, true]],
    [{ due_date: '2024-03-09', due_time: '09:00', estimated_minutes: 90 },
      [local(2024, 3, 9, 7, 30), local(2024, 3, 9, 9), 90, false, false]],
    [{ due_date: '2024-03-09', due_time: '23:59:59', estimated_minutes: 0 },
      [local(2024, 3, 9, 23, 29, 59), local(2024, 3, 9, 23, 59, 59), 30, false, true]],
    [{ due_date: '2024-03-09', due_time: '', estimated_minutes: '' },
      [local(2024, 3, 9, 16, 30), local(2024, 3, 9, 17), 30, true, true]],
    [{ due_date: '2024-03-09', estimated_minutes: -5 },
      [local(2024, 3, 9, 16, 30), local(2024, 3, 9, 17), 30, true, false]],
    // 01:30 on the DST morning: the window reaches back across the change.
    [{ due_date: '2024-03-31', due_time: '03:00', estimated_minutes: 120 },
      [local(2024, 3, 31, 3) - 120 * 60000, local(2024, 3, 31, 3), 120, false, false]],
  ];
  for (const [task, [start, end, minutes, assumedTime, assumedLength]] of cases) {
    const window = taskWindow(task);
    assert.deepEqual(
      [window.start.getTime(), window.end.getTime(), window.minutes, window.assumed_time, window.assumed_length],
      [start, end, minutes, assumedTime, assumedLength],
      JSON.stringify(task),
    );
  }
  for (const task of [
    {}, { due_date: '2024-02-30' }, { due_date: '2024-03-09', due_time: '24:00' },
    { due_date: '2024-03-09', due_time: '9:30' }, { due_date: '2024-03-09', due_time: '09:60' },
    { due_date: '2024-03-09', due_time: '09:30:60' }, { due_date: '2024-03-09', due_time: 930 }, null,
  ]) {
    assert.equal(taskWindow(task), null, JSON.stringify(task));
  }
});

test('isOverdue: untimed tasks at the next midnight, timed ones at their time', () => {
  const untimed = { due_date: '2024-03-09' };
  const timed = { due_date: '2024-03-09', due_time: '09:00', estimated_minutes: 90 };
  const cases = [
    [untimed, local(2024, 3, 9, 23, 59, 59), false],
    [untimed, local(2024, 3, 9, 18), false],
    [untimed, local(2024, 3, 10), true],
    [timed, local(2024, 3, 9, 8, 59), false],
    [timed, local(2024, 3, 9, 9), true],
    [{ ...timed, completed: true }, local(2024, 3, 10), false],
    [{ due_date: '2024-03-09', due_time: '24:00' }, local(2025, 1, 1), false],
    [{ due_date: '2024-03-09', due_time: '9:30' }, local(2025, 1, 1), false],
    [{ title: 'undated' }, local(2025, 1, 1), false],
    [null, local(2025, 1, 1), false],
  ];
  for (const [task, now, expected] of cases) {
    assert.equal(isOverdue(task, new Date(now)), expected, `${JSON.stringify(task)} at ${new Date(now).toString()}`);
    if (task) assert.equal(isOverdue(task, now), expected, 'a number for now works too');
  }
});

test('sortTodos orders by deadline, priority or title, and never modifies its input', () => {
  const a = { id: 1, title: 'A', due_date: '2024-03-09', due_time: '10:00', priority: 1 };
  const b = { id: 2, title: 'B', due_date: '2024-03-09', priority: 3 };
  const c = { id: 3, title: 'C', priority: 2 };
  const input = [c, b, a];
  const frozen = Object.freeze([...input]);
  assert.deepEqual(titles(sortTodos(input)), ['A', 'B', 'C']);
  assert.deepEqual(titles(sortTodos(input, 'due')), ['A', 'B', 'C']);
  assert.deepEqual(titles(sortTodos(input, 'something else')), ['A', 'B', 'C']);
  assert.deepEqual(titles(sortTodos(input, 'priority')), ['B', 'C', 'A']);
  assert.deepEqual(titles(sortTodos(frozen, 'title')), ['A', 'B', 'C']);
  assert.deepEqual(input, [c, b, a]);
});

test('sortTodos keys: completed last, numeric titles, missing priority as 2, ids as tie-breaker', () => {
  const done = { id: 1, title: 'Done', completed: true, due_date: '2000-01-01', priority: 3 };
  const open = { id: 2, title: 'Open' };
  assert.deepEqual(titles(sortTodos([done, open])), ['Open', 'Done']);
  assert.deepEqual(titles(sortTodos([done, open], 'priority')), ['Open', 'Done']);
  assert.deepEqual(titles(sortTodos([done, open], 'title')), ['Open', 'Done']);

  assert.deepEqual(titles(sortTodos([{ id: 1, title: 'task 10' }, { id: 2, title: 'Task 2' }])), ['Task 2', 'task 10']);
  assert.deepEqual(
    titles(sortTodos([{ id: 1, title: 'Écoute' }, { id: 2, title: 'eagle' }, { id: 3, title: 'ecoute' }], 'title')),
    ['eagle', 'Écoute', 'ecoute'],
    'accents and case are ignored, so the id decides between the two spellings',
  );
  const zero = { id: 1, title: 'Zero', priority: 0 };
  const two = { id: 2, title: 'Two', priority: 2 };
  const low = { id: 3, title: 'Low', priority: 1 };
  assert.deepEqual(titles(sortTodos([low, zero, two], 'priority')), ['Two', 'Zero', 'Low']);
  assert.deepEqual(sortTodos([{ id: 10, title: 'x' }, { id: 9, title: 'x' }, { id: '2', title: 'x' }]).map((t) => t.id), ['2', 9, 10]);
});

test('sortTodos deadline order: untimed after timed on a day, undated last', () => {
  const tasks = [
    { id: 1, title: 'undated' },
    { id: 2, title: 'day untimed', due_date: '2024-03-09' },
    { id: 3, title: 'day late', due_date: '2024-03-09', due_time: '21:00' },
    { id: 4, title: 'day early', due_date: '2024-03-09', due_time: '08:30' },
    { id: 5, title: 'day early seconds', due_date: '2024-03-09', due_time: '08:30:10' },
    { id: 6, title: 'next day', due_date: '2024-03-10', due_time: '00:00' },
    { id: 7, title: 'odd time', due_date: '2024-03-09', due_time: '9:00' },
  ];
  assert.deepEqual(titles(sortTodos(tasks)), [
    'day early', 'day early seconds', 'odd time', 'day late', 'day untimed', 'next day', 'undated',
  ]);
});

test('sortTodos is stable and keeps odd elements in place of themselves', () => {
  const twins = Array.from({ length: 12 }, () => ({ title: 'same' }));
  const sorted = sortTodos(twins);
  sorted.forEach((task, i) => assert.equal(task, twins[i]));
  assert.deepEqual(sortTodos(null), []);
});

test('filterTodos: group, status, query and sort together', () => {
  const groups = [
    { id: 1, name: 'Home', parent: null },
    { id: 2, name: 'Garden', parent: 1 },
    { id: 3, name: 'Work', parent: null },
  ];
  const tasks = [
    { id: 1, title: 'Mow lawn', category: 2, due_date: '2024-03-09' },
    { id: 2, title: 'Fix roof', category: '1', completed: true, due_date: '2024-03-09' },
    { id: 3, title: 'Report', category: 3, notes: 'quarterly numbers', category_name: 'Work' },
    { id: 4, title: 'Loose end' },
    { id: 5, title: 'Paint fence', category: 2, completed: true },
  ];
  const now = new Date(2024, 2, 9, 12);
  const run = (filter) => titles(filterTodos(tasks, groups, filter, now));

  assert.deepEqual(run({}), ['Mow lawn', 'Loose end', 'Report']);
  assert.deepEqual(run({ showCompleted: true }), ['Mow lawn', 'Loose end', 'Report', 'Fix roof', 'Paint fence']);
  assert.deepEqual(run({ status: 'all' }), ['Mow lawn', 'Loose end', 'Report', 'Fix roof', 'Paint fence']);
  assert.deepEqual(run({ status: 'completed' }), ['Fix roof', 'Paint fence']);
  assert.deepEqual(run({ status: 'completed', showCompleted: false }), ['Fix roof', 'Paint fence']);
  assert.deepEqual(run({ status: 'today' }), ['Mow lawn']);
  assert.deepEqual(run({ status: 'today', showCompleted: true }), ['Mow lawn', 'Fix roof']);
  assert.deepEqual(run({ status: 'all', categoryId: 1 }), ['Mow lawn', 'Fix roof', 'Paint fence']);
  assert.deepEqual(run({ status: 'all', categoryId: '2' }), ['Mow lawn', 'Paint fence']);
  assert.deepEqual(run({ status: 'all', categoryId: 99 }), []);
  assert.deepEqual(run({ status: 'all', query: '  GARDEN ' }), ['Mow lawn', 'Paint fence'], 'matches the group path');
  assert.deepEqual(run({ status: 'all', query: 'home / garden' }), ['Mow lawn', 'Paint fence']);
  assert.deepEqual(run({ query: 'quarterly' }), ['Report']);
  assert.deepEqual(run({ query: 'work' }), ['Report']);
  assert.deepEqual(run({ status: 'all', sort: 'title' }), ['Loose end', 'Mow lawn', 'Report', 'Fix roof', 'Paint fence']);
  assert.equal(tasks[0].title, 'Mow lawn');
});

test('a search that extends the last one, filtered from what that one kept, keeps what a fresh filter keeps', () => {
  const groups = [
    { id: 1, name: 'Home', parent: null },
    { id: 2, name: 'Garden Shed', parent: 1 },
    { id: 3, name: 'İstanbul', parent: null },
  ];
  const tasks = [
    { id: 1, title: 'Mow lawn', category: 2 },
    { id: 2, title: 'MOW  the lawn', notes: 'front / back' },
    { id: 3, title: 'Visit İzmir', category: 3 },
    { id: 4, title: 'straße fegen', category_name: 'Home' },
    { id: 5, title: 'Ω test', completed: true, category: 1 },
    { id: 6, title: null, notes: 'mow' },
    { id: 7, title: 'home / garden shed', category: 99 },
    null,
  ];
  // [previous, next, whether next only narrows previous]
  const steps = [
    ['', 'm', true], ['m', 'mo', true], ['mo', 'mow', true], ['mow', 'mow ', true], ['mow ', 'mow t', true],
    ['  MO', 'mow', true], ['mow', 'MOW', true], ['home', 'home / g', true], ['home / g', 'home / garden shed', true],
    ['i', 'i̇', true], ['İ', 'i̇z', true], ['i', 'İ', true], ['ss', 'straße', false], ['straße', 'strasse', false],
    ['mow', 'mo', false], ['mow', 'mop', false], ['lawn', 'mow lawn', true], ['mow', '', false], ['', '  ', true],
    ['ω', 'Ω t', true],
  ];
  for (const status of ['all', 'active']) {
    for (const [previous, next, narrows] of steps) {
      assert.equal(narrowsSearch(previous, next), narrows, `${previous} -> ${next}`);
      if (!narrows) continue;
      const before = keepTodos(tasks, groups, { status, query: previous });
      const fresh = keepTodos(tasks, groups, { status, query: next });
      assert.deepEqual(keepTodos(before, groups, { status, query: next }), fresh, `${status}: ${previous} -> ${next}`);
    }
  }
});

test('filterTodos on a deleted group keeps only tasks that still name it', () => {
  const tasks = [{ id: 1, title: 'Stale', category: 9 }, { id: 2, title: 'Other', category: 3 }];
  assert.deepEqual(titles(filterTodos(tasks, [], { categoryId: '9' })), ['Stale']);
});

test('heldFilter lets a group filter stand only while one of the groups held is that group', () => {
  const groups = [{ id: 1, name: 'Home', parent: null }, { id: 'g-2', name: 'Garden', parent: 1 }, null, { name: 'No id' }];
  const tasks = [{ id: 1, title: 'Mow lawn', category: 'g-2' }, { id: 2, title: 'Loose end' }, { id: 3, title: 'Stale', category: 9 }];
  // [filter, groups, the group that stands (undefined: the filter given back as it is), titles shown]
  const cases = [
    [{ categoryId: null, status: 'all' }, groups, undefined, ['Loose end', 'Mow lawn', 'Stale']],
    [{ status: 'all' }, groups, undefined, ['Loose end', 'Mow lawn', 'Stale']],
    [{ categoryId: 1, status: 'all' }, groups, undefined, ['Mow lawn']],
    [{ categoryId: '1', status: 'all' }, groups, undefined, ['Mow lawn']],
    [{ categoryId: 'g-2', status: 'all' }, groups, undefined, ['Mow lawn']],
    [{ categoryId: 9, status: 'all' }, groups, null, ['Loose end', 'Mow lawn', 'Stale']],
    [{ categoryId: 'G-2', status: 'all' }, groups, null, ['Loose end', 'Mow lawn', 'Stale']],
    [{ categoryId: 1, status: 'all' }, [], null, ['Loose end', 'Mow lawn', 'Stale']],
    [{ categoryId: 1, status: 'all' }, undefined, null, ['Loose end', 'Mow lawn', 'Stale']],
  ];
  for (const [filter, held, stands, shown] of cases) {
    const frozen = Object.freeze({ ...filter });
    const result = heldFilter(frozen, held);
    const what = `${JSON.stringify(filter)} over ${held ? held.length : held} groups`;
    if (stands === undefined) assert.equal(result, frozen, what);
    else assert.deepEqual(result, { ...filter, categoryId: stands }, what);
    assert.deepEqual(titles(filterTodos(tasks, held, result)).sort(), shown, what);
  }
  assert.deepEqual(heldFilter(undefined, groups), {});
});

test('the writable field lists', () => {
  assert.deepEqual(TODO_FIELDS, [
    'title', 'notes', 'category', 'priority', 'due_date', 'due_time', 'estimated_minutes',
    'completed', 'auto_complete', 'reminder_times',
  ]);
  assert.deepEqual(CATEGORY_FIELDS, ['name', 'color', 'parent']);
});

test('sortTodos agrees with a plain collator-only ordering on varied data, for every sort', () => {
  // The sort compares fixed-shape day and time texts without the collator, ranks titles once
  // and keeps the ranks between calls, and compares plain number ids as numbers; this checks
  // those shortcuts against the rule written out directly, over successive calls that add
  // texts to the kept ranks and start them again.
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  const cmp = (a, b) => collator.compare(a == null ? '' : String(a), b == null ? '' : String(b));
  const deadline = (a, b) => cmp(a.due_date || '9999-12-31', b.due_date || '9999-12-31')
    || cmp(a.due_time || '23:59:59', b.due_time || '23:59:59');
  const prio = (t) => (t.priority == null || !Number(t.priority) ? 2 : Number(t.priority));
  const choices = {
    due: (a, b) => deadline(a, b) || (prio(b) - prio(a)),
    priority: (a, b) => (prio(b) - prio(a)) || deadline(a, b),
    title: (a, b) => cmp(a.title, b.title),
  };
  const reference = (list, sort) => [...list].sort((a, b) => (Boolean(a.completed) - Boolean(b.completed))
    || choices[sort](a, b) || cmp(a.title, b.title) || cmp(a.id, b.id));

  let seed = 42;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor(seed / 65536) % n;
  };
  const days = ['2024-03-09', '2024-03-10', '2024-3-9', '2024-12-01', '', null, '2023-01-31', '02024-01-01'];
  const times = ['09:00', '9:00', '10:00', '09:00:30', '23:59:59', '', null, '24:00', '08:5', '9:00:00'];
  const titleSet = ['Task 2', 'task 2', 'Task 10', 'Tâsk 2', 'tâsk 02', 'écoute', 'Ecoute', '', null, 'a-b', 'ab',
    'a b', '10', '9', 'Z', 'z', 'Ωmega', '日本', 'x 1.5', 'x 1.10'];
  const ids = [() => random(1000), () => String(random(1000)), () => '007', () => '7', () => -3, () => 1.5,
    () => 2 ** 60, () => null, () => 'a12', () => '', () => 12, () => -10, () => 1.25, () => '-4'];
  const priorities = [1, 2, 3, 0, null, '3', -1, Infinity, NaN, 'high'];
  const make = (count, extra) => Array.from({ length: count }, () => ({
    id: ids[random(ids.length)](),
    title: random(2) === 0 ? `${extra} ${random(60)}` : titleSet[random(titleSet.length)],
    due_date: days[random(days.length)],
    due_time: times[random(times.length)],
    priority: priorities[random(priorities.length)],
    completed: random(4) === 0,
  }));
  const sets = [
    ['first set', [...make(600, 'Item'), { id: 50, title: 'Item 7' }]],
    ['the same titles again', make(600, 'Item')],
    ['a few new titles, some equal to known ones', [...make(600, 'Item'),
      ...['ITEM 7', 'Îtem 7', 'item 007', 'Fresh', 'Item 7'].map((title, id) => ({ id, title }))]],
    ['mostly new titles', make(300, 'Other')],
    ['a small set after large ones', make(12, 'Small')],
  ];
  for (const [name, tasks] of sets) {
    for (const sort of Object.keys(choices)) {
      const got = sortTodos(tasks, sort);
      const want = reference(tasks, sort);
      assert.ok(got.every((task, i) => task === want[i]), `${name}, by ${sort}`);
    }
  }
});
