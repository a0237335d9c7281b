import { test } from 'node:test';
import assert from 'node:assert/strict';
import { apiError, unwrapReply, createPlatform } from '../../frontend/platform.js';
import { createFakeWindow } from './support/fakes.js';

const GET_FALLBACK = 'Could not load data from the server.';
const CHANGE_FALLBACK = 'Could not confirm the change. Refresh before trying again.';

test('apiError collects service texts depth first and skips HTML pages', () => {
  const cases = [
    [400, { title: ['This field is required.'], due_date: ['Enter a valid date.'] }, 'GET',
      'This field is required. Enter a valid date.'],
    [404, { detail: 'No such task.' }, 'GET', 'No such task.'],
    [404, null, 'GET', 'That could not be found.'],
    [401, null, 'GET', 'Your session has ended. Sign in again.'],
    [403, {}, 'POST', 'You do not have permission to do that.'],
    [409, [], 'PATCH', 'That changed elsewhere. Refresh and try again.'],
    [502, { detail: '  <html><body>Bad gateway</body></html>' }, 'PATCH', CHANGE_FALLBACK],
    [502, { detail: '<!doctype html>' }, 'GET', GET_FALLBACK],
    [500, { a: [1, true, null, { b: 'deep' }], c: 'last' }, 'GET', 'deep last'],
    [500, 'plain text body', 'DELETE', 'plain text body'],
    [500, 42, 'post', CHANGE_FALLBACK], // only exactly "GET" counts as a read
    [0, undefined, 'GET', GET_FALLBACK],
  ];
  for (const [status, data, method, message] of cases) {
    assert.equal(apiError(status, data, method).message, message, JSON.stringify([status, data, method]));
  }
  assert.equal(apiError(500, null).message, GET_FALLBACK, 'the method defaults to GET');
});

test('apiError marks offline and uncertain failures', () => {
  const cases = [
    [0, 'GET', true, false],
    [undefined, 'GET', true, false],
    [0, 'POST', true, true],
    [502, 'GET', true, false],
    [503, 'PATCH', true, true],
    [504, 'DELETE', true, true],
    [500, 'PATCH', false, false],
    [404, 'GET', false, false],
  ];
  for (const [status, method, offline, uncertain] of cases) {
    const error = apiError(status, null, method);
    assert.ok(error instanceof Error);
    assert.equal(error.offline, offline, `${status} ${method}`);
    assert.equal(error.uncertain, uncertain, `${status} ${method}`);
    assert.equal(error.status, status || 0);
    assert.equal(error.data, null);
    assert.equal(Object.prototype.hasOwnProperty.call(error, 'cause'), false);
  }
});

test('unwrapReply returns 2xx bodies and throws the rest', () => {
  assert.deepEqual(unwrapReply({ status: 200, body: [1], etag: null }), [1]);
  assert.equal(unwrapReply({ status: 204, body: null }), null);
  assert.deepEqual(unwrapReply({ status: 201, data: { id: 3 } }), { id: 3 }, 'data stands in for body');
  assert.equal(unwrapReply({ status: 200, body: null, data: 'ignored' }), null, 'an own body wins');
  const failures = [
    [null, 0, GET_FALLBACK],
    [{ body: [] }, 0, GET_FALLBACK],
    [{ status: '200', body: [] }, 0, GET_FALLBACK],
    [{ status: 199, body: null }, 199, GET_FALLBACK],
    [{ status: 300, body: { detail: 'Moved' } }, 300, 'Moved'],
    [{ status: 404, body: null }, 404, 'That could not be found.'],
  ];
  for (const [reply, status, message] of failures) {
    assert.throws(() => unwrapReply(reply), (error) => error.status === status && error.message === message);
  }
  assert.throws(() => unwrapReply(undefined, 'PUT'), { message: CHANGE_FALLBACK, uncertain: true });
});

function desktopWith(commands) {
  const win = createFakeWindow({ commands });
  return { win, platform: createPlatform(win) };
}

test('request sends list_request with the upper-case method and unwraps the reply', async () => {
  const { win, platform } = desktopWith({ list_request: () => ({ status: 200, body: [{ id: 1 }], etag: null }) });
  assert.deepEqual(await platform.request('get', 'todos/?scope=all'), [{ id: 1 }]);
  assert.deepEqual(win.invocations, [
    { command: 'list_request', args: { method: 'GET', path: 'todos/?scope=all', body: null } },
  ]);
  await platform.request('patch', 'todos/12/', { completed: true });
  assert.deepEqual(win.invocations[1].args, { method: 'PATCH', path: 'todos/12/', body: { completed: true } });
});

