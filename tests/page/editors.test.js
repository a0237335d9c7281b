process.env.TZ = 'Europe/London';

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { apiError } from '../../frontend/platform.js';
import { showCategoryEditor, showTodoEditor } from '../../frontend/views.js';
import {
  buttonLabels, buttonNamed, changes, click, control, dialogCount, enter, flush, installDom, loadedStore,
  message, optionLabels, optionValues, pressEscape, settled, topDialog, waitFor,
} from './support/dialog-dom.js';

beforeEach(() => {
  installDom();
});

const groups = () => [
  { id: 10, name: 'Home', color: '#A1B2C3', access: 'owner' },
  { id: 11, name: 'Garden', parent: 10, access: 'owner' },
  { id: 12, name: 'Shed', parent: 11, access: 'owner' },
  { id: 13, name: 'Errands', access: 'owner' },
  { id: 20, name: 'Team', access: 'write', owner_name: 'Bo' },
  { id: 30, name: 'Club', access: 'read', owner_name: 'Cy' },
  { id: 40, name: 'Sub of Team', parent: 20, access: 'owner' },
];

const tasks = () => [
  {
    id: 1, title: 'Buy milk', notes: 'Semi-skimmed', category: 10, priority: 3, estimated_minutes: 45,
    due_date: '2024-03-10', due_time: '09:30:00', completed: false, auto_complete: false, access: 'owner',
    reminders: [{ id: 1, remind_at: '2024-03-10T08:00:00Z' }],
  },
  { id: 2, title: 'Read book', notes: 'Chapter 3', category: 30, priority: 1, access: 'read', owner_name: 'Cy' },
  { id: 3, title: 'Orphan', category: 99, access: 'owner' },
  { id: 4, title: 'Team task', category: 20, access: 'write', owner_name: 'Bo' },
  { id: 5, title: 'No access given' },
  { id: 6, title: 'Buy milk', notes: 'A later duplicate', access: 'owner' },
];

const service = () => ({ todos: tasks(), categories: groups() });
const held = (store, id) => store.state.todos.find((task) => task.id === id);
const heldGroup = (store, id) => store.state.categories.find((group) => group.id === id);

function open(show, store, record) {
  const result = show(store, record);
  return { result, dialog: topDialog() };
}

// Presses the dialog's submit button and lets its task run.
async function submit(dialog, label) {
  click(dialog, label);
  await flush();
  await waitFor(() => !dialog.isConnected || !dialog.hasAttribute('aria-busy'), 'the save to end');
}

// The task editor ---------------------------------------------------------------------------------

test('the task editor: heading, fields and footer follow the task and the access to it', async () => {
  const { store } = await loadedStore(service());
  const cases = [
    [null, 'New task', ['Cancel', 'Create task'], true],
    [{ category: 10, title: 'Draft' }, 'New task', ['Cancel', 'Create task'], true],
    [held(store, 1), 'Edit task', ['Cancel', 'Attachments', 'Sharing', 'Save task', 'Delete task'], true],
    [held(store, 4), 'Edit task', ['Cancel', 'Attachments', 'Save task', 'Delete task'], true],
    [held(store, 2), 'Task details', ['Cancel', 'Attachments'], false],
  ];
  for (const [record, heading, footer, mayEdit] of cases) {
    const { result, dialog } = open(showTodoEditor, store, record);
    const what = `${heading} ${record && record.id}`;
    assert.ok(dialog.classList.contains('list-task-editor'), what);
    assert.equal(dialog.querySelector('h2').textContent, heading, what);
    assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-actions')), footer, what);
    assert.equal(dialog.querySelector('fieldset.list-fields').disabled, !mayEdit, what);
    assert.equal(Boolean(buttonNamed(dialog, 'Use previous details')), !(record && record.id), what);
    const viewOnly = [...dialog.querySelectorAll('p')].some((p) => p.textContent === 'This task was shared with you as view-only.');
    assert.equal(viewOnly, !mayEdit, what);
    if (mayEdit) assert.equal(document.activeElement, control(dialog, 'Title'), `${what}: the focus starts in the title`);
    click(dialog, 'Cancel');
    assert.equal(await result, null);
  }
});

