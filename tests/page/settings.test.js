import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { apiError } from '../../frontend/platform.js';
import { showSettings } from '../../frontend/views.js';
import {
  buttonLabels, changes, click, control, enter, idle, installDom, loadedStore, message, optionLabels, settled,
  topDialog, waitFor,
} from './support/dialog-dom.js';

let window;
beforeEach(() => {
  window = installDom();
});

const USER = {
  id: 7, name: 'Ann', email: 'ann@example.test', week_starts_on: 6, show_weekend: true, timezone: 'Europe/Paris',
};

// A loaded store whose platform keeps page settings and records, in one log
// with the service's changes, what was written in which order.
async function settingsStore({ user = USER, settings = {}, writable = true, todos = [] } = {}) {
  const loaded = await loadedStore({ user: { ...user }, todos }, { settings });
  const { fake } = loaded;
  const log = [];
  const failing = new Map();
  fake.answer('PATCH auth/me/', (method, path, body) => {
    log.push(['PATCH auth/me/', body]);
    fake.service.user = { ...fake.service.user, ...body };
    return fake.service.user;
  });
  if (writable) {
    fake.platform.setSetting = async (key, value) => {
      if (failing.has(key)) throw failing.get(key);
      log.push([key, value]);
      fake.settings[key] = value;
    };
  }
  window.addEventListener('corvane-settings-change', (event) => log.push(['corvane-settings-change', event.detail,
    document.documentElement.getAttribute('data-theme')]));
  return { ...loaded, log, failing };
}

async function open(store) {
  const result = showSettings(store);
  const dialog = topDialog();
  await idle(dialog);
  return { result, dialog };
}

async function save(dialog) {
  click(dialog, 'Save settings');
  await idle(dialog);
}

test('the settings open with the account\'s calendar and the stored appearance', async () => {
  document.documentElement.setAttribute('data-theme', 'dark');
  const { store } = await settingsStore({ settings: { uiTheme: 'light', 'ui.list.view': 'week', 'ui.list.notifications': true } });
  const { dialog } = await open(store);
  assert.ok(dialog.classList.contains('list-settings'));
  assert.deepEqual([...dialog.querySelectorAll('h3')].map((node) => node.textContent),
    ['Tarnwick account', 'Calendar', 'Appearance']);
  const account = dialog.querySelector('section');
  assert.deepEqual([...account.querySelectorAll('p')].map((node) => node.textContent),
    ['ann@example.test', 'Manage your name, email and password in your Tarnwick account.']);
  assert.equal(account.querySelector('p').dir, 'auto');

  assert.deepEqual(optionLabels(control(dialog, 'Week starts on')), ['Monday', 'Sunday']);
  assert.equal(control(dialog, 'Week starts on').value, '6');
  assert.equal(control(dialog, 'Show weekends').checked, true);
  const zone = control(dialog, 'Account time zone');
  assert.deepEqual([zone.value, zone.required, zone.maxLength], ['Europe/Paris', true, 64]);
  assert.ok(document.getElementById(`${zone.id}-zones`).querySelectorAll('option').length > 100);

  assert.deepEqual(optionLabels(control(dialog, 'Theme')), ['System', 'Light', 'Dark']);
  assert.deepEqual(optionLabels(control(dialog, 'Default view')), ['List', 'Week', 'Day', 'Timeline', 'Focus']);
  assert.equal(control(dialog, 'Theme').value, 'light', 'the stored theme wins over the page\'s');
  assert.equal(control(dialog, 'Default view').value, 'week');
  assert.equal(control(dialog, 'Enable task notifications while Corvane is open').checked, true);
  assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-actions')), ['Cancel', 'Save settings', 'Sign out']);
  assert.equal(message(dialog).hidden, true);
});

test('stored preferences outside the choices leave the starting values', async () => {
  const cases = [
    [{ uiTheme: 'sepia', 'ui.list.view': 'auto', 'ui.list.notifications': 'yes' }, 'dark', ['dark', 'list', false]],
    [{}, null, ['system', 'list', false]],
    [{ uiTheme: 'system', 'ui.list.view': 'focus', 'ui.list.notifications': true }, 'light', ['system', 'focus', true]],
  ];
  for (const [settings, pageTheme, expected] of cases) {
    installDom();
    if (pageTheme) document.documentElement.setAttribute('data-theme', pageTheme);
    const { store } = await settingsStore({ settings });
    const { result, dialog } = await open(store);
    assert.deepEqual([
      control(dialog, 'Theme').value,
      control(dialog, 'Default view').value,
      control(dialog, 'Enable task notifications while Corvane is open').checked,
    ], expected, JSON.stringify(settings));
    click(dialog, 'Cancel');
    await result;
  }
});

