// A jsdom page for the dialog tests, with the parts of modal dialogs that
// jsdom 26 lacks (showModal, close, the cancel step of Escape), and helpers
// that act on dialogs the way a person would.
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { createStore } from '../../../frontend/store.js';
import { createFakePlatform } from './fakes.js';

// jsdom 26 knows <dialog> and its `open` attribute but has neither showModal
// nor close. These follow the browser: showModal opens, close removes `open`
// and fires `close` as a later task.
function polyfillDialog(window) {
  const proto = window.HTMLDialogElement.prototype;
  if (typeof proto.showModal !== 'function') {
    proto.showModal = function showModal() {
      if (this.open) throw new window.DOMException('The dialog is already open.', 'InvalidStateError');
      if (!this.isConnected) throw new window.DOMException('The dialog is not connected.', 'InvalidStateError');
      this.setAttribute('open', '');
    };
  }
  if (typeof proto.close !== 'function') {
    proto.close = function close(returnValue) {
      if (!this.open) return;
      this.removeAttribute('open');
      if (returnValue !== undefined) this.returnValue = String(returnValue);
      window.setTimeout(() => this.dispatchEvent(new window.Event('close')), 0);
    };
  }
}

export function installDom() {
  const dom = new JSDOM('<!doctype html><html lang="en-GB"><body></body></html>');
  const { window } = dom;
  polyfillDialog(window);
  globalThis.document = window.document;
  return window;
}

export const flush = () => new Promise((resolve) => setImmediate(resolve));

export async function waitFor(condition, what = 'condition') {
  for (let round = 0; round < 200; round += 1) {
    if (condition()) return;
    await flush();
  }
  throw new Error(`Timed out waiting for ${what}`);
}

// The value a dialog's result settles with; fails instead of hanging when the
// dialog never closes.
export async function settled(promise, what = 'the dialog to close') {
  let done = false;
  let value;
  promise.then((result) => { done = true; value = result; });
  await waitFor(() => done, what);
  return value;
}

// Lets the dialog's running task end (its busy mark goes).
export async function idle(dialog) {
  await flush();
  await waitFor(() => !dialog.isConnected || !dialog.hasAttribute('aria-busy'), 'the dialog to be idle');
}

const openDialogs = () => [...document.querySelectorAll('dialog[open]')];
export const topDialog = () => openDialogs().at(-1) || null;
export const dialogCount = () => openDialogs().length;

// Escape as the browser handles it: the key goes to the focused element; when
// nobody stops its default, the topmost modal dialog gets `cancel` and then
// closes unless that is stopped too.
export function pressEscape(target = document.activeElement || document.body) {
  const window = document.defaultView;
  const key = new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  if (!target.dispatchEvent(key)) return;
  const dialog = topDialog();
  if (!dialog) return;
  if (dialog.dispatchEvent(new window.Event('cancel', { cancelable: true }))) dialog.close();
}

export function buttonNamed(scope, label) {
  return [...scope.querySelectorAll('button')].find((node) => node.textContent === label) || null;
}

export function buttonLabels(scope) {
  return [...scope.querySelectorAll('button')].map((node) => node.textContent);
}

export function click(scope, label) {
  const node = buttonNamed(scope, label);
  if (!node) throw new Error(`No button "${label}"`);
  node.click();
  return node;
}

// The control that a label names (a check box sits inside its own label).
export function control(scope, label) {
  const caption = [...scope.querySelectorAll('label')].find((node) => node.textContent === label);
  if (!caption) throw new Error(`No field "${label}"`);
  return caption.htmlFor ? document.getElementById(caption.htmlFor) : caption.querySelector('input');
}

// Sets a value as typing would, with the events a person's edit raises.
export function enter(scope, label, value) {
  const node = typeof label === 'string' ? control(scope, label) : label;
  const window = document.defaultView;
  if (node.type === 'checkbox') node.checked = Boolean(value);
  else node.value = value;
  node.dispatchEvent(new window.Event('input', { bubbles: true }));
  node.dispatchEvent(new window.Event('change', { bubbles: true }));
  return node;
}

// Answers the confirmation question that a dialog is asking, checking its detail when given.
export async function answer(label, detail) {
  await waitFor(() => document.querySelector('dialog.list-confirm[open]'), 'a question');
  const question = document.querySelector('dialog.list-confirm[open]');
  if (detail !== undefined) assert.equal(question.querySelector('p').textContent, detail);
  click(question, label);
}

export function message(dialog) {
  const line = dialog.querySelector('.list-dialog-message');
  return { text: line.textContent, error: line.classList.contains('is-error'), hidden: line.hidden };
}

export const optionLabels = (select) => [...select.options].map((option) => option.textContent);
export const optionValues = (select) => [...select.options].map((option) => option.value);

// A real task store over the fake List service, loaded, with its change calls
// recorded in `saves`.
export async function loadedStore(service = {}, options = {}) {
  const fake = createFakePlatform({ ...options, service });
  const store = createStore(fake.platform);
  if (!(await store.load())) throw new Error(`The store did not load: ${store.state.error}`);
  fake.calls.length = 0;
  const saves = [];
  for (const name of ['saveTodo', 'deleteTodo', 'saveCategory', 'deleteCategory']) {
    const original = store[name];
    store[name] = (...args) => {
      saves.push([name, ...args]);
      return original(...args);
    };
  }
  return { fake, store, saves };
}

// Requests other than reads: what a dialog actually changed.
export const changes = (fake) => fake.calls.filter((call) => call.method !== 'GET');