test('the task editor starts from the task\'s values, every one placed as text', async () => {
  const { store } = await loadedStore({
    todos: [...tasks(), { id: 7, title: '<img src=x onerror=alert(1)>', notes: '<b>n</b>', access: 'owner' }],
    categories: groups(),
  });
  const { dialog } = open(showTodoEditor, store, held(store, 1));
  assert.equal(control(dialog, 'Title').value, 'Buy milk');
  assert.equal(control(dialog, 'Title').maxLength, 255);
  assert.equal(control(dialog, 'Notes').value, 'Semi-skimmed');
  assert.equal(control(dialog, 'Notes').rows, 2);
  assert.equal(control(dialog, 'Group').value, '10');
  assert.equal(control(dialog, 'Priority').value, '3');
  assert.equal(control(dialog, 'Estimate').value, '45m');
  assert.equal(control(dialog, 'Estimate').placeholder, 'e.g. 1h 30m');
  assert.equal(control(dialog, 'Due date').value, '2024-03-10');
  assert.equal(control(dialog, 'Due time').value, '09:30');
  assert.equal(control(dialog, 'Completed').checked, false);
  assert.deepEqual([...dialog.querySelectorAll('.list-reminders input')].map((node) => node.value), ['2024-03-10T08:00']);
  const hint = document.getElementById(control(dialog, 'Estimate').getAttribute('aria-describedby'));
  assert.equal(hint.textContent, 'Between 1 minute and 7 days.');
  const titleField = control(dialog, 'Title');
  assert.equal(titleField.getAttribute('list'), null, 'no suggestion list drops open before the user types');
  titleField.dispatchEvent(new titleField.ownerDocument.defaultView.Event('input', { bubbles: true }));
  const titles = [...document.getElementById(titleField.getAttribute('list')).options].map((o) => o.value);
  assert.deepEqual(titles, ['Read book', 'Orphan', 'Team task', 'No access given', 'Buy milk', '<img src=x onerror=alert(1)>'],
    'distinct titles of the other tasks in the store\'s order');
  assert.equal(dialog.querySelector('img'), null);
  dialog.remove();
});

test('group choices: editable groups by path, a view-only group kept for its task, an unknown one as "Current group"', async () => {
  const { store } = await loadedStore(service());
  const editableGroups = ['No group', 'Errands', 'Home', 'Home / Garden', 'Home / Garden / Shed', 'Team', 'Team / Sub of Team'];
  const cases = [
    [null, null, editableGroups, ''],
    [null, 11, editableGroups, '11'],
    [null, 30, editableGroups, ''],
    [{ category: 12 }, 11, editableGroups, '12'],
    [held(store, 2), null, ['No group', 'Club', ...editableGroups.slice(1)], '30'],
    [held(store, 3), 11, [...editableGroups, 'Current group'], '99'],
  ];
  for (const [record, chosen, labels, value] of cases) {
    store.setFilter({ categoryId: chosen });
    const { result, dialog } = open(showTodoEditor, store, record);
    const what = `${JSON.stringify(record && record.id)} with group ${chosen} chosen`;
    assert.deepEqual(optionLabels(control(dialog, 'Group')), labels, what);
    assert.equal(control(dialog, 'Group').value, value, what);
    click(dialog, 'Cancel');
    await result;
  }
});

