// Filter and sort over the benchmark's tasks, with a plain code-unit title sort of the same
// tasks as the baseline measured in the same run. Runs in the web view and in Node alike.
import { filterTodos, sortTodos } from '../../../frontend/model.js';
import { NOW } from './data.js';

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Each sample times as many calls as fill about 20 ms, because the web view's clock counts
// whole milliseconds.
export function timeSync(work, rounds) {
  let repeat = 0;
  const calibration = performance.now();
  do {
    work();
    repeat += 1;
  } while (performance.now() - calibration < 20);
  const samples = [];
  for (let i = 0; i < rounds; i += 1) {
    const start = performance.now();
    for (let j = 0; j < repeat; j += 1) work();
    samples.push((performance.now() - start) / repeat);
  }
  return median(samples);
}

export function measureDataPath({ todos, categories }, rounds = 25) {
  const time = (work) => timeSync(work, rounds);
  return {
    baseline: time(() => [...todos].sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : 0))),
    rows: [
      ['sortTodos due', time(() => sortTodos(todos, 'due'))],
      ['sortTodos priority', time(() => sortTodos(todos, 'priority'))],
      ['sortTodos title', time(() => sortTodos(todos, 'title'))],
      ['filterTodos all (filter+sort)', time(() => filterTodos(todos, categories, { status: 'all' }, NOW))],
      ['filterTodos active + group', time(() => filterTodos(todos, categories, { status: 'active', categoryId: 3 }, NOW))],
      ['filterTodos query (filter+sort)', time(() => filterTodos(todos, categories, { status: 'all', query: 'group 1' }, NOW))],
    ],
  };
}
