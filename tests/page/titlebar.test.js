// The page caption: the mode it starts in, the buttons it builds into the
// header row or a bar of its own, their order, icons and wiring, and the way
// back to the system caption when the native side cannot take over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM, VirtualConsole } from 'jsdom';

const SCRIPT_URL = new URL('../../frontend/shell/titlebar.js', import.meta.url);
const SOURCE = readFileSync(SCRIPT_URL, 'utf8');
const SHELL = readFileSync(new URL('../../frontend/index.html', import.meta.url), 'utf8');

// The header row as the workspace draws it (the caption's host).
const HEADER = '<div class="app-frame"><header class="app-header" data-twk-caption-host>'
  + '<div class="mobile-heading"><button type="button" data-action="sidebar" class="mobile-menu-button">☰</button>'
  + '<span class="mobile-title">My Todos</span><span class="mobile-count">2 open · 0 done</span></div>'
  + '<div class="header-actions"><span class="connection" role="status">Up to date</span>'
  + '<a href="https://tarnwick.com/help">Help</a><input aria-label="Find"><span data-twk-no-drag>pinned</span>'
  + '<div id="app-menu-host" class="app-menu-host"></div></div></header></div>';

const PNG = (body) => `data:image/png;base64,${body}`;
const THEME_ICONS = {
  close: PNG('Y2xvc2U='), maximise: PNG('bWF4aW1pc2U='), minimise: PNG('bWluaW1pc2U='), restore: PNG('cmVzdG9yZQ=='),
};
const ADWAITA = { platform: 'linux', style: 'adwaita', layout: ':minimize,maximize,close', icons: {}, cornerRadius: 8 };

const flush = () => new Promise((resolve) => setImmediate(resolve));

function deferred() {
  let resolve;
  const promise = new Promise((ok) => { resolve = ok; });
  return { promise, resolve };
}

// A fake `__DESKTOP__`. Commands answer from `commands` (a value, or a function
// of the arguments; a function may throw or return a rejected promise); the
// settings commands are backed by `settings`. The window records what the
// page asked of it and keeps the handlers it was given.
function createDesktop({ settings = {}, commands = {}, window: windowFields = {}, noWindow = false } = {}) {
  const calls = [];
  const stored = { ...settings };
  const handlers = {
    get_setting: ({ key }) => (key in stored ? stored[key] : null),
    set_setting: ({ key, value }) => { stored[key] = value; return null; },
    titlebar_default: true,
    titlebar_appearance: ADWAITA,
    titlebar_install: null,
    ...commands,
  };
  const operations = [];
  const win = {
    maximised: false,
    fullscreen: false,
    focused: true,
    resizeHandlers: [],
    focusHandlers: [],
    operations,
    isMaximised: () => { operations.push('isMaximised'); return Promise.resolve(win.maximised); },
    isFullscreen: () => Promise.resolve(win.fullscreen),
    isFocused: () => Promise.resolve(win.focused),
    onResize: (handler) => { win.resizeHandlers.push(handler); return Promise.resolve(() => {}); },
    onFocusChange: (handler) => { win.focusHandlers.push(handler); return Promise.resolve(() => {}); },
    ...windowFields,
  };
  for (const name of ['minimise', 'toggleMaximise', 'close', 'startMove']) {
    if (!(name in windowFields)) win[name] = () => { operations.push(name); return Promise.resolve(null); };
  }
  return {
    calls,
    stored,
    win,
    get names() { return calls.map((call) => call.command); },
    invoke(command, sent) {
      calls.push({ command, args: JSON.parse(JSON.stringify(sent)) });
      if (!(command in handlers)) return Promise.reject(`Command ${command} not scripted`);
      const answer = handlers[command];
      try {
        return Promise.resolve(typeof answer === 'function' ? answer(sent) : answer);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    currentWindow: () => (noWindow ? null : win),
  };
}

// Opens the page shell (with the header row unless `header` is false), puts
// the desktop on the window and runs the caption script while the document is
// still loading, as the web view does; resolves once the caption's start has
// settled. `before` may change the document first.
async function openPage({ desktop = createDesktop(), header = true, before, ready = false } = {}) {
  const logs = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'warn', 'error']) {
    virtualConsole.on(level, (...args) => logs.push({ level, text: args.map(String).join(' ') }));
  }
  const dom = new JSDOM(SHELL, {
    url: 'corvane://localhost/', runScripts: 'outside-only', pretendToBeVisual: true, virtualConsole,
  });
  const win = dom.window;
  if (header) win.document.getElementById('root').innerHTML = HEADER;
  if (before) before(win);
  if (desktop) win.__DESKTOP__ = desktop;
  if (ready) {
    await new Promise((resolve) => win.document.addEventListener('DOMContentLoaded', resolve));
    assert.notEqual(win.document.readyState, 'loading');
  }
  win.eval(SOURCE);
  if (!ready) {
    assert.equal(desktop ? desktop.calls.length : 0, 0, 'nothing starts before the content is loaded');
    await new Promise((resolve) => win.document.addEventListener('DOMContentLoaded', resolve));
  }
  for (let i = 0; i < 3; i += 1) await flush();
  const root = win.document.documentElement;
  return {
    win,
    doc: win.document,
    root,
    logs,
    desktop,
    $: (selector) => win.document.querySelector(selector),
    $$: (selector) => [...win.document.querySelectorAll(selector)],
    attr: (name) => root.getAttribute(name),
    prop: (name) => root.style.getPropertyValue(name),
  };
}

