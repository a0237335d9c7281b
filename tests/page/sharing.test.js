import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { apiError } from '../../frontend/platform.js';
import { showInvitations, showSharing, showTodoEditor } from '../../frontend/views.js';
import {
  answer, buttonLabels, buttonNamed, changes, click, control, dialogCount, enter, flush, idle, installDom,
  loadedStore, message, optionValues, settled, topDialog,
} from './support/dialog-dom.js';

beforeEach(() => {
  installDom();
});

const service = () => ({
  todos: [
    { id: 1, title: 'Plan the trip', access: 'owner', is_shared: true },
    { id: 2, title: 'Team task', access: 'write', owner_name: 'Bo' },
    { id: 3, title: 'Club reading', access: 'read' },
  ],
  categories: [{ id: 10, name: 'Home', access: 'owner' }],
});

async function open(store, target) {
  const result = showSharing(store, target);
  const dialog = topDialog();
  await idle(dialog);
  return { result, dialog };
}

const rowTexts = (dialog) => [...dialog.querySelectorAll('.list-dialog-rows > *')].map((node) => {
  if (node.classList.contains('list-inline-row')) {
    return `link ${node.querySelector('label').textContent}: ${node.querySelector('input').value}`;
  }
  if (!node.classList.contains('list-dialog-row')) return node.textContent;
  const detail = node.querySelector('.list-row-detail');
  return `${detail.querySelector('strong').textContent} | ${detail.lastElementChild.textContent}`;
});

const SHARES = () => [
  { id: 5, person: 'Bo Berg', email: 'bo@example.test', status: 'accepted', access: 'write' },
  { id: 6, person: null, email: 'cy@example.test', status: 'waiting', access: 'read',
    invite_url: 'https://list.example.test/invite/abc/' },
  { id: 7, person: 'Di', access: 'read' },
];

function withShares(fake, shares = SHARES(), links = []) {
  fake.answer('GET shares/', () => ({ count: shares.length, next: null, results: shares }));
  fake.answer('GET public-links/', () => links);
}

// Whom it is about ------------------------------------------------------------------------------

test('the target is the task or group given, named in every request by its kind and id', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake, []);
  const task = store.state.todos.find((todo) => todo.id === 1);
  const group = store.state.categories[0];
  const cases = [
    [{ kind: 'todo', todo: task }, 'todo=1', 'Plan the trip'],
    [{ kind: 'category', category: group }, 'category=10', 'Home'],
    [{ todo: task }, 'todo=1', 'Plan the trip'],
    [{ category: group }, 'category=10', 'Home'],
    [task, 'todo=1', 'Plan the trip'],
    [group, 'category=10', 'Home'],
    [{ id: 'a&b c', name: 'Odd id' }, 'category=a%26b%20c', 'Odd id'],
  ];
  for (const [target, query, hint] of cases) {
    fake.calls.length = 0;
    const { result, dialog } = await open(store, target);
    assert.equal(dialog.querySelector('h2').textContent, 'Sharing', query);
    assert.equal(dialog.querySelector('.list-dialog-body > .list-hint').textContent, hint, query);
    assert.deepEqual(fake.calls.map((call) => `${call.method} ${call.path}`),
      [`GET shares/?${query}`, `GET public-links/?${query}`], query);
    click(dialog, 'Cancel');
    assert.equal(await result, null);
  }
});

test('a target without an id, or of another kind, is refused before a dialog opens', async () => {
  const { fake, store } = await loadedStore(service());
  const cases = [
    null,
    { kind: 'todo', todo: { title: 'Unsaved' } },
    { kind: 'category', category: { id: '', name: 'Blank id' } },
    { kind: 'event', todo: { id: 1, title: 'Plan the trip' } },
  ];
  for (const target of cases) {
    await assert.rejects(showSharing(store, target), { message: 'Choose a saved task or group to share.' },
      JSON.stringify(target));
    assert.equal(dialogCount(), 0);
  }
  assert.deepEqual(fake.calls, []);
});

