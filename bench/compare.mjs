#!/usr/bin/env node
// The service against its yardsticks, side by side in one run, as one table:
// a bare C++ relay, a converting C++ relay, a Node.js relay (bench/relay.cpp,
// bench/node_relay.mjs), the service on the CLI transport and on ACP
// (--use-acp), all on the same stand-in agent.
//
//   node bench/compare.mjs --binary PATH --agent PATH --relay PATH [--pipe PATH] [figures...]
//
// Figures: cpu (CPU per line, 20,000 and 200,000 lines, wall time of
// 200,000), syscalls (strace, a flood and a slow stream), open (1,000 open
// streams: memory and threads per stream), rps (non-streamed requests per
// second, 32 keep-alive clients). Default: all. bench/run.sh compare builds
// what is needed and runs this.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir, availableParallelism, loadavg } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { startService, cleanEnv, cpuSeconds, memKiB, median, runAgentDirect, streamArgv, takeOption } from './lib.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => takeOption(argv, name, fallback);
const binary = resolve(opt('--binary', process.env.QV_BINARY ?? join(root, 'build', 'quorvane')));
const agent = resolve(opt('--agent', process.env.QV_FAKE_AGENT ?? join(root, 'build', 'tests', 'fake_agent')));
const relayBin = resolve(opt('--relay', process.env.QV_RELAY ?? join(root, 'build', 'bench', 'relay')));
const pipeTool = opt('--pipe', process.env.QV_AGENT_PIPE);
const nodeRelay = join(root, 'bench', 'node_relay.mjs');
const STRACE = process.env.STRACE ?? '/usr/bin/strace';
const allFigures = ['cpu', 'syscalls', 'open', 'rps'];
const chosen = argv.length ? argv : allFigures;
for (const f of chosen) if (!allFigures.includes(f)) throw new Error(`unknown figure ${f}; known: ${allFigures.join(', ')}`);
for (const p of [binary, agent, relayBin]) if (!existsSync(p)) throw new Error(`missing ${p}: bench/run.sh compare builds it`);

// ---- the five servers ----------------------------------------------------

const SIDES = ['bare', 'conv', 'node', 'cli', 'acp'];
const SIDE_LABEL = { bare: 'bare C++', conv: 'conv C++', node: 'Node.js', cli: 'qv CLI', acp: 'qv ACP' };

// A yardstick relay: started with TMPDIR of its own, ready once it prints
// the port it listens on.
async function startRelay(cmd, args) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-cmp-'));
  const child = spawn(cmd, args, { env: cleanEnv({ TMPDIR: dir }), stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((res, rej) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening (\d+)/);
      if (m) res(Number(m[1]));
    });
    child.on('exit', (code) => rej(new Error(`${cmd} exited with ${code}`)));
  });
  return {
    pid: child.pid,
    port,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGKILL');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function startSide(side, maxConcurrent) {
  const config = maxConcurrent ? [`max_concurrent: ${maxConcurrent}`] : [];
  switch (side) {
    case 'bare': return startRelay(relayBin, ['bare', agent]);
    case 'conv': return startRelay(relayBin, ['convert', agent]);
    case 'node': return startRelay(process.execPath, [nodeRelay, agent]);
    case 'cli': return startService({ binary, agent, config });
    case 'acp': return startService({ binary, agent, config, args: ['--use-acp'] });
    default: throw new Error(side);
  }
}

async function withSides(maxConcurrent, fn) {
  const s = {};
  try {
    for (const side of SIDES) s[side] = await startSide(side, maxConcurrent);
    return await fn(s);
  } finally {
    for (const side of Object.keys(s)) await s[side].stop();
  }
}

const threads = (pid) => readdirSync(`/proc/${pid}/task`).length;

// ---- the client ------------------------------------------------------------

