// Module resolution hook for the workspace tests: the workspace controller's
// dialogs module is replaced by recording stand-ins, so the tests see which
// dialog the workspace opened, for which record, without drawing it.
const STAND_IN = new URL('./fake-views.js', import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  if (specifier === './views.js' && /\/frontend\/workspace-actions\.js(\?.*)?$/.test(context.parentURL || '')) {
    return { url: STAND_IN, shortCircuit: true };
  }
  return nextResolve(specifier, context);
}
