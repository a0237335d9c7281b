process.env.TZ = 'Europe/London';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../../frontend/store.js';
import { apiError } from '../../frontend/platform.js';
import { normaliseTodo } from '../../frontend/model.js';
import { createFakePlatform, deferred, flush } from './support/fakes.js';

const NOON = Date.parse('2024-03-09T12:00:00Z'); // the fake clock's start, a Saturday
const TAG_B = 'b'.repeat(64);
const ACCOUNT_CHANGED = 'The account changed. Sign in again to refresh this window.';
const DAY = 24 * 60 * 60 * 1000;

const task = (id, fields = {}) => ({ id, title: `Task ${id}`, access: 'owner', ...fields });

function setup(options = {}) {
  const fake = createFakePlatform(options);
  const store = createStore(fake.platform);
  return { fake, store, clock: fake.clock };
}

async function loaded(options) {
  const context = setup(options);
  assert.equal(await context.store.load(), true);
  context.fake.calls.length = 0;
  return context;
}

const ids = (list) => list.map((record) => record.id);
const paths = (fake, prefix = '') => fake.requests(prefix).map((call) => `${call.method} ${call.path}`);

// Loading ---------------------------------------------------------------------------------

test('two load calls share one load and one set of requests', async () => {
  const { fake, store } = setup({ service: { todos: [task(1, { title: null })], categories: [{ id: 5, name: 'Home' }] } });
  const first = store.load();
  const second = store.load();
  assert.equal(first, second);
  assert.equal(store.state.loading, true);
  assert.equal(await first, true);
  assert.deepEqual(paths(fake), [
    'GET auth/me/',
    'GET todos/?scope=all',
    'GET categories/',
    'GET invitations/',
    'GET calendar-events/?from=2024-02-26&to=2024-04-08',
  ]);
  assert.equal(store.state.loading, false);
  assert.equal(store.state.error, null);
  assert.deepEqual(store.state.user, fake.service.user);
  assert.equal(store.state.todos[0].title, '', 'tasks are normalised');
  assert.equal(store.state.todos[0].priority, 2);
  assert.deepEqual(ids(store.state.categories), [5]);
  assert.equal(fake.cacheWrites.length, 1);
  assert.equal(fake.cacheWrites[0].tag, 'a'.repeat(64));
  assert.notEqual(store.load(), first, 'a finished load does not block the next');
});

test('the calendar window covers the week before to four weeks after the anchor, Monday-based', async () => {
  const cases = [
    ['2024-03-09', 6, 'calendar-events/?from=2024-02-26&to=2024-04-08'],
    ['2024-03-09', 0, 'calendar-events/?from=2024-02-26&to=2024-04-08'],
    ['2024-03-04', 2, 'calendar-events/?from=2024-02-26&to=2024-04-08'],
    ['2024-03-31', 0, 'calendar-events/?from=2024-03-18&to=2024-04-29'],
    ['', 0, 'calendar-events/?from=2024-02-26&to=2024-04-08'],
  ];
  for (const [date, weekStart, expected] of cases) {
    const { fake, store } = setup({ service: { user: { id: 7, week_starts_on: weekStart } } });
    store.setFilter({ date });
    await store.load();
    assert.deepEqual(paths(fake, 'GET calendar'), [`GET ${expected}`], `anchor ${date}`);
  }
});

test('the calendar reply may be a list, a results page or an events object', async () => {
  for (const reply of [[{ id: 'e1' }], { results: [{ id: 'e1' }] }, { events: [{ id: 'e1' }], results: 'ignored' }]) {
    const { fake, store } = setup();
    fake.answer('GET calendar-events/', () => reply);
    await store.load();
    assert.deepEqual(ids(store.state.events), ['e1'], JSON.stringify(reply));
    assert.deepEqual(store.state.warnings, []);
  }
});

test('a signed-out start ends the session without asking the service', async () => {
  const { fake, store } = setup({ signedIn: false });
  assert.equal(await store.load(), false);
  assert.equal(fake.calls.length, 0);
  assert.equal(store.state.needsSignIn, true);
  assert.equal(store.state.error, 'Sign in to see your tasks.');
  assert.equal(store.state.loading, false);
  assert.equal(await store.refresh(), false);
  await assert.rejects(store.request('GET', 'todos/'), (error) => {
    assert.equal(error.message, 'Sign in with Tarnwick first.');
    assert.equal(error.status, 401);
    return true;
  });
  assert.equal(fake.calls.length, 0);
  assert.equal(store.state.error, 'Sign in to see your tasks.', 'the refusal is not reported');
});

// Paging ------------------------------------------------------------------------------------

test('list pages are followed on the configured service whatever host the link names', async () => {
  const { fake, store } = setup();
  fake.answer('GET todos/', (method, path) => ({
    'todos/?scope=all': { results: [task(1)], next: 'https://elsewhere.example/api/todos/?scope=all&page=2' },
    'todos/?scope=all&page=2': { results: [task(2)], next: 'http://10.0.0.1:8080/v2/api/todos/?page=3' },
    'todos/?page=3': { results: [task(3)], next: null },
  })[path]);
  assert.equal(await store.load(), true);
  assert.deepEqual(paths(fake, 'GET todos/'), [
    'GET todos/?scope=all', 'GET todos/?scope=all&page=2', 'GET todos/?page=3',
  ]);
  assert.deepEqual(ids(store.state.todos), [1, 2, 3]);
});

