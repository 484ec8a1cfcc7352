// The access-control matrix's test server: serves acl.html and takes reports on any address that
// a request names, as an HTTP proxy does, and tunnels CONNECT requests to an HTTPS server of its
// own (certificate and key given), so that one process serves every origin of the matrix.
// Prints "ORVANTI_HOST_READY {json}" once listening and one "REPORT {json}" line per report.
//
// Usage: node acl_server.js CERT KEY
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const path = require('path');

const page = fs.readFileSync(path.join(__dirname, 'acl.html'));

function handle(request, response) {
  const url = new URL(request.url, 'http://placeholder');
  if (request.method === 'POST' && url.pathname === '/report') {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      let line;
      try { line = JSON.stringify(JSON.parse(body)); } catch (error) { line = JSON.stringify({ unreadable: body }); }
      process.stdout.write('REPORT ' + line + '\n');
      response.writeHead(204).end();
    });
    return;
  }
  if (url.pathname === '/acl.html') {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(page);
    return;
  }
  response.writeHead(404).end();
}

const secure = https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) },
                                  handle);
const plain = http.createServer(handle);
plain.on('connect', (request, client, head) => {
  // Every tunnel ends at our HTTPS server, whatever address it names.
  const upstream = net.connect(secure.address().port, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});

secure.listen(0, '127.0.0.1', () => {
  plain.listen(0, '127.0.0.1', () => {
    process.stdout.write('ORVANTI_HOST_READY ' + JSON.stringify({ host: '127.0.0.1', port: plain.address().port }) + '\n');
  });
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
