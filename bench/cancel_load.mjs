#!/usr/bin/env node
// The cancellation load: many streamed requests, each abandoned by its client
// at a random point, against the service on the stand-in agent, on both
// transports. What it reports is what the load leaves behind: agent
// processes, workspaces in the service's temporary directory, and the
// service's open descriptors and threads before and after; then what a
// SIGTERM with streams in flight leaves.
//
//   node bench/cancel_load.mjs [--binary PATH] [--agent PATH] [--streams N]
//     [--parallel N] [--slots N] [--seed N] [cli] [acp]
//
// Defaults: 1,000 streams per transport, 32 clients at a time, max_concurrent
// 8, seed 1 (the same seed draws the same plan). Paths default to
// $QV_BINARY / $QV_FAKE_AGENT, then build/quorvane and build/tests/fake_agent.
// Linux only: everything is read from /proc.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, availableParallelism } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { canConnect, cleanEnv, childPids, freePort, takeOption } from './lib.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => takeOption(argv, name, fallback);
const binary = resolve(opt('--binary', process.env.QV_BINARY ?? join(root, 'build', 'quorvane')));
const agent = resolve(opt('--agent', process.env.QV_FAKE_AGENT ?? join(root, 'build', 'tests', 'fake_agent')));
const STREAMS = Number(opt('--streams', 1000));
const PARALLEL = Number(opt('--parallel', 32));
const SLOTS = Number(opt('--slots', 8));
const SEED = Number(opt('--seed', 1));
const all = ['cli', 'acp'];
const chosen = argv.length ? argv : all;
for (const name of chosen) {
  if (!all.includes(name)) throw new Error(`unknown transport ${name}; known: ${all.join(', ')}`);
}
for (const p of [binary, agent]) if (!existsSync(p)) throw new Error(`missing ${p}: build first (bench/run.sh does)`);

