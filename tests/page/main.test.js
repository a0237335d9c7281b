// Workspace boot and render cycle: start-up, view memory, the kept header row,
// focus during search and store changes, escaping, account changes, redraws.
import {
  NOW, USER, bootWorkspace, click, createFakeStore, createPage, fakePlatform, flush, loadMain, todo, type,
} from './support/workspace-env.js';
import { createFakePlatform } from './support/fakes.js';
import { escapeHTML } from '../../frontend/workspace-markup.js';
import { dayLabel } from './support/locale.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { boot } = await loadMain();

const HOSTILE = `<img src=x onerror="alert(1)">&'"`;

test('escapeHTML replaces the five markup characters and treats null as empty', () => {
  assert.equal(escapeHTML(`<a href="x">Tom & Jerry's</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;');
  assert.equal(escapeHTML(null), '');
  assert.equal(escapeHTML(undefined), '');
  assert.equal(escapeHTML(12), '12');
});

test('boot fails without a root element and shows nothing', async () => {
  const win = createPage();
  win.document.getElementById('root').remove();
  await assert.rejects(boot(win, { store: createFakeStore(), platform: {}, noTimer: true }), { message: 'Corvane needs a root element.' });
  assert.equal(win.document.body.querySelector('.startup'), null);
});

// Runs a fresh instance of the module as the page's script would, with `win`
// as the page's window.
async function startAsPage(win, instance) {
  globalThis.window = win;
  try {
    await loadMain(instance);
    await flush();
  } finally {
    delete globalThis.window;
  }
}

test('with __CORVANE_NO_AUTOBOOT__ set the placeholder stays and nothing is asked of the desktop side', async () => {
  const win = createPage();
  const invoked = [];
  win.__DESKTOP__ = { invoke: (command) => { invoked.push(command); return Promise.resolve(null); } };
  win.__CORVANE_NO_AUTOBOOT__ = true;
  await startAsPage(win, 'no-autoboot');
  assert.equal(win.document.querySelector('#root > .startup p').textContent, 'Opening your tasks…');
  assert.deepEqual(invoked, []);
});

test('a failing automatic start shows the failure card with the message as plain text', async () => {
  const win = createPage();
  Object.defineProperty(win, '__DESKTOP__', { get() { throw new Error(`bridge ${HOSTILE} broken`); } });
  await startAsPage(win, 'failing-start');
  const card = win.document.querySelector('#root > .startup.error');
  assert.equal(card.getAttribute('role'), 'alert');
  assert.equal(card.querySelector('h1').textContent, 'Corvane could not open');
  assert.equal(card.querySelector('p').textContent, `bridge ${HOSTILE} broken`);
  assert.equal(win.document.querySelector('#root img'), null);
  assert.equal(card.querySelector('button').textContent, 'Try again');
});

test('the view comes from ui.list.view, then list.view, else the list view', async (t) => {
  const cases = [
    { name: 'saved default wins, local choice kept', storage: { 'list.view': 'week' }, settings: { 'ui.list.view': 'day' }, view: 'day', stored: 'week' },
    { name: 'local choice', storage: { 'list.view': 'timeline' }, settings: {}, view: 'timeline', stored: 'timeline' },
    { name: 'unknown local value', storage: { 'list.view': 'calendar' }, settings: { 'ui.list.view': 'nonsense' }, view: 'list', stored: 'calendar' },
    { name: 'failed setting read applies neither', storage: { 'list.view': 'focus' }, settings: { 'ui.list.view': 'day', fail: 'no bridge' }, view: 'focus', stored: 'focus' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { win, $ } = await bootWorkspace({ page: { storage: c.storage }, settings: c.settings });
      assert.equal($('.view-tabs [aria-pressed="true"]').getAttribute('data-view'), c.view);
      assert.equal(win.localStorage.getItem('list.view'), c.stored);
    });
  }
});

test('without local storage the workspace opens the list view and view choices still work', async () => {
  const { controller, $ } = await bootWorkspace({ page: { url: 'about:blank' } });
  assert.equal($('.view-tabs [aria-pressed="true"]').getAttribute('data-view'), 'list');
  controller.setView('week');
  assert.equal($('.view-tabs [aria-pressed="true"]').getAttribute('data-view'), 'week');
});

test('setView remembers the choice and anchors the store filter on the selected date', async () => {
  const { controller, store, win } = await bootWorkspace();
  controller.setView('focus');
  assert.equal(win.localStorage.getItem('list.view'), 'focus');
  assert.equal(store.state.filter.view, 'focus');
  assert.equal(store.state.filter.date, '2024-03-13');
  controller.setView('agenda');
  assert.equal(win.localStorage.getItem('list.view'), 'focus');
});

test('the saved theme is applied at boot; theme and view events follow', async () => {
  const { win, doc, $ } = await bootWorkspace({ settings: { uiTheme: 'dark' } });
  const theme = () => doc.documentElement.getAttribute('data-theme');
  const view = () => $('.view-tabs [aria-pressed="true"]').getAttribute('data-view');
  assert.equal(theme(), 'dark');
  const raise = (name, detail) => win.dispatchEvent(new win.CustomEvent(name, { detail }));
  raise('list-settings-changed', { key: 'uiTheme', value: 'light' });
  assert.equal(theme(), 'light');
  raise('list-settings-changed', { key: 'ui.list.view', value: 'week' });
  assert.equal(view(), 'week');
  raise('corvane-settings-change', { theme: 'sepia', defaultView: 'timeline' });
  assert.equal(theme(), 'system');
  assert.equal(view(), 'timeline');
  raise('corvane-theme-change', 'dark');
  assert.equal(theme(), 'dark');
  raise('corvane-theme-change', { value: 'light' });
  assert.equal(theme(), 'light');
});

test('a workspace on the real store sets the start filter to every status', async () => {
  const fake = createFakePlatform();
  const win = createPage();
  const controller = await boot(win, { platform: fake.platform, now: NOW, noTimer: true });
  assert.equal(controller.store.state.filter.status, 'all');
  assert.equal(controller.store.state.filter.showCompleted, true);
  controller.destroy();
});

test('on the real store, a refreshed task that gained its group\'s name and a saved title both show in the list', async () => {
  // Already in the form the store keeps, so a refresh compares it as it comes.
  const milk = { id: 1, title: 'Buy milk', access: 'owner', notes: '', priority: 2, completed: false, reminders: [], attachments: [] };
  const fake = createFakePlatform({ service: { todos: [milk] } });
  const win = createPage();
  const controller = await boot(win, { platform: fake.platform, now: NOW, noTimer: true });
  const row = () => win.document.querySelector('.task-row[data-todo-id="1"]');
  assert.equal(row().querySelector('.task-title').textContent, 'Buy milk');
  assert.equal(row().querySelector('.group-tag'), null);

  // The service now names the task's group, as a key after all the others.
  fake.service.todos = [{ ...milk, category_name: 'Errands' }];
  assert.equal(await controller.store.refresh(), true);
  assert.equal(row().querySelector('.group-tag').textContent, 'Errands');

  await controller.store.saveTodo({ title: 'Buy oat milk' }, 1);
  assert.equal(row().querySelector('.task-title').textContent, 'Buy oat milk');
  assert.equal(row().querySelector('.group-tag').textContent, 'Errands');
  controller.destroy();
});

test('a store given to boot keeps its own filter', async () => {
  const { store } = await bootWorkspace({ state: { filter: { status: 'today', showCompleted: false } } });
  assert.equal(store.state.filter.status, 'today');
  assert.equal(store.state.filter.showCompleted, false);
});

test('the header row survives every render with what the caption put into it', async () => {
  const { store, controller, $, root } = await bootWorkspace({ state: { user: null } });
  const header = $('header.app-header');
  assert.ok(header.hasAttribute('data-twk-caption-host'));
  const captionButton = header.ownerDocument.createElement('button');
  captionButton.className = 'twk-caption-close';
  header.append(captionButton);

  store.update({ loading: true });
  assert.equal($('.connection').textContent, 'Refreshing…');
  store.update({ loading: false, user: { ...USER }, todos: [todo({ completed: true }), todo()] });
  controller.render();
  store.update({ offline: true });
  assert.equal($('.connection').textContent, 'Offline copy');
  assert.ok($('.connection').classList.contains('offline'));
  store.update({ offline: false });

  assert.equal(root.querySelectorAll('header.app-header').length, 1);
  assert.equal($('header.app-header'), header);
  assert.equal(header.lastElementChild, captionButton);
  assert.equal($('.connection').textContent, 'Up to date');
  assert.ok(!$('.connection').classList.contains('offline'));
  assert.equal($('.mobile-count').textContent, '1 open · 1 done');
  assert.equal($('#app-menu-host').querySelectorAll('.app-menu').length, 1);
  assert.equal($('.app-menu summary').getAttribute('data-initials'), 'AN');
});

test('typing in the search field keeps its focus and caret and rebuilds only the view content', async () => {
  const todos = [todo({ title: 'Buy milk' }), todo({ title: 'Buy bread' }), todo({ title: 'Call Bob' })];
  const { $, $$, doc, store } = await bootWorkspace({ state: { todos } });
  const sidebar = $('.sidebar');
  const search = $('#task-search');
  assert.equal($('.result-count').textContent, '3 shown');

  type(search, 'buy', 2);
  assert.equal(store.state.filter.query, 'buy');
  assert.equal($('#task-search'), search);
  assert.equal(doc.activeElement, search);
  assert.equal(search.selectionStart, 2);
  assert.equal($('.result-count').textContent, '2 shown');
  assert.deepEqual($$('.view-content .task-title').map((title) => title.textContent), ['Buy bread', 'Buy milk']);
  assert.equal($('.sidebar'), sidebar);
});

test('a keystroke that leaves the shown tasks as they are keeps the rows, an open row menu too', async () => {
  const todos = [todo({ title: 'Buy milk' }), todo({ title: 'Buy bread' }), todo({ title: 'Call Bob' })];
  const { $, $$, store } = await bootWorkspace({ state: { todos } });
  const search = () => $('#task-search');
  const same = (a, b) => a.length === b.length && a.every((row, i) => row === b[i]);
  type(search(), 'bu');
  const rows = $$('.task-row');
  assert.equal(rows.length, 2);

  type(search(), 'buy');
  assert.ok(same($$('.task-row'), rows), 'same tasks: the rows stay');
  assert.equal($('.result-count').textContent, '2 shown');

  store.update({ todos: [...todos] }); // a full render of the frame, with the same rows
  const redrawn = $$('.task-row');
  assert.ok(same(redrawn, rows), 'rows whose markup is unchanged are not built again by a full render');
  type(search(), 'buy ');
  assert.ok(same($$('.task-row'), redrawn), 'the full render\'s rows stay too');

  redrawn[0].querySelector('details.task-more').open = true;
  type(search(), 'buy');
  assert.ok(same($$('.task-row'), redrawn), 'a row with its menu open stays');
  assert.equal($$('.view-content details[open]').length, 1);
  type(search(), 'buy m');
  assert.deepEqual($$('.task-title').map((title) => title.textContent), ['Buy milk']);
  assert.equal($$('.view-content details[open]').length, redrawn[0].textContent.includes('Buy milk') ? 1 : 0,
    'a row that stays keeps its menu open');

  type(search(), 'b');
  assert.deepEqual($$('.task-title').map((title) => title.textContent), ['Buy bread', 'Buy milk', 'Call Bob']);
  assert.equal($('.result-count').textContent, '3 shown');
});

test('a store notice that brings the same data leaves the frame as it is; new data redraws what it changes', async () => {
  const todos = [todo({ title: 'Buy milk' }), todo({ title: 'Call Bob' })];
  const { $, $$, store } = await bootWorkspace({ state: { todos } });
  const frame = $('.app-frame');
  const rows = $$('.task-row');
  const heading = $('.page-heading');
  const sidebar = $('.sidebar');
  rows[0].querySelector('details.task-more').open = true;
  // (As the page's toggle listener says it, which jsdom runs only later.)
  rows[0].querySelector('details.task-more > summary').setAttribute('aria-expanded', 'true');

  store.update({ todos: [...todos] }); // a refresh that changed nothing
  assert.equal($('.app-frame'), frame, 'the same frame stays');
  assert.equal($$('.task-row')[0], rows[0]);
  assert.ok(rows[0].querySelector('details.task-more').open, 'an opened row menu stays open');

  store.update({ todos: [...todos, todo({ title: 'Water plants' })] });
  assert.deepEqual($$('.task-title').map((title) => title.textContent).sort(), ['Buy milk', 'Call Bob', 'Water plants']);
  assert.equal($('.result-count').textContent, '3 shown');
  assert.equal($('.nav-link[data-status="all"] .nav-count').textContent, '3');
  assert.equal($('.stats-line strong').textContent, '3');
  assert.ok($$('.task-row').includes(rows[0]) && rows[0].querySelector('details.task-more').open,
    'a task added elsewhere leaves the open row menu as it is');
  assert.equal($('.sidebar'), sidebar, 'the sidebar takes its new counts in place');
  assert.equal($('.page-heading'), heading, 'what did not change stays');

  store.update({ todos: [{ ...todos[0], priority: 3 }, todos[1], store.state.todos[2]] });
  assert.ok($$('details.task-more').every((menu) => !menu.open), 'the row of a task that changed is drawn anew closed');
});

test('a smart list chosen with the keyboard keeps the focus on its link, now shown as the active one', async () => {
  const todos = [todo({ title: 'Open one' }), todo({ title: 'Done one', completed: true })];
  const { $, $$, doc } = await bootWorkspace({ state: { todos } });
  const link = $('.nav-link[data-status="completed"]');
  link.focus();
  click(link);
  assert.equal(doc.activeElement, link);
  assert.ok(link.classList.contains('active'));
  assert.deepEqual($$('.nav-link.active').map((element) => element.getAttribute('data-status')), ['completed']);
  assert.deepEqual($$('.task-title').map((title) => title.textContent), ['Done one']);
});

test('a search that changes the automatic view redraws the frame and still keeps the caret', async () => {
  const todos = [1, 2, 3, 4].map((n) => todo({ title: `Today ${n}`, due_date: '2024-03-13' }));
  const { $, doc, controller } = await bootWorkspace({ state: { todos } });
  controller.setView('auto');
  assert.match($('.auto-view').textContent, /Day/);
  type($('#task-search'), 'today 1', 5);
  assert.match($('.auto-view').textContent, /List/);
  assert.equal(doc.activeElement.id, 'task-search');
  assert.equal(doc.activeElement.selectionStart, 5);
});

test('a focused quick-add field keeps focus and caret across a store-driven render', async () => {
  const { $, doc, store } = await bootWorkspace();
  type($('#quick-title'), 'Write report', 5);
  const before = $('#quick-title');
  // A notice that was not there comes in above the toolbar; the field stays where it is.
  store.update({ todos: [todo()], error: 'Could not load data from the server.' });
  const field = $('#quick-title');
  assert.equal(field, before);
  assert.ok($('.notice.error'));
  assert.equal(doc.activeElement, field);
  assert.equal(field.value, 'Write report');
  assert.equal(field.selectionStart, 5);
});

test('the search-and-view panel stays open across a render; the view content keeps its scroll offset', async () => {
  const { $, store } = await bootWorkspace({ state: { todos: [todo()] } });
  $('details.view-tools').open = true;
  $('.view-content').scrollTop = 120;
  store.update({ todos: [todo(), todo()] });
  assert.equal($('details.view-tools').open, true);
  assert.equal($('.view-content').scrollTop, 120);
});

// The store's refresh as the workspace sees it: loading (the badge says "Refreshing…" and the
// Refresh button is disabled), then the tasks as they came back. WebKit lets go of a control
// disabled while it holds the focus (at its next style update); jsdom does not (nor does it
// blur a disabled control), so `letGo` does.
const letGo = (doc) => {
  const control = doc.activeElement;
  if (!control || !control.disabled) return;
  control.disabled = false;
  control.blur();
  control.disabled = true;
};
function refresh(env, todos) {
  env.store.update({ loading: true });
  letGo(env.doc);
  env.store.update({ loading: false, todos });
}

test('the refresh leaves a focused toolbar control focused, whether it brings something new or not', async (t) => {
  const todos = [todo({ title: 'Buy milk' }), todo({ title: 'Call Bob' })];
  for (const [name, selector, panelOpen] of [
    ['the view tab Week', '.view-tabs [data-view="week"]', false],
    ['the status tab Active', '.status-pills [data-status="active"]', false],
    ['Search and view options', 'details.view-tools > summary', false],
    ['the Refresh button, disabled while the refresh runs', '.tool-refresh', true],
  ]) {
    await t.test(name, async () => {
      const env = await bootWorkspace({ state: { todos } });
      if (panelOpen) env.$('details.view-tools').open = true;
      const control = env.$(selector);
      control.focus();
      refresh(env, [...todos]);
      assert.equal(env.doc.activeElement, control, 'after a refresh that brought nothing new');
      refresh(env, [...todos, todo({ title: 'Water plants' })]);
      assert.equal(env.$('.result-count').textContent, '3 shown');
      assert.equal(env.doc.activeElement, control, 'after a refresh that brought a new task');
      assert.equal(env.$('details.view-tools').open, panelOpen);
    });
  }
});

test('the search panel opened again shows the sort and grouping chosen, and its fields as they were', async () => {
  const env = await bootWorkspace({ state: { todos: [todo({ title: 'Buy milk' }), todo({ title: 'Call Bob' })] } });
  const tools = env.$('details.view-tools');
  tools.open = true;
  for (const [id, value] of [['sort-filter', 'title'], ['group-filter', 'category']]) {
    const select = env.$(`#${id}`);
    select.value = value;
    select.dispatchEvent(new env.win.Event('change', { bubbles: true }));
  }
  type(env.$('#quick-title'), 'Half a title');
  tools.open = false;
  await new Promise((resolve) => { tools.addEventListener('toggle', resolve, { once: true }); });
  refresh(env, [...env.store.state.todos]);
  tools.open = true;
  await new Promise((resolve) => { tools.addEventListener('toggle', resolve, { once: true }); });
  assert.equal(env.$('#sort-filter').value, 'title');
  assert.equal(env.$('#group-filter').value, 'category');
  assert.equal(env.$('#quick-title').value, 'Half a title');
  assert.deepEqual(env.$$('.section-label h2').map((heading) => heading.textContent), ['No group']);
});

test('the application menu stays open through redraws; one that changes its items draws it anew, open, on the same item', async () => {
  const todos = [todo({ title: 'Buy milk' })];
  const env = await bootWorkspace({ state: { todos } });
  const menu = () => env.$('details.app-menu');
  const item = (command) => env.$(`.app-menu [data-command="${command}"]`);
  menu().open = true;
  const settings = item('settings');
  settings.focus();
  const element = menu();

  // A refresh (the badge changes twice), a notice that comes and goes: the menu, its items and
  // the focus stay.
  for (const change of [{ todos: [...todos] }, { loading: true }, { loading: false },
    { error: 'Could not load data from the server.' }, { error: null }]) {
    env.store.update(change);
    assert.equal(menu(), element, JSON.stringify(change));
    assert.equal(menu().open, true, JSON.stringify(change));
    assert.equal(item('settings'), settings, JSON.stringify(change));
    assert.equal(env.doc.activeElement, settings, JSON.stringify(change));
  }

  // Going offline disables two of its items: drawn anew, still open, the focus on the same item.
  env.store.update({ offline: true });
  assert.equal(menu().open, true);
  assert.notEqual(item('settings'), settings, 'new items');
  assert.deepEqual(env.$$('.app-menu [data-command]').filter((b) => b.disabled).map((b) => b.getAttribute('data-command')),
    ['new-todo', 'new-category']);
  assert.equal(env.doc.activeElement, item('settings'));

  // The focused item itself is disabled: the focus goes to the next one that can take it.
  env.store.update({ offline: false });
  item('sign-out').focus();
  env.store.update({ user: null });
  assert.equal(item('sign-out').disabled, true);
  assert.equal(env.doc.activeElement, item('about'), 'no item after it: the one before');
  env.store.update({ user: { ...USER } });
  item('new-category').focus();
  env.store.update({ offline: true });
  assert.equal(env.doc.activeElement, item('search'), 'the next item that can take it');
  assert.equal(env.$$('details.app-menu').length, 1);
});

test('every text from the service, the user or an error is placed as text', async () => {
  const group = { id: 5, name: HOSTILE, color: 'red"><img src=x>', access: 'read', owner_name: HOSTILE, parent: null };
  const state = {
    user: { id: 1, name: HOSTILE, email: HOSTILE },
    categories: [group],
    todos: [
      todo({ title: HOSTILE, notes: HOSTILE, category: 5, owner_name: HOSTILE, due_date: '2024-03-13', due_time: `10:00${HOSTILE}`, access: 'read' }),
      todo({ title: HOSTILE, category_name: HOSTILE, category_color: '#12345g', due_date: '2024-03-14', due_time: '09:00' }),
      todo({ title: HOSTILE }),
    ],
    events: [{ id: 'e', summary: HOSTILE, location: HOSTILE, feed_name: HOSTILE, starts_at: '2024-03-13T08:00:00Z', ends_at: '2024-03-13T09:00:00Z' }],
    error: HOSTILE,
    warnings: [HOSTILE],
    filter: { categoryId: 5 },
  };
  const { controller, store, root, $, $$ } = await bootWorkspace({ state });
  for (const view of ['list', 'week', 'day', 'timeline', 'focus']) {
    controller.setView(view);
    assert.equal(root.querySelectorAll('img:not([src^="./assets/"]), [onerror]').length, 0, view);
  }
  store.setFilter({ categoryId: null });
  controller.setView('list');
  assert.equal(root.querySelectorAll('img:not([src^="./assets/"]), [onerror]').length, 0);

  store.setFilter({ categoryId: 5 });
  assert.equal($('.page-heading h1').textContent, HOSTILE);
  assert.equal($('.mobile-title').textContent, HOSTILE);
  assert.equal($('.page-subtitle').textContent, `Shared by ${HOSTILE} · view only`);
  assert.equal($('.group-name').textContent, HOSTILE);
  assert.equal($('.group-link').getAttribute('title'), HOSTILE);
  assert.equal($('.notice.error span').textContent, HOSTILE);
  assert.equal($$('.notice.error')[1].textContent, HOSTILE);
  assert.equal($('.task-title').textContent, HOSTILE);
  assert.equal($('.task-check').getAttribute('aria-label'), `Complete ${HOSTILE}`);
  assert.equal($('.task-meta [title]').getAttribute('title'), HOSTILE);
  assert.equal($('.account-text strong').textContent, HOSTILE);
  assert.equal($('.account-text small').textContent, HOSTILE);
  assert.equal($('.group-link .dot').getAttribute('style'), 'background:#0f766e');

  store.setFilter({ categoryId: null, query: '' });
  const fallback = $$('.task-row').find((row) => row.querySelector('.group-tag') && row.textContent.includes('14 Mar'));
  assert.equal(fallback.querySelector('.group-tag').textContent, HOSTILE);
  assert.equal(fallback.querySelector('.group-tag .dot').getAttribute('style'), 'background:#0f766e');
  controller.setView('timeline');
  assert.equal($('.event-row strong').textContent, HOSTILE);
});

test('a failed load still sets ready and shows its message; without an account the welcome card replaces the sign-in message', async (t) => {
  await t.test('load rejects', async () => {
    const store = createFakeStore();
    store.handlers.load = () => Promise.reject(new Error('Could not load data from the server.'));
    const { $ } = await bootWorkspace({ store });
    assert.equal($('.notice.error span').textContent, 'Could not load data from the server.');
    assert.equal($('.notice.error button').getAttribute('data-action'), 'refresh');
    assert.equal($('.loading-state'), null);
  });
  await t.test('signed out', async () => {
    const store = createFakeStore({ user: null, needsSignIn: true, error: 'Sign in to see your tasks.' });
    const { $ } = await bootWorkspace({ store });
    assert.equal($('.notice.error'), null);
    assert.equal($('.welcome-card h2').textContent, 'Sign in to Corvane');
    assert.equal($('#quick-add'), null);
    assert.equal($('.view-content'), null);
    assert.equal($('.avatar').textContent, 'YO');
    assert.equal($('.account-text strong').textContent, 'Welcome to Corvane');
    assert.equal($('.logout-action').textContent, 'Sign in');
  });
});

test('the loading view shows until the first load ends', async () => {
  const store = createFakeStore({ loading: true });
  let finish;
  store.handlers.load = () => new Promise((resolve) => { finish = resolve; });
  const win = createPage();
  const main = await loadMain();
  const booting = main.boot(win, { store, platform: fakePlatform(), now: NOW, noTimer: true });
  const root = win.document.getElementById('root');
  assert.ok(root.querySelector('header.app-header'), 'first frame drawn before boot waits');
  await flush();
  assert.equal(root.querySelector('.loading-state').textContent, 'Loading your tasks…');
  store.state.loading = false;
  finish(true);
  await booting;
  assert.equal(root.querySelector('.loading-state'), null);
});

const owned = (id, name) => ({ id, name, color: '#14b8a6', parent: null, access: 'owner' });
const submitQuickAdd = (root) => root.querySelector('#quick-add')
  .dispatchEvent(new root.ownerDocument.defaultView.Event('submit', { bubbles: true, cancelable: true }));
// What the sidebar highlights, and what the list shows.
const chosen = ($$) => $$('.sidebar .active').map((button) => button.textContent.replace(/\d+$/, ''));
const shownTitles = ($$) => $$('.task-title').map((title) => title.textContent).sort();

test('a new account starts with all its tasks: the group the account before chose is not kept', async (t) => {
  const ann = { categories: [owned(5, 'Health'), owned(6, 'Home')], todos: [todo({ id: 1, title: 'Book the dentist', category: 5 }), todo({ id: 2, title: 'Fix the tap', category: 6 })] };
  const bea = { categories: [owned(7, 'Errands')], todos: [todo({ id: 3, title: 'Buy stamps', category: 7 }), todo({ id: 4, title: 'Post the parcel' })] };
  // [how the account changes]
  const cases = [
    ['signed out, then in as another account', (store) => {
      store.update({ user: null, todos: [], categories: [], needsSignIn: true, error: 'You are signed out.' });
      store.update({ user: { id: 2, name: 'Bea' }, needsSignIn: false, error: null, ...bea });
    }],
    ['another account in the same window', (store) => store.update({ user: { id: 2, name: 'Bea' }, ...bea })],
  ];
  for (const [what, change] of cases) {
    await t.test(what, async () => {
      const { $, $$, root, store } = await bootWorkspace({ state: ann });
      click($$('.group-link').find((link) => link.textContent.startsWith('Health')));
      assert.deepEqual(shownTitles($$), ['Book the dentist']);
      type($('#quick-title'), 'Half a title');
      change(store);
      assert.equal(store.state.filter.categoryId, null, 'the group filter goes with the account');
      assert.deepEqual(shownTitles($$), ['Buy stamps', 'Post the parcel']);
      assert.deepEqual(chosen($$), ['All tasks']);
      assert.equal($('#quick-title').value, '', 'the draft goes with the account, also from the field');
      type($('#quick-title'), 'Water the roses');
      submitQuickAdd(root);
      await flush();
      assert.deepEqual(store.callsOf('saveTodo').map((call) => call.args), [[{ title: 'Water the roses', category: null }, null]]);
    });
  }
});

test('a group filter naming a group the loaded data no longer hold shows all tasks, and quick add adds to no group', async () => {
  const { $, $$, root, store } = await bootWorkspace({
    state: {
      categories: [owned(5, 'Health'), owned(6, 'Home')],
      todos: [todo({ id: 1, title: 'Book the dentist', category: 5 }), todo({ id: 2, title: 'Fix the tap', category: 6 }), todo({ id: 3, title: 'Loose end' })],
    },
  });
  click($$('.group-link').find((link) => link.textContent.startsWith('Health')));
  assert.deepEqual(chosen($$), ['Health']);
  assert.deepEqual(shownTitles($$), ['Book the dentist']);
  // Another device deleted the group; a refresh brings the data without it.
  store.update({
    categories: [owned(6, 'Home')],
    todos: [todo({ id: 1, title: 'Book the dentist' }), todo({ id: 2, title: 'Fix the tap', category: 6 }), todo({ id: 3, title: 'Loose end' })],
  });
  assert.deepEqual(shownTitles($$), ['Book the dentist', 'Fix the tap', 'Loose end']);
  assert.deepEqual(chosen($$), ['All tasks']);
  assert.equal($('.page-heading h1').textContent, 'My todos');
  assert.equal($('#quick-title').disabled, false);
  type($('#quick-title'), 'Water the roses');
  submitQuickAdd(root);
  await flush();
  assert.deepEqual(store.callsOf('saveTodo').map((call) => call.args), [[{ title: 'Water the roses', category: null }, null]]);
  assert.equal($('.notice.error'), null);
});

test('an account change clears the quick-add text, the selection, the error line and the folds; the first account clears nothing', async () => {
  const groups = [{ id: 1, name: 'Home', access: 'owner', parent: null }, { id: 2, name: 'Garden', access: 'owner', parent: 1 }];
  const store = createFakeStore({ user: null, categories: groups, todos: [todo({ id: 9 })] });
  store.handlers.refresh = () => Promise.reject(new Error('Network down'));
  const { $, $$, store: s, doc } = await bootWorkspace({ store });
  const setUp = async () => {
    type($('#quick-title'), 'Draft');
    $('[data-action="fold-group"]').click();
    $('.task-main').click();
    $('.tool-refresh').click();
    await flush();
    doc.activeElement.blur();
  };
  await setUp();
  s.update({ user: { id: 1, name: 'Ann' } });
  assert.equal($('#quick-title').value, 'Draft', 'the first account clears nothing');
  assert.ok($('.task-row.is-selected'));
  assert.equal($('.notice.error span').textContent, 'Network down');
  assert.equal($$('.group-node').length, 1);

  s.update({ user: { id: 2, name: 'Bea' } });
  assert.equal($('#quick-title').value, '');
  assert.equal($('.task-row.is-selected'), null);
  assert.equal($('.notice.error'), null);
  assert.equal($$('.group-node').length, 2);
});

test('the periodic redraw skips hidden windows and open dialogs', async () => {
  const win = createPage();
  const intervals = [];
  win.setInterval = (fn, delay) => { intervals.push({ fn, delay }); return intervals.length; };
  const cleared = [];
  win.clearInterval = (id) => cleared.push(id);
  let now = new Date(2024, 2, 13, 23, 59);
  const { $, doc, controller } = await bootWorkspace({ win, noTimer: false, now: () => now });
  assert.equal(intervals.length, 1);
  assert.equal(intervals[0].delay, 60000);
  const tick = intervals[0].fn;
  now = new Date(2024, 2, 14, 0, 1);

  const dialog = doc.createElement('dialog');
  doc.body.append(dialog);
  dialog.showModal();
  tick();
  assert.equal($('.page-subtitle').textContent, dayLabel('Wednesday 13 Mar'));
  dialog.close();
  Object.defineProperty(doc, 'hidden', { configurable: true, get: () => true });
  tick();
  assert.equal($('.page-subtitle').textContent, dayLabel('Wednesday 13 Mar'));
  Object.defineProperty(doc, 'hidden', { configurable: true, get: () => false });
  tick();
  assert.equal($('.page-subtitle').textContent, dayLabel('Thursday 14 Mar'));

  controller.destroy();
  assert.deepEqual(cleared, [1]);
});

test('after destroy nothing renders, listeners are gone and the store is disposed', async () => {
  const { controller, store, $, root, win } = await bootWorkspace({ state: { todos: [todo()] } });
  const sidebar = $('.sidebar');
  controller.destroy();
  assert.equal(store.callsOf('dispose').length, 1);
  assert.equal(store.subscribers.size, 0);
  store.update({ todos: [] });
  controller.render();
  assert.equal($('.sidebar'), sidebar);
  assert.equal(root.querySelector('.app-menu'), null);
  win.dispatchEvent(new win.CustomEvent('corvane-theme-change', { detail: 'dark' }));
  assert.equal(win.document.documentElement.getAttribute('data-theme'), 'system');
});

test('a redraw that brings a change elsewhere leaves the focused item as it is, in every view', async (t) => {
  const mine = todo({ id: 71, title: 'Plan trip', due_date: '2024-03-13', due_time: '11:00' });
  const cases = [
    ['list', '.task-check[data-id="71"]'],
    ['week', '.time-block[data-id="71"]'],
    ['day', '.time-block[data-id="71"]'],
    ['timeline', '.timeline-entry .task-main[data-id="71"]'],
    ['focus', '[data-action="open-todo"][data-id="71"]'],
  ];
  for (const [view, selector] of cases) {
    await t.test(view, async () => {
      const { $, doc, store, controller } = await bootWorkspace({ state: { todos: [mine, todo({ id: 72, title: 'Later' })] } });
      controller.setView(view);
      const focused = $(selector);
      focused.focus();
      store.update({ todos: [mine, todo({ id: 72, title: 'Later', priority: 3 }), todo({ id: 73, title: 'Water plants', due_date: '2024-03-14' })] });
      assert.equal($(selector), focused, 'the same element');
      assert.equal(doc.activeElement, focused);
    });
  }
});