test('bad paging and bad lists fail the refresh with their texts and are neither shown nor saved', async () => {
  const cases = [
    ['GET todos/', () => ({ results: [task(1)], next: 'https://h/api/categories/?page=2' }),
      'The server returned an invalid task page.'],
    ['GET todos/', () => ({ results: [task(1)], next: 'https://h/api/todos/extra/?page=2' }),
      'The server returned an invalid task page.'],
    ['GET todos/', () => ({ results: [task(1)], next: '?page=2' }), 'The server returned an invalid task page.'],
    ['GET todos/', (method, path) => ({ results: [task(1)], next: path === 'todos/?scope=all'
      ? 'https://h/api/todos/?page=2' : 'https://h/api/todos/?scope=all' }),
    'The task list has too many pages.', 2],
    ['GET todos/', () => [task(1), { title: 'no id' }], 'The server returned an invalid task list.'],
    ['GET todos/', () => [task(1), { id: null }], 'The server returned an invalid task list.'],
    ['GET todos/', () => [task(1), [2]], 'The server returned an invalid task list.'],
    ['GET todos/', () => ({ results: { 0: task(1) } }), 'The server returned an invalid task list.'],
    ['GET todos/', () => null, 'The server returned an invalid task list.'],
    ['GET categories/', () => ({ items: [] }), 'The server returned an invalid category list.'],
    ['GET categories/', () => 'categories', 'The server returned an invalid category list.'],
    ['GET auth/me/', () => ({ name: 'no id' }), 'The server returned an invalid account.'],
    ['GET auth/me/', () => null, 'The server returned an invalid account.'],
  ];
  for (const [spec, reply, message, taskReads] of cases) {
    const { fake, store } = setup({ service: { todos: [task(9)] } });
    fake.answer(spec, reply);
    assert.equal(await store.load(), false, message);
    assert.equal(store.state.error, message);
    assert.equal(store.state.offline, false, 'a page error is not a lost connection');
    assert.deepEqual(store.state.todos, []);
    assert.equal(fake.cacheWrites.length, 0);
    assert.equal(store.state.loading, false);
    if (taskReads) assert.equal(fake.requests('GET todos/').length, taskReads, 'stops at the repeated link');
  }
});

test('a list stops after 100 pages', async () => {
  const { fake, store } = setup();
  fake.answer('GET categories/', (method, path) => {
    const page = Number(new URLSearchParams(path.split('?')[1] || '').get('page') || 1);
    return { results: [{ id: page }], next: `https://h/api/categories/?page=${page + 1}` };
  });
  assert.equal(await store.load(), false);
  assert.equal(fake.requests('GET categories/').length, 100);
  assert.equal(store.state.error, 'The category list has too many pages.');
});

test('invitations and calendar problems only warn; old values stay', async () => {
  const { fake, store } = await loaded({
    service: { invitations: [{ id: 'i1' }], events: [{ id: 'e1' }], todos: [task(1)] },
  });
  fake.answer('GET invitations/', () => { throw apiError(500, null); });
  fake.answer('GET calendar-events/', () => ({ events: [{ summary: 'no id' }] }));
  fake.service.todos = [task(1), task(2)];
  assert.equal(await store.refresh(), true);
  assert.deepEqual(ids(store.state.todos), [1, 2]);
  assert.deepEqual(ids(store.state.invitations), ['i1']);
  assert.deepEqual(ids(store.state.events), ['e1']);
  assert.deepEqual(store.state.warnings, ['Invitations could not be refreshed.', 'Calendar events could not be refreshed.']);
  assert.equal(store.state.error, null);
  const saved = JSON.parse(fake.cacheText);
  assert.deepEqual(ids(saved.data.events), ['e1'], 'the invalid events are not saved');
});

// Failures ------------------------------------------------------------------------------------

test('401 on the calendar ends the session although tasks and groups were read', async () => {
  const { fake, store, clock } = await loaded({ service: { todos: [task(1)] } });
  fake.answer('GET calendar-events/', () => { throw apiError(401, null); });
  const clearsBefore = fake.cacheClears;
  assert.equal(await store.refresh(), false);
  assert.equal(store.state.needsSignIn, true);
  assert.equal(store.state.error, 'Your session has ended. Sign in again.');
  assert.deepEqual(store.state.todos, []);
  assert.equal(store.state.user, null);
  await flush();
  assert.equal(fake.cacheClears, clearsBefore + 1);
  assert.equal(clock.timers.length, 0, 'no timer runs after the session ended');
});

test('503 keeps the data shown and marks the store offline; 404 is not offline', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1)] } });
  fake.service.todos = [task(1), task(2)];
  fake.answer('GET todos/', () => { throw apiError(503, null); });
  assert.equal(await store.refresh(), false);
  assert.deepEqual(ids(store.state.todos), [1]);
  assert.equal(store.state.error, 'Could not load data from the server.');
  assert.equal(store.state.offline, true);

  fake.answer('GET todos/', () => { throw apiError(404, null); });
  assert.equal(await store.refresh(), false);
  assert.equal(store.state.error, 'That could not be found.');
  assert.equal(store.state.offline, false);

  fake.answer('GET todos/', () => { throw 'bridge text'; });
  assert.equal(await store.refresh(), false);
  assert.equal(store.state.offline, true, 'a failure without status counts as offline');
  assert.deepEqual(ids(store.state.todos), [1]);
});

test('an account tag that changes during a refresh ends the session and saves nothing', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1)] } });
  const hold = fake.hold('GET todos/');
  const refreshing = store.refresh();
  await hold.entered;
  fake.tag = TAG_B;
  hold.release();
  assert.equal(await refreshing, false);
  assert.equal(store.state.needsSignIn, true);
  assert.equal(store.state.error, ACCOUNT_CHANGED);
  assert.deepEqual(store.state.todos, []);
  await flush();
  assert.equal(fake.cacheWrites.length, 1, 'only the first load wrote');
});

test('a tag that changed between refreshes starts a new load for the new account', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1)] } });
  fake.tag = TAG_B;
  fake.service.user = { id: 8, name: 'Bob' };
  fake.service.todos = [task(2)];
  const seen = [];
  store.subscribe((state) => seen.push(ids(state.todos).join(',')));
  assert.equal(await store.refresh(), true);
  assert.ok(seen.includes(''), 'the old account\'s tasks were cleared first');
  assert.deepEqual(ids(store.state.todos), [2]);
  assert.equal(store.state.user.id, 8);
  assert.equal(fake.cacheWrites.at(-1).tag, TAG_B);
  assert.ok(fake.requests('GET auth/me/').length >= 1);
});