test('request refuses bad methods and paths without a native call', async () => {
  const { win, platform } = desktopWith({ list_request: () => ({ status: 200, body: null }) });
  const refused = [
    ['GET', 'todos'],
    ['GET', 'todos?scope=all'],
    ['GET', 'todos/ 1/'],
    ['GET', 'todos/\t'],
    ['GET', 'todos/\u00a0'],
    ['GET', 'todos/#frag'],
    ['GET', 'todos\\1/'],
    ['GET', 'todos/../auth/me/'],
    ['GET', 'todos/./'],
    ['GET', '/todos/'],
    ['GET', 'users/'],
    ['GET', 'auth/me'],
    ['GET', 42],
    ['GET', null],
    ['HEAD', 'todos/'],
    ['OPTIONS', 'todos/'],
  ];
  for (const [method, path] of refused) {
    await assert.rejects(platform.request(method, path), (error) => {
      assert.equal(error.message, 'Corvane refused an invalid API request.');
      assert.equal(error.status, undefined);
      return true;
    }, JSON.stringify([method, path]));
  }
  assert.equal(win.invocations.length, 0);
  // Dots after the "?" belong to the query, and any path below auth/me/ passes the page.
  for (const path of ['todos/?q=..', 'auth/me/extra/', 'todos/%2e%2e/']) {
    await platform.request('GET', path);
  }
  assert.equal(win.invocations.length, 3);
});

test('a native refusal becomes the offline ApiError with the native text as cause', async () => {
  const nativeText = 'Corvane refused a path outside its API';
  const { platform } = desktopWith({ list_request: () => { throw nativeText; } });
  await assert.rejects(platform.request('GET', 'todos/%2e%2e/'), (error) => {
    assert.equal(error.message, GET_FALLBACK);
    assert.equal(error.status, 0);
    assert.equal(error.offline, true);
    assert.equal(error.uncertain, false);
    assert.equal(error.cause, nativeText);
    return true;
  });
  await assert.rejects(platform.request('DELETE', 'todos/1/'), { message: CHANGE_FALLBACK, uncertain: true, cause: nativeText });
});

test('request passes on a rejection that carries a status, and builds errors from replies', async () => {
  const tagged = apiError(418, { detail: 'teapot' });
  let next = () => { throw tagged; };
  const { platform } = desktopWith({ list_request: () => next() });
  await assert.rejects(platform.request('GET', 'todos/'), (error) => error === tagged);

  next = () => ({ status: 404, body: { detail: 'Gone.' }, etag: null });
  await assert.rejects(platform.request('GET', 'todos/1/'), { message: 'Gone.', status: 404, offline: false });
  next = () => ({ status: 502, body: { detail: '<html>proxy</html>' }, etag: null });
  await assert.rejects(platform.request('PATCH', 'todos/1/', {}), { message: CHANGE_FALLBACK, offline: true, uncertain: true });
  next = () => 'not an envelope';
  await assert.rejects(platform.request('GET', 'todos/'), { message: GET_FALLBACK, status: 0 });
});

test('without __DESKTOP__ every command rejects with the desktop text', async () => {
  const win = createFakeWindow({ desktop: false });
  const platform = createPlatform(win);
  assert.equal(platform.isDesktop, false);
  assert.equal(platform.name, 'desktop');
  await assert.rejects(platform.getSetting('uiTheme'), { message: 'Open Corvane in the desktop app.' });
  await assert.rejects(platform.cache.tag(), { message: 'Open Corvane in the desktop app.' });
  await assert.rejects(platform.signOut(), { message: 'Open Corvane in the desktop app.' });
  await assert.rejects(platform.request('GET', 'todos/'), (error) => {
    assert.equal(error.message, GET_FALLBACK);
    assert.equal(error.cause.message, 'Open Corvane in the desktop app.');
    return true;
  });
  // The bridge is looked up at every call, so one that appears later is used.
  win.__DESKTOP__ = { invoke: async (command) => `answered ${command}` };
  assert.equal(await platform.signedIn(), 'answered account_signed_in');
  assert.equal(platform.isDesktop, false, 'fixed when the object was made');
});

