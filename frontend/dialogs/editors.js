// The task and group editors, with the group choices, the estimate parser and
// the reminder fields they use.

import { categoryDescendants, indexGroups } from '../model.js';
import {
  button, checkField, chooseOption, createDialog, editable, el, ensureId, field, hasId, idOf, input, owned,
  pageError, requiredText, sameId, section, selectOf, text,
} from './frame.js';
import { showAttachments } from './attachments.js';
import { showSharing } from './sharing.js';

const ESTIMATE_FORMAT = 'Enter an estimate such as 30m, 1h 30m or 1:30.';
const ESTIMATE_RANGE = 'An estimate must be between 1 minute and 7 days.';
const MAX_ESTIMATE = 7 * 24 * 60;
const MAX_REMINDERS = 20;
const MAX_TITLE_SUGGESTIONS = 250;
const DEFAULT_GROUP_COLOUR = '#14b8a6';
// A date field takes any year from 1 to 275760, and one Up in its empty year gives year 1: no task
// is due then. The form's own check refuses a due date outside these, as it refuses one the field
// holds only in part, with its reason.
const EARLIEST_DUE = '1900-01-01';
const LATEST_DUE = '9999-12-31';

// Groups -------------------------------------------------------------------------

function labelFromIndex(index, group) {
  const names = [];
  const met = new Set();
  let current = group;
  while (current) {
    const key = current.id == null ? null : String(current.id);
    if (key !== null) {
      if (met.has(key)) break;
      met.add(key);
    }
    names.unshift(text(current.name) === '' ? 'Untitled group' : text(current.name));
    if (current.parent == null) break;
    current = index.get(String(current.parent));
  }
  return names.join(' / ');
}

// The path of a group from the top, given the group or its id.
export function categoryLabel(category, categories) {
  const index = indexGroups(categories);
  const group = category !== null && typeof category === 'object' ? category : index.get(text(category));
  return group ? labelFromIndex(index, group) : '';
}

export function categoryOptions(categories, accept = () => true, currentId = null, empty = 'No group') {
  const index = indexGroups(categories);
  const chosen = new Map();
  for (const group of index.values()) {
    if (accept(group) || sameId(group.id, currentId)) chosen.set(String(group.id), group);
  }
  const options = [...chosen.values()]
    .map((group) => ({ value: String(group.id), label: labelFromIndex(index, group) }))
    .sort((a, b) => a.label.localeCompare(b.label));
  if (currentId != null && currentId !== '' && !index.has(String(currentId))) {
    options.push({ value: String(currentId), label: 'Current group' });
  }
  return [{ value: '', label: empty }, ...options];
}

// Estimates ----------------------------------------------------------------------

const UNIT_MINUTES = [
  [['days', 'day', 'd'], 1440],
  [['hours', 'hour', 'hrs', 'hr', 'h'], 60],
  [['minutes', 'minute', 'mins', 'min', 'm'], 1],
];
const UNIT_OF = new Map(UNIT_MINUTES.flatMap(([names, minutes]) => names.map((name) => [name, minutes])));
const TERM = new RegExp(`(\\d+(?:\\.\\d+)?)\\s*(${UNIT_MINUTES.flatMap(([names]) => names).join('|')})?\\s*`, 'y');
const CLOCK = /^(\d+):([0-5]\d)$/;

// Minutes of an estimate text, null for an empty text; throws with the
// message to show for a text that is no estimate or lies out of range.
export function parseEstimate(value) {
  const source = text(value).trim().toLowerCase().replace(',', '.');
  if (source === '') return null;
  let minutes;
  const clock = CLOCK.exec(source);
  if (clock) {
    minutes = Number(clock[1]) * 60 + Number(clock[2]);
  } else {
    let sum = 0;
    TERM.lastIndex = 0;
    while (TERM.lastIndex < source.length) {
      const term = TERM.exec(source);
      if (!term) throw pageError(ESTIMATE_FORMAT);
      sum += Number(term[1]) * (term[2] ? UNIT_OF.get(term[2]) : 1);
    }
    minutes = Math.floor(sum + 0.5);
  }
  if (!Number.isSafeInteger(minutes) || minutes < 1 || minutes > MAX_ESTIMATE) throw pageError(ESTIMATE_RANGE);
  return minutes;
}