const buttonsOf = (group) => [...group.querySelectorAll('.twk-caption-btn')].map((b) => b.getAttribute('aria-label'));

function press(page, target, { button = 0, detail = 1, at = [100, 10] } = {}) {
  const event = new page.win.MouseEvent('mousedown', {
    bubbles: true, cancelable: true, button, buttons: button === 0 ? 1 : 0, detail, screenX: at[0], screenY: at[1],
  });
  target.dispatchEvent(event);
  return event;
}

// The pointer over the page at a screen position, with the primary button held or not.
function pointerAt(page, [screenX, screenY], { held = true } = {}) {
  page.doc.body.dispatchEvent(new page.win.MouseEvent('mousemove', {
    bubbles: true, screenX, screenY, buttons: held ? 1 : 0,
  }));
}

// A press that the held pointer carries 20 pixels away, as a person drags.
function drag(page, target, options = {}) {
  press(page, target, options);
  for (const step of [5, 10, 20]) pointerAt(page, [100 + step, 10 + step]);
  page.doc.body.dispatchEvent(new page.win.MouseEvent('mouseup', { bubbles: true, button: 0 }));
}

test('a stored "system" keeps the system caption: no appearance, no buttons, no install', async () => {
  const desktop = createDesktop({ settings: { titlebar: 'system' } });
  const page = await openPage({ desktop });
  assert.deepEqual(desktop.names, ['get_setting']);
  assert.deepEqual(desktop.calls[0].args, { key: 'titlebar' });
  assert.equal(page.attr('data-titlebar'), 'system');
  assert.equal(page.win.TarnTitlebar.mode(), 'system');
  assert.equal(page.$$('.twk-caption-buttons').length, 0);
  assert.equal(page.$$('.twk-resize-edge').length, 0);
  assert.equal(page.attr('data-titlebar-mount'), null);
  assert.deepEqual(desktop.win.operations, []);
});

test('the mode comes from the stored setting, then from the platform default', async () => {
  const cases = [
    // stored, titlebar_default answer, mode, commands asked
    [{ titlebar: 'integrated' }, false, 'integrated', ['get_setting', 'titlebar_appearance', 'titlebar_install']],
    [{}, true, 'integrated', ['get_setting', 'titlebar_default', 'titlebar_appearance', 'titlebar_install']],
    [{ titlebar: 'dark' }, true, 'integrated', ['get_setting', 'titlebar_default', 'titlebar_appearance', 'titlebar_install']],
    [{ titlebar: 1 }, false, 'system', ['get_setting', 'titlebar_default']],
    [{}, false, 'system', ['get_setting', 'titlebar_default']],
    [{}, 'yes', 'system', ['get_setting', 'titlebar_default']],
    [{}, () => Promise.reject('Command titlebar_default not allowed by ACL'), 'system', ['get_setting', 'titlebar_default']],
  ];
  for (const [settings, answer, mode, names] of cases) {
    const desktop = createDesktop({ settings, commands: { titlebar_default: answer } });
    const page = await openPage({ desktop });
    const label = JSON.stringify([settings, String(answer)]);
    assert.equal(page.win.TarnTitlebar.mode(), mode, label);
    assert.equal(page.attr('data-titlebar'), mode, label);
    assert.deepEqual(desktop.names, names, label);
    assert.equal(page.$$('.twk-caption-btn').length, mode === 'integrated' ? 3 : 0, label);
  }
});

test('a failed setting read or no bridge at all is logged and counts as nothing stored', async () => {
  const desktop = createDesktop({ commands: { get_setting: () => Promise.reject('settings unreadable') } });
  const page = await openPage({ desktop });
  assert.equal(page.attr('data-titlebar'), 'integrated');
  assert.ok(page.logs.some((log) => log.text.startsWith('[titlebar] get_setting failed:') && log.text.includes('settings unreadable')));

  const bare = await openPage({ desktop: null });
  assert.equal(bare.attr('data-titlebar'), 'system');
  assert.equal(bare.$$('.twk-caption-buttons').length, 0);
  assert.ok(bare.logs.some((log) => log.text.startsWith('[titlebar] get_setting failed:')));
  assert.ok(bare.logs.some((log) => log.text.startsWith('[titlebar] titlebar_default failed:')));
});

