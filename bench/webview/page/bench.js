// The workspace with thousands of tasks in the real web view: the real controller, the real
// store over the ready-made fake platform, a fixed clock. Each figure is split into the script
// part (what the call itself takes: markup, assignment, the controller's own work) and the
// layout part (the style and layout the browser still owes, forced by reading a layout value).
// Baselines from the same run: a plain markup text of the list frame's length assigned the same
// way, and that frame's markup parsed into an element outside the document.
//
// The page's address may carry `tasks` (how many, default 5,000) and `rounds`.
//
// Every timed step is checked to have done its work (a render that drew other rows, a
// keystroke that changed the shown count where it should, a scroll that moved, an editor that
// opened); a figure whose step did not is reported with `invalid` and the reason, and is never
// judged against its goal.
//
// The figures go to the host through "bench_report"; nothing is judged here.
import { boot } from '../main.js';
import { createStore } from '../store.js';
import { createFakePlatform } from '../tests/page/support/fakes.js';
import { NOW, TASKS, makeData, makeRenderData } from './data.js';
import { measureDataPath, median } from './data-path.js';

const query = new URLSearchParams(location.search);
const COUNT = Number(query.get('tasks')) || TASKS;
// Few rounds: before the speed work one round of the full render took seconds.
const ROUNDS = Number(query.get('rounds')) || 7;
const WARM_UP = 1;
const SCROLL_STEP = 150;

const desktop = window.__DESKTOP__;
const step = (what) => console.log(`webview bench: ${what}`);
const report = (value) => desktop.invoke('bench_report', { report: value });

// Lets the browser paint what the last round left, so every round starts from a quiet page.
const settle = () => new Promise((resolve) => {
  requestAnimationFrame(() => setTimeout(resolve, 0));
});

const root = document.getElementById('root');
const scratch = document.getElementById('bench-scratch');
const forceLayout = () => root.offsetHeight + scratch.offsetHeight;

// Runs `step` (which may prepare untimed work through `before` and tidy up through `after`)
// and splits its time. `check(i)`, run after the step and its layout, says why the step did
// not do its work, or nothing when it did.
async function split(rounds, { before, step, check, after }) {
  const script = [];
  const layout = [];
  let invalid = '';
  for (let i = 0; i < WARM_UP + rounds; i += 1) {
    if (before) before(i);
    forceLayout();
    await settle();
    const start = performance.now();
    step(i);
    const middle = performance.now();
    forceLayout();
    const end = performance.now();
    const why = check ? check(i) : '';
    if (why && !invalid) invalid = why;
    if (after) await after(i);
    if (i >= WARM_UP) {
      script.push(middle - start);
      layout.push(end - middle);
    }
  }
  const total = script.map((ms, i) => ms + layout[i]);
  const figure = { script: median(script), layout: median(layout), total: median(total), worst: Math.max(...total) };
  if (invalid) figure.invalid = invalid;
  return figure;
}

// A markup text of `length` characters with no more structure than paragraphs of words.
function plainMarkup(length) {
  const block = `<p>${'plain words of text '.repeat(8)}</p>`;
  return block.repeat(Math.ceil(length / block.length)).slice(0, length - 4).replace(/<[^>]*$/, '');
}

