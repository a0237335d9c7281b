// Workspace render cost in node + jsdom: a full render of the list view with
// 5,000 tasks, and one search keystroke (which redraws the view content only).
// Run: node bench/workspace-render.bench.js [rounds]
// Figures are medians in milliseconds. jsdom is far slower and heavier than the
// web view at building a document (about 1.3 GB for one frame of this size),
// so the script restarts itself with a larger heap, and the ratios to the
// baseline (parsing the same view markup into a detached element) say more
// than the absolute times.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

if (!process.execArgv.some((flag) => flag.startsWith('--max-old-space-size'))) {
  const child = spawnSync(process.execPath, ['--max-old-space-size=8192', '--expose-gc', fileURLToPath(import.meta.url), ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(child.status ?? 1);
}

const {
  bootWorkspace, createFakeStore, todo, type,
} = await import('../tests/page/support/workspace-env.js');

const TASKS = 5000;
const rounds = Number(process.argv[2]) || 3;
const collect = () => globalThis.gc && globalThis.gc();

function tasks() {
  const categories = Array.from({ length: 40 }, (_, i) => ({
    id: i + 1, name: `Group ${i + 1}`, color: '#14b8a6', parent: i >= 10 ? (i % 10) + 1 : null, access: 'owner',
  }));
  const todos = Array.from({ length: TASKS }, (_, i) => todo({
    id: i + 1,
    title: `Task ${i + 1} ${['plan', 'write', 'review', 'ship'][i % 4]}`,
    notes: i % 3 ? '' : 'Some notes',
    category: i % 5 ? (i % 40) + 1 : null,
    priority: (i % 3) + 1,
    due_date: i % 7 ? `2024-03-${String((i % 28) + 1).padStart(2, '0')}` : null,
    due_time: i % 2 ? `${String(i % 24).padStart(2, '0')}:30` : null,
    estimated_minutes: i % 4 ? 45 : null,
    completed: i % 9 === 0,
  }));
  return { todos, categories };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

function time(fn) {
  const start = performance.now();
  fn();
  return performance.now() - start;
}

const store = createFakeStore(tasks());
const { controller, $, doc } = await bootWorkspace({ store });
const search = () => $('#task-search');

const full = [];
const keystroke = [];
const narrowing = [];
const baseline = [];
for (let i = 0; i < rounds; i += 1) {
  collect();
  full.push(time(() => controller.render()));
  type(search(), '');
  collect();
  keystroke.push(time(() => type(search(), 't')));
  const markup = $('.view-content').innerHTML;
  collect();
  narrowing.push(time(() => type(search(), 'task 4999')));
  let scratch = doc.createElement('div');
  collect();
  baseline.push(time(() => { scratch.innerHTML = markup; }));
  scratch = null;
}

const fullMs = median(full);
const keyMs = median(keystroke);
const narrowMs = median(narrowing);
const baseMs = median(baseline);
console.log(`workspace list view, ${TASKS} tasks, ${rounds} rounds, medians:`);
console.log(`  full render        ${fullMs.toFixed(1)} ms  (${(fullMs / baseMs).toFixed(2)} x baseline)`);
console.log(`  search keystroke   ${keyMs.toFixed(1)} ms  (${(keyMs / baseMs).toFixed(2)} x baseline)`);
console.log(`  narrowing keystroke to one task  ${narrowMs.toFixed(1)} ms`);
console.log(`  baseline: parse the view markup into a detached element  ${baseMs.toFixed(1)} ms`);
controller.destroy();
