// Polite announcements: what changed away from the focus (the connection lost and back, the
// number of tasks a search shows, a task created, a person's access removed) is said once,
// without moving the person's place.
//
// A live region must be in the page before its text changes, or assistive technology may not
// follow it; and a modal dialog leaves everything outside it inert, a live region too. So each
// host keeps one region of its own, made the first time it speaks or beforehand by `prepare`:
// the document's body, and every modal dialog while it is open.
//
// WebKitGTK sends no event when the text of an element changes in place, but does when an
// element comes into the region: each message is a new element.

const REGION = 'polite-announcer';

function regionIn(host) {
  for (const child of host.children) if (child.classList.contains(REGION)) return child;
  const doc = host.ownerDocument;
  const region = doc.createElement('div');
  region.className = `${REGION} sr-only`;
  region.setAttribute('role', 'status');
  region.setAttribute('aria-live', 'polite');
  region.setAttribute('aria-atomic', 'true');
  host.append(region);
  return region;
}

// The open modal dialog that holds the rest of the page inert, if any: the last one opened (a
// dialog is put at the end of the body as it opens).
export function topDialog(doc) {
  const open = doc.querySelectorAll('dialog[open]');
  return open.length ? open[open.length - 1] : null;
}

// Makes the region of `host` (a dialog, or the body) ahead of the first message.
export function prepare(host) {
  if (host) regionIn(host);
}

export function announce(doc, message) {
  if (!doc || !doc.body || !message) return;
  const region = regionIn(topDialog(doc) || doc.body);
  const line = doc.createElement('p');
  line.textContent = message;
  region.replaceChildren(line);
}
