// Fakes for the page tests: a manual clock with timers, a fake platform object
// backed by a small in-memory List service, and a fake desktop window.
import { apiError } from '../../../frontend/platform.js';

// Lets every promise chain that does not wait for a timer run to its end.
export const flush = () => new Promise((resolve) => setImmediate(resolve));

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => { resolve = ok; reject = fail; });
  return { promise, resolve, reject };
}

export function createClock(start = Date.parse('2024-03-09T12:00:00Z')) {
  let time = start;
  let sequence = 0;
  const timers = new Map();
  return {
    now: () => time,
    set(value) { time = value; },
    schedule(fn, delay) {
      sequence += 1;
      timers.set(sequence, { at: time + Math.max(0, Number(delay) || 0), delay, fn });
      return sequence;
    },
    cancel(id) { timers.delete(id); },
    get timers() { return [...timers.values()]; },
    // Moves the clock forward, firing due timers in time order and letting
    // the work they start settle before the next one fires.
    async advance(ms) {
      const target = time + ms;
      for (;;) {
        await flush();
        let next = null;
        for (const [id, timer] of timers) {
          if (timer.at <= target && (!next || timer.at < next[1].at)) next = [id, timer];
        }
        if (!next) break;
        timers.delete(next[0]);
        time = next[1].at;
        next[1].fn();
      }
      time = target;
      await flush();
    },
  };
}

const TAG_A = 'a'.repeat(64);

function matcher(spec) {
  if (typeof spec === 'function') return spec;
  const [method, prefix] = spec.split(' ');
  return (m, path) => m === method && path.startsWith(prefix);
}

export function createFakePlatform(options = {}) {
  const clock = options.clock || createClock();
  const service = {
    user: { id: 7, name: 'Ann', week_starts_on: 0 },
    todos: [],
    categories: [],
    invitations: [],
    events: [],
    ...options.service,
  };
  const fake = {
    clock,
    service,
    calls: [],
    tag: options.tag === undefined ? TAG_A : options.tag,
    cacheText: options.cacheText ?? null,
    cacheWrites: [],
    cacheClears: 0,
    cacheLog: [],
    notices: [],
    settings: { 'ui.list.notifications': false, ...options.settings },
    signedIn: options.signedIn ?? true,
    hidden: false,
    handlers: { online: new Set(), visible: new Set(), settings: new Set() },
    answers: [],
    holds: [],
    nextId: 1000,
  };

  // A later answer wins over an earlier one and over the built-in service.
  fake.answer = (spec, fn) => { fake.answers.unshift({ match: matcher(spec), fn }); };
  // Holds the next matching request until released.
  fake.hold = (spec) => {
    const hold = { match: matcher(spec), entered: deferred(), gate: deferred() };
    fake.holds.push(hold);
    return {
      entered: hold.entered.promise,
      release: () => hold.gate.resolve(),
    };
  };
  fake.requests = (prefix = '') => fake.calls.filter((call) => `${call.method} ${call.path}`.startsWith(prefix));
  fake.emit = (kind, value) => { for (const handler of [...fake.handlers[kind]]) handler(value); };

  function builtIn(method, path, body) {
    const id = (collection) => decodeURIComponent(path.slice(collection.length + 1, -1));
    if (method === 'GET') {
      if (path === 'auth/me/') return service.user;
      if (path.startsWith('todos/')) return service.todos;
      if (path.startsWith('categories/')) return service.categories;
      if (path.startsWith('invitations/')) return service.invitations;
      if (path.startsWith('calendar-events/')) return service.events;
    }
    for (const collection of ['todos', 'categories']) {
      if (method === 'POST' && path === `${collection}/`) {
        const record = { access: 'owner', ...body, id: fake.nextId++ };
        service[collection] = [...service[collection], record];
        return record;
      }
      if (!path.startsWith(`${collection}/`)) continue;
      const recordId = id(collection);
      const held = service[collection].find((record) => String(record.id) === recordId);
      if (!held) throw apiError(404, null, method);
      if (method === 'PATCH') {
        const record = { ...held, ...body };
        service[collection] = service[collection].map((r) => (r === held ? record : r));
        return record;
      }
      if (method === 'DELETE') {
        service[collection] = service[collection].filter((r) => r !== held);
        return null;
      }
    }
    if (method !== 'GET') return null;
    throw apiError(404, null, method);
  }

  const platform = {
    async request(method, path, body = null) {
      fake.calls.push({ method, path, body });
      const hold = fake.holds.find((h) => h.match(method, path));
      if (hold) {
        fake.holds.splice(fake.holds.indexOf(hold), 1);
        hold.entered.resolve();
        await hold.gate.promise;
      }
      const answer = fake.answers.find((a) => a.match(method, path));
      if (answer) return answer.fn(method, path, body);
      return builtIn(method, path, body);
    },
    cache: {
      tag: async () => fake.tag,
      read: async () => fake.cacheText,
      write: async (text, tag) => {
        fake.cacheLog.push('write');
        fake.cacheWrites.push({ text, tag });
        fake.cacheText = text;
        return null;
      },
      clear: async () => {
        fake.cacheLog.push('clear');
        fake.cacheClears += 1;
        fake.cacheText = null;
        return null;
      },
    },
    signedIn: async () => fake.signedIn,
    now: () => clock.now(),
    schedule: (fn, delay) => clock.schedule(fn, delay),
    cancelSchedule: (timer) => clock.cancel(timer),
    isHidden: () => fake.hidden,
    notify: async (title, body) => {
      fake.notices.push({ title, body, at: clock.now() });
      return null;
    },
    getSetting: async (key) => (key in fake.settings ? fake.settings[key] : null),
    signIn: async () => {
      fake.signedIn = true;
      return { username: 'ann' };
    },
    signOut: async () => {
      fake.cacheLog.push('signOut');
      fake.signedIn = false;
      return null;
    },
    onOnline: (handler) => subscribe('online', handler),
    onVisible: (handler) => subscribe('visible', handler),
    onSettings: (handler) => subscribe('settings', handler),
  };

  function subscribe(kind, handler) {
    fake.handlers[kind].add(handler);
    return () => fake.handlers[kind].delete(handler);
  }

  fake.platform = platform;
  return fake;
}

// Node has a global CustomEvent from version 19 on; before that the fake window brings one of
// the browser's shape.
const PageCustomEvent = globalThis.CustomEvent ?? class CustomEvent extends Event {
  #detail;
  constructor(type, options = {}) {
    super(type, options);
    this.#detail = options.detail ?? null;
  }
  get detail() {
    return this.#detail;
  }
};

// A window object for the bridge: events through EventTarget, commands
// answered by `commands[name](args)` and recorded in `invocations`.
export function createFakeWindow({ commands = {}, desktop = true, document, account, clipboard } = {}) {
  const win = new EventTarget();
  win.CustomEvent = PageCustomEvent;
  win.setTimeout = (fn, delay) => ({ fn, delay });
  win.clearTimeout = () => {};
  win.invocations = [];
  if (desktop) {
    win.__DESKTOP__ = {
      invoke(command, args) {
        win.invocations.push({ command, args });
        const handler = commands[command];
        if (!handler) return Promise.reject(`Command ${command} not found`);
        try {
          return Promise.resolve(handler(args));
        } catch (failure) {
          return Promise.reject(failure);
        }
      },
    };
  }
  if (document) win.document = document;
  if (account) win.Account = account;
  if (clipboard) win.navigator = { clipboard };
  return win;
}
