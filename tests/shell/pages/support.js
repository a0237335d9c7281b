// Helpers of the shell test page, loaded as a static import so the import itself is tested.
export const MODULE_MARK = 'imported from the app origin';

// A settled promise as data: {ok: value} or {error: text, type: typeof the rejection}.
export function outcome(promise) {
  return Promise.resolve(promise).then(
    (value) => ({ ok: value === undefined ? null : value }),
    (error) => ({ error: typeof error === 'string' ? error : String(error), type: typeof error }),
  );
}

// Polls `check` until it gives a true value, for at most `ms` milliseconds.
export async function waitUntil(check, ms = 10000, step = 25) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('condition not met within ' + ms + ' ms');
    await new Promise((resolve) => setTimeout(resolve, step));
  }
}

export function base64(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}
