// The application menu in the header row. The workspace mounts it once, in the
// header row that it keeps across frames, and asks it to follow its state after
// every redraw (the clean-up's `refresh`); the shortcut texts are shown here only,
// the keys themselves are handled by the workspace's keyboard listener.

export const commands = Object.freeze([
  { id: 'new-todo', label: 'New task', shortcut: 'N' },
  { id: 'new-category', label: 'New group', shortcut: 'Shift+N' },
  { id: 'search', label: 'Search tasks', shortcut: 'Ctrl+K' },
  { id: 'refresh', label: 'Refresh', shortcut: 'Ctrl+R' },
  { id: 'invitations', label: 'Invitations', shortcut: '' },
  { id: 'settings', label: 'Settings', shortcut: 'Ctrl+,' },
  { id: 'shortcuts', label: 'Keyboard shortcuts', shortcut: '?' },
  { id: 'about', label: 'About Corvane', shortcut: '' },
  { id: 'sign-out', label: 'Sign out', shortcut: '' },
].map((command) => Object.freeze(command)));

// The shortcut as assistive technology names keys; the workspace takes Command for Ctrl as well.
function keyShortcuts(shown) {
  if (!shown.startsWith('Ctrl+')) return shown;
  const key = shown.slice('Ctrl+'.length);
  return `Control+${key} Meta+${key}`;
}

export function mountMenu(doc, host, run, enabled = () => true) {
  const menu = doc.createElement('details');
  menu.className = 'app-menu';
  const summary = doc.createElement('summary');
  summary.textContent = 'Menu';
  summary.setAttribute('aria-label', 'Corvane menu');
  // WebKitGTK gives a summary no role and no expanded state of its own.
  summary.setAttribute('role', 'button');
  summary.setAttribute('aria-expanded', 'false');
  const list = doc.createElement('div');
  list.className = 'menu-items';

  const makeButton = (command) => {
    const button = doc.createElement('button');
    button.type = 'button';
    button.setAttribute('data-command', command.id);
    const label = doc.createElement('span');
    label.textContent = command.label;
    button.append(label);
    if (command.shortcut) {
      // Shown, but named to assistive technology as the button's shortcut, not read as its name.
      const key = doc.createElement('kbd');
      key.textContent = command.shortcut;
      key.setAttribute('aria-hidden', 'true');
      button.append(key);
      button.setAttribute('aria-keyshortcuts', keyShortcuts(command.shortcut));
    }
    return button;
  };
  let buttons = commands.map(makeButton);
  list.append(...buttons);

  // The rules read the workspace's state at the moment the menu opens, so a
  // menu that stayed mounted while the state changed is never stale.
  const updateEnabled = () => {
    for (const button of buttons) button.disabled = !enabled(button.getAttribute('data-command'));
  };
  updateEnabled();
  summary.addEventListener('click', () => {
    if (!menu.open) updateEnabled();
  });
  menu.addEventListener('toggle', () => {
    summary.setAttribute('aria-expanded', String(menu.open));
    if (menu.open) updateEnabled();
  });

  list.addEventListener('click', (event) => {
    const button = event.target && event.target.closest ? event.target.closest('button[data-command]') : null;
    if (!button || button.disabled || !list.contains(button)) return;
    menu.open = false;
    run(button.getAttribute('data-command'));
  });

  menu.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !menu.open) return;
    event.preventDefault();
    menu.open = false;
    summary.focus();
  });

  // Captured, so that a press on a control that stops its own events still
  // closes the menu.
  const onPointer = (event) => {
    if (menu.open && !menu.contains(event.target)) menu.open = false;
  };
  doc.addEventListener('pointerdown', onPointer, true);

  menu.append(summary, list);
  host.append(menu);

  // The workspace's state changed: a closed menu takes the new states of its items in place. An
  // open one whose items change is drawn anew, open, so that assistive technology meets items
  // with their new states, and the focus stays on the same item, or the nearest one that can
  // take it (the next, else the one before, else the menu's button).
  const refresh = () => {
    const wanted = buttons.map((button) => !enabled(button.getAttribute('data-command')));
    if (wanted.every((disabled, i) => buttons[i].disabled === disabled)) return;
    if (!menu.open) {
      updateEnabled();
      return;
    }
    const at = buttons.indexOf(doc.activeElement);
    buttons = commands.map(makeButton);
    list.replaceChildren(...buttons);
    updateEnabled();
    if (at < 0) return;
    const order = [...buttons.slice(at), ...buttons.slice(0, at).reverse()];
    const target = order.find((button) => !button.disabled) || summary;
    target.focus({ preventScroll: true });
  };

  const cleanup = () => {
    doc.removeEventListener('pointerdown', onPointer, true);
    menu.remove();
  };
  cleanup.refresh = refresh;
  return cleanup;
}
