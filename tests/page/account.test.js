import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, webcrypto } from 'node:crypto';
import { createPlatform } from '../../frontend/platform.js';
import {
  NOW, LINUX, fails, createDesktop, openedParams, callbackFrom, loadAccount, plain, failureOf,
} from './support/account-page.js';

const BUILT_IN = 'https://tarnwick.com';
const NO_DESKTOP = 'this needs the desktop app';
const MISMATCH = 'That sign-in did not match the one this app started.';
const NO_CODE = 'The browser came back without a code.';
const NO_TOKEN = 'The site would not issue a token.';
const NOT_COMPLETED = 'The sign-in was not completed.';
const ENDED = { reason: 'The site no longer recognises this device.', at: NOW };
const NO_STREAMING = { reason: 'This site does not serve streaming.', at: NOW };
const ANN = { username: 'ann@example.com', name: 'Ann Lee', id: 7 };
const OLD = { username: 'old@example.com', name: 'Old Name', at: 1 };

// A desktop on which a sign-in goes through unless a command is replaced.
function signInDesktop({ settings, commands } = {}) {
  return createDesktop({
    settings,
    commands: {
      begin_sign_in: 40123,
      open_in_browser: null,
      await_sign_in: callbackFrom((state) => ({ code: 'code-1', state, error: null })),
      cancel_sign_in: null,
      account_exchange: null,
      account_whoami: { status: 200, body: ANN },
      ...commands,
    },
  });
}

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

test('the script is a classic script that puts Account on its window', () => {
  const { Account, window } = loadAccount({ desktop: createDesktop() });
  assert.equal(window.Account, Account);
  assert.deepEqual(Object.keys(Account).sort(), [
    'destinations', 'displayName', 'refresh', 'sessionEnded', 'signIn', 'signOut', 'site',
    'streamingUnavailable', 'whoAmI',
  ]);
  assert.equal(Account.sessionEnded(), null);
  assert.equal(Account.streamingUnavailable(), null);
});

test('site reads accountSite and falls back to the built-in site', async () => {
  const cases = [
    [undefined, BUILT_IN],
    [42, BUILT_IN],
    [{ url: 'https://a.example' }, BUILT_IN],
    ['', BUILT_IN],
    [' \t\n ', BUILT_IN],
    ['https://accounts.example/base//', 'https://accounts.example/base'],
    ['http://127.0.0.1:8123/', 'http://127.0.0.1:8123'],
    [' https://spaced.example ', ' https://spaced.example '], // only the slashes go
    ['///', BUILT_IN], // nothing left: the same built-in site the desktop side falls back to
  ];
  for (const [value, expected] of cases) {
    const settings = value === undefined ? {} : { accountSite: value };
    const desktop = createDesktop({ settings });
    const { Account } = loadAccount({ desktop });
    assert.equal(await Account.site(), expected, JSON.stringify(value));
    assert.deepEqual(desktop.calls, [{ command: 'get_setting', args: { key: 'accountSite' } }]);
  }
  const refused = createDesktop({ commands: { get_setting: fails('That setting is not available to the window.') } });
  assert.equal(await loadAccount({ desktop: refused }).Account.site(), BUILT_IN);
});

