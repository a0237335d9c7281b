process.env.TZ = 'Europe/London';

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { apiError } from '../../frontend/platform.js';
import {
  categoryLabel, categoryOptions, confirmAction, createDialog, editable, errorText, idOf, owned,
  parseEstimate, refreshAfter, reminderInstant, reminderValue,
} from '../../frontend/views.js';
import {
  buttonLabels, buttonNamed, click, dialogCount, flush, installDom, message, pressEscape, settled, topDialog,
  waitFor,
} from './support/dialog-dom.js';

beforeEach(() => {
  installDom();
});

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => { resolve = ok; reject = fail; });
  return { promise, resolve, reject };
}

// A store with just what the frame reads: the account and change notices.
function accountStore(user = { id: 7 }) {
  const subscribers = new Set();
  return {
    state: { user, todos: [], categories: [], filter: {} },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    change(user) {
      this.state.user = user;
      for (const fn of [...subscribers]) fn(this.state);
    },
    get listeners() { return subscribers.size; },
  };
}

// Estimates ---------------------------------------------------------------------------------

test('parseEstimate reads minutes, hours, days and clock times and refuses the rest', () => {
  const FORMAT = 'Enter an estimate such as 30m, 1h 30m or 1:30.';
  const RANGE = 'An estimate must be between 1 minute and 7 days.';
  const cases = [
    ['', null],
    ['   ', null],
    ['30m', 30],
    ['1h 30m', 90],
    ['1H30M', 90],
    ['1:30', 90],
    ['1.5h', 90],
    ['1,5h', 90],
    ['0:45', 45],
    ['45', 45],
    ['2 hours 15 mins', 135],
    ['1 day', 1440],
    ['7d', 10080],
    ['0.5m', 1],
    ['1:60', FORMAT],
    ['1h soon', FORMAT],
    ['soon', FORMAT],
    ['1:5', FORMAT],
    ['.5h', FORMAT],
    ['1h-30m', FORMAT],
    ['8 days', RANGE],
    ['0.2', RANGE],
    ['0.2m', RANGE],
    ['0:00', RANGE],
    ['7d 1m', RANGE],
    ['168:01', RANGE],
  ];
  for (const [input, expected] of cases) {
    if (typeof expected === 'string') {
      assert.throws(() => parseEstimate(input), { message: expected }, input);
    } else {
      assert.equal(parseEstimate(input), expected, input);
    }
  }
});

// Failure texts -------------------------------------------------------------------------------

test('errorText flattens service replies and falls back to a fixed text', () => {
  const FALLBACK = 'The request could not be completed.';
  const cases = [
    [apiError(400, { title: ['This field is required.'], due_time: ['Bad time.', 'Really.'] }, 'POST'),
      'title: This field is required. due_time: Bad time. Really.'],
    [apiError(404, { detail: 'Not found.' }), 'Not found.'],
    [apiError(400, { non_field_errors: ['Pick one.'], detail: ['Twice.'] }), 'Pick one. Twice.'],
    [apiError(400, { reminders: [{ remind_at: ['Too late.'] }] }), 'reminders: remind_at: Too late.'],
    [apiError(503, null, 'PATCH'), 'Could not confirm the change. Refresh before trying again.'],
    [{ body: 'From the body', data: 'not this', message: 'nor this' }, 'From the body'],
    [{ body: null, data: ['a', 'b'] }, 'a b'],
    [new Error('Give the task a title.'), 'Give the task a title.'],
    ['A plain failure', 'A plain failure'],
    [42, '42'],
    [{ code: 7 }, 'code: 7'],
    [new Error(''), FALLBACK],
    [{ data: [] }, FALLBACK],
    [null, FALLBACK],
    [undefined, FALLBACK],
  ];
  for (const [failure, expected] of cases) assert.equal(errorText(failure), expected, JSON.stringify(failure));
});

// Access rules and ids ----------------------------------------------------------------------

