// Workspace actions: clicks, toolbar, keyboard, drag and drop, the menu and
// the small dialogs, against a recording store and recording dialogs.
import {
  USER, bootWorkspace, click, createFakeStore, flush, laidOut, openDialog, press, todo, type,
} from './support/workspace-env.js';
import { dialogCalls, nextResult } from './support/fake-views.js';
import { createDialog } from '../../frontend/dialogs/frame.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const DRAG_TYPE = 'application/x-corvane-todo';
const group = (id, name, fields = {}) => ({ id, name, color: '#14b8a6', parent: null, access: 'owner', ...fields });
const opened = (name) => dialogCalls.filter((call) => call.name === name);

function held() {
  let release;
  let reject;
  const promise = new Promise((resolve, fail) => { release = resolve; reject = fail; });
  return { promise, release, reject };
}

function dragEvent(win, type, { clientY = 0, data = {}, types = Object.keys(data) } = {}) {
  const event = new win.MouseEvent(type, { bubbles: true, cancelable: true, clientY });
  const transfer = {
    types,
    data: { ...data },
    setData(kind, value) { this.data[kind] = value; this.types = Object.keys(this.data); },
    getData(kind) { return this.data[kind] ?? ''; },
  };
  Object.defineProperty(event, 'dataTransfer', { value: transfer });
  return event;
}

test('keyboard: N types in a field, opens the task editor elsewhere; Shift+N the group editor', async () => {
  const { $, doc, store } = await bootWorkspace();
  const typing = press($('#task-search'), 'n');
  assert.equal(typing.defaultPrevented, false);
  assert.equal(dialogCalls.length, 0);

  const plain = press(doc.body, 'n');
  assert.equal(plain.defaultPrevented, true);
  assert.equal(opened('showTodoEditor').length, 1);
  assert.deepEqual(opened('showTodoEditor')[0].args, [store]);

  press(doc.body, 'N', { shiftKey: true });
  assert.deepEqual(opened('showCategoryEditor')[0].args, [store]);

  press(doc.body, 'n', { ctrlKey: true });
  press(doc.body, 'n', { altKey: true });
  assert.equal(opened('showTodoEditor').length, 1);
});

test('keyboard: N, ? and / and T act from a task\'s check box as from its button; fields that take text keep them', async (t) => {
  // In the day view an undated task is a row of the panel beside the day.
  const { $, doc, win } = await bootWorkspace({
    state: { todos: [todo({ id: 7, title: 'Buy milk' })] }, page: { storage: { 'list.view': 'day' } },
  });
  // What each key does, as the page shows it, undone for the next press.
  const did = {
    n: (editors) => opened('showTodoEditor').length > editors,
    '?': () => {
      const dialog = openDialog(doc);
      if (dialog) dialog.close();
      return Boolean(dialog);
    },
    '/': async () => {
      // A text field outside the workspace takes the focus at once; the panel opens after it.
      const taken = !doc.getElementById('root').contains(doc.activeElement);
      await laidOut(win);
      await laidOut(win);
      const tools = $('details.view-tools');
      const open = tools.open;
      tools.open = false;
      return taken && open;
    },
    t: () => $('#calendar-date').value === '2024-03-13',
  };
  const targets = [
    ['a task\'s check box', '.undated-panel .task-check', true],
    ['a task\'s button', '.undated-panel .task-main', true],
    ['the search field', '#task-search', false],
    ['the new task\'s title', '#quick-title', false],
    ['the date field', '#calendar-date', false],
    ['the sort choice', '#sort-filter', false],
  ];
  for (const [what, selector, acts] of targets) {
    await t.test(what, async () => {
      for (const key of Object.keys(did)) {
        click($('[data-action="next-date"]'));
        const target = $(selector);
        target.focus();
        const editors = opened('showTodoEditor').length;
        const event = press(target, key);
        assert.deepEqual([await did[key](editors), event.defaultPrevented], [acts, acts], key);
      }
    });
  }
});

test('keyboard: Tab from the page\'s last control goes round to its first, Shift+Tab from its first to its last', async () => {
  const { $, doc, store } = await bootWorkspace();
  // (Nothing is laid out here, so the narrow layout's controls count as shown: the drawer's
  // button first, the floating New task button last.)
  const tab = (from, shiftKey = false) => {
    from.focus();
    // WebKitGTK names the key of Shift+Tab "Unidentified".
    const event = press(from, shiftKey ? 'Unidentified' : 'Tab', { code: 'Tab', shiftKey });
    return [event.defaultPrevented, doc.activeElement];
  };
  const first = $('.mobile-menu-button');
  const last = $('.floating-new-task');
  assert.deepEqual(tab(last), [true, first]);
  assert.deepEqual(tab(first, true), [true, last]);
  // Between the two, the browser moves the focus.
  assert.deepEqual(tab(first), [false, first]);
  assert.deepEqual(tab(last, true), [false, last]);
  const footer = $('[data-action="shortcuts"]');
  assert.deepEqual(tab(footer), [false, footer]);
  // A disabled control is no stop: off line the floating button is disabled, and Tab goes round
  // from the footer's button.
  store.update({ offline: true });
  assert.deepEqual(tab($('[data-action="shortcuts"]')), [true, $('.mobile-menu-button')]);
  // With a dialog open Tab goes round within the dialog on top (the shortcuts' list is one stop);
  // a lone control keeps the focus.
  press(doc.body, '?');
  const shortcuts = openDialog(doc);
  const close = shortcuts.querySelector('button');
  const list = shortcuts.querySelector('dt');
  assert.deepEqual(tab(list), [true, close]);
  assert.deepEqual(tab(close, true), [true, list]);
  const lone = doc.createElement('dialog');
  lone.innerHTML = '<button>Only</button>';
  doc.body.append(lone);
  lone.showModal();
  assert.deepEqual(tab(lone.firstChild), [true, lone.firstChild]);
  assert.deepEqual(tab(lone.firstChild, true), [true, lone.firstChild]);
  lone.close();
  // From the dialog element itself (where the focus rests once the control that had it was
  // disabled as the dialog's task began), the one control still enabled takes it, either way.
  const held = doc.createElement('dialog');
  held.innerHTML = '<button disabled>Save</button><button>Close</button><button disabled>Cancel</button>';
  held.tabIndex = -1;
  doc.body.append(held);
  held.showModal();
  const enabled = held.querySelectorAll('button')[1];
  assert.deepEqual(tab(held), [true, enabled]);
  assert.deepEqual(tab(held, true), [true, enabled]);
  // With none enabled at all, the focus stays on the dialog rather than going behind it.
  enabled.disabled = true;
  assert.deepEqual(tab(held), [true, held]);
  assert.deepEqual(tab(held, true), [true, held]);
  held.close();
  const over = doc.createElement('dialog');
  over.innerHTML = '<button>One</button><input aria-label="Two"><button disabled>Three</button>';
  doc.body.append(over);
  over.showModal();
  const [one, two] = over.querySelectorAll('button, input');
  assert.deepEqual(tab(two), [true, one]);
  assert.deepEqual(tab(one, true), [true, two]);
  assert.deepEqual(tab(one), [false, one]);
  over.close();
  assert.deepEqual(tab(list), [true, close]);
  shortcuts.close();
});