test('the integrated caption builds into the header row in the desktop style and then installs', async () => {
  const desktop = createDesktop({ commands: { titlebar_appearance: { ...ADWAITA, icons: THEME_ICONS } } });
  const page = await openPage({ desktop });
  const header = page.$('header.app-header');
  assert.equal(page.attr('data-titlebar'), 'integrated');
  assert.equal(page.attr('data-titlebar-mount'), 'host');
  assert.equal(page.attr('data-caption-platform'), 'linux');
  assert.equal(page.attr('data-caption-style'), 'adwaita');
  assert.equal(page.prop('--twk-window-radius'), '8px');
  assert.equal(page.prop('--twk-caption-inset'), '0px');
  assert.equal(page.attr('data-window-maximized'), 'false');
  // The install comes last, after the buttons are wired.
  assert.deepEqual(desktop.names, ['get_setting', 'titlebar_default', 'titlebar_appearance', 'titlebar_install']);
  assert.deepEqual(desktop.calls.at(-1).args, {});
  assert.ok(desktop.win.operations.includes('isMaximised'));

  // One group, last in the row; no bar and no drag area of the caption's own.
  const groups = page.$$('.twk-caption-buttons');
  assert.equal(groups.length, 1);
  assert.equal(header.lastElementChild, groups[0]);
  assert.equal(page.$$('.twk-titlebar, .twk-titlebar-drag').length, 0);
  assert.deepEqual(buttonsOf(groups[0]), ['Minimise', 'Maximise', 'Close']);
  const classes = [...groups[0].children].map((b) => b.className);
  assert.deepEqual(classes, ['twk-caption-btn twk-caption-min', 'twk-caption-btn twk-caption-max', 'twk-caption-btn twk-caption-close']);
  for (const button of groups[0].children) {
    assert.equal(button.type, 'button');
    assert.equal(button.getAttribute('tabindex'), '0');
  }
  // The theme's own icons, as masks.
  const icons = [...groups[0].children].map((b) => b.querySelector('.twk-caption-theme-icon').style.getPropertyValue('--caption-icon'));
  assert.deepEqual(icons, [`url("${THEME_ICONS.minimise}")`, `url("${THEME_ICONS.maximise}")`, `url("${THEME_ICONS.close}")`]);
  // The workspace's own content of the row is untouched.
  assert.equal(header.querySelector('.connection').textContent, 'Up to date');
  // Strips for all eight edges, at the end of the body.
  assert.deepEqual(page.$$('.twk-resize-edge').map((s) => s.className.replace('twk-resize-edge ', '')),
    ['twk-resize-n', 'twk-resize-nw', 'twk-resize-ne', 'twk-resize-s', 'twk-resize-w', 'twk-resize-e', 'twk-resize-sw', 'twk-resize-se']);
  assert.ok(page.$$('.twk-resize-edge').every((s) => s.parentElement === page.doc.body));
});

test('without a header row the caption brings a bar of its own at the top of the body', async () => {
  const page = await openPage({ header: false });
  const bar = page.doc.body.firstElementChild;
  assert.equal(bar.className, 'twk-titlebar');
  assert.equal(page.attr('data-titlebar-mount'), 'standalone');
  assert.deepEqual([...bar.children].map((c) => c.className), ['twk-titlebar-title', 'twk-titlebar-drag', 'twk-caption-buttons']);
  assert.equal(bar.querySelector('.twk-titlebar-title').textContent, 'Corvane');

  page.win.TarnTitlebar.setTitle('Groceries <b>');
  assert.equal(bar.querySelector('.twk-titlebar-title').textContent, 'Groceries <b>');
  page.win.TarnTitlebar.setTitle(undefined);
  assert.equal(bar.querySelector('.twk-titlebar-title').textContent, '');

  // A dragged bar moves the window; the title is part of it.
  drag(page, bar.querySelector('.twk-titlebar-title'));
  press(page, bar.querySelector('.twk-titlebar-drag'), { detail: 2 });
  await flush();
  assert.deepEqual(page.desktop.win.operations.filter((op) => op !== 'isMaximised'), ['startMove', 'toggleMaximise']);
});

test('a bar already in the page is used as it is', async () => {
  const page = await openPage({
    header: false,
    before: (win) => {
      win.document.body.insertAdjacentHTML('beforeend',
        '<div class="twk-titlebar"><span class="twk-titlebar-title">Mine</span><div class="twk-titlebar-drag"></div></div>');
    },
  });
  assert.equal(page.$$('.twk-titlebar').length, 1);
  assert.equal(page.$$('.twk-titlebar-drag').length, 1);
  assert.equal(page.$('.twk-titlebar-title').textContent, 'Mine');
  assert.equal(page.attr('data-titlebar-mount'), 'standalone');
  assert.deepEqual(buttonsOf(page.$('.twk-titlebar .twk-caption-buttons')), ['Minimise', 'Maximise', 'Close']);
});

test('the buttons follow the desktop layout', async () => {
  const cases = [
    // layout, leading group, main group (null: no group in the row)
    [':minimize,maximize,close', null, ['Minimise', 'Maximise', 'Close']],
    ['close,minimize,maximize:', ['Close', 'Minimise', 'Maximise'], []],
    [':close', null, ['Close']],
    ['', null, []],
    ['close', ['Close'], []],
    ['icon,close:appmenu,spacer,maximize,minimize,close,maximize', ['Close'], ['Maximise', 'Minimise']],
    ['menu:minimize:close', null, []], // only the first ':' splits; "minimize:close" is no name
    [' close , minimize : maximize ', ['Close', 'Minimise'], ['Maximise']],
  ];
  for (const [layout, leading, main] of cases) {
    const desktop = createDesktop({ commands: { titlebar_appearance: { ...ADWAITA, layout } } });
    const page = await openPage({ desktop });
    const header = page.$('header.app-header');
    const leadingGroup = page.$('.twk-caption-leading');
    const mainGroup = page.$('.twk-caption-buttons:not(.twk-caption-leading)');
    assert.equal(leadingGroup ? header.firstElementChild : null, leadingGroup, layout);
    assert.deepEqual(leadingGroup && buttonsOf(leadingGroup), leading, layout);
    assert.equal(leadingGroup && leadingGroup.className, leading && 'twk-caption-buttons twk-caption-leading', layout);
    assert.deepEqual(buttonsOf(mainGroup), main, layout);
    assert.equal(page.$$('.twk-caption-btn').length, (leading || []).length + main.length, layout);
    // Whatever is left is still installed and wired.
    assert.equal(desktop.names.at(-1), 'titlebar_install', layout);
  }
});

