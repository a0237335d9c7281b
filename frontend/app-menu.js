// The application menu in the header row. The workspace mounts a fresh one on
// every full render; the shortcut texts are shown here only, the keys
// themselves are handled by the workspace's keyboard listener.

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

  const buttons = commands.map((command) => {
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
    list.append(button);
    return button;
  });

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

  return () => {
    doc.removeEventListener('pointerdown', onPointer, true);
    menu.remove();
  };
}