test('saving refuses bad entries in order, with their messages, and sends nothing', async () => {
  const { fake, store, saves } = await loadedStore(service());
  const { result, dialog } = open(showTodoEditor, store, null);
  enter(dialog, 'Title', '   ');
  enter(dialog, 'Due time', '10:00');
  enter(dialog, 'Mark completed after the deadline', true);
  enter(dialog, 'Estimate', '1:60');
  click(dialog, 'Add reminder');
  // A web view without a date-and-time picker shows the field as plain text.
  const reminder = dialog.querySelector('.list-reminders input');
  reminder.type = 'text';
  enter(dialog, reminder, 'tomorrow at ten');

  const steps = [
    ['Enter a title.', () => enter(dialog, 'Title', 'Water plants')],
    ['Choose a due date for this time.', () => enter(dialog, 'Due time', '')],
    ['Choose a due date before enabling automatic completion.', () => enter(dialog, 'Due date', '2024-03-12')],
    ['Choose a date and time for each reminder.', () => enter(dialog, reminder, '2024-03-12T07:00')],
    ['Enter an estimate such as 30m, 1h 30m or 1:30.', () => enter(dialog, 'Estimate', '8 days')],
    ['An estimate must be between 1 minute and 7 days.', () => enter(dialog, 'Estimate', '0:45')],
  ];
  for (const [expected, putRight] of steps) {
    await submit(dialog, 'Create task');
    assert.deepEqual(message(dialog), { text: expected, error: true, hidden: false });
    assert.equal(saves.length, 0, expected);
    assert.deepEqual(changes(fake), [], expected);
    putRight();
  }

  await submit(dialog, 'Create task');
  const saved = await result;
  assert.deepEqual(saves, [['saveTodo', {
    title: 'Water plants', notes: '', category: null, priority: 2, due_date: '2024-03-12', due_time: null,
    estimated_minutes: 45, completed: false, auto_complete: true, reminder_times: ['2024-03-12T07:00:00.000Z'],
  }, null]]);
  assert.equal(saved.title, 'Water plants');
  assert.equal(typeof saved.id, 'number', 'the result is the saved task');
});

test('an empty required field is left to the form\'s own check and nothing runs', async () => {
  const { fake, store, saves } = await loadedStore(service());
  const { dialog } = open(showTodoEditor, store, held(store, 1));
  let reported = 0;
  dialog.querySelector('form').reportValidity = () => { reported += 1; return false; };
  enter(dialog, 'Title', '');
  await submit(dialog, 'Save task');
  enter(dialog, 'Title', 'Buy milk');
  click(dialog, 'Add reminder');
  await submit(dialog, 'Save task');
  assert.equal(reported, 2);
  assert.equal(saves.length, 0);
  assert.deepEqual(changes(fake), []);
  assert.equal(message(dialog).hidden, true);
  dialog.remove();
});

test('a required field is said to be invalid only once a save found it empty, then as it is edited, with its reason', async (t) => {
  const invalid = (field) => field.getAttribute('aria-invalid');
  // The field's description: the texts it is described by.
  const described = (field) => (field.getAttribute('aria-describedby') || '').split(' ').filter(Boolean)
    .map((id) => field.ownerDocument.getElementById(id).textContent).join(' | ');
  await t.test('the new task', async () => {
    const { store, saves } = await loadedStore(service());
    const { dialog } = open(showTodoEditor, store, null);
    dialog.querySelector('form').reportValidity = () => false;
    const title = control(dialog, 'Title');
    click(dialog, 'Add reminder');
    const reminder = control(dialog, 'Reminder time');
    const before = described(reminder);
    // Empty and required, so the browser's own check fails them, but nothing was saved yet.
    assert.deepEqual([title.required, title.validity.valid, invalid(title)], [true, false, 'false']);
    assert.deepEqual([reminder.required, reminder.validity.valid, invalid(reminder)], [true, false, 'false']);
    assert.equal(invalid(control(dialog, 'Estimate')), null, 'a field that may stay empty is left alone');
    assert.equal(described(title), '');

    // The refused save: each field says why, and the first one takes the focus again, put in
    // anew with its label (a screen reader meets it afresh) but the same element.
    const moved = [];
    new dialog.ownerDocument.defaultView.MutationObserver((records) => {
      for (const record of records) moved.push(...[...record.addedNodes].map((node) => node.textContent));
    }).observe(dialog, { childList: true, subtree: true });
    title.blur();
    await submit(dialog, 'Create task');
    assert.deepEqual([invalid(title), invalid(reminder)], ['true', 'true']);
    assert.deepEqual([described(title), described(reminder)],
      [title.validationMessage, [reminder.validationMessage, before].filter(Boolean).join(' | ')]);
    assert.notEqual(title.validationMessage, '');
    assert.equal(control(dialog, 'Title'), title);
    assert.equal(dialog.ownerDocument.activeElement, title);
    assert.ok(moved.includes(`Title${title.validationMessage}`), moved.join(', '));
    enter(dialog, 'Title', 'Water the plants');
    assert.deepEqual([invalid(title), invalid(reminder)], ['false', 'true']);
    assert.equal(described(title), '', 'no reason once it holds');
    enter(dialog, 'Title', '');
    assert.equal(invalid(title), 'true');
    assert.equal(described(title), title.validationMessage);
    assert.deepEqual(saves, []);
    dialog.remove();
  });
  await t.test('the new group', async () => {
    const { store } = await loadedStore(service());
    const { dialog } = open(showCategoryEditor, store, null);
    dialog.querySelector('form').reportValidity = () => false;
    const name = control(dialog, 'Group name');
    assert.equal(invalid(name), 'false');
    await submit(dialog, 'Create group');
    assert.equal(invalid(name), 'true');
    enter(dialog, 'Group name', 'Garden');
    assert.equal(invalid(name), 'false');
    dialog.remove();
  });
});

