// One action changes only what it changed. A screen reader works through every element removed
// from the page and every one added before it says anything (50–80 ms each in a long list), so
// a redraw that builds unchanged rows anew keeps it silent for seconds. These tests watch the
// elements that a change takes out of the workspace and puts in (a MutationObserver), and where
// the focus and the open menus are afterwards.
import {
  bootWorkspace, click, flush, laidOut, press, todo,
} from './support/workspace-env.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const COUNT = 400;
// Undated, so the list orders them by title: Task 000, Task 001, …
const longList = () => Array.from({ length: COUNT }, (_, i) => todo({ id: 1000 + i, title: `Task ${String(i).padStart(3, '0')}` }));

const taskOf = (element) => element.closest('[data-todo-id]')?.getAttribute('data-todo-id') ?? null;

// The elements taken out of the workspace and put in while `work` runs, each once with the task
// whose row it was in (or is).
async function changedBy(env, work) {
  const removed = new Map();
  const added = new Map();
  const take = (records) => {
    for (const record of records) {
      for (const node of record.removedNodes) if (node.nodeType === 1) removed.set(node, taskOf(node) ?? taskOf(record.target));
      for (const node of record.addedNodes) if (node.nodeType === 1) added.set(node, taskOf(record.target) ?? taskOf(node));
    }
  };
  const observer = new env.win.MutationObserver(take);
  observer.observe(env.root, { childList: true, subtree: true });
  await work();
  for (let i = 0; i < 5; i += 1) await flush();
  take(observer.takeRecords());
  observer.disconnect();
  return { removed: [...removed], added: [...added] };
}

// A change as the store makes it: marked as running, the answer taken over, the list fetched
// again (new objects of the same tasks), the change done.
function storeChange(env, change) {
  return async () => {
    env.store.update({ pending: 1 });
    await flush();
    env.store.update({ todos: change(env.store.state.todos) });
    await flush();
    env.store.update({ todos: env.store.state.todos.map((task) => ({ ...task })) });
    env.store.update({ pending: 0 });
  };
}

const ticked = (id) => (todos) => todos.map((task) => (task.id === id ? { ...task, completed: !task.completed } : task));
const label = (element) => element.getAttribute('aria-label') || element.textContent.trim();
const rowOf = (env, title) => env.$(`.task-check[aria-label$=" ${title}"]`).closest('.task-row');

test('a tick, a tick that hides the task, a delete and a refresh that renames one task change only that task\'s row and the counts', async (t) => {
  const cases = [
    {
      name: 'Space on a task in the All list',
      act: (env, row) => {
        env.store.handlers.toggleTodo = storeChange(env, ticked(Number(taskOf(row))));
        row.querySelector('.task-check').focus();
        click(row.querySelector('.task-check'));
      },
    },
    {
      name: 'Space on a task in the Active filter',
      filter: { status: 'active', showCompleted: false },
      act: (env, row) => {
        env.store.handlers.toggleTodo = storeChange(env, ticked(Number(taskOf(row))));
        row.querySelector('.task-check').focus();
        click(row.querySelector('.task-check'));
      },
    },
    {
      name: 'confirming Delete in the row\'s menu',
      act: async (env, row) => {
        const id = Number(taskOf(row));
        env.store.handlers.deleteTodo = storeChange(env, (todos) => todos.filter((task) => task.id !== id));
        row.querySelector('details.task-more').open = true;
        click(row.querySelector('[data-action="delete-todo"]'));
        await flush();
        click([...env.doc.querySelectorAll('dialog[open] button')].find((button) => button.textContent === 'Delete'));
      },
    },
    {
      name: 'a refresh that brings another name for the task',
      act: (env, row) => {
        const id = Number(taskOf(row));
        env.store.update({ todos: env.store.state.todos.map((task) => (task.id === id ? { ...task, title: 'Task 002 renamed' } : task)) });
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = await bootWorkspace({ state: { todos: longList(), filter: c.filter || {} } });
      const before = env.$$('.task-row');
      const row = rowOf(env, 'Task 002');
      const { removed, added } = await changedBy(env, () => c.act(env, row));
      const id = taskOf(row);
      // Only the task's own elements leave, and rows come in only at the drawn window's end,
      // in place of that row.
      const others = removed.filter(([element, task]) => task !== id && !element.matches('.nav-link'));
      assert.deepEqual(others.map(([element]) => label(element)), [], 'elements of other rows taken out');
      const newRows = added.filter(([element, task]) => element.matches('.task-row') && task !== id);
      assert.ok(newRows.length <= 1, `${newRows.length} rows of other tasks drawn anew`);
      for (const kept of before) {
        if (kept === row) continue;
        assert.ok(kept.isConnected || !env.$(`.task-row[data-todo-id="${taskOf(kept)}"]`), `the row of ${taskOf(kept)} was drawn anew`);
      }
      // Inside the rows kept, nothing was added either.
      assert.deepEqual(added.filter(([element, task]) => !element.matches('.task-row, .nav-link') && task !== id)
        .map(([element]) => label(element)), []);
    });
  }
});