test('a refresh that reads while a change is acknowledged throws its data away', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1, { title: 'Old' })] } });
  // The held read answers with what the service held when it was asked.
  const stale = structuredClone(fake.service.todos);
  let answerStale = false;
  fake.answer('GET todos/', () => (answerStale ? stale : fake.service.todos));
  const hold = fake.hold('GET todos/');
  const overlapping = store.refresh();
  await hold.entered;
  await store.saveTodo({ title: 'New' }, 1);
  assert.equal(store.state.todos[0].title, 'New');
  answerStale = true;
  hold.release();
  assert.equal(await overlapping, false);
  assert.equal(store.state.todos[0].title, 'New', 'the stale read was not taken over');
});

test('a dialog change sent through store.request also voids a refresh that is reading', async () => {
  const { fake, store } = await loaded();
  const hold = fake.hold('GET categories/');
  const overlapping = store.refresh();
  await hold.entered;
  await store.request('post', 'invitations/3/accept/');
  hold.release();
  assert.equal(await overlapping, false);
  assert.deepEqual(fake.requests('POST').map((call) => [call.path, call.body]), [['invitations/3/accept/', null]]);
});

test('of overlapping refreshes only the newest takes its data over', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1)] } });
  const hold = fake.hold('GET todos/');
  const older = store.refresh();
  await hold.entered;
  fake.service.todos = [task(2)];
  const newer = store.refresh();
  assert.equal(await newer, true);
  fake.service.todos = [task(3)];
  hold.release();
  assert.equal(await older, false);
  assert.deepEqual(ids(store.state.todos), [2]);
  assert.equal(store.state.loading, false);
});

test('the guarded request checks the account tag before and after sending', async () => {
  {
    const { fake, store } = await loaded();
    fake.tag = TAG_B;
    await assert.rejects(store.request('PATCH', 'shares/4/', { access: 'read' }), {
      message: 'The account changed before that request was sent.',
      local: true,
    });
    assert.equal(fake.calls.length, 0);
    assert.equal(store.state.needsSignIn, true);
    assert.equal(store.state.error, ACCOUNT_CHANGED);
  }
  {
    const { fake, store } = await loaded();
    fake.answer('DELETE shares/', () => {
      fake.tag = TAG_B;
      return null;
    });
    await assert.rejects(store.request('DELETE', 'shares/4/'), {
      message: 'The account changed while that request was running.',
    });
    assert.equal(store.state.error, ACCOUNT_CHANGED);
  }
  {
    const { fake, store } = await loaded();
    fake.answer('POST shares/', () => { throw apiError(400, { email: ['Enter a valid email address.'] }, 'POST'); });
    await assert.rejects(store.request('POST', 'shares/', { todo: 1 }), { status: 400 });
    assert.equal(store.state.error, 'Enter a valid email address.');
    assert.equal(store.state.offline, false);
    assert.equal(store.state.needsSignIn, false);
  }
});

test('store.request answered after the session ended fails without touching the new state', async () => {
  const { fake, store } = await loaded();
  fake.answer('GET shares/', () => []);
  const hold = fake.hold('GET shares/');
  const asking = store.request('GET', 'shares/?todo=1');
  await hold.entered;
  store.signOut();
  hold.release();
  await assert.rejects(asking, { message: 'The account changed while that request was running.' });
  assert.equal(store.state.error, 'You are signed out.');
});

// Timer and events ------------------------------------------------------------------------------

test('the refresh timer waits while hidden and a visible window refreshes at once', async () => {
  const { fake, store, clock } = await loaded();
  fake.hidden = true;
  await clock.advance(15000);
  await clock.advance(15000);
  assert.equal(fake.calls.length, 0, 'nothing sent while hidden');
  assert.equal(clock.timers.length, 1);
  assert.equal(clock.timers[0].delay, 15000);

  fake.hidden = false;
  fake.emit('visible');
  await flush();
  assert.equal(fake.requests('GET auth/me/').length, 1);
  await clock.advance(15000);
  assert.equal(fake.requests('GET auth/me/').length, 2, 'the timer refreshes every 15 s while visible');
});

test('the refresh timer waits while a change is pending', async () => {
  const { fake, store, clock } = await loaded({ service: { todos: [task(1)] } });
  const hold = fake.hold('PATCH todos/');
  const saving = store.saveTodo({ notes: 'n' }, 1);
  await hold.entered;
  assert.equal(store.state.pending, 1);
  await clock.advance(45000);
  assert.equal(fake.requests('GET').length, 0);
  hold.release();
  await saving;
  assert.equal(store.state.pending, 0);
  assert.equal(fake.requests('GET auth/me/').length, 1, 'the change\'s own refresh');
});

test('going online refreshes; nothing happens while signed out', async () => {
  const { fake, store } = await loaded();
  fake.emit('online');
  await flush();
  assert.equal(fake.requests('GET auth/me/').length, 1);
  await store.signOut();
  fake.calls.length = 0;
  fake.emit('online');
  fake.emit('visible');
  await flush();
  assert.equal(fake.calls.length, 0);
});

test('subscribers are told in order; one that throws does not stop the others', async (t) => {
  const errors = [];
  t.mock.method(console, 'error', (error) => errors.push(error));
  const { store } = setup();
  const order = [];
  store.subscribe(() => order.push('first'));
  store.subscribe(() => { throw new Error('broken view'); });
  const stop = store.subscribe(() => {
    order.push('third');
    stop();
  });
  store.setFilter({ query: 'milk' });
  store.setFilter({ status: 'all' });
  assert.deepEqual(order, ['first', 'third', 'first']);
  assert.equal(errors.length, 2);
  assert.equal(store.state.filter.query, 'milk');
  assert.equal(store.state.filter.status, 'all');
  assert.throws(() => store.subscribe('nope'), { name: 'TypeError', message: 'A subscriber must be a function.' });
});

test('visibleTodos filters with the store filter and the platform clock', async () => {
  const { store, clock } = await loaded({
    service: {
      todos: [task(1, { due_date: '2024-03-09' }), task(2, { due_date: '2024-03-10' }), task(3, { completed: true })],
    },
  });
  store.setFilter({ status: 'today' });
  assert.deepEqual(ids(store.visibleTodos), [1]);
  clock.set(NOON + DAY);
  assert.deepEqual(ids(store.visibleTodos), [2]);
  assert.throws(() => { 'use strict'; store.visibleTodos = []; }, TypeError);
});

