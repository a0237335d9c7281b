// The style sheets' contracts that no script or screenshot test would notice
// breaking: the theme tokens and where the dark values apply, the font faces,
// the breakpoints, reduced motion and the same-origin rule for every address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const sheet = (name) => readFileSync(new URL(`../../frontend/${name}`, import.meta.url), 'utf8');
const LIST = sheet('list.css');
const VIEWS = sheet('views.css');

// A rule list: {prelude, declarations} for style rules, {prelude, rules} for
// block at-rules. Enough CSS for these sheets: comments, nesting, strings.
function parse(text) {
  const source = text.replace(/\/\*[\s\S]*?\*\//g, '');
  let at = 0;
  function block() {
    const rules = [];
    let start = at;
    while (at < source.length) {
      const char = source[at];
      if (char === '"' || char === "'") {
        at = source.indexOf(char, at + 1) + 1;
        continue;
      }
      if (char === '{') {
        const prelude = source.slice(start, at).trim();
        at += 1;
        if (prelude.startsWith('@') && prelude !== '@font-face') {
          rules.push({ prelude, rules: block() });
        } else {
          const end = source.indexOf('}', at);
          rules.push({ prelude, declarations: declarations(source.slice(at, end)) });
          at = end + 1;
        }
        start = at;
        continue;
      }
      if (char === '}') {
        at += 1;
        return rules;
      }
      if (char === ';' && source.slice(start, at).trim().startsWith('@')) {
        rules.push({ prelude: source.slice(start, at).trim(), statement: true });
        start = at + 1;
      }
      at += 1;
    }
    return rules;
  }
  return block();
}

function declarations(body) {
  const map = new Map();
  for (const part of body.split(/;(?![^(]*\))/)) {
    const colon = part.indexOf(':');
    if (colon < 0) continue;
    map.set(part.slice(0, colon).trim(), part.slice(colon + 1).trim().replace(/\s+/g, ' '));
  }
  return map;
}

const normal = (selector) => selector.replace(/\s+/g, ' ').replace(/'/g, '"').trim();

// The declarations of the style rules whose selector list is exactly `selector`
// inside the at-rule `media` (top level when null), later ones winning.
function rule(rules, selector, media = null) {
  const scope = media === null ? rules : rules.filter((r) => r.rules && normal(r.prelude) === media).flatMap((r) => r.rules);
  const found = scope.filter((r) => r.declarations && normal(r.prelude) === normal(selector));
  assert.ok(found.length > 0, `a rule "${selector}"${media ? ` in ${media}` : ''}`);
  return new Map(found.flatMap((r) => [...r.declarations]));
}

const allRules = (rules) => rules.flatMap((r) => (r.rules ? allRules(r.rules) : [r]));

const DARK_MEDIA = '@media (prefers-color-scheme: dark)';

const TOKENS = [
  ['--bg', '#f6f7fb', '#0b0d12'],
  ['--surface', '#fff', '#14161c'],
  ['--surface-soft', '#f6f7fb', '#191c24'],
  ['--sidebar', '#fff', '#14161c'],
  ['--text', '#0f1222', '#f3f4f6'],
  ['--muted', '#6b7280', '#9aa1ad'],
  ['--faint', '#9aa1ad', '#6b7280'],
  ['--border', '#e7e9f0', '#262a33'],
  ['--brand', '#0d9488', '#2dd4bf'],
  ['--brand-base', '#14b8a6', '#14b8a6'],
  ['--brand-soft', '#f0fdfa', '#14332e'],
  ['--brand-text', '#0f766e', '#2dd4bf'],
  ['--on-brand', '#fff', '#0b0d12'],
  ['--danger', '#f43f5e', '#f43f5e'],
  ['--danger-soft', '#fff0f3', '#301820'],
  ['--shadow', '0 12px 36px #0f12221a', '0 12px 36px #0005'],
];

const DIALOG_TOKENS = [
  ['--dialog-bg', 'var(--surface, #fff)', 'var(--surface, #14161c)'],
  ['--dialog-page', 'var(--bg, #f6f7fb)', 'var(--bg, #0b0d12)'],
  ['--dialog-ink', 'var(--text, #0f1222)', 'var(--text, #f3f4f6)'],
  ['--dialog-line', 'var(--border, #e7e9f0)', 'var(--border, #262a33)'],
  ['--dialog-muted', 'var(--muted, #6b7280)', 'var(--muted, #9aa1ad)'],
  ['--dialog-accent', 'var(--brand, #0d9488)', 'var(--brand, #2dd4bf)'],
  ['--dialog-on-accent', '#fff', '#0b0d12'],
  ['--dialog-danger', '#b91c1c', '#f43f5e'],
];

// Dark applies for data-theme "dark", and for anything but "light" when the desktop prefers dark.
const THEME_PLACES = (suffix) => [
  ['light', `:root${suffix}`, null, 1],
  ['dark theme', `:root[data-theme="dark"]${suffix}`, null, 2],
  ['dark desktop', `:root:not([data-theme="light"])${suffix}`, DARK_MEDIA, 2],
];

for (const [name, text, suffix, table, light] of [
  ['workspace tokens', LIST, '', TOKENS, ':root'],
  ['dialog tokens', VIEWS, ' .list-dialog', DIALOG_TOKENS, '.list-dialog'],
]) {
  test(`${name}: every value in the light theme, the dark theme and under a dark desktop`, () => {
    const rules = parse(text);
    for (const [place, selector, media, column] of THEME_PLACES(suffix)) {
      const declared = rule(rules, place === 'light' ? light : selector, media);
      for (const row of table) {
        assert.equal(declared.get(row[0]), row[column], `${row[0]} (${place})`);
      }
      assert.equal(declared.get('color-scheme'), column === 1 ? 'light' : 'dark', `color-scheme (${place})`);
    }
  });
}

test('the root takes its type, colours and aliases from the tokens', () => {
  const root = rule(parse(LIST), ':root');
  assert.equal(root.get('--font'), 'Roboto, Arial, sans-serif');
  assert.equal(root.get('font'), '14px/1.45 var(--font)');
  assert.equal(root.get('background'), 'var(--bg)');
  assert.equal(root.get('color'), 'var(--text)');
  for (const [alias, token] of [['--ink', '--text'], ['--line', '--border'], ['--accent', '--brand'], ['--surface-2', '--surface-soft']]) {
    assert.equal(root.get(alias), `var(${token})`, alias);
  }
});

test('four Roboto faces at 400, 500, 700 and 900, swapped in, served beside the page', () => {
  const faces = parse(VIEWS).filter((r) => r.prelude === '@font-face').map((r) => r.declarations);
  const files = { 400: 'Regular', 500: 'Medium', 700: 'Bold', 900: 'Black' };
  assert.deepEqual(faces.map((face) => face.get('font-weight')).sort(), Object.keys(files));
  for (const face of faces) {
    const weight = face.get('font-weight');
    assert.equal(face.get('font-family'), 'Roboto');
    assert.equal(face.get('font-style'), 'normal');
    assert.equal(face.get('font-display'), 'swap');
    const address = /url\("([^"]+)"\) format\("truetype"\)/.exec(face.get('src'));
    assert.ok(address, `a TrueType url for ${weight}`);
    assert.equal(new URL(address[1], 'corvane://localhost/views.css').href,
      `corvane://localhost/fonts/roboto/Roboto-${files[weight]}.ttf`);
  }
});

test('the breakpoints are the narrow window, the small window and the small dialog', () => {
  const widths = (text) => [...new Set([...text.matchAll(/@media[^{]*?width:\s*(\d+)px/g)].map((m) => m[1]))];
  assert.deepEqual(widths(LIST), ['899', '560']);
  assert.deepEqual(widths(VIEWS), ['520']);
  const rules = parse(LIST);
  // 900px wide: sidebar column and caption row; 899px: one column under a 56px header.
  const wide = rule(rules, '.app-frame');
  assert.equal(wide.get('grid-template-columns'), '256px minmax(0, 1fr)');
  assert.equal(wide.get('grid-template-rows'), '32px minmax(0, 1fr)');
  assert.equal(wide.get('min-height'), '400px');
  const narrow = rule(rules, '.app-frame', '@media (max-width: 899px)');
  assert.equal(narrow.get('grid-template-columns'), 'minmax(0, 1fr)');
  assert.equal(narrow.get('grid-template-rows'), '56px minmax(0, 1fr)');
  assert.equal(rule(rules, '.status-pills').get('flex-wrap'), 'nowrap');
  assert.equal(rule(rules, '.status-pills', '@media (max-width: 560px)').get('flex-wrap'), 'wrap');
  assert.equal(rule(rules, '.calendar-view:not(.single-day) > *', '@media (max-width: 560px)').get('min-width'), '560px');
  assert.equal(rule(parse(VIEWS), '.list-field-grid', '@media (max-width: 520px)').get('grid-template-columns'), 'minmax(0, 1fr)');
});

test('a standalone caption takes 32px off the frame', () => {
  const frame = rule(parse(LIST), ':root[data-titlebar="integrated"][data-titlebar-mount="standalone"] .app-frame');
  assert.equal(frame.get('height'), 'calc(100dvh - 32px)');
});

test('the calendar grid matches the 56px hour the views place blocks by', () => {
  const rules = parse(LIST);
  assert.equal(rule(rules, '.calendar-hours').get('height'), `${24 * 56}px`);
  assert.match(rule(rules, '.day-column').get('background-image'), /var\(--border\) 55px, var\(--border\) 56px/);
  assert.equal(rule(rules, '.calendar-head, .all-day, .calendar-hours').get('grid-template-columns'),
    'var(--ruler) repeat(var(--days, 7), minmax(0, 1fr))');
  assert.equal(rule(rules, '.calendar-view').get('--ruler'), '46px');
  assert.equal(rule(rules, '.calendar-view', '@media (max-width: 560px)').get('--ruler'), '26px');
});

test('reduced motion switches off transitions, animations and smooth scrolling', () => {
  const everything = rule(parse(LIST), '*', '@media (prefers-reduced-motion: reduce)');
  assert.equal(everything.get('transition'), 'none !important');
  assert.equal(everything.get('animation'), 'none !important');
  assert.equal(everything.get('scroll-behavior'), 'auto !important');
  // The rule names no pseudo-element (see the next test), so none may move.
  for (const [name, text] of [['list.css', LIST], ['views.css', VIEWS]]) {
    for (const r of allRules(parse(text)).filter((x) => x.declarations && /::(before|after)/.test(x.prelude))) {
      for (const property of ['transition', 'animation']) {
        assert.ok(![...r.declarations.keys()].some((key) => key.startsWith(property)), `${name}: ${r.prelude} has no ${property}`);
      }
    }
  }
  // Whatever moves in the dialogs stops too, should the dialog sheet ever load alone.
  const dialogs = rule(parse(VIEWS), '.list-dialog, .list-dialog *', '@media (prefers-reduced-motion: reduce)');
  assert.equal(dialogs.get('animation'), 'none !important');
});

// Opening a modal dialog restyles the whole page; a rule that reaches every element's
// ::before or ::after makes WebKit work out both for each element, a third of that cost.
test('no rule reaches every pseudo-element; one drawn with a border or padding says its box-sizing', () => {
  for (const [name, text] of [['list.css', LIST], ['views.css', VIEWS]]) {
    for (const r of allRules(parse(text)).filter((x) => x.declarations)) {
      for (const selector of r.prelude.split(',').map((part) => part.trim())) {
        const pseudo = /::(before|after)$/.exec(selector);
        if (!pseudo) continue;
        const subject = selector.slice(0, pseudo.index).split(/[\s>+~]+/).pop();
        assert.ok(subject !== '' && subject !== '*', `${name}: "${selector}" names its element`);
      }
      if (/::(before|after)/.test(r.prelude) && r.declarations.has('content')
        && [...r.declarations.keys()].some((key) => /^padding|^border(?!.*(radius|color|style)$)/.test(key))) {
        assert.equal(r.declarations.get('box-sizing'), 'border-box', `${name}: ${r.prelude} says its box-sizing`);
      }
    }
  }
});

test('both sheets load nothing from outside the app and import nothing', () => {
  for (const [name, text] of [['list.css', LIST], ['views.css', VIEWS]]) {
    const statements = allRules(parse(text)).filter((r) => r.statement);
    assert.deepEqual(statements.map((r) => r.prelude), [], `${name} has no @import or @charset-like statements`);
    const addresses = [...text.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/url\(\s*(["']?)(.*?)\1\s*\)/g)].map((m) => m[2]);
    for (const address of addresses) {
      assert.doesNotMatch(address, /^[a-z][a-z0-9+.-]*:|^\/\//i, `${name}: ${address} is relative`);
      assert.equal(new URL(address, `corvane://localhost/${name}`).origin, new URL('corvane://localhost/').origin);
    }
  }
});

test('the parser sees every rule: no unbalanced braces left over', () => {
  for (const text of [LIST, VIEWS]) {
    const source = text.replace(/\/\*[\s\S]*?\*\//g, '');
    assert.equal((source.match(/{/g) || []).length, (source.match(/}/g) || []).length);
    for (const r of allRules(parse(text))) {
      if (r.declarations) assert.ok(r.prelude.length > 0 && !r.prelude.includes('}'), `selector "${r.prelude}"`);
    }
  }
});
