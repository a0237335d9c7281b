// The workspace with 5,000 tasks in the real web view: the real controller, the real store over
// the ready-made fake platform, a fixed clock. Each figure is split into the script part (what
// the call itself takes: markup, assignment, the controller's own work) and the layout part
// (the style and layout the browser still owes the frame, forced by reading a layout value).
// Baselines from the same run: a plain markup text of the same length assigned the same way,
// and the frame's own markup parsed into an element outside the document.
//
// The figures go to the host through "bench_report"; nothing is judged here.
import { boot } from '../main.js';
import { createStore } from '../store.js';
import { createFakePlatform } from '../tests/page/support/fakes.js';
import { NOW, TASKS, makeData, makeRenderData } from './data.js';
import { measureDataPath, median } from './data-path.js';

// Few rounds: before the speed work one round of the full render took seconds.
const ROUNDS = 7;
const WARM_UP = 1;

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

// Runs `step` (which may prepare untimed work through `before`) and splits its time.
async function split(rounds, { before, step }) {
  const script = [];
  const layout = [];
  for (let i = 0; i < WARM_UP + rounds; i += 1) {
    if (before) before(i);
    forceLayout();
    await settle();
    const start = performance.now();
    step(i);
    const middle = performance.now();
    forceLayout();
    const end = performance.now();
    if (i >= WARM_UP) {
      script.push(middle - start);
      layout.push(end - middle);
    }
  }
  const total = script.map((ms, i) => ms + layout[i]);
  return { script: median(script), layout: median(layout), total: median(total) };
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

async function run() {
  step('started');
  await document.fonts.ready;
  const result = { engine: navigator.userAgent, tasks: TASKS, rounds: ROUNDS, window: [innerWidth, innerHeight] };

  // The data path first, on a quiet page.
  result.dataPath = measureDataPath(makeData(), 25);

  const data = makeRenderData();
  const fake = createFakePlatform({
    service: { user: { id: 7, name: 'Ann Example', email: 'ann@example.test', week_starts_on: 0 }, ...data },
  });
  const store = createStore(fake.platform);
  store.setFilter({ status: 'all', showCompleted: true });
  await store.load();
  localStorage.setItem('list.view', 'list');
  const controller = await boot(window, { platform: fake.platform, store, now: NOW, noTimer: true });
  await settle();
  const content = () => root.querySelector('.view-content');
  if (store.state.todos.length !== TASKS || root.querySelectorAll('.task-row').length !== TASKS) {
    throw new Error(`expected ${TASKS} task rows, found ${root.querySelectorAll('.task-row').length}`);
  }

  const markup = root.innerHTML;
  result.frame = {
    markupLength: markup.length,
    elements: root.getElementsByTagName('*').length,
    svgElements: root.getElementsByTagName('svg').length,
    rows: root.querySelectorAll('.task-row').length,
  };

  step('booted');
  const figures = {};
  const rows = {};
  const shownRows = () => root.querySelectorAll('.task-row').length;
  figures.fullRender = await split(ROUNDS, { step: () => controller.render() });
  figures.fullRenderScrolled = await split(ROUNDS, {
    before: () => { content().scrollTop = content().scrollHeight / 2; },
    step: () => controller.render(),
  });
  // The same with a fifth of the rows, for what one row costs.
  store.setFilter({ query: 'write' });
  rows.fullRenderFifth = shownRows();
  figures.fullRenderFifth = await split(ROUNDS, { step: () => controller.render() });
  store.setFilter({ query: '' });
  step('full renders measured');

  // Keystrokes through the search field, as the user types them with the panel open.
  root.querySelector('details.view-tools').open = true;
  const field = () => document.getElementById('task-search');
  field().focus();
  const keystroke = async (name, from, to) => {
    figures[name] = await split(ROUNDS, {
      before: () => typeSearch(field(), from),
      step: () => typeSearch(field(), to),
    });
    rows[name] = shownRows();
  };
  await keystroke('searchFirstLetter', '', 'c');
  await keystroke('searchSameResult', 'writ', 'write');
  await keystroke('searchNarrowing', 'item 4', 'item 49');
  await keystroke('searchClearing', 'c', '');
  if (document.activeElement !== field()) throw new Error('the search field lost the focus');
  result.rows = rows;
  step('keystrokes measured');

  // Baselines with the frame's own size.
  const plain = plainMarkup(markup.length);
  figures.plainMarkup = await split(ROUNDS, {
    before: () => { scratch.textContent = ''; },
    step: () => { scratch.innerHTML = plain; },
  });
  scratch.textContent = '';
  figures.parseDetached = await split(ROUNDS, {
    step: () => { document.createElement('div').innerHTML = markup; },
  });

  result.figures = figures;
  controller.destroy();
  return result;
}

run().then(
  (result) => report(result),
  (failure) => report({ error: `${failure && failure.stack ? failure.stack : failure}` }),
);
