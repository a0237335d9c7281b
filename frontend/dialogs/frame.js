// The frame every workspace dialog is built on: its controls, busy state,
// message line, unsaved-changes question, confirmation questions and account
// guard, with the failure text the dialogs show and the small builders they
// share.
//
// Every dialog is built from document nodes. Texts that come from the List
// service or from the user are always placed as text nodes, never as markup.

import { pageError, present, sameId, text } from '../model.js';
import { announce, prepare } from '../announce.js';

const FALLBACK_ERROR = 'The request could not be completed.';

// One counter for the whole page, so ids of dialogs, fields and questions
// never collide even when dialogs are stacked.
let counter = 0;
const nextNumber = () => {
  counter += 1;
  return counter;
};

export const doc = () => globalThis.document;
export { pageError, present, sameId, text };
export const hasId = (record) => Boolean(record) && record.id != null && record.id !== '';


export function el(tag, className, content) {
  const node = doc().createElement(tag);
  if (className) node.className = className;
  if (content != null) node.textContent = String(content);
  return node;
}

export function button(label, className = '', type = 'button') {
  const node = el('button', className, label);
  node.type = type;
  return node;
}

// Access rules of the dialogs. They accept records that carry no `access`,
// which the model's rules would refuse.

export function editable(record) {
  if (!record || record.access == null) return true;
  return record.access === 'owner' || record.access === 'write';
}

export function owned(record) {
  if (!record) return true;
  if (record.access == null) return record.owner_name == null;
  return record.access === 'owner';
}

export function idOf(value) {
  if (value == null || value === '') return null;
  if (typeof value === 'string' && /^\d+$/.test(value)) {
    const number = Number(value);
    // Beyond the exact integer range the number would name another record;
    // the text names the same one, as ids compare by their text.
    return Number.isSafeInteger(number) ? number : value;
  }
  return value;
}

// Failure texts ---------------------------------------------------------------

function flatten(value) {
  if (value == null) return '';
  if (Array.isArray(value)) return value.map(flatten).filter((part) => part !== '').join(' ');
  if (typeof value === 'object') {
    const parts = [];
    for (const [key, entry] of Object.entries(value)) {
      const flat = flatten(entry);
      if (flat === '') continue;
      parts.push(key === 'detail' || key === 'non_field_errors' ? flat : `${key}: ${flat}`);
    }
    return parts.join(' ');
  }
  return String(value);
}

export function errorText(failure) {
  let source = failure;
  if (failure != null && (typeof failure === 'object' || typeof failure === 'function')) {
    for (const key of ['body', 'data', 'message']) {
      if (failure[key] != null) {
        source = failure[key];
        break;
      }
    }
  }
  const flat = flatten(source).trim();
  return flat === '' ? FALLBACK_ERROR : flat;
}

export async function refreshAfter(store, dialog) {
  try {
    await store.refresh();
  } catch (failure) {
    dialog.notice(`Saved. Refresh failed: ${errorText(failure)}`, true);
  }
}

// Texts from the service -----------------------------------------------------------

// A run of service text inside a sentence, isolated so that a name written
// right to left cannot reorder the words around it.
export function isolated(value) {
  return el('bdi', '', text(value));
}

// A sentence of fixed words and isolated service texts, for a paragraph or a
// question's detail.
export function phrase(...parts) {
  const sentence = doc().createDocumentFragment();
  for (const part of parts) sentence.append(part);
  return sentence;
}

// An element whose whole text comes from the service.
export function serviceText(tag, className, value) {
  const node = el(tag, className, text(value));
  node.dir = 'auto';
  return node;
}

// The records of a collection reply: a bare list, or the `results` of the
// first page. The dialogs never follow `next`.
export function firstPage(reply) {
  if (Array.isArray(reply)) return reply.filter(isRecord);
  if (isRecord(reply) && Array.isArray(reply.results)) return reply.results.filter(isRecord);
  return [];
}

export const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
export const accessWord = (access) => (access === 'write' ? 'Can edit' : 'View only');
export const recordPath = (collection, id) => `${collection}/${encodeURIComponent(String(id))}/`;
export const platformOf = (store) => (store && store.platform) || {};
export const offers = (store, member) => typeof platformOf(store)[member] === 'function';

