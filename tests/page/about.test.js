import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const SCRIPT_URL = new URL('../../frontend/shell/about.js', import.meta.url);
const SOURCE = readFileSync(SCRIPT_URL, 'utf8');

const UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const NO_DESKTOP = 'Build details are available in the desktop app.';

// A development build from a clean checkout, as the native side sends it.
const DEV = {
  app: 'List',
  version: '0.8.1',
  suiteVersion: '0.8.1',
  release: '',
  build: '71',
  commit: '6d0a9b3a',
  commitDate: '2026-12-12T15:59:25Z',
  modified: false,
  gitState: 'clean',
  built: '2026-12-12T18:02:30Z',
  target: 'x86_64-unknown-linux-gnu',
  profile: 'release',
  framework: '2.50.6',
};

// The shipped release build: no count, no commit date, a commit from a file.
const RELEASE = {
  ...DEV,
  release: '0.8.1-r20',
  build: '',
  commit: '1a2b3c4d',
  commitDate: '',
  modified: true,
  gitState: 'modified, from .release-commit',
};

// The web view's default locale, medium date and short time.
const shown = (iso) => new Date(iso).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });

// Timers that run only when the test moves the clock.
function fakeClock(window) {
  let now = 0;
  let timers = [];
  window.setTimeout = (callback, delay = 0) => {
    timers.push({ at: now + delay, callback });
    return timers.length;
  };
  return {
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = timers.filter((timer) => timer.at <= until).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        timers = timers.filter((timer) => timer !== due);
        now = due.at;
        due.callback();
      }
      now = until;
    },
  };
}

// A desktop whose `about_info` answers with `record`, or fails with `failure`.
function createDesktop({ record = DEV, failure } = {}) {
  const desktop = {
    calls: [],
    invoke(command, args) {
      desktop.calls.push([command, JSON.parse(JSON.stringify(args))]); // carried as JSON
      if (command !== 'about_info') return Promise.reject(`Command ${command} not scripted`);
      return failure === undefined ? Promise.resolve(structuredClone(record)) : Promise.reject(failure);
    },
  };
  return desktop;
}

// A clipboard that takes the text, or refuses it.
function createClipboard({ refuse = false } = {}) {
  const clipboard = {
    written: [],
    writeText(value) {
      if (refuse) return Promise.reject(new Error('Write permission denied.'));
      clipboard.written.push(value);
      return Promise.resolve();
    },
  };
  return clipboard;
}

// Runs the script as the page shell does: a classic script in a window of
// its own, after the document has loaded.
function loadAbout({ desktop = createDesktop(), userAgent = UA, clipboard = createClipboard(), body = '' } = {}) {
  const dom = new JSDOM(`<!doctype html><html lang="en-GB"><body>${body}<div id="host"></div></body></html>`,
    { runScripts: 'outside-only' });
  const { window } = dom;
  Object.defineProperty(window.navigator, 'userAgent', { value: userAgent, configurable: true });
  if (clipboard) Object.defineProperty(window.navigator, 'clipboard', { value: clipboard, configurable: true });
  if (desktop) window.__DESKTOP__ = desktop;
  const clock = fakeClock(window);
  window.eval(SOURCE);
  const host = window.document.getElementById('host');
  return { window, TarnAbout: window.TarnAbout, host, clock, desktop, clipboard };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

// The rows of a definition list as [term, value] pairs.
const rows = (list) => [...list.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]);

async function filled(record, options = {}) {
  const page = loadAbout({ desktop: createDesktop({ record }), ...options });
  await page.TarnAbout.fill(page.host);
  const [facts, buildFacts] = page.host.querySelectorAll('dl.about-facts');
  return {
    ...page,
    app: page.host.querySelector('p.about-app').textContent,
    facts: rows(facts),
    buildFacts: rows(buildFacts),
    // The button on the page now: a new label comes with a new button.
    get button() { return page.host.querySelector('button.about-copy'); },
  };
}

test('the script is a classic script that puts TarnAbout on its window', () => {
  const { window, TarnAbout } = loadAbout();
  assert.equal(window.TarnAbout, TarnAbout);
  assert.deepEqual(Object.keys(TarnAbout).sort(), ['fill', 'lines', 'updateWording']);
});