test('a record shared with the person shows only who shares it and their access', async () => {
  const { fake, store } = await loadedStore(service());
  const cases = [
    [store.state.todos[1], 'Shared by Bo. Your access: Can edit. Only the owner can manage sharing.'],
    [store.state.todos[2], 'Shared by the owner. Your access: View only. Only the owner can manage sharing.'],
  ];
  for (const [task, paragraph] of cases) {
    const { result, dialog } = await open(store, { kind: 'todo', todo: task });
    const body = dialog.querySelector('.list-dialog-body');
    assert.deepEqual([...body.children].map((node) => node.textContent), [task.title, paragraph]);
    assert.equal(body.querySelector('bdi').textContent, task.owner_name || 'the owner', 'the name is isolated');
    assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-actions')), ['Cancel']);
    click(dialog, 'Close');
    await result;
  }
  assert.deepEqual(fake.calls, [], 'nothing is asked of the service');
});

// People -------------------------------------------------------------------------------------------

test('people are listed with their access, and a waiting share with its invitation link', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake);
  const { dialog } = await open(store, { kind: 'todo', todo: store.state.todos[0] });
  assert.deepEqual([...dialog.querySelectorAll('h3')].map((node) => node.textContent), ['People', 'Public link']);
  assert.deepEqual(rowTexts(dialog), [
    'Bo Berg | bo@example.test · accepted',
    'cy@example.test | cy@example.test · waiting',
    'link Invitation link: https://list.example.test/invite/abc/',
    'Di |  · Invited',
  ]);
  const choices = [...dialog.querySelectorAll('.list-dialog-row select')];
  assert.deepEqual(choices.map((node) => [node.getAttribute('aria-label'), node.value]), [
    ['Access for bo@example.test', 'write'],
    ['Access for cy@example.test', 'read'],
    ['Access for Di', 'read'],
  ]);
  assert.deepEqual(optionValues(choices[0]), ['read', 'write']);
  const invitation = dialog.querySelector('.list-dialog-rows > .list-inline-row');
  assert.equal(buttonNamed(invitation, 'Copy link').className, 'list-small');
  assert.equal(invitation.querySelector('input').readOnly, true);
  // Each person's controls say whose they are, where their shown words would be the same for all.
  const named = (node) => node.getAttribute('aria-label') ?? node.textContent;
  assert.deepEqual([...dialog.querySelectorAll('.list-dialog-rows :is(button, input)')].map(named), [
    'Remove access for bo@example.test',
    'Remove access for cy@example.test',
    'Invitation link for cy@example.test', 'Copy link for cy@example.test',
    'Remove access for Di',
  ]);
  assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-actions')), ['Cancel', 'Reload sharing']);

  withShares(fake, []);
  click(dialog, 'Reload sharing');
  await idle(dialog);
  assert.deepEqual(rowTexts(dialog), ['No invitations or collaborators yet.']);
});

test('removing a waiting person asks first and takes their invitation link away too', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake);
  const { dialog } = await open(store, { kind: 'todo', todo: store.state.todos[0] });
  const removeOf = (index) => dialog.querySelectorAll('.list-dialog-row')[index].querySelector('.list-danger');

  removeOf(1).click();
  await answer('Cancel', 'Remove cy@example.test from this task?');
  await idle(dialog);
  assert.deepEqual(changes(fake), []);

  fake.calls.length = 0;
  removeOf(1).click();
  await answer('Remove access');
  await idle(dialog);
  assert.deepEqual(changes(fake), [{ method: 'DELETE', path: 'shares/6/', body: null }]);
  assert.ok(fake.requests('GET auth/me/').length > 0, 'the workspace is refreshed');
  assert.deepEqual(rowTexts(dialog), ['Bo Berg | bo@example.test · accepted', 'Di |  · Invited']);
  assert.equal(message(dialog).hidden, true);
});

test('removing a person hands the focus to the next person\'s row, else the one before, else the dialog\'s first control, and says so', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake);
  const { dialog } = await open(store, { kind: 'todo', todo: store.state.todos[0] });
  const removes = () => [...dialog.querySelectorAll('.list-dialog-row .list-danger')];
  const remove = async (index) => {
    const button = removes()[index];
    button.focus();
    button.click();
    await answer('Remove access');
    await idle(dialog);
  };
  const said = () => [...dialog.children].find((child) => child.classList.contains('polite-announcer')).textContent;
  assert.equal(said(), '', 'the dialog\'s region is there before anything is said');

  await remove(1); // cy, whose invitation link goes too; Di comes next
  assert.equal(document.activeElement, removes()[1]);
  assert.equal(document.activeElement.closest('.list-dialog-row').textContent.includes('Di'), true);
  assert.equal(said(), 'Access removed.');
  await remove(1); // Di, the last: Bo before
  assert.equal(document.activeElement, removes()[0]);
  await remove(0); // Bo, the only one left
  assert.equal(removes().length, 0);
  assert.equal(document.activeElement, buttonNamed(dialog, 'Close'), 'the dialog\'s first control');
  assert.equal(said(), 'Access removed.');
});

