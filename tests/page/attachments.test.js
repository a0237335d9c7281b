import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { apiError, createPlatform } from '../../frontend/platform.js';
import { showAttachments } from '../../frontend/views.js';
import {
  answer, buttonLabels, changes, click, dialogCount, idle, installDom, loadedStore, message, topDialog,
} from './support/dialog-dom.js';
import { createFakeWindow } from './support/fakes.js';

beforeEach(() => {
  installDom();
});

const service = () => ({
  todos: [
    { id: 1, title: 'Tax return', access: 'owner' },
    { id: 2, title: 'Club minutes', access: 'read', owner_name: 'Jonas' },
  ],
});

const FILES = () => [
  { id: 31, name: 'receipt.pdf', size_label: '1.5 KB', size_bytes: 1536 },
  { id: 32, name: 'notes.txt', size_bytes: 12 },
  { id: 33, name: 'empty' },
];

function serve(fake, files = FILES(), usage = { used_label: '2 MB', quota_label: '100 MB', free_label: '98 MB' }) {
  fake.answer('GET todos/', (method, path) => (path.endsWith('/attachments/') ? { results: files } : fake.service.todos));
  fake.answer('GET attachments/storage/', () => {
    if (usage instanceof Error) throw usage;
    return usage;
  });
}

async function open(store, todo) {
  const result = showAttachments(store, todo);
  const dialog = topDialog();
  await idle(dialog);
  return { result, dialog };
}

const usageLine = (dialog) => dialog.querySelector('.list-dialog-body > p.list-hint:not(:first-child)').textContent;
const rows = (dialog) => [...dialog.querySelectorAll('.list-dialog-rows > *')].map((row) => (
  row.classList.contains('list-dialog-row')
    ? [row.querySelector('strong').textContent, row.querySelector('.list-row-detail > p').textContent,
      ...buttonLabels(row)]
    : row.textContent));

test('the files of an editable task, with their sizes and the storage figures', async () => {
  const { fake, store } = await loadedStore(service());
  serve(fake);
  const { dialog } = await open(store, store.state.todos[0]);
  assert.equal(dialog.querySelector('h2').textContent, 'Attachments');
  assert.equal(dialog.querySelector('.list-dialog-body > .list-hint').textContent, 'Tax return');
  assert.deepEqual(fake.calls.map((call) => `${call.method} ${call.path}`),
    ['GET todos/1/attachments/', 'GET attachments/storage/?todo=1']);
  assert.deepEqual(rows(dialog), [
    ['receipt.pdf', '1.5 KB', 'Download', 'Remove attachment'],
    ['notes.txt', '12 bytes', 'Download', 'Remove attachment'],
    ['empty', '0 bytes', 'Download', 'Remove attachment'],
  ]);
  assert.equal(usageLine(dialog), '2 MB used of 100 MB. 98 MB available.');
  assert.equal(dialog.querySelector('.list-dialog-row .list-danger').className, 'list-danger list-small');
  assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-actions')),
    ['Cancel', 'Add attachment', 'Reload attachments']);
});

test('the usage line takes labels, else numbers, else zeros, and reports a failed read', async () => {
  const { fake, store } = await loadedStore(service());
  const cases = [
    [{ used: 2048, quota: 104857600, free: 104855552 }, '2048 used of 104857600. 104855552 available.'],
    [{ used_label: '', used: 5, quota_label: '10 MB', free: 0 }, '5 used of 10 MB. 0 available.'],
    [{}, '0 used of 0. 0 available.'],
    [null, '0 used of 0. 0 available.'],
    [apiError(503, null), 'Storage information unavailable: Could not load data from the server.'],
  ];
  for (const [usage, line] of cases) {
    serve(fake, [], usage);
    const { result, dialog } = await open(store, store.state.todos[0]);
    assert.equal(usageLine(dialog), line, JSON.stringify(usage));
    assert.deepEqual(rows(dialog), ['No attachments yet.'], 'the list shows whatever the figures do');
    assert.equal(message(dialog).hidden, true);
    click(dialog, 'Cancel');
    await result;
  }
});

test('a view-only task offers downloads only and reads no storage figures', async () => {
  const { fake, store } = await loadedStore(service());
  serve(fake);
  const { dialog } = await open(store, store.state.todos[1]);
  assert.deepEqual(fake.calls.map((call) => `${call.method} ${call.path}`), ['GET todos/2/attachments/']);
  assert.deepEqual(rows(dialog).map((row) => row.slice(2)), [['Download'], ['Download'], ['Download']]);
  assert.deepEqual(buttonLabels(dialog.querySelector('.list-dialog-actions')), ['Cancel', 'Reload attachments']);
  assert.equal(usageLine(dialog), '');
});

test('a task without an id is refused before a dialog opens', async () => {
  const { fake, store } = await loadedStore(service());
  for (const todo of [null, { title: 'Draft' }]) {
    await assert.rejects(showAttachments(store, todo), { message: 'Save the task before adding attachments.' });
  }
  assert.equal(dialogCount(), 0);
  assert.deepEqual(fake.calls, []);
});