test('editable, owned and idOf follow the dialogs\' own rules', () => {
  const records = [
    [null, true, true],
    [{}, true, true],
    [{ owner_name: 'Bo' }, true, false],
    [{ access: 'owner' }, true, true],
    [{ access: 'write' }, true, false],
    [{ access: 'read' }, false, false],
    [{ access: 'read', owner_name: 'Bo' }, false, false],
  ];
  for (const [record, canChange, isOwn] of records) {
    assert.equal(editable(record), canChange, JSON.stringify(record));
    assert.equal(owned(record), isOwn, JSON.stringify(record));
  }
  const ids = [[null, null], [undefined, null], ['', null], ['12', 12], ['007', 7], ['a1', 'a1'], ['1.5', '1.5'],
    [5, 5], ['123456789012345678901', '123456789012345678901']];
  for (const [value, expected] of ids) assert.equal(idOf(value), expected, String(value));
});

// Groups ------------------------------------------------------------------------------------

const groups = [
  { id: 1, name: 'Work', access: 'owner' },
  { id: 2, name: 'Projects', parent: 1, access: 'owner' },
  { id: 3, name: '', parent: 2, access: 'owner' },
  { id: 4, name: 'Shared', parent: 99, access: 'read' },
  { id: 5, name: 'Loop A', parent: 6 },
  { id: 6, name: 'Loop B', parent: 5 },
  { id: 7, name: 'apples' },
];

test('categoryLabel gives the path from the top and stops at a missing or repeated parent', () => {
  assert.equal(categoryLabel(groups[2], groups), 'Work / Projects / Untitled group');
  assert.equal(categoryLabel(3, groups), 'Work / Projects / Untitled group');
  assert.equal(categoryLabel('4', groups), 'Shared');
  assert.equal(categoryLabel(5, groups), 'Loop B / Loop A');
  assert.equal(categoryLabel(42, groups), '');
});

test('categoryOptions: empty choice first, accepted groups and the current one sorted by path', () => {
  const own = (group) => group.access === 'owner';
  assert.deepEqual(categoryOptions(groups, own, 4), [
    { value: '', label: 'No group' },
    { value: '4', label: 'Shared' },
    { value: '1', label: 'Work' },
    { value: '2', label: 'Work / Projects' },
    { value: '3', label: 'Work / Projects / Untitled group' },
  ]);
  assert.deepEqual(categoryOptions(groups, () => false, '77', 'Top level'), [
    { value: '', label: 'Top level' },
    { value: '77', label: 'Current group' },
  ]);
  assert.deepEqual(categoryOptions(groups, (group) => group.id === 7 || group.id === 1).map((o) => o.label),
    ['No group', 'apples', 'Work'], 'sorted by the locale, not by code units');
});

// Reminder fields ---------------------------------------------------------------------------

test('reminder fields show the local time without seconds and read back as UTC instants', () => {
  assert.equal(reminderValue('2024-03-09T09:30:45.000Z'), '2024-03-09T09:30');
  assert.equal(reminderValue('2024-07-01T09:30:00Z'), '2024-07-01T10:30', 'British summer time');
  assert.equal(reminderValue('not a time'), '');
  assert.equal(reminderValue(null), '');
  assert.equal(reminderInstant('2024-07-01T10:30'), '2024-07-01T09:30:00.000Z');
  assert.equal(reminderInstant('2024-03-09T09:30:15'), '2024-03-09T09:30:15.000Z');
  for (const bad of ['', '2023-02-29T10:00', '2024-03-09T24:00', '2024-03-09 10:00', '2024-3-9T10:00', 'x']) {
    assert.equal(reminderInstant(bad), null, bad);
  }
});

// The frame ---------------------------------------------------------------------------------