// Changes -----------------------------------------------------------------------------------------

test('saveTodo sends only writable fields in order, trims the title and takes the answer over', async () => {
  const { fake, store } = await loaded({ service: { todos: [task('a/b'), task(2)] } });
  await store.saveTodo({ reminder_times: [], id: 99, title: '  Milk  ', access: 'owner', priority: 3 }, 'a/b');
  const [patch] = fake.requests('PATCH');
  assert.equal(patch.path, 'todos/a%2Fb/');
  assert.deepEqual(Object.keys(patch.body), ['title', 'priority', 'reminder_times']);
  assert.equal(patch.body.title, 'Milk');

  fake.calls.length = 0;
  const created = await store.saveTodo({ title: 'New', category: null });
  assert.deepEqual(fake.requests('POST').map((call) => [call.path, call.body]), [['todos/', { title: 'New', category: null }]]);
  assert.equal(store.state.todos.at(-1).id, created.id);
  assert.equal(fake.requests('GET auth/me/').length, 1, 'a change is followed by a refresh');
});

test('every change hands out a new list and leaves the list handed out before as it was', async () => {
  // The views keep what they drew from a list for as long as the store hands out that same
  // list, so a change made inside it would never be drawn.
  const changes = [
    ['saving a task', (store) => store.saveTodo({ title: 'Renamed' }, 1), 'todos'],
    ['creating a task', (store) => store.saveTodo({ title: 'New' }), 'todos'],
    ['ticking a task', (store) => store.toggleTodo(store.state.todos[1]), 'todos'],
    ['deleting a task', (store) => store.deleteTodo(2), 'todos'],
    ['saving a group', (store) => store.saveCategory({ name: 'Garden' }, 5), 'categories'],
    ['creating a group', (store) => store.saveCategory({ name: 'Work' }), 'categories'],
    ['deleting a group', (store) => store.deleteCategory(5), 'categories'],
  ];
  for (const [what, change, name] of changes) {
    const { fake, store } = await loaded({
      service: { todos: [task(1), task(2)], categories: [{ id: 5, name: 'Home', access: 'owner' }] },
    });
    const before = store.state[name];
    const text = JSON.stringify(before);
    // The refresh that follows the change waits, so the list seen is the change's own.
    const hold = fake.hold('GET auth/me/');
    const changing = change(store);
    await hold.entered;
    assert.notEqual(store.state[name], before, `${what}: a new list`);
    assert.notEqual(JSON.stringify(store.state[name]), text, `${what}: the new list shows the change`);
    assert.equal(JSON.stringify(before), text, `${what}: the list handed out before is as it was`);
    hold.release();
    await changing;
  }
});

test('changes are checked before anything is sent', async () => {
  const { fake, store } = await loaded({
    service: {
      todos: [task(1, { access: 'read' }), task(2, { access: 'write' })],
      categories: [{ id: 10, name: 'Mine', access: 'owner' }, { id: 11, name: 'Shared', access: 'write' },
        { id: 12, name: 'Seen', access: 'read' }],
    },
  });
  const refusals = [
    [() => store.saveTodo({ title: 'x' }, 1), 'You do not have permission to change this task.'],
    [() => store.saveTodo({ title: 'x' }, 404), 'You do not have permission to change this task.'],
    [() => store.deleteTodo(1), 'You do not have permission to change this task.'],
    [() => store.toggleTodo({ id: 1 }), 'You do not have permission to change this task.'],
    [() => store.toggleTodo(null), 'You do not have permission to change this task.'],
    [() => store.saveTodo({ title: 'x', category: 12 }), 'Choose a list you can edit.'],
    [() => store.saveTodo({ title: 'x', category: 99 }), 'Choose a list you can edit.'],
    [() => store.saveTodo({ title: '   ' }), 'Give the task a title.'],
    [() => store.saveTodo({ notes: 'no title' }), 'Give the task a title.'],
    [() => store.saveTodo({ title: '' }, 2), 'Give the task a title.'],
    [() => store.saveCategory({ name: 'x' }, 11), 'Only the list owner can change this list.'],
    [() => store.deleteCategory(11), 'Only the list owner can change this list.'],
    [() => store.deleteCategory(404), 'Only the list owner can change this list.'],
    [() => store.saveCategory({ name: ' ' }), 'Give the list a name.'],
    [() => store.saveCategory({ name: null }, 10), 'Give the list a name.'],
  ];
  for (const [attempt, message] of refusals) {
    await assert.rejects(attempt(), { message, local: true }, message);
  }
  assert.equal(fake.calls.length, 0);
  assert.equal(store.state.error, null, 'refusals are not reported');
  assert.equal(store.state.pending, 0);
  // Creating in a group one may write to, and saving a task without touching the title, are fine.
  await store.saveTodo({ title: 'ok', category: '11' });
  await store.saveTodo({ notes: 'n' }, 2);
  await store.saveCategory({ color: '#123456' }, 10);
});

test('a second change of the same record waits; other records go ahead', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1), task(2)] } });
  const hold = fake.hold('PATCH todos/1/');
  const first = store.saveTodo({ title: 'One' }, 1);
  await hold.entered;
  await assert.rejects(store.saveTodo({ title: 'Again' }, '1'), { message: 'Wait for the current change to finish.' });
  await assert.rejects(store.toggleTodo(store.state.todos[0]), { message: 'Wait for the current change to finish.' });
  const createHold = fake.hold('POST todos/');
  const creating = store.saveTodo({ title: 'New' });
  await createHold.entered;
  await assert.rejects(store.saveTodo({ title: 'Other new' }), { message: 'Wait for the current change to finish.' });
  assert.equal(store.state.pending, 2);
  await store.saveTodo({ title: 'Two' }, 2);
  createHold.release();
  hold.release();
  await Promise.all([first, creating]);
  assert.equal(store.state.pending, 0);
  assert.equal(store.state.error, null);
  assert.deepEqual(fake.requests('PATCH').map((call) => call.path), ['todos/1/', 'todos/2/']);
  await store.saveTodo({ title: 'Later' }, 1);
});