test('keyboard: Tab goes round the dialog on top, though a dialog keeps its keys from the page', async () => {
  const { $, doc } = await bootWorkspace({ state: { todos: [todo({ id: 7, title: 'Buy milk' })] } });
  const tab = (from, shiftKey = false) => {
    from.focus();
    const event = press(from, shiftKey ? 'Unidentified' : 'Tab', { code: 'Tab', shiftKey });
    return [event.defaultPrevented, doc.activeElement];
  };
  const named = (scope, name) => [...scope.querySelectorAll('button, input')]
    .find((node) => (node.getAttribute('aria-label') ?? node.textContent) === name);
  // A dialog of the frame the editors and Sharing are built on: Close, its field, Cancel, its own.
  const editor = createDialog('New group', '');
  const field = doc.createElement('input');
  field.setAttribute('aria-label', 'Name');
  editor.body.append(field);
  editor.submit('Create group', () => {});
  const close = named(editor.element, 'Close');
  const create = named(editor.element, 'Create group');
  assert.deepEqual(tab(create), [true, close]);
  assert.deepEqual(tab(close, true), [true, create]);
  assert.deepEqual(tab(field), [false, field], 'within the dialog the browser moves the focus');
  // From the dialog element itself (where the focus rests once a control that had it was
  // disabled) Shift+Tab would leave the dialog too.
  editor.element.tabIndex = -1;
  assert.deepEqual(tab(editor.element, true), [true, create]);
  // A question over it: Tab keeps to the question's two buttons, never into the dialog below.
  editor.dirty = true;
  press(field, 'Escape');
  const question = [...doc.querySelectorAll('dialog[open]')].at(-1);
  assert.ok(question.textContent.includes('Discard unsaved changes?'));
  const keep = named(question, 'Cancel');
  const discard = named(question, 'Discard changes');
  assert.deepEqual(tab(discard), [true, keep]);
  assert.deepEqual(tab(keep, true), [true, discard]);
  click(keep);
  await flush();
  assert.deepEqual(tab(create), [true, close]);
  editor.close();
  // The workspace's own question (Delete task…) keeps its keys from the page too.
  $('details.task-more').open = true;
  $('[data-action="delete-todo"]').focus();
  click($('[data-action="delete-todo"]'));
  const asked = openDialog(doc);
  assert.deepEqual(tab(named(asked, 'Delete'), false), [true, named(asked, 'Cancel')]);
  click(named(asked, 'Cancel'));
  await flush();
});

test('keyboard: Escape in a task\'s open menu closes it and leaves the focus on its button', async () => {
  const { $, doc } = await bootWorkspace({ state: { todos: [todo({ id: 7, title: 'Buy milk' })] } });
  const menu = () => $('details.task-more');
  const button = () => menu().querySelector('summary');
  for (const from of ['[data-action="share-todo"]', 'summary']) {
    menu().open = true;
    const target = menu().querySelector(from);
    target.focus();
    const event = press(target, 'Escape');
    assert.deepEqual([event.defaultPrevented, menu().open, doc.activeElement], [true, false, button()], from);
    assert.equal(button().getAttribute('aria-label'), 'Actions for Buy milk');
  }
  // Elsewhere Escape is not the workspace's.
  $('.task-main').focus();
  assert.equal(press($('.task-main'), 'Escape').defaultPrevented, false);
  assert.equal(doc.activeElement, $('.task-main'));
});

test('a small dialog closing gives the focus back where the browser cannot: to its menu, to its opener\'s successor', async (t) => {
  const cases = [
    ['Keyboard shortcuts chosen in the menu', 'shortcuts'],
    ['About chosen in the menu', 'about'],
  ].map(([name, command]) => ({
    name,
    open: ({ $ }) => {
      $('.app-menu').open = true;
      const item = $(`[data-command="${command}"]`);
      item.focus();
      click(item);
    },
    focus: ($) => $('.app-menu > summary'),
  }));
  cases.push({
    name: 'Keyboard shortcuts by ? from a task renamed while it was open',
    open: ({ $ }) => {
      $('.task-main').focus();
      press($('.task-main'), '?');
    },
    meanwhile: ({ store }) => store.update({ todos: [todo({ id: 7, title: 'Buy oat milk' })] }),
    focus: ($) => $('.task-main'),
  });
  for (const c of cases) {
    await t.test(c.name, async () => {
      const workspace = await bootWorkspace({ state: { todos: [todo({ id: 7, title: 'Buy milk' })] } });
      const { $, doc } = workspace;
      c.open(workspace);
      await flush();
      const dialog = openDialog(doc);
      // As in the browser, the dialog has the focus while it is open; closing, it takes its
      // focused button away with it.
      dialog.querySelector('button').focus();
      if (c.meanwhile) c.meanwhile(workspace);
      dialog.close();
      assert.equal(dialog.isConnected, false);
      assert.equal(doc.activeElement, c.focus($));
    });
  }
});

test('a dialog opened from a task\'s menu gives the focus back to that menu\'s button when the task changed meanwhile', async () => {
  const shared = todo({ id: 7, title: 'Buy milk', is_shared: true });
  const { $, doc, store } = await bootWorkspace({ state: { todos: [shared] } });
  const sharing = held();
  nextResult.showSharing = sharing.promise;
  $('details.task-more').open = true;
  const item = $('[data-action="share-todo"]');
  item.focus();
  click(item);
  assert.equal(opened('showSharing').length, 1);
  // The dialog (a stand-in here) has the focus while it is open.
  const dialog = doc.createElement('dialog');
  dialog.innerHTML = '<button type="button">Close</button>';
  doc.body.append(dialog);
  dialog.showModal();
  dialog.querySelector('button').focus();
  // The last person's access removed in the dialog: the task is no longer shared, and its row's
  // menu closes. The browser cannot give the focus back to the hidden item.
  store.update({ todos: [{ ...shared, is_shared: false }] });
  assert.equal($('details.task-more').open, false);
  dialog.close();
  dialog.remove();
  sharing.release(null);
  await flush();
  assert.equal(doc.activeElement, $('details.task-more > summary'));
  assert.equal(doc.activeElement.getAttribute('aria-label'), 'Actions for Buy milk');
});

