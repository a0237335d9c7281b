// The frame's sidebar and the five task views as drawn from the store's data.
import { bootWorkspace, shownText, todo, USER } from './support/workspace-env.js';
import { dayLabel } from './support/locale.js';
import { layoutDay } from '../../frontend/workspace-markup.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';


const depthOf = (node) => Number(/--depth:(\d+)/.exec(node.getAttribute('style'))[1]);
const treeOf = ($$) => $$('.group-node').map((node) => `${'  '.repeat(depthOf(node))}${node.querySelector('.group-name').textContent}`);
const group = (id, name, fields = {}) => ({ id, name, color: '#14b8a6', parent: null, access: 'owner', ...fields });
const styleValue = (element, name) => new RegExp(`${name}:([^;]+)`).exec(element.getAttribute('style'))[1];

test('groups are drawn once each: top groups by name, then parent cycles, shared ones in their own section', async () => {
  const categories = [
    group(1, 'Éclair'),
    group(2, 'apple'),
    group(3, 'Banana'),
    group(4, 'Loop B', { parent: 5 }),
    group(5, 'Loop A', { parent: 4 }),
    group(6, 'Pip', { parent: 2 }),
    group(7, 'Borrowed', { access: 'read', parent: 2 }),
    group(8, 'Lent', { access: 'write' }),
  ];
  const { $, $$ } = await bootWorkspace({ state: { categories } });
  assert.deepEqual(treeOf($$), ['apple', '  Pip', '  Borrowed', 'Banana', 'Éclair', 'Loop A', '  Loop B', 'Lent']);
  assert.equal($('.shared-heading').textContent, 'Shared with me');
  assert.equal($('.group-tree').lastElementChild.querySelector('.group-name').textContent, 'Lent');
  const badge = (name) => $$('.group-node').find((node) => node.textContent.includes(name)).querySelector('.sharing-badge');
  assert.equal(badge('Borrowed').getAttribute('title'), 'View only');
  assert.equal(badge('Lent').getAttribute('title'), 'Shared with you');
  assert.equal(badge('apple'), null);
  assert.equal($$('.group-node')[0].querySelector('.group-link').getAttribute('title'), 'apple');
  assert.equal($$('.group-node')[1].querySelector('.group-link').getAttribute('title'), 'apple / Pip');
});

