// Direction overrides in service texts: every run of text that came from the service is drawn
// inside an element the style sheet isolates (or a <bdi>), so an override inside a title, a
// name or a message ends with that text and cannot reorder what is drawn around it.
import { bootWorkspace, loadMain, todo } from './support/workspace-env.js';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

await loadMain();

// "invoice" + RIGHT-TO-LEFT OVERRIDE + "gnp.exe", drawn as "invoiceexe.png" where not isolated.
const SPOOF = 'invoice\u202Egnp.exe';

// The selectors of the rules that isolate their text.
function isolatingSelectors(sheet) {
  const text = readFileSync(new URL(`../../frontend/${sheet}`, import.meta.url), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  const selectors = [];
  for (const match of text.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (/unicode-bidi:\s*(isolate|plaintext|isolate-override)\b/.test(match[2])) {
      selectors.push(...match[1].split(',').map((part) => part.trim()).filter(Boolean));
    }
  }
  return selectors;
}

const ISOLATING = isolatingSelectors('list.css');

function unisolated(root) {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  const found = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.data.includes('\u202E')) continue;
    const holder = node.parentElement;
    const isolated = holder.closest('bdi') || ISOLATING.some((selector) => holder.matches(selector));
    if (!isolated) found.push(`${holder.tagName.toLowerCase()}.${holder.className}: ${JSON.stringify(node.data)}`);
  }
  return found;
}

test('the style sheet isolates service text at all', () => {
  assert.ok(ISOLATING.length > 0);
});

test('every service text in every view is drawn isolated from its surroundings', async () => {
  const group = { id: 5, name: SPOOF, color: '#0f766e', access: 'read', owner_name: SPOOF, parent: null };
  const state = {
    user: { id: 1, name: SPOOF, email: SPOOF },
    categories: [group, { id: 6, name: SPOOF, color: '#123456', access: 'owner', parent: null }],
    todos: [
      todo({ title: SPOOF, notes: SPOOF, category: 5, owner_name: SPOOF, due_date: '2024-03-13', due_time: '10:30' }),
      todo({ title: SPOOF, category_name: SPOOF, due_date: '2024-03-14' }),
      todo({ title: SPOOF, category: 6, owner_name: SPOOF }),
    ],
    events: [
      { id: 'e', summary: SPOOF, location: SPOOF, feed_name: SPOOF, starts_at: '2024-03-13T08:00:00Z', ends_at: '2024-03-13T09:00:00Z' },
      { id: 'f', summary: SPOOF, all_day: true, starts_at: '2024-03-13T00:00:00', ends_at: '2024-03-14T00:00:00' },
    ],
    error: SPOOF,
    warnings: [SPOOF],
  };
  const { controller, store, root } = await bootWorkspace({ state });
  for (const categoryId of [null, 5]) {
    store.setFilter({ categoryId });
    for (const view of ['list', 'week', 'day', 'timeline', 'focus']) {
      controller.setView(view);
      const texts = root.textContent.split('\u202E').length - 1;
      assert.ok(texts > 0, `${view}: the spoofed texts are shown`);
      assert.deepEqual(unisolated(root), [], `${view}, group ${categoryId}`);
    }
  }
});
