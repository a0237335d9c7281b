// Put into the real page by bench/probe/probe.cpp, at document start, as the body of a function
// of `probeOptions`: { watch: report the event loop, rows: count the task rows drawn,
// readyTitle: the document title to set once the first frame with tasks has been painted }.
// Every report goes to the probe's message channel as one JSON text.
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvaneProbe;
const post = (message) => channel && channel.postMessage(JSON.stringify(message));

post({ kind: 'script', at: Date.now() });

// The event loop: a 50 ms interval timer; a tick that comes more than 20 ms late counts its
// whole lateness as time the page was blocked. Reported once a second for that second, with
// each late tick as [ms since this script ran, lateness].
const win = { longest: 0, blocked: 0, over100: 0, rows: 0, lates: [] };
const started = performance.now();
let last = started;
let ticks = 0;
if (probeOptions.watch) {
  setInterval(() => {
    const now = performance.now();
    const late = now - last - 50;
    last = now;
    if (late > 20) {
      win.blocked += late;
      win.lates.push([Math.round(now - started), Math.round(late)]);
    }
    if (late > 100) win.over100 += 1;
    if (late > win.longest) win.longest = late;
    ticks += 1;
    if (ticks % 20 === 0) {
      post({ kind: 'loop', elapsed: now - started, ...win, elements: document.getElementsByTagName('*').length });
      Object.assign(win, { longest: 0, blocked: 0, over100: 0, rows: 0, lates: [] });
    }
  }, 50);
}

// Start-up trace: each bridge call (its command, and for List requests the path) with the
// moments of its request and reply, the first frame drawn by the page's own script, and the
// document's load events, each in ms since this script ran.
const trace = [];
if (probeOptions.trace) {
  const mark = (what) => trace.push([Math.round(performance.now() - started), what]);
  window.addEventListener('corvane-bridge:request', (event) => {
    // A long text argument follows the call's JSON after a line feed.
    const newline = event.detail.indexOf('\n');
    const call = JSON.parse(newline < 0 ? event.detail : event.detail.slice(0, newline));
    const path = call.args && call.args.path ? ' ' + call.args.method + ' ' + call.args.path : '';
    mark('call ' + call.id + ' ' + call.name + path);
  }, true);
  window.addEventListener('corvane-bridge:reply', (event) => {
    const newline = event.detail.indexOf('\n');
    const reply = JSON.parse(newline < 0 ? event.detail : event.detail.slice(0, newline));
    mark('reply ' + reply.id + ' (' + event.detail.length + ' characters)');
  }, true);
  document.addEventListener('DOMContentLoaded', () => mark('DOMContentLoaded'));
  window.addEventListener('load', () => mark('load'));
  const placeholder = new MutationObserver(() => {
    if (document.querySelector('#root') && !document.querySelector('#root > .startup')) {
      placeholder.disconnect();
      mark('first frame of the page\'s own');
    }
  });
  placeholder.observe(document, { childList: true, subtree: true });
}

// The first frame with tasks: the first task row in the document, then the frame that paints
// it (the timer after the next animation frame runs once that frame is drawn).
let seen = false;
const observer = new MutationObserver((records) => {
  if (probeOptions.rows) {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        if (node.classList.contains('task-row')) win.rows += 1;
        win.rows += node.getElementsByClassName('task-row').length;
      }
    }
  }
  if (seen || !document.querySelector('.task-row')) return;
  seen = true;
  if (!probeOptions.rows) observer.disconnect();
  requestAnimationFrame(() => setTimeout(() => {
    post({ kind: 'frame', at: Date.now(), elapsed: performance.now() - started });
    if (probeOptions.trace) post({ kind: 'trace', trace });
    if (probeOptions.readyTitle) document.title = probeOptions.readyTitle;
    if (probeOptions.timing) {
      const entries = (type) => performance.getEntriesByType(type).map((e) => ({
        name: e.name, start: Math.round(e.startTime), end: Math.round(e.responseEnd || e.startTime + e.duration),
      }));
      post({ kind: 'timing', origin: performance.timeOrigin, resources: entries('resource'),
        paint: entries('paint'), navigation: performance.getEntriesByType('navigation').map((e) => e.toJSON()) });
    }
  }, 0));
});
observer.observe(document, { childList: true, subtree: true });