// Controls -----------------------------------------------------------------------

export function ensureId(control) {
  if (!control.id) {
    const id = `list-field-${nextNumber()}`;
    control.id = id;
    control.name = id;
  }
  return control.id;
}

function hintFor(control, hint) {
  const node = el('p', 'list-hint', hint);
  node.id = `${ensureId(control)}-hint`;
  control.setAttribute('aria-describedby', node.id);
  return node;
}

// WebKitGTK says that a required field still empty is an invalid entry, so a dialog would open
// announcing its fields invalid before anything was typed: a field is said to be invalid only
// once a save found it so (see the form's submission in createDialog).
export function field(label, control, hint) {
  if (control.required) control.setAttribute('aria-invalid', 'false');
  const wrapper = el('div', 'list-field');
  const caption = el('label', '', label);
  caption.htmlFor = ensureId(control);
  wrapper.append(caption, control);
  if (hint) wrapper.append(hintFor(control, hint));
  return wrapper;
}

export function checkField(label, checked, hint) {
  const box = el('input');
  box.type = 'checkbox';
  box.checked = Boolean(checked);
  ensureId(box);
  const wrapper = el('div', 'list-field');
  const caption = el('label', 'list-check');
  caption.append(box, doc().createTextNode(label));
  wrapper.append(caption);
  if (hint) wrapper.append(hintFor(box, hint));
  return { wrapper, box };
}

export function section(title, hint) {
  const node = el('section', 'list-dialog-section');
  node.append(el('h3', '', title));
  if (hint) node.append(el('p', 'list-hint', hint));
  return node;
}

export function input(type, value = '') {
  const node = el('input');
  node.type = type;
  node.value = value;
  return node;
}

export function requiredText(value, maxLength) {
  const node = input('text', value);
  node.required = true;
  node.maxLength = maxLength;
  return node;
}

export function selectOf(options, value) {
  const node = el('select');
  for (const option of options) {
    const item = el('option', '', option.label);
    item.value = option.value;
    node.append(item);
  }
  chooseOption(node, value);
  return node;
}

// Sets a choice only when it is offered, else the first choice: a select set
// to a missing value would show no choice at all.
export function chooseOption(select, value) {
  const wanted = text(value);
  const offered = [...select.options].some((option) => option.value === wanted);
  select.value = offered ? wanted : select.options.length > 0 ? select.options[0].value : '';
  return offered;
}

const CONTROLS = 'input, select, textarea, button, fieldset';

// Says whether a field holds what the form's check asks of it, and why not: the browser's own
// reason (the text of its bubble, which a screen reader does not hear) is the field's description
// while it holds, read with the field as the focus comes to it.
function sayValidity(control) {
  if (!control.willValidate) return;
  const valid = control.validity.valid;
  if (!valid || control.hasAttribute('aria-invalid')) control.setAttribute('aria-invalid', String(!valid));
  const reasonId = `${ensureId(control)}-reason`;
  let reason = doc().getElementById(reasonId);
  const others = (control.getAttribute('aria-describedby') || '').split(' ').filter((id) => id && id !== reasonId);
  if (valid) {
    if (reason) reason.remove();
    if (others.length) control.setAttribute('aria-describedby', others.join(' '));
    else control.removeAttribute('aria-describedby');
    return;
  }
  if (!reason) {
    reason = el('p', 'list-reason');
    reason.id = reasonId;
    reason.hidden = true;
    control.after(reason);
  }
  reason.textContent = control.validationMessage;
  control.setAttribute('aria-describedby', [reasonId, ...others].join(' '));
}

// Fields a person types into (a date or time field is WebKitGTK's own row of spin buttons, no text).
const TYPED = 'textarea, input:not([type]), input[type="text"], input[type="search"], input[type="email"], '
  + 'input[type="url"], input[type="tel"], input[type="password"], input[type="number"]';

// Puts a focused field in again where it stands, with its label (which names it only so), and
// gives it the focus back: to assistive technology a new object, taking the focus; to the dialog's
// code the same element.
let puttingIn = false;
function putInAgain(control) {
  const moved = control.parentElement.classList.contains('list-field') ? control.parentElement : control;
  puttingIn = true;
  try {
    control.blur();
    moved.parentNode.insertBefore(moved, moved.nextSibling);
    control.focus();
  } finally {
    puttingIn = false;
  }
}

