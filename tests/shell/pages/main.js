// Runs every check of the shell in this real web view and reports each outcome to the test
// host, which writes them out for the Python side to compare with what it expects.
import { MODULE_MARK, outcome, waitUntil, base64 } from './support.js';

const desktop = window.__DESKTOP__;
const win = desktop.currentWindow();
const violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
});

async function report(name, produce) {
  const value = await outcome(Promise.resolve().then(produce));
  await desktop.invoke('test_report', { name, value });
}

const invoke = (command, args) => () => desktop.invoke(command, args);

// Sends call texts built by hand past the page library, as a hostile page would, and hears the
// replies by id: `answer(id)` gives one as the page would see it, { ok: value } or the refusal.
function forger() {
  const answers = new Map();
  const hear = (event) => {
    const reply = JSON.parse(event.detail);
    answers.set(reply.id, reply);
  };
  window.addEventListener('corvane-bridge:reply', hear);
  return {
    answers,
    send: (detail) => window.dispatchEvent(new CustomEvent('corvane-bridge:request', { detail })),
    answer: (id) => (answers.get(id).ok ? { ok: answers.get(id).value } : answers.get(id).error),
    stop: () => window.removeEventListener('corvane-bridge:reply', hear),
  };
}

// Commands of the real router, with the arguments as the page sends them.
const COMMANDS = {
  titlebar_default: invoke('titlebar_default'),
  titlebar_max_hovered: invoke('titlebar_max_hovered', {}),
  titlebar_set_max_button: invoke('titlebar_set_max_button', { x: 1, y: 2.5, width: 30, height: 40 }),
  cancel_sign_in: invoke('cancel_sign_in'),
  about_info_keys: async () => Object.keys(await desktop.invoke('about_info')),
  about_info: invoke('about_info'),
  // names that are not commands
  unknown_case: invoke('About_info'),
  unknown_trailing_space: invoke('about_info '),
  unknown_cut_short: invoke('about_inf'),
  unknown_empty: invoke(''),
  // argument failures
  get_setting_no_key: invoke('get_setting', {}),
  set_setting_no_value: invoke('set_setting', { key: 'uiTheme' }),
  max_button_x_text: invoke('titlebar_set_max_button', { x: '1', y: 2, width: 3, height: 4 }),
  max_button_no_height: invoke('titlebar_set_max_button', { x: 1, y: 2, width: 3 }),
  list_request_etag_number: invoke('list_request', { method: 'GET', path: '/api/todos/', ifNoneMatch: 5 }),
  list_request_no_path: invoke('list_request', { method: 'GET' }),
  account_exchange_code_number: invoke('account_exchange', { code: 7, verifier: 'v' }),
  list_cache_write_tag_number: invoke('list_cache_write', { text: '{}', tag: 5 }),
  get_setting_bytes: invoke('get_setting', new Uint8Array([1, 2, 3])),
  list_request_bytes: invoke('list_request', new Uint8Array([1]).buffer),
  // keys a command does not read
  titlebar_default_extra: invoke('titlebar_default', { unused: 1, more: [true] }),
  max_button_extra: invoke('titlebar_set_max_button', { x: 1, y: 2, width: 3, height: 4, label: 'no' }),
  cancel_sign_in_extra: invoke('cancel_sign_in', { force: true }),
};

// The shell's own window operations and the file-dialog module under the page rights.
const WINDOW = {
  setBackgroundColour: () => win.setBackgroundColour('#000000'),
  setTitle: () => win.setTitle('Not the title'),
  setDecorations: () => win.setDecorations(false),
  setFullscreen: () => win.setFullscreen(true),
  setAlwaysOnTop: () => win.setAlwaysOnTop(true),
  hide: () => win.hide(),
  dialog_open: () => desktop.dialog.open(),
  dialog_save: () => desktop.dialog.save({}),
  dialog_message: () => desktop.dialog.message('hello'),
  isMaximised: () => win.isMaximised(),
  isFullscreen: () => win.isFullscreen(),
  isDecorated: () => win.isDecorated(),
  isResizable: () => win.isResizable(),
  isVisible: () => win.isVisible(),
  innerSize: () => win.innerSize(),
  outerSize: () => win.outerSize(),
  title: () => win.title(),
  scaleFactor: () => win.scaleFactor(),
};

async function settleOrder(calls) {
  const order = [];
  await Promise.all(calls.map(([label, promise]) => promise.then(() => order.push(label))));
  return order;
}

async function fetchFacts(path) {
  const response = await fetch(path);
  return {
    status: response.status,
    type: response.headers.get('content-type'),
    policy: response.headers.get('content-security-policy'),
  };
}

