// Shared pieces of the benchmarks: starting the service, reading a process's
// CPU time and memory from /proc, and streaming clients that time what they
// read. Everything talks to 127.0.0.1 only.
import { execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import { launchService } from '../tests/e2e/harness.mjs';

// A free loopback port, and whether something accepts on one.
export { canConnect, freePort } from '../tests/e2e/harness.mjs';

export const clockTicks = (() => {
  try {
    return Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
  } catch {
    return 100;
  }
})();

// utime + stime of the process itself (not its children), in seconds.
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name sits in parentheses and may hold blanks; fields after it
  // start with the state (field 3), so utime (14) and stime (15) are 11 and 12.
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(rest[11]) + Number(rest[12])) / clockTicks;
}

// A memory line of /proc/<pid>/status (VmRSS, VmHWM), in KiB.
export function memKiB(pid, field) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const m = status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  if (!m) throw new Error(`no ${field} in /proc/${pid}/status`);
  return Number(m[1]);
}

// Pids of the direct children of a process (all its threads).
export function childPids(pid) {
  const out = new Set();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      for (const c of readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim().split(/\s+/)) {
        if (c) out.add(Number(c));
      }
    } catch {
      // The thread ended meanwhile.
    }
  }
  return out;
}

// The environment for the service and the agent runs: the stand-in's own
// recording and scripting variables are dropped so that both sides of a
// comparison run the agent the same way.
export function cleanEnv(extra = {}) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith('FAKE_AGENT_')) delete env[k];
  return { ...env, ...extra };
}

// Starts the service on a free loopback port with the given extra YAML lines
// and flags; resolves once it accepts connections.
export async function startService({ binary, agent, config = [], args = [] }) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-bench-'));
  return launchService({ dir, binary, agent, config, args, env: cleanEnv() });
}

// One streamed chat completion. Counts the event frames, notes when the
// first frame holding content text arrived and whether the stream ended with
// a "stop" chunk and [DONE] and no error. Times are milliseconds from the
// moment the request was sent.
export function streamChat(port, { content, headers = {}, agent, onFirstContent } = {}) {
  const body = JSON.stringify({ model: 'auto', stream: true, messages: [{ role: 'user', content }] });
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/v1/chat/completions', agent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...headers },
    }, (res) => {
      let buf = '';
      let frames = 0;
      let firstContent = null;
      let stopped = false;
      let done = false;
      let failed = false;
      res.setEncoding('utf8');
      res.on('data', (d) => {
        buf += d;
        let cut;
        while ((cut = buf.indexOf('\n\n')) >= 0) {
          const frame = buf.slice(0, cut);
          buf = buf.slice(cut + 2);
          frames++;
          if (frame === 'data: [DONE]') { done = true; continue; }
          if (firstContent === null && frame.includes('"content":')) {
            firstContent = ms();
            onFirstContent?.();
          }
          if (frame.includes('"error":')) failed = true;
          else if (frame.includes('"finish_reason":"stop"')) stopped = true;
        }
      });
      res.on('end', () => resolve({
        status: res.statusCode, frames, firstContent, total: ms(), ok: res.statusCode === 200 && stopped && done && !failed,
      }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Runs the agent straight from a pipe with the agent_pipe helper (which
// starts it as the service does and times it itself): time to its first
// stdout line, number of non-blank lines and time until its output ends, in
// milliseconds from the spawn.
export function runAgentDirect(pipeTool, agent, argv) {
  return new Promise((resolve, reject) => {
    execFile(pipeTool, ['1', agent, ...argv], { env: cleanEnv() }, (err, stdout) => {
      if (err) return reject(err);
      const [firstLine, total, lines, code] = stdout.trim().split(' ').map(Number);
      resolve({ code, firstLine: firstLine < 0 ? null : firstLine, lines, total });
    });
  });
}

// The agent command line the service's streaming transport uses, with a
// workspace directory of its own.
export function streamArgv(workspace, prompt) {
  return ['--print', '--mode', 'ask', '--trust', '--workspace', workspace, '--model', 'auto',
    '--stream-partial-output', '--output-format', 'stream-json', prompt];
}

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  if (n === 0) return NaN;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// Takes `name VALUE` out of argv (so that what is left are the positional
// names) and returns VALUE, or fallback when the option is absent.
export function takeOption(argv, name, fallback) {
  const i = argv.indexOf(name);
  if (i < 0) return fallback;
  const v = argv[i + 1];
  argv.splice(i, 2);
  return v;
}