test('a text field the focus comes back to by keys is a new node where it stood, the same element with its text; not one a pointer focuses', async () => {
  const { store } = await loadedStore(service());
  const { dialog } = open(showTodoEditor, store, held(store, 1));
  const window = dialog.ownerDocument.defaultView;
  const observer = new window.MutationObserver(() => {});
  observer.observe(dialog, { childList: true, subtree: true });
  const added = () => observer.takeRecords().flatMap((record) => [...record.addedNodes]);
  const order = () => [...dialog.querySelectorAll('label, input, textarea, select, button')].map((node) => node.id || node.textContent);
  const before = order();
  const cases = [
    ['Title', 'keys', true],
    ['Notes', 'keys', true],
    ['Estimate', 'keys', true],
    ['Title', 'pointer', false],
    ['Priority', 'keys', false],
  ];
  for (const [label, how, renewed] of cases) {
    const field = control(dialog, label);
    const value = field.value;
    field.focus();
    buttonNamed(dialog, 'Close').focus();
    added();
    if (how === 'pointer') field.dispatchEvent(new window.Event('pointerdown', { bubbles: true }));
    else field.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true }));
    field.focus();
    const what = `${label} by ${how}`;
    assert.equal(added().some((node) => node.contains(field)), renewed, what);
    assert.equal(dialog.ownerDocument.activeElement, field, what);
    assert.equal(control(dialog, label), field, what);
    assert.equal(field.value, value, what);
  }
  assert.deepEqual(order(), before, 'every field and label where it stood');
  dialog.remove();
});

test('a due date outside 1900 to 9999 is refused with the field\'s reason and sends nothing; the ends are kept', async () => {
  const described = (field) => (field.getAttribute('aria-describedby') || '').split(' ').filter(Boolean)
    .map((id) => field.ownerDocument.getElementById(id).textContent).join(' | ');
  const cases = [
    ['0001-06-05', false],
    ['1899-12-31', false],
    ['10000-01-01', false],
    ['1900-01-01', true],
    ['9999-12-31', true],
  ];
  for (const [due, kept] of cases) {
    const { store, saves } = await loadedStore(service());
    const { result, dialog } = open(showTodoEditor, store, null);
    dialog.querySelector('form').reportValidity = () => false;
    enter(dialog, 'Title', 'Renew passport');
    enter(dialog, 'Due date', due);
    const date = control(dialog, 'Due date');
    await submit(dialog, 'Create task');
    if (kept) {
      await result;
      assert.deepEqual(saves.map(([, sent]) => sent.due_date), [due], due);
      continue;
    }
    assert.deepEqual(saves, [], due);
    assert.equal(date.getAttribute('aria-invalid'), 'true', due);
    assert.notEqual(date.validationMessage, '', due);
    assert.equal(described(date), date.validationMessage, due);
    assert.equal(dialog.ownerDocument.activeElement, date, `${due}: the refused date takes the focus`);
    dialog.remove();
  }
});