test('an empty layout leaves no buttons, but the row still moves the window', async () => {
  const desktop = createDesktop({ commands: { titlebar_appearance: { ...ADWAITA, layout: '' } } });
  const page = await openPage({ desktop });
  assert.equal(page.$$('.twk-caption-btn').length, 0);
  drag(page, page.$('.mobile-title'));
  await flush();
  assert.deepEqual(desktop.win.operations.filter((op) => op !== 'isMaximised'), ['startMove']);
  assert.equal(page.$$('.twk-resize-edge').length, 8);
});

test('a button gets the theme icon only from a PNG data address, else a drawn glyph', async () => {
  const svgOf = (button) => {
    const drawing = button.querySelector('svg');
    return drawing && {
      viewBox: drawing.getAttribute('viewBox'),
      shapes: [...drawing.children].map((shape) => [shape.tagName, ...shape.getAttributeNames().map((n) => `${n}=${shape.getAttribute(n)}`)]),
      stroke: drawing.getAttribute('stroke'),
      width: drawing.getAttribute('stroke-width'),
    };
  };
  const plainClose = { viewBox: '0 0 10 10', shapes: [['path', 'd=M0 0l10 10M10 0L0 10']], stroke: 'currentColor', width: null };
  const breezeClose = { viewBox: '0 0 16 16', shapes: [['path', 'd=M3 3l10 10M13 3L3 13']], stroke: 'currentColor', width: '1.5' };
  const cases = [
    // style, close icon, expected drawing (null: theme icon)
    ['adwaita', PNG('iVBORw0KGgo='), null],
    ['adwaita', 'data:image/svg+xml;base64,PHN2Zz4=', plainClose],
    ['adwaita', 'data:image/png;base64,', plainClose],
    ['adwaita', 'data:image/png;base64,AAAA"); background: url("https://evil.example/x.png', plainClose],
    ['adwaita', ' data:image/png;base64,AAAA', plainClose],
    ['adwaita', 42, plainClose],
    ['adwaita', undefined, plainClose],
    ['breeze', 'data:image/jpeg;base64,/9j/4AAQ', breezeClose],
    ['breeze', undefined, breezeClose],
  ];
  for (const [style, close, expected] of cases) {
    const icons = close === undefined ? {} : { close };
    const desktop = createDesktop({ commands: { titlebar_appearance: { ...ADWAITA, style, icons } } });
    const page = await openPage({ desktop });
    const button = page.$('.twk-caption-close');
    assert.deepEqual(svgOf(button), expected, `${style} ${close}`);
    assert.equal(button.querySelectorAll('.twk-caption-theme-icon').length, expected ? 0 : 1, `${style} ${close}`);
    assert.equal(button.children.length, 1);
  }

  // The other glyphs of both sets.
  const drawn = async (style, maximised) => {
    const desktop = createDesktop({ commands: { titlebar_appearance: { ...ADWAITA, style } } });
    desktop.win.maximised = maximised;
    const page = await openPage({ desktop });
    return ['.twk-caption-min', '.twk-caption-max'].map((selector) => svgOf(page.$(selector)).shapes);
  };
  assert.deepEqual(await drawn('adwaita', false), [
    [['path', 'd=M0 5h10']], [['rect', 'x=0.5', 'y=0.5', 'width=9', 'height=9']],
  ]);
  assert.deepEqual((await drawn('adwaita', true))[1], [
    ['rect', 'x=0.5', 'y=2.5', 'width=7', 'height=7'], ['path', 'd=M2.5 2.5V0.5h7v7h-2'],
  ]);
  assert.deepEqual(await drawn('breeze', false), [[['path', 'd=M2 4l6 6 6-6']], [['path', 'd=M2 10l6-6 6 6']]]);
  assert.deepEqual((await drawn('breeze', true))[1], [['path', 'd=M2.5 5.5h8v8h-8zM5.5 5.5v-3h8v8h-3']]);
});

test('the window edge radius is the corner radius kept within 0 to 16 pixels', async () => {
  const cases = [
    // platform, style, cornerRadius, --twk-window-radius
    ['linux', 'adwaita', 40, '16px'],
    ['linux', 'adwaita', 12, '12px'],
    ['linux', 'breeze', 8, '8px'],
    ['linux', 'breeze', -3, '0px'],
    ['linux', 'adwaita', '12', '12px'], // not a number: the style decides
    ['linux', 'breeze', Number.NaN, '8px'], // arrives as null over JSON
    ['linux', 'adwaita', undefined, '12px'],
    ['linux', 'other', undefined, '8px'],
    ['windows', 'system', 12, ''],
  ];
  for (const [platform, style, cornerRadius, expected] of cases) {
    const desktop = createDesktop({ commands: { titlebar_appearance: { ...ADWAITA, platform, style, cornerRadius } } });
    const page = await openPage({ desktop });
    assert.equal(page.prop('--twk-window-radius'), expected, `${platform} ${style} ${cornerRadius}`);
  }
});

test('without the appearance the built-in default draws plain buttons with the top strips only', async () => {
  const desktop = createDesktop({ commands: { titlebar_appearance: () => Promise.reject('not available in this build') } });
  const page = await openPage({ desktop });
  assert.equal(page.attr('data-caption-platform'), 'windows');
  assert.equal(page.attr('data-caption-style'), 'system');
  assert.equal(page.prop('--twk-window-radius'), '');
  assert.deepEqual(buttonsOf(page.$('.twk-caption-buttons')), ['Minimise', 'Maximise', 'Close']);
  assert.equal(page.$('.twk-caption-close svg').getAttribute('viewBox'), '0 0 10 10');
  assert.equal(page.$('.twk-caption-close').getAttribute('tabindex'), null);
  assert.deepEqual(page.$$('.twk-resize-edge').map((s) => s.classList[1]), ['twk-resize-n', 'twk-resize-nw', 'twk-resize-ne']);
  assert.equal(desktop.names.at(-1), 'titlebar_install');
  assert.ok(page.logs.some((log) => log.text.startsWith('[titlebar] titlebar_appearance failed: not available in this build')));
});

