#!/usr/bin/env node
// Runs the benchmarks of the service against the stand-in agent and prints
// each figure beside the one it is compared with, measured in the same run.
//
//   node bench/bench.mjs [--binary PATH] [--agent PATH] [relay] [overhead] [concurrency] [acp]
//     [conversations]
//
// With no names the first four run; conversations (bench/conversations.mjs,
// a few minutes, $QV_BEFORE_BINARY its old side) runs only when named. Paths
// default to $QV_BINARY / $QV_FAKE_AGENT, then build/quorvane and
// build/tests/fake_agent.
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir, availableParallelism } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { startService, streamChat, runAgentDirect, streamArgv, cpuSeconds, memKiB, childPids, median, takeOption } from './lib.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => takeOption(argv, name, fallback);
// Absolute: the agent runs inside its own workspace directory.
const binary = resolve(opt('--binary', process.env.QV_BINARY ?? join(root, 'build', 'quorvane')));
const agent = resolve(opt('--agent', process.env.QV_FAKE_AGENT ?? join(root, 'build', 'tests', 'fake_agent')));
// The helper that runs the agent straight from a pipe; compiled on the fly
// when not given (bench/run.sh builds it next to the service).
let pipeTool = opt('--pipe', process.env.QV_AGENT_PIPE);
if (!pipeTool) {
  const toolDir = mkdtempSync(join(tmpdir(), 'quorvane-bench-tool-'));
  process.on('exit', () => rmSync(toolDir, { recursive: true, force: true }));
  pipeTool = join(toolDir, 'agent_pipe');
  execFileSync('g++', ['-std=c++17', '-O2', '-o', pipeTool, join(root, 'bench', 'agent_pipe.cpp')], { stdio: 'inherit' });
}
pipeTool = resolve(pipeTool);
const all = ['relay', 'overhead', 'concurrency', 'acp'];
// Longer benchmarks in scripts of their own, run only when named.
const separate = { conversations: 'conversations.mjs' };
const chosen = argv.length ? argv : all;
for (const name of chosen) {
  if (!all.includes(name) && !separate[name]) {
    throw new Error(`unknown benchmark ${name}; known: ${[...all, ...Object.keys(separate)].join(', ')}`);
  }
}
for (const p of [binary, agent, pipeTool]) if (!existsSync(p)) throw new Error(`missing ${p}: build first (bench/run.sh does)`);

const fmt = (x, digits = 2) => (Number.isFinite(x) ? x.toFixed(digits) : String(x));
const row = (label, ...cells) => console.log(`  ${label.padEnd(48)} ${cells.join('  ')}`);

function withWorkspace(fn) {
  const ws = mkdtempSync(join(tmpdir(), 'quorvane-bench-ws-'));
  return fn(ws).finally(() => rmSync(ws, { recursive: true, force: true }));
}

// 1. The cost of relaying a fast agent: the same flood of stream-json lines
// read straight from the agent's pipe, and through the service as frames.
async function relay() {
  const LINES = 20000;
  const REPS = 5;
  const content = `flood [[fake: flood=${LINES}]]`;
  const svc = await startService({ binary, agent });
  try {
    // The stand-in writes an init line, a user line, the flood and a result line.
    await streamChat(svc.port, { content: 'warm up' });
    const straight = [];
    const through = [];
    const cpuPerLine = [];
    for (let i = 0; i < REPS; i++) {
      const d = await withWorkspace((ws) => runAgentDirect(pipeTool, agent, streamArgv(ws, `user: ${content}`)));
      if (d.code !== 0 || d.lines < LINES) throw new Error(`direct flood run: exit ${d.code}, ${d.lines} lines`);
      straight.push(d.total);

      const before = cpuSeconds(svc.pid);
      const r = await streamChat(svc.port, { content });
      const after = cpuSeconds(svc.pid);
      // Role chunk, one chunk per flood line, final chunk and [DONE].
      if (!r.ok || r.frames < LINES + 3) throw new Error(`flood through the service: ${JSON.stringify(r)}`);
      through.push(r.total);
      cpuPerLine.push(((after - before) / LINES) * 1e6);
    }
    const ws = median(straight);
    const wt = median(through);
    console.log(`\nrelay: ${LINES} stream-json lines, median of ${REPS} runs`);
    row('wall time, straight from the agent pipe', `${fmt(ws, 1)} ms`);
    row('wall time, through the service (SSE frames)', `${fmt(wt, 1)} ms`);
    row('ratio through / straight', `${fmt(wt / ws)}x`);
    row('service CPU time per line (utime+stime)', `${fmt(median(cpuPerLine), 2)} µs`);
    return { straightMs: ws, throughMs: wt, ratio: wt / ws, cpuUsPerLine: median(cpuPerLine) };
  } finally {
    await svc.stop();
  }
}

