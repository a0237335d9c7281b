// Stand-ins for the six dialogs that the workspace opens. Each call is
// recorded; the promise it returns is the one `nextResult` holds for that
// dialog (resolved at once unless a test set one).
export const dialogCalls = [];
export const nextResult = {};

function standIn(name) {
  return (...args) => {
    dialogCalls.push({ name, args });
    const result = nextResult[name];
    delete nextResult[name];
    return result === undefined ? Promise.resolve(null) : result;
  };
}

export const showTodoEditor = standIn('showTodoEditor');
export const showCategoryEditor = standIn('showCategoryEditor');
export const showSharing = standIn('showSharing');
export const showSettings = standIn('showSettings');
export const showInvitations = standIn('showInvitations');
export const showAttachments = standIn('showAttachments');

// The workspace asks its own questions through the real confirmation.
export { confirmAction } from '../../../frontend/dialogs/frame.js';

export function resetDialogs() {
  dialogCalls.length = 0;
  for (const key of Object.keys(nextResult)) delete nextResult[key];
}