// Orca 43 follows no live region, nor a description changed in place (WebKitGTK 2.50 tells of
// none), and says nothing of a field that takes the focus back while its caret is still in it. A
// field put in again is another object to it: given the focus in the handling of the key, with a
// change of the page after that, it is told of the focus before the caret (measured), and says the
// field with its reason; not in a session's first New task dialog, where WebKitGTK tells of the
// caret first (measured too, cause unknown). The element stays the same for the dialog's code.
function sayAgain(control) {
  if (!control.isConnected) return;
  putInAgain(control);
  const change = el('span', '', ' ');
  doc().body.append(change);
  change.remove();
}

// Orca 43 (its script for WebKitGTK) takes no notice of the focus coming to the object where it
// last followed the caret, nor of a caret moved by Tab: a text field left by Tab and come back to
// by Tab or Shift+Tab left it on the control before, a button, whose letters are its navigation
// keys ("No landmark found"), and nothing typed reached the field. So a text field that had the
// focus before is put in again as the focus comes back to it, and Orca follows the focus to the
// new object. (Put in again as it is left, the control Orca is still on would be gone when Orca
// takes up the next focus, and it would say the whole dialog again with it.) Not when a pointer
// gives the focus: Orca follows the caret the click places, and the click needs its field where
// it pressed.
function renewFieldsComingBack(element) {
  const met = new WeakSet();
  let pointed = false;
  element.addEventListener('pointerdown', () => { pointed = true; }, true);
  element.addEventListener('keydown', () => { pointed = false; }, true);
  element.addEventListener('focusin', (event) => {
    const field = event.target;
    if (puttingIn || !field.matches(TYPED)) return;
    if (!met.has(field) || pointed) {
      met.add(field);
      return;
    }
    putInAgain(field);
  });
}

// Disables every control of a dialog while one of its tasks runs, the controls
// the task builds on the way included: `run` drops what is asked of it while
// busy, so a live control would take a change that is never made and go on
// showing it. Observed additions are held before any input can reach them, as
// the observer is told before the page takes its next event. At the end each
// control gets back its own state, and the focus, which a disabled control
// loses, goes back to the control that had it when nothing else took it since.
function holdControls(element) {
  const states = new Map();
  const holdWithin = (node) => {
    if (node.nodeType !== 1) return;
    const found = node.matches(CONTROLS) ? [node] : [];
    for (const control of [...found, ...node.querySelectorAll(CONTROLS)]) {
      if (states.has(control)) continue;
      states.set(control, control.disabled);
      control.disabled = true;
    }
  };
  const holdAdded = (records) => {
    for (const record of records) for (const node of record.addedNodes) holdWithin(node);
  };
  const focused = doc().activeElement;
  const observer = new (doc().defaultView.MutationObserver)(holdAdded);
  observer.observe(element, { childList: true, subtree: true });
  holdWithin(element);
  return {
    release() {
      holdAdded(observer.takeRecords());
      observer.disconnect();
      for (const [control, disabled] of states) control.disabled = disabled;
      const now = doc().activeElement;
      const lost = !now || now === doc().body || now === element;
      if (lost && focused && focused !== element && element.contains(focused) && element.isConnected
        && !focused.disabled) {
        focused.focus();
      }
    },
  };
}

// The open questions each dialog asked, so that closing the dialog closes them.
const questions = new WeakMap();
function questionsOf(dialog) {
  if (!questions.has(dialog)) questions.set(dialog, new Set());
  return questions.get(dialog);
}
const STOPPED_KEYS = ['keydown', 'keyup', 'keypress'];

// A modal dialog makes the rest of the page inert, the window caption's row
// with it: the dialog and its backdrop start below that row, where the caption
// still moves, maximises and closes the window.
export function belowCaption(dialog) {
  dialog.setAttribute('data-twk-below-caption', '');
  return dialog;
}

// Confirmation questions -----------------------------------------------------------