test('saving an edited task sends every field, the reminders distinct and sorted', async () => {
  const { fake, store, saves } = await loadedStore(service());
  const { result, dialog } = open(showTodoEditor, store, held(store, 1));
  enter(dialog, 'Title', '  Buy oat milk  ');
  enter(dialog, 'Notes', '  Oat, not soy ');
  enter(dialog, 'Group', '11');
  enter(dialog, 'Priority', '1');
  enter(dialog, 'Estimate', '1,5h');
  enter(dialog, 'Due date', '2024-07-01');
  enter(dialog, 'Due time', '08:15');
  enter(dialog, 'Completed', true);
  click(dialog, 'Add reminder');
  click(dialog, 'Add reminder');
  click(dialog, 'Add reminder');
  const [, later, same, earlier] = dialog.querySelectorAll('.list-reminders input');
  enter(dialog, later, '2024-07-01T07:45');
  enter(dialog, same, '2024-03-10T08:00');
  enter(dialog, earlier, '2024-03-01T23:30');

  await submit(dialog, 'Save task');
  const saved = await result;
  const fields = {
    title: 'Buy oat milk', notes: '  Oat, not soy ', category: 11, priority: 1, due_date: '2024-07-01',
    due_time: '08:15', estimated_minutes: 90, completed: true, auto_complete: false,
    reminder_times: ['2024-03-01T23:30:00.000Z', '2024-03-10T08:00:00.000Z', '2024-07-01T06:45:00.000Z'],
  };
  assert.deepEqual(saves, [['saveTodo', fields, 1]]);
  assert.deepEqual(changes(fake), [{ method: 'PATCH', path: 'todos/1/', body: fields }]);
  assert.equal(saved.id, 1);
  assert.equal(saved.title, 'Buy oat milk');
});

test('"Add reminder" stops at 20 reminders; adding and removing count as changes', async () => {
  const { store } = await loadedStore(service());
  const { dialog } = open(showTodoEditor, store, null);
  const rows = () => dialog.querySelectorAll('.list-reminders .list-inline-row').length;
  for (let n = 0; n < 20; n += 1) click(dialog, 'Add reminder');
  assert.equal(rows(), 20);
  assert.equal(message(dialog).hidden, true);
  click(dialog, 'Add reminder');
  assert.equal(rows(), 20);
  assert.deepEqual(message(dialog), { text: 'A task can have at most 20 reminders.', error: true, hidden: false });

  const fresh = open(showTodoEditor, store, held(store, 1));
  click(fresh.dialog, 'Remove reminder');
  assert.equal(fresh.dialog.querySelectorAll('.list-reminders input').length, 0);
  click(fresh.dialog, 'Cancel');
  await flush();
  assert.equal(topDialog().querySelector('h2').textContent, 'Discard unsaved changes?');
  click(topDialog(), 'Discard changes');
  assert.equal(await fresh.result, null);
  dialog.remove();
});