test('without own groups the tree says so', async () => {
  const { $ } = await bootWorkspace({ state: { categories: [group(1, 'Theirs', { access: 'read' })] } });
  // Its "+" is drawn by the style sheet, with an empty alternative text (it is said in words).
  const [, sign, alternative] = /\.sidebar-empty \.new-group-sign::before \{\s*content: "(.*)" \/ "(.*)";/
    .exec(readFileSync(new URL('../../frontend/list.css', import.meta.url), 'utf8'));
  const hint = $('.sidebar-empty').cloneNode(true);
  hint.querySelector('.new-group-sign').textContent = sign;
  assert.deepEqual([shownText(hint), alternative], ['No groups yet. Use + to make one.', '']);
  assert.equal($('.shared-heading').textContent, 'Shared with me');
});

test('folding a group hides all its descendants from both sections; unfolding shows them under it', async () => {
  const categories = [
    group(10, 'Home', { is_shared: true }),
    group(11, 'Garden', { parent: 10 }),
    group(20, 'Family', { access: 'write', parent: 10 }),
    group(21, 'Recipes', { access: 'read', parent: 20 }),
    group(30, 'Work'),
  ];
  const { $, $$ } = await bootWorkspace({ state: { categories } });
  const home = () => $$('.group-node')[0];
  assert.equal(home().querySelector('.sharing-badge').getAttribute('title'), 'Shared');
  assert.deepEqual(treeOf($$), ['Home', '  Garden', '  Family', '    Recipes', 'Work']);
  const fold = home().querySelector('.fold');
  assert.equal(fold.getAttribute('aria-label'), 'Collapse Home');
  assert.equal(fold.getAttribute('aria-expanded'), 'true');
  assert.equal(fold.textContent, '⌄');
  assert.ok($$('.group-node')[4].querySelector('.fold-space'));

  fold.click();
  assert.deepEqual(treeOf($$), ['Home', 'Work']);
  assert.equal(home().querySelector('.fold').getAttribute('aria-label'), 'Expand Home');
  assert.equal(home().querySelector('.fold').textContent, '›');
  assert.ok($('.shared-heading'), 'the shared heading stays while shared groups exist');

  home().querySelector('.fold').click();
  assert.deepEqual(treeOf($$), ['Home', '  Garden', '  Family', '    Recipes', 'Work']);
});

test('folded groups that come to form a parent cycle stay reachable', async () => {
  const categories = [group(1, 'A'), group(2, 'B', { parent: 1 }), group(3, 'C', { parent: 2 })];
  const { $$, store } = await bootWorkspace({ state: { categories } });
  $$('.group-node')[1].querySelector('.fold').click();
  $$('.group-node')[0].querySelector('.fold').click();
  assert.deepEqual(treeOf($$), ['A']);
  store.update({ categories: [group(1, 'A', { parent: 2 }), group(2, 'B', { parent: 1 }), group(3, 'C', { parent: 2 })] });
  assert.deepEqual(treeOf($$), ['A']);
  $$('.group-node')[0].querySelector('.fold').click();
  assert.deepEqual(treeOf($$), ['B']);
  $$('.group-node')[0].querySelector('.fold').click();
  assert.deepEqual(treeOf($$), ['A', '  B', '    C']);
});

test('indentation stops growing at depth 12; counts include the groups below', async () => {
  const categories = Array.from({ length: 20 }, (_, i) => group(i + 1, `Level ${i + 1}`, { parent: i ? i : null }));
  const todos = [todo({ category: 1 }), todo({ category: 20, completed: true }), todo({ category: 13 }), todo()];
  const { $$ } = await bootWorkspace({ state: { categories, todos } });
  const nodes = $$('.group-node');
  assert.deepEqual(nodes.map(depthOf), [...Array.from({ length: 13 }, (_, i) => i), 12, 12, 12, 12, 12, 12, 12]);
  const counts = nodes.map((node) => Number(node.querySelector('.group-link small').textContent));
  assert.equal(counts[0], 3);
  assert.equal(counts[12], 2);
  assert.equal(counts[13], 1);
  assert.equal(counts[19], 1);
});

test('smart lists and the footer count every loaded task; zero counts are not shown', async () => {
  const todos = [
    todo({ due_date: '2024-03-13' }),
    todo({ due_date: '2024-03-13', completed: true }),
    todo({ due_date: '2024-03-14' }),
    todo({ category: 1 }),
  ];
  const { $, $$, store } = await bootWorkspace({ state: { todos, invitations: [], categories: [group(1, 'Home')] } });
  const count = (status) => $(`.nav-link[data-status="${status}"] .nav-count`)?.textContent ?? null;
  assert.deepEqual(['all', 'today', 'active', 'completed'].map(count), ['4', '1', '3', '1']);
  assert.equal($('.sidebar-tool .count'), null);
  assert.equal($('.stats-line').textContent, '4 total · 1 due today · 1 done');
  assert.equal($('.nav-link.active').getAttribute('data-status'), 'all');

  store.update({ todos: [todo({ completed: true })], invitations: [{ id: 1 }, { id: 2 }] });
  assert.equal(count('active'), null);
  assert.equal($('.sidebar-tool .count').textContent, '2');

  $$('.group-link')[0].click();
  assert.equal($('.nav-link.active'), null);
  assert.equal($('.status-pills [aria-pressed="true"]').getAttribute('data-status'), 'all');
});

test('the account row names the account and falls back for a missing email', async () => {
  const { $ } = await bootWorkspace({ state: { user: { id: 3, username: 'zed' } } });
  assert.equal($('.avatar').textContent, 'ZE');
  assert.equal($('.account-text strong').textContent, 'zed');
  assert.equal($('.account-text small').textContent, 'Tarnwick account');
  assert.equal($('.logout-action').getAttribute('data-action'), 'sign-out');
  assert.equal($('.logout-action').getAttribute('aria-label'), 'Sign out');
});

test('the automatic choice counts open visible dated tasks of today and of the Monday-to-Sunday week', async (t) => {
  const on = (day, n, fields = {}) => Array.from({ length: n }, () => todo({ due_date: `2024-03-${day}`, ...fields }));
  const cases = [
    { name: '4 today', todos: on(13, 4), view: 'Day' },
    { name: '3 today and 4 more this week', todos: [...on(13, 3), ...on(14, 1), ...on(15, 1), ...on(17, 2)], view: 'Week' },
    { name: '6 this week', todos: [...on(13, 3), ...on(16, 3)], view: 'List' },
    { name: 'the account week start does not move the week', todos: [...on(13, 3), ...on(16, 3), ...on(10, 1)], user: { ...USER, week_starts_on: 6 }, view: 'List' },
    { name: 'completed tasks never count', todos: [...on(13, 3), ...on(13, 1, { completed: true })], view: 'List' },
    { name: 'filtered-out tasks never count', todos: [...on(13, 2), ...on(13, 2, { category: 2 })], filter: { categoryId: 1 }, view: 'List' },
    { name: 'the Completed status is always the list', todos: on(13, 5, { completed: true }), filter: { status: 'completed' }, view: 'List' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const state = { todos: c.todos, filter: c.filter, categories: [group(1, 'One'), group(2, 'Two')] };
      if (c.user) state.user = c.user;
      const { controller, $ } = await bootWorkspace({ state });
      controller.setView('auto');
      assert.equal($('.auto-view small').textContent, c.view);
      assert.equal($('.auto-view').getAttribute('aria-pressed'), 'true');
      assert.equal(Boolean($('.calendar-navigation button')), c.view !== 'List');
      assert.equal(Boolean($('#group-filter')), c.view === 'List');
    });
  }
});