test('removing a person from Sharing opened over the task editor is said in Sharing, not in the editor below', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake, SHARES().slice(0, 1));
  const editing = showTodoEditor(store, store.state.todos[0]);
  const editor = topDialog();
  await idle(editor);
  click(editor, 'Sharing');
  const sharing = topDialog();
  assert.notEqual(sharing, editor);
  await idle(sharing);
  const regionOf = (dialog) => [...dialog.children].find((child) => child.classList.contains('polite-announcer'));
  const remove = sharing.querySelector('.list-remove-access');
  remove.focus();
  remove.click();
  await answer('Remove access');
  await idle(sharing);
  assert.equal(regionOf(sharing).textContent, 'Access removed.');
  assert.equal(regionOf(editor).textContent, '', 'nothing is said in the dialog the person is not in');
  click(sharing, 'Close');
  await idle(editor);
  click(editor, 'Cancel');
  await settled(editing);
});

test('an access change is saved, and a refused one puts the choice back', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake);
  const { dialog } = await open(store, { kind: 'category', category: store.state.categories[0] });
  const choice = () => dialog.querySelectorAll('.list-dialog-row select')[1];

  enter(dialog, choice(), 'write');
  await idle(dialog);
  assert.deepEqual(changes(fake), [{ method: 'PATCH', path: 'shares/6/', body: { access: 'write' } }]);
  assert.equal(choice().value, 'write');

  fake.calls.length = 0;
  fake.answer('PATCH shares/', () => { throw apiError(400, { access: ['Not allowed now.'] }, 'PATCH'); });
  enter(dialog, choice(), 'read');
  await idle(dialog);
  assert.equal(changes(fake).length, 1);
  assert.equal(choice().value, 'write', 'back to the saved access');
  assert.deepEqual(message(dialog), { text: 'access: Not allowed now.', error: true, hidden: false });
});

test('an invitation needs a valid address; a good one is sent trimmed and the people reload', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake, []);
  const { dialog } = await open(store, { kind: 'todo', todo: store.state.todos[0] });
  assert.equal(control(dialog, 'Email address').type, 'email');
  assert.equal(control(dialog, 'Email address').maxLength, 254);
  assert.equal(control(dialog, 'Access').value, 'read');

  for (const address of ['', '   ', 'not an address', 'ann@', '@example.test']) {
    enter(dialog, 'Email address', address);
    click(dialog, 'Invite person');
    await idle(dialog);
    assert.deepEqual(message(dialog), { text: 'Enter a valid email address.', error: true, hidden: false }, address);
  }
  assert.deepEqual(changes(fake), []);

  const added = { id: 8, person: null, email: 'eve@example.test', status: 'waiting', access: 'write',
    invite_url: 'https://list.example.test/invite/eve/' };
  fake.answer('POST shares/', () => { withShares(fake, [added]); return added; });
  enter(dialog, 'Email address', '  eve@example.test ');
  enter(dialog, 'Access', 'write');
  click(dialog, 'Invite person');
  await idle(dialog);
  assert.deepEqual(changes(fake), [{ method: 'POST', path: 'shares/', body: { todo: 1, email: 'eve@example.test', access: 'write' } }]);
  assert.equal(control(dialog, 'Email address').value, '');
  assert.deepEqual(rowTexts(dialog), [
    'eve@example.test | eve@example.test · waiting',
    'link Invitation link: https://list.example.test/invite/eve/',
  ]);
  assert.deepEqual(message(dialog), { text: 'Invitation created.', error: false, hidden: false });

  // Nothing is left unsaved: closing asks no question.
  click(dialog, 'Close');
  assert.equal(dialogCount(), 0);
});

// The public link ----------------------------------------------------------------------------------

