// The About facts: which code is running, in the form a problem report can
// quote. Loaded as a classic script before the workspace, so it defines the
// global `TarnAbout` instead of exporting anything.
(function (root) {
  'use strict';

  // The web-view host the program runs on; `framework` carries its version.
  const HOST = 'WebKitGTK';
  const NO_DESKTOP = 'Build details are available in the desktop app.';
  const READ_FAILED = 'The build details could not be read: ';
  const COPY = 'Copy details';
  const COPIED = 'Copied';
  const NO_CLIPBOARD = 'Could not reach the clipboard';
  const LABEL_RESET_MS = 2000;

  const text = (value) => (value === undefined || value === null ? '' : String(value));

  const failureText = (failure) => {
    if (failure && typeof failure === 'object' && 'message' in failure) return text(failure.message);
    return text(failure);
  };

  const userAgent = () => text(root.navigator && root.navigator.userAgent);

  function commitText(about, words) {
    const state = text(about.gitState);
    if (state.startsWith('git failed')) return `unknown (${state})`;
    return text(about.commit) + (about.modified === true ? words : '');
  }

  function engine() {
    const found = /AppleWebKit\/[0-9.]+/.exec(userAgent());
    return found ? found[0].replace('/', ' ') : '';
  }

  // The web view's own locale, unlike the workspace's fixed en-GB dates.
  function formatTime(value) {
    const stored = text(value);
    if (stored === '') return '';
    const date = new Date(stored);
    if (Number.isNaN(date.getTime())) return stored;
    return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  function lines(about) {
    const record = about || {};
    const release = text(record.release);
    return [
      `${text(record.app)} ${text(record.version)}`,
      `Tarnwick ${text(record.suiteVersion)}${release ? ` (${release})` : ', development build'}`,
      `Build ${text(record.build) || 'not recorded'}, commit ${commitText(record, ' with uncommitted changes')}`,
      `Built ${text(record.built)} for ${text(record.target)} (${text(record.profile)})`,
      `${HOST} ${text(record.framework)}`,
      userAgent(),
    ];
  }

  function updateWording(kind, detail) {
    switch (kind) {
      case 'latest': return 'You have the latest version';
      case 'unreachable': return 'Could not reach the update server';
      case 'managed': return text(detail);
      case 'unsupported': return 'This build cannot update itself';
      case 'available': return `Version ${text(detail)} is available`;
      default: return '';
    }
  }

  // Texts that come from the build or the host are isolated for direction, so
  // a right-to-left run in one cannot reorder the words around it.
  function isolated(doc, value) {
    const run = doc.createElement('span');
    run.dir = 'auto';
    run.textContent = value;
    return run;
  }

  // `parts`: our own words as strings, build texts as { run }. A row whose
  // whole value is empty is left out.
  function appendRows(doc, list, rows) {
    for (const [term, parts] of rows) {
      const pieces = parts.filter((part) => (typeof part === 'string' ? part : part.run) !== '');
      if (pieces.length === 0) continue;
      const dt = doc.createElement('dt');
      dt.textContent = term;
      const dd = doc.createElement('dd');
      for (const part of pieces) dd.append(typeof part === 'string' ? part : isolated(doc, part.run));
      list.append(dt, dd);
    }
  }

  function copyButton(doc, about) {
    let button = null;
    const make = (label) => {
      const made = doc.createElement('button');
      made.type = 'button';
      made.className = 'about-copy';
      made.textContent = label;
      made.addEventListener('click', press);
      return made;
    };
    // WebKitGTK tells a screen reader of no change of a button's text, so it
    // would keep saying "Copy details": a new label is a new button, which
    // takes the focus when the old one had it.
    const relabel = (label) => {
      if (button.textContent === label) return;
      const fresh = make(label);
      const focused = doc.activeElement === button;
      button.replaceWith(fresh);
      button = fresh;
      if (focused) fresh.focus();
    };
    function press() {
      // Each press resets the label on its own schedule; an answer that comes
      // after its press's reset no longer changes it.
      let reset = false;
      root.setTimeout(() => {
        reset = true;
        relabel(COPY);
      }, LABEL_RESET_MS);
      const show = (label) => {
        if (!reset) relabel(label);
      };
      let writing;
      try {
        writing = Promise.resolve(root.navigator.clipboard.writeText(lines(about).join('\n')));
      } catch (failure) {
        writing = Promise.reject(failure);
      }
      writing.then(() => show(COPIED), () => show(NO_CLIPBOARD));
    }
    button = make(COPY);
    return button;
  }

  function draw(doc, host, about) {
    const app = doc.createElement('p');
    app.className = 'about-app';
    app.append(isolated(doc, text(about.app)), ' ', isolated(doc, text(about.version)));

    const facts = doc.createElement('dl');
    facts.className = 'about-facts';
    appendRows(doc, facts, [
      ['Suite', ['Tarnwick ', { run: text(about.suiteVersion) }]],
      ['Release', [{ run: text(about.release) || 'Development build' }]],
    ]);

    const build = doc.createElement('details');
    build.className = 'about-build';
    const summary = doc.createElement('summary');
    summary.textContent = 'Build details';
    // Announced as a button with its state: WebKitGTK gives a summary neither.
    summary.setAttribute('role', 'button');
    summary.setAttribute('aria-expanded', 'false');
    build.addEventListener('toggle', () => summary.setAttribute('aria-expanded', String(build.open)));
    const buildFacts = doc.createElement('dl');
    buildFacts.className = 'about-facts';
    const state = text(about.gitState);
    const commit = state.startsWith('git failed')
      ? ['unknown (', { run: state }, ')']
      : [{ run: text(about.commit) }, about.modified === true ? ' (with uncommitted changes)' : ''];
    const profile = text(about.profile);
    appendRows(doc, buildFacts, [
      ['Build', [{ run: text(about.build) || 'not recorded' }]],
      ['Commit', commit],
      ['Committed', [{ run: formatTime(about.commitDate) }]],
      ['Built', [{ run: formatTime(about.built) }]],
      ['Platform', [{ run: text(about.target) },
        ...(profile === 'release' ? [] : [', ', { run: profile }, ' build'])]],
      [HOST, [{ run: text(about.framework) }]],
      ['Engine', [{ run: engine() }]],
    ]);
    build.append(summary, buildFacts);

    host.append(app, facts, build, copyButton(doc, about));
  }

  async function fill(host) {
    if (!host) return;
    const doc = host.ownerDocument;
    host.replaceChildren();
    const desktop = root.__DESKTOP__;
    if (!desktop || typeof desktop.invoke !== 'function') {
      host.textContent = NO_DESKTOP;
      return;
    }
    let about;
    try {
      about = await desktop.invoke('about_info', {});
    } catch (failure) {
      host.replaceChildren(READ_FAILED, isolated(doc, failureText(failure)));
      return;
    }
    draw(doc, host, about && typeof about === 'object' ? about : {});
  }

  function bindFolds(doc) {
    for (const fold of doc.querySelectorAll('.about-fold')) {
      fold.addEventListener('toggle', () => {
        if (!fold.open) return;
        const body = fold.querySelector('#about-body, .about-body');
        if (body) fill(body).catch((failure) => { body.textContent = failureText(failure); });
      });
    }
  }

  root.TarnAbout = { fill, lines, updateWording };

  const doc = root.document;
  if (doc) {
    if (doc.readyState === 'loading') {
      doc.addEventListener('DOMContentLoaded', () => bindFolds(doc), { once: true });
    } else {
      bindFolds(doc);
    }
  }
}(typeof window !== 'undefined' ? window : globalThis));
