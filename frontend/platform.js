// The page's one way to the desktop side: every native command the workspace
// needs, wrapped so that callers see service bodies, plain texts and ApiErrors.
// The account token and file paths never pass through here.

const NO_DESKTOP = 'Open Corvane in the desktop app.';
const REFUSED_REQUEST = 'Corvane refused an invalid API request.';
const NO_SIGN_IN = 'Tarnwick sign-in is unavailable. Restart Corvane and try again.';
const NOT_WRITABLE = 'This preference cannot be changed here.';
const HTTPS_ONLY = 'Open an HTTPS address.';
const NO_CLIPBOARD = 'Copy is unavailable on this computer.';

const METHODS = new Set(['GET', 'POST', 'PUT', 'PATCH', 'DELETE']);
const SERVICE_PATHS = [
  'todos/', 'categories/', 'shares/', 'invitations/', 'public-links/',
  'calendar-events/', 'attachments/', 'auth/me/',
];
const STATUS_MESSAGES = {
  401: 'Your session has ended. Sign in again.',
  403: 'You do not have permission to do that.',
  404: 'That could not be found.',
  409: 'That changed elsewhere. Refresh and try again.',
};
const PAGE_SETTINGS = ['uiTheme', 'ui.list.view', 'ui.list.sort', 'ui.list.groupBy'];

// Service error bodies come in many shapes ({detail}, {field: [texts]}, lists);
// every text in them is worth showing except HTML error pages from proxies.
function collectTexts(value, into, seen) {
  if (typeof value === 'string') {
    if (!/^\s*</.test(value)) into.push(value);
    return into;
  }
  if (value === null || typeof value !== 'object' || seen.has(value)) return into;
  seen.add(value);
  const items = Array.isArray(value) ? value : Object.values(value);
  for (const item of items) collectTexts(item, into, seen);
  return into;
}

export function apiError(status, data, method = 'GET') {
  const code = Number(status) || 0;
  const body = data === undefined ? null : data;
  let message = collectTexts(body, [], new Set()).join(' ');
  if (!message) {
    message = STATUS_MESSAGES[code]
      || (method === 'GET'
        ? 'Could not load data from the server.'
        : 'Could not confirm the change. Refresh before trying again.');
  }
  const error = new Error(message);
  error.status = code;
  error.data = body;
  error.offline = !code || code === 502 || code === 503 || code === 504;
  error.uncertain = method !== 'GET' && error.offline;
  return error;
}

export function unwrapReply(reply, method = 'GET') {
  if (!reply || typeof reply.status !== 'number') throw apiError(0, null, method);
  const body = Object.prototype.hasOwnProperty.call(reply, 'body') ? reply.body : reply.data;
  if (reply.status < 200 || reply.status >= 300) throw apiError(reply.status, body, method);
  return body === undefined ? null : body;
}

