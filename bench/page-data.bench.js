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

const TASKS = 5000;
const ROUNDS = 25;

function makeData() {
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const categories = Array.from({ length: 60 }, (_, i) => ({
    id: i + 1,
    name: `Group ${i + 1}`,
    color: '#0f766e',
    parent: i >= 10 ? 1 + random(10) : null,
    access: 'owner',
  }));
  const words = ['call', 'buy', 'write', 'Plan', 'review', 'Fix', 'book', 'send', 'read', 'clean'];
  const todos = Array.from({ length: TASKS }, (_, i) => {
    const dated = random(5) !== 0;
    return {
      id: i + 1,
      title: `${words[random(words.length)]} item ${random(500)}`,
      notes: random(3) === 0 ? 'some longer notes about the task to search through' : '',
      category: random(8) === 0 ? null : 1 + random(categories.length),
      category_name: null,
      priority: 1 + random(3),
      due_date: dated ? `2024-0${1 + random(9)}-${String(1 + random(28)).padStart(2, '0')}` : null,
      due_time: dated && random(2) === 0 ? `${String(random(24)).padStart(2, '0')}:${String(random(60)).padStart(2, '0')}` : null,
      estimated_minutes: random(4) === 0 ? 45 : null,
      completed: random(4) === 0,
      auto_complete: false,
      reminders: [],
      attachments: [],
      access: 'owner',
    };
  });
  return { todos, categories };
}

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