test('layoutDay: a window across midnight gives an entry on both days, each clipped', () => {
  const task = todo({ due_date: '2024-03-14', due_time: '00:15', estimated_minutes: 60 });
  const [before] = layoutDay([task], [], '2024-03-13');
  const [after] = layoutDay([task], [], new Date(2024, 2, 14, 15, 30));
  assert.equal(before.todo, task);
  assert.deepEqual([before.minute, before.minutes, before.lanes], [23 * 60 + 15, 45, 1]);
  assert.deepEqual([after.minute, after.minutes], [0, 15]);
  assert.equal(before.start.getTime(), new Date(2024, 2, 13, 23, 15).getTime());
  assert.equal(after.end.getTime(), new Date(2024, 2, 14, 0, 15).getTime());
  assert.deepEqual(layoutDay([task], [], '2024-03-15'), []);
});

test('layoutDay: overlapping entries share lanes within their cluster', () => {
  const at = (time, minutes = 30) => todo({ title: time, due_date: '2024-03-13', due_time: time, estimated_minutes: minutes });
  const three = layoutDay([at('11:00'), at('10:15'), at('10:00')], [], '2024-03-13');
  assert.deepEqual(three.map((e) => [e.title, e.lane, e.lanes]), [['10:00', 0, 2], ['10:15', 1, 2], ['11:00', 0, 1]]);

  // A lane is reused once its last entry has ended; the cluster goes on while entries overlap its span.
  const reuse = layoutDay([at('10:00', 60), at('09:30', 15), at('10:30', 45)], [], '2024-03-13');
  assert.deepEqual(reuse.map((e) => [e.title, e.lane, e.lanes]), [['10:00', 0, 2], ['09:30', 1, 2], ['10:30', 1, 2]]);
});

test('layoutDay: events are kept when timed, valid and overlapping; untimed tasks never become entries', () => {
  const events = [
    { id: 1, summary: 'Stand-up', starts_at: '2024-03-13T08:00:00Z', ends_at: '2024-03-13T08:15:00Z' },
    { id: 2, starts_at: '2024-03-12T22:00:00Z', ends_at: '2024-03-13T00:30:00Z' },
    { id: 3, summary: 'Holiday', all_day: true, starts_at: '2024-03-13T00:00:00Z', ends_at: '2024-03-14T00:00:00Z' },
    { id: 4, summary: 'Broken', starts_at: 'soon', ends_at: '2024-03-13T10:00:00Z' },
    { id: 5, summary: 'Backwards', starts_at: '2024-03-13T10:00:00Z', ends_at: '2024-03-13T09:00:00Z' },
    { id: 6, summary: 'Tomorrow', starts_at: '2024-03-14T08:00:00Z', ends_at: '2024-03-14T09:00:00Z' },
  ];
  const untimed = todo({ due_date: '2024-03-13' });
  const entries = layoutDay([untimed], events, '2024-03-13');
  assert.deepEqual(entries.map((e) => [e.event.id, e.title, e.minute, e.minutes]), [
    [2, 'Busy', 0, 90],
    [1, 'Stand-up', 9 * 60, 15],
  ]);
});

test('layoutDay: a day with a clock change lasts 23 hours', () => {
  const events = [{ id: 1, summary: 'All of it', starts_at: '2024-03-30T12:00:00Z', ends_at: '2024-04-01T12:00:00Z' }];
  const [entry] = layoutDay([], events, '2024-03-31');
  assert.deepEqual([entry.minute, entry.minutes], [0, 23 * 60]);
});

test('blocks: height from the length with a 24-pixel floor, short blocks, meta line and colour', async () => {
  const at = (due_time, estimated_minutes, fields = {}) => todo({ title: due_time, due_date: '2024-03-13', due_time, estimated_minutes, ...fields });
  const todos = [at('12:00', null, { category_color: '#AbCdEf' }), at('14:00', 10), at('16:00', 37), at('18:00', 36, { category_color: 'teal' })];
  const events = [{ id: 'e', summary: 'Review', location: 'Room 2', feed_name: 'Work', colour: '#123456', starts_at: '2024-03-13T20:00:00Z', ends_at: '2024-03-13T21:00:00Z' }];
  const { controller, $$ } = await bootWorkspace({ state: { todos, events } });
  controller.setView('day');
  const blocks = $$('.time-block');
  const facts = blocks.map((b) => [b.querySelector('strong').textContent, styleValue(b, 'top'), styleValue(b, 'height'), b.classList.contains('short-block'), b.querySelector('.block-meta').textContent, styleValue(b, '--task-colour')]);
  assert.deepEqual(facts, [
    ['12:00', '644px', '28px', true, '30m assumed', '#AbCdEf'],
    ['14:00', '774.67px', '24px', true, '10m', '#0f766e'],
    ['16:00', '861.47px', '34.53px', false, '37m', '#0f766e'],
    ['18:00', '974.4px', '33.6px', true, '36m', '#0f766e'],
    ['Review', '1176px', '56px', false, 'Calendar · view only', '#123456'],
  ]);
  assert.equal(blocks[0].querySelector('.block-time').textContent, '11:30–12:00');
  assert.equal(blocks[0].getAttribute('data-todo-id'), blocks[0].getAttribute('data-id'));
  assert.equal(blocks[0].getAttribute('draggable'), 'true');
  assert.equal(blocks[4].tagName, 'DIV');
  assert.ok(blocks[4].classList.contains('calendar-event'));
  assert.equal(blocks[4].getAttribute('title'), 'Review · Room 2 · Work');
});