// 2. What the service adds before the first content byte: time to the first
// content chunk through the service against the agent's own time to its first
// stdout line.
async function overhead() {
  const REPS = 30;
  const content = 'first byte [[fake: reply=Hello from the stand-in agent.]]';
  const svc = await startService({ binary, agent });
  const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    await streamChat(svc.port, { content: 'warm up', agent: keepAlive });
    const direct = [];
    const service = [];
    for (let i = 0; i < REPS; i++) {
      const d = await withWorkspace((ws) => runAgentDirect(pipeTool, agent, streamArgv(ws, `user: ${content}`)));
      if (d.code !== 0 || d.firstLine === null) throw new Error(`direct run: ${JSON.stringify(d)}`);
      direct.push(d.firstLine);
      const r = await streamChat(svc.port, { content, agent: keepAlive });
      if (!r.ok || r.firstContent === null) throw new Error(`through the service: ${JSON.stringify(r)}`);
      service.push(r.firstContent);
    }
    const md = median(direct);
    const ms = median(service);
    console.log(`\nrequest overhead: median of ${REPS} alternating runs`);
    row("agent's own time to its first stdout line", `${fmt(md, 2)} ms`);
    row('time to first content byte through the service', `${fmt(ms, 2)} ms`);
    row('ratio service / agent', `${fmt(ms / md)}x`);
    row('difference', `${fmt(ms - md, 2)} ms`);
    return { agentFirstLineMs: md, serviceFirstContentMs: ms, ratio: ms / md };
  } finally {
    keepAlive.destroy();
    await svc.stop();
  }
}

// 3. Many streams at once: all complete, peak memory, memory per open stream.
async function concurrency() {
  const N = 200;
  // 20 pieces, one line every 250 ms: each stream stays open about 6 s.
  const content = 'slow [[fake: reply=abcdefghijklmnopqrstuvwxyz0123456789ABCD; pieces=20; delay=250]]';
  const svc = await startService({ binary, agent, config: [`max_concurrent: ${N}`] });
  try {
    await streamChat(svc.port, { content: 'warm up' });
    const idle = memKiB(svc.pid, 'VmRSS');
    const clientAgent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
    let open = 0;
    let allOpen;
    const allOpenNow = new Promise((r) => { allOpen = r; });
    // The kernel's VmHWM is updated lazily, so RSS is also sampled meanwhile.
    let sampledPeak = idle;
    const sampler = setInterval(() => { sampledPeak = Math.max(sampledPeak, memKiB(svc.pid, 'VmRSS')); }, 100);
    const t0 = Date.now();
    const streams = Array.from({ length: N }, () => streamChat(svc.port, {
      content, agent: clientAgent, onFirstContent: () => { if (++open === N) allOpen(); },
    }).catch((e) => ({ ok: false, error: String(e) })));
    const outcome = await Promise.race([allOpenNow.then(() => 'open'), Promise.all(streams).then(() => 'ended')]);
    // Sampled while every stream has content flowing and none has ended.
    const openRss = outcome === 'open' ? memKiB(svc.pid, 'VmRSS') : NaN;
    const openAt = Date.now() - t0;
    const results = await Promise.all(streams);
    const wall = Date.now() - t0;
    clearInterval(sampler);
    const hwm = memKiB(svc.pid, 'VmHWM');
    const ok = results.filter((r) => r.ok).length;
    clientAgent.destroy();
    console.log(`\nconcurrency: ${N} simultaneous streams, max_concurrent: ${N}`);
    row('streams completed with stop chunk and [DONE]', `${ok} / ${N}`);
    row('all streams open after', `${openAt} ms${outcome === 'open' ? '' : ' (never all open at once)'}`);
    row('all streams done after', `${wall} ms`);
    row('service VmRSS idle (after one request)', `${fmt(idle / 1024, 1)} MiB`);
    row(`service VmRSS with ${N} streams open`, `${fmt(openRss / 1024, 1)} MiB`);
    row('memory per open stream', `${fmt((openRss - idle) / N, 1)} KiB`);
    row('service peak memory (VmHWM)', `${fmt(hwm / 1024, 1)} MiB`);
    row('service peak VmRSS sampled every 100 ms', `${fmt(sampledPeak / 1024, 1)} MiB`);
    return { ok, n: N, idleKiB: idle, openKiB: openRss, perStreamKiB: (openRss - idle) / N, hwmKiB: hwm, sampledPeakKiB: sampledPeak };
  } finally {
    await svc.stop();
  }
}