test('"Use previous details" copies notes, group, priority and estimate of the first match only', async () => {
  const { store } = await loadedStore(service());
  const { dialog } = open(showTodoEditor, store, null);
  enter(dialog, 'Due date', '2024-05-01');
  click(dialog, 'Add reminder');
  enter(dialog, dialog.querySelector('.list-reminders input'), '2024-05-01T09:00');

  enter(dialog, 'Title', 'Buy bread');
  click(dialog, 'Use previous details');
  assert.deepEqual(message(dialog), { text: 'Choose a previous task title first.', error: false, hidden: false });
  assert.equal(control(dialog, 'Notes').value, '');

  enter(dialog, 'Title', '  buy MILK ');
  click(dialog, 'Use previous details');
  assert.deepEqual(message(dialog), {
    text: 'Previous notes, group, priority and estimate applied. Dates and reminders are unchanged.',
    error: false,
    hidden: false,
  });
  assert.equal(control(dialog, 'Notes').value, 'Semi-skimmed');
  assert.equal(control(dialog, 'Group').value, '10');
  assert.equal(control(dialog, 'Priority').value, '3');
  assert.equal(control(dialog, 'Estimate').value, '45m');
  assert.equal(control(dialog, 'Due date').value, '2024-05-01');
  assert.equal(dialog.querySelector('.list-reminders input').value, '2024-05-01T09:00');

  enter(dialog, 'Title', 'read book');
  click(dialog, 'Use previous details');
  assert.equal(control(dialog, 'Notes').value, 'Chapter 3');
  assert.equal(control(dialog, 'Priority').value, '1');
  assert.equal(control(dialog, 'Estimate').value, '');
  assert.equal(control(dialog, 'Group').value, '10', 'a view-only group is not offered, so the group stays');
  dialog.remove();
});

test('refusals of the store and of the service show in the message line with the entries kept', async () => {
  const { fake, store } = await loadedStore(service());
  let editor = open(showTodoEditor, store, held(store, 5));
  enter(editor.dialog, 'Notes', 'Mine now');
  await submit(editor.dialog, 'Save task');
  assert.deepEqual(message(editor.dialog),
    { text: 'You do not have permission to change this task.', error: true, hidden: false });
  assert.deepEqual(changes(fake), []);
  editor.dialog.remove();

  fake.answer('PATCH todos/1/', () => { throw apiError(400, { title: ['Ensure this field has no more than 255 characters.'] }, 'PATCH'); });
  editor = open(showTodoEditor, store, held(store, 1));
  enter(editor.dialog, 'Title', 'Long title');
  await submit(editor.dialog, 'Save task');
  assert.deepEqual(message(editor.dialog),
    { text: 'title: Ensure this field has no more than 255 characters.', error: true, hidden: false });
  assert.equal(control(editor.dialog, 'Title').value, 'Long title');
  assert.equal(editor.dialog.open, true);
  editor.dialog.remove();
});

test('while a save runs every control is disabled and Close, Cancel and Escape do nothing', async () => {
  const { fake, store } = await loadedStore(service());
  const { result, dialog } = open(showTodoEditor, store, held(store, 1));
  enter(dialog, 'Title', 'Buy milk today');
  const hold = fake.hold('PATCH todos/1/');
  click(dialog, 'Save task');
  await hold.entered;
  assert.equal(dialog.getAttribute('aria-busy'), 'true');
  assert.ok([...dialog.querySelectorAll('input, select, textarea, button, fieldset')].every((node) => node.disabled));
  click(dialog, 'Close');
  click(dialog, 'Cancel');
  pressEscape(control(dialog, 'Title'));
  await flush();
  assert.equal(dialogCount(), 1, 'no question, no closing');
  hold.release();
  const saved = await result;
  assert.equal(saved.title, 'Buy milk today');
});

test('deleting asks first and closes with {deleted: true, id}', async () => {
  const { fake, store, saves } = await loadedStore(service());
  const { result, dialog } = open(showTodoEditor, store, held(store, 1));
  click(dialog, 'Delete task');
  await flush();
  let question = topDialog();
  assert.equal(question.querySelector('h2').textContent, 'Delete task?');
  assert.equal(question.querySelector('p').textContent, 'Delete “Buy milk” and its attachments? This cannot be undone.');
  click(question, 'Cancel');
  await waitFor(() => !dialog.hasAttribute('aria-busy'));
  assert.deepEqual(changes(fake), []);
  assert.equal(dialog.open, true);

  click(dialog, 'Delete task');
  await flush();
  question = topDialog();
  click(question, 'Delete');
  assert.deepEqual(await result, { deleted: true, id: 1 });
  assert.deepEqual(saves.map(([name, id]) => [name, id]), [['deleteTodo', 1]]);
  assert.deepEqual(changes(fake), [{ method: 'DELETE', path: 'todos/1/', body: null }]);
});