test('keyboard: Alt with 1 to 5 chooses a view, also while typing', async () => {
  const { $, doc, win } = await bootWorkspace();
  const pressedView = () => $('.view-tabs [aria-pressed="true"]').getAttribute('data-view');
  type($('#quick-title'), 'half a title');
  const event = press($('#quick-title'), '3', { altKey: true });
  assert.equal(event.defaultPrevented, true);
  assert.equal(pressedView(), 'day');
  assert.equal(win.localStorage.getItem('list.view'), 'day');
  // The view's choice closes the search panel around the field: the new view's heading takes the
  // focus, and says which view it is.
  assert.equal(doc.activeElement, $('.view-content .view-heading'));
  assert.equal(doc.activeElement.getAttribute('aria-label'), 'Day view');
  press(doc.body, '¡', { altKey: true, code: 'Digit5' });
  assert.equal(pressedView(), 'focus');
  press(doc.body, '2', { altKey: true, ctrlKey: true });
  assert.equal(pressedView(), 'focus');
});

test('keyboard: the stand-in that takes the focus at Ctrl+K stays, out of the way of Tab, until its focus had the time to be said', async () => {
  const { $, doc, win } = await bootWorkspace({ leavePause: 60 });
  press($('#quick-title'), 'k', { ctrlKey: true });
  const stand = doc.activeElement;
  assert.ok(stand.classList.contains('search-stand-in'));
  await laidOut(win);
  await laidOut(win);
  await laidOut(win);
  assert.equal(doc.activeElement, $('#task-search'));
  assert.equal(stand.isConnected, true, 'still there for a screen reader saying it');
  assert.equal(stand.tabIndex, -1);
  await new Promise((resolve) => { win.setTimeout(resolve, 80); });
  assert.equal(stand.isConnected, false);
});

test('keyboard: Ctrl or Command with R refreshes instead of reloading; K and / open search; ? the shortcuts', async () => {
  const {
    $, doc, store, win,
  } = await bootWorkspace();
  for (const init of [{ ctrlKey: true }, { metaKey: true }]) {
    const event = press($('#quick-title'), 'R', init);
    assert.equal(event.defaultPrevented, true);
    await flush();
  }
  assert.equal(store.callsOf('refresh').length, 2);

  press($('#quick-title'), 'k', { ctrlKey: true });
  // A text field has the focus at once, so that a screen reader lets the letters through; named
  // as the search field, and outside the workspace that a redraw changes.
  const stand = doc.activeElement;
  assert.equal([stand.tagName, stand.type, stand.getAttribute('aria-label')].join(' '), 'INPUT search Search tasks');
  assert.equal(doc.getElementById('root').contains(stand), false);
  // The search field itself takes the focus once the panel is laid out (a screen reader would
  // not be told of it otherwise). A letter that is a shortcut elsewhere is a letter here, and what
  // is typed meanwhile goes there with the focus.
  assert.notEqual(doc.activeElement, $('#task-search'));
  for (const key of ['n', 't']) assert.equal(press(stand, key).defaultPrevented, false, key);
  assert.equal(opened('showTodoEditor').length, 0);
  type(stand, 'nt');
  await laidOut(win);
  assert.equal($('details.view-tools').open, true, 'the panel opens a frame after the stand-in took the focus');
  await laidOut(win);
  assert.equal(doc.activeElement, $('#task-search'));
  assert.equal($('#task-search').value, 'nt');
  assert.equal(store.callsOf('setFilter').at(-1).args[0].query, 'nt');
  await laidOut(win);
  assert.equal(stand.isConnected, false);
  type($('#task-search'), '');
  // With the panel open, at once.
  doc.activeElement.blur();
  press(doc.body, 'k', { ctrlKey: true });
  assert.equal(doc.activeElement, $('#task-search'));

  $('details.view-tools').open = false;
  doc.activeElement.blur();
  press(doc.body, '/');
  await laidOut(win);
  await laidOut(win);
  assert.equal($('details.view-tools').open, true);
  assert.equal(press($('#task-search'), '/').defaultPrevented, false);

  doc.activeElement.blur();
  press(doc.body, '?');
  const dialog = openDialog(doc);
  assert.ok(dialog.classList.contains('shortcut-dialog'));
  // Below the window caption's row, which stays usable while the dialog is open.
  assert.ok(dialog.hasAttribute('data-twk-below-caption'));
  assert.equal(dialog.querySelector('form[method="dialog"] button').getAttribute('aria-label'), 'Close');
  assert.equal(dialog.querySelector('h2').textContent, 'Keyboard shortcuts');
  const pairs = [...dialog.querySelectorAll('dt')].map((dt) => `${dt.textContent}=${dt.nextElementSibling.textContent}`);
  assert.deepEqual(pairs, ['New task=N', 'New group=Shift+N', 'Search=Ctrl/⌘ K or /', 'Refresh=Ctrl/⌘ R',
    'Settings=Ctrl/⌘ ,', 'Switch views=Alt+1 to Alt+5', 'Today=T']);
  // The list is read by keys: each shortcut takes the focus in turn, named by what it does and
  // described by its keys; Tab comes back to the one last read.
  const read = (key) => {
    if (key) press(doc.activeElement, key);
    const item = doc.activeElement;
    const stops = [...dialog.querySelectorAll('dt')].filter((dt) => dt.tabIndex === 0);
    return [item.getAttribute('aria-label'), doc.getElementById(item.getAttribute('aria-describedby')).textContent,
      stops.length === 1 && stops[0] === item];
  };
  dialog.querySelector('dt').focus();
  assert.deepEqual([read(), read('ArrowDown'), read('End'), read('ArrowDown'), read('ArrowUp'), read('Home')], [
    ['New task', 'N', true], ['New group', 'Shift+N', true], ['Today', 'T', true], ['Today', 'T', true],
    ['Switch views', 'Alt+1 to Alt+5', true], ['New task', 'N', true]]);

  // While a dialog is open no shortcut acts.
  const blocked = press(doc.body, 'r', { ctrlKey: true });
  press(doc.body, 'n');
  press(doc.body, '4', { altKey: true });
  assert.equal(blocked.defaultPrevented, false);
  assert.equal(store.callsOf('refresh').length, 2);
  assert.equal(opened('showTodoEditor').length, 0);
  assert.equal($('.view-tabs [aria-pressed="true"]').getAttribute('data-view'), 'list');

  dialog.close();
  assert.equal(dialog.isConnected, false);
  press(doc.body, ',', { ctrlKey: true });
  assert.deepEqual(opened('showSettings')[0].args, [store]);
});