test('a development build: the facts, the folded build details and the copy button, in order', async () => {
  const page = await filled(DEV);
  assert.deepEqual(page.desktop.calls, [['about_info', {}]]);
  assert.deepEqual([...page.host.children].map((child) => `${child.localName}.${child.className}`),
    ['p.about-app', 'dl.about-facts', 'details.about-build', 'button.about-copy']);
  assert.equal(page.app, 'List 0.8.1');
  assert.deepEqual(page.facts, [['Suite', 'Tarnwick 0.8.1'], ['Release', 'Development build']]);
  const details = page.host.querySelector('details.about-build');
  assert.equal(details.open, false);
  assert.equal(details.querySelector('summary').textContent, 'Build details');
  assert.deepEqual(page.buildFacts, [
    ['Build', '71'],
    ['Commit', '6d0a9b3a'],
    ['Committed', shown(DEV.commitDate)],
    ['Built', shown(DEV.built)],
    ['Platform', 'x86_64-unknown-linux-gnu'],
    ['WebKitGTK', '2.50.6'],
    ['Engine', 'AppleWebKit 605.1.15'],
  ]);
  assert.notEqual(shown(DEV.built), DEV.built);
  assert.equal(page.button.type, 'button');
  assert.equal(page.button.textContent, 'Copy details');
});

test('the rows and copy lines follow the record', async () => {
  const BUILD = { ...DEV };
  const cases = [
    {
      name: 'the release build: its batch, no count, no commit date row',
      record: RELEASE,
      facts: [['Suite', 'Tarnwick 0.8.1'], ['Release', '0.8.1-r20']],
      build: [['Build', 'not recorded'], ['Commit', '1a2b3c4d (with uncommitted changes)'],
        ['Built', shown(RELEASE.built)], ['Platform', 'x86_64-unknown-linux-gnu'], ['WebKitGTK', '2.50.6'],
        ['Engine', 'AppleWebKit 605.1.15']],
      lines: [1, 'Tarnwick 0.8.1 (0.8.1-r20)', 2, 'Build not recorded, commit 1a2b3c4d with uncommitted changes'],
    },
    {
      name: 'git failed: the state instead of the commit, modified or not',
      record: { ...BUILD, commit: '', modified: true, gitState: 'git failed: fatal: not a git repository' },
      row: ['Commit', 'unknown (git failed: fatal: not a git repository)'],
      lines: [2, 'Build 71, commit unknown (git failed: fatal: not a git repository)'],
    },
    {
      name: 'git failed, unmodified',
      record: { ...BUILD, gitState: 'git failed: git was not found' },
      row: ['Commit', 'unknown (git failed: git was not found)'],
      lines: [2, 'Build 71, commit unknown (git failed: git was not found)'],
    },
    {
      name: 'a profile other than release follows the target',
      record: { ...BUILD, profile: 'debug' },
      row: ['Platform', 'x86_64-unknown-linux-gnu, debug build'],
      lines: [3, 'Built 2026-12-12T18:02:30Z for x86_64-unknown-linux-gnu (debug)'],
    },
    {
      name: 'a build time that is not a date is shown as it is',
      record: { ...BUILD, built: 'sometime on Tuesday' },
      row: ['Built', 'sometime on Tuesday'],
      lines: [3, 'Built sometime on Tuesday for x86_64-unknown-linux-gnu (release)'],
    },
    {
      name: 'a tree without history',
      record: { ...BUILD, build: '', commit: '', commitDate: '', gitState: 'no git history' },
      absent: ['Commit', 'Committed'],
      row: ['Build', 'not recorded'],
      lines: [2, 'Build not recorded, commit '],
    },
  ];
  for (const c of cases) {
    const page = await filled(c.record);
    if (c.facts) assert.deepEqual(page.facts, c.facts, c.name);
    if (c.build) assert.deepEqual(page.buildFacts, c.build, c.name);
    if (c.row) assert.deepEqual(page.buildFacts.find(([term]) => term === c.row[0]), c.row, c.name);
    for (const term of c.absent || []) assert.equal(page.buildFacts.find(([t]) => t === term), undefined, c.name);
    const copy = page.TarnAbout.lines(c.record);
    for (let i = 0; i < c.lines.length; i += 2) assert.equal(copy[c.lines[i]], c.lines[i + 1], c.name);
  }
});

