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
// items, and `wrap`, the selector of the element its opening markup puts around its container
// (a section with its heading): such a part is drawn only while some of its items are, and one
// spacer stands in for all of it otherwise, so no heading is drawn without its rows. The layout
// gives each item's markup by its place: `markupAt(part, index)`.
//
// Each part's container holds: its top spacer, the drawn items in order, its bottom spacer. The
// item that holds the keyboard focus stays drawn wherever the viewport goes, as the browser
// keeps scrolling the view for the keys pressed on it; when it lies apart from the items near
// the viewport, a middle spacer stands between the two.

import { TAB_STOPS, tabStop } from './workspace-focus.js';
import { morphInner, morphTo } from './workspace-morph.js';

// Items drawn beyond each edge of the viewport, and how close the viewport may come to an
// edge of what is drawn before more is drawn.
const OVERSCAN = 5;
const MARGIN = 2;
// Rounds of drawing and measuring that one scroll may take to bring in the items the viewport
// needs; while it is not covered after them (items much shorter than their estimate come in a
// few more each round), as many again in each of the next frames, for FRAMES frames at most.
const ROUNDS = 3;
const FRAMES = 8;
// Items drawn while the viewport's height is not known (nothing laid out yet, or no layout at all).
const UNMEASURED_COUNT = 30;
const KINDS = ['row', 'heading', 'entry', 'event'];
const GUESS = [86, 40, 86, 86];
// What a wrapped part adds to its items (its heading, margins), until one is measured.
const GUESS_CHROME = 50;
const DEFAULT_GAP = 10;
// Node.compareDocumentPosition's answers.
const PRECEDING = 2;
const FOLLOWING = 4;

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