test('keyboard: T goes to today; a dialog failure lands in the error line', async () => {
  const { $, doc, store, controller } = await bootWorkspace();
  controller.setView('day');
  click($('[data-action="next-date"]'));
  assert.equal($('#calendar-date').value, '2024-03-14');
  press(doc.body, 't');
  assert.equal($('#calendar-date').value, '2024-03-13');
  assert.equal(store.state.filter.date, '2024-03-13');

  nextResult.showInvitations = Promise.reject(new Error('Invitations <b>failed</b>'));
  click($('[data-action="invitations"]'));
  await flush();
  assert.equal($('.notice.error span').textContent, 'Invitations <b>failed</b>');
});

test('date navigation steps by the resolved view and refreshes unless offline', async (t) => {
  const week = Array.from({ length: 7 }, (_, i) => todo({ due_date: `2024-03-${11 + i}` }));
  const today = Array.from({ length: 4 }, () => todo({ due_date: '2024-03-13' }));
  const cases = [
    { view: 'week', todos: [], next: '2024-03-20', previous: '2024-03-06' },
    { view: 'day', todos: [], next: '2024-03-14', previous: '2024-03-12' },
    { view: 'auto', todos: week, next: '2024-03-20', previous: '2024-03-06' },
    { view: 'auto', todos: today, next: '2024-03-14', previous: '2024-03-12' },
  ];
  for (const c of cases) {
    await t.test(`${c.view} with ${c.todos.length} tasks`, async () => {
      const { $, store, controller } = await bootWorkspace({ state: { todos: c.todos } });
      controller.setView(c.view);
      const resolved = store.state.filter.view === 'auto' ? $('.auto-view small').textContent.toLowerCase() : c.view;
      click($('[data-action="next-date"]'));
      assert.equal($('#calendar-date').value, c.next);
      assert.equal(store.state.filter.date, c.next);
      assert.equal(store.state.filter.view, resolved);
      click($('[data-action="previous-date"]'));
      click($('[data-action="previous-date"]'));
      assert.equal($('#calendar-date').value, c.previous);
      assert.equal(store.callsOf('refresh').length, 3);
    });
  }
  await t.test('offline', async () => {
    const { $, store, controller } = await bootWorkspace({ state: { offline: true } });
    controller.setView('day');
    click($('[data-action="next-date"]'));
    assert.equal($('#calendar-date').value, '2024-03-14');
    assert.equal(store.callsOf('refresh').length, 0);
  });
  await t.test('the date field, emptied, goes to today', async () => {
    const { $, win, controller } = await bootWorkspace();
    controller.setView('week');
    click($('[data-action="next-date"]'));
    const field = $('#calendar-date');
    field.value = '';
    field.dispatchEvent(new win.Event('change', { bubbles: true }));
    assert.equal($('#calendar-date').value, '2024-03-13');
  });
});

test('choosing a day in the week head opens the day view of that date and refreshes', async () => {
  const { $, $$, store, win } = await bootWorkspace();
  click($('[data-view="week"]'));
  click($$('.calendar-date')[3]);
  assert.equal($('.view-tabs [aria-pressed="true"]').getAttribute('data-view'), 'day');
  assert.equal(win.localStorage.getItem('list.view'), 'day');
  assert.deepEqual($$('.day-column').map((c) => c.getAttribute('data-drop-date')), ['2024-03-14']);
  assert.equal(store.state.filter.date, '2024-03-14');
  assert.equal(store.callsOf('refresh').length, 1);
});

test('filter changes from the brand, the smart lists, the pills and the tree', async () => {
  const categories = [group(5, 'Numbered'), group('g-7', 'Texted')];
  const { $, $$, store } = await bootWorkspace({ state: { categories, filter: { status: 'today' } } });
  const filter = () => {
    const { categoryId, status, showCompleted } = store.state.filter;
    return { categoryId, status, showCompleted };
  };
  click($$('.group-link')[0]);
  assert.deepEqual(filter(), { categoryId: 5, status: 'today', showCompleted: true });
  click($('.status-pills [data-status="completed"]'));
  assert.deepEqual(filter(), { categoryId: 5, status: 'completed', showCompleted: false });
  click($$('.group-link')[1]);
  assert.deepEqual(filter(), { categoryId: 'g-7', status: 'completed', showCompleted: false });
  assert.ok($$('.group-link')[1].classList.contains('active'));
  click($('.nav-link[data-status="all"]'));
  assert.deepEqual(filter(), { categoryId: null, status: 'all', showCompleted: true });
  click($('.sidebar-brand img'));
  assert.deepEqual(filter(), { categoryId: null, status: 'active', showCompleted: false });
  assert.equal($('.nav-link.active').getAttribute('data-status'), 'active');
});

test('the drawer toggles and a filter change closes it', async () => {
  const { $, $$ } = await bootWorkspace({ state: { categories: [group(1, 'Home')] } });
  click($('.mobile-menu-button'));
  assert.ok($('.app-frame').classList.contains('sidebar-open'));
  click($$('.group-link')[0]);
  assert.ok(!$('.app-frame').classList.contains('sidebar-open'));
});

test('opening a task marks its row and hands the task to the editor; row actions open their dialogs', async () => {
  const task = todo({ id: 42, title: 'Pay rent' });
  const { $, store } = await bootWorkspace({ state: { todos: [task], categories: [group(3, 'Bills')] } });
  click($('.task-main .task-title'));
  assert.deepEqual(opened('showTodoEditor')[0].args, [store, task]);
  assert.ok($('.task-row').classList.contains('is-selected'));
  click($('[data-action="attachments"]'));
  assert.deepEqual(opened('showAttachments')[0].args, [store, task]);
  click($('[data-action="share-todo"]'));
  assert.deepEqual(opened('showSharing')[0].args, [store, { kind: 'todo', todo: task }]);

  store.setFilter({ categoryId: 3 });
  click($('[data-action="share-category"]'));
  assert.deepEqual(opened('showSharing')[1].args, [store, { kind: 'category', category: store.state.categories[0] }]);
  click($('[data-action="edit-category"]'));
  assert.deepEqual(opened('showCategoryEditor')[0].args, [store, store.state.categories[0]]);

  // An id that no loaded task has opens nothing.
  store.update({ todos: [] });
  click($('[data-action="new-todo"].primary'));
  assert.equal(opened('showTodoEditor').length, 2);
});