test('a sign-in opens the authorisation address, exchanges the code and remembers the account', async () => {
  const desktop = signInDesktop({ settings: { accountSite: 'https://accounts.example/' } });
  const { Account } = loadAccount({ desktop });
  const steps = [];
  const result = await Account.signIn('list', 'List', { onStep: (text) => steps.push(text) });

  assert.deepEqual(plain(result), ANN);
  assert.deepEqual(steps, ['Waiting for your browser...', 'Finishing...']);
  assert.deepEqual(desktop.names, [
    'get_setting', 'begin_sign_in', 'open_in_browser', 'await_sign_in', 'account_exchange',
    'account_whoami', 'set_setting',
  ]);
  for (const command of ['begin_sign_in', 'await_sign_in', 'account_whoami']) {
    assert.deepEqual(desktop.argsOf(command), {}, `${command} is sent an empty object`);
  }

  const { url } = desktop.argsOf('open_in_browser');
  assert.ok(url.startsWith('https://accounts.example/account/authorize/?redirect=http%3A%2F%2F127.0.0.1%3A40123%2Fcallback&device=List%20on%20Linux&app=list&challenge='), url);
  const params = openedParams(desktop);
  assert.deepEqual(params.map(([key]) => key), ['redirect', 'device', 'app', 'challenge', 'state']);
  const values = Object.fromEntries(params);
  assert.equal(values.redirect, 'http://127.0.0.1:40123/callback');
  assert.equal(values.device, 'List on Linux');
  assert.equal(values.app, 'list');

  const { code, verifier } = desktop.argsOf('account_exchange');
  assert.equal(code, 'code-1');
  assert.match(verifier, /^[A-Za-z0-9_-]{43}$/);
  assert.match(values.state, /^[A-Za-z0-9_-]{22}$/);
  assert.equal(values.challenge, createHash('sha256').update(verifier).digest('base64url'));
  assert.ok(!url.includes(verifier), 'the verifier stays in the page');

  assert.deepEqual(desktop.settings.accountState, { username: ANN.username, name: ANN.name, at: NOW });
});

test('the proof key values are base64url of the random source, challenge = SHA-256 of the verifier', async () => {
  // Bytes chosen so that the standard alphabet would give "+" and "/".
  let next = 0xf8;
  const crypto = {
    subtle: webcrypto.subtle,
    getRandomValues(bytes) {
      for (let i = 0; i < bytes.length; i += 1) { bytes[i] = next & 0xff; next += 0x3d; }
      return bytes;
    },
  };
  const expectedVerifier = [];
  for (let i = 0, n = 0xf8; i < 48; i += 1, n += 0x3d) expectedVerifier.push(n & 0xff);
  const verifierBytes = expectedVerifier.slice(0, 32);
  const stateBytes = expectedVerifier.slice(32, 48);

  const desktop = signInDesktop();
  await loadAccount({ desktop, crypto }).Account.signIn('list', 'List');
  const { verifier } = desktop.argsOf('account_exchange');
  const values = Object.fromEntries(openedParams(desktop));
  assert.equal(verifier, b64url(verifierBytes));
  assert.match(verifier + values.state, /[-_]/, 'the fixture exercises the URL-safe characters');
  assert.equal(values.state, b64url(stateBytes));
  assert.equal(values.challenge, createHash('sha256').update(verifier).digest('base64url'));
});

test('the device name and app of the authorisation address', async () => {
  const cases = [
    // app, appName, navigator, device, app sent
    ['list', 'List', LINUX, 'List on Linux', 'list'],
    ['list', 'List', { platform: 'Linux x86_64' }, 'List on Linux', 'list'],
    ['list', 'List', { userAgentData: { platform: '' }, platform: 'MacIntel' }, 'List on MacIntel', 'list'],
    ['list', 'List', { platform: '' }, 'List on a computer', 'list'],
    ['list', 'List', null, 'List on a computer', 'list'],
    ['', '', LINUX, 'Linux', 'page'],
    [undefined, undefined, LINUX, 'Linux', 'page'],
    ['notes & more', 'Notes + Más', LINUX, 'Notes + Más on Linux', 'notes & more'],
  ];
  for (const [app, appName, navigator, device, sentApp] of cases) {
    const desktop = signInDesktop();
    await loadAccount({ desktop, navigator }).Account.signIn(app, appName);
    const values = Object.fromEntries(openedParams(desktop));
    assert.equal(values.device, device, JSON.stringify([app, appName, navigator]));
    assert.equal(values.app, sentApp);
  }
});