const row = (label, ...cells) => console.log(`  ${label.padEnd(52)} ${cells.join('  ')}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A small seeded generator (mulberry32), so that one seed is one plan.
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)), pick: (xs) => xs[Math.floor(next() * xs.length)] };
}

// ---- /proc ----

function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: rest[0], ppid: Number(rest[1]) };
  } catch {
    return null;
  }
}

// Every process whose environment holds the run's marker: the agents the
// service started and whatever they started in turn, wherever they ended up.
function markedProcesses(marker, exceptPid) {
  const needle = Buffer.from(`QV_CANCEL_LOAD_RUN=${marker}\0`);
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const pid = Number(name);
    if (pid === exceptPid) continue;
    let env;
    try {
      env = readFileSync(`/proc/${pid}/environ`);
    } catch {
      continue;  // gone, or not ours
    }
    if (!env.includes(needle)) continue;
    const st = procStat(pid);
    if (st) out.push({ pid, ...st });
  }
  return out;
}

function countDir(path) {
  try {
    return readdirSync(path).length;
  } catch {
    return NaN;
  }
}

function snapshot(svc) {
  const procs = markedProcesses(svc.marker, svc.pid);
  const children = childPids(svc.pid);
  return {
    fds: countDir(`/proc/${svc.pid}/fd`),
    threads: countDir(`/proc/${svc.pid}/task`),
    agents: procs.filter((p) => p.state !== 'Z').length,
    zombies: procs.filter((p) => p.state === 'Z').length,
    // Alive and no longer the service's child: escaped or orphaned.
    orphans: procs.filter((p) => p.state !== 'Z' && !children.has(p.pid)).length,
    workspaces: readdirSync(svc.tmp).length,
    procs,
  };
}

// ---- the service ----

// The service with its own temporary directory (nothing else in it, so each
// entry is a workspace) and a marker in the environment it passes on.
async function startService(transport) {
  const base = mkdtempSync(join(tmpdir(), 'quorvane-cancel-'));
  const tmp = join(base, 'tmp');
  mkdirSync(tmp);
  const port = await freePort();
  const marker = `${process.pid}-${transport}-${Date.now()}`;
  const configPath = join(base, 'config.yaml');
  writeFileSync(configPath, [`port: ${port}`, `cursor_cli_path: ${JSON.stringify(agent)}`,
    `max_concurrent: ${SLOTS}`].join('\n') + '\n');
  const child = spawn(binary, ['--config', configPath, ...(transport === 'acp' ? ['--use-acp'] : [])], {
    env: cleanEnv({ TMPDIR: tmp, QV_CANCEL_LOAD_RUN: marker }),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal, at: Date.now() })));
  const deadline = Date.now() + 10000;
  while (!(await canConnect(port))) {
    if (child.exitCode !== null) throw new Error(`service exited with ${child.exitCode}: ${stderr}`);
    if (Date.now() > deadline) throw new Error(`service does not accept connections: ${stderr}`);
    await sleep(10);
  }
  return { pid: child.pid, port, base, tmp, marker, child, exited, logs: () => stderr };
}

// ---- clients ----

function body(api, prompt) {
  const messages = [{ role: 'user', content: prompt }];
  return JSON.stringify(api === 'chat'
    ? { model: 'auto', stream: true, messages }
    : { model: 'auto', max_tokens: 64, stream: true, messages });
}

// One streamed request, abandoned after `cancel.ms` milliseconds or after
// `cancel.frames` event frames, whichever comes first. Resolves with where
// it was when the client went away.
function cancelledStream(port, { api, prompt, session, cancel }) {
  const payload = body(api, prompt);
  const headers = { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) };
  if (session) headers['x-cursor-session-id'] = session;
  return new Promise((resolveOutcome) => {
    let settled = false;
    let frames = 0;
    let gotResponse = false;
    let timer = null;
    const finish = (outcome) => {
      if (settled) return;
      settled = true;
      if (timer) clearTimeout(timer);
      resolveOutcome(outcome);
    };
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', agent: false, headers,
      path: api === 'chat' ? '/v1/chat/completions' : '/v1/messages',
    }, (res) => {
      gotResponse = true;
      if (res.statusCode !== 200) {
        res.resume();
        res.on('end', () => finish(`status ${res.statusCode}`));
        return;
      }
      let buf = '';
      let shutdown = false;  // a frame said the service is shutting down
      res.setEncoding('utf8');
      res.on('data', (d) => {
        buf += d;
        let cut;
        while ((cut = buf.indexOf('\n\n')) >= 0) {
          if (buf.slice(0, cut).includes('shutting down')) shutdown = true;
          buf = buf.slice(cut + 2);
          frames++;
        }
        if (cancel.frames !== undefined && frames >= cancel.frames) abandon();
      });
      res.on('end', () => finish(shutdown ? 'ended with a shutting-down error frame' : 'completed'));
      res.on('close', () => finish(res.complete ? 'completed'
        : `cut off after ${frames > 0 ? 'some' : 'no'} frames${shutdown ? ' (shutting-down frame)' : ''}`));
      res.on('error', () => {});
      if (cancel.frames === 0) abandon();
    });
    const abandon = () => {
      if (settled) return;
      finish(gotResponse ? (frames > 0 ? 'cancelled mid-stream' : 'cancelled at the headers') : 'cancelled before the response');
      req.destroy();
    };
    req.on('error', (e) => finish(`error ${e.code ?? e.message}`));
    if (cancel.ms !== undefined) timer = setTimeout(abandon, cancel.ms);
    req.end(payload);
  });
}

// One stream read to its end, for the checks before and after the load.
function wholeStream(port, api, prompt) {
  return cancelledStream(port, { api, prompt, cancel: {} });
}

// The plan of one stream: API, what the agent does, when the client leaves.
function planStream(r, i, transport) {
  const api = r.next() < 0.5 ? 'chat' : 'messages';
  const text = `stream ${i} `.padEnd(120, 'x');
  const kind = r.next();
  let directives;
  if (kind < 0.6) {
    directives = `reply=${text}; pieces=${r.int(5, 30)}; delay=${r.int(1, 8)}`;
  } else if (kind < 0.75) {
    directives = `reply=${text}; pieces=3; delay=${r.int(1, 5)}; hang`;  // hangs after some text
  } else if (kind < 0.85) {
    directives = transport === 'acp' ? 'hang' : 'hang=before';  // no text at all
  } else {
    directives = `reply=${text}`;  // quick: the cancel may come after the end
  }
  // A fifth continue one of a few shared conversations.
  const session = r.next() < 0.2 ? `cancel-load-${r.int(1, 8)}` : undefined;
  // After a random time, or after a random number of frames (with a time
  // limit, for an agent that sends none).
  const cancel = r.next() < 0.5 ? { ms: r.int(0, 150) } : { frames: r.int(0, 8), ms: r.int(300, 1000) };
  return { api, prompt: `${i}: [[fake: ${directives}]]`, session, cancel };
}

async function runPool(plans, parallel, fn) {
  let next = 0;
  const workers = Array.from({ length: parallel }, async () => {
    while (next < plans.length) {
      const p = plans[next++];
      await fn(p);
    }
  });
  await Promise.all(workers);
}

// Waits until the load's agents are gone (the ACP pool's workers stay) and
// the service's descriptors and threads are back to `base` (when given) and
// have not moved for a second; at most `limit` ms, so that a leak shows as
// figures that never came back.
async function settle(svc, transport, base = null, limit = 20000) {
  const t0 = Date.now();
  let steady = 0;
  let last = null;
  for (;;) {
    const s = snapshot(svc);
    const quiet = (transport === 'acp' ? s.orphans === 0 && s.agents <= SLOTS : s.agents === 0) &&
      (!base || (s.fds <= base.fds && s.threads <= base.threads));
    steady = last && last.fds === s.fds && last.threads === s.threads ? steady + 1 : 0;
    if ((quiet && steady >= 4) || Date.now() - t0 > limit) return { ...s, after: Date.now() - t0, quiet };
    last = s;
    await sleep(250);
  }
}

function showSnapshot(label, s) {
  row(label, `fds ${s.fds}`, `threads ${s.threads}`, `agents ${s.agents}`,
    `orphans ${s.orphans}`, `zombies ${s.zombies}`, `workspaces ${s.workspaces}`);
}

// Ends what the run left, by pid: agents that outlived their service.
function cleanUp(svc) {
  for (const p of markedProcesses(svc.marker, -1)) {
    try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
  }
  rmSync(svc.base, { recursive: true, force: true });
}

// One whole stream per API, then as many at once as there are slots (on
// ACP that starts every worker).
async function warmUp(svc) {
  const out = [];
  for (const api of ['chat', 'messages']) out.push(await wholeStream(svc.port, api, 'warm up [[fake: reply=hi]]'));
  out.push(...await Promise.all(Array.from({ length: SLOTS }, (_, i) =>
    wholeStream(svc.port, i % 2 ? 'chat' : 'messages', `warm ${i} [[fake: reply=hi; pieces=4; delay=20]]`))));
  return out;
}

function summary(outcomes) {
  const tally = new Map();
  for (const o of outcomes) tally.set(o, (tally.get(o) ?? 0) + 1);
  return [...tally].map(([o, n]) => `${n} ${o}`).join(', ');
}

async function loadOn(transport) {
  console.log(`\n${transport.toUpperCase()} transport${transport === 'acp' ? ' (--use-acp)' : ''}: ${STREAMS} streams, ${PARALLEL} clients at a time, max_concurrent ${SLOTS}, seed ${SEED}`);
  const svc = await startService(transport);
  try {
    showSnapshot('at start', snapshot(svc));
    const warm = await warmUp(svc);
    if (!warm.every((o) => o === 'completed')) throw new Error(`warm-up: ${warm.join(', ')}`);
    const before = await settle(svc, transport);
    showSnapshot('before the load (after warm-up)', before);

    const r = rng(SEED);
    const plans = Array.from({ length: STREAMS }, (_, i) => planStream(r, i, transport));
    const outcomes = new Map();
    // The highest counts while the load runs, sampled every 100 ms.
    const peak = { fds: 0, threads: 0, agents: 0, workspaces: 0 };
    const sampler = setInterval(() => {
      const s = snapshot(svc);
      for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], s[k]);
    }, 100);
    const t0 = Date.now();
    await runPool(plans, PARALLEL, async (p) => {
      const o = await cancelledStream(svc.port, p);
      outcomes.set(o, (outcomes.get(o) ?? 0) + 1);
    });
    const took = Date.now() - t0;
    clearInterval(sampler);
    row('load took', `${took} ms`);
    for (const [o, n] of [...outcomes].sort()) row(`  ${o}`, String(n));
    row('peak during the load (sampled every 100 ms)', `fds ${peak.fds}`, `threads ${peak.threads}`,
      `agents ${peak.agents}`, `workspaces ${peak.workspaces}`);

    const after = await settle(svc, transport, before);
    showSnapshot(after.quiet ? `after the load (back after ${after.after} ms)` : `after the load (not back after ${after.after} ms)`, after);
    for (const p of after.procs.filter((q) => q.state !== 'Z' && !childPids(svc.pid).has(q.pid))) {
      row(`  left: pid ${p.pid}`, `state ${p.state}`, `parent ${p.ppid}`);
    }
    // The same warm-up again, so that both sides count the same workers.
    const check = await warmUp(svc);
    const again = await settle(svc, transport, before);
    showSnapshot('after the load and the same warm-up', again);
    row('  its streams', summary(check));
    row('change in descriptors / threads over the load', `${again.fds - before.fds}`, `${again.threads - before.threads}`);

    // Shutdown with streams in flight: SIGTERM, then what remains.
    // Half of them slow, half with an agent that hangs after some text (a
    // hung agent writes nothing, so no broken pipe ends it).
    const inflight = Array.from({ length: SLOTS }, (_, i) =>
      wholeStream(svc.port, i % 2 ? 'chat' : 'messages', i % 4 < 2
        ? `in flight ${i} [[fake: reply=${'y'.repeat(40)}; pieces=40; delay=50]]`
        : `in flight ${i} [[fake: reply=${'y'.repeat(40)}; pieces=2; hang]]`));
    await sleep(300);
    const sent = Date.now();
    process.kill(svc.pid, 'SIGTERM');
    const exit = await Promise.race([svc.exited, sleep(10000).then(() => null)]);
    const ends = await Promise.race([Promise.all(inflight), sleep(2000).then(() => ['(clients still open)'])]);
    if (!exit) {
      row('SIGTERM with streams in flight', 'no exit within 10 s (killed)');
      svc.child.kill('SIGKILL');
      await svc.exited;
    } else {
      row('SIGTERM with streams in flight', `exit ${exit.code ?? exit.signal} after ${exit.at - sent} ms`);
    }
    row('  the in-flight streams', summary(ends));
    await sleep(500);  // the kernel's view of what the exit ended
    const left = markedProcesses(svc.marker, svc.pid).filter((p) => p.state !== 'Z');
    row('  left after the exit', `agents ${left.length}`, `workspaces ${readdirSync(svc.tmp).length}`);
  } finally {
    if (svc.child.exitCode === null && svc.child.signalCode === null) {
      svc.child.kill('SIGKILL');
      await svc.exited;
    }
    cleanUp(svc);
  }
}

console.log(`quorvane cancellation load: ${availableParallelism()} CPUs (nproc), node ${process.version}`);
for (const t of chosen) await loadOn(t);
