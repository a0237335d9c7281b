// Sharing a task or a group with people and through a public link, and
// answering the invitations other accounts sent.

import {
  accessWord, button, checkField, chooseOption, createDialog, doc, el, field, firstPage, hasId, input, isolated,
  isRecord, offers, owned, pageError, phrase, platformOf, present, recordPath, refreshAfter, section, selectOf,
  serviceText, text,
} from './frame.js';

const NO_TARGET = 'Choose a saved task or group to share.';
const ACCESS_CHOICES = [{ value: 'read', label: 'View only' }, { value: 'write', label: 'Can edit' }];

// A read-only address with its copy button. A person's invitation link names `whose` it is to
// assistive technology, field and button: among several people's rows, a name alone would not say.
function linkRow(dialog, store, address, label = 'Share link', whose = null) {
  const row = el('div', 'list-inline-row');
  const shown = input('text', text(address));
  shown.readOnly = true;
  shown.addEventListener('focus', () => shown.select());
  const copy = button('Copy link', 'list-small');
  if (whose !== null) {
    shown.setAttribute('aria-label', `${label} for ${whose}`);
    copy.setAttribute('aria-label', `Copy link for ${whose}`);
  }
  copy.addEventListener('click', () => dialog.run(async () => {
    await copyLink(store, text(address));
    dialog.notice('Link copied.');
  }));
  row.append(field(label, shown), copy);
  return row;
}

async function copyLink(store, address) {
  if (address === '') throw pageError('There is no link to copy.');
  if (offers(store, 'copyText')) {
    await platformOf(store).copyText(address);
    return;
  }
  const clipboard = doc().defaultView && doc().defaultView.navigator && doc().defaultView.navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== 'function') {
    throw pageError('Select the link and copy it using your keyboard.');
  }
  await clipboard.writeText(address);
}

// The record a sharing dialog is about, its kind, and how requests name it.
function sharingTarget(target) {
  const given = isRecord(target) ? target : {};
  let record = given;
  let kind;
  if (isRecord(given.todo)) {
    record = given.todo;
    kind = 'todo';
  } else if (isRecord(given.category)) {
    record = given.category;
    kind = 'category';
  } else {
    kind = given.title != null ? 'todo' : 'category';
  }
  if (present(given.kind)) kind = given.kind;
  if ((kind !== 'todo' && kind !== 'category') || !hasId(record)) return null;
  return {
    record,
    kind,
    noun: kind === 'todo' ? 'task' : 'group',
    query: `${kind}=${encodeURIComponent(String(record.id))}`,
    body: { [kind]: record.id },
  };
}