test('the frame: labelled heading, Close, hint, hidden message line, Cancel first, buttons in order', async () => {
  const dialog = createDialog('Edit <b>things</b>', 'A <i>hint</i>', null, { className: 'list-task-editor' });
  const element = dialog.element;
  assert.equal(element.parentNode, document.body);
  assert.equal(element.open, true);
  assert.ok(element.classList.contains('list-dialog') && element.classList.contains('list-task-editor'));
  // Below the window caption's row, which stays usable while the dialog is open.
  assert.ok(element.hasAttribute('data-twk-below-caption'));
  const heading = element.querySelector('.list-dialog-header h2');
  assert.equal(element.getAttribute('aria-labelledby'), heading.id);
  assert.match(heading.id, /^list-dialog-\d+$/);
  assert.equal(heading.textContent, 'Edit <b>things</b>', 'titles are text, not markup');
  assert.equal(element.querySelector('b'), null);
  assert.equal(element.querySelector('.list-dialog-close').textContent, 'Close');
  assert.equal(dialog.form.noValidate, true);
  assert.equal(dialog.body.querySelector('p.list-hint').textContent, 'A <i>hint</i>');
  const line = element.querySelector('.list-dialog-message');
  assert.equal(line.hidden, true);
  assert.equal(line.getAttribute('role'), 'alert');
  assert.equal(line.getAttribute('aria-live'), 'polite');
  assert.deepEqual([...dialog.form.children].map((node) => node.className),
    ['list-dialog-body', 'list-dialog-message', 'list-dialog-actions']);

  dialog.action('One', () => {});
  dialog.submit('Save', () => {});
  dialog.action('Two', () => {}, 'list-danger');
  assert.deepEqual(buttonLabels(dialog.actions), ['Cancel', 'One', 'Save', 'Two']);
  assert.equal(buttonNamed(dialog.actions, 'Save').type, 'submit');
  assert.ok(buttonNamed(dialog.actions, 'Save').classList.contains('list-primary'));
  assert.ok(buttonNamed(dialog.actions, 'Two').classList.contains('list-danger'));

  dialog.notice('<b>Saved</b>');
  assert.deepEqual(message(element), { text: '<b>Saved</b>', error: false, hidden: false });
  dialog.notice('Broken', true);
  assert.deepEqual(message(element), { text: 'Broken', error: true, hidden: false });
  dialog.notice('');
  assert.deepEqual(message(element), { text: '', error: false, hidden: true });

  click(element, 'Close');
  assert.equal(await dialog.result, null);
  assert.equal(element.isConnected, false);
});

test('run disables every control, marks the dialog busy and gives back each control\'s own state', async () => {
  const dialog = createDialog('Busy', '', null);
  const free = document.createElement('input');
  const locked = document.createElement('input');
  locked.disabled = true;
  const group = document.createElement('fieldset');
  dialog.body.append(free, locked, group);
  const gate = deferred();
  let runs = 0;
  const action = dialog.action('Work', async () => {
    runs += 1;
    await gate.promise;
  });
  dialog.notice('Old news');

  action.click();
  assert.equal(dialog.busy, true);
  assert.equal(dialog.element.getAttribute('aria-busy'), 'true');
  assert.equal(message(dialog.element).hidden, true, 'the message line is cleared');
  const controls = [...dialog.element.querySelectorAll('input, button, fieldset')];
  assert.ok(controls.every((node) => node.disabled), 'every control is disabled');

  dialog.run(async () => { runs += 1; });
  click(dialog.element, 'Close');
  pressEscape(free);
  await flush();
  assert.equal(runs, 1, 'a second task is ignored while busy');
  assert.equal(dialog.element.open, true, 'Close and Escape do nothing while busy');

  gate.resolve();
  await waitFor(() => !dialog.busy, 'the task to end');
  assert.equal(free.disabled, false);
  assert.equal(locked.disabled, true, 'a control disabled before stays disabled');
  assert.equal(group.disabled, false);
  assert.equal(buttonNamed(dialog.element, 'Close').disabled, false);
  assert.equal(dialog.element.hasAttribute('aria-busy'), false);
  dialog.close();
});

test('controls a running task builds are disabled until it ends, then take their own state', async () => {
  const dialog = createDialog('Building', '', null);
  const gate = deferred();
  const built = {};
  const action = dialog.action('Load', async () => {
    const row = document.createElement('div');
    built.choice = document.createElement('select');
    built.choice.append(new document.defaultView.Option('View only', 'read'));
    built.locked = document.createElement('button');
    built.locked.disabled = true;
    built.group = document.createElement('fieldset');
    built.inner = document.createElement('input');
    built.group.append(built.inner);
    row.append(built.choice, built.locked);
    dialog.body.append(row);
    await flush();
    dialog.body.append(built.group);
    await gate.promise;
  });

  action.click();
  await flush();
  assert.equal(dialog.busy, true);
  for (const name of ['choice', 'locked', 'group', 'inner']) {
    assert.equal(built[name].disabled, true, `${name} is disabled while the task runs`);
  }

  gate.resolve();
  await waitFor(() => !dialog.busy, 'the task to end');
  assert.deepEqual(
    Object.entries(built).map(([name, node]) => [name, node.disabled]),
    [['choice', false], ['locked', true], ['group', false], ['inner', false]],
  );
  assert.equal(action.disabled, false);
  dialog.close();
});

