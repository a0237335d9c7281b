// Evaluated inside the real program's page by tests/e2e/test_accessibility.py (through WebKit's
// inspector): what the page shows, read the way a sighted person reads it, to be compared with
// what AT-SPI offers. Gives
//   { modal, phrases: [{ text, where }], controls: [{ tag, name, where }] }
// A phrase is a run of visible text that the layout keeps together: every box that is not
// inline (blocks, flex and grid items, inline blocks) and every line break ends one. Text that
// is hidden from assistive technology on purpose (aria-hidden) and text that a control's
// author-given name replaces (aria-label on a button or summary) are not phrases; the control's
// name is checked instead. With a modal dialog open only the topmost one counts: the rest of
// the page is inert behind it.
(() => {
  const WORD = /[\p{L}\p{N}]/u;
  const CONTROL = 'button, summary, input:not([type="hidden"]), select, textarea, a[href]';
  const NAMED_BY_CONTENT = 'button, summary, a[href], [role="button"], [role="link"], [role="tab"], [role="menuitem"]';
  const SKIPPED = new Set(['SCRIPT', 'STYLE', 'TEMPLATE', 'OPTION', 'OPTGROUP', 'DATALIST', 'NOSCRIPT']);
  const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'tel', 'number', 'password']);
  const collapse = (text) => text.replace(/\s+/g, ' ').trim();

  const modal = Array.from(document.querySelectorAll('dialog')).filter((d) => d.open && d.matches(':modal')).pop() || null;

  const where = (el) => {
    const classes = typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${classes}`;
  };

  function shown(el, style, clipped) {
    if (typeof el.checkVisibility === 'function' ? !el.checkVisibility({ checkVisibilityCSS: true })
      : !el.getClientRects().length || style.visibility !== 'visible') return false;
    // Text clipped to a pixel (the "for screen readers only" pattern) is not shown, though it
    // is part of a name.
    if (clipped) return true;
    const box = el.getBoundingClientRect();
    return !((box.width <= 1 || box.height <= 1) && style.overflow !== 'visible');
  }

  // The text of a ::before or ::after box, and whether it is a box of its own (not inline). With
  // `spoken`, the text a name takes from it: its alternative text (after a "/"), when it has one.
  function pseudoText(el, which, spoken = false) {
    const style = getComputedStyle(el, which);
    if (style.display === 'none') return ['', false];
    const value = style.content;
    if (!value || value === 'none' || value === 'normal') return ['', false];
    const parts = [...value.matchAll(/"((?:[^"\\]|\\.)*)"|attr\(\s*([\w-]+)\s*\)|(\/)/g)];
    const slash = parts.findIndex((part) => part[3] !== undefined);
    const used = slash < 0 ? parts : spoken ? parts.slice(slash + 1) : parts.slice(0, slash);
    let out = '';
    for (const part of used) {
      out += part[1] !== undefined ? part[1].replace(/\\(.)/g, '$1') : (el.getAttribute(part[2]) || '');
    }
    return [out, style.display !== 'inline'];
  }

  // Walks the rendered subtree of `root`, calling `text(value, owner)` for every run of text
  // and `cut()` where the layout separates runs. `visit(el)` may claim an element (returns true).
  function walk(root, { text, cut, visit, clipped = false, spoken = false }) {
    // An element's own content: its ::before box, its children, its ::after box.
    const inside = (el, display) => {
      for (const which of ['::before', null, '::after']) {
        if (which === null) {
          for (const child of el.childNodes) step(child, display);
          continue;
        }
        const [value, boxed] = pseudoText(el, which, spoken);
        if (!value) continue;
        if (boxed) cut();
        text(value, el);
        if (boxed) cut();
      }
    };
    const step = (node, parentDisplay) => {
      if (node.nodeType === Node.TEXT_NODE) {
        // Text directly in a flex or grid container is an item of its own.
        const item = /flex|grid/.test(parentDisplay);
        if (item) cut();
        text(node.data, node.parentElement);
        if (item) cut();
        return;
      }
      if (node.nodeType !== Node.ELEMENT_NODE) return;
      const el = node;
      if (SKIPPED.has(el.tagName) || el instanceof SVGElement || el.getAttribute('aria-hidden') === 'true') return;
      if (el.tagName === 'DIALOG' && el !== modal && el !== root) return;
      const style = getComputedStyle(el);
      if (style.display === 'contents') {
        for (const child of el.childNodes) step(child, parentDisplay);
        return;
      }
      if (!shown(el, style, clipped)) return;
      const separate = style.display !== 'inline' || /flex|grid/.test(parentDisplay);
      if (separate) cut();
      if (!(visit && visit(el))) inside(el, style.display);
      if (separate || el.tagName === 'BR') cut();
    };
    inside(root, getComputedStyle(root).display);
  }

  // The text a control's content gives it, with the layout's separations as blanks.
  function contentText(el, skip = null) {
    const parts = [];
    let run = '';
    const cut = () => { if (collapse(run)) parts.push(collapse(run)); run = ''; };
    walk(el, {
      text: (value) => { run += value; },
      cut,
      visit: (inner) => inner === skip || (inner.matches('input, select, textarea') && inner !== el),
      clipped: true,
      spoken: true,
    });
    cut();
    return parts.join(' ');
  }

  function expectedName(el) {
    const by = el.getAttribute('aria-labelledby');
    if (by) return collapse(by.split(/\s+/).map((id) => (document.getElementById(id) || {}).textContent || '').join(' '));
    const label = el.getAttribute('aria-label');
    if (label && label.trim()) return collapse(label);
    if (el.matches('input, select, textarea')) {
      if (['button', 'submit', 'reset'].includes(el.type)) return collapse(el.value || '');
      const labels = Array.from(el.labels || []);
      if (labels.length) return collapse(labels.map((l) => contentText(l, el)).join(' '));
      return collapse(el.getAttribute('title') || el.getAttribute('placeholder') || '');
    }
    return contentText(el) || collapse(el.getAttribute('title') || '');
  }

  const phrases = [];
  const controls = [];
  let run = '';
  let owner = null;
  const cut = () => {
    const value = collapse(run);
    if (value && WORD.test(value)) phrases.push({ text: value, where: owner ? where(owner) : '' });
    run = '';
    owner = null;
  };
  const text = (value, from) => {
    if (!owner && value.trim()) owner = from;
    run += value;
  };
  const visit = (el) => {
    if (!el.matches(CONTROL)) return false;
    controls.push({ tag: el.tagName.toLowerCase(), name: expectedName(el), where: where(el) });
    if (el.matches('input, textarea')) {
      if (el.type === 'checkbox' || el.type === 'radio') return true;
      if (el.tagName === 'TEXTAREA' || TEXT_INPUTS.has(el.type)) {
        // What the field shows: its value, or else its placeholder.
        cut();
        text(el.value || el.getAttribute('placeholder') || '', el);
        cut();
      }
      return true;
    }
    if (el.tagName === 'SELECT') {
      cut();
      text(el.selectedIndex >= 0 ? el.options[el.selectedIndex].text : '', el);
      cut();
      return true;
    }
    // An author-given name replaces what the control shows.
    return el.matches(NAMED_BY_CONTENT) && Boolean(el.getAttribute('aria-label') || el.getAttribute('aria-labelledby'));
  };
  walk(modal || document.body, { text, cut, visit });
  cut();
  return {
    modal: modal ? (document.getElementById(modal.getAttribute('aria-labelledby') || '') || modal).textContent.trim() : null,
    phrases,
    controls,
  };
})()
