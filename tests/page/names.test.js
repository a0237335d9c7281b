// What a screen reader can say of the workspace: names that change come with new elements (WebKitGTK
// announces no change of a name in place), glyphs drawn for decoration stay out of names, shortcuts
// are named as shortcuts, folding controls say whether they are open, and dialogs are named and
// described as they open.
import {
  USER, bootWorkspace, click, flush, openDialog, press, shownText, todo, type,
} from './support/workspace-env.js';
import { nextResult } from './support/fake-views.js';
import { dayLabel } from './support/locale.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { mountMenu } from '../../frontend/app-menu.js';
import { confirmAction, createDialog } from '../../frontend/dialogs/frame.js';
import { installDom, topDialog } from './support/dialog-dom.js';

const CONTROLS = 'button, summary, input, select';
// Glyphs the workspace draws for decoration only: separators, chevrons, marks before a label, keys.
const DECORATION = /[·›‹⌄✓↵⌘☰]|^\+ /u;

// The name assistive technology computes from markup: the label, else the text that is not hidden
// from it, elements' texts kept apart.
function spokenName(element) {
  const label = element.getAttribute('aria-label');
  if (label) return label;
  const text = (node) => [...node.childNodes].map((child) => {
    if (child.nodeType === 3) return child.data;
    return child.nodeType === 1 && child.getAttribute('aria-hidden') !== 'true' ? ` ${text(child)} ` : '';
  }).join('');
  return text(element).replace(/\s+/g, ' ').trim();
}

// jsdom tells of a details element's opening in a task of its own: the tasks waiting run first.
const toggled = async () => {
  for (let round = 0; round < 5; round += 1) await new Promise((resolve) => { setTimeout(resolve, 0); });
};

const group = (id, name, fields = {}) => ({ id, name, color: '#14b8a6', parent: null, access: 'owner', ...fields });

test('a control whose name changes comes back as a new element that has the focus if the old one had it', async (t) => {
  const cases = [
    {
      name: 'the invitations count',
      state: {},
      control: ($) => $('.sidebar-tool'),
      change: ({ store }) => store.update({ invitations: [{ id: 1 }, { id: 2 }] }),
      after: 'Invitations 2',
    },
    {
      name: 'signing in turns Sign in into Sign out',
      state: { user: null, todos: [todo({ title: 'Kept while signed out' })] },
      control: ($) => $('.logout-action'),
      change: ({ store }) => store.update({ user: { ...USER } }),
      after: 'Sign out',
    },
    {
      name: 'folding a group',
      state: { categories: [group(10, 'Home'), group(11, 'Garden', { parent: 10 })] },
      control: ($) => $('.fold'),
      change: ({ $ }) => click($('.fold')),
      after: 'Expand Home',
    },
    {
      name: 'a task renamed: its check box',
      state: { todos: [todo({ id: 7, title: 'Buy milk' })] },
      control: ($) => $('.task-check'),
      change: ({ store }) => store.update({ todos: [todo({ id: 7, title: 'Buy oat milk' })] }),
      after: 'Complete Buy oat milk',
    },
    {
      name: 'a task completed: its chip in the week',
      state: { todos: [todo({ id: 7, title: 'Buy milk', due_date: '2024-03-13' })] },
      page: { storage: { 'list.view': 'week' } },
      control: ($) => $('.all-day-task'),
      change: ({ store }) => store.update({ todos: [todo({ id: 7, title: 'Buy milk', due_date: '2024-03-13', completed: true })] }),
      after: `Buy milk, ${dayLabel('Wed 13 Mar')}, completed`,
    },
    {
      name: 'a task given a date: its main button',
      state: { todos: [todo({ id: 7, title: 'Buy milk' })] },
      control: ($) => $('.task-main'),
      change: ({ store }) => store.update({ todos: [todo({ id: 7, title: 'Buy milk', due_date: '2024-03-14' })] }),
      after: 'Buy milk Medium 14 Mar',
    },
  ];
  for (const c of cases) {
    for (const focused of [false, true]) {
      await t.test(`${c.name}${focused ? ', focused' : ''}`, async () => {
        const workspace = await bootWorkspace({ state: c.state, page: c.page });
        const { $, doc } = workspace;
        const before = c.control($);
        const settings = $('[data-action="settings"]');
        if (focused) before.focus();
        c.change(workspace);
        await flush();
        const after = c.control($);
        assert.notEqual(after, before, 'a new element');
        assert.equal(before.isConnected, false);
        assert.equal(spokenName(after), c.after);
        assert.equal(doc.activeElement === after, focused);
        assert.equal($('[data-action="settings"]'), settings, 'a control whose name stays is kept');
      });
    }
  }
});

