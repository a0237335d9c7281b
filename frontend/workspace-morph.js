// Brings a part of the page on screen to a newly drawn copy of it, changing only what differs,
// so that what the person is using stays: the focused control keeps the focus (a screen reader
// hears nothing again), an open menu stays open, a field keeps its caret.
//
// Children are matched by what they stand for where they say it (a key of their own, a task's
// id, an element id, a control's action with its record, a view, a date, a section's name), else
// by their kind (tag and first class) in order; so a notice that comes or goes, a task added
// among others, or a section above the others, leaves the rest where it is. A control of a record
// (its `data-id`) is only ever matched with the control of the same record, even when the
// children come in the same number and kinds: matched by place, the focused one would take its
// neighbour's record, and the next key would act on a group or task the person never chose. A
// matched element takes the new texts and attributes in place, except:
// - a control whose name changes is a new element, since WebKitGTK tells assistive technology
//   of no change of a name in place, and a screen reader would keep saying the old one; the
//   focus, if the old one had it, goes to the new one, where the new name is heard. A check box
//   the person just ticked is the exception: it keeps its element and takes its new name
//   silently, as its new state was heard already, and is replaced only once the focus leaves it;
// - a menu (a `details` element) keeps its being open, unless it belongs to a task row whose
//   task changed: such a row is drawn anew closed.

// Attributes that tell an element's place in a list, not what it shows.
const PLACE = ['aria-posinset', 'aria-setsize'];

const CONTROLS = new Set(['BUTTON', 'SUMMARY', 'INPUT', 'SELECT']);
const NAMING = ['aria-label', 'aria-labelledby', 'title'];

function renamed(node, next) {
  return CONTROLS.has(node.nodeName)
    && (node.textContent !== next.textContent || NAMING.some((name) => node.getAttribute(name) !== next.getAttribute(name)));
}

// Check boxes that took a new name in place while they held the focus; replaced once it leaves.
const staleNames = new WeakSet();

// WebKitGTK takes the focus from a control that is disabled while it holds it, and a screen reader
// hears the control again when the focus is given back. The focused control is therefore held
// unavailable (`aria-disabled`, which the workspace's click listener honours) rather than
// disabled, until the focus leaves it.
const heldEnabled = new WeakSet();

function holdEnabled(element) {
  element.removeAttribute('disabled');
  element.setAttribute('aria-disabled', 'true');
  heldEnabled.add(element);
}

// The focus left `element` (called on focusout): a control held enabled is disabled now.
export function releaseHeld(element) {
  if (!element || !heldEnabled.has(element)) return;
  heldEnabled.delete(element);
  element.removeAttribute('aria-disabled');
  element.disabled = true;
}

// Replaces a control whose name changed silently, once it no longer holds the focus (called on
// focusout; the new element is not focused, so nothing is announced).
export function renewName(element) {
  if (!element || !staleNames.has(element) || !element.isConnected) return;
  staleNames.delete(element);
  const fresh = element.cloneNode(true);
  if (element.nodeName === 'INPUT') fresh.checked = element.checked;
  element.replaceWith(fresh);
}

function replaceControl(node, next) {
  const focused = node.ownerDocument.activeElement === node;
  if (focused && next.hasAttribute('disabled')) holdEnabled(next);
  node.replaceWith(next);
  if (focused) next.focus({ preventScroll: true });
}

// What an element stands for, where it says so: the surest first (an element of the same key is
// the same thing), then what a control does (the same action is the same control, unless the
// children came in the same order, when a control in the same place is the same one anew).
function strongKey(node) {
  if (node.nodeType !== 1) return null;
  const key = node.getAttribute('data-key');
  if (key !== null) return `key ${key}`;
  const task = node.getAttribute('data-todo-id');
  if (task !== null) return `task ${node.tagName} ${task}`;
  return node.id ? `id ${node.id}` : null;
}

// A list's section is told by its name: one that comes or goes above it leaves it, and the rows
// in it, as they are. (A section named otherwise is another one: WebKitGTK tells assistive
// technology of no name given or changed in place.)
const sectionKey = (node) => (node.nodeType === 1 && node.tagName === 'SECTION' && node.hasAttribute('aria-label')
  ? `section ${node.getAttribute('aria-label')}` : null);