test('a failed install goes back to the system caption and takes the buttons away', async () => {
  const layouts = [':minimize,maximize,close', 'close:minimize,maximize'];
  for (const layout of layouts) {
    const desktop = createDesktop({
      commands: {
        titlebar_appearance: { ...ADWAITA, layout },
        titlebar_install: () => Promise.reject('the window is gone'),
      },
    });
    const page = await openPage({ desktop });
    assert.equal(page.attr('data-titlebar'), 'system', layout);
    assert.equal(page.win.TarnTitlebar.mode(), 'system', layout);
    assert.equal(page.$$('.twk-caption-buttons, .twk-caption-btn').length, 0, layout);
    assert.ok(page.logs.some((log) => log.level === 'error'
      && log.text === 'Could not install integrated window controls the window is gone'), layout);
    // The row is the workspace's again: a drag or a double press leaves the window alone.
    drag(page, page.$('.mobile-title'));
    press(page, page.$('.mobile-title'), { detail: 2 });
    await flush();
    assert.deepEqual(page.desktop.win.operations.filter((op) => op !== 'isMaximised'), [], layout);
    // No layout answer either.
    page.win.TarnTitlebar.suppress(true);
    await flush();
  }
});

test('a wiring failure goes back to the system caption without installing', async () => {
  const desktop = createDesktop({ window: { onFocusChange: () => { throw new Error('listen refused'); } } });
  const page = await openPage({ desktop });
  assert.equal(page.attr('data-titlebar'), 'system');
  assert.equal(page.$$('.twk-caption-buttons').length, 0);
  assert.ok(!desktop.names.includes('titlebar_install'));
  assert.ok(page.logs.some((log) => log.text.startsWith('Could not install integrated window controls')));

  const refused = createDesktop({ window: { onResize: () => Promise.reject('Command event.listen not allowed by ACL') } });
  const second = await openPage({ desktop: refused });
  assert.equal(second.attr('data-titlebar'), 'system');
  assert.ok(!refused.names.includes('titlebar_install'));
});

test('without a window to drive the caption is built and installed but not wired', async () => {
  const desktop = createDesktop({ noWindow: true });
  const page = await openPage({ desktop });
  assert.equal(page.attr('data-titlebar'), 'integrated');
  assert.deepEqual(buttonsOf(page.$('.twk-caption-buttons')), ['Minimise', 'Maximise', 'Close']);
  assert.equal(page.$$('.twk-resize-edge').length, 0);
  assert.equal(desktop.names.at(-1), 'titlebar_install');
  assert.equal(page.attr('data-window-maximized'), null);
});

test('dragging the row moves the window, a double press maximises, a press on a control does neither', async () => {
  const page = await openPage({
    before: (win) => {
      win.document.body.insertAdjacentHTML('beforeend',
        '<div class="side-handle" data-twk-caption-drag><span class="grip">⋮</span><button type="button">x</button></div>');
    },
  });
  const operations = page.desktop.win.operations;
  const moves = () => operations.filter((op) => op !== 'isMaximised');
  const cases = [
    // target, options, operation (null: none)
    ['header.app-header', {}, 'startMove'],
    ['.mobile-title', {}, 'startMove'],
    ['.connection', {}, 'startMove'],
    ['.mobile-title', { detail: 2 }, 'toggleMaximise'],
    ['header.app-header', { detail: 2 }, 'toggleMaximise'],
    ['.mobile-title', { detail: 3 }, 'startMove'],
    ['.mobile-title', { button: 2 }, null],
    ['.mobile-title', { button: 1 }, null],
    ['.mobile-menu-button', {}, null],
    ['.header-actions a', {}, null],
    ['.header-actions input', {}, null],
    ['[data-twk-no-drag]', {}, null],
    ['.twk-caption-buttons', {}, null],
    ['.twk-caption-close', { detail: 2 }, null],
    ['.side-handle .grip', {}, 'startMove'],
    ['.side-handle .grip', { detail: 2 }, 'toggleMaximise'],
    ['.side-handle button', {}, null],
  ];
  for (const [selector, options, expected] of cases) {
    const before = moves().length;
    drag(page, page.$(selector), options);
    await flush();
    assert.deepEqual(moves().slice(before), expected ? [expected] : [], `${selector} ${JSON.stringify(options)}`);
  }
});

test('a click on the row never starts a move; the move waits for the held pointer to travel', async () => {
  const page = await openPage();
  const moves = () => page.desktop.win.operations.filter((op) => op !== 'isMaximised');
  const title = page.$('.mobile-title');
  const release = () => page.doc.body.dispatchEvent(new page.win.MouseEvent('mouseup', { bubbles: true, button: 0 }));

  // A click (a touchpad tap comes as one): the release before any travel ends
  // it, and a drag that starts somewhere else in the page is that place's own.
  press(page, title);
  release();
  pointerAt(page, [160, 60], { held: false });
  pointerAt(page, [200, 90]);
  press(page, title);
  release();
  press(page, page.doc.body);
  pointerAt(page, [200, 90]);
  await flush();
  assert.deepEqual(moves(), []);

  // A slip of three pixels is not yet a move; the fourth is, once.
  press(page, title);
  pointerAt(page, [103, 7]);
  await flush();
  assert.deepEqual(moves(), []);
  pointerAt(page, [96, 10]);
  pointerAt(page, [140, 40]);
  await flush();
  assert.deepEqual(moves(), ['startMove']);

  // Released outside the window, where the page saw no mouseup: the next
  // travel without the button held forgets the press.
  press(page, title);
  pointerAt(page, [150, 50], { held: false });
  pointerAt(page, [180, 80]);
  await flush();
  assert.deepEqual(moves(), ['startMove']);
});