test('a dialog closing gives the focus to the control that took the place of the one that opened it', async () => {
  const { $, doc, store } = await bootWorkspace({ state: { todos: [todo({ id: 7, title: 'Buy milk' })] } });
  let closed;
  nextResult.showTodoEditor = new Promise((resolve) => { closed = resolve; });
  const opener = $('.task-main');
  opener.focus();
  click(opener);
  // The editor, a real dialog, has the focus while it is open; saving renames the task under it,
  // and the redraw leaves the focus in the dialog.
  const editor = createDialog('Edit task', 'Buy milk');
  editor.result.then(closed);
  editor.element.querySelector('button').focus();
  store.update({ todos: [todo({ id: 7, title: 'Buy oat milk' })] });
  assert.equal(opener.isConnected, false);
  assert.equal(doc.activeElement.closest('dialog'), editor.element);
  // Closing takes the focused dialog out of the page; no redraw follows.
  editor.close(null);
  assert.equal(doc.activeElement, doc.body);
  await flush();
  assert.equal(doc.activeElement, $('.task-main'));
  assert.equal(spokenName(doc.activeElement), 'Buy oat milk Medium');
});

test('a task in the week or the day says its day and whether it is late or done; it shows only what it showed', async (t) => {
  // The clock stands at Wednesday 13 March, 10:00.
  const todos = [
    todo({ id: 1, title: 'Water plants', due_date: '2024-03-13' }),
    todo({ id: 2, title: 'Old chore', due_date: '2024-03-12' }),
    todo({ id: 3, title: 'Pay rent', due_date: '2024-03-13', completed: true }),
    todo({ id: 4, title: 'Late call', due_date: '2024-03-13', due_time: '08:00' }),
    todo({ id: 5, title: 'Done meeting', due_date: '2024-03-13', due_time: '09:00', completed: true }),
    todo({ id: 6, title: 'Standup', due_date: '2024-03-14', due_time: '11:00', estimated_minutes: 15 }),
  ];
  const tuesday = dayLabel('Tue 12 Mar');
  const wednesday = dayLabel('Wed 13 Mar');
  const thursday = dayLabel('Thu 14 Mar');
  // The week's chips and blocks: classes, tooltip, what they show, what they are named.
  const week = [
    ['all-day-task', 'Old chore', 'Old chore', `Old chore, ${tuesday}, late`],
    ['all-day-task', 'Water plants', 'Water plants', `Water plants, ${wednesday}`],
    ['all-day-task is-complete', 'Pay rent', 'Pay rent', `Pay rent, ${wednesday}, completed`],
    ['time-block short-block is-overdue', 'Late call', '07:30–08:00Late call30m assumed',
      `07:30–08:00 Late call 30m assumed, ${wednesday}, late`],
    ['time-block short-block is-complete', 'Done meeting', '08:30–09:00Done meeting30m assumed',
      `08:30–09:00 Done meeting 30m assumed, ${wednesday}, completed`],
    ['time-block short-block', 'Standup', '10:45–11:00Standup15m', `10:45–11:00 Standup 15m, ${thursday}`],
  ];
  // The day shows Wednesday's of them.
  const views = { week, day: week.filter(([, , , name]) => name.includes(wednesday)) };
  for (const [view, expected] of Object.entries(views)) {
    await t.test(view, async () => {
      const { $$, controller } = await bootWorkspace({ state: { todos } });
      controller.setView(view);
      const drawn = $$('.all-day-task, button.time-block')
        .map((task) => [task.className, task.getAttribute('title'), shownText(task), spokenName(task)]);
      assert.deepEqual(drawn, expected);
    });
  }
});

