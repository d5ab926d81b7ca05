// A registry for the npm client on loopback, serving the packages packed
// from the given directories: one version each, tarballs as npm packed them.
//   node registry.js PORT_FILE DIR:TARBALL...
// Writes the port it listens on to PORT_FILE and serves until killed.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');

const [portFile, ...pairs] = process.argv.slice(2);
const packages = new Map();  // name -> {manifest, file, data}
for (const pair of pairs) {
  const [dir, file] = pair.split(':');
  const manifest = JSON.parse(fs.readFileSync(`${dir}/package.json`, 'utf8'));
  packages.set(manifest.name, { manifest, file, data: fs.readFileSync(file) });
}

function packument(pkg, base) {
  const { manifest, data } = pkg;
  const tarball = `${base}/-/${encodeURIComponent(manifest.name)}/${manifest.version}.tgz`;
  const dist = {
    tarball,
    shasum: crypto.createHash('sha1').update(data).digest('hex'),
    integrity: 'sha512-' + crypto.createHash('sha512').update(data).digest('base64'),
  };
  return {
    name: manifest.name,
    'dist-tags': { latest: manifest.version },
    versions: { [manifest.version]: { ...manifest, _id: `${manifest.name}@${manifest.version}`, dist } },
  };
}

const server = http.createServer((req, res) => {
  const url = decodeURIComponent(req.url.split('?')[0]);
  const base = `http://127.0.0.1:${server.address().port}`;
  const tar = /^\/-\/(.+)\/[^/]+\.tgz$/.exec(url);
  const pkg = packages.get(tar ? tar[1] : url.slice(1));
  if (!pkg) {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{"error":"not found"}');
  } else if (tar) {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': pkg.data.length });
    res.end(pkg.data);
  } else {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(packument(pkg, base)));
  }
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