test('behind a modal dialog the caption takes the presses that land on its row by their place', async () => {
  // The row across the top, its buttons at the right, a link in it; the dialog below it.
  const boxes = {
    'header.app-header': [0, 0, 900, 32],
    '.twk-caption-min': [800, 1, 30, 30],
    '.twk-caption-max': [834, 1, 30, 30],
    '.twk-caption-close': [868, 1, 30, 30],
    '.header-actions a': [600, 6, 40, 20],
    'dialog': [200, 40, 500, 400],
  };
  const withDialog = (win) => {
    win.document.body.insertAdjacentHTML('beforeend', '<dialog open data-twk-below-caption><h2>New task</h2></dialog>');
    win.HTMLElement.prototype.getBoundingClientRect = function box() {
      const found = Object.keys(boxes).find((selector) => this.matches(selector));
      const [left, top, width, height] = found ? boxes[found] : [0, 0, 0, 0];
      return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top };
    };
  };
  const mouse = (page, target, type, [x, y], { button = 0, detail = 1 } = {}) => {
    const event = new page.win.MouseEvent(type, {
      bubbles: true, cancelable: true, button, buttons: type === 'mouseup' ? 0 : 1, detail,
      clientX: x, clientY: y, screenX: x, screenY: y,
    });
    target.dispatchEvent(event);
    return event;
  };
  const page = await openPage({ before: withDialog });
  const operations = () => page.desktop.win.operations.filter((op) => op !== 'isMaximised');
  const dialog = page.$('dialog');
  const cases = [
    // target, pressed at, released at, options, operation (null: none), press kept from the
    // dialog (no focus change, no selection), the dialog's box when not below the row
    [page.root, [100, 10], [130, 30], {}, 'startMove', true],
    [dialog, [100, 10], [130, 30], {}, 'startMove', true],
    [dialog, [100, 10], [100, 10], { detail: 2 }, 'toggleMaximise', true],
    [page.root, [880, 15], [881, 16], {}, 'close', true],
    [dialog, [815, 15], [815, 15], {}, 'minimise', true],
    [page.root, [850, 15], [850, 15], {}, 'toggleMaximise', true],
    [page.root, [880, 15], [700, 15], {}, null, true], // released off the button
    [page.root, [832, 15], [832, 15], {}, null, true], // between two buttons
    [page.root, [610, 15], [640, 30], {}, null, true], // the row's link
    [page.root, [100, 10], [130, 30], { button: 2 }, null, false],
    [page.root, [100, 300], [130, 330], {}, null, false], // below the row
    [dialog, [300, 20], [330, 30], {}, null, false, [200, 10, 500, 400]], // a dialog reaching into the row
  ];
  for (const [index, [target, at, to, options, expected, kept, dialogBox]] of cases.entries()) {
    boxes.dialog = dialogBox || [200, 40, 500, 400];
    const before = operations().length;
    const press = mouse(page, target, 'mousedown', at, options);
    mouse(page, target, 'mousemove', to);
    mouse(page, target, 'mouseup', to, options);
    await flush();
    assert.deepEqual(operations().slice(before), expected ? [expected] : [], `case ${index}`);
    assert.equal(press.defaultPrevented, kept, `case ${index}`);
  }
  // The row itself, when a press reaches it, acts once.
  mouse(page, page.$('.mobile-count'), 'mousedown', [100, 10], { detail: 2 });
  await flush();
  assert.deepEqual(operations().slice(-1), ['toggleMaximise']);
  assert.equal(operations().length, cases.filter((c) => c[4]).length + 1);

  // Once the caption has gone back to the system's, such presses are the page's again.
  boxes.dialog = [200, 40, 500, 400];
  const failed = await openPage({
    desktop: createDesktop({ commands: { titlebar_install: () => Promise.reject('no window') } }),
    before: withDialog,
  });
  const press = mouse(failed, failed.root, 'mousedown', [100, 10], { detail: 2 });
  await flush();
  assert.deepEqual(failed.desktop.win.operations.filter((op) => op !== 'isMaximised'), []);
  assert.equal(press.defaultPrevented, false);
});

test('the buttons minimise, maximise and close the window; a refused operation is only logged', async () => {
  const desktop = createDesktop({ window: { minimise: () => Promise.reject('Command window.minimise not allowed by ACL') } });
  const page = await openPage({ desktop });
  for (const selector of ['.twk-caption-min', '.twk-caption-max', '.twk-caption-close']) page.$(selector).click();
  await flush();
  assert.deepEqual(desktop.win.operations.filter((op) => op !== 'isMaximised'), ['toggleMaximise', 'close']);
  assert.ok(page.logs.some((log) => log.text === '[titlebar] minimise failed: Command window.minimise not allowed by ACL'));
});

