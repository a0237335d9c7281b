// A control that stands for a record (a group, a task) is only ever the control of that record:
// a redraw that brings the same number of controls in another order, or shows another record
// where one was, must not hand the focused element, and the focus with it, to another record,
// where the next key would act on a task or group the person never chose.
import {
  bootWorkspace, click, flush, todo,
} from './support/workspace-env.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const group = (id, name) => ({ id, name, color: '#14b8a6', parent: null, access: 'owner' });
const said = (element) => (element.getAttribute('aria-label') ?? element.textContent).trim();
const settled = async () => {
  for (let i = 0; i < 5; i += 1) await flush();
};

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
      const env = await bootWorkspace({ state: c.state });
      if (c.view) env.controller.setView(c.view);
      const control = env.$(c.control);
      control.focus();
      c.change(env);
      await settled();
      const active = env.doc.activeElement;
      assert.equal(active.getAttribute('data-id'), control.getAttribute('data-id'), `the focus is on ${said(active)}`);
      assert.ok(said(active).startsWith(c.focused), said(active));
    });
  }
});

test('a refresh that takes the focused record\'s control away gives the focus to no other record', async (t) => {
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
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = await bootWorkspace({ state: c.state });
      if (c.view) env.controller.setView(c.view);
      env.$(c.control).focus();
      c.change(env);
      await settled();
      const active = env.doc.activeElement;
      assert.equal(active.getAttribute('data-id'), null, `the focus is on ${said(active)}`);
    });
  }
});