test('a disabled control does nothing; the check box shows its new state at once and the store\'s once the change ends', async () => {
  const tasks = [todo({ id: 1, title: 'Mine' }), todo({ id: 2, title: 'Theirs', access: 'read' })];
  const { $$, store } = await bootWorkspace({ state: { todos: tasks, user: { ...USER } } });
  const [mine, theirs] = $$('.task-check');
  click(theirs);
  assert.equal(theirs.checked, false);
  assert.equal(store.callsOf('toggleTodo').length, 0);
  const saving = held();
  store.handlers.toggleTodo = () => saving.promise;
  click(mine);
  assert.equal(mine.checked, true, 'ticked as the person asked, while the change runs');
  await flush();
  assert.deepEqual(store.callsOf('toggleTodo')[0].args, [tasks[0]]);
  assert.equal(mine.checked, true);
  // The service took no change (the task came back open): the box shows what the store holds.
  saving.release();
  await flush();
  assert.equal(mine.checked, false);

  store.update({ user: null, todos: [todo()] });
  click($$('.floating-new-task')[0]);
  assert.equal(opened('showTodoEditor').length, 0);
});

test('one change at a time: a second request while busy is dropped; a failure shows with Try again', async () => {
  const tasks = [todo({ id: 1 })];
  const { $, store, win } = await bootWorkspace({ state: { todos: tasks } });
  const refresh = held();
  store.handlers.refresh = () => refresh.promise;
  click($('.tool-refresh'));
  assert.equal($('.heading-actions .primary').disabled, true, 'busy disables adding');
  assert.equal($('.task-check').disabled, true);
  click($('.task-check'));
  type($('#quick-title'), 'More');
  $('#quick-add').dispatchEvent(new win.Event('submit', { bubbles: true, cancelable: true }));
  await flush();
  assert.equal(store.callsOf('toggleTodo').length, 0);
  assert.equal(store.callsOf('saveTodo').length, 0);
  refresh.release(false);
  await flush();
  assert.equal($('.heading-actions .primary').disabled, false);

  store.handlers.toggleTodo = () => Promise.reject(new Error('Wait for the current change to finish.'));
  click($('.task-check'));
  await flush();
  assert.equal($('.task-check').checked, false, 'a refused change is put back');
  assert.equal($('.notice.error span').textContent, 'Wait for the current change to finish.');
  assert.equal($('.notice.error button').textContent, 'Try again');
  click($('.notice.error button'));
  await flush();
  assert.equal($('.notice.error'), null, 'a new change clears the error line');
});

test('Try again after a failure repeats what failed: the sign-in while signed out, else the refresh', async () => {
  const cases = [
    ['a failed sign-in', { user: null, needsSignIn: true, error: 'Sign in to see your tasks.' },
      '.welcome-card .primary', 'The sign-in was not completed.', 'signIn'],
    ['a failed refresh', {}, '.tool-refresh', 'Could not load data from the server.', 'refresh'],
  ];
  for (const [what, initial, start, failure, repeated] of cases) {
    const store = createFakeStore(initial);
    store.handlers[repeated] = () => {
      store.update({ error: failure });
      return Promise.reject(new Error(failure));
    };
    const { $ } = await bootWorkspace({ store });
    const calls = () => ({ signIn: store.callsOf('signIn').length, refresh: store.callsOf('refresh').length });
    click($(start));
    await flush();
    assert.equal($('.notice.error span').textContent, failure, what);
    assert.equal($('.notice.error button').textContent, 'Try again', what);
    const failed = calls();
    click($('.notice.error button'));
    await flush();
    assert.deepEqual(calls(), { ...failed, [repeated]: failed[repeated] + 1 }, what);
  }
});

test('quick add: blanks do nothing; a title is created in the chosen group and the field empties', async () => {
  const { $, store, win } = await bootWorkspace({ state: { categories: [group(5, 'Home')] } });
  const submit = () => {
    const event = new win.Event('submit', { bubbles: true, cancelable: true });
    $('#quick-add').dispatchEvent(event);
    return event;
  };
  type($('#quick-title'), '   ');
  assert.equal(submit().defaultPrevented, true);
  await flush();
  assert.equal(store.callsOf('saveTodo').length, 0);

  store.setFilter({ categoryId: 5 });
  type($('#quick-title'), '  Water plants ');
  submit();
  await flush();
  assert.deepEqual(store.callsOf('saveTodo')[0].args, [{ title: 'Water plants', category: 5 }, null]);
  assert.equal($('#quick-title').value, '');

  store.handlers.saveTodo = () => Promise.reject(new Error('Choose a list you can edit.'));
  store.setFilter({ categoryId: null });
  type($('#quick-title'), 'Kept');
  submit();
  await flush();
  assert.deepEqual(store.callsOf('saveTodo')[1].args, [{ title: 'Kept', category: null }, null]);
  assert.equal($('#quick-title').value, 'Kept', 'a failed add keeps the text');
});

// A person typing into a field: each key goes in at the caret (over what is selected).
function typeOn(field, keys) {
  const win = field.ownerDocument.defaultView;
  field.focus();
  for (const key of keys) {
    field.setRangeText(key, field.selectionStart, field.selectionEnd, 'end');
    field.dispatchEvent(new win.Event('input', { bubbles: true }));
  }
}

// A store whose task saves end when the test lets them, telling of the change as the real one
// does: at once (a change pending), and once done (the task among the others).
function slowSaves(store) {
  const saves = [];
  store.handlers.saveTodo = (fields) => {
    const save = held();
    saves.push({ fields, ...save });
    store.update({ pending: store.state.pending + 1 });
    return save.promise.then((made) => {
      store.update({ todos: [...store.state.todos, made], pending: store.state.pending - 1 });
      return made;
    }, (failure) => {
      store.update({ pending: store.state.pending - 1 });
      throw failure;
    });
  };
  return saves;
}

const submitQuickAdd = ($, win) => $('#quick-add').dispatchEvent(new win.Event('submit', { bubbles: true, cancelable: true }));

test('quick add: the title leaves the field at Return, and what is typed while it saves stays where it is typed', async () => {
  const { $, doc, store, win } = await bootWorkspace({ state: { todos: [todo({ id: 1, title: 'Old' })] } });
  const saves = slowSaves(store);
  typeOn($('#quick-title'), 'Water the roses');
  submitQuickAdd($, win);
  await flush();
  assert.deepEqual(saves.map((save) => save.fields.title), ['Water the roses']);
  assert.equal($('#quick-title').value, '', 'the title sent leaves the field at once');

  typeOn($('#quick-title'), 'Feed');
  store.update({ loading: true });
  await flush();
  assert.equal($('#quick-title').value, 'Feed', 'a redraw while it saves keeps what is typed');
  saves[0].release(todo({ id: 2, title: 'Water the roses' }));
  await flush();
  store.update({ loading: false });
  const field = $('#quick-title');
  assert.equal(field.value, 'Feed', 'the save\'s end takes nothing from the field');
  assert.equal(doc.activeElement, field);
  assert.deepEqual([field.selectionStart, field.selectionEnd], [4, 4]);
  assert.ok($('[data-todo-id="2"]'), 'the task saved shows');

  typeOn(field, ' the dog');
  submitQuickAdd($, win);
  await flush();
  assert.deepEqual(saves.map((save) => save.fields), [{ title: 'Water the roses', category: null }, { title: 'Feed the dog', category: null }]);
});