function acceptablePath(path) {
  if (typeof path !== 'string') return false;
  if (!SERVICE_PATHS.some((prefix) => path.startsWith(prefix))) return false;
  if (/[\\#\s]/.test(path)) return false;
  const route = path.split('?', 1)[0];
  return !route.split('/').some((segment) => segment === '.' || segment === '..');
}

// Notification texts: cut to the desktop's limits and with control characters
// blanked. A cut through a surrogate pair would leave half a character that the
// desktop side cannot carry, so that half is dropped as well.
function cutText(value, limit) {
  let cut = String(value).slice(0, limit);
  if (/[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  return cut;
}

function listen(target, type, listener) {
  if (!target || typeof target.addEventListener !== 'function') return () => {};
  target.addEventListener(type, listener);
  return () => target.removeEventListener(type, listener);
}

export function createPlatform(win = globalThis) {
  const bridge = () => {
    const desktop = win.__DESKTOP__;
    return desktop && typeof desktop.invoke === 'function' ? desktop : null;
  };

  function invoke(command, args) {
    const desktop = bridge();
    if (!desktop) return Promise.reject(new Error(NO_DESKTOP));
    try {
      return desktop.invoke(command, args ?? {});
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  async function request(method, path, body = null) {
    const verb = String(method).toUpperCase();
    if (!METHODS.has(verb) || !acceptablePath(path)) throw new Error(REFUSED_REQUEST);
    let reply;
    try {
      reply = await invoke('list_request', { method: verb, path, body });
    } catch (failure) {
      if (failure && failure.status) throw failure;
      const error = apiError(0, null, verb);
      error.cause = failure;
      throw error;
    }
    return unwrapReply(reply, verb);
  }

  async function getSetting(key) {
    return invoke('get_setting', { key });
  }

  async function setSetting(key, value) {
    if (typeof key !== 'string' || !(key.startsWith('ui.') || key === 'uiTheme')) {
      throw new Error(NOT_WRITABLE);
    }
    await invoke('set_setting', { key, value });
    if (typeof win.dispatchEvent === 'function' && typeof win.CustomEvent === 'function') {
      win.dispatchEvent(new win.CustomEvent('list-settings-changed', { detail: { key, value } }));
    }
  }

  return {
    name: 'desktop',
    isDesktop: bridge() !== null,
    invoke,
    desktop: { invoke },
    request,
    cache: {
      tag: () => invoke('list_cache_tag'),
      read: () => invoke('list_cache_read'),
      write: (text, tag) => invoke('list_cache_write', { text, tag }),
      clear: () => invoke('list_cache_clear'),
    },
    signedIn: () => invoke('account_signed_in'),
    now: () => (win.Date && typeof win.Date.now === 'function' ? win.Date.now() : Date.now()),
    schedule: (fn, delay) => win.setTimeout(fn, delay),
    cancelSchedule: (timer) => win.clearTimeout(timer),
    notify(title, body) {
      const cleanTitle = cutText(title, 200).replace(/[\u0000-\u001F\u007F]/g, ' ');
      const cleanBody = cutText(body, 2000).replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g, ' ');
      return invoke('list_notify', { title: cleanTitle, body: cleanBody });
    },
    async whoAmI() {
      return unwrapReply(await invoke('account_whoami'), 'GET');
    },
    async signIn() {
      const account = win.Account;
      if (!account || typeof account.signIn !== 'function') throw new Error(NO_SIGN_IN);
      return account.signIn('list', 'List');
    },
    async signOut() {
      const account = win.Account;
      if (account && typeof account.signOut === 'function') return account.signOut();
      return invoke('account_sign_out');
    },
    getSetting,
    setSetting,
    async readSettings() {
      const values = await Promise.all(PAGE_SETTINGS.map((key) => getSetting(key)));
      return Object.fromEntries(PAGE_SETTINGS.map((key, i) => [key, values[i]]));
    },
    async writeSettings(values) {
      for (const [key, value] of Object.entries(values ?? {})) await setSetting(key, value);
    },
    openExternal(url) {
      const parsed = new URL(String(url));
      if (parsed.protocol !== 'https:') throw new Error(HTTPS_ONLY);
      return invoke('open_in_browser', { url: parsed.href });
    },
    copyText(text) {
      const clipboard = win.navigator && win.navigator.clipboard;
      if (!clipboard || typeof clipboard.writeText !== 'function') {
        return Promise.reject(new Error(NO_CLIPBOARD));
      }
      return Promise.resolve(clipboard.writeText(text)).then(() => undefined);
    },
    // Null only when the pick was cancelled: an upload the service took without
    // answering a body gives true, so that it is not mistaken for a cancel.
    async uploadAttachment(todoId) {
      const reply = await invoke('list_attachment_upload', { todoId });
      if (reply === null) return null;
      const body = unwrapReply(reply, 'POST');
      return body === null ? true : body;
    },
    downloadAttachment(attachment) {
      const name = attachment && attachment.name ? attachment.name : 'file';
      return invoke('list_attachment_download', { attachmentId: attachment ? attachment.id : undefined, name });
    },
    onOnline: (handler) => listen(win, 'online', handler),
    isHidden: () => Boolean(win.document && win.document.hidden),
    onSettings: (handler) => listen(win, 'list-settings-changed', (event) => handler(event.detail)),
    onVisible(handler) {
      const doc = win.document;
      if (!doc) return () => {};
      return listen(doc, 'visibilitychange', () => {
        if (!doc.hidden) handler();
      });
    },
  };
}