const linkArea = (dialog) => [...dialog.querySelectorAll('section')].at(-1);
const shownLink = (dialog) => {
  const field = linkArea(dialog).querySelector('input[type="text"]');
  return field ? field.value : null;
};

test('only the first active public link is shown', async () => {
  const { fake, store } = await loadedStore(service());
  const cases = [
    [[{ id: 1, url: 'https://p/1', is_active: false }, { id: 2, url: 'https://p/2' }, { id: 3, url: 'https://p/3', is_active: true }], 'https://p/2'],
    [{ results: [{ id: 4, url: 'https://p/4', is_active: true, show_completed: true }] }, 'https://p/4'],
    [[{ id: 1, url: 'https://p/1', is_active: false }], null],
    [{ unexpected: true }, null],
  ];
  for (const [reply, url] of cases) {
    fake.answer('GET shares/', () => []);
    fake.answer('GET public-links/', () => reply);
    const { result, dialog } = await open(store, { kind: 'todo', todo: store.state.todos[0] });
    assert.equal(shownLink(dialog), url, JSON.stringify(reply));
    if (url) {
      assert.equal(linkArea(dialog).querySelector('label').textContent, 'Public link');
      assert.equal(control(dialog, 'Include completed tasks').checked, url === 'https://p/4');
      assert.deepEqual(buttonLabels(linkArea(dialog)), ['Copy link', 'Replace link', 'Stop publishing']);
    } else {
      assert.deepEqual([...linkArea(dialog).querySelectorAll('p')].map((p) => p.textContent),
        ['Anyone with this link can view the published task or group.', 'No active public link.']);
      assert.deepEqual(buttonLabels(linkArea(dialog)), ['Publish public link']);
    }
    click(dialog, 'Cancel');
    await result;
  }
});

test('a public link is published, set, replaced and stopped, each after its question', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake, []);
  const { dialog } = await open(store, { kind: 'category', category: store.state.categories[0] });
  assert.equal(shownLink(dialog), null);

  fake.answer('POST public-links/', (method, path) => (path.endsWith('/rotate/')
    ? { id: 20, url: 'https://p/second', is_active: true, show_completed: false }
    : { id: 20, url: 'https://p/first', is_active: true, show_completed: false }));
  click(dialog, 'Publish public link');
  await answer('Publish link', 'Anyone with the link will be able to view this group and its published details.');
  await idle(dialog);
  assert.equal(shownLink(dialog), 'https://p/first');

  enter(dialog, 'Include completed tasks', true);
  await idle(dialog);
  fake.answer('PATCH public-links/', () => { throw apiError(503, null, 'PATCH'); });
  enter(dialog, 'Include completed tasks', false);
  await idle(dialog);
  assert.equal(control(dialog, 'Include completed tasks').checked, true, 'a refused change is put back');
  assert.deepEqual(message(dialog), {
    text: 'Could not confirm the change. Refresh before trying again.', error: true, hidden: false,
  });

  click(dialog, 'Replace link');
  await answer('Replace link', 'Existing copies of this link will stop working.');
  await idle(dialog);
  assert.equal(shownLink(dialog), 'https://p/second');

  click(dialog, 'Stop publishing');
  await answer('Stop publishing', 'The public link will stop working.');
  await idle(dialog);
  assert.equal(shownLink(dialog), null);
  assert.ok(buttonNamed(dialog, 'Publish public link'));
  assert.match(linkArea(dialog).textContent, /No active public link\./);

  assert.deepEqual(changes(fake).map(({ method, path, body }) => [method, path, body]), [
    ['POST', 'public-links/', { category: 10 }],
    ['PATCH', 'public-links/20/', { show_completed: true }],
    ['PATCH', 'public-links/20/', { show_completed: false }],
    ['POST', 'public-links/20/rotate/', null],
    ['DELETE', 'public-links/20/', null],
  ]);
});

