// The real workspace, laid out by WebKit, with service texts written to cause trouble: a
// right-to-left override inside names and titles, and words too long for the undated cards.
// Reports where things were drawn; test_layout.py judges.
import { boot } from '/real/main.js';
import { createStore } from '/real/store.js';

const desktop = window.__DESKTOP__;
const report = (name, value) => desktop.invoke('test_report', { name, value });

// "invoice" + RIGHT-TO-LEFT OVERRIDE + "gnp.exe".
const SPOOF = 'invoice\u202Egnp.exe';
const LONG = 'Supercalifragilisticexpialidocious'.repeat(3);
const NOW = new Date(2024, 2, 13, 10, 0, 0);

const service = {
  user: { id: 7, name: 'Ann Example', email: 'ann@example.test', week_starts_on: 0 },
  categories: [{ id: 5, name: LONG, color: '#0f766e', access: 'read', owner_name: SPOOF, parent: null }],
  todos: [
    { id: 1, title: SPOOF, category: 5, owner_name: LONG, completed: false, priority: 2 },
    { id: 2, title: LONG, category: 5, completed: false, priority: 2 },
    { id: 3, title: SPOOF, category: 5, due_date: '2024-03-13', due_time: '10:30:00', estimated_minutes: 90,
      completed: false, priority: 2 },
  ],
  invitations: [],
  events: [],
};

const platform = {
  async request(method, path) {
    if (method !== 'GET') return null;
    if (path === 'auth/me/') return service.user;
    if (path.startsWith('calendar-events/')) return service.events;
    for (const collection of ['todos', 'categories', 'invitations']) {
      if (path.startsWith(`${collection}/`)) return service[collection];
    }
    return null;
  },
  cache: { tag: async () => null, read: async () => null, write: async () => null, clear: async () => null },
  signedIn: async () => true,
  now: () => NOW.getTime(),
  getSetting: async () => null,
};

const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const box = (node) => {
  const r = node.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
};
const textBox = (node) => {
  const range = document.createRange();
  range.selectNodeContents(node);
  return box(range);
};

async function run() {
  await document.fonts.ready;
  const store = createStore(platform);
  await store.load();
  const controller = await boot(window, { platform, store, now: NOW, noTimer: true });
  store.setFilter({ categoryId: 5 });
  for (const view of ['week', 'day']) {
    controller.setView(view);
    await frame();
    const panel = document.querySelector('.undated-panel');
    const inner = box(panel);
    const style = getComputedStyle(panel);
    inner.left += parseFloat(style.paddingLeft) + parseFloat(style.borderLeftWidth);
    inner.right -= parseFloat(style.paddingRight) + parseFloat(style.borderRightWidth);
    const cards = [...panel.querySelectorAll('.task-row')].map((card) => ({
      card: box(card),
      overflow: card.scrollWidth - card.clientWidth,
      parts: [...card.querySelectorAll('.task-title, .meta-item')].map((part) => ({ cls: part.className, ...box(part) })),
    }));

    // The text drawn right after a service text, in the same line.
    const subtitle = document.querySelector('.page-subtitle');
    const name = subtitle.querySelector('bdi');
    await report(`${view}`, {
      panel: inner,
      cards,
      subtitle: { text: subtitle.textContent, name: box(name), after: textBox(name.nextSibling) },
    });
  }
}

run()
  .catch((error) => report('page_failure', String((error && error.stack) || error)))
  .then(() => desktop.invoke('test_finish'));