test('a press on a resize strip is kept from the page', async () => {
  const page = await openPage({
    before: (win) => win.document.body.insertAdjacentHTML('beforeend', '<div class="twk-resize-n" id="own-strip"></div>'),
  });
  // A strip the page already had is reused.
  assert.equal(page.$$('.twk-resize-n').length, 1);
  assert.equal(page.$('.twk-resize-n').id, 'own-strip');
  let reached = 0;
  page.doc.body.addEventListener('mousedown', () => { reached += 1; });
  page.doc.body.querySelector('#own-strip').textContent = 'text';
  for (const edge of ['n', 'nw', 'ne', 's', 'w', 'e', 'sw', 'se']) {
    const selection = page.win.getSelection();
    selection.selectAllChildren(page.doc.querySelector('.connection'));
    const primary = press(page, page.$(`.twk-resize-${edge}`));
    assert.equal(primary.defaultPrevented, true, edge);
    assert.equal(selection.rangeCount, 0, edge);
    const secondary = press(page, page.$(`.twk-resize-${edge}`), { button: 2 });
    assert.equal(secondary.defaultPrevented, false, edge);
  }
  assert.equal(reached, 8, 'only the secondary presses reach the page');
  assert.deepEqual(page.desktop.win.operations.filter((op) => op !== 'isMaximised'), []);
});

test('the maximise button and the root follow the window state after every resize', async () => {
  const desktop = createDesktop();
  desktop.win.maximised = true;
  const page = await openPage({ desktop });
  // The button on the page now: a new label comes with a new button.
  const max = () => page.$('.twk-caption-max');
  const state = () => [max().getAttribute('aria-label'), max().querySelector('svg').children.length,
    page.attr('data-window-maximized')];
  assert.deepEqual(state(), ['Restore', 2, 'true']);

  desktop.win.maximised = false;
  for (const handler of desktop.win.resizeHandlers) handler({ event: 'resize', payload: { width: 800, height: 600 } });
  await flush();
  assert.deepEqual(state(), ['Maximise', 1, 'false']);
  assert.equal(page.prop('--twk-caption-inset'), '0px');

  // A failed question reads as not maximised.
  desktop.win.maximised = true;
  for (const handler of desktop.win.resizeHandlers) handler({});
  await flush();
  assert.deepEqual(state(), ['Restore', 2, 'true']);
  desktop.win.isMaximised = () => Promise.reject('gone');
  for (const handler of desktop.win.resizeHandlers) handler({});
  await flush();
  assert.deepEqual(state(), ['Maximise', 1, 'false']);
});

test('an earlier answer that arrives late does not paint over a later one', async () => {
  const desktop = createDesktop();
  const page = await openPage({ desktop });
  const answers = [deferred(), deferred()];
  let asked = 0;
  desktop.win.isMaximised = () => answers[asked++].promise;
  desktop.win.resizeHandlers[0]({});
  desktop.win.resizeHandlers[0]({});
  answers[1].resolve(false);
  await flush();
  answers[0].resolve(true);
  await flush();
  assert.equal(page.attr('data-window-maximized'), 'false');
  assert.equal(page.$('.twk-caption-max').getAttribute('aria-label'), 'Maximise');
});

test('full screen hides the frame as maximised does, while the button tells the maximised state', async () => {
  const desktop = createDesktop();
  desktop.win.fullscreen = true;
  const page = await openPage({ desktop });
  // The button on the page now: a new label comes with a new button.
  const state = () => [page.attr('data-window-fullscreen'), page.attr('data-window-maximized'),
    page.$('.twk-caption-max').getAttribute('aria-label')];
  assert.deepEqual(state(), ['true', 'false', 'Maximise']);

  const cases = [
    // maximised, full screen → root attributes and the button's label
    [true, true, ['true', 'true', 'Restore']],
    [true, false, ['false', 'true', 'Restore']],
    [false, false, ['false', 'false', 'Maximise']],
    [false, true, ['true', 'false', 'Maximise']],
  ];
  for (const [maximised, fullscreen, expected] of cases) {
    Object.assign(desktop.win, { maximised, fullscreen });
    for (const handler of desktop.win.resizeHandlers) handler({});
    await flush();
    assert.deepEqual(state(), expected, JSON.stringify([maximised, fullscreen]));
  }

  // A shell that cannot answer counts as not full screen.
  desktop.win.isFullscreen = () => Promise.reject('window.isFullscreen not allowed by the page rights');
  for (const handler of desktop.win.resizeHandlers) handler({});
  await flush();
  assert.equal(page.attr('data-window-fullscreen'), 'false');
});

test('the window is marked active or inactive from the start, not only at its first focus change', async () => {
  for (const focused of [false, true]) {
    const desktop = createDesktop();
    desktop.win.focused = focused;
    const page = await openPage({ desktop });
    assert.equal(page.attr('data-window-active'), String(focused));
  }

  // A focus change that arrives while the question is out wins over the answer.
  const answer = deferred();
  const desktop = createDesktop({ window: { isFocused: () => answer.promise } });
  const racing = openPage({ desktop });
  await new Promise((resolve) => {
    const check = () => (desktop.win.focusHandlers.length > 0 ? resolve() : setImmediate(check));
    check();
  });
  desktop.win.focusHandlers[0]({ event: 'focus', payload: true });
  answer.resolve(false);
  const page = await racing;
  await flush();
  assert.equal(page.attr('data-window-active'), 'true');

  // Without an answer the mark waits for the first change.
  const silent = await openPage({ desktop: createDesktop({ window: { isFocused: () => Promise.reject('gone') } }) });
  assert.equal(silent.attr('data-window-active'), null);
});