test('an answer that is not a saved record is reported and not taken over', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1, { title: 'Keep' })] } });
  fake.answer('PATCH todos/', () => null);
  await assert.rejects(store.saveTodo({ title: 'Lost' }, 1), {
    message: 'The server did not return the saved record. Refresh before trying again.',
  });
  assert.equal(store.state.todos[0].title, 'Keep');
  assert.equal(store.state.error, 'The server did not return the saved record. Refresh before trying again.');
  assert.equal(store.state.offline, false);
  assert.equal(fake.requests('GET').length, 0, 'no refresh after it');
  assert.equal(store.state.pending, 0);
});

test('a failed change keeps the data; an uncertain one reads as offline', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1, { title: 'Keep' })] } });
  fake.answer('PATCH todos/', () => { throw 'Could not reach Corvane. Your changes have not been replayed.'; });
  await assert.rejects(store.saveTodo({ title: 'x' }, 1), (error) => {
    assert.equal(error.message, 'Could not confirm the change. Refresh before trying again.');
    return true;
  });
  assert.equal(store.state.todos[0].title, 'Keep');
  assert.equal(store.state.offline, true);
  assert.equal(store.state.error, 'Could not confirm the change. Refresh before trying again.');

  fake.answer('PATCH todos/', () => { throw apiError(401, null, 'PATCH'); });
  await assert.rejects(store.saveTodo({ title: 'x' }, 1), { status: 401 });
  assert.equal(store.state.needsSignIn, true);
  assert.equal(store.state.error, 'Your session has ended. Sign in again.');
});

test('deleting a group moves its subgroups to the top and clears its tasks\' group', async () => {
  const { fake, store } = await loaded({
    service: {
      categories: [
        { id: 1, name: 'Home', access: 'owner', parent: null },
        { id: 2, name: 'Garden', access: 'owner', parent: 1 },
        { id: 3, name: 'Kitchen', access: 'owner', parent: '1' },
        { id: 4, name: 'Work', access: 'owner', parent: null },
      ],
      todos: [1, 2, 3].map((id) => task(id, { category: 1, category_name: 'Home', category_color: '#112233' }))
        .concat([task(4, { category: 2, category_name: 'Garden' })]),
    },
  });
  store.setFilter({ categoryId: '1' });
  const filter = store.state.filter;
  const hold = fake.hold('GET auth/me/');
  const deleting = store.deleteCategory(1);
  await hold.entered;
  assert.deepEqual(fake.requests('DELETE').map((call) => [call.path, call.body]), [['categories/1/', null]]);
  assert.deepEqual(store.state.categories.map((g) => [g.id, g.parent]), [[2, null], [3, null], [4, null]]);
  for (const held of store.state.todos.slice(0, 3)) {
    assert.deepEqual([held.category, held.category_name, held.category_color], [null, null, null]);
  }
  assert.equal(store.state.todos[3].category, 2);
  assert.equal(store.state.filter.categoryId, null);
  assert.equal(store.state.filter, filter, 'the filter is changed in place');
  hold.release();
  await deleting;
});

test('toggling sends only completed and tells about completions that happened', async () => {
  const { fake, store } = await loaded({
    settings: { 'ui.list.notifications': true },
    service: { todos: [task(1, { title: 'Open one' }), task(2, { title: 'Done one', completed: true })] },
  });
  await store.toggleTodo(store.state.todos[0]);
  assert.deepEqual(fake.requests('PATCH').map((call) => [call.path, call.body]), [['todos/1/', { completed: true }]]);
  assert.deepEqual(fake.notices.map((n) => [n.title, n.body]), [['Task completed', 'Open one']]);
  const order = fake.calls.map((call) => call.method);
  assert.deepEqual(order.slice(0, 2), ['PATCH', 'GET'], 'the refresh comes before the notice');

  await store.toggleTodo(store.state.todos.find((t) => t.id === 2));
  assert.deepEqual(fake.requests('PATCH').at(-1).body, { completed: false });
  await store.saveTodo({ title: 'Born done', completed: true });
  assert.equal(fake.notices.length, 1, 'no notice for reopening or creating a completed task');
});

test('a refresh tells about tasks the service completed by itself', async () => {
  const { fake, store } = await loaded({
    settings: { 'ui.list.notifications': true },
    service: {
      todos: [task(1, { auto_complete: true }), task(2, { auto_complete: false }), task(3, { auto_complete: true })],
    },
  });
  fake.service.todos = fake.service.todos.map((t) => ({ ...t, completed: true }));
  fake.service.todos.push(task(4, { auto_complete: true, completed: true }));
  await store.refresh();
  assert.deepEqual(fake.notices.map((n) => [n.title, n.body]), [
    ['Task completed automatically', 'Task 1'],
    ['Task completed automatically', 'Task 3'],
  ]);
});

// Reminders ---------------------------------------------------------------------------------------

test('a reminder two hours ahead re-arms every 60 s and fires once at its time', async () => {
  const remindAt = new Date(NOON + 2 * 3600000).toISOString();
  const { fake, store, clock } = await loaded({
    settings: { 'ui.list.notifications': true },
    service: { todos: [task(1, { title: 'Call', reminders: [{ id: 9, remind_at: remindAt, label: 'Phone Bob' }] })] },
  });
  fake.hidden = true; // keeps the refresh timer from re-arming the reminders in between
  const reminderDelays = () => clock.timers.filter((t) => t.delay !== 15000).map((t) => t.delay);
  assert.deepEqual(reminderDelays(), [60000]);
  for (let minute = 1; minute < 120; minute += 1) {
    await clock.advance(60000);
    assert.deepEqual(reminderDelays(), [60000], `minute ${minute}`);
  }
  assert.equal(fake.notices.length, 0);
  await clock.advance(60000);
  assert.deepEqual(fake.notices, [{ title: 'Phone Bob', body: 'Call', at: NOON + 2 * 3600000 }]);
  await clock.advance(10 * 60000);
  fake.hidden = false;
  fake.emit('visible');
  await store.refresh();
  assert.equal(fake.notices.length, 1, 'fired once per key');
  assert.equal(fake.calls.filter((c) => c.method !== 'GET').length, 0);
});