test('what the browser brings back is checked before anything is exchanged', async () => {
  const cases = [
    ['code without a state', () => ({ code: 'c', state: null, error: null }), MISMATCH],
    ['code with an empty state', () => ({ code: 'c', state: '', error: null }), MISMATCH],
    ['code with another state', (state) => ({ code: 'c', state: `${state}x`, error: null }), MISMATCH],
    ['state without a code', (state) => ({ code: null, state, error: null }), NO_CODE],
    ['state with an empty code', (state) => ({ code: '', state, error: null }), NO_CODE],
    ['error with the state', (state) => ({ code: null, state, error: 'access_denied' }), 'access_denied'],
    ['error wins over a code', (state) => ({ code: 'c', state, error: 'The user said no.' }), 'The user said no.'],
    ['error without any state', () => ({ code: 'c', state: null, error: 'access_denied' }), 'access_denied'],
    ['nothing at all', () => null, MISMATCH],
  ];
  for (const [name, make, message] of cases) {
    const desktop = signInDesktop({ commands: { await_sign_in: callbackFrom(make) } });
    const { Account, WindowError } = loadAccount({ desktop });
    const steps = [];
    const failure = await failureOf(Account.signIn('list', 'List', { onStep: (text) => steps.push(text) }));
    assert.ok(failure instanceof WindowError, name);
    assert.equal(failure.message, message, name);
    assert.ok(!desktop.names.includes('account_exchange'), `${name}: nothing is exchanged`);
    assert.ok(!desktop.names.includes('cancel_sign_in'), name);
    assert.deepEqual(steps, ['Waiting for your browser...', 'Finishing...'], name);
  }

  const desktop = signInDesktop({ commands: { await_sign_in: callbackFrom((state) => ({ code: 'c', state, error: '' })) } });
  await loadAccount({ desktop }).Account.signIn('list', 'List');
  assert.deepEqual(desktop.argsOf('account_exchange').code, 'c', 'an empty error is no error');
});

test('a failed exchange gives its text, else its message, else the fixed text', async () => {
  const cases = [
    ['Bad verification code.', 'Bad verification code.'],
    [new Error('Could not reach tarnwick.com.'), 'Could not reach tarnwick.com.'],
    [{ message: 42 }, NO_TOKEN],
    [null, NO_TOKEN],
    ['', NO_TOKEN], // a blank message would leave the person with nothing to read
  ];
  for (const [rejection, message] of cases) {
    const desktop = signInDesktop({ commands: { account_exchange: fails(rejection) } });
    const { Account, WindowError } = loadAccount({ desktop });
    const failure = await failureOf(Account.signIn('list', 'List'));
    assert.ok(failure instanceof WindowError);
    assert.equal(failure.message, message, JSON.stringify(rejection));
    assert.ok(!desktop.names.includes('account_whoami'));
    assert.equal(desktop.settings.accountState, undefined);
  }
});

test('a sign-in that the browser never completes cancels the listener', async () => {
  for (const cancel of [null, fails('poisoned lock: another task failed inside')]) {
    const desktop = signInDesktop({
      commands: { await_sign_in: fails('Sign-in timed out. Nothing was changed.'), cancel_sign_in: cancel },
    });
    const steps = [];
    const { Account, WindowError } = loadAccount({ desktop });
    const failure = await failureOf(Account.signIn('list', 'List', { onStep: (text) => steps.push(text) }));
    assert.ok(failure instanceof WindowError);
    assert.equal(failure.message, NOT_COMPLETED);
    assert.deepEqual(desktop.names.slice(-2), ['await_sign_in', 'cancel_sign_in']);
    assert.deepEqual(steps, ['Waiting for your browser...']);
  }
});

test('begin and open failures reach the caller as the command delivered them', async () => {
  const begin = signInDesktop({ commands: { begin_sign_in: fails('Could not listen: Address in use') } });
  assert.equal(await failureOf(loadAccount({ desktop: begin }).Account.signIn('list', 'List')), 'Could not listen: Address in use');
  assert.deepEqual(begin.names, ['get_setting', 'begin_sign_in']);

  // A plain-http site on localhost passes the desktop's token rule but not its browser opener.
  const open = signInDesktop({
    settings: { accountSite: 'http://localhost:8000' },
    commands: { open_in_browser: fails('Only a secure web address can be opened') },
  });
  assert.equal(await failureOf(loadAccount({ desktop: open }).Account.signIn('list', 'List')), 'Only a secure web address can be opened');
  assert.deepEqual(open.names, ['get_setting', 'begin_sign_in', 'open_in_browser']);
});