test('blocks of one cluster split the column width', async () => {
  const at = (due_time) => todo({ due_date: '2024-03-13', due_time });
  const { controller, $$ } = await bootWorkspace({ state: { todos: [at('10:00'), at('10:15'), at('11:00')] } });
  controller.setView('day');
  assert.deepEqual($$('.time-block').map((b) => [styleValue(b, 'left'), styleValue(b, 'width')]), [
    ['calc(0% + 3px)', 'calc(50% - 6px)'],
    ['calc(50% + 3px)', 'calc(50% - 6px)'],
    ['calc(0% + 3px)', 'calc(100% - 6px)'],
  ]);
});

test('the midnight-crossing block shows its own range on both days of the week', async () => {
  const task = todo({ title: 'Late', due_date: '2024-03-14', due_time: '00:15', estimated_minutes: 60 });
  const { controller, $$ } = await bootWorkspace({ state: { todos: [task] } });
  controller.setView('week');
  const columns = $$('.day-column');
  const ranges = columns.map((c) => [...c.querySelectorAll('.block-time')].map((t) => t.textContent));
  assert.deepEqual(ranges, [[], [], ['23:15–00:15'], ['23:15–00:15'], []]);
});

test('a task due outside the shown days has a block on each shown day its time reaches into', async (t) => {
  // The week shown is Monday 11 to Friday 15 March.
  const cases = [
    { name: 'due on the Saturday just after midnight', due: ['2024-03-16', '00:10'], days: [[], [], [], [], ['23:40–00:10']] },
    { name: 'lasting three days, due the Monday after', due: ['2024-03-18', '09:00', 4320], days: [[], [], [], [], ['09:00–09:00']] },
    { name: 'lasting two weeks, due the Friday after', due: ['2024-03-22', '12:00', 20160], days: Array(5).fill(['12:00–12:00']) },
    { name: 'due on the Sunday before, late', due: ['2024-03-10', '23:50', 120], days: [[], [], [], [], []] },
    { name: 'due on the Saturday, in the morning', due: ['2024-03-16', '10:00'], days: [[], [], [], [], []] },
    { name: 'due on the Wednesday', due: ['2024-03-13', '10:00'], days: [[], [], ['09:30–10:00'], [], []] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const [date, time, minutes = null] = c.due;
      const task = todo({ title: 'Reaching', due_date: date, due_time: time, estimated_minutes: minutes });
      const { controller, $$ } = await bootWorkspace({ state: { todos: [task] } });
      controller.setView('week');
      const ranges = $$('.day-column').map((column) => [...column.querySelectorAll('.block-time')].map((b) => b.textContent));
      assert.deepEqual(ranges, c.days);
    });
  }
});

test('the calendar opens at its first block less 15 minutes, else at 08:00, and keeps its scroll while shown', async (t) => {
  const cases = [
    { name: 'no blocks', todos: [], minute: 480 },
    { name: 'first block at 00:10', todos: [todo({ due_date: '2024-03-13', due_time: '00:40' })], minute: 0 },
    { name: 'first block at 10:00', todos: [todo({ due_date: '2024-03-13', due_time: '10:30' }), todo({ due_date: '2024-03-14', due_time: '15:00' })], minute: 585 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { controller, $, store } = await bootWorkspace({ state: { todos: c.todos } });
      controller.setView('week');
      const scroll = $('.calendar-scroll');
      assert.equal(scroll.getAttribute('data-opening-minute'), String(c.minute));
      assert.equal(scroll.scrollTop, (c.minute * 56) / 60);
      scroll.scrollTop = 300;
      store.update({ todos: [...c.todos] });
      assert.equal($('.calendar-scroll').scrollTop, 300);
      controller.setView('day');
      assert.equal($('.calendar-scroll').scrollTop, 300);
    });
  }
});