function typeSearch(field, value) {
  field.value = value;
  field.setSelectionRange(value.length, value.length);
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

// What scrolls through the rows: the view content of the list and the timeline, the undated
// panel of the week (the week itself is not scrolled here).
const SCROLLERS = { list: '.view-content', timeline: '.view-content', week: '.undated-panel' };
let scroller = SCROLLERS.list;
const content = () => root.querySelector(scroller);
const rows = () => root.querySelectorAll('.task-row');
// The first drawn rows, which another order draws differently.
const firstRowId = () => Array.from(root.querySelectorAll('.task-row'), (row) => row.getAttribute('data-todo-id'))
  .slice(0, 8).join(' ');
const shownCount = () => Number.parseInt((root.querySelector('.result-count') || {}).textContent, 10);

function frameFacts() {
  const view = content();
  return {
    markupLength: root.innerHTML.length,
    elements: root.getElementsByTagName('*').length,
    svgElements: root.getElementsByTagName('svg').length,
    rows: rows().length,
    listSize: Number((root.querySelector('.task-row[aria-setsize]') || { getAttribute: () => 0 }).getAttribute('aria-setsize')),
    scrollHeight: view ? view.scrollHeight : 0,
  };
}

async function measureView(controller, store, view) {
  const figures = {};
  const rowsShown = {};
  controller.setView(view);
  scroller = SCROLLERS[view];
  store.setFilter({ query: '' });
  await settle();
  const facts = frameFacts();

  // Every round swaps the store's tasks between two sets (the same tasks under other ids, as
  // after a refresh that replaced them all), so every render orders them and draws other rows
  // than the last one.
  // A third set has one task fewer, so the counts around the list change too (a refresh that
  // brought a task more or less): the frame's counts are drawn anew with the rows.
  const sets = [store.state.todos, store.state.todos.map((task) => ({ ...task, id: task.id + COUNT }))];
  sets.push(sets[1].slice(1));
  let before = '';
  let other = 1;
  const swapRound = (i) => {
    store.state.todos = sets[i % 2 ? 0 : other];
    controller.render();
  };
  const drewOther = () => {
    const now = firstRowId();
    const why = !now ? 'no row drawn' : now === before ? 'the render drew the rows it had' : '';
    before = now;
    return why;
  };
  before = firstRowId();
  figures.fullRender = await split(ROUNDS, { step: swapRound, check: drewOther });
  store.state.todos = sets[0];
  controller.render();
  other = 2;
  const total = () => (root.querySelector('.stats-line strong') || {}).textContent;
  let counted = '';
  figures.fullRenderCounts = await split(ROUNDS, {
    before: () => { counted = total(); },
    step: swapRound,
    check: () => drewOther() || (total() === counted ? 'the counts did not change' : ''),
  });
  other = 1;
  store.state.todos = sets[0];
  controller.render();
  figures.fullRenderScrolled = await split(ROUNDS, {
    before: () => { content().scrollTop = content().scrollHeight / 2; before = firstRowId(); },
    step: swapRound,
    check: drewOther,
  });
  store.state.todos = sets[0];
  controller.render();
  content().scrollTop = 0;
  await settle();

  // Scrolling down from the top a wheel step at a time; the scroll event is dispatched at once
  // so the controller's answer to it is inside the timed step (the browser's own comes later).
  let from = 0;
  figures.scrollStep = await split(ROUNDS * 3, {
    before: () => { from = content().scrollTop; },
    step: () => {
      content().scrollTop = from + SCROLL_STEP;
      content().dispatchEvent(new Event('scroll'));
    },
    check: () => (content().scrollTop > from ? '' : 'the list did not scroll'),
  });
  // A jump, as when the scroll bar's thumb is dragged: to a third, then two thirds, of the list.
  figures.scrollJump = await split(ROUNDS, {
    before: () => { from = content().scrollTop; },
    step: (i) => {
      content().scrollTop = (content().scrollHeight * (i % 2 ? 1 : 2)) / 3;
      content().dispatchEvent(new Event('scroll'));
    },
    check: () => {
      const box = content().getBoundingClientRect();
      const middle = box.top + content().clientHeight / 2;
      const blank = Array.from(content().querySelectorAll('.view-spacer:not([hidden])')).some((spacer) => {
        const area = spacer.getBoundingClientRect();
        return area.top < middle && area.bottom > middle;
      });
      return blank || !rows().length ? 'nothing drawn where the list was scrolled to' : '';
    },
  });
  content().scrollTop = 0;
  await settle();

  // Opening the editor on a task shown near the top (in the week, an undated one).
  figures.openEditor = await split(ROUNDS, {
    step: (i) => {
      const main = root.querySelectorAll('.task-row .task-main')[i % 3];
      main.click();
    },
    check: () => (document.querySelector('dialog[open]') ? '' : 'no editor opened'),
    after: async () => {
      const dialog = document.querySelector('dialog[open]');
      if (dialog) dialog.close();
      await settle();
    },
  });

  // Keystrokes through the search field, as the user types them with the panel open.
  root.querySelector('details.view-tools').open = true;
  const field = () => document.getElementById('task-search');
  field().focus();
  const keystroke = async (name, from, to, changes) => {
    let count = 0;
    figures[name] = await split(ROUNDS, {
      before: () => { typeSearch(field(), from); count = shownCount(); },
      step: () => typeSearch(field(), to),
      check: () => (changes && shownCount() === count ? 'the shown count did not change' : ''),
    });
    rowsShown[name] = rows().length;
  };
  await keystroke('searchFirstLetter', '', 'c', true);
  await keystroke('searchSameResult', 'writ', 'write', false);
  await keystroke('searchNarrowing', 'item 4', 'item 49', true);
  await keystroke('searchClearing', 'c', '', true);
  if (document.activeElement !== field()) throw new Error('the search field lost the focus');
  typeSearch(field(), '');
  field().blur();
  root.querySelector('details.view-tools').open = false;
  return { figures, rows: rowsShown, frame: facts };
}

async function run() {
  step('started');
  await document.fonts.ready;
  const result = { engine: navigator.userAgent, tasks: COUNT, rounds: ROUNDS, window: [innerWidth, innerHeight] };

  // The data path first, on a quiet page.
  result.dataPath = measureDataPath(makeData(COUNT), 25);

  const data = makeRenderData(COUNT);
  const fake = createFakePlatform({
    service: { user: { id: 7, name: 'Ann Example', email: 'ann@example.test', week_starts_on: 0 }, ...data },
  });
  const store = createStore(fake.platform);
  store.setFilter({ status: 'all', showCompleted: true });
  await store.load();
  localStorage.setItem('list.view', 'list');
  const controller = await boot(window, { platform: fake.platform, store, now: NOW, noTimer: true });
  await settle();
  if (store.state.todos.length !== COUNT || shownCount() !== COUNT) {
    throw new Error(`expected ${COUNT} tasks shown, found ${shownCount()}`);
  }
  const markup = root.innerHTML;
  step('booted');

  result.views = {};
  for (const view of ['list', 'timeline']) {
    result.views[view] = await measureView(controller, store, view);
    step(`${view} measured`);
  }
  // The week lists the open undated tasks beside the days; the benchmark's data leave nearly
  // every undated task completed, so the week is measured over the same tasks with the undated
  // ones open (about a fifth of all tasks).
  const tasks = store.state.todos;
  store.state.todos = tasks.map((task) => (task.due_date ? task : { ...task, completed: false }));
  result.views.week = await measureView(controller, store, 'week');
  step('week measured');
  store.state.todos = tasks;

  // Baselines with the list frame's own size.
  const plain = plainMarkup(markup.length);
  const baselines = {};
  baselines.plainMarkup = await split(ROUNDS, {
    before: () => { scratch.textContent = ''; },
    step: () => { scratch.innerHTML = plain; },
  });
  scratch.textContent = '';
  baselines.parseDetached = await split(ROUNDS, {
    step: () => { document.createElement('div').innerHTML = markup; },
  });
  result.baselines = baselines;
  controller.destroy();
  return result;
}

run().then(
  (result) => report(result),
  (failure) => report({ error: `${failure && failure.stack ? failure.stack : failure}` }),
);