test('a tick that takes the task from its place gives the focus to the task beside it, and Space goes on down the list', async (t) => {
  const tick = async (env) => {
    const box = env.doc.activeElement;
    env.store.handlers.toggleTodo = storeChange(env, ticked(Number(box.getAttribute('data-id'))));
    click(box);
    for (let i = 0; i < 5; i += 1) await flush();
  };
  const focused = (env) => label(env.doc.activeElement);
  const place = (env) => Number(env.doc.activeElement.closest('.task-row').getAttribute('aria-posinset'));

  await t.test('in the All list, ticked tasks go to its end; the focus stays at the place, on the next task', async () => {
    const env = await bootWorkspace({ state: { todos: longList() } });
    rowOf(env, 'Task 002').querySelector('.task-check').focus();
    await tick(env);
    assert.equal(focused(env), 'Complete Task 003');
    assert.equal(place(env), 3, 'where the ticked task was');
    assert.equal(env.doc.activeElement.disabled, false, 'usable once the change is done');
    assert.equal(env.doc.activeElement.hasAttribute('aria-disabled'), false);
    assert.equal(env.store.state.todos.find((task) => task.id === 1002).completed, true);
    // Ticked again and again: one task after the other, each from the same place.
    await tick(env);
    await tick(env);
    assert.equal(focused(env), 'Complete Task 005');
    assert.equal(place(env), 3);
    assert.deepEqual(env.store.state.todos.filter((task) => task.completed).map((task) => task.title), ['Task 002', 'Task 003', 'Task 004']);
    assert.ok(!env.$('.task-row[data-todo-id="1002"]'), 'the ticked task, at the list\'s end, is not drawn');
  });

  await t.test('while the change runs, the ticked row stays at its place with the focus', async () => {
    const env = await bootWorkspace({ state: { todos: longList() } });
    const box = rowOf(env, 'Task 002').querySelector('.task-check');
    box.focus();
    let finish;
    env.store.handlers.toggleTodo = async () => {
      env.store.update({ todos: ticked(1002)(env.store.state.todos) });
      await new Promise((resolve) => { finish = resolve; });
    };
    click(box);
    await flush();
    assert.equal(env.doc.activeElement, box, 'the focus waits on the ticked box');
    assert.equal(Number(box.closest('.task-row').getAttribute('aria-posinset')), 3);
    assert.equal(env.$('.task-check[aria-label="Complete Task 003"]').disabled, true, 'the other boxes wait too');
    finish();
    for (let i = 0; i < 5; i += 1) await flush();
    assert.equal(focused(env), 'Complete Task 003');
    assert.equal(box.isConnected, false);
  });

  await t.test('the new state is alone at first: nothing else changes, nor is the change made, until the pause has passed', async () => {
    const env = await bootWorkspace({ state: { todos: longList() }, tickPause: 120 });
    const box = rowOf(env, 'Task 002').querySelector('.task-check');
    box.focus();
    env.store.handlers.toggleTodo = storeChange(env, ticked(1002));
    const changes = [];
    const observer = new env.win.MutationObserver((records) => changes.push(...records));
    observer.observe(env.root, { childList: true, subtree: true, attributes: true });
    click(box);
    await flush();
    assert.equal(box.checked, true, 'the box shows its new state at once');
    assert.deepEqual(changes.map((record) => `${record.type} ${record.attributeName ?? ''}`), [], 'and nothing else changed');
    assert.equal(env.store.callsOf('toggleTodo').length, 0);
    // Pressed again meanwhile, the box keeps the state the person gave it.
    click(box);
    assert.equal(box.checked, true);
    observer.disconnect();
    await new Promise((resolve) => { env.win.setTimeout(resolve, 150); });
    for (let i = 0; i < 5; i += 1) await flush();
    assert.equal(env.store.callsOf('toggleTodo').length, 1);
    assert.equal(focused(env), 'Complete Task 003');
    assert.equal(env.store.state.todos.find((task) => task.id === 1002).completed, true);
  });

  // Ten tasks, the last five completed (the list shows them after the open ones).
  const ten = () => longList().slice(0, 10).map((task, i) => (i >= 5 ? { ...task, completed: true } : task));
  const cases = [
    { name: 'unticked among the completed tasks, it goes back up; the next completed one takes the focus', box: 'Reopen Task 006', focused: 'Reopen Task 007' },
    { name: 'the last task unticked gives the focus to the one before it', box: 'Reopen Task 009', focused: 'Reopen Task 008' },
    { name: 'a tick that leaves the task in its place (first of the completed, by its title) keeps the focus on it', box: 'Complete Task 004', focused: 'Reopen Task 004' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = await bootWorkspace({ state: { todos: ten() } });
      env.$(`.task-check[aria-label="${c.box}"]`).focus();
      await tick(env);
      assert.equal(focused(env), c.focused);
    });
  }
});