test('a busy "No time" row keeps where it was scrolled to when the calendar is drawn again', async () => {
  const untimed = Array.from({ length: 20 }, (_, i) => todo({ title: `Errand ${i}`, due_date: '2024-03-13' }));
  const { controller, $, $$, store } = await bootWorkspace({ state: { todos: untimed } });
  controller.setView('week');
  $('.all-day').scrollTop = 200;
  $('.calendar-scroll').scrollTop = 300;
  store.update({ todos: [...untimed, todo({ title: 'Errand 20', due_date: '2024-03-13' })] });
  assert.equal($$('.all-day-task').length, 21, 'the calendar is drawn again');
  assert.deepEqual([$('.all-day').scrollTop, $('.calendar-scroll').scrollTop], [200, 300]);
});

test('the week shows weekends only when the account asks, from its first day; the day view shows any day', async (t) => {
  const cases = [
    { user: { show_weekend: false, week_starts_on: 0 }, days: ['11', '12', '13', '14', '15'] },
    { user: { show_weekend: false, week_starts_on: 6 }, days: ['11', '12', '13', '14', '15'] },
    { user: { show_weekend: true, week_starts_on: 6 }, days: ['10', '11', '12', '13', '14', '15', '16'] },
    { user: { show_weekend: 'yes' }, days: ['11', '12', '13', '14', '15'] },
    { user: { show_weekend: true }, days: ['11', '12', '13', '14', '15', '16', '17'] },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.user), async () => {
      const { controller, $, $$ } = await bootWorkspace({ state: { user: { ...USER, ...c.user } } });
      controller.setView('week');
      assert.deepEqual($$('.calendar-date').map((b) => b.querySelector('strong').textContent), c.days);
      assert.deepEqual($$('.day-column').map((col) => col.getAttribute('data-drop-date').slice(8)), c.days);
      assert.equal(styleValue($('.calendar-view'), '--days'), String(c.days.length));
      assert.ok(!$('.calendar-view').classList.contains('single-day'));
    });
  }
  await t.test('a Saturday in the day view', async () => {
    const { controller, $, $$, win } = await bootWorkspace();
    controller.setView('day');
    const field = $('#calendar-date');
    field.value = '2024-03-16';
    field.dispatchEvent(new win.Event('change', { bubbles: true }));
    assert.deepEqual($$('.calendar-date').map((b) => b.textContent), ['Sat 16']);
    assert.ok($('.calendar-view').classList.contains('single-day'));
    assert.equal($('.now-line'), null);
  });
});

test('the now-line is drawn in today\'s column only; the head marks today', async () => {
  const { controller, $$ } = await bootWorkspace();
  controller.setView('week');
  const columns = $$('.day-column');
  assert.deepEqual(columns.map((c) => Boolean(c.querySelector('.now-line'))), [false, false, true, false, false]);
  assert.equal(styleValue(columns[2].querySelector('.now-line'), 'top'), '560px');
  assert.deepEqual($$('.calendar-date.today').map((b) => b.getAttribute('data-date')), ['2024-03-13']);
});

test('the No time row holds untimed tasks then all-day events; the undated panel lists open undated tasks', async () => {
  const todos = [
    todo({ title: 'Untimed', due_date: '2024-03-13' }),
    todo({ title: 'Done untimed', due_date: '2024-03-13', completed: true }),
    todo({ title: 'Undated one' }),
    todo({ title: 'Undated done', completed: true }),
  ];
  const events = [
    { id: 1, summary: 'Conference', all_day: true, starts_at: '2024-03-12T23:00:00Z', ends_at: '2024-03-14T23:00:00Z' },
    { id: 2, all_day: true, starts_at: '2024-03-15T23:00:00Z', ends_at: '2024-03-16T23:00:00Z' },
  ];
  const { controller, $, $$ } = await bootWorkspace({ state: { todos, events } });
  controller.setView('week');
  const cells = $$('.all-day-cell').map((cell) => [...cell.children].map((c) => `${c.className}:${shownText(c)}`));
  assert.deepEqual(cells, [
    [],
    [],
    ['all-day-task:Untimed', 'all-day-task is-complete:Done untimed', 'all-day-event:Conference'],
    ['all-day-event:Conference'],
    [],
  ]);
  assert.equal($('.all-day .calendar-ruler-label').textContent, 'No time');
  assert.equal($('.undated-panel header').textContent, 'Undated1');
  assert.deepEqual($$('.undated-panel .task-row').map((r) => [r.classList.contains('compact-task'), r.querySelector('.task-title').textContent]), [[true, 'Undated one']]);

  controller.setView('day');
  assert.equal($('.undated-panel .view-hint'), null);
});

