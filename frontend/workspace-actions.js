// What the workspace does: the actions of the frame's controls, the application menu and the
// keyboard (run), the store changes made through perform, going to a date, choosing a view,
// and the small dialogs the workspace opens itself.

import { dateKey, parseDate, addDays, canEdit, canDelete, messageOf, text } from './model.js';
import {
  confirmAction, showTodoEditor, showCategoryEditor, showSharing, showSettings, showInvitations, showAttachments,
} from './views.js';
import { belowCaption } from './dialogs/frame.js';
import { idText, isView } from './workspace-markup.js';
import { announce } from './announce.js';

const VIEW_KEY = 'list.view';

export function readStoredView(win) {
  try {
    const value = win.localStorage.getItem(VIEW_KEY);
    return isView(value) ? value : 'list';
  } catch {
    return 'list';
  }
}

// ---------------------------------------------------------------------------
// The small dialogs that the workspace opens itself

const SHORTCUTS = [
  ['New task', 'N'], ['New group', 'Shift+N'], ['Search', 'Ctrl/⌘ K or /'], ['Refresh', 'Ctrl/⌘ R'],
  ['Settings', 'Ctrl/⌘ ,'], ['Switch views', 'Alt+1 to Alt+5'], ['Today', 'T'],
];

// Made and added to the page, but shown by the caller; `closed` is called once it closed. (A form
// between a dialog and its first control keeps Orca from saying the dialog's name as the focus
// enters it: the close button's form is no form to assistive technology.)
function smallDialog(doc, label, body, closed) {
  const dialog = doc.createElement('dialog');
  dialog.className = 'shortcut-dialog';
  belowCaption(dialog);
  dialog.setAttribute('aria-label', label);
  dialog.innerHTML = '<form method="dialog" role="none"><button type="submit" value="close" aria-label="Close">×</button></form>';
  dialog.insertAdjacentHTML('beforeend', body);
  dialog.addEventListener('close', () => {
    dialog.remove();
    closed();
  });
  doc.body.append(dialog);
  return dialog;
}

// The About box's description is what it says: its paragraphs and its facts outside the folded
// build details. Each is named on its own: WebKitGTK reads only the first block of one element
// named as a description.
function describeAbout(dialog, body) {
  const said = [...body.children].filter((child) => child.matches('p, dl'));
  if (said.length === 0) said.push(body);
  dialog.setAttribute('aria-describedby', said.map((part, i) => {
    if (!part.id) part.id = `about-said-${i + 1}`;
    return part.id;
  }).join(' '));
}

// A box the person ticks shows its new state at once, and WebKitGTK tells assistive technology
// of it with its next update; Orca (43) says it once it has worked through what came before, and
// says nothing of a box gone by then. Drawn busy at once, the change disabled every drawn box
// first (as many events, told in the same moment, which Orca took up partly before the new state,
// with the page busy answering its questions), and its redraw took the ticked box away before Orca
// got to it: "checked" was heard in 7 of 8 tries at 400 tasks. The change therefore waits this
// long (ms), busy, before anything else is drawn: the new state is told, and taken up, alone.
export const TICK_PAUSE = 300;

