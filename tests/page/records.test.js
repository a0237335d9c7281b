// A control that stands for a record (a group, a task) is only ever the control of that record:
// a redraw that brings the same number of controls in another order, or shows another record
// where one was, must not hand the focused element, and the focus with it, to another record,
// where the next key would act on a task or group the person never chose.
import {
  bootWorkspace, click, flush, todo,
} from './support/workspace-env.js';
import { nextResult } from './support/fake-views.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const group = (id, name) => ({ id, name, color: '#14b8a6', parent: null, access: 'owner' });
const said = (element) => (element.getAttribute('aria-label') ?? element.textContent).trim();
const settled = async () => {
  for (let i = 0; i < 5; i += 1) await flush();
};

// Boots on `c.state` (in `c.view`), focuses `c.control`, makes `c.change` as a refresh would and
// gives what then holds the focus.
async function focusThenChange(c) {
  const env = await bootWorkspace({ state: c.state });
  if (c.view) env.controller.setView(c.view);
  const control = env.$(c.control);
  control.focus();
  c.change(env);
  await settled();
  return { env, control, active: env.doc.activeElement };
}

test('a refresh that reorders the controls of records leaves the focus on the same record\'s control', async (t) => {
  // Due today (13 March) without a time: the day's and the week's "No time" row, in the order of
  // their titles.
  const untimed = [todo({ id: 11, title: 'Apples', due_date: '2024-03-13' }), todo({ id: 12, title: 'Bread', due_date: '2024-03-13' })];
  const cases = [
    {
      name: 'a group in the sidebar renamed so that it sorts after the other',
      state: { categories: [group(1, 'Home'), group(2, 'Work')] },
      control: '.group-link[data-id="1"]',
      change: (env) => env.store.update({ categories: [group(1, 'Zoo'), group(2, 'Work')] }),
      focused: 'Zoo',
    },
    ...['day', 'week'].map((view) => ({
      name: `the ${view} view's untimed task, its neighbour renamed so that it sorts first`,
      state: { todos: untimed },
      view,
      control: '.all-day-task[data-id="11"]',
      change: (env) => env.store.update({ todos: [untimed[0], { ...untimed[1], title: 'Aardvark' }] }),
      focused: 'Apples',
    })),
    ...['day', 'week'].map((view) => ({
      name: `the ${view} view's untimed task renamed so that it sorts last`,
      state: { todos: untimed },
      view,
      control: '.all-day-task[data-id="11"]',
      change: (env) => env.store.update({ todos: [{ ...untimed[0], title: 'Cherries' }, untimed[1]] }),
      focused: 'Cherries',
    })),
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { control, active } = await focusThenChange(c);
      assert.equal(active.getAttribute('data-id'), control.getAttribute('data-id'), `the focus is on ${said(active).slice(0, 60)}`);
      assert.ok(said(active).startsWith(c.focused), said(active));
    });
  }
});

test('a refresh that takes the focused record\'s control away, or shows another record in its place, gives the focus to no other record', async (t) => {
  const untimed = [
    todo({ id: 11, title: 'Apples', due_date: '2024-03-13' }),
    todo({ id: 12, title: 'Bread', due_date: '2024-03-13' }),
    todo({ id: 13, title: 'Cheese', due_date: '2024-03-13' }),
  ];
  const cases = [
    {
      name: 'a group deleted elsewhere while another is made',
      state: { categories: [group(1, 'Home'), group(2, 'Work')] },
      control: '.group-link[data-id="1"]',
      change: (env) => env.store.update({ categories: [group(3, 'Garden'), group(2, 'Work')] }),
    },
    ...['day', 'week'].map((view) => ({
      name: `the ${view} view's untimed task completed elsewhere while another arrives`,
      state: { todos: untimed.slice(0, 2), filter: { status: 'active', showCompleted: false } },
      view,
      control: '.all-day-task[data-id="11"]',
      change: (env) => env.store.update({ todos: [{ ...untimed[0], completed: true }, untimed[1], untimed[2]] }),
    })),
    ...['complete-focus', 'open-todo'].map((action) => ({
      name: `the focus card's ${action} button, another task due first now`,
      state: { todos: untimed.slice(0, 2), filter: { status: 'active', showCompleted: false } },
      view: 'focus',
      control: `.focus-card [data-action="${action}"][data-id="11"]`,
      change: (env) => env.store.update({ todos: [{ ...untimed[0], due_date: '2024-03-20' }, untimed[1]] }),
    })),
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { env, control, active } = await focusThenChange(c);
      assert.notEqual(active, env.doc.body);
      const record = active.closest('[data-todo-id]')?.getAttribute('data-todo-id') ?? active.getAttribute('data-id');
      assert.ok(record === null || record === control.getAttribute('data-id'), `the focus is on ${said(active).slice(0, 60)}`);
    });
  }
});

// The person's own change, made as the store makes it: marked as running, the answer taken over,
// the list read again, the change done; `hold` keeps it running until called.
function ownChange(env, change) {
  const control = {};
  const running = new Promise((resolve) => { control.finish = resolve; });
  return {
    control,
    handler: async () => {
      env.store.update({ pending: 1 });
      await flush();
      env.store.update({ todos: change(env.store.state.todos) });
      await running;
      env.store.update({ todos: env.store.state.todos.map((task) => ({ ...task })), pending: 0 });
      return null;
    },
  };
}