// Counts the occurrences of marker in a stream of buffers, across their seams.
function counter(marker) {
  const m = Buffer.from(marker);
  let carry = Buffer.alloc(0);
  let n = 0;
  return {
    add(buf) {
      const b = carry.length ? Buffer.concat([carry, buf]) : buf;
      for (let i = b.indexOf(m); i >= 0; i = b.indexOf(m, i + m.length)) n++;
      carry = b.subarray(Math.max(0, b.length - m.length + 1));
    },
    get count() { return n; },
  };
}

// One chat completion. Streamed answers count their content lines: frames
// holding content text, or for the bare relay the agent's assistant lines.
// Times in ms from the request.
function request(port, side, { content, stream = true, agent: httpAgent = false, onFirst } = {}) {
  const body = JSON.stringify({ model: 'auto', stream, messages: [{ role: 'user', content }] });
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const ms = () => Number(process.hrtime.bigint() - t0) / 1e6;
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/v1/chat/completions', agent: httpAgent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
    }, (res) => {
      const c = counter(side === 'bare' ? '"type":"assistant"' : '"content":"');
      let bytes = 0;
      let first = null;
      res.on('data', (d) => {
        bytes += d.length;
        c.add(d);
        if (first === null && c.count > 0) { first = ms(); onFirst?.(); }
      });
      res.on('end', () => resolve({ status: res.statusCode, lines: c.count, bytes, first, total: ms() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function expectLines(port, side, content, lines, extra = {}) {
  const r = await request(port, side, { content, ...extra });
  if (r.status !== 200 || r.lines < lines) {
    throw new Error(`${side}: status ${r.status}, ${r.lines} of ${lines} content lines`);
  }
  return r;
}

const warmUp = (s) => Promise.all(SIDES.map((side) => expectLines(s[side].port, side, 'warm up [[fake: reply=hi]]', 1)));
const digits = (n) => Array.from({ length: n }, (_, i) => String(i % 10)).join('');

// ---- the figures -----------------------------------------------------------

const rows = [];
const notes = [];
// One table row: per side a value (or NaN), the runs behind it, and how to
// print it.
function addRow(figure, runs, values, digitsAfter, better = 'lower') {
  rows.push({ figure, runs, values, digitsAfter, better });
}

async function cpu() {
  await withSides(0, async (s) => {
    await warmUp(s);
    // CPU time comes in clock ticks (10 ms), so per line it is the sum over
    // the runs divided by all their lines; wall time is the median.
    for (const [lines, reps] of [[20000, 10], [200000, 3]]) {
      const content = `flood [[fake: flood=${lines}; end=none]]`;
      const cpuSum = Object.fromEntries(SIDES.map((k) => [k, 0]));
      const wall = Object.fromEntries(SIDES.map((k) => [k, []]));
      for (let r = 0; r < reps; r++) {
        for (const side of SIDES) {
          const { pid, port } = s[side];
          const before = cpuSeconds(pid);
          const res = await expectLines(port, side, content, lines);
          cpuSum[side] += cpuSeconds(pid) - before;
          wall[side].push(res.total);
        }
      }
      const med = (o) => Object.fromEntries(SIDES.map((k) => [k, median(o[k])]));
      const perLine = Object.fromEntries(SIDES.map((k) => [k, (cpuSum[k] / (reps * lines)) * 1e6]));
      addRow(`CPU per line, ${lines.toLocaleString('en')}-line flood (µs)`, reps, perLine, 2);
      addRow(`wall time, ${lines.toLocaleString('en')}-line flood (ms)`, reps, med(wall), lines < 100000 ? 1 : 0);
      if (lines === 200000) {
        if (pipeTool && existsSync(pipeTool)) {
          const ws = mkdtempSync(join(tmpdir(), 'quorvane-cmp-ws-'));
          try {
            const d = await runAgentDirect(resolve(pipeTool), agent, streamArgv(ws, `user: ${content}`));
            notes.push(`the stand-in alone writes the ${lines.toLocaleString('en')} lines in ${d.total.toFixed(0)} ms (agent_pipe, one run)`);
          } finally {
            rmSync(ws, { recursive: true, force: true });
          }
        }
      }
    }
  });
}

// Traces the process (all its threads, and the threads and processes they
// start) while fn runs, and counts its system calls. Processes that exec (the
// agents the server starts) are left out from their clone on: the agent's own
// calls are the same on every side.
async function traced(pid, fn) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-cmp-strace-'));
  const log = join(dir, 'log');
  const st = spawn(STRACE, ['-f', '-o', log, '-p', String(pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const exited = new Promise((r) => st.once('exit', r));
  await new Promise((res, rej) => {
    st.stderr.on('data', (d) => { err += d; if (/attached/.test(err)) res(); });
    exited.then((code) => rej(new Error(`strace exited with ${code}: ${err}`)));
  });
  try {
    await fn();
  } finally {
    st.kill('SIGINT');
    await exited;
  }
  const perPid = new Map();
  const execs = new Set();
  for (const line of readFileSync(log, 'utf8').split('\n')) {
    const m = /^(\d+)\s+([a-z_][a-z0-9_]*)\(/.exec(line);
    if (!m) continue;
    if (m[2] === 'execve') execs.add(m[1]);
    let calls = perPid.get(m[1]);
    if (!calls) perPid.set(m[1], (calls = new Map()));
    calls.set(m[2], (calls.get(m[2]) ?? 0) + 1);
  }
  rmSync(dir, { recursive: true, force: true });
  const total = new Map();
  for (const [p, calls] of perPid) {
    if (execs.has(p)) continue;
    for (const [name, n] of calls) total.set(name, (total.get(name) ?? 0) + n);
  }
  return total;
}

async function syscalls() {
  if (!existsSync(STRACE)) {
    notes.push(`syscalls: no ${STRACE} (set STRACE to its path)`);
    return;
  }
  const cases = [
    { label: '20,000-line flood', lines: 20000, content: 'flood [[fake: flood=20000; end=none]]' },
    { label: '2,000 lines 1 ms apart', lines: 2000, content: `slow [[fake: reply=${digits(2000)}; pieces=2000; delay=1; end=none]]` },
  ];
  await withSides(0, async (s) => {
    await warmUp(s);
    for (const c of cases) {
      const values = {};
      const tops = [];
      for (const side of SIDES) {
        const { pid, port } = s[side];
        const calls = await traced(pid, () => expectLines(port, side, c.content, c.lines));
        let sum = 0;
        for (const n of calls.values()) sum += n;
        values[side] = sum / c.lines;
        const top = [...calls].sort((a, b) => b[1] - a[1]).slice(0, 5)
          .map(([name, n]) => `${name} ${(n / c.lines).toFixed(3)}`).join(', ');
        tops.push(`    ${SIDE_LABEL[side].padEnd(9)} ${top}`);
      }
      addRow(`syscalls per line, ${c.label}`, 1, values, 3);
      notes.push(`top system calls per line, ${c.label}:\n${tops.join('\n')}`);
    }
  });
}

async function open() {
  const N = 1000;
  // 24 pieces, one line every 250 ms: each stream is open about 7 s.
  const content = `slow [[fake: reply=${'abcdefghijklmnopqrstuvwx'}; pieces=24; delay=250; end=none]]`;
  const mem = {};
  const thr = {};
  const done = {};
  for (const side of SIDES) {
    const svc = await startSide(side, N);
    try {
      await expectLines(svc.port, side, 'warm up [[fake: reply=hi]]', 1);
      const idleRss = memKiB(svc.pid, 'VmRSS');
      const idleThreads = threads(svc.pid);
      let first = 0;
      let allOpen;
      const allOpenNow = new Promise((r) => { allOpen = r; });
      const streams = Array.from({ length: N }, () => request(svc.port, side, {
        content, onFirst: () => { if (++first === N) allOpen(); },
      }).catch((e) => ({ status: 0, lines: 0, error: String(e) })));
      // The peak: sampled every 100 ms while the streams run, and once more
      // when every stream has content (the kernel's VmHWM lags).
      let peakRss = idleRss;
      let peakThreads = idleThreads;
      const sample = () => {
        peakRss = Math.max(peakRss, memKiB(svc.pid, 'VmRSS'));
        peakThreads = Math.max(peakThreads, threads(svc.pid));
      };
      const sampler = setInterval(sample, 100);
      const outcome = await Promise.race([allOpenNow.then(() => 'open'), Promise.all(streams).then(() => 'ended')]);
      sample();
      if (outcome !== 'open') notes.push(`${SIDE_LABEL[side]}: the ${N} streams were never all open at once`);
      const results = await Promise.all(streams);
      clearInterval(sampler);
      mem[side] = (peakRss - idleRss) / N;
      thr[side] = (peakThreads - idleThreads) / N;
      done[side] = results.filter((r) => r.status === 200 && r.lines >= 24).length;
    } finally {
      await svc.stop();
    }
  }
  addRow(`peak memory per open stream, ${N} open (KiB)`, 1, mem, 1);
  addRow(`peak threads per open stream, ${N} open`, 1, thr, 2);
  addRow(`streams of ${N} completed`, 1, done, 0, 'higher');
}

async function rps() {
  const CLIENTS = 32;
  const SECONDS = 2;
  const RUNS = 3;
  const content = 'hi [[fake: reply=Hello from the stand-in agent.]]';
  const rates = Object.fromEntries(SIDES.map((k) => [k, []]));
  await withSides(64, async (s) => {
    for (let r = 0; r < RUNS; r++) {
      for (const side of SIDES) {
        const httpAgent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });
        try {
          // The first run also starts the ACP workers.
          let ok = 0;
          let failed = 0;
          const t0 = Date.now();
          const end = t0 + SECONDS * 1000;
          await Promise.all(Array.from({ length: CLIENTS }, async () => {
            while (Date.now() < end) {
              const res = await request(s[side].port, side, { content, stream: false, agent: httpAgent });
              if (res.status === 200 && res.bytes > 0) ok++; else failed++;
            }
          }));
          if (failed) notes.push(`${SIDE_LABEL[side]}: ${failed} non-streamed requests failed (run ${r + 1})`);
          rates[side].push(ok / ((Date.now() - t0) / 1000));
        } finally {
          httpAgent.destroy();
        }
      }
    }
  });
  addRow(`non-streamed requests/s, ${CLIENTS} keep-alive clients`, RUNS,
    Object.fromEntries(SIDES.map((k) => [k, median(rates[k])])), 0, 'higher');
}

// ---- the table -------------------------------------------------------------

function fmt(x, d) {
  return Number.isFinite(x) ? x.toFixed(d) : '-';
}

function printTable() {
  const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b !== 0 ? `${(a / b).toFixed(2)}x` : '-');
  const head = ['figure', 'runs', ...SIDES.map((k) => SIDE_LABEL[k]), 'CLI/conv', 'ACP/conv', 'CLI/bare', 'ACP/bare'];
  const body = rows.map((r) => [
    r.figure, String(r.runs), ...SIDES.map((k) => fmt(r.values[k], r.digitsAfter)),
    ratio(r.values.cli, r.values.conv), ratio(r.values.acp, r.values.conv),
    ratio(r.values.cli, r.values.bare), ratio(r.values.acp, r.values.bare),
  ]);
  const widths = head.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  console.log(`\n${line(head)}\n${widths.map((w) => '-'.repeat(w)).join('  ')}`);
  for (const b of body) console.log(line(b));
  for (const n of notes) console.log(`\n${n}`);
}

const figures = { cpu, syscalls, open, rps };
const t0 = Date.now();
console.log(`quorvane against its yardsticks: ${availableParallelism()} CPUs usable, load ${loadavg()[0].toFixed(2)}, node ${process.version}`);
console.log(`service ${binary}\nagent   ${agent}\nrelay   ${relayBin}`);
for (const f of chosen) {
  const t = Date.now();
  await figures[f]();
  console.error(`  (${f}: ${((Date.now() - t) / 1000).toFixed(1)} s)`);
}
printTable();
console.log(`\nwhole run ${((Date.now() - t0) / 1000).toFixed(0)} s; ratios are quorvane / yardstick (conv: the converting C++ relay, bare: the bare one)`);
