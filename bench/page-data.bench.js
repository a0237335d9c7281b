// Page data path with 5,000 tasks: filter + sort (goal: under 20 ms) and a
// store refresh taking a full answer over (the offline-copy text included).
// Prints figures only; a plain code-unit sort of the same tasks, measured in
// the same run, is the baseline that makes figures comparable across machines.
//
// Run: node bench/page-data.bench.js
import { performance } from 'node:perf_hooks';
import { filterTodos, sortTodos } from '../frontend/model.js';
import { createStore } from '../frontend/store.js';
import { createFakePlatform } from '../tests/page/support/fakes.js';
import { TASKS, makeData } from './webview/page/data.js';

// The same seeded tasks as the web-view benchmark, so the two engines' figures compare.
const ROUNDS = 25;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(work, rounds = ROUNDS) {
  work(); // warm-up
  const samples = [];
  for (let i = 0; i < rounds; i += 1) {
    const start = performance.now();
    work();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

async function timeAsync(work, rounds = ROUNDS) {
  await work();
  const samples = [];
  for (let i = 0; i < rounds; i += 1) {
    const start = performance.now();
    await work();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

const { todos, categories } = makeData();
const now = new Date(2024, 2, 9, 12);

const baseline = time(() => [...todos].sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : 0)));
const figures = [
  ['sortTodos due', time(() => sortTodos(todos, 'due'))],
  ['sortTodos priority', time(() => sortTodos(todos, 'priority'))],
  ['sortTodos title', time(() => sortTodos(todos, 'title'))],
  ['filterTodos all (filter+sort)', time(() => filterTodos(todos, categories, { status: 'all' }, now))],
  ['filterTodos active + group', time(() => filterTodos(todos, categories, { status: 'active', categoryId: 3 }, now))],
  ['filterTodos query (filter+sort)', time(() => filterTodos(todos, categories, { status: 'all', query: 'group 1' }, now))],
];

const fake = createFakePlatform({ service: { todos, categories } });
const store = createStore(fake.platform);
await store.load();
const refresh = await timeAsync(async () => {
  if (!(await store.refresh())) throw new Error('the refresh did not take its data over');
});
store.dispose();

console.log(`page data path, ${TASKS} tasks, median of ${ROUNDS} rounds (goal for filter+sort: < 20 ms)`);
console.log(`${'baseline: plain title sort'.padEnd(36)} ${baseline.toFixed(2).padStart(8)} ms`);
for (const [name, ms] of [...figures, ['store refresh take-over (+ copy text)', refresh]]) {
  console.log(`${name.padEnd(36)} ${ms.toFixed(2).padStart(8)} ms  ×${(ms / baseline).toFixed(1)} baseline`);
}