test('a failing progress reporter does not break the sign-in', async () => {
  const desktop = signInDesktop();
  const result = await loadAccount({ desktop }).Account.signIn('list', 'List', {
    onStep() { throw new Error('view went away'); },
  });
  assert.deepEqual(plain(result), ANN);
});

test('refresh answers by the who-am-I status', async () => {
  const cases = [
    // name, whoami answer, settings, result, ended note
    ['no token held', { status: 0, body: null }, { accountState: OLD }, null, null],
    ['no reply', null, { accountState: OLD }, null, null],
    ['site ended the sign-in', { status: 401, body: { detail: 'Invalid token.' } }, { accountState: OLD }, null, ENDED],
    ['server error', { status: 500, body: null }, { accountState: OLD, accountCache: { name: 'Cache' } }, OLD, null],
    ['server error, only the older copy', { status: 503, body: null }, { accountCache: { name: 'Cache' } }, { name: 'Cache' }, null],
    ['server error, nothing remembered', { status: 500, body: null }, {}, null, null],
    ['remembered value that is not an object', { status: 500, body: null }, { accountState: 'Ann', accountCache: OLD }, OLD, null],
    ['200 that was not JSON', { status: 200, body: null }, { accountState: OLD }, OLD, null],
    ['unreachable', fails('Could not reach tarnwick.com.'), { accountState: OLD }, OLD, null],
  ];
  for (const [name, answer, settings, result, ended] of cases) {
    const desktop = createDesktop({ settings, commands: { account_whoami: answer } });
    const { Account } = loadAccount({ desktop });
    assert.deepEqual(plain(await Account.refresh()), result, name);
    assert.deepEqual(plain(Account.sessionEnded()), ended, name);
    assert.ok(!desktop.names.includes('set_setting'), `${name}: nothing is written`);
  }
});

test('a confirmed answer is remembered; a failed write falls back to the remembered account', async () => {
  const desktop = createDesktop({ commands: { account_whoami: { status: 200, body: { id: 3, username: 'bob' } } } });
  const { Account } = loadAccount({ desktop });
  assert.deepEqual(plain(await Account.refresh()), { id: 3, username: 'bob' });
  assert.deepEqual(desktop.argsOf('set_setting'), { key: 'accountState', value: { username: 'bob', name: '', at: NOW } });

  const failing = createDesktop({
    settings: { accountState: OLD },
    commands: { account_whoami: { status: 200, body: ANN }, set_setting: fails('No space left on device') },
  });
  assert.deepEqual(plain(await loadAccount({ desktop: failing }).Account.refresh()), OLD);
});

test('the ended-sign-in note lasts until a confirmed answer or a sign-out', async () => {
  let whoami = { status: 401, body: null };
  const desktop = createDesktop({
    settings: { accountState: OLD },
    commands: { account_whoami: () => whoami, account_sign_out: fails('Could not reach tarnwick.com.') },
  });
  const { Account } = loadAccount({ desktop });
  assert.equal(await Account.whoAmI(), null);
  assert.deepEqual(plain(Account.sessionEnded()), ENDED);

  for (const later of [{ status: 500, body: null }, { status: 200, body: null }, { status: 0, body: null }]) {
    whoami = later;
    await Account.refresh();
    assert.deepEqual(plain(Account.sessionEnded()), ENDED, `kept after ${JSON.stringify(later)}`);
  }
  whoami = { status: 200, body: ANN };
  assert.equal(await Account.whoAmI(), 'Ann Lee');
  assert.equal(Account.sessionEnded(), null);

  whoami = { status: 401, body: null };
  await Account.refresh();
  assert.deepEqual(plain(Account.sessionEnded()), ENDED);
  assert.equal(await Account.signOut(), undefined, 'a failed sign-out is not reported');
  assert.equal(Account.sessionEnded(), null);
  assert.equal(desktop.names.at(-1), 'account_sign_out');
});