test('reminders, deadlines and completed tasks', async () => {
  const at = (minutes) => new Date(NOON + minutes * 60000).toISOString();
  const { fake, clock } = await loaded({
    settings: { 'ui.list.notifications': true },
    service: {
      todos: [
        task(1, { title: 'Two reminders', due_date: '2024-03-09', due_time: '12:30',
          reminders: [{ id: 1, remind_at: at(10) }, { id: 2, remind_at: at(20), label: '' }] }),
        task(2, { title: 'Due at three', due_date: '2024-03-09', due_time: '15:00' }),
        task(3, { title: 'Finished', completed: true, reminders: [{ id: 3, remind_at: at(5) }] }),
        task(4, { title: 'Untimed', due_date: '2024-03-09' }),
        task(5, { title: 'Bad time', reminders: [{ id: 4, remind_at: 'soon' }] }),
        task(6, { title: 'Long ago', reminders: [{ id: 5, remind_at: at(-60) }] }),
      ],
    },
  });
  await clock.advance(4 * 3600000);
  assert.deepEqual(fake.notices.map((n) => [n.title, n.body, (n.at - NOON) / 60000]), [
    ['Task reminder', 'Two reminders', 10],
    ['Task reminder', 'Two reminders', 20],
    ['Task due', 'Due at three', 180],
  ]);
});

test('a reminder that passed while notifications were off is not shown when they are switched on', async () => {
  const { fake, store, clock } = await loaded({
    service: { todos: [task(1, { reminders: [{ id: 1, remind_at: new Date(NOON + 60000).toISOString() }] })] },
  });
  await clock.advance(5 * 60000);
  fake.emit('settings', { key: 'ui.list.notifications', value: true });
  assert.equal(store.state.notifications, true);
  await clock.advance(60 * 60000);
  assert.equal(fake.notices.length, 0);
  fake.emit('settings', { key: 'ui.list.notifications', value: 'true' });
  assert.equal(store.state.notifications, false, 'only the value true switches them on');
});

test('a failing notification becomes a warning that survives refreshes', async () => {
  const { fake, store, clock } = await loaded({
    settings: { 'ui.list.notifications': true },
    service: { todos: [task(1, { due_date: '2024-03-09', due_time: '12:01' }), task(2, { due_date: '2024-03-09', due_time: '12:02' })] },
  });
  let attempt = 0;
  fake.platform.notify = async () => {
    attempt += 1;
    throw `busy ${attempt}`;
  };
  await clock.advance(60000);
  assert.deepEqual(store.state.warnings, ['Notifications are unavailable: busy 1']);
  await clock.advance(60000);
  assert.deepEqual(store.state.warnings, ['Notifications are unavailable: busy 2']);
  assert.equal(store.state.notificationError, 'Notifications are unavailable: busy 2');
  fake.answer('GET invitations/', () => { throw apiError(503, null); });
  await store.refresh();
  assert.deepEqual(store.state.warnings, ['Notifications are unavailable: busy 2', 'Invitations could not be refreshed.']);
});

test('reminders due together are sent one after the other', async () => {
  const due = new Date(NOON + 60000).toISOString();
  const { fake, clock } = await loaded({
    settings: { 'ui.list.notifications': true },
    service: { todos: [1, 2, 3].map((id) => task(id, { reminders: [{ id, remind_at: due }] })) },
  });
  let inFlight = 0;
  let most = 0;
  fake.platform.notify = async (title, body) => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    await flush();
    inFlight -= 1;
    fake.notices.push({ title, body });
  };
  await clock.advance(60000);
  await flush();
  assert.deepEqual(fake.notices.map((n) => n.body), ['Task 1', 'Task 2', 'Task 3']);
  assert.equal(most, 1);
});

// Offline copy ------------------------------------------------------------------------------------------

function entry(overrides = {}, dataOverrides = {}) {
  return {
    format: 1,
    accountId: '7',
    checkedAt: new Date(NOON - 60000).toISOString(),
    data: {
      user: { id: 7, name: 'Ann' },
      todos: [task(1, { title: 'Cached' })],
      categories: [{ id: 2, name: 'Home' }],
      events: [{ id: 'e' }],
      invitations: [],
      ...dataOverrides,
    },
    ...overrides,
  };
}

