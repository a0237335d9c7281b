// The benchmarks' task data, shared by bench/page-data.bench.js and the web-view page, so the
// data-path figures of Node and of the web view are taken over the same 5,000 tasks.
// Runs in the web view and in Node alike.

export const TASKS = 5000;

// Saturday 9 March 2024, noon: most dated tasks fall around it, some are overdue.
export const NOW = new Date(2024, 2, 9, 12);

export function makeData(count = TASKS) {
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
  const todos = Array.from({ length: count }, (_, i) => {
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

// The same tasks with the rarer row facts mixed in (shared, another owner, view only), so a
// drawn row carries every kind of icon the list shows.
export function makeRenderData(count = TASKS) {
  const data = makeData(count);
  data.todos = data.todos.map((task, i) => {
    if (i % 15 === 7) return { ...task, owner_name: 'Ben Other', access: 'read' };
    if (i % 10 === 3) return { ...task, is_shared: true };
    return task;
  });
  return data;
}