test('the timeline orders tasks at their deadlines and events at their start, day by day', async () => {
  const todos = [
    todo({ title: 'Untimed', due_date: '2024-03-13' }),
    todo({ title: 'Morning', due_date: '2024-03-13', due_time: '09:00', estimated_minutes: 90 }),
    todo({ title: 'Also nine', due_date: '2024-03-13', due_time: '09:00' }),
    todo({ title: 'At one', due_date: '2024-03-13', due_time: '13:00' }),
    todo({ title: 'Tomorrow', due_date: '2024-03-14', due_time: '08:00' }),
    todo({ title: 'Someday' }),
  ];
  const events = [{ id: 1, summary: 'Lunch', location: 'Canteen', starts_at: '2024-03-13T12:00:00Z', ends_at: '2024-03-13T13:00:00Z' }];
  const { controller, $, $$, store } = await bootWorkspace({ state: { todos, events } });
  controller.setView('timeline');
  const read = () => [...$('.timeline').children].map((node) => {
    if (node.classList.contains('timeline-date')) return `# ${node.textContent}`;
    if (node.classList.contains('task-section')) return `section ${node.getAttribute('aria-label')}: ${[...node.querySelectorAll('.task-title')].map((e) => e.textContent)}`;
    const what = node.querySelector('.task-title, .event-row strong').textContent;
    return `${node.querySelector('.timeline-clock').textContent} ${what}`;
  });
  assert.deepEqual(read(), [
    `# ${dayLabel('Wed 13 Mar')}`,
    '08:30 to 09:00 Also nine',
    '07:30 to 09:00 Morning',
    '12:30 to 13:00 At one',
    '13:00 to 14:00 Lunch',
    'No time Untimed',
    `# ${dayLabel('Thu 14 Mar')}`,
    '07:30 to 08:00 Tomorrow',
    'section No date: Someday',
  ]);
  assert.equal($('.event-row').textContent, 'Calendar · view onlyLunchCanteen');

  store.setFilter({ query: 'mor' });
  assert.deepEqual(read(), [
    `# ${dayLabel('Wed 13 Mar')}`, '07:30 to 09:00 Morning', '13:00 to 14:00 Lunch',
    `# ${dayLabel('Thu 14 Mar')}`, '07:30 to 08:00 Tomorrow',
  ]);

  store.setFilter({ query: 'so' });
  assert.deepEqual(read(), [
    `# ${dayLabel('Wed 13 Mar')}`, '08:30 to 09:00 Also nine', '13:00 to 14:00 Lunch', 'section No date: Someday',
  ]);

  store.setFilter({ query: 'nothing matches' });
  assert.deepEqual(read(), [`# ${dayLabel('Wed 13 Mar')}`, '13:00 to 14:00 Lunch']);

  store.update({ events: [] });
  store.setFilter({ query: 'someday' });
  assert.equal($('.timeline'), null);
  assert.equal($('.empty-state h2').textContent, 'Nothing scheduled');
  assert.equal($('.empty-state p').textContent, 'Give a task a date to include it in your timeline.');
  assert.equal($$('.task-row').length, 0);
});

test('a search narrowing the timeline keeps the dated and the undated tasks it finds', async () => {
  const todos = [
    todo({ title: 'Dated one', due_date: '2024-03-13' }), todo({ title: 'Dated plan', due_date: '2024-03-14' }),
    todo({ title: 'Undated fig' }), todo({ title: 'Undated pear' }), todo({ title: 'Undated plum' }),
  ];
  const { controller, $$, store } = await bootWorkspace({ state: { todos } });
  controller.setView('timeline');
  const titles = () => $$('.timeline .task-title').map((title) => title.textContent);
  const all = ['Dated one', 'Dated plan', 'Undated fig', 'Undated pear', 'Undated plum'];
  assert.deepEqual(titles(), all);
  for (const [query, want] of [['p', ['Dated plan', 'Undated pear', 'Undated plum']], ['pl', ['Dated plan', 'Undated plum']], ['plu', []], ['', all]]) {
    store.setFilter({ query });
    assert.deepEqual(titles(), want, query);
  }
});