test('a delete closes its dialog once the record is gone, not once the list is read again', async (t) => {
  // (A long list takes seconds to read again: the dialog stood there meanwhile, and the focus with it.)
  const cases = [
    ['a task', showTodoEditor, (store) => held(store, 1), 'Delete task', { deleted: true, id: 1 }],
    ['a group', showCategoryEditor, (store) => heldGroup(store, 11), 'Delete group', { deleted: true, id: 11 }],
  ];
  for (const [name, show, record, label, closed] of cases) {
    await t.test(name, async () => {
      const { fake, store } = await loadedStore(service());
      const { result, dialog } = open(show, store, record(store));
      click(dialog, label);
      await flush();
      const reread = fake.hold((method) => method === 'GET');
      click(topDialog(), 'Delete');
      await reread.entered;
      let answer = null;
      result.then((value) => { answer = value; });
      for (let i = 0; i < 5; i += 1) await flush();
      assert.deepEqual(answer, closed, 'closed while the list is read again');
      assert.equal(dialog.isConnected, false);
      reread.release();
      for (let i = 0; i < 5; i += 1) await flush();
    });
  }
});

test('the editor stays busy while its attachments dialog is open', async () => {
  const { store } = await loadedStore(service());
  const { dialog } = open(showTodoEditor, store, held(store, 1));
  click(dialog, 'Attachments');
  await flush();
  const attachments = topDialog();
  assert.equal(attachments.querySelector('h2').textContent, 'Attachments');
  assert.equal(buttonNamed(dialog, 'Save task').disabled, true);
  click(attachments, 'Close');
  await waitFor(() => !dialog.hasAttribute('aria-busy'));
  assert.equal(buttonNamed(dialog, 'Save task').disabled, false);
  dialog.remove();
});

test('signing into another account closes every open editor and sends nothing', async () => {
  const { fake, store } = await loadedStore(service());
  const editor = open(showTodoEditor, store, held(store, 1));
  enter(editor.dialog, 'Title', 'Typed for the first account');
  click(editor.dialog, 'Attachments');
  await flush();
  const group = open(showCategoryEditor, store, heldGroup(store, 10));
  fake.tag = 'b'.repeat(64);
  fake.service.user = { id: 8, name: 'Other' };
  await store.refresh();
  assert.deepEqual(await settled(editor.result), { accountChanged: true });
  assert.deepEqual(await settled(group.result), { accountChanged: true });
  assert.equal(dialogCount(), 0);
  assert.deepEqual(changes(fake), []);
});

// The group editor --------------------------------------------------------------------------------

test('the parent choice leaves out the group and everything below it', async () => {
  const { store } = await loadedStore(service());
  const cases = [
    [null, ['Top level', 'Errands', 'Home', 'Home / Garden', 'Home / Garden / Shed', 'Team / Sub of Team'], ''],
    [10, ['Top level', 'Errands', 'Team / Sub of Team'], ''],
    [11, ['Top level', 'Errands', 'Home', 'Team / Sub of Team'], '10'],
    [12, ['Top level', 'Errands', 'Home', 'Home / Garden', 'Team / Sub of Team'], '11'],
    // A parent that is no own group stays offered, so saving keeps it.
    [40, ['Top level', 'Errands', 'Home', 'Home / Garden', 'Home / Garden / Shed', 'Team'], '20'],
  ];
  for (const [id, labels, value] of cases) {
    const { result, dialog } = open(showCategoryEditor, store, id === null ? null : heldGroup(store, id));
    assert.equal(dialog.querySelector('h2').textContent, id === null ? 'New group' : 'Edit group');
    const parent = control(dialog, 'Parent group');
    assert.deepEqual(optionLabels(parent), labels, String(id));
    assert.equal(parent.value, value, String(id));
    assert.equal(document.activeElement, control(dialog, 'Group name'));
    click(dialog, 'Cancel');
    await result;
  }
});

