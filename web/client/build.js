#!/usr/bin/env node
// Builds the web client's files into ../www, the folder the server embeds:
// the scripts with their source maps, the style sheet, the start page, the
// icon and the logo. With --check nothing is written: the exit code says
// whether the committed files are exactly what the sources build.
'use strict';
const fs = require('fs');
const path = require('path');

const here = __dirname;
const out = path.join(here, '..', 'www');
const src = (name) => path.join(here, 'src', name);
const asset = (name) => path.join(here, 'assets', name);

// A source map that maps every line of the output to the same line of the
// one source it was copied from.
function lineMap(file, source) {
  const lines = source.split('\n').length;
  const mappings = ['AAAA'].concat(new Array(Math.max(0, lines - 1)).fill('AACA')).join(';');
  return JSON.stringify({version: 3, file, sources: ['src/' + file.replace('chunk_vendors', 'vendors')], names: [], mappings}) + '\n';
}

function script(name, from) {
  const text = fs.readFileSync(src(from), 'utf8');
  return [[name, Buffer.from(text + '//# sourceMappingURL=' + name + '.map\n')],
          [name + '.map', Buffer.from(lineMap(name, text))]];
}

const files = [
  ['app.css', fs.readFileSync(src('app.css'))],
  ...script('app.js', 'app.js'),
  ...script('chunk_vendors.js', 'vendors.js'),
  ['favicon.ico', fs.readFileSync(asset('favicon.ico'))],
  ['index.html', fs.readFileSync(src('index.html'))],
  ['img/QuorvelR.360f89fc.png', fs.readFileSync(asset('QuorvelR.png'))],
];

if (process.argv.includes('--check')) {
  const stale = files.filter(([name, bytes]) => {
    const file = path.join(out, name);
    return !fs.existsSync(file) || !fs.readFileSync(file).equals(bytes);
  });
  const listed = [];
  (function walk(dir, prefix) {
    for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
      if (entry.isDirectory()) walk(path.join(dir, entry.name), prefix + entry.name + '/');
      else listed.push(prefix + entry.name);
    }
  })(out, '');
  const extra = listed.filter((name) => !files.some(([n]) => n === name));
  for (const [name] of stale) console.error('stale: www/' + name);
  for (const name of extra) console.error('not built by the sources: www/' + name);
  process.exit(stale.length || extra.length ? 1 : 0);
}

fs.rmSync(out, {recursive: true, force: true});
for (const [name, bytes] of files) {
  fs.mkdirSync(path.dirname(path.join(out, name)), {recursive: true});
  fs.writeFileSync(path.join(out, name), bytes);
}
console.log('built ' + files.length + ' files, ' + files.reduce((n, [, b]) => n + b.length, 0) + ' bytes');