test('the Engine row comes from the user agent, and is left out without one', async () => {
  const cases = [
    [UA, 'AppleWebKit 605.1.15'],
    ['Mozilla/5.0 AppleWebKit/537.36 (KHTML) AppleWebKit/1.2', 'AppleWebKit 537.36'],
    ['Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0', undefined],
    ['AppleWebKit/ without a version', undefined],
  ];
  for (const [userAgent, engine] of cases) {
    const page = await filled(DEV, { userAgent });
    const row = page.buildFacts.find(([term]) => term === 'Engine');
    assert.deepEqual(row, engine === undefined ? undefined : ['Engine', engine], userAgent);
    assert.equal(page.TarnAbout.lines(DEV)[5], userAgent);
  }
});

test('the six copy lines of a development build', () => {
  const { TarnAbout } = loadAbout();
  assert.deepEqual([...TarnAbout.lines(DEV)], [
    'List 0.8.1',
    'Tarnwick 0.8.1, development build',
    'Build 71, commit 6d0a9b3a',
    'Built 2026-12-12T18:02:30Z for x86_64-unknown-linux-gnu (release)',
    'WebKitGTK 2.50.6',
    UA,
  ]);
});

test('build texts are placed as text and isolated for direction', async () => {
  const state = 'git failed: <img src=x onerror=alert(1)> \u05e9\u05d2\u05d9\u05d0\u05d4';
  const page = await filled({ ...DEV, gitState: state, target: '<b>x86_64</b>' });
  assert.equal(page.host.querySelector('img, b'), null);
  const commit = [...page.host.querySelectorAll('dt')].find((dt) => dt.textContent === 'Commit').nextElementSibling;
  assert.equal(commit.textContent, `unknown (${state})`);
  const run = commit.querySelector('span');
  assert.equal(run.dir, 'auto');
  assert.equal(run.textContent, state);
  assert.equal(page.app, 'List 0.8.1');
  assert.ok([...page.host.querySelectorAll('p.about-app span')].every((span) => span.dir === 'auto'));
});

test('copy details: the six lines to the clipboard, the label back 2000 ms after the press', async () => {
  const page = await filled(DEV);
  page.button.click();
  await flush();
  assert.deepEqual(page.clipboard.written, [page.TarnAbout.lines(DEV).join('\n')]);
  assert.equal(page.button.textContent, 'Copied');
  page.clock.advance(1999);
  assert.equal(page.button.textContent, 'Copied');
  page.clock.advance(1);
  assert.equal(page.button.textContent, 'Copy details');
});

test('two presses within 2000 ms: the label returns 2000 ms after the first', async () => {
  const page = await filled(DEV);
  page.button.click();
  await flush();
  page.clock.advance(1500);
  page.button.click();
  await flush();
  assert.equal(page.clipboard.written.length, 2);
  assert.equal(page.button.textContent, 'Copied');
  page.clock.advance(499);
  assert.equal(page.button.textContent, 'Copied');
  page.clock.advance(1);
  assert.equal(page.button.textContent, 'Copy details');
  page.clock.advance(1500);
  assert.equal(page.button.textContent, 'Copy details');
});

test('a clipboard that refuses or is missing: "Could not reach the clipboard" for 2000 ms', async () => {
  for (const clipboard of [createClipboard({ refuse: true }), null]) {
    const page = await filled(DEV, { clipboard });
    page.button.click();
    await flush();
    assert.equal(page.button.textContent, 'Could not reach the clipboard');
    page.clock.advance(2000);
    assert.equal(page.button.textContent, 'Copy details');
  }
});

test('a clipboard that answers after the reset leaves the label alone', async () => {
  let answer;
  const clipboard = { writeText: () => new Promise((resolve) => { answer = resolve; }) };
  const page = await filled(DEV, { clipboard });
  page.button.click();
  page.clock.advance(2000);
  answer();
  await flush();
  assert.equal(page.button.textContent, 'Copy details');
});

test('without the desktop bridge, or when about_info fails, the element says so and nothing else', async () => {
  const bare = loadAbout({ desktop: null });
  bare.host.innerHTML = '<h2>Corvane</h2><p>Part of Tarnwick.</p>';
  await bare.TarnAbout.fill(bare.host);
  assert.equal(bare.host.innerHTML, NO_DESKTOP);

  for (const [failure, text] of [['about_info is not allowed here', 'about_info is not allowed here'],
    [new Error('The page went away'), 'The page went away']]) {
    const page = loadAbout({ desktop: createDesktop({ failure }) });
    page.host.innerHTML = '<h2>Corvane</h2>';
    await page.TarnAbout.fill(page.host); // never rejects for a failed command
    assert.equal(page.host.textContent, `The build details could not be read: ${text}`);
    assert.equal(page.host.querySelector('h2, dl, button'), null);
  }

  const missing = loadAbout();
  assert.equal(await missing.TarnAbout.fill(null), undefined);
  assert.deepEqual(missing.desktop.calls, []);
});