test('after the person\'s own tick is done, a refresh that takes that task away leaves the focus on the view\'s heading', async () => {
  // Task 004, first of the completed tasks by its title once ticked, keeps its place and the focus.
  const ten = longList().slice(0, 10).map((task, i) => (i >= 5 ? { ...task, completed: true } : task));
  const env = await bootWorkspace({ state: { todos: ten } });
  const box = env.$('.task-check[aria-label="Complete Task 004"]');
  env.store.handlers.toggleTodo = storeChange(env, ticked(1004));
  box.focus();
  click(box);
  for (let i = 0; i < 5; i += 1) await flush();
  assert.equal(label(env.doc.activeElement), 'Reopen Task 004');
  // Another device deletes it: no change of the person's runs, so no other task takes its place.
  env.store.update({ todos: env.store.state.todos.filter((task) => task.id !== 1004) });
  const active = env.doc.activeElement;
  assert.ok(active.matches('.view-heading'), `the focus is on ${label(active)}`);
  assert.equal(label(active), 'List view');
});

test('grouped by date, a section that comes above an open row menu leaves the menu open with its focus', async () => {
  // Today is 13 March 2024 in these tests.
  const tasks = [todo({ id: 1, title: 'Due today', due_date: '2024-03-13' }), todo({ id: 2, title: 'Due tomorrow', due_date: '2024-03-14' })];
  const env = await bootWorkspace({ state: { todos: tasks } });
  const groups = env.$('#group-filter');
  groups.value = 'date';
  groups.dispatchEvent(new env.win.Event('change', { bubbles: true }));
  const row = env.$('.task-row[data-todo-id="1"]');
  const menu = row.querySelector('details.task-more');
  menu.open = true;
  const sharing = menu.querySelector('[data-action="share-todo"]');
  sharing.focus();
  // A late task comes and tomorrow's goes in the same refresh: as many sections as before, each
  // moved.
  env.store.update({ todos: [todo({ id: 3, title: 'Late one', due_date: '2024-03-01' }), tasks[0]] });
  assert.deepEqual(env.$$('.task-section h2').map((heading) => heading.textContent), ['Overdue', 'Today']);
  assert.equal(env.$('.task-row[data-todo-id="1"]'), row, 'the same row');
  assert.equal(menu.open, true);
  assert.equal(env.doc.activeElement, sharing);
});

test('with one task shown and its row menu open, a refresh that brings a second task leaves the menu open', async () => {
  const only = todo({ id: 5, title: 'Only one' });
  const env = await bootWorkspace({ state: { todos: [only] } });
  const menu = env.$('details.task-more');
  menu.open = true;
  const edit = menu.querySelector('[data-action="open-todo"]');
  edit.focus();
  for (const other of [todo({ id: 4, title: 'Another before it' }), todo({ id: 6, title: 'Zz after it' })]) {
    env.store.update({ todos: [...env.store.state.todos, other] });
    assert.equal(env.$('details.task-more[open]'), menu);
    assert.equal(env.doc.activeElement, edit);
  }
  assert.equal(env.$$('.task-row').length, 3);
});

