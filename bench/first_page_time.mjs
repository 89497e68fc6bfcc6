// Starts pellory-connect again and again and measures the time from its
// start to its first answered GET /, once with each of two stand-in URL
// openers, in turn so that both see the same load of the machine: one that
// ends at once (bench/exit_at_once.c) and one that stays in the foreground
// as xdg-open does when it runs the browser itself. Each run is killed
// (SIGKILL to its process group, by PID) once it has answered, so port 8000
// is free for the next.
//
// Usage: node first_page_time.mjs PROGRAM STARTS NAME=OPENER_DIR...
// where each OPENER_DIR holds an xdg-open. Prints one line per opener:
//   first_page_ms name=exit-at-once median=1.84 min=1.62 max=2.91 starts=20
// Run it inside a network namespace of its own with loopback up, where
// port 8000 is free; scripts/bench-page does that.

import { spawn } from 'node:child_process';
import net from 'node:net';
import { performance } from 'node:perf_hooks';

const PORT = 8000;  // the first port the program tries
const ANSWER_DEADLINE_MS = 5000;
const REQUEST = `GET / HTTP/1.1\r\nHost: localhost:${PORT}\r\nConnection: close\r\n\r\n`;

const [program, startsText, ...openerArgs] = process.argv.slice(2);
const starts = Number(startsText);
if (!program || !(starts >= 1 && starts <= 1000) || openerArgs.length === 0) {
  console.error('Usage: node first_page_time.mjs PROGRAM STARTS(1..1000) NAME=OPENER_DIR...');
  process.exit(2);
}
const openers = openerArgs.map((arg) => {
  const [name, dir] = arg.split('=');
  return { name, dir, times: [] };
});

// One request on a fresh connection: the status line of the answer, or
// nothing when nothing listens yet or the connection closed first.
function ask() {
  return new Promise((resolve) => {
    const socket = net.connect({ port: PORT, host: '127.0.0.1' });
    let head = '';
    socket.once('connect', () => socket.write(REQUEST));
    socket.on('data', (data) => {
      head += data.toString('latin1');
      if (head.includes('\r\n')) {
        socket.destroy();
        resolve(head.slice(0, head.indexOf('\r\n')));
      }
    });
    socket.once('error', () => resolve(null));
    socket.once('close', () => resolve(null));
  });
}

async function measure(opener) {
  const env = { ...process.env, PATH: `${opener.dir}:${process.env.PATH}` };
  const begun = performance.now();
  const child = spawn(program, [], { env, stdio: 'ignore', detached: true });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  let status = null;
  while (performance.now() - begun < ANSWER_DEADLINE_MS && child.exitCode === null) {
    status = await ask();
    if (status) break;
  }
  const answered = performance.now();
  process.kill(-child.pid, 'SIGKILL');
  await ended;
  if (status !== 'HTTP/1.1 200 OK') {
    throw new Error(`${opener.name}: ${status ? `answered ${status}` : 'no answer to GET /'}`);
  }
  return answered - begun;
}

for (let i = 0; i < starts; i++) {
  for (const opener of openers) opener.times.push(await measure(opener));
}
for (const { name, times } of openers) {
  times.sort((a, b) => a - b);
  const middle = times.length >> 1;
  const median = times.length % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
  console.log(`first_page_ms name=${name} median=${median.toFixed(2)} min=${times[0].toFixed(2)} `
    + `max=${times.at(-1).toFixed(2)} starts=${times.length}`);
}