test('the brand is named for what it shows, and the hint of no groups says the "+" is the New group button', async () => {
  const { $ } = await bootWorkspace();
  const brand = $('.sidebar-brand');
  assert.deepEqual([shownText(brand), spokenName(brand)], ['Corvane.app', 'Corvane, all open tasks']);
  // (The hint's "+" is drawn by the style sheet, with an empty alternative text: see views-render.test.js.)
  const plus = $('[data-action="new-category"]');
  assert.equal(spokenName($('.sidebar-empty')), `No groups yet. Use the ${spokenName(plus)} button to make one.`);
  assert.equal(shownText(plus), '+');
});

test('glyphs drawn for decoration show but are left out of every control\'s name', async (t) => {
  const overdue = todo({ id: 1, title: 'Call the bank', due_date: '2024-03-12', due_time: '09:00:00', estimated_minutes: 30 });
  const views = {
    list: { todos: [overdue, todo({ id: 2, title: 'Read', completed: true })] },
    'empty list': { todos: [] },
    focus: { todos: [todo({ id: 3, title: 'Write the report', due_date: '2024-03-13', due_time: '10:15' })] },
  };
  for (const [name, state] of Object.entries(views)) {
    await t.test(name, async () => {
      const { $, $$, controller } = await bootWorkspace({ state });
      if (name === 'focus') controller.setView('focus');
      $('details.app-menu').open = true;
      $('details.view-tools').open = true;
      const named = $$(CONTROLS).map((control) => [control.outerHTML.slice(0, 60), spokenName(control)]);
      assert.ok(named.length > 20);
      assert.deepEqual(named.filter(([, spoken]) => DECORATION.test(spoken)), []);
    });
  }
  await t.test('the glyphs are still shown', async () => {
    const { $, $$ } = await bootWorkspace({ state: views.list });
    assert.equal($('.meta-item.late').textContent, '12 Mar · 09:00 · late');
    assert.equal(spokenName($('.task-main')), 'Call the bank Medium 12 Mar 09:00 late 30m');
    assert.equal($('.heading-actions .primary').textContent, '+ New task');
    assert.equal($('[data-action="shortcuts"]').textContent, 'Keyboard shortcuts ?');
    assert.equal($('#quick-add [type="submit"]').textContent, 'Add task ↵');
    assert.ok($$('.search-field kbd').every((kbd) => kbd.textContent === '⌘ K'));
  });
});

test('shortcuts are named as the controls\' shortcuts, not read as part of their names', async () => {
  const { $ } = await bootWorkspace();
  const shortcut = (control) => [spokenName(control), control.getAttribute('aria-keyshortcuts')];
  assert.deepEqual(shortcut($('[data-action="shortcuts"]')), ['Keyboard shortcuts', '?']);
  assert.deepEqual(shortcut($('#task-search')), ['Search tasks', 'Control+K Meta+K /']);
  const menu = [...$('.app-menu').querySelectorAll('[data-command]')].map(shortcut);
  assert.deepEqual(menu, [
    ['New task', 'N'],
    ['New group', 'Shift+N'],
    ['Search tasks', 'Control+K Meta+K'],
    ['Refresh', 'Control+R Meta+R'],
    ['Invitations', null],
    ['Settings', 'Control+, Meta+,'],
    ['Keyboard shortcuts', '?'],
    ['About Corvane', null],
    ['Sign out', null],
  ]);
});

test('folding controls are buttons that say whether they are open', async (t) => {
  const expanded = (summary) => [summary.getAttribute('role'), summary.getAttribute('aria-expanded')];
  await t.test('the application menu on its own', async () => {
    const { window: win } = new JSDOM('<!doctype html><body><div id="host"></div></body>');
    mountMenu(win.document, win.document.getElementById('host'), () => {});
    const summary = win.document.querySelector('.app-menu summary');
    assert.deepEqual(expanded(summary), ['button', 'false']);
    summary.click();
    await toggled();
    assert.deepEqual(expanded(summary), ['button', 'true']);
  });
  await t.test('the search panel and a row menu, also across a redraw', async () => {
    const { $, store } = await bootWorkspace({ state: { todos: [todo({ id: 7, title: 'Buy milk' })] } });
    for (const selector of ['.view-tools > summary', '.task-more > summary', '.app-menu > summary']) {
      assert.deepEqual(expanded($(selector)), ['button', 'false'], selector);
    }
    $('.task-more > summary').click();
    await toggled();
    assert.deepEqual(expanded($('.task-more > summary')), ['button', 'true']);
    // A redraw leaves the row menu open, and its button saying so; a change of its task closes it.
    store.update({ invitations: [{ id: 1 }] });
    await toggled();
    assert.deepEqual(expanded($('.task-more > summary')), ['button', 'true']);
    store.update({ todos: [todo({ id: 7, title: 'Buy milk', priority: 3 })] });
    await toggled();
    assert.equal($('.task-more').open, false);
    assert.deepEqual(expanded($('.task-more > summary')), ['button', 'false']);
    $('.view-tools > summary').click();
    await toggled();
    assert.deepEqual(expanded($('.view-tools > summary')), ['button', 'true']);
    store.update({ invitations: [{ id: 1 }, { id: 2 }] });
    await toggled();
    assert.deepEqual(expanded($('.view-tools > summary')), ['button', 'true']);
    $('.view-tools > summary').click();
    await toggled();
    assert.deepEqual(expanded($('.view-tools > summary')), ['button', 'false']);
  });
});

