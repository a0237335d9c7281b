// Windowed drawing of the views that list every task. A windowed view (see listView in
// workspace-markup.js) is a sequence of parts, each a container holding items, one element
// each. Only the items near the viewport are in the document; a spacer before and after them in
// each part stands in for the others with their height, so the scroll bar is honest. Heights
// are measured as items are drawn (rows differ: pills wrap) and estimated from the average of
// their kind until then.
//
// A part is `{ open, close, items, kind(item), ident(item), key(item) }`: its container's
// opening and closing markup, its items (the view's own records, a task or a timeline entry,
// shared with the data, so a list of 20,000 tasks makes no object per task), each item's kind
// ('row', 'heading', 'entry' or 'event'), its identity within its kind (equal identities mean the
// same item, which keeps its measured height) and its key (a text; equal keys across kinds and
// views name the same task, which keeps the focus). A part may give `only`, the kind of all its
// items. The layout gives each item's markup by its place: `markupAt(part, index)`.
//
// Each part's container holds: its top spacer, the drawn items in order, its bottom spacer.

// Items drawn beyond each edge of the viewport, and how close the viewport may come to an
// edge of what is drawn before more is drawn.
const OVERSCAN = 5;
const MARGIN = 2;
// Items drawn while the viewport's height is not known (nothing laid out yet, or no layout at all).
const UNMEASURED_COUNT = 30;
const KINDS = ['row', 'heading', 'entry', 'event'];
const GUESS = [86, 40, 86, 86];
const DEFAULT_GAP = 10;

const spacer = (part, edge, count, height) => `<div class="view-spacer" data-part="${part}" data-edge="${edge}"`
  + ` aria-hidden="true" style="height:${Math.round(height)}px"${count ? '' : ' hidden'}></div>`;

const kindCode = (kind) => Math.max(0, KINDS.indexOf(kind));

// Whether two items of two parts are the same item (and so have the same key).
function sameItem(part, a, other, b) {
  if (a === b) return true;
  const kind = part.kind(a);
  if (kind !== other.kind(b)) return false;
  return part.ident(a) === other.ident(b) || part.key(a) === other.key(b);
}

// Whether two layouts draw the same structure: the same parts' containers and the same items
// in the same order. Layouts of the same tasks share their parts; others are compared until
// the first difference.
function sameStructureAs(a, b) {
  if (a.head !== b.head || a.tail !== b.tail) return false;
  if (a.parts === b.parts) return true;
  if (a.parts.length !== b.parts.length) return false;
  return a.parts.every((part, p) => {
    const other = b.parts[p];
    if (part.open !== other.open || part.close !== other.close || part.items.length !== other.items.length) return false;
    if (part.items === other.items) return true;
    for (let i = 0; i < part.items.length; i += 1) {
      if (!sameItem(part, part.items[i], other, other.items[i])) return false;
    }
    return true;
  });
}

// The flat index of a windowed view's parts, kept with the parts (which a layout of the same
// tasks shares with the one before): where each part starts, and each item's measured height
// (0 while not measured) with, for a part of mixed kinds, each item's kind; and the items'
// markup, made once per layout.
const indexes = new WeakMap();

function indexLayout(layout) {
  if (layout.index) return layout.index;
  let index = indexes.get(layout.parts);
  if (!index) {
    const starts = [];
    let total = 0;
    for (const part of layout.parts) {
      starts.push(total);
      total += part.items.length;
    }
    index = { starts, total, keys: null, heights: null, codes: null, version: -1 };
    indexes.set(layout.parts, index);
  }
  layout.index = index;
  layout.html = new Array(index.total);
  return index;
}

function htmlAt(layout, p, local) {
  const { starts } = indexLayout(layout);
  const g = starts[p] + local;
  if (layout.html[g] === undefined) layout.html[g] = layout.markupAt(layout.parts[p], local);
  return layout.html[g];
}

// WebKitGTK tells assistive technology of no change of a control's name, neither of its label nor
// of its text, and a screen reader keeps saying the name it heard first ("Sign in" on the sign-out
// button, "Invitations" without its count). A control whose name changes is therefore a new
// element, which is read afresh; one that held the focus hands it on, so the new name is heard.
const CONTROLS = new Set(['BUTTON', 'SUMMARY', 'INPUT', 'SELECT']);
const NAMING = ['aria-label', 'aria-labelledby', 'title'];

