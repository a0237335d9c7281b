// The settings of the account (its calendar settings, kept by the List
// service) and of this window (appearance, kept by the desktop side).

import {
  button, checkField, chooseOption, createDialog, doc, el, field, hasId, isRecord, offers, pageError, platformOf,
  present, refreshAfter, requiredText, section, selectOf, serviceText,
} from './frame.js';

// The account site a person manages their account at when the settings name
// none; the desktop side and the sign-in use the same one.
const ACCOUNT_SITE = 'https://tarnwick.com';
const ACCOUNT_SITE_NAME = 'tarnwick.com';

const WEEK_STARTS = [{ value: '0', label: 'Monday' }, { value: '6', label: 'Sunday' }];
const THEMES = [{ value: 'system', label: 'System' }, { value: 'light', label: 'Light' }, { value: 'dark', label: 'Dark' }];
const VIEWS = [
  { value: 'list', label: 'List' }, { value: 'week', label: 'Week' }, { value: 'day', label: 'Day' },
  { value: 'timeline', label: 'Timeline' }, { value: 'focus', label: 'Focus' },
];
const FALLBACK_ZONES = ['UTC', 'Europe/London', 'America/Chicago'];

function timeZones() {
  try {
    const zones = typeof Intl.supportedValuesOf === 'function' ? Intl.supportedValuesOf('timeZone') : [];
    return zones.length > 0 ? zones : FALLBACK_ZONES;
  } catch {
    return FALLBACK_ZONES;
  }
}

function knownTimeZone(name) {
  if (name === '') return false;
  try {
    new Intl.DateTimeFormat('en-GB', { timeZone: name }); // eslint-disable-line no-new
    return true;
  } catch {
    return false;
  }
}

const offered = (choices, value) => choices.some((choice) => choice.value === value);

export function showSettings(store) {
  const user = isRecord(store.state && store.state.user) ? store.state.user : null;
  const dialog = createDialog('Settings', '', store, { className: 'list-settings' });

  // The account ------------------------------------------------------------------------

  const account = section('Tarnwick account');
  const manage = button('Manage account');
  manage.addEventListener('click', () => dialog.run(async () => {
    if (!offers(store, 'openExternal')) {
      throw pageError(`Open ${ACCOUNT_SITE_NAME} in your browser to manage your account.`);
    }
    const platform = platformOf(store);
    const configured = offers(store, 'getSetting') ? await platform.getSetting('accountSite') : null;
    await platform.openExternal(typeof configured === 'string' && configured.startsWith('https://')
      ? configured
      : ACCOUNT_SITE);
  }));
  account.append(
    user && present(user.email) ? serviceText('p', '', user.email) : el('p', '', 'Signed out'),
    el('p', 'list-hint', 'Manage your name, email and password in your Tarnwick account.'),
    manage,
  );

  // The calendar ------------------------------------------------------------------------

  const calendar = section('Calendar');
  // Only Monday and Sunday are offered; an account that starts its week on
  // another day keeps that day unless the person picks one of the two.
  const storedWeekStart = user && Number.isInteger(user.week_starts_on) ? user.week_starts_on : 0;
  const weekStart = selectOf(WEEK_STARTS, String(storedWeekStart));
  let weekStartChosen = false;
  weekStart.addEventListener('change', () => { weekStartChosen = true; });
  const weekends = checkField('Show weekends', user && user.show_weekend);
  const zone = requiredText(user && present(user.timezone) ? String(user.timezone) : 'UTC', 64);
  const zones = el('datalist');
  for (const name of timeZones()) {
    const option = el('option');
    option.value = name;
    zones.append(option);
  }
  const zoneField = field('Account time zone', zone, 'Used for automatic completion and deadlines, e.g. Europe/London.');
  zones.id = `${zone.id}-zones`;
  // Tied to the field once the person types: WebKit drops a suggestion list
  // open over the dialog as soon as a field that has one takes the focus.
  zone.addEventListener('input', () => zone.setAttribute('list', zones.id), { once: true });
  calendar.append(field('Week starts on', weekStart), weekends.wrapper, zoneField, zones);

  // Appearance ------------------------------------------------------------------------------

  const appearance = section('Appearance');
  const root = doc().documentElement;
  const theme = selectOf(THEMES, offered(THEMES, root.getAttribute('data-theme')) ? root.getAttribute('data-theme') : 'system');
  const view = selectOf(VIEWS, 'list');
  const notifications = checkField(
    'Enable task notifications while Corvane is open',
    false,
    'Shows reminders and automatic-completion notifications while this app is running.',
  );
  appearance.append(field('Theme', theme), field('Default view', view), notifications.wrapper);
  const writable = offers(store, 'setSetting');
  if (!writable) {
    theme.disabled = true;
    view.disabled = true;
    notifications.box.disabled = true;
    appearance.append(el('p', 'list-hint', 'Appearance preferences require the desktop app.'));
  }

  dialog.body.append(account, calendar, appearance);

  dialog.submit('Save settings', async () => {
    const timezone = zone.value.trim();
    if (!knownTimeZone(timezone)) throw pageError('Choose a valid time zone, such as Europe/London.');
    const weekStartsOn = !weekStartChosen && !offered(WEEK_STARTS, String(storedWeekStart))
      ? storedWeekStart
      : Number(weekStart.value);
    const saved = await store.request('PATCH', 'auth/me/', {
      week_starts_on: weekStartsOn,
      show_weekend: weekends.box.checked,
      timezone,
    });
    // Only a record that names its account can stand for it: an empty or id-less
    // reply taken as the account would read as a sign-in to another one.
    const answered = isRecord(saved) && hasId(saved) ? saved : null;
    if (answered) store.state.user = answered;

    if (writable) {
      const platform = platformOf(store);
      // One after another: a failed write leaves the later ones unwritten.
      await platform.setSetting('uiTheme', theme.value);
      await platform.setSetting('ui.list.view', view.value);
      await platform.setSetting('ui.list.notifications', notifications.box.checked);
      if (theme.value === 'system') root.removeAttribute('data-theme');
      else root.setAttribute('data-theme', theme.value);
      const win = doc().defaultView;
      win.dispatchEvent(new win.CustomEvent('corvane-settings-change', {
        detail: { theme: theme.value, defaultView: view.value },
      }));
    }

    dialog.dirty = false;
    await refreshAfter(store, dialog);
    dialog.close(answered || true);
  });

  dialog.action('Sign out', async () => {
    const asked = await dialog.confirm('Sign out?', 'Sign out of Corvane on this computer?', 'Sign out');
    if (!asked) return;
    await store.signOut();
    // The account guard has closed the dialog by now, unless it opened with
    // no account to guard.
    dialog.close(null);
  }, 'list-danger');

  if (offers(store, 'getSetting')) {
    dialog.run(async () => {
      const platform = platformOf(store);
      const [storedTheme, storedView, storedNotifications] = await Promise.all([
        platform.getSetting('uiTheme'),
        platform.getSetting('ui.list.view'),
        platform.getSetting('ui.list.notifications'),
      ]);
      if (offered(THEMES, storedTheme)) chooseOption(theme, storedTheme);
      if (offered(VIEWS, storedView)) chooseOption(view, storedView);
      notifications.box.checked = storedNotifications === true;
    });
  }
  return dialog.result;
}