test('saving sends the calendar settings, then writes the preferences in order and tells the workspace', async () => {
  const { fake, store, log } = await settingsStore();
  const { result, dialog } = await open(store);
  enter(dialog, 'Week starts on', '0');
  enter(dialog, 'Show weekends', false);
  enter(dialog, 'Account time zone', '  Europe/London ');
  enter(dialog, 'Theme', 'dark');
  enter(dialog, 'Default view', 'timeline');
  enter(dialog, 'Enable task notifications while Corvane is open', true);
  await save(dialog);

  assert.deepEqual(log, [
    ['PATCH auth/me/', { week_starts_on: 0, show_weekend: false, timezone: 'Europe/London' }],
    ['uiTheme', 'dark'],
    ['ui.list.view', 'timeline'],
    ['ui.list.notifications', true],
    ['corvane-settings-change', { theme: 'dark', defaultView: 'timeline' }, 'dark'],
  ]);
  const saved = await settled(result);
  assert.equal(saved.timezone, 'Europe/London');
  assert.equal(store.state.user.timezone, 'Europe/London');
  assert.ok(fake.requests('GET auth/me/').length > 0, 'the workspace is refreshed');

  // The system theme is the page's own: the attribute goes.
  document.documentElement.setAttribute('data-theme', 'dark');
  const again = await open(store);
  enter(again.dialog, 'Theme', 'system');
  await save(again.dialog);
  assert.deepEqual(log.at(-1), ['corvane-settings-change', { theme: 'system', defaultView: 'timeline' }, null]);
  assert.deepEqual(await settled(again.result),
    { ...USER, week_starts_on: 0, show_weekend: false, timezone: 'Europe/London' }, 'the account as saved');
});

test('a saved reply without an account id leaves the account and its tasks in place', async () => {
  const cases = [null, {}, { timezone: 'Europe/London' }, { id: null, email: 'other@example.test' }, { id: '' }];
  for (const reply of cases) {
    installDom();
    const what = JSON.stringify(reply);
    const { fake, store } = await settingsStore({ todos: [{ id: 1, title: 'Water the plants', access: 'owner' }] });
    fake.answer('PATCH auth/me/', () => reply);
    const taskCounts = [];
    store.subscribe((state) => taskCounts.push(state.todos.length));
    const { result, dialog } = await open(store);
    await save(dialog);
    assert.equal(await settled(result), true, what);
    assert.equal(store.state.user.id, USER.id, what);
    assert.ok(fake.requests('GET auth/me/').length > 0, `${what}: the workspace is refreshed`);
    assert.ok(taskCounts.length > 0 && taskCounts.every((count) => count === 1), `${what}: the tasks stay listed`);
  }
});

test('saving stops at the first failure and keeps what was written before it', async () => {
  const cases = [
    ['PATCH', []],
    ['uiTheme', ['PATCH auth/me/']],
    ['ui.list.view', ['PATCH auth/me/', 'uiTheme']],
    ['ui.list.notifications', ['PATCH auth/me/', 'uiTheme', 'ui.list.view']],
  ];
  for (const [failingStep, written] of cases) {
    installDom();
    document.documentElement.setAttribute('data-theme', 'light');
    const { fake, store, log, failing } = await settingsStore();
    if (failingStep === 'PATCH') {
      fake.answer('PATCH auth/me/', () => { throw apiError(400, { timezone: ['Unknown zone.'] }, 'PATCH'); });
    } else {
      failing.set(failingStep, new Error('That setting could not be saved.'));
    }
    const { result, dialog } = await open(store);
    enter(dialog, 'Theme', 'dark');
    await save(dialog);
    assert.deepEqual(log.map(([step]) => step), written, failingStep);
    const text = failingStep === 'PATCH' ? 'timezone: Unknown zone.' : 'That setting could not be saved.';
    assert.deepEqual(message(dialog), { text, error: true, hidden: false }, failingStep);
    assert.ok(dialog.isConnected, 'the dialog stays open');
    assert.equal(document.documentElement.getAttribute('data-theme'), 'light', 'the theme is not applied');
    click(dialog, 'Cancel');
    click(topDialog(), 'Discard changes');
    assert.equal(await settled(result), null);
  }
});

