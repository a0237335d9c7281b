// Loads the page account client the way the web view does, as a classic
// script in a window of its own, with a scripted desktop bridge.
import vm from 'node:vm';
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';

const SCRIPT_URL = new URL('../../../frontend/shell/account.js', import.meta.url);
const SOURCE = readFileSync(SCRIPT_URL, 'utf8');

export const NOW = Date.parse('2024-03-09T12:00:00Z');
export const LINUX = { userAgentData: { platform: 'Linux' }, platform: 'Linux x86_64' };

// A command answer that fails the way native commands do: with the plain text.
export const fails = (failure) => () => Promise.reject(failure);

// A fake `__DESKTOP__`: records every invocation and answers from `commands`
// (a value, or a function of the arguments and the desktop). The settings
// commands are backed by `settings` unless `commands` replaces them.
export function createDesktop({ settings = {}, commands = {} } = {}) {
  const desktop = {
    calls: [],
    settings: { ...settings },
    get names() { return desktop.calls.map((call) => call.command); },
    argsOf(command) {
      const call = desktop.calls.find((entry) => entry.command === command);
      return call ? call.args : undefined;
    },
    invoke(command, sent) {
      // The real bridge carries the arguments as JSON.
      const args = JSON.parse(JSON.stringify(sent));
      desktop.calls.push({ command, args });
      const answer = Object.prototype.hasOwnProperty.call(handlers, command)
        ? handlers[command]
        : fails(`Command ${command} not scripted`);
      return Promise.resolve(typeof answer === 'function' ? answer(args, desktop) : answer);
    },
  };
  const handlers = {
    get_setting: ({ key }) => (key in desktop.settings ? desktop.settings[key] : null),
    set_setting: ({ key, value }) => {
      if (value === null) delete desktop.settings[key];
      else desktop.settings[key] = value;
      return null;
    },
    ...commands,
  };
  return desktop;
}

// The query of the address the client asked the desktop to open, as ordered pairs.
export function openedParams(desktop) {
  const { url } = desktop.argsOf('open_in_browser');
  return [...new URL(url).searchParams];
}

// An `await_sign_in` answer built from the state that the client sent out.
export const callbackFrom = (make) => (args, desktop) => {
  const state = new URL(desktop.argsOf('open_in_browser').url).searchParams.get('state');
  return make(state);
};

// Runs the script in a fresh window. `desktop: null` leaves the bridge out;
// `navigator: null` gives a window without one; `crypto` replaces the web
// crypto object; the window's clock stands at NOW.
export function loadAccount({ desktop, navigator = LINUX, crypto = webcrypto } = {}) {
  const window = { crypto, navigator };
  if (desktop) window.__DESKTOP__ = desktop;
  const context = vm.createContext(window);
  vm.runInContext(`Date.now = () => ${NOW};`, context);
  new vm.Script(SOURCE, { filename: SCRIPT_URL.pathname }).runInContext(context);
  // The window's own Error, to tell the client's failures from command texts.
  return { Account: context.Account, window: context, WindowError: vm.runInContext('Error', context) };
}

// Objects made inside the window have that window's prototypes; compare them
// as the plain data they carry.
export const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// The rejection value of a promise that is expected to fail.
export async function failureOf(promise) {
  try {
    await promise;
  } catch (failure) {
    return failure;
  }
  throw new Error('expected a failure, but it succeeded');
}
