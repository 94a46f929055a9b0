'use strict';
// The package's surface as an app reaches it by name: `require` and `import` give the same
// module, and every value index.d.ts declares is there.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

test('require and import give one module, with every value the declarations name', async () => {
  const required = require('tolvane-audio-tap');
  assert.equal(required, require('../../lib/index.js'), 'require: lib/index.js, through the exports map');
  const imported = await import('tolvane-audio-tap');
  const names = Object.keys(required).sort();
  assert.deepEqual(Object.keys(imported).sort(), names);
  for (const name of names) assert.equal(imported[name], required[name], `${name}: the same object, not a copy`);
  const declarations = fs.readFileSync(path.join(__dirname, '..', '..', 'index.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export (?:declare )?(?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), names);
});
