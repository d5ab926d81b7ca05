#!/usr/bin/env node
// Runs the quenlatch program of this platform, which npm installs as an
// optional dependency of this package (the one whose os and cpu match).
'use strict';

const { spawn } = require('child_process');

// One package per platform the program is built for, each holding
// bin/quenlatch. The programs are linked against glibc.
const PLATFORMS = {
  'linux x64': '@quenlatch/linux-x64',
};

// A Linux whose C library is not glibc (Alpine's musl, say) reports no
// glibc version at run time.
function isGlibc() {
  try {
    return Boolean(process.report.getReport().header.glibcVersionRuntime);
  } catch {
    return true;  // no report to ask: let the program try
  }
}

function fail(message) {
  process.stderr.write(`quenlatch: ${message}\n`);
  process.exit(1);
}

function binaryPath() {
  const key = `${process.platform} ${process.arch}`;
  const pkg = PLATFORMS[key];
  if (!pkg) {
    fail(`this platform (${process.platform}, ${process.arch}) is not supported yet; ` +
         `the program runs on ${Object.keys(PLATFORMS).map((k) => k.replace(' ', ' on ')).join(', ')} with glibc`);
  }
  if (!isGlibc()) {
    fail(`this platform (${key}, with a C library other than glibc, such as musl) is not supported yet`);
  }
  try {
    return require.resolve(`${pkg}/bin/quenlatch`);
  } catch {
    fail(`${pkg}, the package that holds the program for ${key}, is not installed; ` +
         'reinstall quenlatch without --omit=optional or --no-optional');
  }
}

const child = spawn(binaryPath(), process.argv.slice(2), { stdio: 'inherit' });
// Ctrl+C reaches the program through the terminal already, and it winds down
// (tearing down the npm settings of `proxy run`) before it exits: the
// launcher waits for it. Signals sent to the launcher alone are passed on.
process.on('SIGINT', () => {});
for (const signal of ['SIGTERM', 'SIGHUP']) process.on(signal, () => child.kill(signal));
child.on('error', (err) => fail(`cannot run ${child.spawnfile}: ${err.message}`));
child.on('exit', (code, signal) => {
  if (signal) {
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
  }
  process.exit(code ?? 1);
});