test('command wrappers send the right names and arguments', async () => {
  const answers = {
    list_cache_tag: () => 'f'.repeat(64),
    list_cache_read: () => null,
    list_cache_write: () => null,
    list_cache_clear: () => null,
    account_signed_in: () => true,
    get_setting: ({ key }) => `value of ${key}`,
    open_in_browser: () => null,
    list_attachment_download: () => '/home/ann/file.txt',
    list_attachment_upload: ({ todoId }) => (todoId === 1 ? null : { status: 201, body: { id: 9 } }),
    account_whoami: () => ({ status: 200, body: { username: 'ann' } }),
  };
  const { win, platform } = desktopWith(answers);
  assert.equal(await platform.cache.tag(), 'f'.repeat(64));
  await platform.cache.write('{"format":1}', 'f'.repeat(64));
  await platform.cache.read();
  await platform.cache.clear();
  assert.equal(await platform.signedIn(), true);
  assert.deepEqual(await platform.readSettings(), {
    uiTheme: 'value of uiTheme',
    'ui.list.view': 'value of ui.list.view',
    'ui.list.sort': 'value of ui.list.sort',
    'ui.list.groupBy': 'value of ui.list.groupBy',
  });
  await platform.openExternal('HTTPS://Example.com/a b');
  assert.equal(await platform.downloadAttachment({ id: 5, name: '' }), '/home/ann/file.txt');
  assert.equal(await platform.uploadAttachment(1), null);
  assert.deepEqual(await platform.uploadAttachment(2), { id: 9 });
  assert.deepEqual(await platform.whoAmI(), { username: 'ann' });
  assert.deepEqual(win.invocations.map((call) => [call.command, call.args]), [
    ['list_cache_tag', {}],
    ['list_cache_write', { text: '{"format":1}', tag: 'f'.repeat(64) }],
    ['list_cache_read', {}],
    ['list_cache_clear', {}],
    ['account_signed_in', {}],
    ['get_setting', { key: 'uiTheme' }],
    ['get_setting', { key: 'ui.list.view' }],
    ['get_setting', { key: 'ui.list.sort' }],
    ['get_setting', { key: 'ui.list.groupBy' }],
    ['open_in_browser', { url: 'https://example.com/a%20b' }],
    ['list_attachment_download', { attachmentId: 5, name: 'file' }],
    ['list_attachment_upload', { todoId: 1 }],
    ['list_attachment_upload', { todoId: 2 }],
    ['account_whoami', {}],
  ]);
});

test('failing wrappers: upload errors, whoAmI status, settings read, browser address', async () => {
  const { platform } = desktopWith({
    list_attachment_upload: () => ({ status: 413, body: { detail: 'Too big.' } }),
    account_whoami: () => ({ status: 401, body: null }),
    get_setting: ({ key }) => {
      if (key === 'ui.list.sort') throw 'settings unreadable';
      return null;
    },
  });
  await assert.rejects(platform.uploadAttachment(3), { message: 'Too big.', status: 413, uncertain: false });
  await assert.rejects(platform.whoAmI(), { message: 'Your session has ended. Sign in again.', status: 401 });
  await assert.rejects(platform.readSettings(), (failure) => failure === 'settings unreadable');
  assert.throws(() => platform.openExternal('http://example.com/'), { message: 'Open an HTTPS address.' });
  assert.throws(() => platform.openExternal('not a url'), TypeError);
});

test('setSetting writes only page preferences and then raises list-settings-changed', async () => {
  let fail = null;
  const { win, platform } = desktopWith({ set_setting: () => { if (fail) throw fail; return null; } });
  const seen = [];
  const stop = platform.onSettings((detail) => seen.push(detail));

  await assert.rejects(platform.setSetting('accountState', {}), { message: 'This preference cannot be changed here.' });
  await assert.rejects(platform.setSetting('uiThemeX', 'dark'), { message: 'This preference cannot be changed here.' });
  assert.equal(win.invocations.length, 0);

  assert.equal(await platform.setSetting('ui.list.view', 'week'), undefined);
  await platform.setSetting('uiTheme', 'dark');
  assert.deepEqual(win.invocations.map((call) => call.args), [
    { key: 'ui.list.view', value: 'week' },
    { key: 'uiTheme', value: 'dark' },
  ]);
  assert.deepEqual(seen, [{ key: 'ui.list.view', value: 'week' }, { key: 'uiTheme', value: 'dark' }]);

  fail = 'disk full';
  await assert.rejects(platform.setSetting('ui.list.sort', 'title'), (failure) => failure === 'disk full');
  assert.equal(seen.length, 2, 'no event after a failed write');

  fail = null;
  await platform.writeSettings({ 'ui.a': 1, secret: 2, 'ui.b': 3 }).catch(() => {});
  assert.deepEqual(seen.slice(2), [{ key: 'ui.a', value: 1 }], 'stops at the first refusal');
  stop();
  await platform.setSetting('ui.c', true);
  assert.equal(seen.length, 3);
});