export function confirmAction(question, detail, accept = 'Delete', owner = null) {
  if (owner && !owner.hasAccount()) return Promise.resolve(false);
  const number = nextNumber();
  const element = el('dialog', 'list-dialog list-confirm');
  belowCaption(element);
  const heading = el('h2', '', question);
  heading.id = `list-confirm-${number}`;
  element.setAttribute('aria-labelledby', heading.id);
  const cancel = button('Cancel');
  const accepting = button(accept || 'Delete', 'list-danger');
  const actions = el('div', 'list-dialog-actions');
  actions.append(cancel, accepting);
  element.append(heading);
  // A question that says all in its heading (the workspace's own) has no detail line.
  if (detail != null && detail !== '') {
    const said = el('p');
    said.id = `list-confirm-${number}-detail`;
    element.setAttribute('aria-describedby', said.id);
    said.append(typeof detail === 'object' && 'nodeType' in detail ? detail : text(detail));
    element.append(said);
  }
  element.append(actions);

  return new Promise((resolve) => {
    let done = false;
    const finish = (answer) => {
      if (done) return;
      done = true;
      if (owner) questionsOf(owner).delete(dismiss);
      if (element.open) element.close();
      element.remove();
      resolve(answer);
    };
    const dismiss = () => finish(false);
    if (owner) questionsOf(owner).add(dismiss);

    for (const kind of STOPPED_KEYS) element.addEventListener(kind, (event) => event.stopPropagation());
    element.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      finish(false);
    });
    element.addEventListener('cancel', (event) => {
      event.preventDefault();
      finish(false);
    });
    element.addEventListener('close', () => finish(false));
    cancel.addEventListener('click', () => finish(false));
    accepting.addEventListener('click', () => finish(owner ? owner.hasAccount() : true));

    doc().body.append(element);
    element.showModal();
    cancel.focus();
  });
}

// The dialog frame ------------------------------------------------------------------