test('each fill replaces the element\'s whole content', async () => {
  const page = await filled(DEV);
  await page.TarnAbout.fill(page.host);
  assert.equal(page.host.querySelectorAll('p.about-app').length, 1);
  assert.equal(page.host.children.length, 4);
});

test('updateWording gives the text of each update outcome', () => {
  const { TarnAbout } = loadAbout();
  const cases = [
    ['latest', 'x', 'You have the latest version'],
    ['unreachable', 'x', 'Could not reach the update server'],
    ['managed', 'Updates come from your distribution', 'Updates come from your distribution'],
    ['unsupported', 'x', 'This build cannot update itself'],
    ['available', '0.9.0', 'Version 0.9.0 is available'],
    ['something-else', 'x', ''],
    [undefined, undefined, ''],
  ];
  for (const [kind, detail, expected] of cases) assert.equal(TarnAbout.updateWording(kind, detail), expected, kind);
});

test('a folding about section fills its about-body when it opens', async () => {
  const fold = (body) => `<details class="about-fold"><summary>About</summary>${body}</details>`;
  const page = loadAbout({ body: fold('<div class="about-body">old</div>') + fold('<section id="about-body"></section>') });
  const [first, second] = page.window.document.querySelectorAll('.about-fold');
  first.open = true;
  await new Promise((resolve) => first.addEventListener('toggle', resolve));
  await flush();
  assert.equal(first.querySelector('.about-body .about-app').textContent, 'List 0.8.1');
  assert.equal(second.querySelector('#about-body').children.length, 0);
  second.open = true;
  await new Promise((resolve) => second.addEventListener('toggle', resolve));
  await flush();
  assert.equal(second.querySelector('#about-body .about-app').textContent, 'List 0.8.1');
  assert.deepEqual(page.desktop.calls.map(([command]) => command), ['about_info', 'about_info']);

  first.open = false;
  await new Promise((resolve) => first.addEventListener('toggle', resolve));
  await flush();
  assert.equal(page.desktop.calls.length, 2);
});

test('loaded while the document is still parsing, it binds the sections that come after it', async () => {
  const dom = new JSDOM(`<!doctype html><html><body><script>window.__DESKTOP__ = {
      calls: 0, invoke() { this.calls += 1; return Promise.resolve(${JSON.stringify(DEV)}); } };</script>
    <script>${SOURCE}</script>
    <details class="about-fold"><summary>About</summary><div class="about-body"></div></details></body></html>`,
  { runScripts: 'dangerously' });
  const fold = dom.window.document.querySelector('.about-fold');
  fold.open = true;
  await new Promise((resolve) => fold.addEventListener('toggle', resolve));
  await flush();
  assert.equal(dom.window.__DESKTOP__.calls, 1);
  assert.equal(fold.querySelector('.about-app').textContent, 'List 0.8.1');
});

test('the build details fold is a button that says whether it is open', async () => {
  const page = await filled(DEV);
  const details = page.host.querySelector('details.about-build');
  const summary = details.querySelector('summary');
  const state = () => [summary.getAttribute('role'), summary.getAttribute('aria-expanded')];
  assert.deepEqual(state(), ['button', 'false']);
  summary.click();
  await new Promise((resolve) => { setTimeout(resolve, 0); });
  assert.equal(details.open, true);
  assert.deepEqual(state(), ['button', 'true']);
});

test('a new label comes with a new button, which keeps the focus, so a screen reader hears it', async () => {
  const page = await filled(DEV);
  const first = page.button;
  first.focus();
  first.click();
  await flush();
  assert.equal(page.button.textContent, 'Copied');
  assert.notEqual(page.button, first);
  assert.equal(page.window.document.activeElement, page.button);
  page.clock.advance(2000);
  assert.equal(page.button.textContent, 'Copy details');
  assert.equal(page.window.document.activeElement, page.button);
});
