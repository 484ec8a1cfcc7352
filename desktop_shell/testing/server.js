// A stand-in for the Node host in end-to-end tests: serves the files of a folder on 127.0.0.1,
// prints the readiness line once listening, and prints every report a page posts to /report as
// one "REPORT <json>" line on stdout. /attachment?name=N answers with an attachment named N.
//
// Usage: node server.js [--root DIR] [--port N]   (defaults: the pages/ folder beside this file, port 0)
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const root = path.resolve(option('--root', path.join(__dirname, 'pages')));
const port = Number(option('--port', '0'));
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.json': 'application/json' };
const maxReportBytes = 1 << 20;

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  if (request.method === 'POST' && url.pathname === '/report') {
    let body = '';
    let tooLarge = false;
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      body += chunk;
      if (body.length > maxReportBytes) tooLarge = true;
    });
    request.on('end', () => {
      if (tooLarge) {
        response.writeHead(413).end();
        return;
      }
      // One line per report: JSON.stringify leaves no raw line break.
      let line;
      try { line = JSON.stringify(JSON.parse(body)); } catch (error) { line = JSON.stringify({ unreadable: body }); }
      process.stdout.write('REPORT ' + line + '\n');
      response.writeHead(204, { 'Access-Control-Allow-Origin': '*' }).end();
    });
    return;
  }
  // A response that a browser saves instead of showing, under the name the page chose.
  if (url.pathname === '/attachment') {
    const name = (url.searchParams.get('name') || 'file.bin').replace(/[^A-Za-z0-9._-]/g, '_');
    response.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Disposition': 'attachment; filename="' + name + '"',
    });
    response.end('downloaded by the page\n');
    return;
  }
  // Only files directly inside the root: no separators, no dot-files.
  const name = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
  if (name.includes('/') || name.includes('\\') || name.startsWith('.')) {
    response.writeHead(404).end();
    return;
  }
  fs.readFile(path.join(root, name), (error, data) => {
    if (error) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(name)] || 'application/octet-stream' });
    response.end(data);
  });
});

server.listen(port, '127.0.0.1', () => {
  const address = server.address();
  // startupMs (ignored by the application) lets benchmarks subtract the host's own start-up time.
  const startupMs = Math.round(process.uptime() * 1000);
  process.stdout.write('ORVANTI_HOST_READY ' + JSON.stringify({ host: '127.0.0.1', port: address.port, startupMs }) + '\n');
});

// Ends with its parent when started on a pipe: a closed stdin means the test that started it is
// gone. Started as the application's host, its stdin is the null device and its job ends it.
if (require('fs').fstatSync(0).isFIFO()) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
