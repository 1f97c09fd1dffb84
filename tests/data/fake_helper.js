'use strict';
// A scripted stand-in for the Signal-protocol helper, for the client's tests.
// FAKE_HELPER_SCRIPT names a JSON file, read on every request:
//   {"methods": {"<method>": [reply, reply, ...]}}
// The n-th request of a method (counted over all processes through the log)
// gets the n-th reply, the last one repeating. A reply may hold:
//   "result": value | "noResult": true | "error": value  (the reply line)
//   "silent": true        no reply
//   "exit": code          exit at once without a reply
//   "exitAfter": n, "code": c   exit once n requests of this process wait
//   "before": [lines]     raw lines written first
//   "stderr": text        one line on stderr first
//   "echo": true          result {"method", "args"}
// Without a reply for the method: "storageCapabilities" answers protocol 2
// with the Linux backend, everything else echoes.
// FAKE_HELPER_LOG names a file that gets {"pid","id","method","args"} per
// request before anything is answered.
const fs = require('fs');
const readline = require('readline');

const defaults = {
  storageCapabilities: { result: { protocol: 2, backend: 'linux-key-file' } },
};
let waiting = 0;

function script() {
  try {
    return JSON.parse(fs.readFileSync(process.env.FAKE_HELPER_SCRIPT, 'utf8'));
  } catch (_) {
    return {};
  }
}

function countSoFar(method) {
  const text = fs.readFileSync(process.env.FAKE_HELPER_LOG, 'utf8');
  return text.split('\n').filter((l) => l && JSON.parse(l).method === method).length;
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  const request = JSON.parse(line);
  fs.appendFileSync(process.env.FAKE_HELPER_LOG, `${JSON.stringify({ pid: process.pid, ...request })}\n`);
  waiting += 1;
  const replies = (script().methods || {})[request.method];
  const n = countSoFar(request.method);
  const reply = replies && replies.length ? replies[Math.min(n, replies.length) - 1]
    : (defaults[request.method] || { echo: true });
  for (const raw of reply.before || []) process.stdout.write(`${raw}\n`);
  if (reply.stderr) process.stderr.write(`${reply.stderr}\n`);
  if (reply.exit !== undefined) process.exit(reply.exit);
  if (reply.exitAfter !== undefined) {
    if (waiting >= reply.exitAfter) process.exit(reply.code);
    return;
  }
  if (reply.silent) return;
  waiting -= 1;
  const out = { id: request.id };
  if (reply.echo) out.result = { method: request.method, args: request.args };
  else if (reply.error !== undefined) out.error = reply.error;
  else if (!reply.noResult) out.result = reply.result;
  process.stdout.write(`${JSON.stringify(out)}\n`);
});