test('quick add: a Return while a title saves sends the next one after it, whole', async () => {
  const { $, store, win } = await bootWorkspace();
  const saves = slowSaves(store);
  typeOn($('#quick-title'), 'Call the plumber');
  submitQuickAdd($, win);
  await flush();
  typeOn($('#quick-title'), 'Renew the parking permit');
  // The form sends on Return only while its button is enabled.
  assert.equal($('#quick-add [type="submit"]').disabled, false, 'Return still sends while a title saves');
  submitQuickAdd($, win);
  await flush();
  assert.equal($('#quick-title').value, '');
  assert.equal(saves.length, 1, 'one change at a time');
  typeOn($('#quick-title'), 'Bu');
  saves[0].release(todo({ id: 11, title: 'Call the plumber' }));
  await flush();
  assert.deepEqual(saves.map((save) => save.fields.title), ['Call the plumber', 'Renew the parking permit']);
  saves[1].release(todo({ id: 12, title: 'Renew the parking permit' }));
  await flush();
  assert.equal($('#quick-title').value, 'Bu');
  assert.equal(store.callsOf('saveTodo').length, 2);
  assert.ok($('[data-todo-id="11"]') && $('[data-todo-id="12"]'));
});

test('quick add: a title whose save fails comes back before what was typed since, the caret where the person types', async (t) => {
  // [what happens while the save runs, the field after the failure, its caret]
  const cases = [
    ['nothing typed', () => {}, 'Water the roses', 15],
    ['a word begun', (field) => typeOn(field, 'Fe'), 'Water the roses Fe', 18],
    ['typed after a blank', (field) => typeOn(field, ' x'), 'Water the roses x', 17],
    ['the caret moved back into the word', (field) => {
      typeOn(field, 'Fed');
      field.setSelectionRange(2, 2);
      typeOn(field, 'e');
    }, 'Water the roses Feed', 19],
    ['a second title waiting', (field, $, win) => {
      typeOn(field, 'Feed the dog');
      submitQuickAdd($, win);
      typeOn(field, 'Po');
    }, 'Water the roses Feed the dog Po', 31],
  ];
  for (const [what, meanwhile, shown, caret] of cases) {
    await t.test(what, async () => {
      const { $, doc, store, win } = await bootWorkspace();
      const saves = slowSaves(store);
      typeOn($('#quick-title'), 'Water the roses');
      submitQuickAdd($, win);
      await flush();
      meanwhile($('#quick-title'), $, win);
      await flush();
      saves[0].reject(new Error('Could not reach the server.'));
      await flush();
      const field = $('#quick-title');
      assert.equal(field.value, shown);
      assert.equal(doc.activeElement, field);
      assert.deepEqual([field.selectionStart, field.selectionEnd], [caret, caret]);
      assert.equal($('.notice.error span').textContent, 'Could not reach the server.');
      assert.equal(saves.length, 1, 'nothing more is sent after a failure');
      // What the field shows is what Return sends.
      submitQuickAdd($, win);
      await flush();
      assert.equal(saves[1].fields.title, shown);
    });
  }
});

test('sign out and delete ask first; declining changes nothing', async (t) => {
  const answer = async (doc, choice) => {
    await flush();
    const dialog = openDialog(doc);
    const text = dialog.querySelector('h2').textContent;
    const button = [...dialog.querySelectorAll('button')].find((b) => b.textContent === choice);
    click(button);
    await flush();
    return { text, dialog };
  };
  await t.test('sign out', async () => {
    const { $, doc, store } = await bootWorkspace();
    click($('.logout-action'));
    const declined = await answer(doc, 'Cancel');
    assert.equal(declined.text, 'Sign out of Corvane on this computer?');
    assert.ok(declined.dialog.classList.contains('list-confirm'));
    assert.equal(declined.dialog.querySelector('p'), null, 'the heading says it all; no empty detail line');
    assert.equal(declined.dialog.isConnected, false);
    assert.equal(store.callsOf('signOut').length, 0);
    click($('.logout-action'));
    await answer(doc, 'Sign out');
    assert.equal(store.callsOf('signOut').length, 1);
  });
  await t.test('delete', async () => {
    const { $, doc, store } = await bootWorkspace({ state: { todos: [todo({ id: 8, title: 'Pay <rent>' })] } });
    click($('[data-action="delete-todo"]'));
    const declined = await answer(doc, 'Cancel');
    assert.equal(declined.text, 'Delete “Pay <rent>”? This cannot be undone.');
    assert.equal(store.callsOf('deleteTodo').length, 0);
    click($('[data-action="delete-todo"]'));
    await flush();
    openDialog(doc).close();
    await flush();
    assert.equal(store.callsOf('deleteTodo').length, 0, 'closing the question declines');
    click($('[data-action="delete-todo"]'));
    await answer(doc, 'Delete');
    assert.deepEqual(store.callsOf('deleteTodo')[0].args, [8]);
  });
});

test('dropping on a time column snaps to 15 minutes and keeps the day', async (t) => {
  const task = todo({ id: 'x1', title: 'Move me', estimated_minutes: 45 });
  const cases = [
    { name: '7 minutes below 10:00', minute: 607, time: '10:00' },
    { name: '8 minutes below 10:00', minute: 608, time: '10:15' },
    { name: 'a half goes up', minute: 7.5, time: '00:15' },
    { name: 'last 7.5 minutes', minute: 1432.5, time: '23:59' },
    { name: 'below the column', minute: 1500, time: '23:59' },
    { name: 'above the column', minute: -30, time: '00:00' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { $$, win, store, controller } = await bootWorkspace({ state: { todos: [task] } });
      controller.setView('week');
      const column = $$('.day-column')[2];
      column.getBoundingClientRect = () => ({ top: 250, left: 0, right: 100, bottom: 1594, width: 100, height: 1344 });
      const drop = dragEvent(win, 'drop', { clientY: 250 + (c.minute * 56) / 60, data: { [DRAG_TYPE]: 'x1' } });
      column.querySelector('.now-line').dispatchEvent(drop);
      assert.equal(drop.defaultPrevented, true);
      await flush();
      assert.deepEqual(store.callsOf('saveTodo')[0].args, [{ due_date: '2024-03-13', due_time: c.time }, 'x1']);
    });
  }
});