test('copying a link uses the desktop clipboard, else the web view\'s, else says how to copy', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake, [], [{ id: 1, url: 'https://p/1' }]);
  const { dialog } = await open(store, { kind: 'todo', todo: store.state.todos[0] });
  const copied = [];
  const window = document.defaultView;

  const cases = [
    ['desktop', () => { fake.platform.copyText = async (value) => { copied.push(['desktop', value]); }; },
      'Link copied.', false],
    ['refused', () => { fake.platform.copyText = async () => { throw new Error('Copy is unavailable on this computer.'); }; },
      'Copy is unavailable on this computer.', true],
    ['web view', () => {
      delete fake.platform.copyText;
      Object.defineProperty(window.navigator, 'clipboard', {
        configurable: true, value: { writeText: async (value) => { copied.push(['web view', value]); } },
      });
    }, 'Link copied.', false],
    ['none', () => { delete window.navigator.clipboard; }, 'Select the link and copy it using your keyboard.', true],
  ];
  for (const [what, arrange, text, error] of cases) {
    arrange();
    click(dialog, 'Copy link');
    await idle(dialog);
    assert.deepEqual(message(dialog), { text, error, hidden: false }, what);
  }
  assert.deepEqual(copied, [['desktop', 'https://p/1'], ['web view', 'https://p/1']]);

  withShares(fake, [], [{ id: 1, url: '' }]);
  click(dialog, 'Reload sharing');
  await idle(dialog);
  fake.platform.copyText = async () => { copied.push('empty'); };
  click(dialog, 'Copy link');
  await idle(dialog);
  assert.deepEqual(message(dialog), { text: 'There is no link to copy.', error: true, hidden: false });
  assert.equal(copied.length, 2);
});

test('a failed load shows its failure and keeps the rows shown before', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake);
  const { dialog } = await open(store, { kind: 'todo', todo: store.state.todos[0] });
  const before = rowTexts(dialog);
  fake.answer('GET shares/', () => { throw apiError(403, { detail: 'Only the owner can manage sharing.' }); });
  click(dialog, 'Reload sharing');
  await idle(dialog);
  assert.deepEqual(rowTexts(dialog), before);
  assert.deepEqual(message(dialog), { text: 'Only the owner can manage sharing.', error: true, hidden: false });
});

test('controls the dialog builds while a request runs offer no change until it ends', async () => {
  const { fake, store } = await loadedStore(service());
  withShares(fake);
  const live = (dialog, selector) => [...dialog.querySelectorAll(selector)].filter((node) => !node.disabled)
    .map((node) => node.getAttribute('aria-label') || node.textContent || node.type);

  // The people are drawn while the public link still loads.
  const linkLoad = fake.hold('GET public-links/');
  const result = showSharing(store, { kind: 'todo', todo: store.state.todos[0] });
  const dialog = topDialog();
  await linkLoad.entered;
  await flush();
  assert.equal(dialog.querySelectorAll('.list-dialog-row select').length, 3);
  assert.deepEqual(live(dialog, 'select, input, button'), [], 'during the load');
  // A change that reaches a disabled choice all the same (the accessibility tree lets it
  // through) is not shown as made.
  const first = dialog.querySelector('.list-dialog-row select');
  enter(dialog, first, 'read');
  await flush();
  assert.equal(first.value, 'write', 'the choice shows the saved access again');
  linkLoad.release();
  await idle(dialog);
  assert.deepEqual(live(dialog, '.list-dialog-row select'), ['Access for bo@example.test', 'Access for cy@example.test',
    'Access for Di']);

  // The link's box is drawn before the refresh that follows publishing.
  fake.answer('POST public-links/', () => ({ id: 20, url: 'https://p/new', is_active: true, show_completed: false }));
  let refresh = fake.hold('GET auth/me/');
  click(dialog, 'Publish public link');
  await answer('Publish link');
  await refresh.entered;
  await flush();
  assert.equal(control(dialog, 'Include completed tasks').disabled, true, 'during the refresh after publishing');
  enter(dialog, 'Include completed tasks', true);
  await flush();
  assert.equal(control(dialog, 'Include completed tasks').checked, false, 'the box shows the saved value again');
  refresh.release();
  await idle(dialog);
  assert.equal(control(dialog, 'Include completed tasks').disabled, false);

  // A new person's row is drawn before the refresh that follows the invitation.
  const added = { id: 8, email: 'eve@example.test', status: 'accepted', access: 'read' };
  fake.answer('POST shares/', () => { withShares(fake, [...SHARES(), added]); return added; });
  enter(dialog, 'Email address', 'eve@example.test');
  refresh = fake.hold('GET auth/me/');
  click(dialog, 'Invite person');
  await refresh.entered;
  await flush();
  assert.ok(dialog.querySelector('[aria-label="Access for eve@example.test"]'), 'the new row is drawn');
  assert.deepEqual(live(dialog, 'select, input, button'), [], 'during the refresh after inviting');
  refresh.release();
  await idle(dialog);
  assert.equal(dialog.querySelector('[aria-label="Access for eve@example.test"]').disabled, false);
  assert.deepEqual(changes(fake).map(({ method, path }) => `${method} ${path}`), ['POST public-links/', 'POST shares/'],
    'nothing else was sent');
  click(dialog, 'Cancel');
  assert.equal(await settled(result), null, 'closed without a question: nothing is left unsaved');
});