export function createWindowing(win) {
  const doc = win.document;
  // Measured heights by kind, then by identity; and each kind's sum and count of them.
  const pitches = KINDS.map(() => new Map());
  const averages = KINDS.map(() => ({ total: 0, count: 0 }));
  // What a wrapped part's own markup adds to its items' height, on average.
  const chromes = { total: 0, count: 0 };
  // Counts the changes of `pitches`; a layout's index holds the heights as of one count.
  let version = 0;
  // What is drawn: { content, layout, range: [from, to) over the flat index, runs: per part,
  // the [from, to) runs of its drawn items (the range's, and the focused item's when it lies
  // apart), containers and stands: per part, its container, or the spacer that stands for the
  // whole of a wrapped part drawn without items }
  let shown = null;

  const localRange = (layout, p, range) => {
    const { starts } = indexLayout(layout);
    const n = layout.parts[p].items.length;
    const lo = Math.min(n, Math.max(0, range[0] - starts[p]));
    const hi = Math.min(n, Math.max(lo, range[1] - starts[p]));
    return [lo, hi];
  };

  // The runs of part p's items drawn for `range` and the held item: one run, or two when the
  // held item lies apart from the range's items.
  function runsOf(layout, p, range, held) {
    const [lo, hi] = localRange(layout, p, range);
    const h = held < 0 ? -1 : held - indexLayout(layout).starts[p];
    if (h < 0 || h >= layout.parts[p].items.length || (h >= lo && h < hi)) return [[lo, hi]];
    if (lo === hi) return [[h, h + 1]];
    if (h === hi) return [[lo, hi + 1]];
    if (h === lo - 1) return [[h, hi]];
    return h < lo ? [[h, h + 1], [lo, hi]] : [[lo, hi], [h, h + 1]];
  }

  const drawnCount = (runs) => runs.reduce((count, [from, to]) => count + to - from, 0);
  const standsFor = (layout, p, runs) => Boolean(layout.parts[p].wrap) && drawnCount(runs) === 0;

  const average = (code) => {
    const { total, count } = averages[code];
    return count ? total / count : GUESS[code];
  };
  const chrome = () => (chromes.count ? chromes.total / chromes.count : GUESS_CHROME);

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

  // The height of the spacer that stands for the whole of wrapped part p; the part's host puts
  // its own gap after it, as after the part.
  const standHeight = (layout, p) => chrome() + spacerHeight(layout, p, 0, layout.parts[p].items.length, DEFAULT_GAP);
  const stand = (layout, p) => spacer(p, 'part', 1, standHeight(layout, p));

  // Part p's markup with its items of `runs` drawn; its spacers are made for the usual gap
  // (setSpacers brings them to the container's own).
  function partMarkup(layout, p, runs) {
    if (standsFor(layout, p, runs)) return stand(layout, p);
    const part = layout.parts[p];
    let out = part.open;
    let at = 0;
    runs.forEach(([from, to], r) => {
      out += spacer(p, r ? 'middle' : 'top', from - at, spacerHeight(layout, p, at, from, DEFAULT_GAP));
      for (let i = from; i < to; i += 1) out += htmlAt(layout, p, i);
      at = to;
    });
    const n = part.items.length;
    return out + spacer(p, 'bottom', n - at, spacerHeight(layout, p, at, n, DEFAULT_GAP)) + part.close;
  }

  function markupOf(layout, range) {
    let out = layout.head;
    layout.parts.forEach((part, p) => { out += partMarkup(layout, p, runsOf(layout, p, range, -1)); });
    return out + layout.tail;
  }

  // Each part's container holds, when the view is windowed: its top spacer, the drawn items
  // of its runs (with the middle spacer between two runs), its bottom spacer; else only its
  // items. The timeline's first part shares its container with the section after it, which
  // comes after all of the part's children.
  const lead = () => (shown.windowed ? 1 : 0);

  // Part p's spacers (null where it has none) and its drawn elements, each with its index.
  function pieces(p) {
    const container = shown.containers[p];
    const out = { top: null, middle: null, bottom: null, drawn: [] };
    if (!container) return out;
    const { children } = container;
    let at = lead();
    shown.runs[p].forEach(([from, to], r) => {
      if (r) out.middle = children[at++];
      for (let i = from; i < to; i += 1) out.drawn.push({ i, element: children[at++] });
    });
    if (shown.windowed) {
      out.top = children[0];
      out.bottom = children[at];
    }
    return out;
  }

  // The gap between a container's children, as last read for containers of its class.
  const gaps = new Map();

  function gapOf(container) {
    const value = Number.parseFloat(win.getComputedStyle(container).rowGap);
    const gap = Number.isFinite(value) ? value : 0;
    gaps.set(container.className, gap);
    return gap;
  }

  function setSpacer(element, p, from, to, gap) {
    element.hidden = to <= from;
    element.style.height = `${Math.round(spacerHeight(shown.layout, p, from, to, gap))}px`;
  }

  // Brings part p's spacers to its runs; `gap` is its container's gap when known already.
  function setSpacers(p, gap = gapOf(shown.containers[p])) {
    const { top, middle, bottom } = pieces(p);
    const runs = shown.runs[p];
    setSpacer(top, p, 0, runs[0][0], gap);
    if (middle) setSpacer(middle, p, runs[0][1], runs[1][0], gap);
    setSpacer(bottom, p, runs[runs.length - 1][1], shown.layout.parts[p].items.length, gap);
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

  function nextShown(element) {
    let next = element.nextElementSibling;
    while (next && next.hidden) next = next.nextElementSibling;
    return next;
  }

  // Reads the heights of the drawn items; a pitch is the distance from an item's top to the
  // next one's, so gaps and margins are in it. A wrapped part drawn tells what its own markup
  // adds to its items.
  function measure() {
    const { layout } = shown;
    const index = known(layout);
    let changed = false;
    layout.parts.forEach((part, p) => {
      const { drawn } = pieces(p);
      if (!drawn.length) return;
      const container = shown.containers[p];
      const gap = gapOf(container);
      const tops = drawn.map(({ element }) => element.getBoundingClientRect().top);
      drawn.forEach(({ i, element }, k) => {
        let pitch;
        const next = nextShown(element);
        if (next && k + 1 < drawn.length && next === drawn[k + 1].element) pitch = tops[k + 1] - tops[k];
        else if (next) pitch = next.getBoundingClientRect().top - tops[k];
        else pitch = element.getBoundingClientRect().height + gap;
        if (!(pitch > 0)) return;
        const item = part.items[i];
        const code = kindCode(part.kind(item));
        const ident = part.ident(item);
        const before = pitches[code].get(ident);
        if (before === pitch) return;
        const sums = averages[code];
        if (before !== undefined) sums.total -= before;
        else sums.count += 1;
        sums.total += pitch;
        pitches[code].set(ident, pitch);
        index.heights[p][i] = pitch;
        changed = true;
      });
      if (part.wrap && shown.windowed) {
        const wrapper = container.closest(part.wrap);
        if (!wrapper) return;
        const box = wrapper.getBoundingClientRect();
        const host = wrapper.parentElement;
        const next = nextShown(wrapper);
        const pitch = next ? next.getBoundingClientRect().top - box.top
          : box.height + gapOf(host) + (Number.parseFloat(win.getComputedStyle(wrapper).marginBottom) || 0);
        const own = pitch - gapOf(host) - container.getBoundingClientRect().height;
        if (own >= 0) {
          chromes.total += own;
          chromes.count += 1;
        }
      }
    });
    // The drawn layout's heights are up to date; any other layout's are read again when used.
    if (changed) {
      version += 1;
      index.version = version;
    }
  }

  // The item at the client offset y: its flat index `g`, and the client offset of its top, `top`
  // (by estimate when it is not drawn).
  function locate(y) {
    const { layout } = shown;
    const { starts, total } = indexLayout(layout);
    for (let p = 0; p < layout.parts.length; p += 1) {
      const part = layout.parts[p];
      // The item at y in a spacer (`box`) whose first item is `from`, `lead` below its top, by
      // estimate. The spacer was made for the estimates of its time, which the items measured
      // since may have changed: the item is the one as far through the spacer as y is, the one
      // the scroll bar was pulled to, wherever the new estimates would put it.
      const inSpacer = (box, made, lead, from, to) => {
        const scale = made > 0 && box.height > 0 ? box.height / made : 1;
        const offset = (y - box.top) / scale - lead;
        let i = from;
        let at = 0;
        while (i < to - 1 && offset >= at + estimate(layout, p, i)) {
          at += estimate(layout, p, i);
          i += 1;
        }
        return { g: starts[p] + i, top: box.top + (lead + at) * scale };
      };
      const standing = shown.stands[p];
      if (standing) {
        const box = standing.getBoundingClientRect();
        if (box.bottom > y) return inSpacer(box, standHeight(layout, p), chrome(), 0, part.items.length);
        continue;
      }
      const { top, middle, bottom, drawn } = pieces(p);
      if (!top || !bottom) continue;
      const runs = shown.runs[p];
      const gap = gaps.get(shown.containers[p].className) ?? DEFAULT_GAP;
      const inside = (element, from, to) => {
        if (element.hidden) return null;
        const box = element.getBoundingClientRect();
        return box.bottom > y ? inSpacer(box, spacerHeight(layout, p, from, to, gap), 0, from, to) : null;
      };
      let found = inside(top, 0, runs[0][0]);
      if (found) return found;
      for (const { i, element } of drawn) {
        if (middle && i === runs[1][0]) {
          found = inside(middle, runs[0][1], runs[1][0]);
          if (found) return found;
        }
        const box = element.getBoundingClientRect();
        if (box.bottom > y) return { g: starts[p] + i, top: box.top };
      }
      found = inside(bottom, runs[runs.length - 1][1], part.items.length);
      if (found) return found;
    }
    return { g: Math.max(0, total - 1), top: y };
  }

  function partOf(layout, g) {
    const { starts } = indexLayout(layout);
    let p = starts.length - 1;
    while (p > 0 && starts[p] > g) p -= 1;
    return p;
  }

  function elementAt(g) {
    const { layout } = shown;
    const p = partOf(layout, g);
    const container = shown.containers[p];
    if (!container) return null;
    const i = g - layout.index.starts[p];
    let at = lead();
    const runs = shown.runs[p];
    for (let r = 0; r < runs.length; r += 1) {
      const [from, to] = runs[r];
      if (r) at += 1;
      if (i >= from && i < to) return container.children[at + i - from] || null;
      at += to - from;
    }
    return null;
  }

  // The flat indexes of the drawn items, in order.
  function drawnIndexes() {
    const out = [];
    const { starts } = shown.layout.index;
    shown.runs.forEach((runs, p) => {
      if (!shown.containers[p]) return;
      for (const [from, to] of runs) for (let i = from; i < to; i += 1) out.push(starts[p] + i);
    });
    return out;
  }

  // The flat index of the drawn item that holds `element`, or -1.
  function indexOf(element) {
    if (!shown || !element) return -1;
    const { content, layout } = shown;
    for (let item = element; item && item !== content; item = item.parentElement) {
      const p = item.parentElement ? shown.containers.indexOf(item.parentElement) : -1;
      if (p < 0) continue;
      let at = Array.prototype.indexOf.call(item.parentElement.children, item) - lead();
      const runs = shown.runs[p];
      for (let r = 0; r < runs.length && at >= 0; r += 1) {
        const [from, to] = runs[r];
        if (r) at -= 1;
        if (at >= 0 && at < to - from) return layout.index.starts[p] + from + at;
        at -= to - from;
      }
      return -1;
    }
    return -1;
  }

  // The flat index of the item that holds the focus when it lies outside `range`, or -1.
  function heldFor(range) {
    const g = indexOf(doc.activeElement);
    return g >= 0 && (g < range[0] || g >= range[1]) ? g : -1;
  }

  // Brings part p to `runs`, changing only the items that come or go; the elements kept, the
  // focused one among them, never leave the document.
  function placePart(p, runs) {
    const { layout } = shown;
    const part = layout.parts[p];
    const standing = shown.stands[p];
    if (standsFor(layout, p, runs)) {
      if (standing) {
        standing.style.height = `${Math.round(standHeight(layout, p))}px`;
      } else {
        const wrapper = shown.containers[p].closest(part.wrap);
        wrapper.insertAdjacentHTML('afterend', stand(layout, p));
        shown.stands[p] = wrapper.nextElementSibling;
        shown.containers[p] = null;
        wrapper.remove();
      }
      shown.runs[p] = runs;
      return;
    }
    if (standing) {
      standing.insertAdjacentHTML('beforebegin', partMarkup(layout, p, runs));
      const wrapper = standing.previousElementSibling;
      standing.remove();
      shown.stands[p] = null;
      shown.containers[p] = wrapper.querySelector(`.view-spacer[data-part="${p}"]`).parentElement;
      shown.runs[p] = runs;
      setSpacers(p);
      return;
    }
    const { top, middle, drawn } = pieces(p);
    const wanted = (i) => runs.some(([from, to]) => i >= from && i < to);
    const kept = new Map();
    for (const { i, element } of drawn) {
      if (wanted(i)) kept.set(i, element);
      else element.remove();
    }
    // The kept elements are in order; the new ones go in between, a run of them at a time. The
    // middle spacer stays where it still parts the two runs.
    let before = top;
    let middleKept = false;
    runs.forEach(([from, to], r) => {
      if (r) {
        if (middle && before.nextElementSibling === middle) middleKept = true;
        else before.insertAdjacentHTML('afterend', spacer(p, 'middle', 0, 0));
        before = before.nextElementSibling;
      }
      let i = from;
      while (i < to) {
        if (kept.has(i)) {
          before = kept.get(i);
          i += 1;
          continue;
        }
        let html = '';
        let j = i;
        for (; j < to && !kept.has(j); j += 1) html += htmlAt(layout, p, j);
        before.insertAdjacentHTML('afterend', html);
        for (; i < j; i += 1) before = before.nextElementSibling;
      }
    });
    if (middle && !middleKept) middle.remove();
    shown.runs[p] = runs;
    setSpacers(p);
  }

  // Moves what is drawn to `range`, changing only the items that come or go. The focused item
  // stays drawn, as does the item `hold` when it is given.
  function moveTo(range, hold = -1) {
    const held = hold >= 0 && (hold < range[0] || hold >= range[1]) ? hold : heldFor(range);
    shown.layout.parts.forEach((part, p) => placePart(p, runsOf(shown.layout, p, range, held)));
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
      if (!element) continue;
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

  function kindIn(layout, g) {
    const p = partOf(layout, g);
    const part = layout.parts[p];
    return part.kind(part.items[g - layout.index.starts[p]]);
  }

  // Puts the anchor's item back at its distance from the viewport's top.
  function keepAnchor(anchor) {
    if (!anchor || !shown) return;
    const view = viewport(shown.content);
    const element = view && elementAt(anchor.g);
    if (!element) return;
    const drift = element.getBoundingClientRect().top - view.top - anchor.offset;
    if (Math.abs(drift) >= 1) shown.content.scrollTop += drift;
  }

  const atEnd = (content) => content.scrollTop > 0 && content.scrollHeight > content.clientHeight
    && content.scrollTop + content.clientHeight >= content.scrollHeight - 1;

  // The frame asked for to go on covering the viewport, and how many were asked for since the
  // last scroll.
  let frame = 0;
  let frames = 0;

  // Draws what the viewport needs now. Returns whether anything changed.
  function update() {
    frames = 0;
    return cover();
  }

  function cover() {
    if (!shown || !shown.windowed || !shown.content.isConnected) return false;
    const { content } = shown;
    const view = viewport(content);
    if (!view) return false;
    // A view scrolled to its end (the End key, the scroll bar pulled down) stays at its end
    // once the rows there are drawn and measured, whatever the estimates above them said.
    const end = atEnd(content);
    let changed = false;
    let covered = false;
    // A jump into a spacer is placed by estimate; measuring then places it better, so a few
    // rounds settle it.
    for (let round = 0; round < ROUNDS; round += 1) {
      measure();
      const first = locate(view.top);
      const last = locate(view.bottom).g;
      const [from, to] = shown.range;
      const { total } = indexLayout(shown.layout);
      covered = (from === 0 || first.g - MARGIN >= from) && (to === total || last + MARGIN < to);
      if (covered) break;
      // What stays where it is seen: the first drawn item in sight; with none in sight (a jump
      // into a spacer), the item at the viewport's top, where the estimate put it. Measuring
      // the items drawn changes the estimates of all the others, and so the spacers above them:
      // held by nothing, the items drawn would move away from the viewport, round after round.
      const seen = anchorIn(view);
      const anchor = seen && seen.offset < view.bottom - view.top ? seen : { g: first.g, offset: first.top - view.top };
      moveTo(clampRange(first.g - OVERSCAN, last + 1 + OVERSCAN));
      if (end) content.scrollTop = content.scrollHeight;
      else keepAnchor(anchor);
      changed = true;
    }
    if (changed) measure();
    if (end && changed) content.scrollTop = content.scrollHeight;
    // No scroll may come to ask again: the next frame does.
    if (covered) frames = 0;
    else if (!frame && frames < FRAMES && typeof win.requestAnimationFrame === 'function') {
      frames += 1;
      frame = win.requestAnimationFrame(() => {
        frame = 0;
        cover();
      });
    }
    return changed;
  }

  // Draws the items around the one that holds `element` (a row the keyboard reached), so the
  // next and the previous rows are there to move to.
  function reach(element) {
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

  // Where `element` stands, when a drawn item holds it: the item's key, its flat index in the
  // layout drawn now, and the path of child positions from the item to the element.
  function noteOf(element) {
    if (!shown || !shown.content.isConnected) return null;
    const g = indexOf(element);
    if (g < 0) return null;
    const item = elementAt(g);
    const path = [];
    for (let at = element; at && at !== item; at = at.parentElement) {
      path.unshift(Array.prototype.indexOf.call(at.parentElement.children, at));
    }
    return { key: keyAt(g), g, path, layout: shown.layout, tag: element.tagName, action: element.getAttribute('data-action') };
  }

  // What to keep across a redraw: the drawn range, and where the focused element stands.
  function note(active) {
    if (!shown || !shown.content.isConnected) return null;
    return { focus: noteOf(active), range: shown.range };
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

  // Draws a windowed layout into `content`, around what `kept` noted; the items drawn before that
  // are drawn again keep their elements, unless `whole` asks for all of it anew (quicker, for
  // content that holds neither the focus nor an open menu).
  function draw(content, layout, kept, whole = false) {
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
    // The items drawn before stay drawn too while they hold the focused one (or none does): a
    // change of some tasks then adds and removes only the rows it changed, and the rows that a
    // screen reader knows stay. Not past twice what the viewport needs, though: a focused task
    // that refreshes keep moving along would otherwise draw the whole list in the end.
    const before = kept && kept.range ? [Math.min(kept.range[0], total), Math.min(kept.range[1], total)] : null;
    if (before && before[0] < before[1] && (centre < 0 || (centre >= before[0] && centre < before[1]))) {
      const both = [Math.min(range[0], before[0]), Math.max(range[1], before[1])];
      if (both[1] - both[0] <= 2 * count) range = both;
    }
    // The morph may move the focused row, and give it the focus again, before the containers
    // below are known: until then the window shows nothing to place (the focus listener asks).
    shown = null;
    if (whole) content.innerHTML = markupOf(layout, range);
    else morphInner(content, markupOf(layout, range));
    shown = { content, layout, range };
    shown.runs = layout.parts.map((part, p) => runsOf(layout, p, range, -1));
    // The containers are found through their spacers, a wrapped part without items drawn as
    // the spacer that stands for it; a view drawn whole needs no spacers.
    shown.containers = layout.parts.map(() => null);
    shown.stands = layout.parts.map(() => null);
    for (const element of content.querySelectorAll('.view-spacer')) {
      const p = Number(element.getAttribute('data-part'));
      if (element.getAttribute('data-edge') === 'part') shown.stands[p] = element;
      else if (!shown.containers[p]) shown.containers[p] = element.parentElement;
    }
    shown.windowed = range[0] > 0 || range[1] < layout.index.total;
    if (!shown.windowed) for (const element of content.querySelectorAll('.view-spacer')) element.remove();
    // The markup's spacers were made for the usual gap; a container known to have another gets
    // its own (from what was read before: reading it now would work out the styles of the whole
    // new content before its layout does).
    else {
      shown.containers.forEach((container, p) => {
        const gap = container ? gaps.get(container.className) : undefined;
        if (gap !== undefined && gap !== DEFAULT_GAP) setSpacers(p, gap);
      });
    }
  }

  // After a draw with the scroll offset restored: draws what the viewport needs. The offset is
  // kept as a number, as for a view drawn whole.
  function settle() {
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
  }

  // The flat index, in `layout`, of the nearest item of the noted item's kind that `layout`
  // still has: the next one after it in the layout it was noted in, else the one before.
  function neighbour(layout, noted) {
    const before = noted.layout;
    const { total } = indexLayout(before);
    if (noted.g >= total) return -1;
    const kind = kindIn(before, noted.g);
    const found = (g) => (kindIn(before, g) === kind ? keyIndex(layout, keyIn(before, g), -1) : -1);
    for (let g = noted.g + 1; g < total; g += 1) {
      const at = found(g);
      if (at >= 0) return at;
    }
    for (let g = noted.g - 1; g >= 0; g -= 1) {
      const at = found(g);
      if (at >= 0) return at;
    }
    return -1;
  }

  // The element to give the focus back to, for an element noted by noteOf that left the
  // document: the same control of the same item, else, when `handOver` allows it, of the item
  // that took its place (the next one, else the one before), drawn when it is not. A control in
  // a menu that is closed now gives the menu's own button (which may be disabled for a while).
  // Null when there is none.
  function restore(noted, handOver = false) {
    if (!shown || !noted || !shown.content.isConnected) return null;
    const { layout } = shown;
    let g = keyIndex(layout, noted.key, noted.g);
    if (g < 0 && handOver) g = neighbour(layout, noted);
    if (g < 0) return null;
    if (!elementAt(g)) moveTo(shown.range, g);
    return controlIn(elementAt(g), noted, true);
  }

  // For a control noted by noteOf whose item the person's own change (made in a dialog) took from
  // its place, to another place or out of the view: the same control of the item that stood next
  // to it (the next one, else the one before), drawn when it is not; null when the item is still
  // at its place or none stood next to it.
  function moved(noted) {
    if (!shown || !noted || !shown.content.isConnected) return null;
    const { layout } = shown;
    if (keyIndex(layout, noted.key, noted.g) === noted.g) return null;
    const g = neighbour(layout, noted);
    if (g < 0) return null;
    if (!elementAt(g)) moveTo(shown.range, g);
    return controlIn(elementAt(g), noted, true);
  }

  // The control of the drawn `item` that is what the noted control was in its own item; only
  // an enabled one unless `disabled` allows it.
  function controlIn(item, noted, disabled = false) {
    let at = item;
    let menu = null;
    for (const step of noted.path) {
      if (!at) break;
      if (at.tagName === 'DETAILS' && !at.open) {
        menu = at.querySelector(':scope > summary');
        break;
      }
      at = at.children[step] || null;
    }
    // The same task in another view (a list row, a timeline entry) has its controls elsewhere.
    const same = (element) => element && element.tagName === noted.tag && element.getAttribute('data-action') === noted.action;
    if (menu) at = menu;
    else if (!same(at) && item) {
      at = Array.prototype.find.call(item.querySelectorAll(noted.tag), same) || item.querySelector('input, button, summary');
    }
    return at && (disabled || !at.disabled) ? at : null;
  }

  // For a control noted by noteOf whose item `layout` (the next layout, not drawn yet) moves to
  // another place or leaves: the same control of the item that stood next to it (the next one,
  // else the one before) as drawn now, when that item stays in `layout`, disabled or not; else
  // null.
  function beside(noted, layout) {
    if (!shown || !noted || !shown.content.isConnected || noted.layout !== shown.layout) return null;
    indexLayout(layout);
    if (keyIndex(layout, noted.key, noted.g) === noted.g) return null;
    const g = neighbour(layout, noted);
    if (g < 0) return null;
    const drawnAt = keyIndex(shown.layout, keyIn(layout, g), -1);
    const item = drawnAt >= 0 ? elementAt(drawnAt) : null;
    return item ? controlIn(item, noted, true) : null;
  }

  // The drawn element of the item with `key` (a task's is `t` and its id), drawn now if it was
  // not; null when the view does not hold it.
  function reveal(key) {
    if (!shown || !shown.content.isConnected) return null;
    const g = keyIndex(shown.layout, key, -1);
    if (g < 0) return null;
    if (!elementAt(g)) moveTo(shown.range, g);
    return elementAt(g);
  }

  // A Tab from `from` (outside the view) that lands in the view first draws the view's end, when
  // it comes from below (Shift+Tab), or its start, when it comes from above, and scrolls there,
  // so that the key reaches the last task or the first, not whichever row happens to be drawn.
  function enter(from, backwards) {
    if (!shown || !shown.windowed || !shown.content.isConnected || !from || shown.content.contains(from)) return false;
    const { content } = shown;
    const side = backwards ? FOLLOWING : PRECEDING;
    if (!(content.compareDocumentPosition(from) & side)) return false;
    for (const element of doc.querySelectorAll(TAB_STOPS)) {
      if (element === from || content.contains(element)) continue;
      if ((content.compareDocumentPosition(element) & side) && (element.compareDocumentPosition(from) & side)
        && tabStop(element)) return false;
    }
    showEdge(backwards);
    return true;
  }

  // Draws the view's end (or its start) and scrolls there.
  function showEdge(end) {
    const { content } = shown;
    const { total } = indexLayout(shown.layout);
    const count = Math.max(1, shown.range[1] - shown.range[0]);
    moveTo(end ? clampRange(total - count, total) : clampRange(0, count));
    content.scrollTop = end ? content.scrollHeight : 0;
    update();
    if (end) content.scrollTop = content.scrollHeight;
  }

  // The End key (or Home) pressed on a control in the view: the view goes to its end (its start)
  // at once. Left to the browser, the key starts a smooth scroll towards an end worked out from
  // the spacers' estimates, which the rows drawn on the way move.
  function jump(from, end) {
    if (!shown || !shown.windowed || !shown.content.isConnected || !from || !shown.content.contains(from)) return false;
    showEdge(end);
    return true;
  }

  // Redraws the items whose markup changed, keeping every other element as it is. Only for a
  // layout with the drawn one's structure (same parts, same keys in the same order).
  function patch(layout) {
    const old = shown.layout;
    indexLayout(layout);
    let changed = 0;
    for (const g of drawnIndexes()) {
      const element = elementAt(g);
      if (!element) continue;
      const p = partOf(layout, g);
      const local = g - layout.index.starts[p];
      const before = htmlAt(old, p, local);
      const after = htmlAt(layout, p, local);
      if (before === after) continue;
      // Only what changed in the row is redrawn, so a row whose check box was only disabled
      // keeps its elements, and the focus on them.
      morphTo(element, after);
      changed += 1;
    }
    shown.layout = layout;
    return changed;
  }

  // Whether the drawn items' markup is the same under `layout` (of the same structure); if so
  // `layout` becomes the shown one, so items drawn later come from the latest data.
  function unchanged(layout) {
    const old = shown.layout;
    indexLayout(layout);
    for (const g of drawnIndexes()) {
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
    layout: () => shown.layout,
    draw,
    settle,
    patch,
    note,
    noteOf,
    restore,
    moved,
    beside,
    reveal,
    enter,
    jump,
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