test('dragging from the undated panel and dropping on the No time row', async () => {
  const task = todo({ id: 4, title: 'Undated', estimated_minutes: 30 });
  const { $, $$, win, store, controller } = await bootWorkspace({ state: { todos: [task] } });
  controller.setView('week');
  const start = dragEvent(win, 'dragstart');
  $('.undated-panel .task-title').dispatchEvent(start);
  assert.equal(start.defaultPrevented, false);
  assert.deepEqual(start.dataTransfer.data, { [DRAG_TYPE]: '4' });
  assert.equal(start.dataTransfer.effectAllowed, 'move');

  const over = dragEvent(win, 'dragover', { data: start.dataTransfer.data });
  $$('.all-day-cell')[1].dispatchEvent(over);
  assert.equal(over.defaultPrevented, true);
  assert.equal(over.dataTransfer.dropEffect, 'move');
  const foreign = dragEvent(win, 'dragover', { data: { 'text/plain': 'hello' } });
  $$('.all-day-cell')[1].dispatchEvent(foreign);
  assert.equal(foreign.defaultPrevented, false);
  const outside = dragEvent(win, 'dragover', { data: start.dataTransfer.data });
  $('.calendar-head').dispatchEvent(outside);
  assert.equal(outside.defaultPrevented, false);

  $$('.all-day-cell')[1].dispatchEvent(dragEvent(win, 'drop', { data: start.dataTransfer.data }));
  await flush();
  assert.deepEqual(store.callsOf('saveTodo')[0].args, [{ due_date: '2024-03-12', due_time: null }, 4]);
});

test('a view-only task cannot be dragged; offline nothing can, and nothing is dropped', async () => {
  const tasks = [todo({ id: 1, due_date: '2024-03-13', due_time: '11:00' }), todo({ id: 2, access: 'read', due_date: '2024-03-13', due_time: '12:00' })];
  const { $, $$, win, store, controller } = await bootWorkspace({ state: { todos: tasks } });
  controller.setView('day');
  const startOn = (element) => {
    const event = dragEvent(win, 'dragstart');
    element.dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.deepEqual($$('.time-block').map((block) => block.getAttribute('draggable')), ['true', null]);
  assert.deepEqual($$('.time-block').map(startOn), [false, true]);

  const column = $('.day-column');
  column.dispatchEvent(dragEvent(win, 'drop', { clientY: 100, data: { [DRAG_TYPE]: '2' } }));
  store.update({ offline: true });
  assert.equal(startOn($('.time-block')), true);
  $('.day-column').dispatchEvent(dragEvent(win, 'drop', { clientY: 100, data: { [DRAG_TYPE]: '1' } }));
  await flush();
  assert.equal(store.callsOf('saveTodo').length, 0);
});

test('the application menu: enabling rules, commands run like actions, a redraw leaves it open', async () => {
  const categories = [group(1, 'Mine'), group(2, 'Theirs', { access: 'read' })];
  const { $, store, doc } = await bootWorkspace({ state: { categories, todos: [todo()] } });
  const menu = () => $('.app-menu');
  const openMenu = () => {
    click(menu().querySelector('summary'));
    menu().open = true;
  };
  const disabled = () => [...menu().querySelectorAll('button[data-command]')].filter((b) => b.disabled).map((b) => b.getAttribute('data-command'));
  openMenu();
  assert.deepEqual(disabled(), []);
  store.setFilter({ categoryId: 2 });
  openMenu();
  assert.deepEqual(disabled(), ['new-todo']);
  store.update({ offline: true });
  openMenu();
  assert.deepEqual(disabled(), ['new-todo', 'new-category']);
  store.update({ offline: false, user: null });
  openMenu();
  assert.deepEqual(disabled(), ['new-todo', 'new-category', 'sign-out']);

  store.update({ user: { ...USER } });
  store.setFilter({ categoryId: null });
  openMenu();
  click(menu().querySelector('[data-command="search"]'));
  assert.equal(menu().open, false);
  await laidOut(doc.defaultView);
  await laidOut(doc.defaultView);
  assert.equal($('details.view-tools').open, true);
  assert.equal(doc.activeElement.id, 'task-search');

  openMenu();
  assert.equal($('details.view-tools').open, false, 'a click outside the panel closes it');
  $('details.view-tools').open = true;
  $('.task-more').open = true;
  store.update({ todos: [...store.state.todos] });
  assert.equal(menu().open, true);
  assert.equal($('.task-more').open, true);
  assert.equal($('details.view-tools').open, true);
  store.update({ todos: [todo()] });
  assert.equal(menu().open, true, 'the menu\'s items are as they were');
  assert.equal($('.task-more').open, false, 'the row of another task');

  click($('#task-search'));
  assert.equal($('details.view-tools').open, true, 'a click inside keeps it');
  click($('.sidebar'));
  assert.equal($('details.view-tools').open, false);

  menu().querySelector('summary').focus();
  store.update({ todos: [todo()] });
  assert.equal(doc.activeElement, menu().querySelector('summary'), 'the new menu takes over the focus');

  openMenu();
  click(menu().querySelector('[data-command="refresh"]'));
  await flush();
  assert.equal(store.callsOf('refresh').length, 1);
});

test('the About dialog: TarnAbout fills its body; a failure shows as its text', async (t) => {
  const about = async (win) => {
    const { $, doc } = await bootWorkspace({ win });
    $('.app-menu').open = true;
    click($('[data-command="about"]'));
    await flush();
    return openDialog(doc);
  };
  const { createPage } = await import('./support/workspace-env.js');
  await t.test('without TarnAbout', async () => {
    const dialog = await about(createPage());
    assert.ok(dialog.classList.contains('shortcut-dialog'));
    assert.equal(dialog.querySelector('.about-body h2').textContent, 'Corvane');
    assert.equal(dialog.querySelector('.about-body p').textContent,
      'Part of Tarnwick. Your tasks and groups use the same account as Corvane on your phone.');
  });
  await t.test('filled', async () => {
    const win = createPage();
    const hosts = [];
    win.TarnAbout = { fill: async (host) => { hosts.push(host); host.textContent = 'List 0.8.1'; } };
    const dialog = await about(win);
    assert.deepEqual(hosts, [dialog.querySelector('.about-body')]);
    assert.equal(dialog.querySelector('.about-body').textContent, 'List 0.8.1');
  });
  await t.test('failing', async () => {
    const win = createPage();
    win.TarnAbout = { fill: async () => { throw new Error('about_info <failed>'); } };
    const dialog = await about(win);
    assert.equal(dialog.querySelector('.about-body').textContent, 'about_info <failed>');
    dialog.close();
    assert.equal(dialog.isConnected, false);
  });
});

test('choosing a view keeps the person\'s place: the control used, the same task, else the view\'s heading', async (t) => {
  const today = todo({ id: 61, title: 'Due today', due_date: '2024-03-13' });
  const done = todo({ id: 62, title: 'Done already', completed: true, due_date: '2024-03-13', due_time: '09:00' });
  const undated = todo({ id: 63, title: 'Someday' });
  const cases = [
    { name: 'a row to the week, which shows the task as a chip', from: '.task-check[data-id="61"]', key: '2',
      focused: (el) => el.matches('.all-day-task[data-id="61"]') },
    { name: 'an undated row to the day, whose panel shows it', from: '.task-check[data-id="63"]', key: '3',
      focused: (el) => el.matches('.undated-panel .task-check[data-id="63"]') },
    { name: 'a row to the timeline, the same row', from: '.task-check[data-id="61"]', key: '4',
      focused: (el) => el.matches('.timeline-entry .task-check[data-id="61"]') },
    { name: 'a completed task to the focus view, which leaves it out', from: '.task-check[data-id="62"]', key: '5',
      focused: (el) => el.matches('.view-heading[role="region"]') && el.getAttribute('aria-label') === 'Focus view' },
    { name: 'a view tab, to the chosen view\'s tab', from: '.view-tabs [data-view="list"]', key: '2',
      focused: (el) => el.matches('.view-tabs [data-view="week"]') },
    { name: 'the chosen view\'s own tab', from: '.view-tabs [data-view="list"]', key: '1',
      focused: (el) => el.matches('.view-tabs [data-view="list"]') },
    { name: 'nothing focused', from: null, key: '4',
      focused: (el) => el.matches('.view-heading[role="region"]') && el.getAttribute('aria-label') === 'Timeline view' },
    { name: 'a view\'s heading, to the next view\'s: a new element, so its new name is heard', from: '.task-check[data-id="62"]',
      keys: ['5', '4'], focused: (el) => el.matches('.view-heading') && el.getAttribute('aria-label') === 'Timeline view' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { $, doc, win } = await bootWorkspace({ state: { todos: [today, done, undated] } });
      const from = c.from ? $(c.from) : doc.body;
      if (c.from) from.focus();
      press(from, c.keys ? c.keys[0] : c.key, { altKey: true });
      const first = doc.activeElement;
      for (const key of (c.keys || []).slice(1)) {
        press(doc.activeElement, key, { altKey: true });
        assert.notEqual(doc.activeElement, first);
      }
      // (A view's button takes the focus a few frames later.)
      await new Promise((resolve) => { win.setTimeout(resolve, 80); });
      assert.notEqual(doc.activeElement, doc.body);
      assert.ok(c.focused(doc.activeElement), `${doc.activeElement.outerHTML.slice(0, 120)}`);
    });
  }
});

