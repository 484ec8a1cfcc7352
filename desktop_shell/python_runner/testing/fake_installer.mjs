// A stand-in for the runner installer script, run by the real Node.js in the download tests. It
// never touches the network. It records its script path and arguments (and pid, and a child's pid) as JSON in the
// file FAKE_INSTALLER_RECORD, then behaves as FAKE_INSTALLER_MODE says:
//   success    prints FAKE_INSTALLER_STDOUT's lines (a JSON array of strings), waits until the file
//              FAKE_INSTALLER_HOLD exists (when set), creates the runner file (--destination joined
//              with --runner) and exits with 0
//   fail       writes FAKE_INSTALLER_STDERR (may be empty) to stderr and exits with
//              FAKE_INSTALLER_EXIT (default 1)
//   no_runner  exits with 0 without creating the runner; stderr as for fail
//   signal     ends itself with SIGKILL
//   hang       starts a child process that never ends, records its pid, prints a phase line and
//              never ends either
//   bad_utf8   prints a line that is not UTF-8, then 256 KiB of progress lines (more than a pipe
//              holds), then succeeds
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const record = { argv: process.argv.slice(1), pid: process.pid };
// Written whole and renamed into place, so that a test never reads half a record.
const save = () => {
  const path = process.env.FAKE_INSTALLER_RECORD;
  if (!path) return;
  writeFileSync(path + ".part", JSON.stringify(record));
  renameSync(path + ".part", path);
};
const createRunner = () => {
  const runner = join(option("--destination"), option("--runner"));
  mkdirSync(dirname(runner), { recursive: true });
  writeFileSync(runner, "#!/bin/sh\n");
};
const printLines = () => {
  for (const line of JSON.parse(process.env.FAKE_INSTALLER_STDOUT ?? "[]")) process.stdout.write(line + "\n");
};
const stderrText = process.env.FAKE_INSTALLER_STDERR ?? "";

switch (process.env.FAKE_INSTALLER_MODE ?? "success") {
  case "success": {
    save();
    printLines();
    const hold = process.env.FAKE_INSTALLER_HOLD;
    const finish = () => {
      if (hold && !existsSync(hold)) return setTimeout(finish, 10);
      createRunner();
    };
    finish();
    break;
  }
  case "fail":
    save();
    printLines();
    process.stderr.write(stderrText);
    process.exitCode = Number(process.env.FAKE_INSTALLER_EXIT ?? "1");
    break;
  case "no_runner":
    save();
    process.stderr.write(stderrText);
    break;
  case "signal":
    save();
    process.kill(process.pid, "SIGKILL");
    break;
  case "hang": {
    const child = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { stdio: "ignore" });
    record.childPid = child.pid;
    save();
    process.stdout.write(JSON.stringify({ type: "phase", phase: "fetching" }) + "\n");
    setInterval(() => {}, 1000);
    break;
  }
  case "bad_utf8": {
    save();
    process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
    const line = JSON.stringify({ type: "progress", downloaded: 1, total: 1000 }) + "\n";
    process.stdout.write(line.repeat(Math.ceil((256 * 1024) / line.length)));
    createRunner();
    break;
  }
  default:
    process.stderr.write("unknown FAKE_INSTALLER_MODE\n");
    process.exitCode = 3;
}