test('a refresh keeps the held records and lists that came back unchanged, and the copy saved stays the fresh data', async () => {
  const { fake, store } = await loaded({
    service: {
      // Task 3 comes already normalised, so it is compared before being normalised.
      todos: [task(1, { reminders: [{ at: '09:00' }] }), task(2),
        task(3, { notes: '', priority: 2, completed: false, reminders: [], attachments: [] })],
      categories: [{ id: 4, name: 'Home' }],
      events: [{ id: 'e', title: 'Call' }],
    },
  });
  // Every reply is new objects, as the service's JSON is.
  const fresh = (value) => JSON.parse(JSON.stringify(value));
  for (const name of ['todos', 'categories', 'calendar-events', 'auth/me']) {
    const key = name === 'calendar-events' ? 'events' : name === 'auth/me' ? 'user' : name;
    fake.answer(`GET ${name}/`, () => fresh(fake.service[key]));
  }
  const held = { ...store.state };
  const [one, two, three] = held.todos;
  assert.equal(await store.refresh(), true);
  for (const name of ['user', 'todos', 'categories', 'events']) {
    assert.equal(store.state[name], held[name], `${name}: nothing new, the same list`);
  }

  // One changed task; one with its keys in another order, which changes the copy's text.
  fake.service.todos = [task(1, { reminders: [{ at: '10:00' }] }), { access: 'owner', title: 'Task 2', id: 2 },
    fake.service.todos[2]];
  assert.equal(await store.refresh(), true);
  assert.notEqual(store.state.todos, held.todos);
  assert.notEqual(store.state.todos[0], one);
  assert.deepEqual(store.state.todos[0].reminders, [{ at: '10:00' }]);
  assert.notEqual(store.state.todos[1], two);
  assert.equal(store.state.todos[2], three);
  assert.equal(store.state.categories, held.categories);
  const saved = JSON.parse(fake.cacheWrites.at(-1).text);
  assert.deepEqual(Object.keys(saved.data.todos[1]), ['access', 'title', 'id', 'notes', 'priority', 'completed',
    'reminders', 'attachments']);
  assert.deepEqual(saved.data.todos[0].reminders, [{ at: '10:00' }]);
  // Every copy saved is the JSON of the data as held at its refresh, also where lists were kept.
  assert.equal(fake.cacheWrites.length, 3);
  for (const { text } of fake.cacheWrites) assert.equal(text, JSON.stringify(JSON.parse(text)));
  const { state } = store;
  assert.equal(fake.cacheWrites.at(-1).text, JSON.stringify({
    format: 1, accountId: '7', checkedAt: saved.checkedAt,
    data: { user: state.user, todos: state.todos, categories: state.categories, events: state.events, invitations: state.invitations },
  }));
  assert.notEqual(fake.cacheWrites[1].text.indexOf('"09:00"'), -1);
  assert.equal(fake.cacheWrites[2].text.indexOf('"09:00"'), -1);
});

test('a normalised task stays as it is when normalised again, which lets a refresh compare before normalising', () => {
  for (const raw of [
    { id: 1, title: null, notes: null, priority: null, completed: 1, reminders: null, attachments: 'x' },
    { id: 2, title: '', priority: 0, completed: '', reminders: [{ at: '09:00' }], extra: { a: [1] } },
    { id: 3 },
  ]) {
    const once = normaliseTodo(raw);
    const twice = normaliseTodo(once);
    assert.deepEqual(twice, once);
    assert.deepEqual(Object.keys(twice), Object.keys(once));
  }
});

test('the offline copy is written in the entry format and shown at the next start', async () => {
  const first = await loaded({
    service: { todos: [task(1, { title: 'Milk', reminders: null })], categories: [{ id: 2 }], events: [{ id: 'e' }] },
  });
  const written = first.fake.cacheWrites[0];
  assert.equal(written.tag, 'a'.repeat(64));
  assert.doesNotMatch(written.text, /\s/);
  const saved = JSON.parse(written.text);
  assert.deepEqual(Object.keys(saved), ['format', 'accountId', 'checkedAt', 'data']);
  assert.deepEqual(Object.keys(saved.data), ['user', 'todos', 'categories', 'events', 'invitations']);
  assert.equal(saved.format, 1);
  assert.equal(saved.accountId, '7');
  assert.equal(saved.checkedAt, '2024-03-09T12:00:00.000Z');
  assert.deepEqual(saved.data.todos[0].reminders, [], 'tasks are saved normalised');

  // Next start: the service cannot be reached, the copy is shown.
  const second = setup({ cacheText: written.text });
  second.fake.answer('GET auth/me/', () => { throw apiError(0, null); });
  const shown = [];
  second.store.subscribe((state) => shown.push(state.todos.length));
  assert.equal(await second.store.load(), false);
  assert.deepEqual(ids(second.store.state.todos), [1]);
  assert.equal(second.store.state.todos[0].title, 'Milk');
  assert.deepEqual(ids(second.store.state.events), ['e']);
  assert.equal(second.store.state.user.id, 7);
  assert.equal(second.store.state.offline, true);
  assert.equal(second.store.state.error, 'Could not load data from the server.');
  assert.ok(shown.includes(1), 'shown while the service was asked');
  assert.equal(second.fake.cacheWrites.length, 0);
});

test('offline copies that do not fit are ignored and the load goes on', async () => {
  const cases = {
    '31 days old': entry({ checkedAt: new Date(NOON - 31 * DAY).toISOString() }),
    'format as text': entry({ format: '1' }),
    'format 2': entry({ format: 2 }),
    'another account': entry({ accountId: '8' }),
    'account id empty': entry({ accountId: '' }, { user: { id: '' } }),
    'account id 0': entry({ accountId: 0 }, { user: { id: 0 } }),
    'no account id': entry({ accountId: undefined }),
    'user without id': entry({}, { user: { name: 'Ann' } }),
    'events missing': entry({}, { events: undefined }),
    'invitations not a list': entry({}, { invitations: { results: [] } }),
    'task without id': entry({}, { todos: [{ title: 'x' }] }),
    'null category': entry({}, { categories: [null] }),
    'two minutes ahead': entry({ checkedAt: new Date(NOON + 120000).toISOString() }),
    'no checkedAt': entry({ checkedAt: undefined }),
    'checkedAt garbage': entry({ checkedAt: 'yesterday-ish' }),
    'no data': entry({ data: null }),
  };
  const texts = Object.entries(cases).map(([name, value]) => [name, JSON.stringify(value)]);
  texts.push(['not JSON', '{"format":1,'], ['JSON null', 'null'], ['empty', '']);
  texts.push(['over the length limit', JSON.stringify(entry({ pad: 'x'.repeat(48 * 1024 * 1024) }))]);
  for (const [name, text] of texts) {
    const { fake, store } = setup({ cacheText: text });
    fake.answer('GET auth/me/', () => { throw apiError(503, null); });
    const shown = [];
    store.subscribe((state) => shown.push(state.todos.length));
    assert.equal(await store.load(), false, name);
    assert.deepEqual(shown.filter(Boolean), [], `${name}: never shown`);
    assert.equal(store.state.user, null, name);
    assert.equal(fake.requests('GET auth/me/').length, 1, `${name}: the load went on`);
  }
});

