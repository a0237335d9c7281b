// The web-view benchmark's data path (same module, same tasks) measured in Node, printed as
// JSON for bench/webview/run.py to set beside the web view's figures.
import { makeData } from './page/data.js';
import { measureDataPath } from './page/data-path.js';

process.stdout.write(`${JSON.stringify({ engine: `Node ${process.version}`, dataPath: measureDataPath(makeData(Number(process.argv[2]) || undefined), 25) })}\n`);
