// Fails the build when the JavaScript and CSS of the built UI exceed the budget, gzipped, and
// reports the figure either way.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, extname } from 'node:path';
import { gzipSync } from 'node:zlib';

const budgetBytes = 200 * 1024;
const root = new URL('../build/', import.meta.url).pathname;

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else yield path;
  }
}

let total = 0;
for (const path of files(root)) {
  if (!['.js', '.css'].includes(extname(path))) continue;
  total += gzipSync(readFileSync(path), { level: 9 }).length;
}
const kib = (total / 1024).toFixed(1);
if (total > budgetBytes) {
  console.error(`web UI budget exceeded: ${kib} KiB of JS+CSS gzipped, the limit is ${budgetBytes / 1024} KiB`);
  process.exit(1);
}
console.log(`web UI: ${kib} KiB of JS+CSS gzipped (budget ${budgetBytes / 1024} KiB)`);