test('offline copies within the age window are accepted', async () => {
  for (const checkedAt of [NOON + 30000, NOON - 29 * DAY, NOON - 30 * DAY, NOON + 60000]) {
    const { fake, store } = setup({ cacheText: JSON.stringify(entry({ checkedAt: new Date(checkedAt).toISOString() })) });
    fake.answer('GET auth/me/', () => { throw apiError(503, null); });
    await store.load();
    assert.deepEqual(ids(store.state.todos), [1], new Date(checkedAt).toISOString());
  }
});

test('an offline copy read while the account changed is not shown', async () => {
  const { fake, store } = setup();
  let reads = 0;
  fake.platform.cache.read = async () => {
    reads += 1;
    if (reads > 1) return null;
    fake.tag = TAG_B;
    return JSON.stringify(entry());
  };
  fake.answer('GET auth/me/', () => { throw apiError(503, null); });
  const shown = [];
  store.subscribe((state) => shown.push(state.todos.length));
  await store.load();
  assert.deepEqual(shown.filter(Boolean), []);
  assert.equal(reads, 2, 'the refresh saw the new tag and started over');
});

test('sign-out waits for queued writes and its clearing; a write of the ended session writes nothing', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1)] } });
  const gate = deferred();
  const write = fake.platform.cache.write;
  fake.platform.cache.write = async (text, tag) => {
    await gate.promise;
    return write(text, tag);
  };
  fake.cacheLog.length = 0;
  const firstRefresh = store.refresh();
  await flush();
  const secondRefresh = store.refresh();
  await flush();
  const signingOut = store.signOut();
  await flush();
  assert.deepEqual(fake.cacheLog, [], 'nothing ran while the first write was held');
  gate.resolve();
  await signingOut;
  assert.deepEqual(fake.cacheLog, ['write', 'clear', 'signOut']);
  assert.equal(fake.cacheText, null);
  await Promise.all([firstRefresh, secondRefresh]);
  assert.equal(store.state.error, 'You are signed out.');
  assert.equal(store.state.needsSignIn, true);
  assert.deepEqual(store.state.todos, []);

  fake.calls.length = 0;
  await assert.rejects(store.saveTodo({ title: 'After sign-out' }), { status: 401, message: 'Sign in with Tarnwick first.' });
  await assert.rejects(store.saveCategory({ name: 'After sign-out' }), { status: 401 });
  assert.equal(fake.calls.length, 0);
  assert.equal(store.state.pending, 0);
  assert.equal(store.state.error, 'You are signed out.', 'the refusal is not reported');
});

test('a failed sign-out says that the tasks were cleared', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1)] } });
  fake.platform.signOut = async () => { throw 'account site unreachable'; };
  await assert.rejects(store.signOut(), (failure) => failure === 'account site unreachable');
  assert.equal(store.state.error, 'Tasks were cleared from this window. Sign-out could not finish: account site unreachable');
  assert.deepEqual(store.state.todos, []);
  await assert.rejects(store.request('GET', 'todos/'), { status: 401 });
});

test('signIn clears the old copy, runs the browser sign-in and loads', async () => {
  const { fake, store } = setup({ signedIn: false, service: { todos: [task(1)] } });
  await store.load();
  fake.cacheLog.length = 0;
  fake.platform.signIn = async () => {
    fake.cacheLog.push('signIn');
    fake.signedIn = true;
  };
  assert.equal(await store.signIn(), true);
  assert.deepEqual(fake.cacheLog, ['clear', 'signIn', 'write']);
  assert.deepEqual(ids(store.state.todos), [1]);
  assert.equal(store.state.needsSignIn, false);

  fake.platform.signIn = async () => { throw new Error('The sign-in was not completed.'); };
  await assert.rejects(store.signIn(), { message: 'The sign-in was not completed.' });
  assert.equal(store.state.error, 'The sign-in was not completed.');
  assert.equal(store.state.offline, false, 'a refused sign-in is not an offline copy');
  assert.deepEqual(store.state.todos, []);
});

test('a notification setting that cannot be read warns and the load goes on', async () => {
  const { fake, store } = setup({ service: { todos: [task(1)] } });
  fake.platform.getSetting = async () => { throw 'settings file unreadable'; };
  assert.equal(await store.load(), true);
  assert.equal(store.state.notifications, false);
  assert.deepEqual(store.state.warnings, ['Notifications are unavailable: settings file unreadable']);
});

test('a new account in the same tag clears the old data before taking the new', async () => {
  const { fake, store } = await loaded({ service: { todos: [task(1)] } });
  fake.service.user = { id: 8 };
  fake.service.todos = [task(2)];
  const seen = [];
  store.subscribe((state) => seen.push(ids(state.todos).join(',')));
  assert.equal(await store.refresh(), true);
  assert.deepEqual(seen.slice(0, 2), ['1', ''], 'cleared before the new lists arrive');
  assert.deepEqual(ids(store.state.todos), [2]);
});

test('dispose stops timers, events and subscribers', async () => {
  const { fake, store, clock } = await loaded({
    settings: { 'ui.list.notifications': true },
    service: { todos: [task(1, { reminders: [{ id: 1, remind_at: new Date(NOON + 600000).toISOString() }] })] },
  });
  let told = 0;
  store.subscribe(() => { told += 1; });
  assert.equal(clock.timers.length, 2);
  store.dispose();
  assert.equal(clock.timers.length, 0);
  assert.deepEqual([...Object.values(fake.handlers)].map((set) => set.size), [0, 0, 0]);
  store.setFilter({ query: 'x' });
  assert.equal(told, 0);
  assert.equal(await store.refresh(), false);
  await clock.advance(3600000);
  assert.equal(fake.calls.length, 0);
  assert.equal(fake.notices.length, 0);
});

test('a platform with nothing but request still loads, refreshes and saves', async () => {
  const service = createFakePlatform({ service: { todos: [task(1)] } });
  const store = createStore({ request: service.platform.request });
  assert.equal(await store.load(), true);
  assert.deepEqual(ids(store.state.todos), [1]);
  assert.equal(store.state.notifications, false);
  await store.saveTodo({ title: 'Renamed' }, 1);
  assert.equal(store.state.todos[0].title, 'Renamed');
  assert.equal(await store.refresh(), true);
  store.dispose();
});