test('a time zone the web view does not know is refused before anything is sent', async () => {
  const { fake, store, log } = await settingsStore();
  const { result, dialog } = await open(store);
  for (const zone of ['Mars/Olympus_Mons', '   ', 'Europe/Nowhere']) {
    enter(dialog, 'Account time zone', zone);
    await save(dialog);
    assert.deepEqual(message(dialog),
      { text: 'Choose a valid time zone, such as Europe/London.', error: true, hidden: false }, zone);
  }
  assert.deepEqual(log, []);
  assert.deepEqual(changes(fake), []);

  enter(dialog, 'Account time zone', 'Europe/London');
  await save(dialog);
  assert.equal(log[0][1].timezone, 'Europe/London');
  await settled(result);
});

test('without the desktop side the appearance is disabled and saving still sends the calendar', async () => {
  document.documentElement.setAttribute('data-theme', 'dark');
  const { store, log } = await settingsStore({ writable: false });
  const { result, dialog } = await open(store);
  for (const label of ['Theme', 'Default view', 'Enable task notifications while Corvane is open']) {
    assert.equal(control(dialog, label).disabled, true, label);
  }
  const paragraphs = [...dialog.querySelectorAll('section')].at(-1).querySelectorAll(':scope > p');
  assert.equal(paragraphs[paragraphs.length - 1].textContent, 'Appearance preferences require the desktop app.');
  enter(dialog, 'Show weekends', false);
  await save(dialog);
  assert.deepEqual(log, [['PATCH auth/me/', { week_starts_on: 6, show_weekend: false, timezone: 'Europe/Paris' }]]);
  assert.equal(document.documentElement.getAttribute('data-theme'), 'dark');
  assert.equal((await settled(result)).show_weekend, false);
});

test('a week start other than Monday or Sunday is kept unless the person picks one', async () => {
  for (const [pick, sent] of [[null, 2], ['6', 6]]) {
    installDom();
    const { store, log } = await settingsStore({ user: { ...USER, week_starts_on: 2 } });
    const { result, dialog } = await open(store);
    assert.equal(control(dialog, 'Week starts on').value, '0');
    if (pick) enter(dialog, 'Week starts on', pick);
    await save(dialog);
    assert.equal(log[0][1].week_starts_on, sent);
    await settled(result);
  }
});

test('"Manage account" opens only an https account site, else the built-in one', async () => {
  const cases = [
    ['https://account.example.test/', 'https://account.example.test/'],
    ['http://127.0.0.1:8000', 'https://tarnwick.com'],
    ['javascript:alert(1)', 'https://tarnwick.com'],
    [' https://padded.example.test', 'https://tarnwick.com'],
    [null, 'https://tarnwick.com'],
    [42, 'https://tarnwick.com'],
  ];
  const { fake, store } = await settingsStore();
  const opened = [];
  fake.platform.openExternal = async (url) => { opened.push(url); return null; };
  const { dialog } = await open(store);
  for (const [site] of cases) {
    fake.settings.accountSite = site;
    click(dialog, 'Manage account');
    await idle(dialog);
    assert.equal(message(dialog).hidden, true, String(site));
  }
  assert.deepEqual(opened, cases.map(([, url]) => url));

  delete fake.platform.openExternal;
  click(dialog, 'Manage account');
  await idle(dialog);
  assert.deepEqual(message(dialog),
    { text: 'Open tarnwick.com in your browser to manage your account.', error: true, hidden: false });
});

test('signing out asks first; once signed out the dialog closes', async () => {
  const { fake, store } = await settingsStore();
  const { result, dialog } = await open(store);
  click(dialog, 'Sign out');
  await waitFor(() => topDialog() !== dialog, 'the question');
  assert.equal(topDialog().querySelector('p').textContent, 'Sign out of Corvane on this computer?');
  click(topDialog(), 'Cancel');
  await idle(dialog);
  assert.equal(fake.signedIn, true);

  click(dialog, 'Sign out');
  await waitFor(() => topDialog() !== dialog, 'the question');
  click(topDialog(), 'Sign out');
  assert.deepEqual(await settled(result), { accountChanged: true });
  assert.equal(fake.signedIn, false);
  assert.equal(store.state.user, null);
});

test('a signed-out store shows "Signed out" and the default calendar', async () => {
  const store = {
    state: { user: null },
    platform: {},
    request: async () => { throw new Error('Sign in first.'); },
  };
  const result = showSettings(store);
  const dialog = topDialog();
  assert.equal(dialog.querySelector('section p').textContent, 'Signed out');
  assert.equal(control(dialog, 'Week starts on').value, '0');
  assert.equal(control(dialog, 'Show weekends').checked, false);
  assert.equal(control(dialog, 'Account time zone').value, 'UTC');
  click(dialog, 'Close');
  assert.equal(await result, null);
});
