// A task's files: the list with its storage figures, download, removal and
// adding a file. The files themselves only pass through the desktop side.

import {
  button, createDialog, editable, el, errorText, firstPage, hasId, isRecord, isolated, offers, pageError, phrase,
  platformOf, present, recordPath, refreshAfter, serviceText, text,
} from './frame.js';

// A storage figure: the service's own wording when it sends one, else the
// plain number.
function figure(usage, name) {
  const label = usage[`${name}_label`];
  if (typeof label === 'string' && label !== '') return label;
  const value = usage[name];
  return (typeof value === 'number' && Number.isFinite(value)) || (typeof value === 'string' && value !== '')
    ? String(value)
    : '0';
}

function sizeText(attachment) {
  if (present(attachment.size_label)) return text(attachment.size_label);
  return `${present(attachment.size_bytes) ? text(attachment.size_bytes) : 0} bytes`;
}

export function showAttachments(store, todo = null) {
  if (!hasId(todo)) return Promise.reject(pageError('Save the task before adding attachments.'));
  const mayChange = editable(todo);
  const dialog = createDialog('Attachments', text(todo.title), store);
  if (dialog.body.firstElementChild) dialog.body.firstElementChild.dir = 'auto';
  const usage = el('p', 'list-hint');
  const list = el('div', 'list-dialog-rows');
  dialog.body.append(usage, list);

  function attachmentRow(attachment) {
    const row = el('div', 'list-dialog-row');
    const detail = el('div', 'list-row-detail');
    detail.append(serviceText('strong', '', attachment.name), serviceText('p', 'list-hint', sizeText(attachment)));
    const download = button('Download', 'list-small');
    download.addEventListener('click', () => dialog.run(async () => {
      if (!offers(store, 'downloadAttachment')) throw pageError('Attachment downloads require the desktop app.');
      const saved = await platformOf(store).downloadAttachment(attachment);
      if (present(saved)) dialog.notice('Attachment saved.');
    }));
    row.append(detail, download);
    if (mayChange) {
      const remove = button('Remove attachment', 'list-danger list-small');
      remove.addEventListener('click', () => dialog.run(async () => {
        const asked = await dialog.confirm(
          'Remove attachment?',
          phrase('Remove “', isolated(attachment.name), '” from this task? This cannot be undone.'),
          'Remove attachment',
        );
        if (!asked) return;
        await store.request('DELETE', recordPath('attachments', attachment.id));
        row.remove();
        await refreshAfter(store, dialog);
        await load();
      }));
      row.append(remove);
    }
    return row;
  }

  async function load() {
    const files = firstPage(await store.request('GET', `${recordPath('todos', todo.id)}attachments/`));
    if (files.length === 0) list.replaceChildren(el('p', 'list-hint', 'No attachments yet.'));
    else list.replaceChildren(...files.map(attachmentRow));
    if (!mayChange) return;
    try {
      const figures = await store.request('GET', `attachments/storage/?todo=${encodeURIComponent(String(todo.id))}`);
      const known = isRecord(figures) ? figures : {};
      usage.replaceChildren(phrase(
        isolated(figure(known, 'used')), ' used of ', isolated(figure(known, 'quota')), '. ',
        isolated(figure(known, 'free')), ' available.',
      ));
    } catch (failure) {
      usage.textContent = `Storage information unavailable: ${errorText(failure)}`;
    }
  }

  if (mayChange) {
    dialog.action('Add attachment', async () => {
      if (!offers(store, 'uploadAttachment')) throw pageError('Adding attachments requires the desktop app.');
      const added = await platformOf(store).uploadAttachment(todo.id);
      if (added === null || added === undefined) return;
      await refreshAfter(store, dialog);
      await load();
      dialog.notice('Attachment added.');
    }, 'list-primary');
  }
  dialog.action('Reload attachments', load);
  dialog.run(load);
  return dialog.result;
}