// Invitations ----------------------------------------------------------------------------------------

const INVITATIONS = () => [
  { id: 4, target_name: 'Summer trip', from_name: 'Priya', from_email: 'priya@example.test', access: 'write' },
  { id: 9, target_name: 'Book club', from_name: '', from_email: 'jonas@example.test', access: 'read' },
];

async function openInvitations(fake, store, invitations) {
  fake.answer('GET invitations/', () => ({ count: invitations.length, next: null, results: invitations }));
  const result = showInvitations(store);
  const dialog = topDialog();
  await idle(dialog);
  return { result, dialog };
}

test('invitations are listed with who sent them and the access offered', async () => {
  const { fake, store } = await loadedStore(service());
  const { dialog } = await openInvitations(fake, store, INVITATIONS());
  assert.equal(dialog.querySelector('h2').textContent, 'Invitations');
  assert.equal(dialog.querySelector('.list-dialog-body > .list-hint').textContent,
    'Review invitations before giving a shared task or group a place in your lists.');
  assert.deepEqual(rowTexts(dialog), ['Summer trip | From Priya. Can edit.', 'Book club | From jonas@example.test. View only.']);
  assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-row')), ['Accept', 'Decline']);
  assert.equal(buttonNamed(dialog, 'Accept').className, 'list-primary');
  assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-actions')), ['Cancel', 'Reload invitations']);

  fake.answer('GET invitations/', () => []);
  click(dialog, 'Reload invitations');
  await idle(dialog);
  assert.deepEqual(rowTexts(dialog), ['No pending invitations.']);
});

test('accepting and declining answer the service and take the row away', async () => {
  const { fake, store } = await loadedStore(service());
  const { dialog } = await openInvitations(fake, store, INVITATIONS());
  fake.calls.length = 0;

  click(dialog.querySelector('.list-dialog-row'), 'Accept');
  await idle(dialog);
  assert.deepEqual(message(dialog), { text: 'Invitation accepted.', error: false, hidden: false });
  assert.deepEqual(rowTexts(dialog), ['Book club | From jonas@example.test. View only.']);

  click(dialog, 'Decline');
  await answer('Cancel', 'Decline the invitation to “Book club”?');
  await idle(dialog);
  assert.equal(rowTexts(dialog).length, 1);

  fake.answer('GET auth/me/', () => { throw apiError(503, null); });
  click(dialog, 'Decline');
  await answer('Decline');
  await idle(dialog);
  assert.deepEqual(message(dialog), { text: 'Invitation declined.', error: false, hidden: false },
    'the success replaces a failed refresh');
  assert.deepEqual(rowTexts(dialog), ['No pending invitations.']);
  assert.deepEqual(changes(fake), [
    { method: 'POST', path: 'invitations/4/accept/', body: null },
    { method: 'POST', path: 'invitations/9/decline/', body: null },
  ]);
});

test('a failed accept keeps the invitation and says why', async () => {
  const { fake, store } = await loadedStore(service());
  const { result, dialog } = await openInvitations(fake, store, INVITATIONS());
  fake.answer('POST invitations/', () => { throw apiError(404, { detail: 'Not found.' }, 'POST'); });
  click(dialog.querySelector('.list-dialog-row'), 'Accept');
  await idle(dialog);
  assert.deepEqual(message(dialog), { text: 'Not found.', error: true, hidden: false });
  assert.equal(rowTexts(dialog).length, 2);
  click(dialog, 'Cancel');
  assert.equal(await settled(result), null);
});