test('a Delete confirmed from a row\'s menu gives the focus to the task beside it before its row goes', async (t) => {
  // A screen reader works through the elements removed before a focus told after them.
  const cases = [
    { name: 'a task in the middle of the list: the next one', title: 'Task 002', focused: 'Actions for Task 003' },
    { name: 'the last task: the one before it', count: 10, title: 'Task 009', focused: 'Actions for Task 008' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = await bootWorkspace({ state: { todos: longList().slice(0, c.count ?? COUNT) } });
      const row = rowOf(env, c.title);
      const id = Number(taskOf(row));
      env.store.handlers.deleteTodo = storeChange(env, (todos) => todos.filter((task) => task.id !== id));
      const summary = row.querySelector('details.task-more > summary');
      summary.focus();
      row.querySelector('details.task-more').open = true;
      click(row.querySelector('[data-action="delete-todo"]'));
      await flush();
      // (The browser gives the focus back to the menu's button as the question closes.)
      summary.focus();
      const focusedWhile = [];
      env.doc.addEventListener('focusin', (event) => focusedWhile.push([label(event.target), row.isConnected]));
      click([...env.doc.querySelectorAll('dialog[open] button')].find((button) => button.textContent === 'Delete'));
      for (let i = 0; i < 5; i += 1) await flush();
      assert.equal(label(env.doc.activeElement), c.focused);
      assert.deepEqual(focusedWhile, [[c.focused, true]], 'the focus moved once, while the row was still there');
      // The row, and the rest of the change, go once the page has been drawn with the new focus.
      await laidOut(env.win);
      await flush();
      assert.equal(row.isConnected, false, 'the row is gone');
      assert.equal(label(env.doc.activeElement), c.focused);
      assert.equal(env.$$('.task-row').some((other) => taskOf(other) === String(id)), false);
      assert.match(env.$('.nav-link[data-status="all"]').textContent, new RegExp(`\\D${(c.count ?? COUNT) - 1}$`));
    });
  }
});

test('a view chosen with its key comes in whole, and the view left goes whole once the focus is placed in the new one', async (t) => {
  // Due today, so that every view shows them.
  const dated = () => longList().map((task) => ({ ...task, due_date: '2024-03-13' }));
  const cases = [
    { name: 'the list to the week', key: '2', from: 'Task 002', focused: (el) => el.matches('.all-day-task[data-id="1002"]') },
    { name: 'the list to the focus view', key: '5', from: 'Task 002', focused: (el) => (taskOf(el) ?? el.getAttribute('data-id')) === '1002' },
    { name: 'the week back to the list', key: '1', start: 'week', from: 'Task 002', focused: (el) => el.matches('.task-check[data-id="1002"]') },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = await bootWorkspace({ state: { todos: dated() }, leavePause: 40 });
      if (c.start) env.controller.setView(c.start);
      const from = env.$(`[data-todo-id="${1000 + Number(c.from.slice(5))}"] .task-check, .all-day-task[data-id="${1000 + Number(c.from.slice(5))}"]`);
      from.focus();
      const old = env.$('.view-content');
      const changes = [];
      const observer = new env.win.MutationObserver((records) => changes.push(...records));
      observer.observe(env.root, { childList: true, subtree: true });
      const elements = (records, kind) => records.flatMap((record) => [...record[kind]]).filter((node) => node.nodeType === 1);
      press(from, c.key, { altKey: true });
      const fresh = env.$('.view-content');
      assert.notEqual(fresh, old);
      assert.ok(c.focused(env.doc.activeElement), env.doc.activeElement.outerHTML.slice(0, 120));
      assert.ok(fresh.contains(env.doc.activeElement), 'the focus is in the new view');
      // The rows of the view left are neither removed nor changed one by one: it stays, out of the
      // accessibility tree, until the focus has been told.
      changes.push(...observer.takeRecords());
      const now = changes.splice(0);
      assert.ok(elements(now, 'addedNodes').includes(fresh));
      assert.ok(!elements(now, 'removedNodes').some((node) => old.contains(node) || node === old), 'nothing of the view left goes yet');
      assert.ok(now.every((record) => record.target !== old && !old.contains(record.target)), 'nothing in it changes');
      assert.equal(old.getAttribute('aria-hidden'), 'true');
      assert.ok(elements(now, 'addedNodes').length + elements(now, 'removedNodes').length <= 10,
        `${elements(now, 'addedNodes').length} added, ${elements(now, 'removedNodes').length} removed`);
      await new Promise((resolve) => { env.win.setTimeout(resolve, 60); });
      changes.push(...observer.takeRecords());
      assert.deepEqual(elements(changes.splice(0), 'removedNodes'), [old], 'then it goes whole');
      assert.ok(fresh.contains(env.doc.activeElement), 'the focus stays where it was placed');
      observer.disconnect();
    });
  }
});