test('the About box opens once its facts are drawn, named by its label and described by the facts', async (t) => {
  const about = async (win) => {
    const { $, doc } = await bootWorkspace({ win });
    $('.app-menu').open = true;
    click($('[data-command="about"]'));
    return doc;
  };
  const described = (dialog) => (dialog.getAttribute('aria-describedby') || '').split(' ')
    .map((id) => dialog.ownerDocument.getElementById(id).textContent);
  const { createPage } = await import('./support/workspace-env.js');
  await t.test('filled', async () => {
    const win = createPage();
    let draw;
    win.TarnAbout = {
      fill: (host) => new Promise((resolve) => {
        draw = () => {
          host.innerHTML = '<p class="about-app">List 0.8.1</p><dl class="about-facts"><dt>Suite</dt><dd>Tarnwick 0.8.1</dd>'
            + '</dl><details class="about-build"><summary>Build details</summary><dl class="about-facts"><dt>Build</dt>'
            + '<dd>71</dd></dl></details><button class="about-copy">Copy details</button>';
          resolve();
        };
      }),
    };
    const doc = await about(win);
    assert.equal(openDialog(doc), null, 'not shown before its facts');
    draw();
    await flush();
    const dialog = openDialog(doc);
    assert.equal(dialog.getAttribute('aria-label'), 'About Corvane');
    assert.deepEqual(described(dialog), ['List 0.8.1', 'SuiteTarnwick 0.8.1']);
    assert.equal(dialog.querySelector('form').getAttribute('role'), 'none');
  });
  await t.test('without the desktop\'s facts, and failing', async () => {
    const doc = await about(createPage());
    assert.deepEqual(described(openDialog(doc)),
      ['Part of Tarnwick. Your tasks and groups use the same account as Corvane on your phone.']);
    const win = createPage();
    win.TarnAbout = { fill: async () => { throw new Error('about_info <failed>'); } };
    const failed = await about(win);
    await flush();
    assert.deepEqual(described(openDialog(failed)), ['about_info <failed>']);
  });
});

test('a dialog is named by its heading and described by its hint, a question by its detail', async () => {
  installDom();
  const sharing = createDialog('Sharing', 'Buy milk');
  const text = (element, attribute) => document.getElementById(element.getAttribute(attribute)).textContent;
  assert.equal(text(sharing.element, 'aria-labelledby'), 'Sharing');
  assert.equal(text(sharing.element, 'aria-describedby'), 'Buy milk');
  // No form stands between the dialog and its fields for assistive technology.
  assert.equal(sharing.form.getAttribute('role'), 'none');
  const settings = createDialog('Settings');
  assert.equal(settings.element.hasAttribute('aria-describedby'), false);

  const asked = confirmAction('Remove access?', 'Remove ann@example.test from this task?', 'Remove access', settings);
  const question = topDialog();
  assert.equal(text(question, 'aria-labelledby'), 'Remove access?');
  assert.equal(text(question, 'aria-describedby'), 'Remove ann@example.test from this task?');
  click(question.querySelector('button'));
  assert.equal(await asked, false);
  sharing.close();
  settings.close();
});

