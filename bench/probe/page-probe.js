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
    if (probeOptions.readyTitle) document.title = probeOptions.readyTitle;
  }, 0));
});
observer.observe(document, { childList: true, subtree: true });
