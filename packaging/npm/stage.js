// Lays out the npm packages of a release under STAGE: quenlatch (the
// launcher) and the package of one platform holding the program.
//   node stage.js STAGE VERSION BINARY COPYRIGHT
'use strict';

const fs = require('fs');
const path = require('path');

const [stage, version, binary, copyright] = process.argv.slice(2);
if (!copyright) {
  console.error('usage: node stage.js STAGE VERSION BINARY COPYRIGHT');
  process.exit(2);
}
const platform = { name: '@quenlatch/linux-x64', os: 'linux', cpu: 'x64' };
const common = {
  version,
  description: 'Decides whether an npm package is safe to install',
  license: 'SEE LICENSE IN LICENSES',
  engines: { node: '>=16' },
};

function write(dir, file, text, mode = 0o644) {
  fs.mkdirSync(path.join(dir, path.dirname(file)), { recursive: true });
  fs.writeFileSync(path.join(dir, file), text, { mode });
}

const main = path.join(stage, 'quenlatch');
const here = path.join(__dirname, 'quenlatch');
write(main, 'package.json', JSON.stringify({
  name: 'quenlatch',
  ...common,
  bin: { quenlatch: 'bin/quenlatch.js' },
  files: ['bin/', 'LICENSES'],
  optionalDependencies: { [platform.name]: version },
}, null, 2) + '\n');
write(main, 'bin/quenlatch.js', fs.readFileSync(path.join(here, 'bin/quenlatch.js')), 0o755);
write(main, 'README.md', fs.readFileSync(path.join(here, 'README.md')));
write(main, 'LICENSES', fs.readFileSync(copyright));

const native = path.join(stage, 'linux-x64');
write(native, 'package.json', JSON.stringify({
  name: platform.name,
  ...common,
  description: `The quenlatch program for ${platform.os} on ${platform.cpu} (glibc); installed by the quenlatch package`,
  os: [platform.os],
  cpu: [platform.cpu],
  libc: ['glibc'],
  files: ['bin/', 'LICENSES'],
  preferUnplugged: true,
}, null, 2) + '\n');
write(native, 'bin/quenlatch', fs.readFileSync(binary), 0o755);
write(native, 'README.md', `# ${platform.name}\n\nThe quenlatch program for Linux x86-64 with glibc. Install \`quenlatch\`, which picks it.\n`);
write(native, 'LICENSES', fs.readFileSync(copyright));