export function createDialog(title, hint = '', store = null, options = {}) {
  const number = nextNumber();
  const element = el('dialog', 'list-dialog');
  belowCaption(element);
  if (options.className) element.classList.add(...String(options.className).split(/\s+/).filter(Boolean));
  const headingId = `list-dialog-${number}`;
  element.setAttribute('aria-labelledby', headingId);

  const header = el('div', 'list-dialog-header');
  const heading = el('h2', '', title);
  heading.id = headingId;
  const closeButton = button('Close', 'list-dialog-close');
  header.append(heading, closeButton);

  const form = el('form', 'list-dialog-form');
  form.noValidate = true;
  // A form between the dialog and the focused field keeps Orca from saying the dialog's name as
  // the focus enters it; to assistive technology this one is no form.
  form.setAttribute('role', 'none');
  const body = el('div', 'list-dialog-body');
  if (hint) {
    const said = el('p', 'list-hint', hint);
    said.id = `${headingId}-hint`;
    element.setAttribute('aria-describedby', said.id);
    body.append(said);
  }
  const message = el('div', 'list-dialog-message');
  message.setAttribute('role', 'alert');
  message.setAttribute('aria-live', 'polite');
  message.hidden = true;
  const actions = el('div', 'list-dialog-actions');
  const cancelButton = button('Cancel');
  actions.append(cancelButton);
  form.append(body, message, actions);
  element.append(header, form);

  const accountText = () => {
    const user = store && store.state ? store.state.user : null;
    return user && user.id != null ? String(user.id) : '';
  };
  const noted = accountText() === '' ? null : accountText();
  const accountChanged = () => noted !== null && accountText() !== noted;

  let resolveResult;
  let finished = false;
  let asking = false;
  let submitTask = null;
  let unsubscribe = null;
  // Whether a save was refused for the fields' entries; from then on each field says whether it is valid.
  let checked = false;

  const dialog = {
    element,
    form,
    body,
    actions,
    result: new Promise((resolve) => { resolveResult = resolve; }),
    dirty: false,
    busy: false,
    value: null,
    hasAccount: () => !finished && !accountChanged(),
    confirm: (question, detail, accept = 'Delete') => confirmAction(question, detail, accept, dialog),
    // Says `message` without showing it (the change it tells of shows by itself).
    say(message) {
      announce(doc(), message);
    },
    // Gives the focus to the dialog's first control, its close button: for when the dialog's work
    // took away the focused control and nothing stands in its place.
    focusFirst() {
      closeButton.focus();
    },
    notice(noticeText, error = false) {
      const shown = text(noticeText);
      message.textContent = shown;
      message.hidden = shown === '';
      message.classList.toggle('is-error', Boolean(error) && shown !== '');
    },
    close(value = null) {
      dialog.value = value;
      dialog.dirty = false;
      finish();
    },
    // Resolves with whether the task ran: one asked for while another runs, or once the
    // dialog is closing, is dropped, and a control whose change asked for it puts its value back.
    async run(task) {
      if (dialog.busy || finished || !element.isConnected) return false;
      if (accountChanged()) {
        dialog.close({ accountChanged: true });
        return false;
      }
      dialog.busy = true;
      dialog.notice('');
      element.setAttribute('aria-busy', 'true');
      const held = holdControls(element);
      try {
        await task(dialog);
      } catch (failure) {
        if (!finished) dialog.notice(errorText(failure), true);
      } finally {
        held.release();
        element.removeAttribute('aria-busy');
        dialog.busy = false;
      }
      return true;
    },
    action(label, task, className = '') {
      const node = button(label, className);
      node.addEventListener('click', () => dialog.run(task));
      actions.append(node);
      return node;
    },
    submit(label, task) {
      const node = button(label, 'list-primary', 'submit');
      submitTask = task;
      actions.append(node);
      return node;
    },
  };

  function finish() {
    if (finished) return;
    finished = true;
    if (unsubscribe) unsubscribe();
    unsubscribe = null;
    for (const dismiss of [...questionsOf(dialog)]) dismiss();
    if (element.open) element.close();
    element.remove();
    resolveResult(dialog.value);
  }

  async function requestClose() {
    if (dialog.busy || finished || asking) return;
    if (!dialog.dirty) {
      dialog.close(null);
      return;
    }
    asking = true;
    try {
      const discard = await dialog.confirm(
        'Discard unsaved changes?',
        'Your unsaved changes in this window will be lost.',
        'Discard changes',
      );
      if (discard) dialog.close(null);
    } finally {
      asking = false;
    }
  }

  form.addEventListener('input', () => { dialog.dirty = true; });
  form.addEventListener('change', () => { dialog.dirty = true; });
  for (const kind of ['input', 'change']) form.addEventListener(kind, (event) => { if (checked) sayValidity(event.target); });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (dialog.busy || finished || !submitTask) return;
    if (!form.checkValidity()) {
      checked = true;
      for (const control of form.elements) sayValidity(control);
      const first = [...form.elements].find((control) => control.willValidate && !control.validity.valid);
      if (first) sayAgain(first);
      form.reportValidity();
      return;
    }
    dialog.run(submitTask);
  });
  renewFieldsComingBack(element);
  closeButton.addEventListener('click', requestClose);
  cancelButton.addEventListener('click', requestClose);
  // Keys typed in a dialog belong to it: the workspace's shortcuts must not act.
  for (const kind of STOPPED_KEYS) element.addEventListener(kind, (event) => event.stopPropagation());
  element.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    requestClose();
  });
  element.addEventListener('cancel', (event) => {
    event.preventDefault();
    requestClose();
  });
  // Closed by the browser itself: end as if closed without a result.
  element.addEventListener('close', () => finish());

  if (store && noted !== null && typeof store.subscribe === 'function') {
    unsubscribe = store.subscribe(() => {
      if (!finished && accountChanged()) dialog.close({ accountChanged: true });
    });
  }

  const over = doc().querySelector('dialog[open]');
  // What a dialog's work changes away from the focus is said in the dialog (announce.js).
  prepare(element);
  doc().body.append(element);
  element.showModal();
  if (over) doc().defaultView.setTimeout(() => settleChoices(element), 0);
  return dialog;
}

// WebKitGTK (2.50) takes a dialog opened over another one for the modal one only a moment later,
// in a task of its own, and gives a select that it met in that moment no options in the
// accessibility tree, for good (the Sharing dialog opened from the task editor offered an Access
// choice without choices). A select put in again after that moment is met afresh.
function settleChoices(element) {
  if (!element.isConnected) return;
  const focused = doc().activeElement;
  for (const select of element.querySelectorAll('select')) {
    select.parentNode.insertBefore(select, select.nextSibling);
    if (select === focused) select.focus();
  }
}