test('downloading goes through the desktop side; a cancelled save shows nothing', async () => {
  const { fake, store } = await loadedStore(service());
  serve(fake);
  const { dialog } = await open(store, store.state.todos[0]);
  const download = (index) => dialog.querySelectorAll('.list-dialog-row')[index].querySelector('button').click();

  download(0);
  await idle(dialog);
  assert.deepEqual(message(dialog), { text: 'Attachment downloads require the desktop app.', error: true, hidden: false });

  const asked = [];
  const answers = ['/home/ann/receipt.pdf', null];
  fake.platform.downloadAttachment = async (attachment) => {
    asked.push(attachment);
    return answers.shift();
  };
  download(0);
  await idle(dialog);
  assert.deepEqual(message(dialog), { text: 'Attachment saved.', error: false, hidden: false });
  download(1);
  await idle(dialog);
  assert.equal(message(dialog).hidden, true, 'a cancelled dialog says nothing');
  assert.deepEqual(asked.map((attachment) => attachment.id), [31, 32]);
  assert.equal(asked[0].name, 'receipt.pdf');

  fake.platform.downloadAttachment = async () => { throw new Error('The file is larger than 25 MB.'); };
  download(1);
  await idle(dialog);
  assert.deepEqual(message(dialog), { text: 'The file is larger than 25 MB.', error: true, hidden: false });
  assert.deepEqual(changes(fake), []);
});

test('removing a file asks first, then deletes it and loads the list again', async () => {
  const { fake, store } = await loadedStore(service());
  serve(fake);
  const { dialog } = await open(store, store.state.todos[0]);
  const remove = () => dialog.querySelectorAll('.list-dialog-row')[1].querySelector('.list-danger').click();

  remove();
  await answer('Cancel', 'Remove “notes.txt” from this task? This cannot be undone.');
  await idle(dialog);
  assert.deepEqual(changes(fake), []);

  fake.calls.length = 0;
  serve(fake, FILES().filter((file) => file.id !== 32));
  remove();
  await answer('Remove attachment');
  await idle(dialog);
  assert.deepEqual(changes(fake), [{ method: 'DELETE', path: 'attachments/32/', body: null }]);
  const paths = fake.calls.map((call) => call.path);
  assert.ok(paths.indexOf('auth/me/') > 0, 'the workspace is refreshed');
  assert.ok(paths.lastIndexOf('todos/1/attachments/') > paths.indexOf('auth/me/'), 'then the list loads again');
  assert.deepEqual(rows(dialog).map((row) => row[0]), ['receipt.pdf', 'empty']);
});

test('adding a file: the desktop picks and uploads it; a cancelled pick does nothing', async () => {
  const { fake, store } = await loadedStore(service());
  serve(fake, []);
  const { dialog } = await open(store, store.state.todos[0]);

  click(dialog, 'Add attachment');
  await idle(dialog);
  assert.deepEqual(message(dialog), { text: 'Adding attachments requires the desktop app.', error: true, hidden: false });

  const uploads = [];
  const added = { id: 40, name: 'scan.png', size_label: '3 KB' };
  const answers = [null, added];
  fake.platform.uploadAttachment = async (todoId) => {
    uploads.push(todoId);
    return answers.shift();
  };
  fake.calls.length = 0;
  click(dialog, 'Add attachment');
  await idle(dialog);
  assert.deepEqual(fake.calls, [], 'a cancelled pick asks nothing of the service');
  assert.equal(message(dialog).hidden, true);

  serve(fake, [added]);
  click(dialog, 'Add attachment');
  await idle(dialog);
  assert.deepEqual(uploads, [1, 1]);
  assert.deepEqual(rows(dialog), [['scan.png', '3 KB', 'Download', 'Remove attachment']]);
  assert.deepEqual(message(dialog), { text: 'Attachment added.', error: false, hidden: false });
  assert.ok(fake.requests('GET auth/me/').length > 0, 'the workspace is refreshed');
});

test('an upload the service took without a body is added; only a cancelled pick does nothing', async () => {
  const cases = [
    ['cancelled pick', null, null],
    ['no body', { status: 201, body: null, etag: null }, 'Attachment added.'],
    ['empty reply', { status: 204, body: null, etag: null }, 'Attachment added.'],
    ['the new record', { status: 201, body: { id: 40, name: 'scan.png' }, etag: null }, 'Attachment added.'],
  ];
  for (const [what, reply, notice] of cases) {
    installDom();
    const { fake, store } = await loadedStore(service());
    serve(fake, []);
    // The desktop side's own wrapper over its upload command, as the program has it.
    const desktop = createPlatform(createFakeWindow({ commands: { list_attachment_upload: () => reply } }));
    fake.platform.uploadAttachment = desktop.uploadAttachment;
    const { dialog } = await open(store, store.state.todos[0]);
    fake.calls.length = 0;
    click(dialog, 'Add attachment');
    await idle(dialog);
    if (notice === null) {
      assert.deepEqual(fake.calls, [], `${what}: nothing is asked of the service`);
      assert.equal(message(dialog).hidden, true, what);
    } else {
      assert.deepEqual(message(dialog), { text: notice, error: false, hidden: false }, what);
      const paths = fake.calls.map((call) => call.path);
      assert.ok(paths.includes('auth/me/'), `${what}: the workspace is refreshed`);
      assert.ok(paths.lastIndexOf('todos/1/attachments/') > paths.indexOf('auth/me/'), `${what}: then the list loads again`);
    }
  }
});