test('a view chosen with its key on a view\'s button: the buttons show it at once, the chosen one takes the focus, then the view comes', async () => {
  // Told after the new view's elements, the focus waited for a screen reader to work through them.
  const today = todo({ id: 61, title: 'Due today', due_date: '2024-03-13' });
  const { $, doc, win } = await bootWorkspace({ state: { todos: [today] } });
  const list = $('.view-tabs [data-view="list"]');
  list.focus();
  const content = $('.view-content');
  press(list, '2', { altKey: true });
  assert.equal($('.view-tabs [aria-pressed="true"]').getAttribute('data-view'), 'week');
  assert.equal(doc.activeElement, list);
  assert.equal($('.view-content'), content, 'the list is still drawn');
  await laidOut(win);
  assert.equal(doc.activeElement, $('.view-tabs [data-view="week"]'));
  assert.equal($('.view-content'), content, 'the list is still drawn as the button takes the focus');
  await laidOut(win);
  assert.notEqual($('.view-content'), content);
  assert.ok($('.view-content .all-day-task[data-id="61"]'), 'the week is drawn');
  assert.equal(doc.activeElement, $('.view-tabs [data-view="week"]'));
  assert.equal(doc.activeElement.getAttribute('aria-pressed'), 'true');
});

// A change begun for one account never reaches, nor speaks to, another: the person signed out, or
// signed out and another person signed in, while a tick waited its pause or a quick add saved.
test('a tick or a quick add overtaken by a change of account changes and tells nothing for it', async (t) => {
  const wait = (win, ms) => new Promise((resolve) => { win.setTimeout(resolve, ms); });
  const settle = async (win) => {
    await wait(win, 100);
    for (let i = 0; i < 5; i += 1) await flush();
  };
  const changes = [
    ['signed out', (store) => store.update({ user: null, todos: [], needsSignIn: true, error: 'You are signed out.' })],
    ['another account in', (store) => {
      store.update({ user: null, todos: [], needsSignIn: true });
      store.update({ user: { ...USER, id: 2, name: 'Bo' }, needsSignIn: false, todos: [todo({ id: 8, title: 'Bo task' })] });
    }],
  ];
  const said = (doc) => [...doc.querySelectorAll('[aria-live] p, [role="status"] p')].map((element) => element.textContent);
  for (const [how, change] of changes) {
    await t.test(`a tick in its pause, ${how}`, async () => {
      const { $, root, store, win } = await bootWorkspace({ state: { todos: [todo({ id: 7, title: 'Pay rent' })] }, tickPause: 60 });
      store.handlers.toggleTodo = () => Promise.reject(new Error('Sign in first.'));
      click($('.task-check'));
      await flush();
      change(store);
      await settle(win);
      assert.equal(store.callsOf('toggleTodo').length, 0, 'the task of the account gone is not changed');
      assert.ok(!root.textContent.includes('Sign in first.'));
    });
    for (const [ending, end] of [
      ['fails', (save) => save.reject(new Error('Could not reach the server.'))],
      ['succeeds', (save) => save.resolve(todo({ id: 50, title: 'Water the roses' }))],
    ]) {
      await t.test(`a quick add that ${ending} once ${how}`, async () => {
        const { $, doc, root, store, win } = await bootWorkspace();
        let save;
        store.handlers.saveTodo = () => new Promise((resolve, reject) => { save = { resolve, reject }; });
        type($('#quick-title'), 'Water the roses');
        submitQuickAdd($, win);
        await flush();
        change(store);
        end(save);
        await settle(win);
        assert.ok(!root.textContent.includes('Could not reach the server.'), 'no error of the account gone');
        assert.ok(!said(doc).includes('Task created.'), `said: ${said(doc)}`);
      });
    }
  }
});
