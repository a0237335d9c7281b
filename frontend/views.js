// The workspace's modal dialogs, as the workspace imports them. They live in
// dialogs/: the shared frame, the task and group editors, sharing and
// invitations, a task's attachments, and the settings.

export {
  confirmAction, createDialog, editable, errorText, idOf, owned, refreshAfter,
} from './dialogs/frame.js';
export {
  categoryLabel, categoryOptions, parseEstimate, reminderInstant, reminderValue, showCategoryEditor, showTodoEditor,
} from './dialogs/editors.js';
export { showInvitations, showSharing } from './dialogs/sharing.js';
export { showAttachments } from './dialogs/attachments.js';
export { showSettings } from './dialogs/settings.js';