async function run() {
  await report('origin', () => location.origin);
  await report('module_import', () => MODULE_MARK);
  await report('bridge_handler_hidden',
    () => typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.desktop));
  await report('inline_script', () => typeof window.__inlineScriptRan);
  await report('dynamic_inline_script', async () => {
    const script = document.createElement('script');
    script.textContent = 'window.__dynamicInlineRan = true;';
    document.body.append(script);
    await waitUntil(() => violations.some((v) => v.blocked === 'inline'), 5000);
    return { ran: typeof window.__dynamicInlineRan, violation: violations.find((v) => v.blocked === 'inline') };
  });
  await report('eval', () => eval('1 + 1'));
  await report('inline_style', () => getComputedStyle(document.getElementById('styled')).color);
  await report('style_element', () => getComputedStyle(document.getElementById('styled-block')).backgroundColor);
  await report('data_image', async () => {
    const image = document.getElementById('data-image');
    await image.decode();
    return { width: image.naturalWidth, height: image.naturalHeight };
  });
  await report('data_font', async () => {
    const facts = await fetchFacts('/real/fonts/roboto/Roboto-Regular.ttf');
    const bytes = await (await fetch('/real/fonts/roboto/Roboto-Regular.ttf')).arrayBuffer();
    const face = new FontFace('DataFont', `url(data:font/ttf;base64,${base64(bytes)})`);
    await face.load();
    return { type: facts.type, size: bytes.byteLength, status: face.status };
  });
  await report('foreign_fetch', async () => {
    const result = await outcome(fetch('http://127.0.0.1:9/blocked'));
    const seen = await waitUntil(() => violations.find((v) => v.blocked.startsWith('http://127.0.0.1:9')), 5000);
    return { rejected: 'error' in result, directive: seen.directive };
  });
  await report('foreign_image', async () => {
    const image = new Image();
    const settled = new Promise((resolve) => { image.onload = () => resolve('loaded'); image.onerror = () => resolve('error'); });
    image.src = 'http://127.0.0.1:9/blocked.png';
    const how = await settled;
    const seen = await waitUntil(() => violations.find((v) => v.blocked.startsWith('http://127.0.0.1:9/blocked.png')), 5000);
    return { how, directive: seen.directive };
  });
  await report('real_start_page', () => fetchFacts('/real/'));
  await report('real_module', () => fetchFacts('/real/main.js'));

  for (const [name, call] of Object.entries(COMMANDS)) await report('command.' + name, call);

  await report('order.async_by_completion', () => settleOrder([
    ['slow', desktop.invoke('test_echo', { value: 'slow', delayMs: 400 })],
    ['fast', desktop.invoke('test_echo', { value: 'fast', delayMs: 0 })],
    ['mid', desktop.invoke('test_echo', { value: 'mid', delayMs: 200 })],
  ]));
  await report('order.sync_after_async', () => settleOrder([
    ['echo', desktop.invoke('test_echo', { value: 1, delayMs: 300 })],
    ['titlebar_default', desktop.invoke('titlebar_default')],
  ]));
  // Requests that did not come from the page library: the process must survive them and go on
  // answering. Each gets either no answer or a refusal.
  await report('forged_requests', async () => {
    const replies = [];
    const hear = (event) => replies.push(JSON.parse(event.detail).id);
    window.addEventListener('corvane-bridge:reply', hear);
    const forged = [
      { id: 90001, kind: 5, name: 'titlebar_default' },
      { id: 90002, kind: 'command', name: 'get_setting', bytes: 'yes', args: { key: 'k' } },
      { id: 90003, kind: 'command', name: 7 },
      { id: 'x', kind: 'command', name: 'titlebar_default' },
    ];
    for (const request of forged) {
      window.dispatchEvent(new CustomEvent('corvane-bridge:request', { detail: JSON.stringify(request) }));
    }
    // A text after the call without the key that names it, or the other way round.
    const rawForged = [
      '{"id":90004,"kind":"command","name":"test_echo","args":{"delayMs":0}}\ntext',
      '{"id":90005,"kind":"command","name":"test_echo","args":{"delayMs":0},"raw":"value"}',
      '{"id":90006,"kind":"command","name":"test_echo","args":{"delayMs":0},"raw":5}\ntext',
      '{"id":90007,"kind":"command","name":"test_echo","args":[0],"raw":"value"}\ntext',
    ];
    for (const detail of rawForged) window.dispatchEvent(new CustomEvent('corvane-bridge:request', { detail }));
    window.dispatchEvent(new CustomEvent('corvane-bridge:request', { detail: 'not json' }));
    const after = await desktop.invoke('titlebar_default');
    window.removeEventListener('corvane-bridge:reply', hear);
    return { after, answered: replies };
  });
  // Hand-built texts, as a hostile page would send them: a hundred thousand levels of nesting
  // (which the shell once copied recursively until the stack ran out) and a million elements.
  await report('forged_deep_and_wide', async () => {
    const forged = forger();
    const levels = 100000;
    const deep = '{"id":90010,"kind":"command","name":"get_setting","args":{"key":'
      + '['.repeat(levels) + ']'.repeat(levels) + '}}';
    const wide = '{"id":90011,"kind":"command","name":"get_setting","args":{"key":['
      + new Array(1000000).fill('0').join(',') + ']}}';
    const deepWindow = '{"id":90012,"kind":"window","name":"isMaximised","args":'
      + '['.repeat(levels) + ']'.repeat(levels) + '}';
    for (const detail of [deep, wide, deepWindow]) forged.send(detail);
    await waitUntil(() => forged.answers.size === 3);
    forged.stop();
    const after = await desktop.invoke('titlebar_default');
    return { deep: forged.answer(90010), wide: forged.answer(90011), deepWindow: forged.answer(90012), after };
  });
  // Names of megabytes, as only a hand-built call carries them, are quoted in a refusal by their
  // start alone. A message longer than any call may be is refused by its length, unread, and
  // answered only when its head comes first.
  await report('forged_long', async () => {
    const forged = forger();
    const send = forged.send;
    const name = 'n'.repeat(1 << 20);
    send(JSON.stringify({ id: 90020, kind: 'command', name, args: {} }));
    send(JSON.stringify({ id: 90021, kind: 'event', name: 'listen', args: { event: name } }));
    send(JSON.stringify({ id: 90022, kind: 'window', name, args: {} }));
    // One byte longer than the longest call the program takes (the offline copy, after its call).
    const key = 'x'.repeat(64 * 1024 * 1024 + 64 * 1024);
    send('{"id":90023,"kind":"command","name":"get_setting","args":{"key":"' + key + '"}}');
    send('{"args":{"key":"' + key + '"},"id":90024,"kind":"command","name":"get_setting"}');
    const after = await desktop.invoke('titlebar_default');
    await waitUntil(() => forged.answers.size >= 4);
    forged.stop();
    return {
      command: forged.answer(90020), event: forged.answer(90021), window: forged.answer(90022),
      over: forged.answer(90023), headLastAnswered: forged.answers.has(90024), after,
    };
  });
  await report('echo_value', () => desktop.invoke('test_echo', { value: { nested: ['é', 2 ** 53] }, delayMs: 0 }));
  // Long texts cross the bridge unescaped after the call's JSON; each must come back exactly as
  // sent, and the call's other arguments still be read.
  await report('echo_long_texts', async () => {
    const pieces = {
      escapes: '"quoted" \\ back\\slash /',
      controls: 'line\nbreak\r\ttab\b\f\u0001\u001f\u007f',
      nul: 'a\u0000b\u0000',
      non_ascii: 'é ü ß 漢字 \u2028\u2029 \uFEFF',
      surrogate_pairs: '😀 𝄞 🇳🇱',
      mixed_lines: '{"id":1}\n\n',
    };
    const sent = [];
    window.addEventListener('corvane-bridge:request', (event) => sent.push(event.detail), { once: true });
    const out = {};
    for (const [name, piece] of Object.entries(pieces)) {
      const text = piece.repeat(Math.ceil(70000 / piece.length));
      const back = await desktop.invoke('test_echo', { delayMs: 0, value: text });
      out[name] = back === text ? 'same' : `differs (${typeof back === 'string' ? back.length : typeof back} of ${text.length})`;
    }
    out.short_line = (await desktop.invoke('test_echo', { delayMs: 0, value: '\n{"id":1}\n\u0000' })) === '\n{"id":1}\n\u0000'
      ? 'same' : 'differs';
    out.unescaped = sent[0].endsWith('\n' + pieces.escapes.repeat(Math.ceil(70000 / pieces.escapes.length)));
    return out;
  });

  for (const [name, call] of Object.entries(WINDOW)) await report('window.' + name, call);

  // Window actions, each followed until the window manager has carried it out.
  const resizes = [];
  await report('window.onResize', async () => typeof await win.onResize((event) => resizes.push(event.payload)));
  await report('window.toggleMaximise', async () => {
    const first = await win.toggleMaximise();
    await waitUntil(() => win.isMaximised());
    await waitUntil(() => resizes.length > 0);
    const maximised = await win.innerSize();
    await win.toggleMaximise();
    await waitUntil(async () => !(await win.isMaximised()));
    return { answer: first, maximised, resized: resizes[0] };
  });
  await report('window.minimise', async () => {
    const answer = await win.minimise();
    await waitUntil(() => win.isMinimised());
    return { answer, minimised: await win.isMinimised() };
  });
  await desktop.invoke('test_finish');
}

run().catch((error) => desktop.invoke('test_report', { name: 'page_failure', value: String(error && error.stack || error) })
  .then(() => desktop.invoke('test_finish')));
