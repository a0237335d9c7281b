// The page writes its day labels with the engine's own en-GB formatter, so their punctuation is
// the engine's locale data: CLDR 42 (ICU 72, Debian 12's system ICU, which Debian's Node 18 and
// WebKitGTK there use) writes "Wed, 13 Mar"; the CLDR of Node 20's bundled ICU writes
// "Wed 13 Mar". Tests state labels in the second form; `dayLabel` gives the exact text the
// engine running the test produces, so every run still asserts one exact label.
const weekdayComma = new Intl.DateTimeFormat('en-GB', { weekday: 'short', day: 'numeric', month: 'short' })
  .format(new Date(2024, 2, 13))
  .startsWith('Wed,');

export const dayLabel = (label) => (weekdayComma ? label.replace(/^([A-Z][a-z]+) (?=\d)/, '$1, ') : label);
