// A stand-in for the packaged Node host in launch tests. It writes what it was started with
// (argument list, working directory, environment, its pid and group) as JSON to the file named by
// DUMP_HOST_OUT, then behaves as DUMP_HOST_MODE says:
//   ready         serve on 127.0.0.1, port 0, and print the readiness line (its host text may be
//                 replaced with DUMP_HOST_READY_HOST)
//   exit          exit at once with DUMP_HOST_EXIT_CODE (default 0)
//   never         never print the readiness line
//   close-stdout  close standard output and keep running
//   bad-record    print a readiness line whose record is not valid, and keep running
// DUMP_HOST_STDERR, when set, is printed on standard error first. DUMP_HOST_CHATTER=N first prints N
// numbered lines of 1 KiB on each of standard output and standard error. DUMP_HOST_GRANDCHILD=1 first
// starts a long-lived child of its own (its pid is in the dump), to show that the whole job ends.
'use strict';

const fs = require('fs');
const http = require('http');
const { spawn } = require('child_process');

const mode = process.env.DUMP_HOST_MODE || 'ready';
let grandchild = null;
if (process.env.DUMP_HOST_GRANDCHILD === '1') {
  grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  grandchild.unref();
}

const dump = {
  argv: process.argv.slice(1),
  cwd: process.cwd(),
  env: process.env,
  pid: process.pid,
  grandchildPid: grandchild ? grandchild.pid : null,
};
if (process.env.DUMP_HOST_OUT) fs.writeFileSync(process.env.DUMP_HOST_OUT, JSON.stringify(dump));
if (process.env.DUMP_HOST_STDERR) process.stderr.write(process.env.DUMP_HOST_STDERR + '\n');
// Pipes are written synchronously on Linux, so the host stalls here while nobody reads its output.
const chatter = Number(process.env.DUMP_HOST_CHATTER || '0');
for (let i = 0; i < chatter; i++) {
  const line = ('chatter ' + i + ' ').padEnd(1023, '.') + '\n';
  process.stdout.write(line);
  process.stderr.write(line);
}

const keepRunning = () => setInterval(() => {}, 1000);

if (mode === 'ready') {
  const server = http.createServer((request, response) => response.end('host'));
  server.listen(0, '127.0.0.1', () => {
    const host = process.env.DUMP_HOST_READY_HOST || '127.0.0.1';
    process.stdout.write('ORVANTI_HOST_READY ' + JSON.stringify({ host, port: server.address().port }) + '\n');
  });
} else if (mode === 'exit') {
  process.exitCode = Number(process.env.DUMP_HOST_EXIT_CODE || '0');
} else if (mode === 'never') {
  keepRunning();
} else if (mode === 'close-stdout') {
  fs.closeSync(1);
  keepRunning();
} else if (mode === 'bad-record') {
  process.stdout.write('ORVANTI_HOST_READY {"host":"127.0.0.1"}\n');
  keepRunning();
}