// What the polite live region of the page (or of the open dialog) says, each message a new element
// (WebKitGTK sends no event for a text changed in place).
function said(doc) {
  const dialogs = doc.querySelectorAll('dialog[open]');
  const host = dialogs.length ? dialogs[dialogs.length - 1] : doc.body;
  const region = [...host.children].find((child) => child.classList.contains('polite-announcer'));
  if (!region) return null;
  assert.equal(region.getAttribute('aria-live'), 'polite');
  return region.textContent;
}

test('losing the connection and getting it back are said once each; a routine refresh says nothing', async () => {
  const { doc, store } = await bootWorkspace({ state: { todos: [todo({ title: 'Buy milk' })] } });
  const region = () => [...doc.body.children].find((child) => child.classList.contains('polite-announcer'));
  assert.ok(region(), 'the region is in the page before anything is said in it');
  assert.equal(said(doc), '');
  for (const change of [{ loading: true }, { loading: false }]) store.update(change);
  assert.equal(said(doc), '', 'Refreshing… and Up to date are not said');

  const line = () => region().firstElementChild;
  store.update({ offline: true, error: 'Could not load data from the server.' });
  assert.equal(said(doc), 'You are reading the last saved copy. Reconnect and refresh to make changes.');
  const offlineLine = line();
  store.update({ loading: true });
  store.update({ loading: false });
  assert.equal(line(), offlineLine, 'said once');
  store.update({ offline: false, error: null });
  assert.equal(said(doc), 'Up to date');
  const back = line();
  store.update({ todos: [todo({ title: 'Call Bob' })] });
  assert.equal(line(), back);
});

// The window's timers on a clock the test moves on: `advance(ms)` runs what falls due meanwhile.
function steppedClock(win) {
  let now = 0;
  let next = 1;
  const due = new Map();
  win.setTimeout = (run, delay = 0, ...args) => {
    due.set(next, { at: now + Math.max(0, Number(delay) || 0), run: () => run(...args) });
    next += 1;
    return next - 1;
  };
  win.clearTimeout = (id) => due.delete(id);
  return {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const [id, timer] = [...due].sort(([, a], [, b]) => a.at - b.at)[0] ?? [];
        if (!timer || timer.at > end) break;
        due.delete(id);
        now = timer.at;
        timer.run();
      }
      now = end;
    },
  };
}

test('the number of tasks a search shows is said once typing pauses for a second, not between letters', async () => {
  const todos = [todo({ title: 'Buy milk' }), todo({ title: 'Buy bread' }), todo({ title: 'Call Bob' })];
  const { $, doc, win } = await bootWorkspace({ state: { todos } });
  const clock = steppedClock(win);
  type($('#task-search'), 'b');
  clock.advance(900);
  type($('#task-search'), 'bu');
  clock.advance(900);
  assert.equal(said(doc), '', 'nothing while letters come less than a second apart');
  clock.advance(100);
  assert.equal(said(doc), '2 shown');
  type($('#task-search'), '');
  clock.advance(1000);
  assert.equal(said(doc), '3 shown');
});

test('a task made from the workspace is said to be made', async (t) => {
  await t.test('quick add', async () => {
    const { $, doc, store, win } = await bootWorkspace({ state: { todos: [todo({ title: 'Buy milk' })] } });
    store.handlers.saveTodo = async (fields) => {
      const made = todo({ id: 501, title: fields.title });
      store.update({ todos: [...store.state.todos, made] });
      return made;
    };
    type($('#quick-title'), 'Water plants');
    $('#quick-add').dispatchEvent(new win.Event('submit', { bubbles: true, cancelable: true }));
    await flush();
    await flush();
    assert.equal(said(doc), 'Task created.');
    assert.ok($('.task-row[data-todo-id="501"]'));
  });
  await t.test('the task editor, and not when it is closed unsaved', async () => {
    const { $, doc } = await bootWorkspace({ state: { todos: [todo({ title: 'Buy milk' })] } });
    click($('.heading-actions [data-action="new-todo"]'));
    await flush();
    assert.equal(said(doc), '', 'closed without a task');
    nextResult.showTodoEditor = Promise.resolve(todo({ id: 502, title: 'Call Bob' }));
    click($('.heading-actions [data-action="new-todo"]'));
    await flush();
    await flush();
    assert.equal(said(doc), 'Task created.');
  });
});

