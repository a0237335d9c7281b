// The application menu on its own: markup, enabling rules on opening,
// choosing, outside presses, Escape and clean-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { commands, mountMenu } from '../../frontend/app-menu.js';

function setUp(enabled) {
  const { window: win } = new JSDOM('<!doctype html><body><div id="host"></div><button id="outside">x</button></body>');
  const doc = win.document;
  const host = doc.getElementById('host');
  const ran = [];
  const cleanup = mountMenu(doc, host, (id) => ran.push(id), enabled);
  const menu = host.querySelector('details.app-menu');
  const button = (id) => menu.querySelector(`button[data-command="${id}"]`);
  const pointer = (target) => target.dispatchEvent(new win.MouseEvent('pointerdown', { bubbles: true }));
  return { win, doc, host, ran, cleanup, menu, button, pointer };
}

test('the menu lists the nine commands in order with their shortcut texts', () => {
  const { menu } = setUp();
  const summary = menu.querySelector('summary');
  assert.equal(summary.textContent, 'Menu');
  assert.equal(summary.getAttribute('aria-label'), 'Corvane menu');
  const buttons = [...menu.querySelectorAll('.menu-items > button')];
  assert.deepEqual(buttons.map((b) => [b.type, b.getAttribute('data-command'), b.querySelector('span').textContent, b.querySelector('kbd')?.textContent ?? null]), [
    ['button', 'new-todo', 'New task', 'N'],
    ['button', 'new-category', 'New group', 'Shift+N'],
    ['button', 'search', 'Search tasks', 'Ctrl+K'],
    ['button', 'refresh', 'Refresh', 'Ctrl+R'],
    ['button', 'invitations', 'Invitations', null],
    ['button', 'settings', 'Settings', 'Ctrl+,'],
    ['button', 'shortcuts', 'Keyboard shortcuts', '?'],
    ['button', 'about', 'About Corvane', null],
    ['button', 'sign-out', 'Sign out', null],
  ]);
  assert.deepEqual(commands.map((c) => c.id), buttons.map((b) => b.getAttribute('data-command')));
});

test('each opening asks the enabling rule again', () => {
  let signedIn = true;
  const { menu, button } = setUp((id) => id !== 'sign-out' || signedIn);
  menu.querySelector('summary').click();
  assert.equal(menu.open, true);
  assert.equal(button('sign-out').disabled, false);
  menu.querySelector('summary').click();
  assert.equal(menu.open, false);
  signedIn = false;
  menu.querySelector('summary').click();
  assert.equal(button('sign-out').disabled, true);
  assert.equal(button('about').disabled, false);
});

test('choosing closes the menu and runs the command; a disabled one runs nothing', () => {
  const { menu, button, ran } = setUp((id) => id !== 'new-todo');
  menu.open = true;
  button('new-todo').querySelector('span').click();
  assert.deepEqual(ran, []);
  button('refresh').querySelector('kbd').click();
  assert.deepEqual(ran, ['refresh']);
  assert.equal(menu.open, false);
});

test('a press outside closes the menu, one inside does not; Escape closes and focuses the summary', () => {
  const { doc, menu, button, pointer } = setUp();
  menu.open = true;
  pointer(button('about'));
  assert.equal(menu.open, true);
  pointer(doc.getElementById('outside'));
  assert.equal(menu.open, false);

  menu.open = true;
  button('settings').focus();
  const escape = new doc.defaultView.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  button('settings').dispatchEvent(escape);
  assert.equal(menu.open, false);
  assert.equal(escape.defaultPrevented, true);
  assert.equal(doc.activeElement, menu.querySelector('summary'));
});

test('clean-up removes the menu and its document listener', () => {
  const { doc, host, menu, cleanup, pointer } = setUp();
  cleanup();
  assert.equal(host.children.length, 0);
  menu.open = true;
  pointer(doc.getElementById('outside'));
  assert.equal(menu.open, true);
});
