// The window caption. With the integrated caption the window has no system
// title bar: this script draws the window buttons into the workspace's header
// row (or a bar of its own when the page has none) in the desktop's order,
// style and icons, and moves, maximises and closes the window through the
// shell. The native side drops the system frame only once the buttons are
// wired; anything that goes wrong before that leaves the system caption.
(() => {
  'use strict';

  const MODES = ['system', 'integrated'];
  // Used until the desktop answers; it draws the plain SVG buttons.
  const BUILT_IN = Object.freeze({
    platform: 'windows',
    style: 'system',
    layout: ':minimize,maximize,close',
    icons: Object.freeze({}),
  });
  // Only a PNG data address goes into the style attribute: anything else
  // could close the url() and add declarations of its own.
  const PNG_ADDRESS = /^data:image\/png;base64,[A-Za-z0-9+/=]+$/;
  const SVG_NS = 'http://www.w3.org/2000/svg';
  // A press inside one of these belongs to the control, not to the window.
  const CONTROLS = [
    'button', 'a[href]', 'input', 'select', 'textarea', 'label', 'summary', 'details',
    '[role=button]', '[role=textbox]', '[role=tab]', '[role=checkbox]', '[role=menuitem]',
    '[contenteditable]', '[data-twk-no-drag]', '.twk-caption-buttons',
  ].join(', ');
  const BUTTONS = [
    { layoutName: 'minimize', className: 'twk-caption-min', label: 'Minimise', icon: 'minimise' },
    { layoutName: 'maximize', className: 'twk-caption-max', label: 'Maximise', icon: 'maximise' },
    { layoutName: 'close', className: 'twk-caption-close', label: 'Close', icon: 'close' },
  ];
  const BREEZE_PATHS = {
    minimise: 'M2 4l6 6 6-6',
    maximise: 'M2 10l6-6 6 6',
    restore: 'M2.5 5.5h8v8h-8zM5.5 5.5v-3h8v8h-3',
    close: 'M3 3l10 10M13 3L3 13',
  };
  const PLAIN_SHAPES = {
    minimise: [['path', { d: 'M0 5h10' }]],
    maximise: [['rect', { x: '0.5', y: '0.5', width: '9', height: '9' }]],
    restore: [['rect', { x: '0.5', y: '2.5', width: '7', height: '7' }], ['path', { d: 'M2.5 2.5V0.5h7v7h-2' }]],
    close: [['path', { d: 'M0 0l10 10M10 0L0 10' }]],
  };
  const LEADING_EDGES = ['n', 'nw', 'ne'];
  // Pixels the held pointer travels before a press on the caption becomes a
  // move; a slip of the hand during a double press stays a double press.
  const MOVE_THRESHOLD = 4;
  const LINUX_EDGES = ['s', 'w', 'e', 'sw', 'se'];

  const doc = document;
  const root = doc.documentElement;
  let mode = 'system';
  let appearance = BUILT_IN;
  let suppressed = false;
  let started = false;
  // Set when wiring or installing failed: the system caption is back and the
  // caption's own handlers stand down for the rest of this page load.
  let fellBack = false;

  const bridge = () => window.__DESKTOP__;

  // Every command but the install: a failure (or no bridge at all) is logged
  // and the caller's fallback stands in for the answer.
  async function tolerant(command, args, fallback) {
    try {
      const desktop = bridge();
      if (!desktop || typeof desktop.invoke !== 'function') throw new Error('the desktop bridge is missing');
      return await desktop.invoke(command, args);
    } catch (error) {
      console.warn(`[titlebar] ${command} failed:`, error);
      return fallback;
    }
  }

  function element(tag, className) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    return node;
  }

  function svg(tag, attributes) {
    const node = doc.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    return node;
  }

  function readAppearance(answer) {
    if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return BUILT_IN;
    const text = (value, fallback) => (typeof value === 'string' ? value : fallback);
    const icons = answer.icons && typeof answer.icons === 'object' && !Array.isArray(answer.icons) ? answer.icons : {};
    return {
      platform: text(answer.platform, BUILT_IN.platform),
      style: text(answer.style, BUILT_IN.style),
      layout: text(answer.layout, BUILT_IN.layout),
      icons,
      cornerRadius: answer.cornerRadius,
    };
  }

  const isLinux = () => appearance.platform === 'linux';

  function windowRadius() {
    const radius = appearance.cornerRadius;
    if (typeof radius !== 'number' || !Number.isFinite(radius)) return appearance.style === 'adwaita' ? 12 : 8;
    return Math.min(16, Math.max(0, radius));
  }

  // Paints one of "minimise", "maximise", "restore" or "close" into a button:
  // the theme's own icon when the desktop sent one, else a drawn glyph.
  function paint(button, name) {
    const icons = appearance.icons;
    const icon = Object.prototype.hasOwnProperty.call(icons, name) ? icons[name] : undefined;
    if (typeof icon === 'string' && PNG_ADDRESS.test(icon)) {
      const span = element('span', 'twk-caption-theme-icon');
      span.style.setProperty('--caption-icon', `url("${icon}")`);
      button.replaceChildren(span);
      return;
    }
    let drawing;
    if (appearance.style === 'breeze') {
      drawing = svg('svg', { viewBox: '0 0 16 16', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.5' });
      drawing.append(svg('path', { d: BREEZE_PATHS[name] }));
    } else {
      drawing = svg('svg', { viewBox: '0 0 10 10', fill: 'none', stroke: 'currentColor' });
      for (const [tag, attributes] of PLAIN_SHAPES[name]) drawing.append(svg(tag, attributes));
    }
    drawing.setAttribute('aria-hidden', 'true');
    drawing.setAttribute('focusable', 'false');
    button.replaceChildren(drawing);
  }

  function makeButtons() {
    const group = element('div', 'twk-caption-buttons');
    for (const spec of BUTTONS) {
      const button = element('button', `twk-caption-btn ${spec.className}`);
      button.type = 'button';
      button.setAttribute('aria-label', spec.label);
      if (isLinux()) button.tabIndex = 0;
      paint(button, spec.icon);
      group.append(button);
    }
    return group;
  }

  // Puts the buttons where the desktop's layout puts them: the names before
  // the ':' into a leading group at the start of the row, those after it into
  // the main group. Names the caption has no button for (GTK's icon, menu,
  // appmenu, spacer) are skipped; a button that no name mentions goes away.
  function arrange(bar, group) {
    const layout = appearance.layout;
    const colon = layout.indexOf(':');
    const left = colon < 0 ? layout : layout.slice(0, colon);
    const right = colon < 0 ? '' : layout.slice(colon + 1);
    const byName = new Map();
    for (const spec of BUTTONS) {
      const button = bar.querySelector(`.${spec.className}`);
      if (button) byName.set(spec.layoutName, button);
    }
    const leading = element('div', 'twk-caption-buttons twk-caption-leading');
    const placed = new Set();
    for (const [text, target] of [[left, leading], [right, group]]) {
      for (const raw of text.split(',')) {
        const name = raw.trim();
        const button = byName.get(name);
        if (!button || placed.has(name)) continue;
        placed.add(name);
        target.append(button);
      }
    }
    for (const [name, button] of byName) {
      if (!placed.has(name)) button.remove();
    }
    if (leading.childElementCount > 0) bar.insertBefore(leading, bar.firstChild);
  }

  function build() {
    let bar = doc.querySelector('[data-twk-caption-host]');
    const hosted = Boolean(bar);
    if (!bar) {
      bar = doc.querySelector('.twk-titlebar');
      if (!bar) {
        bar = element('div', 'twk-titlebar');
        const title = element('span', 'twk-titlebar-title');
        title.textContent = doc.title;
        bar.append(title);
        doc.body.insertBefore(bar, doc.body.firstChild);
      }
    }
    root.setAttribute('data-titlebar-mount', hosted ? 'host' : 'standalone');
    if (!hosted && !bar.querySelector('.twk-titlebar-drag')) bar.append(element('div', 'twk-titlebar-drag'));
    let group = bar.querySelector('.twk-caption-buttons');
    if (!group) {
      group = makeButtons();
      bar.append(group);
    }
    if (isLinux()) arrange(bar, group);
    return bar;
  }

  function act(win, operation) {
    Promise.resolve()
      .then(() => win[operation]())
      .catch((error) => console.warn(`[titlebar] ${operation} failed:`, error));
  }

  // Whether the event's point lies within the node's box (a node that is not
  // shown has none).
  function under(node, event) {
    const box = node.getBoundingClientRect();
    return box.width > 0 && box.height > 0
      && event.clientX >= box.left && event.clientX < box.right
      && event.clientY >= box.top && event.clientY < box.bottom;
  }

  // A press that a modal dialog kept from what lies under it: it lands on the
  // root element, or on an open dialog outside the dialog's own box.
  function blocked(event) {
    const target = event.target;
    if (target === root) return true;
    return Boolean(target) && target.nodeName === 'DIALOG' && target.open && !under(target, event);
  }

  // A window question's answer, or undefined when the window cannot answer it.
  async function answer(win, question) {
    try {
      return await win[question]();
    } catch {
      return undefined;
    }
  }

  const yes = async (win, question) => (await answer(win, question)) === true;

  function measure(bar) {
    const height = bar.getBoundingClientRect().height;
    if (height > 0) root.style.setProperty('--twk-caption-height', `${height}px`);
  }

  async function wire(bar) {
    const desktop = bridge();
    const win = desktop && typeof desktop.currentWindow === 'function' ? desktop.currentWindow() : null;
    if (!win) return;

    // The move starts once the held pointer has really moved, not on the
    // press itself: the request reaches the window manager only after a
    // round trip, and a move begun after a quick click's release leaves the
    // window following the pointer until the next click, which then never
    // reaches the page, so no double press could either.
    let pressedAt = null;
    const onPress = (event) => {
      if (fellBack || event.button !== 0) return;
      const target = event.target;
      if (target && typeof target.closest === 'function' && target.closest(CONTROLS)) return;
      if (event.detail === 2) act(win, 'toggleMaximise');
      else pressedAt = { x: event.screenX, y: event.screenY };
    };
    bar.addEventListener('mousedown', onPress);
    for (const area of doc.querySelectorAll('[data-twk-caption-drag]')) area.addEventListener('mousedown', onPress);
    window.addEventListener('mousemove', (event) => {
      if (!pressedAt) return;
      if ((event.buttons & 1) === 0) {
        pressedAt = null;
        return;
      }
      const distance = Math.max(Math.abs(event.screenX - pressedAt.x), Math.abs(event.screenY - pressedAt.y));
      if (distance < MOVE_THRESHOLD) return;
      pressedAt = null;
      act(win, 'startMove');
    }, true);
    const forget = () => { pressedAt = null; };
    window.addEventListener('mouseup', forget, true);
    window.addEventListener('mousedown', forget, true);

    // While a modal dialog is open everything outside it is inert, the caption
    // row too: hit-testing passes over the row, so a press there reaches the
    // page only as a press on the root element, or on the dialog itself where
    // its backdrop covers the row. Such presses are taken by their place, so
    // the window can still be moved, maximised, minimised and closed.
    const operations = [
      ['twk-caption-min', 'minimise'], ['twk-caption-max', 'toggleMaximise'], ['twk-caption-close', 'close'],
    ];
    let armed = null;
    window.addEventListener('mousedown', (event) => {
      armed = null;
      if (fellBack || event.button !== 0 || !blocked(event)) return;
      const area = [bar, ...doc.querySelectorAll('[data-twk-caption-drag]')].find((node) => under(node, event));
      if (!area) return;
      // The press stays out of the dialog: no focus change, no text selection.
      event.preventDefault();
      const button = [...area.querySelectorAll('.twk-caption-btn')].find((node) => under(node, event));
      if (button) armed = button;
      else if ([...area.querySelectorAll(CONTROLS)].some((node) => under(node, event))) return;
      else if (event.detail === 2) act(win, 'toggleMaximise');
      else pressedAt = { x: event.screenX, y: event.screenY };
    }, true);
    window.addEventListener('mouseup', (event) => {
      const button = armed;
      armed = null;
      if (!button || event.button !== 0 || !under(button, event)) return;
      const found = operations.find(([className]) => button.classList.contains(className));
      if (found) act(win, found[1]);
    }, true);

    // On Linux the native gesture takes a press near the edge before the page
    // sees it; the strips show the resize cursor and keep presses that get
    // through from starting a text selection or reaching the page.
    const edges = isLinux() ? [...LEADING_EDGES, ...LINUX_EDGES] : LEADING_EDGES;
    for (const edge of edges) {
      let strip = doc.querySelector(`.twk-resize-${edge}`);
      if (!strip) {
        strip = element('div', `twk-resize-edge twk-resize-${edge}`);
        doc.body.append(strip);
      }
      strip.addEventListener('mousedown', (event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        event.stopPropagation();
        const selection = window.getSelection && window.getSelection();
        if (selection) selection.removeAllRanges();
      });
    }

    for (const [className, operation] of operations) {
      const button = bar.querySelector(`.${className}`);
      if (button) button.addEventListener('click', () => act(win, operation));
    }

    // Answers may come back out of order during a burst of resizes: only the
    // latest question gets to paint. Full screen has no frame to draw either:
    // like a maximised window it shows no edge line and no resize strips, but
    // the Maximise button still tells the maximised state alone.
    let asked = 0;
    const showMaximised = async () => {
      const ticket = ++asked;
      const [maximised, fullscreen] = await Promise.all([yes(win, 'isMaximised'), yes(win, 'isFullscreen')]);
      if (ticket !== asked) return;
      const button = bar.querySelector('.twk-caption-max');
      const label = maximised ? 'Restore' : 'Maximise';
      if (button && button.getAttribute('aria-label') === label) {
        paint(button, maximised ? 'restore' : 'maximise');
      } else if (button) {
        // WebKitGTK tells a screen reader of no change of a button's label, so it would keep
        // saying "Maximise": a new label is a new button, which takes the focus when the old
        // one had it.
        const fresh = button.cloneNode(false);
        fresh.setAttribute('aria-label', label);
        paint(fresh, maximised ? 'restore' : 'maximise');
        fresh.addEventListener('click', () => act(win, 'toggleMaximise'));
        const focused = doc.activeElement === button;
        button.replaceWith(fresh);
        if (focused) fresh.focus();
      }
      root.setAttribute('data-window-maximized', maximised ? 'true' : 'false');
      root.setAttribute('data-window-fullscreen', fullscreen ? 'true' : 'false');
      root.style.setProperty('--twk-caption-inset', '0px');
    };

    let focusChanges = 0;
    const showActive = (focused) => root.setAttribute('data-window-active', focused ? 'true' : 'false');
    window.addEventListener('resize', () => measure(bar));
    await Promise.all([
      win.onResize(() => {
        showMaximised();
        measure(bar);
      }),
      // The shell hands over {event, payload}; a bare flag is taken as well.
      win.onFocusChange((change) => {
        focusChanges += 1;
        showActive(typeof change === 'boolean' ? change : Boolean(change && change.payload));
      }),
    ]);
    // The shell reports changes only: the state the window is in now is asked
    // for, unless a change has told it in the meantime.
    const changesBefore = focusChanges;
    const [focused] = await Promise.all([answer(win, 'isFocused'), showMaximised()]);
    if (typeof focused === 'boolean' && focusChanges === changesBefore) showActive(focused);
    measure(bar);
  }

  async function run() {
    const stored = await tolerant('get_setting', { key: 'titlebar' }, null);
    if (MODES.includes(stored)) mode = stored;
    else mode = (await tolerant('titlebar_default', {}, false)) === true ? 'integrated' : 'system';
    root.setAttribute('data-titlebar', mode);

    await adoptModeControl();
    if (mode !== 'integrated') return;

    appearance = readAppearance(await tolerant('titlebar_appearance', {}, null));
    root.setAttribute('data-caption-platform', appearance.platform);
    root.setAttribute('data-caption-style', appearance.style);
    if (isLinux()) root.style.setProperty('--twk-window-radius', `${windowRadius()}px`);

    let bar = null;
    try {
      bar = build();
      await wire(bar);
      const desktop = bridge();
      if (!desktop || typeof desktop.invoke !== 'function') throw new Error('the desktop bridge is missing');
      await desktop.invoke('titlebar_install', {});
    } catch (error) {
      fellBack = true;
      mode = 'system';
      root.setAttribute('data-titlebar', 'system');
      for (const group of (bar || doc).querySelectorAll('.twk-caption-buttons')) group.remove();
      console.error('Could not install integrated window controls', error);
      return;
    }
    // Something changed the caption's layout: let it measure itself again.
    window.addEventListener('twk-titlebar-layout', () => window.dispatchEvent(new Event('resize')));
  }

  async function adoptModeControl() {
    const control = doc.getElementById('titlebar-mode');
    if (!control) return;
    if (!(await available())) {
      control.hidden = true;
      return;
    }
    control.hidden = false;
    control.value = mode;
    control.addEventListener('change', async () => {
      await setMode(control.value);
      if (typeof window.showToast === 'function') window.showToast('The title bar changes the next time you start the app.');
    });
  }

  async function setMode(next) {
    if (!MODES.includes(next)) return;
    mode = next;
    await tolerant('set_setting', { key: 'titlebar', value: next }, null);
  }

  async function available() {
    return (await tolerant('titlebar_default', {}, false)) === true;
  }

  function setTitle(text) {
    const title = doc.querySelector('.twk-titlebar-title');
    if (title) title.textContent = text == null ? '' : String(text);
  }

  // For a view that owns the whole window.
  function suppress(hide) {
    suppressed = Boolean(hide);
    root.setAttribute('data-caption-suppressed', suppressed ? 'true' : 'false');
    window.dispatchEvent(new Event('twk-titlebar-layout'));
  }

  window.TarnTitlebar = Object.freeze({
    mode: () => mode,
    setTitle,
    suppress,
    setMode,
    available,
  });

  function start() {
    if (started) return;
    started = true;
    run().catch((error) => console.error('[titlebar] the caption did not start:', error));
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