test('signing out is said, and the focus it took away goes to the sign-in, nowhere else on the way; declined, it goes back where it was asked from', async (t) => {
  const answer = async (doc, choice) => {
    await flush();
    const question = doc.querySelector('dialog[open]');
    click([...question.querySelectorAll('button')].find((button) => button.textContent === choice));
    for (let round = 0; round < 4; round += 1) await flush();
  };
  for (const from of ['the sidebar', 'the application menu']) {
    await t.test(from, async () => {
      const { $, doc, store } = await bootWorkspace({ state: { todos: [todo({ title: 'Buy milk' })] } });
      // The store redraws the page while it signs out, before the sign-in is drawn.
      store.handlers.signOut = async () => {
        store.update({ loading: true });
        await flush();
        store.update({ user: null, todos: [], needsSignIn: true, error: 'You are signed out.', loading: false });
      };
      const moves = [];
      doc.addEventListener('focusin', (event) => {
        if (!event.target.closest('dialog')) moves.push(spokenName(event.target));
      });
      if (from === 'the sidebar') {
        $('.logout-action').focus();
        click($('.logout-action'));
      } else {
        $('details.app-menu').open = true;
        const item = $('.app-menu [data-command="sign-out"]');
        item.focus();
        click(item);
      }
      await answer(doc, 'Cancel');
      assert.equal(said(doc), '', 'declined: nothing said');
      // Declined, the focus is back where the question was asked from, not left on the body
      // (where a screen reader says nothing) until some later redraw.
      assert.equal(spokenName(doc.activeElement), from === 'the sidebar' ? 'Sign out' : 'Corvane menu');
      if (from === 'the sidebar') $('.logout-action').focus();
      else {
        $('details.app-menu').open = true;
        $('.app-menu [data-command="sign-out"]').focus();
      }
      moves.length = 0;
      click(from === 'the sidebar' ? $('.logout-action') : $('.app-menu [data-command="sign-out"]'));
      // (The question is asked with the focus let go: closed, it gives it back to nothing.)
      assert.equal(doc.activeElement.closest('dialog') && doc.activeElement.textContent, 'Cancel');
      await answer(doc, 'Sign out');
      assert.equal(said(doc), 'Signed out.');
      assert.equal(doc.activeElement.getAttribute('data-action'), 'sign-in');
      assert.deepEqual(moves, [spokenName(doc.activeElement)]);
    });
  }
});

test('a ticked check box keeps its element while focused and is made anew with its new name once the focus leaves', async () => {
  const { $, doc, store, win } = await bootWorkspace({ state: { todos: [todo({ id: 7, title: 'Buy milk' })] } });
  store.handlers.toggleTodo = async (task) => {
    store.update({ todos: [{ ...task, completed: true }] });
  };
  const box = $('.task-check');
  box.focus();
  click(box);
  await flush();
  assert.equal($('.task-check'), box, 'its new state was heard: the same element');
  assert.equal(box.getAttribute('aria-label'), 'Reopen Buy milk');
  $('.task-main').focus();
  await new Promise((resolve) => { win.setTimeout(resolve, 0); });
  const fresh = $('.task-check');
  assert.notEqual(fresh, box, 'met afresh when the focus comes back');
  assert.equal(fresh.checked, true);
  assert.equal(spokenName(fresh), 'Reopen Buy milk');
  assert.equal(doc.activeElement, $('.task-main'));
});

test('a text field of the workspace that the focus left is made anew, with its text', async () => {
  const { $, doc, win } = await bootWorkspace({ state: { todos: [todo({ title: 'Buy milk' })] } });
  const leave = () => new Promise((resolve) => { win.setTimeout(resolve, 0); });
  for (const id of ['task-search', 'quick-title']) {
    type($(`#${id}`), 'milk');
    const field = $(`#${id}`);
    $('#sort-filter').focus();
    await leave();
    assert.notEqual($(`#${id}`), field, id);
    assert.equal($(`#${id}`).value, 'milk');
    assert.equal(doc.activeElement, $('#sort-filter'));
  }
  // The window losing the focus leaves the field as it is.
  type($('#task-search'), 'milk');
  const field = $('#task-search');
  field.dispatchEvent(new win.FocusEvent('focusout', { bubbles: true }));
  await leave();
  assert.equal($('#task-search'), field);
});