// 4. A repeated session key on a warm ACP worker against the per-request CLI
// transport, same stand-in agent, same prompt, alternating.
async function acp() {
  const REPS = 20;
  const content = 'session turn [[fake: reply=Hello from the stand-in agent.; pieces=3]]';
  const headers = { 'X-Cursor-Session-ID': 'bench-session-1' };
  const acpSvc = await startService({ binary, agent, config: ['max_concurrent: 1'], args: ['--use-acp'] });
  const cliSvc = await startService({ binary, agent, config: ['max_concurrent: 1'] });
  const kaAcp = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const kaCli = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    // The first ACP turn starts the worker's agent process and its session.
    const coldAcp = await streamChat(acpSvc.port, { content, headers, agent: kaAcp });
    if (!coldAcp.ok) throw new Error(`first ACP turn: ${JSON.stringify(coldAcp)}`);
    await streamChat(cliSvc.port, { content, headers, agent: kaCli });
    const workers = new Set(childPids(acpSvc.pid));
    const a = { first: [], total: [] };
    const c = { first: [], total: [] };
    for (let i = 0; i < REPS; i++) {
      const ra = await streamChat(acpSvc.port, { content, headers, agent: kaAcp });
      const rc = await streamChat(cliSvc.port, { content, headers, agent: kaCli });
      if (!ra.ok || !rc.ok) throw new Error(`turn ${i}: acp ${JSON.stringify(ra)} cli ${JSON.stringify(rc)}`);
      a.first.push(ra.firstContent); a.total.push(ra.total);
      c.first.push(rc.firstContent); c.total.push(rc.total);
      for (const p of childPids(acpSvc.pid)) workers.add(p);
    }
    const [af, at, cf, ct] = [median(a.first), median(a.total), median(c.first), median(c.total)];
    console.log(`\nACP warm session vs CLI: same session key, median of ${REPS} alternating turns`);
    row('ACP: first turn (starts the agent)', `first content ${fmt(coldAcp.firstContent, 2)} ms, whole ${fmt(coldAcp.total, 2)} ms`);
    row('ACP warm worker: time to first content', `${fmt(af, 2)} ms`);
    row('CLI transport: time to first content', `${fmt(cf, 2)} ms`);
    row('ratio ACP / CLI, first content', `${fmt(af / cf)}x`);
    row('ACP warm worker: whole request', `${fmt(at, 2)} ms`);
    row('CLI transport: whole request', `${fmt(ct, 2)} ms`);
    row('ratio ACP / CLI, whole request', `${fmt(at / ct)}x`);
    row('ACP agent processes seen during the turns', `${workers.size}`);
    return { acpFirstMs: af, cliFirstMs: cf, acpTotalMs: at, cliTotalMs: ct, acpProcesses: workers.size };
  } finally {
    kaAcp.destroy();
    kaCli.destroy();
    await acpSvc.stop();
    await cliSvc.stop();
  }
}

const benches = { relay, overhead, concurrency, acp };
console.log(`quorvane benchmarks: ${availableParallelism()} CPUs (nproc), node ${process.version}`);
console.log(`service ${binary}\nagent   ${agent}\npipe    ${pipeTool}`);
for (const name of chosen) {
  if (separate[name]) {
    execFileSync(process.execPath, [join(root, 'bench', separate[name]), '--binary', binary, '--agent', agent],
      { stdio: 'inherit' });
  } else {
    await benches[name]();
  }
}