test('displayName shows a name, or the part of the username before the first @', () => {
  const { Account } = loadAccount({ desktop: createDesktop() });
  const cases = [
    [null, ''],
    [undefined, ''],
    [{}, ''],
    [{ name: '  Ann Lee \n', username: 'ann@example.com' }, 'Ann Lee'],
    [{ name: '   ', username: 'ann@example.com' }, 'ann'],
    [{ name: null, username: ' bob ' }, 'bob'],
    [{ username: 'c@d@example.com' }, 'c'],
    [{ username: '@example.com' }, ''],
    [{ name: 7 }, '7'],
  ];
  for (const [account, expected] of cases) {
    assert.equal(Account.displayName(account), expected, JSON.stringify(account));
  }
});

test('whoAmI turns an empty display name into null', async () => {
  const cases = [
    [{ status: 200, body: { username: 'ann@example.com', name: ' ' } }, 'ann'],
    [{ status: 200, body: { id: 1 } }, null],
    [{ status: 401, body: null }, null],
  ];
  for (const [whoami, expected] of cases) {
    const desktop = createDesktop({ commands: { account_whoami: whoami } });
    assert.equal(await loadAccount({ desktop }).Account.whoAmI(), expected, JSON.stringify(whoami));
  }
});

test('destinations and the streaming-unavailable note', async () => {
  let answer = { status: 404, body: { detail: 'Not found.' } };
  const desktop = createDesktop({ commands: { account_destinations: () => answer } });
  const { Account } = loadAccount({ desktop });
  assert.deepEqual(plain(await Account.destinations()), []);
  assert.deepEqual(plain(Account.streamingUnavailable()), NO_STREAMING);

  for (const other of [{ status: 500, body: null }, { status: 0, body: null }, null, fails('Could not reach tarnwick.com.')]) {
    answer = other;
    assert.deepEqual(plain(await Account.destinations()), [], JSON.stringify(other));
    assert.deepEqual(plain(Account.streamingUnavailable()), NO_STREAMING, 'the note stays');
  }

  const list = [{ id: 'tv', name: 'Living room' }];
  answer = { status: 200, body: { destinations: list } };
  assert.deepEqual(plain(await Account.destinations()), list);
  assert.equal(Account.streamingUnavailable(), null);

  for (const body of [null, {}, { destinations: 'tv' }]) {
    answer = { status: 200, body };
    assert.deepEqual(plain(await Account.destinations()), [], JSON.stringify(body));
  }
});

test('the notes handed out are copies', async () => {
  const desktop = createDesktop({ commands: { account_whoami: { status: 401, body: null } } });
  const { Account } = loadAccount({ desktop });
  await Account.refresh();
  Account.sessionEnded().reason = 'changed';
  assert.deepEqual(plain(Account.sessionEnded()), ENDED);
});

test('without the desktop bridge only signIn fails', async () => {
  const { Account, window, WindowError } = loadAccount({ desktop: null });
  const failure = await failureOf(Account.signIn('list', 'List'));
  assert.ok(failure instanceof WindowError);
  assert.equal(failure.message, NO_DESKTOP);
  assert.equal(await Account.site(), BUILT_IN);
  assert.equal(await Account.refresh(), null);
  assert.equal(await Account.whoAmI(), null);
  assert.deepEqual(plain(await Account.destinations()), []);
  assert.equal(await Account.signOut(), undefined);

  // The bridge is looked up on every call, not once at load.
  window.__DESKTOP__ = createDesktop({ settings: { accountSite: 'https://late.example' } });
  assert.equal(await Account.site(), 'https://late.example');
});

test('the desktop bridge signs in and out through the global Account', async () => {
  const desktop = signInDesktop({ commands: { account_sign_out: null } });
  const { window } = loadAccount({ desktop });
  const platform = createPlatform(window);
  assert.deepEqual(plain(await platform.signIn()), ANN);
  const values = Object.fromEntries(openedParams(desktop));
  assert.equal(values.app, 'list');
  assert.equal(values.device, 'List on Linux');
  await platform.signOut();
  assert.equal(desktop.names.at(-1), 'account_sign_out');
});