test('groups the account does not own open read-only with no way to save or delete', async () => {
  const { store } = await loadedStore(service());
  for (const id of [20, 30]) {
    const { result, dialog } = open(showCategoryEditor, store, heldGroup(store, id));
    assert.equal(dialog.querySelector('fieldset.list-fields').disabled, true);
    assert.deepEqual(buttonLabels(dialog), ['Close', 'Cancel']);
    assert.ok([...dialog.querySelectorAll('p')].some((p) => p.textContent === 'Only the group owner can change or delete this group.'));
    assert.equal(control(dialog, 'Group name').value, heldGroup(store, id).name);
    click(dialog, 'Close');
    assert.equal(await result, null);
  }
});

test('saving a group sends the trimmed name, the colour and the parent; a blank name is refused', async () => {
  const { fake, store, saves } = await loadedStore(service());
  const { result, dialog } = open(showCategoryEditor, store, heldGroup(store, 11));
  assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-actions')), ['Cancel', 'Save group', 'Sharing', 'Delete group']);
  assert.equal(control(dialog, 'Colour').value, '#14b8a6', 'a group without a colour starts at the default');
  assert.deepEqual(optionValues(control(dialog, 'Parent group')), ['', '13', '10', '40']);

  enter(dialog, 'Group name', '   ');
  await submit(dialog, 'Save group');
  assert.deepEqual(message(dialog), { text: 'Enter a group name.', error: true, hidden: false });
  assert.deepEqual(changes(fake), []);

  enter(dialog, 'Group name', '  Yard ');
  enter(dialog, 'Colour', '#336699');
  enter(dialog, 'Parent group', '13');
  await submit(dialog, 'Save group');
  const saved = await result;
  const fields = { name: 'Yard', color: '#336699', parent: 13 };
  assert.deepEqual(saves, [['saveCategory', fields, 11]]);
  assert.deepEqual(changes(fake), [{ method: 'PATCH', path: 'categories/11/', body: fields }]);
  assert.equal(saved.name, 'Yard');

  const created = open(showCategoryEditor, store, null);
  assert.deepEqual(buttonLabels(created.dialog.querySelector('.list-dialog-actions')), ['Cancel', 'Create group']);
  enter(created.dialog, 'Group name', 'Books');
  await submit(created.dialog, 'Create group');
  const made = await created.result;
  assert.deepEqual(saves[1], ['saveCategory', { name: 'Books', color: '#14b8a6', parent: null }, null]);
  assert.equal(made.name, 'Books');
});

test('the colour starts at the group\'s own colour only when it is a six-digit hex colour', async () => {
  const { store } = await loadedStore(service());
  for (const [color, expected] of [['#A1B2C3', '#a1b2c3'], ['#abc', '#14b8a6'], ['teal', '#14b8a6'], [null, '#14b8a6']]) {
    const { result, dialog } = open(showCategoryEditor, store, { ...heldGroup(store, 10), color });
    assert.equal(control(dialog, 'Colour').value, expected, String(color));
    click(dialog, 'Cancel');
    await result;
  }
});

test('deleting a group asks first and closes with {deleted: true, id}', async () => {
  const { fake, store } = await loadedStore(service());
  const { result, dialog } = open(showCategoryEditor, store, heldGroup(store, 11));
  click(dialog, 'Delete group');
  await flush();
  const question = topDialog();
  assert.equal(question.querySelector('h2').textContent, 'Delete group?');
  assert.equal(question.querySelector('p').textContent,
    'Delete “Garden”? Its subgroups move to the top level. Tasks in this group remain and become ungrouped.');
  click(question, 'Delete');
  assert.deepEqual(await result, { deleted: true, id: 11 });
  assert.deepEqual(changes(fake), [{ method: 'DELETE', path: 'categories/11/', body: null }]);
});