test('the timeline places tasks on the days the clocks change as their windows end, like on any other day', async () => {
  // Berlin: 2024-03-31 has no 02:00-03:00, 2024-10-27 has it twice. Each task with the instant
  // it stands at: the end of its window (17:00 without a due time; a time the day skips is
  // taken an hour on, a time it has twice the first time), or its day's midnight when its
  // time is not one.
  const plan = [
    ['2024-03-31', '23:59:59', '2024-03-31T21:59:59Z'], ['2024-03-31', null, '2024-03-31T15:00:00Z'],
    ['2024-03-31', '02:30', '2024-03-31T01:30:00Z'], ['2024-03-31', '03:15', '2024-03-31T01:15:00Z'],
    ['2024-03-31', '01:30', '2024-03-31T00:30:00Z'], ['2024-03-31', '00:00', '2024-03-30T23:00:00Z'],
    ['2024-03-30', '23:30', '2024-03-30T22:30:00Z'], ['2024-03-31', '25:00', '2024-03-30T23:00:00Z'],
    ['2024-10-27', '02:30', '2024-10-27T00:30:00Z'], ['2024-10-27', '01:59', '2024-10-26T23:59:00Z'],
    ['2024-10-27', '03:00', '2024-10-27T02:00:00Z'], ['2024-10-27', null, '2024-10-27T16:00:00Z'],
    ['2024-10-27', '02:30:30', '2024-10-27T00:30:30Z'], ['2024-04-01', '00:30', '2024-03-31T22:30:00Z'],
    ['2024-04-01', '9:00', '2024-03-31T22:00:00Z'], ['2024-04-01', '16:59:59', '2024-04-01T14:59:59Z'],
    ['2024-04-01', null, '2024-04-01T15:00:00Z'], ['2024-04-01', '17:00', '2024-04-01T15:00:00Z'],
  ];
  const todos = plan.map(([date, time], i) => todo({ id: 100 + i, title: `T${i}`, due_date: date, due_time: time }));
  const { controller, $$, $ } = await bootWorkspace({ state: { todos } });
  controller.setView('timeline');
  const listed = $$('.timeline .task-row').map((row) => row.getAttribute('data-todo-id'));
  controller.setView('list');
  const listOrder = $$('.task-row').map((row) => row.getAttribute('data-todo-id'));
  controller.setView('timeline');
  // Tasks at the same instant keep the list's order.
  const at = (task) => Date.parse(plan[task.id - 100][2]);
  const expected = [...todos].sort((a, b) => (at(a) - at(b)) || (listOrder.indexOf(String(a.id)) - listOrder.indexOf(String(b.id))));
  assert.deepEqual(listed, expected.map((task) => String(task.id)));
  const headings = $$('.timeline > .timeline-date').map((h) => h.textContent);
  assert.deepEqual(headings, [dayLabel('Sat 30 Mar'), dayLabel('Sun 31 Mar'), dayLabel('Mon 1 Apr'), dayLabel('Sun 27 Oct')]);
  assert.equal($('.timeline-entry .timeline-clock').textContent, '23:00 to 23:30');
});

test('the focus view shows the running task first by deadline, or the opened one', async () => {
  const todos = [
    todo({ id: 1, title: 'Second running', due_date: '2024-03-13', due_time: '10:45', estimated_minutes: 60 }),
    todo({ id: 2, title: 'First running', due_date: '2024-03-13', due_time: '10:20:30', estimated_minutes: 60, notes: 'Bring slides' }),
    todo({ id: 3, title: 'Later', due_date: '2024-03-14' }),
    ...Array.from({ length: 9 }, (_, i) => todo({ id: 10 + i, title: `Open ${i}` })),
    todo({ id: 30, title: 'Closed', completed: true }),
  ];
  const { controller, $, $$ } = await bootWorkspace({ state: { todos } });
  controller.setView('focus');
  assert.equal($('.focus-card .eyebrow').textContent, 'Time to work on');
  assert.equal($('.focus-card h2').textContent, 'First running');
  assert.equal($('.focus-notes').textContent, 'Bring slides');
  assert.equal($('.focus-facts').textContent, `${dayLabel('Wed 13 Mar')} · 10:201h estimated`);
  assert.equal($('.focus-clock strong').textContent, '21');
  assert.equal($('.focus-card .view-hint').textContent, '1 other task scheduled now.');
  assert.equal($('.focus .task-section .count').textContent, '11');
  assert.equal($$('.focus .task-section .task-row').length, 8);
  assert.ok($$('.focus .task-section .task-row').every((row) => row.classList.contains('compact-task')));

  $$('.focus .task-section .task-main').find((b) => b.textContent.startsWith('Later')).click();
  assert.equal($('.focus-card h2').textContent, 'Later');
  assert.equal($('.focus-card .eyebrow').textContent, 'Your next task');
  assert.equal($('.focus-clock'), null);
  assert.equal($('.focus-card .view-hint').textContent, '2 other tasks scheduled now.');
  assert.equal($('.focus-facts').textContent, dayLabel('Thu 14 Mar'));
  assert.equal($('[data-action="complete-focus"]').getAttribute('data-id'), '3');
});

test('the focus view without open tasks, and a task without a deadline', async () => {
  const { controller, $, store } = await bootWorkspace({ state: { todos: [todo({ completed: true })] } });
  controller.setView('focus');
  assert.equal($('.empty-state h2').textContent, 'No open tasks');
  assert.equal($('.empty-state p').textContent, 'Change your filters, or add a task.');
  store.update({ todos: [todo({ title: 'Only', access: 'read' })] });
  assert.equal($('.focus-facts').textContent, 'No deadline');
  assert.equal($('[data-action="complete-focus"]').disabled, true);
  assert.equal($('.focus .task-section .count').textContent, '0');
  assert.equal($('.focus .task-section .view-hint').textContent, 'No other tasks in this view.');
});