const completed = (id) => (todos) => todos.map((task) => (task.id === id ? { ...task, completed: true } : task));

test('in the focus view, the person hears the task the card shows before a key can act on it, and a tick in Up next hands the focus to the next task', async (t) => {
  // Shown: the first by deadline; Up next: the others in order.
  const tasks = ['Write the report', 'Call mum', 'Buy bread', 'Fix the tap'].map((title, i) => todo({ id: 41 + i, title, due_date: `2024-03-1${3 + i}` }));
  const cases = [
    { name: 'Mark complete', control: '[data-action="complete-focus"][data-id="41"]', done: 41, focused: 'Mark complete Call mum', card: 'Call mum' },
    { name: 'a tick in Up next', control: '.task-check[data-id="43"]', done: 43, focused: 'Complete Fix the tap', card: 'Write the report' },
    { name: 'a tick on the last task of Up next', control: '.task-check[data-id="44"]', done: 44, focused: 'Complete Buy bread', card: 'Write the report' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = await bootWorkspace({ state: { todos: tasks, filter: { status: 'active', showCompleted: false } } });
      env.controller.setView('focus');
      const pressed = env.$(c.control);
      const change = ownChange(env, completed(c.done));
      env.store.handlers.toggleTodo = change.handler;
      pressed.focus();
      click(pressed);
      await settled();
      // While the change runs, the focus waits where the person pressed.
      assert.equal(env.doc.activeElement, pressed, `while the change runs: ${said(env.doc.activeElement).slice(0, 60)}`);
      change.control.finish();
      await settled();
      const active = env.doc.activeElement;
      assert.equal(said(active), c.focused);
      assert.notEqual(active, pressed, 'a new control, heard as the focus reaches it');
      assert.equal(active.disabled, false);
      assert.equal(active.hasAttribute('aria-disabled'), false);
      assert.equal(env.$('.focus-card h2').textContent, c.card);
    });
  }
});

// The task editor opened from a task's control, the store changed meanwhile as the editor's own
// save or delete changes it, then closed with the editor's result. (The browser gives the focus
// back to the control that opened the editor when it can, else leaves it on the body.)
async function edit(env, opener, change, result) {
  let close;
  nextResult.showTodoEditor = new Promise((resolve) => { close = resolve; });
  opener.focus();
  click(opener);
  await settled();
  const field = env.doc.createElement('input');
  env.doc.body.append(field);
  field.focus();
  env.store.update({ todos: change(env.store.state.todos) });
  field.remove();
  if (opener.isConnected) opener.focus();
  close(result);
  await settled();
}

test('a task deleted, or completed, in its editor hands the focus on to the task that stood after it, as a tick does', async (t) => {
  const many = () => Array.from({ length: 300 }, (_, i) => todo({ id: 1000 + i, title: `Task ${String(i).padStart(3, '0')}` }));
  const few = () => many().slice(0, 4);
  const gone = (id) => (todos) => todos.filter((task) => task.id !== id);
  const cases = [
    { name: 'deleted, opened from its title', tasks: few, opener: '.task-main[data-id="1001"]', change: gone(1001), result: { deleted: true, id: 1001 }, focused: 'Task 002' },
    { name: 'deleted, the last task', tasks: few, opener: '.task-main[data-id="1003"]', change: gone(1003), result: { deleted: true, id: 1003 }, focused: 'Task 002' },
    { name: 'deleted, opened from its row menu', tasks: few, opener: '.task-row[data-todo-id="1001"] .row-menu [data-action="open-todo"]', change: gone(1001), result: { deleted: true, id: 1001 }, focused: 'Actions for Task 002' },
    { name: 'deleted in a long list, far from its start', tasks: many, opener: '.task-main[data-id="1005"]', change: gone(1005), result: { deleted: true, id: 1005 }, focused: 'Task 006' },
    { name: 'completed in the All list (it goes to the end)', tasks: few, opener: '.task-main[data-id="1001"]', change: completed(1001), result: { id: 1001, completed: true }, focused: 'Task 002' },
    { name: 'completed in a long All list (its end not drawn)', tasks: many, opener: '.task-main[data-id="1005"]', change: completed(1005), result: { id: 1005, completed: true }, focused: 'Task 006' },
    { name: 'completed, the Active filter hiding it', tasks: few, filter: { status: 'active', showCompleted: false }, opener: '.task-main[data-id="1001"]', change: completed(1001), result: { id: 1001, completed: true }, focused: 'Task 002' },
    { name: 'saved otherwise, in its place', tasks: few, opener: '.task-main[data-id="1001"]', change: (todos) => todos.map((task) => (task.id === 1001 ? { ...task, notes: 'Now with notes' } : task)), result: { id: 1001, notes: 'Now with notes' }, focused: 'Task 001' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = await bootWorkspace({ state: { todos: c.tasks(), filter: c.filter || {} } });
      const opener = env.$(c.opener);
      const openerTask = opener.closest('[data-todo-id]').getAttribute('data-todo-id');
      await edit(env, opener, c.change, c.result);
      const active = env.doc.activeElement;
      assert.ok(said(active).startsWith(c.focused), `the focus is on ${said(active).slice(0, 60)}`);
      const row = active.closest('.task-row');
      if (c.focused !== `Task 00${Number(openerTask) - 1000}`) {
        assert.notEqual(row.getAttribute('data-todo-id'), openerTask);
        // At the place where the task stood.
        assert.equal(active.className, opener.className);
      }
    });
  }
});