test('notify cuts and cleans the texts before sending', async () => {
  const { win, platform } = desktopWith({ list_notify: () => null });
  await platform.notify('Tab\there\nand\u007fbell\u0007', 'Keep\ttab\nnewline\r and\u0000nul\u000bvt\u0085');
  assert.deepEqual(win.invocations[0].args, {
    title: 'Tab here and bell ',
    body: 'Keep\ttab\nnewline\r and nul vt\u0085',
  });
  await platform.notify('x'.repeat(250), 'y'.repeat(2500));
  assert.equal(win.invocations[1].args.title.length, 200);
  assert.equal(win.invocations[1].args.body.length, 2000);
  // A cut through an emoji does not leave half of it behind.
  await platform.notify(`${'x'.repeat(199)}😀`, 5);
  assert.equal(win.invocations[2].args.title, 'x'.repeat(199));
  assert.equal(win.invocations[2].args.body, '5');
});

test('signIn and signOut go through the page account client', async () => {
  const calls = [];
  const account = {
    signIn: async (...args) => { calls.push(['signIn', ...args]); return { username: 'ann' }; },
    signOut: async () => { calls.push(['signOut']); },
  };
  const win = createFakeWindow({ account, commands: { account_sign_out: () => 'native' } });
  const platform = createPlatform(win);
  assert.deepEqual(await platform.signIn(), { username: 'ann' });
  await platform.signOut();
  assert.deepEqual(calls, [['signIn', 'list', 'List'], ['signOut']]);
  assert.equal(win.invocations.length, 0);

  delete win.Account;
  await assert.rejects(platform.signIn(), { message: 'Tarnwick sign-in is unavailable. Restart Corvane and try again.' });
  assert.equal(await platform.signOut(), 'native');
  assert.equal(win.invocations[0].command, 'account_sign_out');
});

test('copyText uses the clipboard when there is one', async () => {
  const copied = [];
  const platform = createPlatform(createFakeWindow({ clipboard: { writeText: async (text) => { copied.push(text); } } }));
  assert.equal(await platform.copyText('link'), undefined);
  assert.deepEqual(copied, ['link']);
  await assert.rejects(createPlatform(createFakeWindow()).copyText('x'), { message: 'Copy is unavailable on this computer.' });
});

test('window and document events, timers and the clock', async () => {
  const document = new EventTarget();
  document.hidden = true;
  const win = createFakeWindow({ document });
  const platform = createPlatform(win);
  let online = 0;
  let visible = 0;
  const stopOnline = platform.onOnline(() => { online += 1; });
  const stopVisible = platform.onVisible(() => { visible += 1; });
  assert.equal(platform.isHidden(), true);

  win.dispatchEvent(new Event('online'));
  document.dispatchEvent(new Event('visibilitychange'));
  assert.deepEqual([online, visible], [1, 0], 'still hidden: no visible call');
  document.hidden = false;
  document.dispatchEvent(new Event('visibilitychange'));
  assert.deepEqual([online, visible], [1, 1]);
  stopOnline();
  stopVisible();
  win.dispatchEvent(new Event('online'));
  document.dispatchEvent(new Event('visibilitychange'));
  assert.deepEqual([online, visible], [1, 1]);

  const noDocument = createPlatform(createFakeWindow());
  assert.equal(noDocument.isHidden(), false);
  assert.equal(typeof noDocument.onVisible(() => {}), 'function');

  const fn = () => {};
  assert.deepEqual(platform.schedule(fn, 15000), { fn, delay: 15000 });
  const before = Date.now();
  const now = platform.now();
  assert.ok(now >= before && now <= Date.now());
});