// Reminder fields ----------------------------------------------------------------

const pad = (number, width = 2) => String(number).padStart(width, '0');
const LOCAL_DATE_TIME = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/;

// The local date and time of an instant, as a date-and-time field shows it.
export function reminderValue(instant) {
  if (!(typeof instant === 'string' && instant !== '') && !(instant instanceof Date)) return '';
  const date = new Date(instant);
  if (!Number.isFinite(date.getTime())) return '';
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`
    + `T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// The UTC instant of a field's local date and time, or null when the field
// holds no valid local date and time.
export function reminderInstant(value) {
  const match = LOCAL_DATE_TIME.exec(text(value));
  if (!match) return null;
  const [year, month, day, hours, minutes] = match.slice(1, 6).map(Number);
  const seconds = match[6] === undefined ? 0 : Number(match[6]);
  const millis = match[7] === undefined ? 0 : Number(match[7].padEnd(3, '0'));
  if (hours > 23 || minutes > 59 || seconds > 59) return null;
  const date = new Date(2000, 0, 1);
  // setFullYear keeps years below 100 where they are.
  date.setFullYear(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  date.setHours(hours, minutes, seconds, millis);
  const time = date.getTime();
  return Number.isFinite(time) ? date.toISOString() : null;
}

// The task editor -------------------------------------------------------------------

// A footer button that deletes the record after the question was accepted. `remove(done)` calls
// `done` once the record is gone, before the list is read again (a few seconds of a long list):
// the dialog closes then, and the focus goes on from it.
function deleteAction(dialog, label, question, detail, remove, id) {
  dialog.action(label, async () => {
    if (!(await dialog.confirm(question, detail, 'Delete'))) return;
    const done = () => dialog.close({ deleted: true, id });
    await remove(done);
    done();
  }, 'list-danger');
}

function reminderRow(dialog, list, value) {
  const row = el('div', 'list-inline-row');
  const control = input('datetime-local', value);
  control.required = true;
  const remove = button('Remove reminder', 'list-small');
  remove.addEventListener('click', () => {
    row.remove();
    dialog.dirty = true;
  });
  row.append(field('Reminder time', control), remove);
  list.append(row);
  return control;
}

function titleSuggestions(todos, own) {
  const seen = new Set();
  for (const task of todos) {
    if (seen.size >= MAX_TITLE_SUGGESTIONS) break;
    if (!task || (own && sameId(task.id, own.id))) continue;
    const title = text(task.title);
    if (title.trim() !== '') seen.add(title);
  }
  return [...seen];
}

const estimateText = (minutes) => (minutes == null || minutes === '' ? '' : `${minutes}m`);
// A priority outside the three choices shows as Medium, the service's default.
const priorityChoice = (value) => (['1', '2', '3'].includes(text(value)) ? text(value) : '2');

export function showTodoEditor(store, todo = null) {
  const state = store.state;
  const existing = hasId(todo);
  const record = todo || {};
  const mayEdit = !existing || editable(todo);
  const title = existing ? (mayEdit ? 'Edit task' : 'Task details') : 'New task';
  const dialog = createDialog(title, '', store, { className: 'list-task-editor' });
  const todos = Array.isArray(state.todos) ? state.todos : [];
  const categories = Array.isArray(state.categories) ? state.categories : [];

  const fields = el('fieldset', 'list-fields');
  fields.disabled = !mayEdit;

  const titleInput = requiredText(text(record.title), 255);
  const suggestions = el('datalist');
  suggestions.id = `${ensureId(titleInput)}-titles`;
  // Tied to the field once the user types: WebKit drops the list open as soon as a field
  // that has one takes the focus, and the editor focuses the title when it opens. Its
  // choices are made then too, from the tasks as they were when the editor opened, so
  // opening the editor does not build a few hundred options nobody may use.
  titleInput.addEventListener('input', () => {
    for (const suggestion of titleSuggestions(todos, existing ? todo : null)) {
      const option = el('option');
      option.value = suggestion;
      suggestions.append(option);
    }
    titleInput.setAttribute('list', suggestions.id);
  }, { once: true });
  fields.append(field('Title', titleInput), suggestions);

  const notes = el('textarea');
  notes.rows = 2;
  notes.value = text(record.notes);

  const group = selectOf(categoryOptions(categories, editable, record.category, 'No group'), '');
  const startGroup = existing || record.category != null ? record.category : state.filter && state.filter.categoryId;
  chooseOption(group, startGroup);

  const priority = selectOf(
    [{ value: '1', label: 'Low' }, { value: '2', label: 'Medium' }, { value: '3', label: 'High' }],
    priorityChoice(record.priority),
  );
  const estimate = input('text', estimateText(record.estimated_minutes));
  estimate.placeholder = 'e.g. 1h 30m';

  const dueDate = input('date', text(record.due_date));
  dueDate.min = EARLIEST_DUE;
  dueDate.max = LATEST_DUE;
  const dueTime = input('time', record.due_time ? text(record.due_time).slice(0, 5) : '');

  if (!existing) {
    const previous = button('Use previous details', 'list-small');
    previous.addEventListener('click', () => {
      const typed = titleInput.value.trim().toLocaleLowerCase();
      const source = todos.find((task) => task && text(task.title).trim().toLocaleLowerCase() === typed);
      if (!source) {
        dialog.notice('Choose a previous task title first.');
        return;
      }
      notes.value = text(source.notes);
      priority.value = priorityChoice(source.priority);
      estimate.value = estimateText(source.estimated_minutes);
      if (source.category != null && [...group.options].some((option) => option.value === String(source.category))) {
        group.value = String(source.category);
      }
      dialog.dirty = true;
      dialog.notice('Previous notes, group, priority and estimate applied. Dates and reminders are unchanged.');
    });
    fields.append(previous);
  }

  const firstRow = el('div', 'list-field-grid');
  firstRow.append(field('Priority', priority), field('Estimate', estimate, 'Between 1 minute and 7 days.'));
  const secondRow = el('div', 'list-field-grid');
  secondRow.append(field('Due date', dueDate), field('Due time', dueTime, 'Leave blank for any time that day.'));
  const completed = checkField('Completed', record.completed);
  const autoComplete = checkField(
    'Mark completed after the deadline',
    record.auto_complete,
    'Uses the time zone in your account settings.',
  );

  const reminders = section('Reminders', 'Reminder times use this computer’s time zone and are saved as instants.');
  const reminderList = el('div', 'list-reminders');
  for (const reminder of Array.isArray(record.reminders) ? record.reminders : []) {
    reminderRow(dialog, reminderList, reminderValue(reminder && reminder.remind_at));
  }
  const addReminder = button('Add reminder', 'list-small');
  addReminder.addEventListener('click', () => {
    if (reminderList.children.length >= MAX_REMINDERS) {
      dialog.notice(`A task can have at most ${MAX_REMINDERS} reminders.`, true);
      return;
    }
    reminderRow(dialog, reminderList, '').focus();
    dialog.dirty = true;
  });
  reminders.append(reminderList, addReminder);

  fields.append(
    field('Notes', notes),
    field('Group', group),
    firstRow,
    secondRow,
    completed.wrapper,
    autoComplete.wrapper,
    reminders,
  );
  dialog.body.append(fields);
  if (!mayEdit) dialog.body.append(el('p', 'list-hint', 'This task was shared with you as view-only.'));

  if (existing) {
    dialog.action('Attachments', () => showAttachments(store, todo));
    if (owned(todo)) dialog.action('Sharing', () => showSharing(store, { todo, kind: 'todo' }));
  }
  if (mayEdit) {
    dialog.submit(existing ? 'Save task' : 'Create task', async () => {
      const sent = readTodoFields();
      const saved = await store.saveTodo(sent, existing ? todo.id : null);
      dialog.close(saved ?? { ...record, ...sent });
    });
  }
  if (existing && mayEdit) {
    deleteAction(dialog, 'Delete task', 'Delete task?',
      `Delete “${text(todo.title)}” and its attachments? This cannot be undone.`,
      (done) => store.deleteTodo(todo.id, done), todo.id);
  }

  // The checks run in this order so that the first thing to put right is named.
  function readTodoFields() {
    const taskTitle = titleInput.value.trim();
    if (taskTitle === '') throw pageError('Enter a title.');
    if (dueTime.value !== '' && dueDate.value === '') throw pageError('Choose a due date for this time.');
    if (autoComplete.box.checked && dueDate.value === '') {
      throw pageError('Choose a due date before enabling automatic completion.');
    }
    const instants = new Set();
    for (const control of reminderList.querySelectorAll('input')) {
      const instant = reminderInstant(control.value);
      if (instant === null) throw pageError('Choose a date and time for each reminder.');
      instants.add(instant);
    }
    const minutes = parseEstimate(estimate.value);
    return {
      title: taskTitle,
      notes: notes.value,
      category: idOf(group.value),
      priority: Number(priority.value),
      due_date: dueDate.value || null,
      due_time: dueTime.value || null,
      estimated_minutes: minutes,
      completed: completed.box.checked,
      auto_complete: autoComplete.box.checked,
      reminder_times: [...instants].sort(),
    };
  }

  titleInput.focus();
  return dialog.result;
}

// The group editor -------------------------------------------------------------------

const COLOUR = /^#[0-9a-f]{6}$/i;

export function showCategoryEditor(store, category = null) {
  const state = store.state;
  const existing = hasId(category);
  const record = category || {};
  const mine = owned(category);
  const dialog = createDialog(existing ? 'Edit group' : 'New group', '', store);
  const categories = Array.isArray(state.categories) ? state.categories : [];

  const fields = el('fieldset', 'list-fields');
  fields.disabled = !mine;

  const name = requiredText(text(record.name), 60);
  const colour = input('color', COLOUR.test(text(record.color)) ? text(record.color) : DEFAULT_GROUP_COLOUR);

  const subtree = existing ? categoryDescendants(categories, category.id) : new Set();
  const outside = (group) => !subtree.has(String(group.id));
  // A parent set elsewhere that is not an own group is kept as a choice, so
  // saving the name or colour does not silently move the group to the top.
  const keptParent = record.parent != null && !subtree.has(String(record.parent)) ? record.parent : null;
  const parent = selectOf(
    categoryOptions(categories, (group) => owned(group) && outside(group), keptParent, 'Top level'),
    record.parent,
  );

  fields.append(field('Group name', name), field('Colour', colour), field('Parent group', parent));
  dialog.body.append(fields);

  if (!mine) {
    dialog.body.append(el('p', 'list-hint', 'Only the group owner can change or delete this group.'));
  } else {
    dialog.submit(existing ? 'Save group' : 'Create group', async () => {
      const groupName = name.value.trim();
      if (groupName === '') throw pageError('Enter a group name.');
      const sent = { name: groupName, color: colour.value, parent: idOf(parent.value) };
      const saved = await store.saveCategory(sent, existing ? category.id : null);
      dialog.close(saved ?? sent);
    });
    if (existing) {
      dialog.action('Sharing', () => showSharing(store, { category, kind: 'category' }));
      deleteAction(dialog, 'Delete group', 'Delete group?',
        `Delete “${text(category.name)}”? Its subgroups move to the top level. Tasks in this group remain and become ungrouped.`,
        (done) => store.deleteCategory(category.id, done), category.id);
    }
  }

  name.focus();
  return dialog.result;
}