export function showSharing(store, target = null) {
  const shared = sharingTarget(target);
  if (!shared) return Promise.reject(pageError(NO_TARGET));
  const { record, noun, query, body } = shared;
  const dialog = createDialog('Sharing', text(present(record.title) ? record.title : record.name), store);
  if (dialog.body.firstElementChild) dialog.body.firstElementChild.dir = 'auto';

  if (!owned(record)) {
    const owner = present(record.owner_name) ? record.owner_name : 'the owner';
    const paragraph = el('p');
    paragraph.append(phrase(
      'Shared by ', isolated(owner), `. Your access: ${accessWord(record.access)}. Only the owner can manage sharing.`,
    ));
    dialog.body.append(paragraph);
    return dialog.result;
  }

  // People ---------------------------------------------------------------------------

  const people = section('People', 'Invited people receive access after they accept.');
  const peopleList = el('div', 'list-dialog-rows');
  const email = input('email');
  email.maxLength = 254;
  const access = selectOf(ACCESS_CHOICES, 'read');
  const inviteRow = el('div', 'list-field-grid');
  inviteRow.append(field('Email address', email), field('Access', access));
  const invite = button('Invite person', 'list-primary');
  people.append(peopleList, inviteRow, invite);

  // A control's change that the dialog could not take (it was at work; only the accessibility
  // tree can still reach a disabled choice) shows the saved value again and leaves nothing unsaved.
  const putBack = (restore, unsaved) => {
    restore();
    dialog.dirty = unsaved;
  };

  const showNoPeople = () => peopleList.replaceChildren(el('p', 'list-hint', 'No invitations or collaborators yet.'));

  function personRow(share) {
    const who = present(share.person) ? share.person : share.email;
    const named = present(share.email) ? share.email : share.person;
    const row = el('div', 'list-dialog-row');
    const detail = el('div', 'list-row-detail');
    const line = el('p');
    line.append(isolated(share.email), ' · ', isolated(present(share.status) ? share.status : 'Invited'));
    detail.append(serviceText('strong', '', who), line);

    const choice = selectOf(ACCESS_CHOICES, share.access);
    choice.setAttribute('aria-label', `Access for ${text(named)}`);
    choice.addEventListener('change', async () => {
      const unsaved = dialog.dirty;
      const ran = await dialog.run(async () => {
        const wanted = choice.value;
        try {
          await store.request('PATCH', recordPath('shares', share.id), { access: wanted });
        } catch (failure) {
          chooseOption(choice, share.access);
          throw failure;
        }
        share.access = wanted;
        dialog.dirty = false;
        await refreshAfter(store, dialog);
      });
      // A change that reached the choice while the dialog was at work was never sent.
      if (!ran) putBack(() => chooseOption(choice, share.access), unsaved);
    });

    const remove = button('Remove access', 'list-danger list-small');
    remove.classList.add('list-remove-access');
    remove.setAttribute('aria-label', `Remove access for ${text(named)}`);
    const rows = [row];
    remove.addEventListener('click', async () => {
      // The focus that leaves with the row goes to the next person's, else the one before, else
      // to the dialog's first control; and the removal is said.
      let heir = null;
      await dialog.run(async () => {
        const asked = await dialog.confirm(
          'Remove access?',
          phrase('Remove ', isolated(named), ` from this ${noun}?`),
          'Remove access',
        );
        if (!asked) return;
        await store.request('DELETE', recordPath('shares', share.id));
        const others = [...peopleList.querySelectorAll('.list-remove-access')];
        const at = others.indexOf(remove);
        heir = others[at + 1] || others[at - 1] || dialog;
        for (const node of rows) node.remove();
        if (peopleList.childElementCount === 0) showNoPeople();
        await refreshAfter(store, dialog);
      });
      if (!heir || !dialog.element.isConnected) return;
      if (heir === dialog || !heir.isConnected || heir.disabled) dialog.focusFirst();
      else heir.focus();
      dialog.say('Access removed.');
    });

    row.append(detail, choice, remove);
    if (share.status === 'waiting' && present(share.invite_url)) {
      rows.push(linkRow(dialog, store, share.invite_url, 'Invitation link', text(named)));
    }
    return rows;
  }

  async function loadPeople() {
    const shares = firstPage(await store.request('GET', `shares/?${query}`));
    if (shares.length === 0) {
      showNoPeople();
      return;
    }
    peopleList.replaceChildren(...shares.flatMap(personRow));
  }

  invite.addEventListener('click', () => {
    // Checked before the task starts: a field that the running task disables
    // is left out of the browser's checks and would always pass.
    const address = email.value.trim();
    const valid = address !== '' && email.checkValidity();
    dialog.run(() => sendInvitation(address, valid));
  });

  async function sendInvitation(address, valid) {
    if (!valid) throw pageError('Enter a valid email address.');
    await store.request('POST', 'shares/', { ...body, email: address, access: access.value });
    email.value = '';
    dialog.dirty = false;
    await loadPeople();
    dialog.notice('Invitation created.');
    await refreshAfter(store, dialog);
  }

  // Public link ---------------------------------------------------------------------------

  const publishing = section('Public link', 'Anyone with this link can view the published task or group.');
  const linkArea = el('div');
  publishing.append(linkArea);

  function showLink(link) {
    if (!link) {
      const publish = button('Publish public link', 'list-primary');
      publish.addEventListener('click', () => dialog.run(async () => {
        const asked = await dialog.confirm(
          'Publish a public link?',
          `Anyone with the link will be able to view this ${noun} and its published details.`,
          'Publish link',
        );
        if (!asked) return;
        const made = await store.request('POST', 'public-links/', { ...body });
        if (isRecord(made)) showLink(made);
        else await loadLink();
        await refreshAfter(store, dialog);
      }));
      const actions = el('div', 'list-inline-actions');
      actions.append(publish);
      linkArea.replaceChildren(el('p', 'list-hint', 'No active public link.'), actions);
      return;
    }

    const completed = checkField('Include completed tasks', link.show_completed);
    completed.box.addEventListener('change', async () => {
      const unsaved = dialog.dirty;
      const ran = await dialog.run(async () => {
        const wanted = completed.box.checked;
        try {
          await store.request('PATCH', recordPath('public-links', link.id), { show_completed: wanted });
        } catch (failure) {
          completed.box.checked = Boolean(link.show_completed);
          throw failure;
        }
        link.show_completed = wanted;
        dialog.dirty = false;
      });
      if (!ran) putBack(() => { completed.box.checked = Boolean(link.show_completed); }, unsaved);
    });

    const buttons = el('div', 'list-inline-actions');
    const replace = button('Replace link');
    replace.addEventListener('click', () => dialog.run(async () => {
      const asked = await dialog.confirm('Replace public link?', 'Existing copies of this link will stop working.',
        'Replace link');
      if (!asked) return;
      const made = await store.request('POST', `${recordPath('public-links', link.id)}rotate/`);
      if (isRecord(made)) showLink(made);
      else await loadLink();
    }));
    const stop = button('Stop publishing', 'list-danger');
    stop.addEventListener('click', () => dialog.run(async () => {
      const asked = await dialog.confirm('Stop publishing?', 'The public link will stop working.', 'Stop publishing');
      if (!asked) return;
      await store.request('DELETE', recordPath('public-links', link.id));
      showLink(null);
      await refreshAfter(store, dialog);
    }));
    buttons.append(replace, stop);
    linkArea.replaceChildren(linkRow(dialog, store, link.url, 'Public link'), completed.wrapper, buttons);
  }

  async function loadLink() {
    const links = firstPage(await store.request('GET', `public-links/?${query}`));
    showLink(links.find((link) => link.is_active !== false) || null);
  }

  const load = async () => {
    await loadPeople();
    await loadLink();
  };

  dialog.body.append(people, publishing);
  dialog.action('Reload sharing', load);
  dialog.run(load);
  return dialog.result;
}