function renamed(node, next) {
  return CONTROLS.has(node.nodeName)
    && (node.textContent !== next.textContent || NAMING.some((name) => node.getAttribute(name) !== next.getAttribute(name)));
}

function replaceControl(node, next) {
  const focused = node.ownerDocument.activeElement === node;
  node.replaceWith(next);
  if (focused) next.focus({ preventScroll: true });
}

// Brings `node` to `next` (a node of the same markup made apart from the document), changing
// attributes and texts in place where the two have the same shape, so an element keeps its
// state (focus, a check box being clicked) where only its texts or attributes change; where
// the shapes differ, and for a control whose name changes (above), the new nodes go in.
export function morphNode(node, next) {
  if (node.nodeType !== next.nodeType || node.nodeName !== next.nodeName) {
    node.replaceWith(next);
    return;
  }
  if (node.nodeType !== 1) {
    if (node.nodeValue !== next.nodeValue) node.nodeValue = next.nodeValue;
    return;
  }
  // A check box shows its `checked` property once it was touched, not the attribute, and a
  // box being clicked is mid-change itself (the click puts its state back when it ends): a box
  // whose ticking the data changed is replaced by a fresh one.
  if (node.nodeName === 'INPUT' && node.hasAttribute('checked') !== next.hasAttribute('checked')) {
    node.replaceWith(next);
    return;
  }
  if (renamed(node, next)) {
    replaceControl(node, next);
    return;
  }
  for (const { name } of Array.from(node.attributes)) if (!next.hasAttribute(name)) node.removeAttribute(name);
  for (const { name, value } of Array.from(next.attributes)) if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  const children = Array.from(node.childNodes);
  const wanted = Array.from(next.childNodes);
  if (children.length !== wanted.length) {
    node.replaceChildren(...wanted);
    return;
  }
  children.forEach((child, i) => morphNode(child, wanted[i]));
}