function softKey(node) {
  if (node.nodeType !== 1) return null;
  const action = node.getAttribute('data-action');
  if (action !== null) {
    return `action ${node.tagName} ${action} ${node.getAttribute('data-id') ?? ''} ${node.getAttribute('data-date') ?? ''}`
      + ` ${node.getAttribute('data-status') ?? ''}`;
  }
  const view = node.getAttribute('data-view');
  if (view !== null) return `view ${view}`;
  const section = sectionKey(node);
  if (section !== null) return section;
  const date = node.getAttribute('data-drop-date');
  return date !== null ? `date ${node.className} ${date}` : null;
}

const keyOf = (node) => strongKey(node) ?? softKey(node);

// The record a control acts on, or null.
const recordOf = (node) => (node.nodeType === 1 ? node.getAttribute('data-id') : null);

function kindOf(node) {
  if (node.nodeType !== 1) return node.nodeName;
  const first = node.classList.length ? node.classList[0] : '';
  return `${node.tagName}.${first}`;
}

const holdsFocus = (node) => {
  const active = node.ownerDocument.activeElement;
  return Boolean(active) && active !== node.ownerDocument.body && node.contains(active);
};

// Whether two task rows show the same task alike, their place in the list and open menus aside.
function sameRow(node, next) {
  const plain = (element) => {
    const copy = element.cloneNode(true);
    for (const name of PLACE) copy.removeAttribute(name);
    for (const menu of copy.querySelectorAll('details[open]')) {
      menu.removeAttribute('open');
      const summary = menu.querySelector(':scope > summary[aria-expanded]');
      if (summary) summary.setAttribute('aria-expanded', 'false');
    }
    return copy;
  };
  return plain(node).isEqualNode(plain(next));
}

// The children of `node` brought to those of `next`; `options` as for morphNode.
function morphChildren(node, next, options) {
  const old = Array.from(node.childNodes);
  const wanted = Array.from(next.childNodes);
  // Mostly the same children in the same order: each goes to its counterpart.
  if (old.length === wanted.length && old.every((child, i) => kindOf(child) === kindOf(wanted[i])
    && strongKey(child) === strongKey(wanted[i]) && sectionKey(child) === sectionKey(wanted[i])
    && recordOf(child) === recordOf(wanted[i]))) {
    old.forEach((child, i) => settle(child, wanted[i], options));
    return;
  }
  const keyed = new Map();
  const loose = [];
  for (const child of old) {
    const key = keyOf(child);
    if (key === null) loose.push(child);
    else if (keyed.has(key)) keyed.get(key).push(child);
    else keyed.set(key, [child]);
  }
  let at = 0;
  const placed = wanted.map((fresh) => {
    const key = keyOf(fresh);
    if (key !== null) {
      const same = keyed.get(key);
      return same && same.length ? same.shift() : null;
    }
    const kind = kindOf(fresh);
    for (let i = at; i < loose.length; i += 1) {
      if (kindOf(loose[i]) === kind) {
        at = i + 1;
        return loose[i];
      }
    }
    return null;
  });
  const kept = new Set(placed.filter(Boolean));
  // Nothing stays (a day's blocks of other tasks): the new ones go in at once.
  if (kept.size === 0) {
    node.replaceChildren(...wanted);
    return;
  }
  for (const child of old) if (!kept.has(child)) child.remove();
  wanted.forEach((fresh, i) => {
    const current = node.childNodes[i] || null;
    const mine = placed[i];
    if (!mine) {
      node.insertBefore(fresh, current);
      return;
    }
    if (mine !== current) {
      // Moving an element takes it out of the document for a moment, and the focus with it.
      const focused = mine.nodeType === 1 && holdsFocus(mine) ? mine.ownerDocument.activeElement : null;
      node.insertBefore(mine, current);
      if (focused && !focused.isConnected) return;
      if (focused && focused !== focused.ownerDocument.activeElement) focused.focus({ preventScroll: true });
    }
  });
  // Matched children take their new content last: one that is replaced must be in its place.
  placed.forEach((mine, i) => {
    if (mine) settle(mine, wanted[i], options);
  });
}