test('the list groups by date, by group or not at all, in visible order', async () => {
  const todos = [
    todo({ title: 'Late', due_date: '2024-03-12', category: 1 }),
    todo({ title: 'Now', due_date: '2024-03-13' }),
    todo({ title: 'Soon', due_date: '2024-03-15', category: 1 }),
    todo({ title: 'Whenever' }),
    todo({ title: 'Done', due_date: '2024-03-12', completed: true }),
  ];
  const { $, $$, win } = await bootWorkspace({ state: { todos, categories: [group(1, 'Home')] } });
  const sections = () => $$('.task-section').map((s) => [s.querySelector('.section-label h2')?.textContent ?? null,
    s.querySelector('.section-label .count')?.textContent ?? null, [...s.querySelectorAll('.task-title')].map((e) => e.textContent).join(',')]);
  assert.deepEqual(sections(), [[null, null, 'Late,Now,Soon,Whenever,Done']]);
  const choose = (value) => {
    const select = $('#group-filter');
    select.value = value;
    select.dispatchEvent(new win.Event('change', { bubbles: true }));
  };
  choose('date');
  assert.deepEqual(sections(), [
    ['Overdue', '1', 'Late'], ['Today', '1', 'Now'], [dayLabel('Fri 15 Mar'), '1', 'Soon'], ['No date', '1', 'Whenever'], ['Completed', '1', 'Done'],
  ]);
  choose('category');
  assert.deepEqual(sections(), [['Home', '2', 'Late,Soon'], ['No group', '3', 'Now,Whenever,Done']]);
  assert.equal($('#group-filter').value, 'category');
});

test('a task row: marks, facts, menu and the rights they depend on', async () => {
  const todos = [
    todo({ id: 1, title: 'Late one', priority: 5, due_date: '2024-03-12', due_time: '09:30:00', estimated_minutes: 90, notes: 'n', attachments: [{}, {}], is_shared: true }),
    todo({ id: 2, title: 'Theirs', priority: 0, access: 'read', owner_name: 'Bea', category: 9, category_name: 'Their group', category_color: '#ff0000' }),
    todo({ id: 3, title: 'Done', priority: 3, completed: true }),
  ];
  const { $$, store } = await bootWorkspace({ state: { todos } });
  const [late, theirs, done] = $$('.task-row');
  assert.ok(late.classList.contains('is-overdue'));
  assert.ok(late.querySelector('.priority').classList.contains('priority-5'));
  assert.equal(late.querySelector('.priority').textContent, 'Medium');
  const metas = [...late.querySelectorAll('.task-meta > *')].map((m) => m.textContent);
  assert.deepEqual(metas, ['Medium', '12 Mar · 09:30 · late', '1h 30m', 'Notes', 'Shared']);
  assert.ok(late.querySelector('.meta-item.late'));
  assert.equal(late.querySelector('[data-action="attachments"]').textContent, 'Files (2)');
  assert.equal(late.getAttribute('draggable'), 'true');

  assert.ok(theirs.querySelector('.priority-2'));
  assert.deepEqual([...theirs.querySelectorAll('.task-meta > *')].map((m) => m.textContent), ['Medium', 'Their group', 'Bea', 'View only']);
  assert.equal(theirs.querySelector('.group-tag .dot').getAttribute('style'), 'background:#ff0000');
  assert.equal(theirs.querySelector('.task-check').disabled, true);
  assert.equal(theirs.getAttribute('draggable'), null);
  assert.equal(theirs.querySelector('.row-menu [data-action="open-todo"]').textContent, 'View task');
  assert.equal(theirs.querySelector('[data-action="delete-todo"]'), null);

  assert.ok(done.classList.contains('is-complete'));
  assert.equal(done.querySelector('.task-check').checked, true);
  assert.equal(done.querySelector('.task-check').getAttribute('aria-label'), 'Reopen Done');
  assert.equal(done.querySelector('.priority').textContent, 'High');

  store.update({ offline: true });
  const offlineRow = $$('.task-row')[0];
  assert.equal(offlineRow.getAttribute('draggable'), null);
  assert.equal(offlineRow.querySelector('.task-check').disabled, true);
  assert.equal(offlineRow.querySelector('[data-action="delete-todo"]').disabled, true);
});

test('the heading follows the chosen group and the writing rights', async () => {
  const categories = [group(1, 'Home'), group(2, 'Theirs', { access: 'read' })];
  const { $, store } = await bootWorkspace({ state: { categories } });
  assert.equal($('.page-heading h1').textContent, 'My todos');
  assert.equal($('.page-subtitle').textContent, dayLabel('Wednesday 13 Mar'));
  assert.equal($('[data-action="share-category"]'), null);
  store.setFilter({ categoryId: 2 });
  assert.equal($('.page-subtitle').textContent, 'Shared by another account · view only');
  assert.equal($('.heading-actions .primary').disabled, true);
  assert.equal($('#quick-title').disabled, true);
  assert.equal($('.floating-new-task').disabled, true);
  store.setFilter({ categoryId: 1 });
  assert.equal($('[data-action="edit-category"]').getAttribute('data-id'), '1');
  assert.equal($('.heading-actions .primary').disabled, false);
  store.update({ offline: true });
  assert.equal($('.heading-actions .primary').disabled, true);
  assert.equal($('.notice[role="status"]').textContent, 'You are reading the last saved copy. Reconnect and refresh to make changes.');
});