test('a failing task shows errorText as an error and the dialog stays open', async () => {
  const dialog = createDialog('Fails', '', null);
  await dialog.run(async () => {
    throw apiError(400, { title: ['Ensure this field has no more than 255 characters.'] }, 'PATCH');
  });
  assert.deepEqual(message(dialog.element),
    { text: 'title: Ensure this field has no more than 255 characters.', error: true, hidden: false });
  assert.equal(dialog.element.open, true);
  dialog.close();
});

test('Close, Cancel and Escape ask "Discard unsaved changes?" only when there are unsaved changes', async () => {
  for (const how of ['Close', 'Cancel', 'Escape']) {
    const dialog = createDialog('Editing', '', null);
    const field = document.createElement('input');
    dialog.body.append(field);
    const dismiss = () => (how === 'Escape' ? pressEscape(field) : click(dialog.element, how));

    field.dispatchEvent(new document.defaultView.Event('input', { bubbles: true }));
    assert.equal(dialog.dirty, true);
    dismiss();
    await flush();
    let question = topDialog();
    assert.ok(question.classList.contains('list-confirm'), how);
    assert.equal(question.querySelector('h2').textContent, 'Discard unsaved changes?');
    assert.equal(question.querySelector('p').textContent, 'Your unsaved changes in this window will be lost.');
    assert.deepEqual(buttonLabels(question), ['Cancel', 'Discard changes']);
    assert.equal(document.activeElement, buttonNamed(question, 'Cancel'), 'the focus starts on Cancel');

    click(question, 'Cancel');
    await flush();
    assert.equal(dialog.element.open, true, `${how}: declining keeps the dialog`);
    assert.equal(dialog.dirty, true, `${how}: and its changes`);
    assert.equal(question.isConnected, false);

    dismiss();
    await flush();
    question = topDialog();
    click(question, 'Discard changes');
    assert.equal(await dialog.result, null, how);
    assert.equal(dialog.element.isConnected, false);

    const clean = createDialog('Clean', '', null);
    if (how === 'Escape') pressEscape(clean.element);
    else click(clean.element, how);
    assert.equal(await clean.result, null, `${how} closes an unchanged dialog at once`);
    assert.equal(dialogCount(), 0);
  }
});

test('Escape inside the question declines it; a second close request does not stack questions', async () => {
  const dialog = createDialog('Editing', '', null);
  dialog.dirty = true;
  pressEscape(dialog.element);
  pressEscape(dialog.element);
  await flush();
  assert.equal(dialogCount(), 2, 'one dialog and one question');
  pressEscape(topDialog());
  await flush();
  assert.equal(dialogCount(), 1);
  assert.equal(topDialog(), dialog.element);
  dialog.close();
});

test('submission runs the task only when the form\'s constraint check passes', async () => {
  const dialog = createDialog('Form', '', null);
  const name = document.createElement('input');
  name.required = true;
  dialog.body.append(name);
  let saved = 0;
  let reported = 0;
  dialog.form.reportValidity = () => { reported += 1; return false; };
  const save = dialog.submit('Save', async () => { saved += 1; });

  save.click();
  await flush();
  assert.equal(saved, 0);
  assert.equal(reported, 1, 'the browser\'s own messages are shown');

  name.value = 'Ann';
  save.click();
  await flush();
  assert.equal(saved, 1);

  const submitted = new document.defaultView.Event('submit', { cancelable: true });
  dialog.form.dispatchEvent(submitted);
  assert.equal(submitted.defaultPrevented, true, 'the page is never submitted');
  dialog.close();
});