test('focus changes mark the window active or inactive', async () => {
  const desktop = createDesktop();
  const page = await openPage({ desktop });
  assert.equal(desktop.win.focusHandlers.length, 1);
  const [handler] = desktop.win.focusHandlers;
  handler({ event: 'focus', payload: false });
  assert.equal(page.attr('data-window-active'), 'false');
  handler({ event: 'focus', payload: true });
  assert.equal(page.attr('data-window-active'), 'true');
  handler(false);
  assert.equal(page.attr('data-window-active'), 'false');
});

test('the caption measures its height at wiring, on window and page resizes and on a layout change', async () => {
  let height = 32;
  const page = await openPage({
    before: (win) => {
      const header = win.document.querySelector('header.app-header');
      header.getBoundingClientRect = () => ({ top: 0, left: 0, width: 900, height, bottom: height, right: 900 });
    },
  });
  assert.equal(page.prop('--twk-caption-height'), '32px');
  height = 56;
  page.win.dispatchEvent(new page.win.Event('resize'));
  assert.equal(page.prop('--twk-caption-height'), '56px');
  height = 0; // hidden: the last height stays
  page.desktop.win.resizeHandlers[0]({});
  assert.equal(page.prop('--twk-caption-height'), '56px');
  height = 40;
  page.win.TarnTitlebar.suppress(true);
  assert.equal(page.prop('--twk-caption-height'), '40px');
  assert.equal(page.attr('data-caption-suppressed'), 'true');
  page.win.TarnTitlebar.suppress(false);
  assert.equal(page.attr('data-caption-suppressed'), 'false');
});

test('setMode stores a valid mode for the next start and available asks the platform', async () => {
  const desktop = createDesktop({ commands: { titlebar_default: false } });
  const page = await openPage({ desktop });
  const { TarnTitlebar } = page.win;
  assert.deepEqual(Object.keys(TarnTitlebar).sort(), ['available', 'mode', 'setMode', 'setTitle', 'suppress']);
  await TarnTitlebar.setMode('integrated');
  assert.equal(TarnTitlebar.mode(), 'integrated');
  assert.equal(desktop.stored.titlebar, 'integrated');
  // The page on screen stays as it started.
  assert.equal(page.attr('data-titlebar'), 'system');
  assert.equal(page.$$('.twk-caption-buttons').length, 0);
  for (const junk of ['System', '', null, 1]) await TarnTitlebar.setMode(junk);
  assert.equal(desktop.stored.titlebar, 'integrated');
  assert.equal(desktop.names.filter((name) => name === 'set_setting').length, 1);
  assert.equal(await TarnTitlebar.available(), false);

  const refused = createDesktop({ commands: { set_setting: () => Promise.reject('read-only'), titlebar_default: () => Promise.reject('gone') } });
  const other = await openPage({ desktop: refused });
  await other.win.TarnTitlebar.setMode('system');
  assert.equal(other.win.TarnTitlebar.mode(), 'system');
  assert.equal(await other.win.TarnTitlebar.available(), false);
});

test('a mode control in the page is offered only where the caption is available', async () => {
  const control = '<select id="titlebar-mode" hidden><option value="system">System</option><option value="integrated">Integrated</option></select>';
  const toasts = [];
  const page = await openPage({
    desktop: createDesktop({ settings: { titlebar: 'system' } }),
    before: (win) => {
      win.document.body.insertAdjacentHTML('beforeend', control);
      win.showToast = (text) => toasts.push(text);
    },
  });
  const select = page.$('#titlebar-mode');
  assert.equal(select.hidden, false);
  assert.equal(select.value, 'system');
  select.value = 'integrated';
  select.dispatchEvent(new page.win.Event('change'));
  for (let i = 0; i < 3; i += 1) await flush();
  assert.equal(page.desktop.stored.titlebar, 'integrated');
  assert.equal(toasts.length, 1);
  assert.equal(page.attr('data-titlebar'), 'system');

  const unavailable = await openPage({
    desktop: createDesktop({ commands: { titlebar_default: false } }),
    before: (win) => win.document.body.insertAdjacentHTML('beforeend', control.replace(' hidden', '')),
  });
  assert.equal(unavailable.$('#titlebar-mode').hidden, true);
});

test('loaded after the document is ready the caption starts at once, and only once', async () => {
  const page = await openPage({ ready: true });
  assert.equal(page.attr('data-titlebar'), 'integrated');
  page.doc.dispatchEvent(new page.win.Event('DOMContentLoaded'));
  for (let i = 0; i < 3; i += 1) await flush();
  assert.equal(page.desktop.names.filter((name) => name === 'titlebar_install').length, 1);
  assert.equal(page.$$('.twk-caption-buttons').length, 1);
});

test('a maximise button whose label changes is a new button that keeps the focus and still acts', async () => {
  const desktop = createDesktop();
  const page = await openPage({ desktop });
  const before = page.$('.twk-caption-max');
  before.focus();
  desktop.win.maximised = true;
  for (const handler of desktop.win.resizeHandlers) handler({});
  await flush();
  const after = page.$('.twk-caption-max');
  assert.notEqual(after, before);
  assert.equal(after.getAttribute('aria-label'), 'Restore');
  assert.equal(after.ownerDocument.activeElement, after);
  after.click();
  await flush();
  assert.ok(desktop.win.operations.includes('toggleMaximise'));
  // The same label again leaves the button as it is.
  for (const handler of desktop.win.resizeHandlers) handler({});
  await flush();
  assert.equal(page.$('.twk-caption-max'), after);
});