// `ws` is the controller's state (see boot in main.js); `ws.render` draws the frame.
export function createActions(ws) {
  const { win, doc, root, store } = ws;
  const state = () => store.state;
  const { findTodo, activeCategory, writable, todayKey } = ws;

  // Renders unless the store's change notice already did.
  function afterStoreChange(change) {
    const before = ws.frames();
    change();
    if (ws.frames() === before) ws.render();
  }

  function setFilter(patch) {
    ws.sidebarOpen = false;
    afterStoreChange(() => store.setFilter(patch));
  }

  function closeTools() {
    const tools = root.querySelector('details.view-tools');
    if (tools) tools.open = false;
  }

  // The task a control in the workspace stands for, as text, or null.
  function taskOf(element) {
    if (!element || element === doc.body || !root.contains(element)) return null;
    const holder = element.closest('[data-todo-id]');
    if (holder) return holder.getAttribute('data-todo-id');
    return element.hasAttribute('data-action') && element.hasAttribute('data-id') && findTodo(element.getAttribute('data-id'))
      ? element.getAttribute('data-id') : null;
  }

  // Choosing a view leaves the person where they were: on the toolbar control they used, or on
  // the same task in the new view, else on the new view's heading; never on the page's body,
  // where a screen reader says nothing and the next Tab starts from the top. A view chosen with
  // its key from the search panel, which the choice closes, is where they are now: its heading
  // says which (the panel's button would say only itself); chosen with its key from another
  // view's button, the new view's button is (the old one would say only that it is no longer
  // pressed, after all that the new view brought; see chooseFromButton).
  function placeFocus(task) {
    const active = doc.activeElement;
    const heading = () => root.querySelector('.view-content .view-heading');
    // (A focus in the view left, which leaves the document soon, is to be placed.)
    if (active && active !== doc.body && root.contains(active) && active.isConnected && !active.disabled
      && !active.closest('[inert]')) {
      const panel = active.closest('details:not([open])');
      if (!panel) return;
      const summary = panel.querySelector(':scope > summary');
      const target = panel.matches('details.view-tools') ? heading() : summary;
      if (target && target !== active) target.focus({ preventScroll: true });
      return;
    }
    const target = (task !== null && ws.taskControl(task)) || heading();
    if (target) target.focus();
  }

  // A view chosen with its key on a view's button: the chosen view's button takes the focus
  // before the view comes in. Given the focus as the view is drawn, it was told after the new
  // view's elements, which Orca then worked through first (seconds at 5,000 tasks); given it in
  // the same moment as its new state, it is said with the state it had (Orca takes the state
  // WebKitGTK told last, which it tells with the next frame). So the buttons show the choice at
  // once, the chosen one takes the focus two frames later, and the view is drawn two frames after
  // that.
  function chooseFromButton(value) {
    const draw = ws.holdDraw();
    for (const button of root.querySelectorAll('.view-tabs [data-view]')) {
      button.setAttribute('aria-pressed', String(button.getAttribute('data-view') === value));
    }
    afterStoreChange(() => store.setFilter({ view: value, date: ws.selectedDate }));
    ws.afterFrames(2, () => {
      const now = doc.activeElement;
      const tab = root.querySelector(`.view-tabs [data-view="${value}"]`);
      if (tab && now && now !== tab && now.closest('.view-tabs') && root.contains(now)) tab.focus({ preventScroll: true });
      ws.afterFrames(2, () => {
        ws.placingFocus = true;
        try {
          draw();
        } finally {
          ws.placingFocus = false;
        }
      });
    });
  }

  function setView(value) {
    if (!isView(value)) return;
    const before = doc.activeElement;
    // A view chosen from a dialog (its settings) leaves the focus to the dialog.
    const here = !before || before === doc.body || root.contains(before);
    const task = taskOf(before);
    closeTools();
    ws.view = value;
    try {
      win.localStorage.setItem(VIEW_KEY, value);
    } catch {
      // Without local storage the choice lasts for this page only.
    }
    if (here && before && before !== doc.body && before.closest('.view-tabs')) {
      chooseFromButton(value);
      return;
    }
    ws.placingFocus = true;
    try {
      afterStoreChange(() => store.setFilter({ view: value, date: ws.selectedDate }));
    } finally {
      ws.placingFocus = false;
    }
    if (here) placeFocus(task);
  }

  function applyTheme(value) {
    ws.theme = value === 'dark' || value === 'light' ? value : 'system';
    doc.documentElement.setAttribute('data-theme', ws.theme);
  }

  function fail(failure) {
    if (ws.stopped) return;
    ws.localError = messageOf(failure);
    ws.render();
  }

  // `pause`: ms to wait, busy, before anything is drawn busy and the work starts.
  async function perform(work, pause = 0) {
    if (ws.busy) return;
    ws.busy = true;
    ws.localError = '';
    const account = () => (state().user ? idText(state().user.id) : '');
    const asked = account();
    try {
      if (pause > 0) await new Promise((resolve) => { win.setTimeout(resolve, pause); });
      // (Signed out, or another account in, meanwhile: the change was the other account's.)
      if (ws.stopped || account() !== asked) return;
      ws.render();
      await work();
    } catch (failure) {
      if (account() === asked) ws.localError = messageOf(failure);
    } finally {
      ws.busy = false;
      if (!ws.stopped) ws.render();
    }
  }

  // A change of one task that the person asked for: should it take the task from where it was
  // shown, the focus keeper hands the place of its control on to the task that took it (a
  // refresh that takes a task away leaves the person on the view's heading instead).
  function change(task, work, pause = 0) {
    if (ws.busy) return undefined;
    ws.changingTask = idText(task.id);
    return perform(work, pause).finally(() => {
      ws.changingTask = null;
    });
  }

  async function navigateDate(value) {
    const key = (value != null && value !== '' && dateKey(value)) || todayKey();
    ws.selectedDate = key;
    afterStoreChange(() => store.setFilter({ date: key, view: ws.resolvedView() }));
    if (state().offline) return;
    try {
      await store.refresh();
    } catch (failure) {
      fail(failure);
    }
  }

  // The browser gives the focus back to the control that opened a dialog only while that control
  // can take it: not when it sat in the application menu, which closed as it was chosen (About is
  // only there), nor when a redraw replaced it while the dialog was open. The focus would stay on
  // the page's body, where a screen reader says nothing. The focus keeper knows the control's place
  // (its menu's button, the control that took its place); a redraw lets it act.
  const smallDialogClosed = () => ws.render();

  // Orca takes a letter typed while the focus is not in a text field for a key of its own (the
  // next table, the next entry), and it learns of a new focus only between keys: the letters
  // typed right after the key that opens the search need a text field to have the focus at once,
  // told of without waiting for the next frame. The search field cannot be it: a field that comes
  // into view and takes the focus in the same moment has WebKitGTK tell of its caret before its
  // focus, and Orca says nothing of it, nor later while its caret stays in it. So the key puts the
  // focus into a stand-in field out of sight (outside the workspace, which a redraw would take it
  // from) named like the search field; the panel opens a frame later (told of first, its many new
  // objects would hold up the stand-in's focus), and two frames after that the search field takes
  // the focus with what was typed meanwhile. A change of the page right after that focus has
  // WebKitGTK tell of the focus before the caret more often (measured), and Orca says the field.
  let standIn = null;
  function openSearch() {
    const tools = root.querySelector('details.view-tools');
    const field = () => doc.getElementById('task-search');
    if (standIn) return undefined;
    if (!tools || tools.open) {
      if (field()) field().focus();
      return undefined;
    }
    const stand = doc.createElement('input');
    stand.type = 'search';
    stand.className = 'sr-only search-stand-in';
    stand.setAttribute('aria-label', 'Search tasks');
    stand.autocomplete = 'off';
    doc.body.append(stand);
    stand.focus({ preventScroll: true });
    stand.getBoundingClientRect();
    standIn = stand;
    const frame = (next) => (typeof win.requestAnimationFrame === 'function' ? win.requestAnimationFrame(next) : next());
    return new Promise((resolve) => {
      const settle = () => {
        if (standIn === stand) standIn = null;
        const target = field();
        if (doc.activeElement === stand && !ws.stopped && tools.open && target) {
          const typed = stand.value;
          if (typed) target.setRangeText(typed, target.selectionStart, target.selectionEnd, 'end');
          target.focus();
          const change = doc.createElement('span');
          change.textContent = ' ';
          doc.body.append(change);
          change.remove();
          if (typed) target.dispatchEvent(new win.Event('input', { bubbles: true }));
        }
        // (Left holding the focus, the panel gone meanwhile: the focus goes to the panel's button.)
        const summary = tools.querySelector(':scope > summary');
        if (doc.activeElement === stand && summary && summary.isConnected) summary.focus();
        // A screen reader may still be saying the stand-in: gone from under it, it would say
        // nothing at all of it (Orca 43 drops what it was saying of an object gone), nor, at
        // times, of the search field, whose caret WebKitGTK told first. It goes once the pause
        // for a focus to be said has passed, out of the way of Tab meanwhile.
        stand.tabIndex = -1;
        if (ws.leavePause > 0) win.setTimeout(() => stand.remove(), ws.leavePause);
        else frame(() => frame(() => stand.remove()));
        resolve();
      };
      frame(() => {
        if (standIn === stand && doc.activeElement === stand) tools.open = true;
        frame(() => frame(() => win.setTimeout(settle, 0)));
      });
    });
  }

  // Orca 43 reads a dialog's text only as the focus reaches it: each shortcut takes the focus in
  // turn (Tab reaches the one last read, Down and Up go on to the next and the one before, Home
  // and End to the first and the last), named by what it does and described by its keys.
  function showShortcuts() {
    const pairs = SHORTCUTS.map(([what, keys], i) => `<dt tabindex="${i ? -1 : 0}" aria-label="${what}"`
      + ` aria-describedby="shortcut-keys-${i}">${what}</dt><dd id="shortcut-keys-${i}">${keys}</dd>`).join('');
    const dialog = smallDialog(doc, 'Keyboard shortcuts', `<h2>Keyboard shortcuts</h2><dl>${pairs}</dl>`, smallDialogClosed);
    const items = [...dialog.querySelectorAll('dt')];
    dialog.querySelector('dl').addEventListener('keydown', (event) => {
      const at = items.indexOf(event.target);
      const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 };
      if (at < 0 || !(event.key in moves) || event.altKey || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      const next = items[Math.max(0, Math.min(items.length - 1, moves[event.key]))];
      for (const item of items) item.tabIndex = item === next ? 0 : -1;
      next.focus();
    });
    dialog.showModal();
  }

  // Shown once the facts are drawn, so that a screen reader says them as the box opens.
  function showAbout() {
    const dialog = smallDialog(doc, 'About Corvane', '<div class="about-body"><h2>Corvane</h2>'
      + '<p>Part of Tarnwick. Your tasks and groups use the same account as Corvane on your phone.</p></div>',
    smallDialogClosed);
    const body = dialog.querySelector('.about-body');
    const show = () => {
      describeAbout(dialog, body);
      dialog.showModal();
    };
    const about = win.TarnAbout;
    if (!about || typeof about.fill !== 'function') {
      show();
      return undefined;
    }
    const failed = (failure) => {
      body.textContent = messageOf(failure);
    };
    let filling;
    try {
      filling = Promise.resolve(about.fill(body)).catch(failed);
    } catch (failure) {
      failed(failure);
      filling = Promise.resolve();
    }
    return filling.then(show);
  }

  // A task made in the workspace is said to be made, and brought into sight where the view shows
  // it (a task without a date lands at the end of a long list).
  function created(task) {
    if (ws.stopped || !task || typeof task !== 'object' || task.id == null || task.deleted) return;
    announce(doc, 'Task created.');
    ws.showTask(idText(task.id));
  }

  // A task deleted in its editor, or completed there, has left its place as a tick or a Delete
  // from its row takes it: the focus goes where they leave it, before the dialog's closing gives
  // it back to the task's control (at the list's end, out of sight) or to nothing. `from` is where
  // the focus was as the editor opened.
  function edited(task, result, from) {
    if (ws.stopped || !result || typeof result !== 'object') return;
    if (result.deleted || (result.completed === true && !task.completed)) ws.handOver(idText(task.id), from);
  }

  // Signed out: said so, and a focus that the sign-out took away goes to the sign-in.
  function signedOut() {
    announce(doc, 'Signed out.');
    const active = doc.activeElement;
    if (active && active !== doc.body && active.isConnected && !active.closest('details:not([open])')) return;
    const button = root.querySelector('.welcome-card [data-action="sign-in"]')
      || root.querySelector('.sidebar [data-action="sign-in"]');
    if (button) button.focus();
  }

  function commandEnabled(command) {
    if (command === 'new-todo') return writable();
    if (command === 'new-category') return Boolean(state().user) && !state().offline;
    if (command === 'sign-out') return Boolean(state().user);
    return true;
  }

  function run(action, target) {
    const id = target ? target.getAttribute('data-id') : null;
    const task = findTodo(id);
    const online = !state().offline;
    switch (action) {
      case 'search':
        return openSearch();
      case 'shortcuts':
        return showShortcuts();
      case 'sidebar':
        ws.sidebarOpen = !ws.sidebarOpen;
        return ws.render();
      case 'all-tasks':
        return setFilter({ categoryId: null, status: 'active', showCompleted: false });
      case 'status': {
        const status = target.getAttribute('data-status');
        return setFilter({ categoryId: null, status, showCompleted: status === 'all' });
      }
      case 'filter-status': {
        const status = target.getAttribute('data-status');
        return setFilter({ status, showCompleted: status === 'all' });
      }
      case 'category': {
        // Ids that are numbers go back as numbers; a text id stays a text, which
        // would otherwise become NaN and match nothing.
        const number = Number(id);
        return setFilter({ categoryId: id !== '' && String(number) === id ? number : id });
      }
      case 'fold-group': {
        const key = idText(id);
        if (ws.collapsed.has(key)) ws.collapsed.delete(key);
        else ws.collapsed.add(key);
        return ws.render();
      }
      case 'auto-view':
        return setView('auto');
      case 'choose-day':
        setView('day');
        return navigateDate(target.getAttribute('data-date'));
      case 'previous-date':
      case 'next-date': {
        const step = ws.resolvedView() === 'week' ? 7 : 1;
        const base = parseDate(ws.selectedDate) || parseDate(todayKey());
        return navigateDate(dateKey(addDays(base, action === 'next-date' ? step : -step)));
      }
      case 'today':
        return navigateDate(todayKey());
      case 'new-todo':
        return writable() ? Promise.resolve(showTodoEditor(store)).then(created) : undefined;
      case 'new-category':
        return state().user && online ? showCategoryEditor(store) : undefined;
      case 'open-todo':
        if (!task) return undefined;
        ws.selectedTodo = idText(task.id);
        ws.render();
        const from = ws.focusPlace();
        return Promise.resolve(showTodoEditor(store, task)).then((result) => edited(task, result, from));
      case 'attachments':
        return task ? showAttachments(store, task) : undefined;
      case 'share-todo':
        return task ? showSharing(store, { kind: 'todo', todo: task }) : undefined;
      case 'share-category': {
        const group = activeCategory();
        return group ? showSharing(store, { kind: 'category', category: group }) : undefined;
      }
      case 'edit-category': {
        const group = activeCategory();
        return group ? showCategoryEditor(store, group) : undefined;
      }
      case 'settings':
        return showSettings(store);
      case 'invitations':
        return showInvitations(store);
      case 'about':
        return showAbout();
      case 'refresh':
        return perform(() => store.refresh());
      case 'sign-in':
        return perform(() => store.signIn());
      case 'sign-out': {
        // The question is asked with the focus let go: closed, the browser gives the focus back
        // to where it was asked from (the menu's button, the account button), which a screen
        // reader says before the sign-in that takes it next. Until the answer is known no redraw
        // places it either; declined, the redraw gives it back.
        let done = false;
        ws.placingFocus = true;
        if (doc.activeElement && doc.activeElement !== doc.body) doc.activeElement.blur();
        return perform(async () => {
          if (!(await confirmAction('Sign out of Corvane on this computer?', null, 'Sign out'))) return;
          await store.signOut();
          done = true;
        }).then(() => {
          ws.placingFocus = false;
          if (ws.stopped) return;
          if (done) signedOut();
          else ws.render();
        });
      }
      case 'toggle-todo':
        if (!task || !canEdit(task) || !online) return undefined;
        return change(task, () => store.toggleTodo(task), ws.tickPause);
      case 'complete-focus':
        if (!task || task.completed || !canEdit(task) || !online) return undefined;
        return change(task, () => store.toggleTodo(task));
      case 'delete-todo':
        if (!task || !canDelete(task) || !online) return undefined;
        return change(task, async () => {
          if (await confirmAction(`Delete “${text(task.title)}”? This cannot be undone.`, null, 'Delete')) await store.deleteTodo(task.id);
        });
      default:
        return undefined;
    }
  }

  // A dialog gives the focus back to the control that opened it when it closes. A control whose
  // name changed meanwhile was replaced (see morphNode in workspace-window.js), and then the
  // focus goes to the control that took its place: the same action for the same record. A task's
  // row changed meanwhile (its sharing removed) is drawn anew with its menu closed: the focus goes
  // to the button of the menu the control is in, where the browser would leave it on the body.
  function regainFocus(opener) {
    if (!opener || (doc.activeElement && doc.activeElement !== doc.body)) return;
    let target = opener.isConnected ? opener : null;
    const action = opener.getAttribute('data-action');
    if (!target && action) {
      const id = opener.getAttribute('data-id');
      target = [...root.querySelectorAll('[data-action]')]
        .find((element) => element.getAttribute('data-action') === action && element.getAttribute('data-id') === id);
    }
    const menu = target && root.contains(target) ? target.closest('details:not([open])') : null;
    if (menu) target = menu.querySelector(':scope > summary');
    // An opener still in place is the browser's to give the focus back to, as it can.
    else if (target === opener) return;
    if (target) target.focus({ preventScroll: true });
  }

  // Resolves once the action has run its course, whether it failed or not.
  function dispatch(action, target) {
    const opener = doc.activeElement;
    let result;
    try {
      result = run(action, target);
    } catch (failure) {
      fail(failure);
      return Promise.resolve();
    }
    return Promise.resolve(result).then(() => regainFocus(opener), fail);
  }

  return {
    setFilter, setView, applyTheme, fail, perform, navigateDate, commandEnabled, run, dispatch, created,
  };
}