test('keys pressed in a dialog or its question do not reach the page', async () => {
  const seen = [];
  document.addEventListener('keydown', (event) => seen.push(event.key));
  const dialog = createDialog('Keys', '', null);
  const field = document.createElement('input');
  dialog.body.append(field);
  const window = document.defaultView;
  field.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'n', bubbles: true }));
  const asked = dialog.confirm('Sure?', 'Really.');
  await flush();
  topDialog().dispatchEvent(new window.KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true }));
  document.body.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'x', bubbles: true }));
  assert.deepEqual(seen, ['x']);
  pressEscape(topDialog());
  assert.equal(await asked, false);
  dialog.close();
});

// Account guard and questions ------------------------------------------------------------------

test('an account change closes the dialog with {accountChanged: true} and ends its subscription', async () => {
  const store = accountStore({ id: 7 });
  const dialog = createDialog('Guarded', '', store);
  assert.equal(store.listeners, 1);
  store.change({ id: '7', name: 'same account, id as text' });
  assert.equal(dialog.element.open, true);
  assert.equal(dialog.hasAccount(), true);
  store.change(null);
  assert.deepEqual(await settled(dialog.result), { accountChanged: true });
  assert.equal(store.listeners, 0);
  assert.equal(dialog.hasAccount(), false);
});

test('run closes instead of acting when the account changed unnoticed', async () => {
  const store = accountStore({ id: 7 });
  const dialog = createDialog('Guarded', '', store);
  store.state.user = { id: 8 };
  let ran = false;
  await dialog.run(async () => { ran = true; });
  assert.equal(ran, false);
  assert.deepEqual(await settled(dialog.result), { accountChanged: true });
});

test('a dialog opened without an account has no guard', async () => {
  const store = accountStore(null);
  const dialog = createDialog('Open', '', store);
  store.change({ id: 9 });
  assert.equal(dialog.element.open, true);
  assert.equal(dialog.hasAccount(), true);
  dialog.close('done');
  assert.equal(await dialog.result, 'done');
});

test('a question resolves true only when accepted while its owner keeps the account', async () => {
  const store = accountStore({ id: 7 });
  const dialog = createDialog('Owner', '', store);

  let asked = dialog.confirm('Delete task?', 'Delete “<x>”?');
  const question = topDialog();
  assert.ok(question.classList.contains('list-dialog'));
  assert.ok(question.hasAttribute('data-twk-below-caption'));
  assert.equal(question.getAttribute('aria-labelledby'), question.querySelector('h2').id);
  assert.match(question.querySelector('h2').id, /^list-confirm-\d+$/);
  assert.equal(question.querySelector('p').textContent, 'Delete “<x>”?');
  assert.ok(buttonNamed(question, 'Delete').classList.contains('list-danger'));
  click(question, 'Delete');
  assert.equal(await asked, true);

  asked = dialog.confirm('Remove?', 'Gone.', 'Remove access');
  store.state.user = { id: 8 };
  click(topDialog(), 'Remove access');
  assert.equal(await asked, false, 'accepted after the account changed');
  store.state.user = { id: 7 };

  asked = dialog.confirm('Remove?', 'Gone.');
  store.change({ id: 8 });
  assert.equal(await settled(asked, 'the question to close'), false, 'the owner closing closes the question');
  assert.equal(dialogCount(), 0);
  assert.equal(await confirmAction('Late?', 'After closing.', 'Delete', dialog), false);
});

test('a question of its own accepts and declines', async () => {
  let asked = confirmAction('Sign out?', 'Sign out of Corvane on this computer?', 'Sign out');
  click(topDialog(), 'Sign out');
  assert.equal(await asked, true);
  asked = confirmAction('Sign out?', 'Sign out of Corvane on this computer?', 'Sign out');
  click(topDialog(), 'Cancel');
  assert.equal(await asked, false);
});

test('refreshAfter reports a failed refresh after a saved change', async () => {
  const dialog = createDialog('Refresh', '', null);
  await refreshAfter({ refresh: async () => true }, dialog);
  assert.equal(message(dialog.element).hidden, true);
  await refreshAfter({ refresh: async () => { throw apiError(503, null); } }, dialog);
  assert.deepEqual(message(dialog.element),
    { text: 'Saved. Refresh failed: Could not load data from the server.', error: true, hidden: false });
  dialog.close();
});