export function createWindowing(win) {
  // Measured heights by kind, then by identity; and each kind's sum and count of them.
  const pitches = KINDS.map(() => new Map());
  const averages = KINDS.map(() => ({ total: 0, count: 0 }));
  // Counts the changes of `pitches`; a layout's index holds the heights as of one count.
  let version = 0;
  // What is drawn: { content, layout, range: [from, to) over the flat index }
  let shown = null;

  const localRange = (layout, p, range) => {
    const { starts } = indexLayout(layout);
    const n = layout.parts[p].items.length;
    const lo = Math.min(n, Math.max(0, range[0] - starts[p]));
    const hi = Math.min(n, Math.max(lo, range[1] - starts[p]));
    return [lo, hi];
  };

  const average = (code) => {
    const { total, count } = averages[code];
    return count ? total / count : GUESS[code];
  };

  // The layout's index with every item's known height. Only the kinds with heights known are
  // looked up; a part of one kind has no kinds to keep.
  function known(layout) {
    const index = indexLayout(layout);
    if (index.version === version) return index;
    if (!index.heights) {
      index.codes = layout.parts.map((part) => {
        if (part.only) return null;
        const codes = new Uint8Array(part.items.length);
        part.items.forEach((item, i) => { codes[i] = kindCode(part.kind(item)); });
        return codes;
      });
      index.heights = layout.parts.map((part) => new Float64Array(part.items.length));
    }
    layout.parts.forEach((part, p) => {
      const heights = index.heights[p];
      const codes = index.codes[p];
      const { items, ident } = part;
      if (!codes) {
        const map = pitches[kindCode(part.only)];
        if (!map.size) heights.fill(0);
        else for (let i = 0; i < items.length; i += 1) heights[i] = map.get(ident(items[i])) || 0;
        return;
      }
      for (let i = 0; i < items.length; i += 1) {
        const map = pitches[codes[i]];
        heights[i] = map.size ? map.get(ident(items[i])) || 0 : 0;
      }
    });
    index.version = version;
    return index;
  }

  function estimate(layout, p, i) {
    const index = known(layout);
    const height = index.heights[p][i];
    if (height) return height;
    const codes = index.codes[p];
    return average(codes ? codes[i] : kindCode(layout.parts[p].only));
  }

  // The height of items [from, to) of part p, less one gap (the part's container puts gaps
  // between its children, and the spacer is one child for all of them).
  function spacerHeight(layout, p, from, to, gap) {
    if (to <= from) return 0;
    const index = known(layout);
    const heights = index.heights[p];
    const codes = index.codes[p];
    let height = 0;
    if (!codes) {
      let unknown = 0;
      for (let i = from; i < to; i += 1) {
        if (heights[i]) height += heights[i];
        else unknown += 1;
      }
      height += unknown * average(kindCode(layout.parts[p].only));
    } else {
      const unknown = [0, 0, 0, 0];
      for (let i = from; i < to; i += 1) {
        if (heights[i]) height += heights[i];
        else unknown[codes[i]] += 1;
      }
      unknown.forEach((count, code) => { if (count) height += count * average(code); });
    }
    return Math.max(0, height - gap);
  }

  function markupOf(layout, range) {
    let out = layout.head;
    layout.parts.forEach((part, p) => {
      const [lo, hi] = localRange(layout, p, range);
      const n = part.items.length;
      out += part.open + spacer(p, 'top', lo, spacerHeight(layout, p, 0, lo, DEFAULT_GAP));
      for (let i = lo; i < hi; i += 1) out += htmlAt(layout, p, i);
      out += spacer(p, 'bottom', n - hi, spacerHeight(layout, p, hi, n, DEFAULT_GAP)) + part.close;
    });
    return out + layout.tail;
  }

  // Each part's container holds, when the view is windowed: its top spacer, the drawn items
  // in order, its bottom spacer; else only its items. The timeline's first part shares its
  // container with the section after it, which comes after all of the part's children.
  const lead = () => (shown.windowed ? 1 : 0);

  function spacers(p) {
    if (!shown.windowed) return [null, null];
    const [lo, hi] = localRange(shown.layout, p, shown.range);
    const { children } = shown.containers[p];
    return [children[0], children[1 + hi - lo]];
  }

  // The drawn elements of part p, in order.
  function drawnElements(p) {
    const [lo, hi] = localRange(shown.layout, p, shown.range);
    return Array.prototype.slice.call(shown.containers[p].children, lead(), lead() + hi - lo);
  }

  function gapOf(container) {
    const value = Number.parseFloat(win.getComputedStyle(container).rowGap);
    return Number.isFinite(value) ? value : 0;
  }

  function setSpacer(element, p, from, to, gap) {
    const count = to - from;
    element.hidden = count === 0;
    element.style.height = `${Math.round(spacerHeight(shown.layout, p, from, to, gap))}px`;
  }

  // The viewport's height when it was last measured, to draw as many items as fill it.
  let viewHeight = 0;

  const viewport = (content) => {
    const height = content.clientHeight;
    if (!height) return null;
    viewHeight = height;
    const box = content.getBoundingClientRect();
    return { top: box.top, bottom: box.top + height };
  };

  // Reads the heights of the drawn items; a pitch is the distance from an item's top to the
  // next one's, so gaps and margins are in it.
  function measure() {
    const { layout, range } = shown;
    const index = known(layout);
    let changed = false;
    layout.parts.forEach((part, p) => {
      const elements = drawnElements(p);
      if (!elements.length) return;
      const [lo] = localRange(layout, p, range);
      const [, bottom] = spacers(p);
      const gap = gapOf(shown.containers[p]);
      const tops = elements.map((element) => element.getBoundingClientRect().top);
      elements.forEach((element, i) => {
        let pitch;
        if (i + 1 < elements.length) pitch = tops[i + 1] - tops[i];
        else if (bottom && !bottom.hidden) pitch = bottom.getBoundingClientRect().top - tops[i];
        else pitch = element.getBoundingClientRect().height + gap;
        if (!(pitch > 0)) return;
        const item = part.items[lo + i];
        const code = kindCode(part.kind(item));
        const ident = part.ident(item);
        const before = pitches[code].get(ident);
        if (before === pitch) return;
        const sums = averages[code];
        if (before !== undefined) sums.total -= before;
        else sums.count += 1;
        sums.total += pitch;
        pitches[code].set(ident, pitch);
        index.heights[p][lo + i] = pitch;
        changed = true;
      });
    });
    // The drawn layout's heights are up to date; any other layout's are read again when used.
    if (changed) {
      version += 1;
      index.version = version;
    }
  }

  // The flat index of the item at the client offset y.
  function locate(y) {
    const { layout, range } = shown;
    const { starts, total } = indexLayout(layout);
    for (let p = 0; p < layout.parts.length; p += 1) {
      const part = layout.parts[p];
      const [lo, hi] = localRange(layout, p, range);
      const [top, bottom] = spacers(p);
      if (!top || !bottom) continue;
      const inSpacer = (element, from) => {
        let offset = y - element.getBoundingClientRect().top;
        let i = from;
        while (i < part.items.length - 1 && offset >= estimate(layout, p, i)) {
          offset -= estimate(layout, p, i);
          i += 1;
        }
        return starts[p] + i;
      };
      if (!top.hidden && top.getBoundingClientRect().bottom > y) return inSpacer(top, 0);
      const elements = drawnElements(p);
      for (let i = 0; i < elements.length; i += 1) {
        if (elements[i].getBoundingClientRect().bottom > y) return starts[p] + lo + i;
      }
      if (!bottom.hidden && bottom.getBoundingClientRect().bottom > y) return inSpacer(bottom, hi);
    }
    return Math.max(0, total - 1);
  }

  function partOf(layout, g) {
    const { starts } = indexLayout(layout);
    let p = starts.length - 1;
    while (p > 0 && starts[p] > g) p -= 1;
    return p;
  }

  function elementAt(g) {
    const { layout, range } = shown;
    if (g < range[0] || g >= range[1]) return null;
    const p = partOf(layout, g);
    const [lo] = localRange(layout, p, range);
    return shown.containers[p].children[lead() + g - layout.index.starts[p] - lo] || null;
  }

  // The flat index of the drawn item that holds `element`, or -1.
  function indexOf(element) {
    if (!shown || !element) return -1;
    const { content, layout, range } = shown;
    for (let item = element; item && item !== content; item = item.parentElement) {
      const p = shown.containers.indexOf(item.parentElement);
      if (p < 0) continue;
      const [lo, hi] = localRange(layout, p, range);
      const at = Array.prototype.indexOf.call(item.parentElement.children, item) - lead();
      if (at >= 0 && at < hi - lo) return layout.index.starts[p] + lo + at;
    }
    return -1;
  }

  // Moves what is drawn to `range`, changing only the items that come or go.
  function moveTo(range) {
    const { layout } = shown;
    const old = shown.range;
    layout.parts.forEach((part, p) => {
      const [lo0, hi0] = localRange(layout, p, old);
      const [lo, hi] = localRange(layout, p, range);
      const [top, bottom] = spacers(p);
      if (!top || !bottom) return;
      const html = (from, to) => {
        let out = '';
        for (let i = from; i < to; i += 1) out += htmlAt(layout, p, i);
        return out;
      };
      if (hi0 <= lo || hi <= lo0 || lo0 === hi0 || lo === hi) {
        for (const element of drawnElements(p)) element.remove();
        if (hi > lo) bottom.insertAdjacentHTML('beforebegin', html(lo, hi));
      } else {
        for (let i = lo0; i < lo; i += 1) top.nextElementSibling.remove();
        if (lo < lo0) top.insertAdjacentHTML('afterend', html(lo, lo0));
        for (let i = hi; i < hi0; i += 1) bottom.previousElementSibling.remove();
        if (hi > hi0) bottom.insertAdjacentHTML('beforebegin', html(hi0, hi));
      }
      const gap = gapOf(shown.containers[p]);
      setSpacer(top, p, 0, lo, gap);
      setSpacer(bottom, p, hi, part.items.length, gap);
    });
    shown.range = range;
  }

  const clampRange = (from, to) => {
    const { total } = indexLayout(shown.layout);
    return [Math.max(0, from), Math.min(total, Math.max(from + 1, to))];
  };

  // The first drawn item in the viewport and its distance from the viewport's top.
  function anchorIn(view) {
    const [from, to] = shown.range;
    for (let g = from; g < to; g += 1) {
      const element = elementAt(g);
      if (!element) break;
      const box = element.getBoundingClientRect();
      if (box.bottom > view.top) return { g, key: keyAt(g), offset: box.top - view.top };
    }
    return null;
  }

  function keyIn(layout, g) {
    const p = partOf(layout, g);
    const part = layout.parts[p];
    return part.key(part.items[g - layout.index.starts[p]]);
  }

  const keyAt = (g) => keyIn(shown.layout, g);

  // Puts the anchor's item back at its distance from the viewport's top.
  function keepAnchor(anchor) {
    if (!anchor || !shown) return;
    const view = viewport(shown.content);
    const element = view && elementAt(anchor.g);
    if (!element) return;
    const drift = element.getBoundingClientRect().top - view.top - anchor.offset;
    if (Math.abs(drift) >= 1) shown.content.scrollTop += drift;
  }

  // Draws what the viewport needs now. Returns whether anything changed.
  function update() {
    if (!shown || !shown.windowed || !shown.content.isConnected) return false;
    const view = viewport(shown.content);
    if (!view) return false;
    let changed = false;
    // A jump into a spacer is placed by estimate; measuring then places it better, so a few
    // rounds settle it.
    for (let round = 0; round < 3; round += 1) {
      measure();
      const first = locate(view.top);
      const last = locate(view.bottom);
      const [from, to] = shown.range;
      const { total } = indexLayout(shown.layout);
      const covered = (from === 0 || first - MARGIN >= from) && (to === total || last + MARGIN < to);
      if (covered) break;
      const anchor = anchorIn(view);
      moveTo(clampRange(first - OVERSCAN, last + 1 + OVERSCAN));
      keepAnchor(anchor);
      changed = true;
    }
    if (changed) measure();
    return changed;
  }

  // Draws the items around the one that holds `element` (a row the keyboard reached), so the
  // next and the previous rows are there to move to.
  function reach(element) {
    lostFocus = null;
    if (!shown || !shown.windowed) return;
    const g = indexOf(element);
    if (g < 0) return;
    const [from, to] = shown.range;
    const { total } = indexLayout(shown.layout);
    if ((from === 0 || g - MARGIN >= from) && (to === total || g + MARGIN < to)) return;
    const view = viewport(shown.content);
    const item = elementAt(g);
    const anchor = view && item ? { g, offset: item.getBoundingClientRect().top - view.top } : null;
    moveTo(clampRange(g - OVERSCAN, g + 1 + OVERSCAN));
    keepAnchor(anchor);
  }

  // What to keep across a redraw: the drawn range, and the focused element inside a drawn
  // item (as the item's key and the path of child positions to it).
  function note(active) {
    if (!shown || !shown.content.isConnected) return null;
    let focus = null;
    const g = indexOf(active);
    if (g >= 0) {
      const item = elementAt(g);
      const path = [];
      for (let at = active; at && at !== item; at = at.parentElement) {
        path.unshift(Array.prototype.indexOf.call(at.parentElement.children, at));
      }
      focus = { key: keyAt(g), g, path };
    }
    return { focus, range: shown.range };
  }

  // The flat index of the item with `key`, or -1; `hint` is where it was in the layout drawn
  // before, which it mostly still is (a row redrawn, the same tasks again).
  function keyIndex(layout, key, hint) {
    const index = indexLayout(layout);
    if (hint >= 0 && hint < index.total && keyIn(layout, hint) === key) return hint;
    if (!index.keys) {
      index.keys = new Map();
      let g = 0;
      for (const part of layout.parts) {
        for (const item of part.items) {
          const itemKey = part.key(item);
          if (!index.keys.has(itemKey)) index.keys.set(itemKey, g);
          g += 1;
        }
      }
    }
    const g = index.keys.get(key);
    return g === undefined ? -1 : g;
  }

  // Draws a windowed layout into `content` (a fresh element), around what `kept` noted.
  function draw(content, layout, kept) {
    indexLayout(layout);
    const { total } = layout.index;
    const measured = averages.reduce((sum, kind) => [sum[0] + kind.total, sum[1] + kind.count], [0, 0]);
    const pitch = measured[1] ? measured[0] / measured[1] : GUESS[0];
    const count = viewHeight ? Math.ceil(viewHeight / pitch) + 2 * OVERSCAN : UNMEASURED_COUNT;
    // From the top, nothing is drawn above the viewport.
    const span = (start, count) => {
      const from = Math.max(0, Math.min(start, total - count));
      return [from, Math.min(total, from + count - (from === 0 && viewHeight ? OVERSCAN : 0))];
    };
    let range = span(0, count);
    const centre = kept && kept.focus ? keyIndex(layout, kept.focus.key, kept.focus.g) : -1;
    if (centre >= 0) range = span(centre - OVERSCAN, count);
    else if (kept && kept.range) range = span(kept.range[0], count);
    shown = { content, layout, range };
    content.innerHTML = markupOf(layout, range);
    // The containers are found through their spacers; a view drawn whole needs no spacers.
    shown.containers = layout.parts.map((part, p) => content.querySelector(`.view-spacer[data-part="${p}"]`).parentElement);
    shown.windowed = range[0] > 0 || range[1] < layout.index.total;
    if (!shown.windowed) for (const element of content.querySelectorAll('.view-spacer')) element.remove();
  }

  // After a draw with the scroll offset restored: draws what the viewport needs and gives the
  // focus back to where it was. The offset is kept as a number, as for a view drawn whole.
  function settle(kept, doc) {
    if (!shown) return;
    // The first draw's spacers stand for guessed heights; once the drawn items are measured,
    // they stand for those (the undated panel's small rows are far from the guess).
    const guessed = averages.every((kind) => !kind.count);
    if (!update() && guessed && shown.windowed && shown.content.isConnected) {
      const view = viewport(shown.content);
      const anchor = view && anchorIn(view);
      moveTo(shown.range);
      keepAnchor(anchor);
    }
    if (kept && kept.focus) refocus(kept.focus, doc);
    else retryFocus(doc);
  }

  // A focused control that could not take the focus back (a check box is disabled while a
  // change runs) gets it when it can again, unless the focus went somewhere else meanwhile.
  let lostFocus = null;

  function refocus(focus, doc) {
    const g = keyIndex(shown.layout, focus.key, focus.g);
    let at = g >= 0 ? elementAt(g) : null;
    for (const step of focus.path) at = at ? at.children[step] : null;
    if (at && at !== doc.activeElement && typeof at.focus === 'function') at.focus({ preventScroll: true });
    lostFocus = at && doc.activeElement === at ? null : focus;
  }

  function retryFocus(doc) {
    const active = doc.activeElement;
    if (lostFocus && shown && (!active || active === doc.body)) refocus(lostFocus, doc);
  }

  // Brings `element` to the markup `html` of one element, changing attributes and texts in
  // place where the two have the same shape, so a row whose check box was only disabled keeps
  // its elements (and the focus on them); where the shapes differ, the new nodes go in.
  function morph(element, html, doc) {
    const template = doc.createElement('template');
    template.innerHTML = html;
    const next = template.content.firstElementChild;
    if (next) morphNode(element, next);
  }

  // Redraws the items whose markup changed, keeping every other element as it is. Only for a
  // layout with the drawn one's structure (same parts, same keys in the same order).
  function patch(layout, doc) {
    const old = shown.layout;
    const kept = note(doc.activeElement);
    indexLayout(layout);
    const [from, to] = shown.range;
    let changed = 0;
    for (let g = from; g < to; g += 1) {
      const element = elementAt(g);
      if (!element) break;
      const p = partOf(layout, g);
      const local = g - layout.index.starts[p];
      const before = htmlAt(old, p, local);
      const after = htmlAt(layout, p, local);
      if (before === after) continue;
      morph(element, after, doc);
      changed += 1;
    }
    shown.layout = layout;
    if (kept && kept.focus) refocus(kept.focus, doc);
    else retryFocus(doc);
    return changed;
  }

  // Whether the drawn items' markup is the same under `layout` (of the same structure); if so
  // `layout` becomes the shown one, so items drawn later come from the latest data.
  function unchanged(layout) {
    const old = shown.layout;
    indexLayout(layout);
    const [from, to] = shown.range;
    for (let g = from; g < to; g += 1) {
      const p = partOf(layout, g);
      const local = g - layout.index.starts[p];
      if (htmlAt(old, p, local) !== htmlAt(layout, p, local)) return false;
    }
    shown.layout = layout;
    return true;
  }

  return {
    unchanged,
    sameStructure: (layout) => Boolean(shown && shown.layout.parts && sameStructureAs(shown.layout, layout)),
    shownIn: (content) => Boolean(shown && shown.content === content),
    draw,
    settle,
    patch,
    note,
    update,
    reach,
    forget() {
      shown = null;
    },
    adopt(content) {
      if (shown) shown.content = content;
    },
  };
}