// Invitations ------------------------------------------------------------------------------

export function showInvitations(store) {
  const dialog = createDialog(
    'Invitations',
    'Review invitations before giving a shared task or group a place in your lists.',
    store,
  );
  const list = el('div', 'list-dialog-rows');
  dialog.body.append(list);

  const showNone = () => list.replaceChildren(el('p', 'list-hint', 'No pending invitations.'));
  const leave = (row) => {
    row.remove();
    if (list.childElementCount === 0) showNone();
  };

  function invitationRow(invitation) {
    const row = el('div', 'list-dialog-row');
    const detail = el('div', 'list-row-detail');
    const from = present(invitation.from_name) ? invitation.from_name : invitation.from_email;
    const hint = el('p', 'list-hint');
    hint.append(phrase('From ', isolated(from), `. ${accessWord(invitation.access)}.`));
    detail.append(serviceText('strong', '', invitation.target_name), hint);

    const accept = button('Accept', 'list-primary');
    accept.addEventListener('click', () => dialog.run(async () => {
      await store.request('POST', `${recordPath('invitations', invitation.id)}accept/`);
      leave(row);
      await refreshAfter(store, dialog);
      dialog.notice('Invitation accepted.');
    }));
    const decline = button('Decline');
    decline.addEventListener('click', () => dialog.run(async () => {
      const asked = await dialog.confirm(
        'Decline invitation?',
        phrase('Decline the invitation to “', isolated(invitation.target_name), '”?'),
        'Decline',
      );
      if (!asked) return;
      await store.request('POST', `${recordPath('invitations', invitation.id)}decline/`);
      leave(row);
      await refreshAfter(store, dialog);
      dialog.notice('Invitation declined.');
    }));
    row.append(detail, accept, decline);
    return row;
  }

  const load = async () => {
    const invitations = firstPage(await store.request('GET', 'invitations/'));
    if (invitations.length === 0) showNone();
    else list.replaceChildren(...invitations.map(invitationRow));
  };

  dialog.action('Reload invitations', load);
  dialog.run(load);
  return dialog.result;
}