// A task's element (a row, an entry, a block) drawn alike is left as it is at once. One drawn
// otherwise takes what changed in place, like any other element: replaced whole, its every
// control would be an element removed and one added for a screen reader to work through, and a
// change that touches every drawn row (their places in the list, their check boxes disabled while
// a change runs) would keep it silent for seconds.
function settle(node, next, options) {
  if (node.nodeType === 1 && (node.hasAttribute('data-key') || node.hasAttribute('data-todo-id')) && node.isEqualNode(next)) return;
  morphNode(node, next, options);
}

// Brings `node` to `next` (a node of the same markup made apart from the document). `options`:
// `skip(node, next)`, true for a node to leave as it is (the caller brings it up to date), and
// `closeMenus`, to close the menus of a row drawn anew.
export function morphNode(node, next, options = {}) {
  if (options.skip && options.skip(node, next)) return;
  if (node.nodeType !== next.nodeType || node.nodeName !== next.nodeName) {
    node.replaceWith(next);
    return;
  }
  if (node.nodeType !== 1) {
    if (node.nodeValue !== next.nodeValue) node.nodeValue = next.nodeValue;
    return;
  }
  // Drawn alike (attributes and children, compared by the engine itself): nothing to do. What the
  // person changed (a field's text, a box's state) is no attribute and stays.
  if (node.isEqualNode(next)) return;
  let inner = options;
  if (node.classList.contains('task-row') && node.querySelector('details[open]') && !sameRow(node, next)) {
    inner = { ...options, closeMenus: true };
  }
  const doc = node.ownerDocument;
  // A check box shows its `checked` property once it was touched, not the attribute, and a box
  // being clicked is mid-change itself (the click puts its state back when it ends).
  if (node.nodeName === 'INPUT' && node.hasAttribute('checked') !== next.hasAttribute('checked')) {
    // Ticked by the person, who heard its new state: it stays, and takes its new name silently.
    const ticked = node.checked === next.hasAttribute('checked') && doc.activeElement === node;
    if (!ticked) {
      replaceControl(node, next);
      return;
    }
    if (renamed(node, next)) staleNames.add(node);
  } else if (renamed(node, next)) {
    replaceControl(node, next);
    return;
  }
  const value = node.getAttribute('value');
  const selected = node.hasAttribute('selected');
  // An open menu stays open, and its button keeps saying so.
  const keptOpen = node.nodeName === 'DETAILS' && node.open && !inner.closeMenus;
  if (keptOpen) inner = { ...inner, openMenu: node };
  const focused = doc.activeElement === node;
  const held = (name) => (keptOpen && name === 'open')
    || (name === 'aria-expanded' && options.openMenu && node.parentElement === options.openMenu && node.nodeName === 'SUMMARY')
    || (focused && (name === 'disabled' || (name === 'aria-disabled' && heldEnabled.has(node))));
  for (const { name } of Array.from(node.attributes)) if (!next.hasAttribute(name) && !held(name)) node.removeAttribute(name);
  for (const { name, value: wanted } of Array.from(next.attributes)) {
    if (node.getAttribute(name) !== wanted && !held(name)) node.setAttribute(name, wanted);
  }
  if (focused && next.hasAttribute('disabled')) {
    if (!node.disabled) holdEnabled(node);
  } else if (heldEnabled.has(node)) {
    heldEnabled.delete(node);
    if (!next.hasAttribute('aria-disabled')) node.removeAttribute('aria-disabled');
  }
  // A field shows its value, and an option its being chosen, as the attribute said only until
  // the person changed them: what the data changed is set on the field itself.
  if (node.nodeName === 'INPUT' && node.getAttribute('value') !== value && node.value !== (node.getAttribute('value') ?? '')) {
    node.value = node.getAttribute('value') ?? '';
  }
  if (node.nodeName === 'OPTION' && node.hasAttribute('selected') !== selected) node.selected = !selected;
  morphChildren(node, next, inner);
}

// Brings `element` to the markup `html` of one element (see morphNode).
export function morphTo(element, html, options) {
  const template = element.ownerDocument.createElement('template');
  template.innerHTML = html;
  const next = template.content.firstElementChild;
  if (next) morphNode(element, next, options);
}

// Brings the children of `element` to the markup `html` (see morphNode).
export function morphInner(element, html, options = {}) {
  if (!element.firstChild) {
    element.innerHTML = html;
    return;
  }
  const template = element.ownerDocument.createElement('template');
  template.innerHTML = html;
  morphChildren(element, template.content, options);
}
