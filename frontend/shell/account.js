// The page account client: the browser sign-in, who is signed in, and sign-out.
// Loaded as a classic script before the workspace, so it defines the global
// `Account` instead of exporting anything. The account token never reaches the
// page: every call that needs it is a native command, and this script only sees
// statuses and bodies.
(function (root) {
  'use strict';

  // Must stay equal to the desktop side's default, or the browser would sign in
  // at one site while the code is exchanged at another.
  const BUILT_IN_SITE = 'https://tarnwick.com';

  const NO_DESKTOP = 'this needs the desktop app';
  const NOT_COMPLETED = 'The sign-in was not completed.';
  const STATE_MISMATCH = 'That sign-in did not match the one this app started.';
  const NO_CODE = 'The browser came back without a code.';
  const NO_TOKEN = 'The site would not issue a token.';
  const SESSION_ENDED = 'The site no longer recognises this device.';
  const NO_STREAMING = 'This site does not serve streaming.';
  const WAITING = 'Waiting for your browser...';
  const FINISHING = 'Finishing...';

  let endedNote = null;
  let streamingNote = null;

  function invoke(command, args) {
    const desktop = root.__DESKTOP__;
    if (!desktop || typeof desktop.invoke !== 'function') {
      return Promise.reject(new Error(NO_DESKTOP));
    }
    try {
      return Promise.resolve(desktop.invoke(command, args === undefined ? {} : args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isFilled = (value) => typeof value === 'string' && value !== '';
  const isSuccess = (status) => typeof status === 'number' && status >= 200 && status <= 299;
  const note = (reason) => ({ reason, at: Date.now() });
  const copy = (value) => (value ? { ...value } : null);

  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

  // Base64url without padding, written out by hand because a classic script in
  // the web view has no Buffer and btoa would need a binary string detour.
  function base64url(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 3) {
      const a = bytes[i];
      const b = i + 1 < bytes.length ? bytes[i + 1] : 0;
      const c = i + 2 < bytes.length ? bytes[i + 2] : 0;
      const chunk = (a << 16) | (b << 8) | c;
      const count = Math.min(3, bytes.length - i) + 1;
      for (let k = 0; k < count; k += 1) text += ALPHABET[(chunk >> (18 - 6 * k)) & 63];
    }
    return text;
  }

  function randomText(length) {
    const bytes = new Uint8Array(length);
    root.crypto.getRandomValues(bytes);
    return base64url(bytes);
  }

  async function challengeFor(verifier) {
    // The verifier is Base64url, so its characters are its UTF-8 bytes.
    const bytes = new Uint8Array(verifier.length);
    for (let i = 0; i < verifier.length; i += 1) bytes[i] = verifier.charCodeAt(i);
    const digest = await root.crypto.subtle.digest('SHA-256', bytes);
    return base64url(new Uint8Array(digest));
  }

  function platformName() {
    const nav = root.navigator;
    if (!nav) return 'a computer';
    const data = nav.userAgentData;
    if (data && isFilled(data.platform)) return data.platform;
    const word = typeof nav.platform === 'string' ? nav.platform.trim().split(/\s+/)[0] : '';
    return word || 'a computer';
  }

  function deviceName(appName) {
    const platform = platformName();
    return appName ? `${appName} on ${platform}` : platform;
  }

  function authorizeAddress(base, params) {
    const query = params.map(([key, value]) => `${key}=${encodeURIComponent(value)}`).join('&');
    return `${base}/account/authorize/?${query}`;
  }

  // Progress reporting is the caller's business; a failing reporter must not
  // leave a half-finished sign-in behind.
  function report(onStep, text) {
    try {
      onStep(text);
    } catch (ignored) {
      // nothing to do
    }
  }

  function exchangeFailure(failure) {
    if (isFilled(failure)) return failure;
    if (failure && isFilled(failure.message)) return failure.message;
    return NO_TOKEN;
  }

  async function site() {
    try {
      const value = await invoke('get_setting', { key: 'accountSite' });
      if (typeof value === 'string' && value.trim() !== '') {
        // A setting made only of slashes names no site; the desktop side then uses the
        // built-in one too, so the browser and the token exchange stay on the same site.
        const base = value.replace(/\/+$/, '');
        if (base.trim() !== '') return base;
      }
    } catch (ignored) {
      // an unreadable setting means the built-in site
    }
    return BUILT_IN_SITE;
  }

  async function rememberedAccount() {
    try {
      for (const key of ['accountState', 'accountCache']) {
        const value = await invoke('get_setting', { key });
        if (isRecord(value)) return value;
      }
    } catch (ignored) {
      // nothing remembered that can be read
    }
    return null;
  }

  async function refresh() {
    try {
      const reply = await invoke('account_whoami');
      if (!reply || reply.status === 0) return null;
      if (reply.status === 401) {
        endedNote = note(SESSION_ENDED);
        return null;
      }
      if (!isSuccess(reply.status) || !isRecord(reply.body)) return rememberedAccount();
      const body = reply.body;
      endedNote = null;
      const facts = {
        username: typeof body.username === 'string' ? body.username : '',
        name: typeof body.name === 'string' ? body.name : '',
        at: Date.now(),
      };
      await invoke('set_setting', { key: 'accountState', value: facts });
      return body;
    } catch (ignored) {
      return rememberedAccount();
    }
  }

  function displayName(account) {
    if (!account || typeof account !== 'object') return '';
    const name = account.name == null ? '' : String(account.name).trim();
    if (name) return name;
    const username = account.username == null ? '' : String(account.username).trim();
    const at = username.indexOf('@');
    return at === -1 ? username : username.slice(0, at);
  }

  async function whoAmI() {
    return displayName(await refresh()) || null;
  }

  async function signIn(app, appName, options) {
    const onStep = options && typeof options.onStep === 'function' ? options.onStep : () => {};
    const base = await site();
    const port = await invoke('begin_sign_in');
    const redirect = `http://127.0.0.1:${port}/callback`;
    const verifier = randomText(32);
    const challenge = await challengeFor(verifier);
    const state = randomText(16);
    const address = authorizeAddress(base, [
      ['redirect', redirect],
      ['device', deviceName(appName)],
      ['app', app ? String(app) : 'page'],
      ['challenge', challenge],
      ['state', state],
    ]);
    await invoke('open_in_browser', { url: address });
    report(onStep, WAITING);

    let callback;
    try {
      callback = await invoke('await_sign_in');
    } catch (ignored) {
      try {
        await invoke('cancel_sign_in');
      } catch (alsoIgnored) {
        // the listener is gone either way
      }
      throw new Error(NOT_COMPLETED);
    }
    report(onStep, FINISHING);

    const answer = isRecord(callback) ? callback : {};
    if (isFilled(answer.error)) throw new Error(answer.error);
    // A missing state is refused too: only the browser that this sign-in sent
    // out may hand back a code.
    if (!isFilled(answer.state) || answer.state !== state) throw new Error(STATE_MISMATCH);
    if (!isFilled(answer.code)) throw new Error(NO_CODE);

    try {
      await invoke('account_exchange', { code: answer.code, verifier });
    } catch (failure) {
      throw new Error(exchangeFailure(failure));
    }
    return refresh();
  }

  async function signOut() {
    try {
      await invoke('account_sign_out');
    } catch (ignored) {
      // the desktop side forgets the account before it can fail
    }
    endedNote = null;
  }

  async function destinations() {
    try {
      const reply = await invoke('account_destinations');
      if (!reply || reply.status === 0) return [];
      if (reply.status === 404) {
        streamingNote = note(NO_STREAMING);
        return [];
      }
      if (!isSuccess(reply.status)) return [];
      streamingNote = null;
      const list = isRecord(reply.body) ? reply.body.destinations : null;
      return Array.isArray(list) ? list : [];
    } catch (ignored) {
      return [];
    }
  }

  root.Account = Object.freeze({
    signIn,
    signOut,
    refresh,
    whoAmI,
    site,
    destinations,
    displayName,
    sessionEnded: () => copy(endedNote),
    streamingUnavailable: () => copy(streamingNote),
  });
}(globalThis));
