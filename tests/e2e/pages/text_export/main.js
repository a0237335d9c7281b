// The page side of the text export test: asks the real router to save three texts, one after
// another, while the test answers each save dialog as a person would, and reports each reply.
const desktop = window.__DESKTOP__;

function outcome(promise) {
  return Promise.resolve(promise).then(
    (value) => ({ ok: value === undefined ? null : value }),
    (error) => ({ error: String(error) }),
  );
}

async function save(name, suggestedName, contents) {
  const value = await outcome(desktop.invoke('save_text_file', { suggestedName, contents }));
  await desktop.invoke('test_report', { name, value });
}

async function run() {
  await save('first', 'C:\\exports\\Q3: list?.csv', 'title,done\nQuarterly figures,no\ncaf\u00e9,yes\n');
  await save('second', 'second.csv', 'second file\n');
  await save('cancelled', 'never.csv', 'never written\n');
}

run()
  .catch((error) => desktop.invoke('test_report', { name: 'page_failure', value: String(error && error.stack || error) }))
  .finally(() => desktop.invoke('test_finish'));
