#!/usr/bin/env node
// Requests per second of whole (non-streamed) chat completions with many
// clients at once, on the CLI transport against the stand-in agent, which
// answers at once: so what is measured is what the service spends per
// request around the agent's start. Three sides, taken in turns in the same
// run: the service with the chat-only workspace on (the default), with it
// off, and a bare relay (bench/bare_relay.cpp) that only starts the agent
// with the same command line and returns its output.
//
//   node bench/request_rate.mjs [--binary PATH] [--agent PATH] [--clients N]
//     [--seconds S] [--rounds R] [--other PATH] [on] [off] [relay] [other]
//
// "other" is a second build of the service (--other), chat-only on, taken in
// the same turns: for a before/after comparison on a machine whose load
// changes from minute to minute.
//
// Defaults: 32 clients on keep-alive connections, 4 s of load per side and
// round after 0.5 s of warm-up, 3 rounds; the median of the rounds is
// reported with its ratio to the relay. The service runs with
// max_concurrent 64 so that its slots do not bound the rate.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { cleanEnv, freePort, median, startService, takeOption } from './lib.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => takeOption(argv, name, fallback);
const binary = resolve(opt('--binary', process.env.QV_BINARY ?? join(root, 'build', 'quorvane')));
const agent = resolve(opt('--agent', process.env.QV_FAKE_AGENT ?? join(root, 'build', 'tests', 'fake_agent')));
const CLIENTS = Number(opt('--clients', 32));
const SECONDS = Number(opt('--seconds', 4));
const ROUNDS = Number(opt('--rounds', 3));
const otherBinary = opt('--other', null);
const all = ['on', 'off', 'relay', 'other'];
const chosen = argv.length ? argv : all.filter((s) => s !== 'other' || otherBinary);
if (chosen.includes('other') && !otherBinary) throw new Error('the side "other" needs --other PATH');
for (const name of chosen) {
  if (!all.includes(name)) throw new Error(`unknown side ${name}; known: ${all.join(', ')}`);
}
for (const p of [binary, agent]) if (!existsSync(p)) throw new Error(`missing ${p}: build first`);

const body = JSON.stringify({ model: 'auto', stream: false, messages: [{ role: 'user', content: 'hello' }] });

function post(port, httpAgent) {
  return new Promise((res, rej) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/v1/chat/completions', agent: httpAgent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
    }, (r) => {
      let text = '';
      r.setEncoding('utf8');
      r.on('data', (d) => { text += d; });
      r.on('end', () => res(r.statusCode === 200 && text.includes('"content":"') ? 1 : 0));
      r.on('error', rej);
    });
    req.on('error', rej);
    req.end(body);
  });
}

// CLIENTS loops, each on its own keep-alive connection, for `ms`
// milliseconds; the completed good answers and the failures.
async function load(port, ms) {
  const httpAgent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });
  const end = Date.now() + ms;
  let ok = 0;
  let bad = 0;
  const loop = async () => {
    while (Date.now() < end) {
      if (await post(port, httpAgent)) ok++;
      else bad++;
    }
  };
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CLIENTS }, loop));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  httpAgent.destroy();
  return { rate: ok / secs, bad };
}

let relayTool;
function buildRelay() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-relay-tool-'));
  relayTool = join(dir, 'bare_relay');
  execFileSync('g++', ['-std=c++17', '-O2', '-pthread', '-o', relayTool, join(root, 'bench', 'bare_relay.cpp')],
    { stdio: 'inherit' });
  return dir;
}

async function startRelay() {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-relay-'));
  const child = spawn(relayTool, [String(port), agent], { cwd: dir, env: cleanEnv({ TMPDIR: dir }), stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((res, rej) => {
    child.stdout.once('data', res);
    child.once('exit', (c) => rej(new Error(`relay exited with ${c}`)));
  });
  return {
    port,
    async stop() {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function start(side) {
  if (side === 'relay') return startRelay();
  const svc = await startService({
    binary: side === 'other' ? resolve(otherBinary) : binary,
    agent,
    config: ['max_concurrent: 64', `chat_only_workspace: ${side !== 'off'}`, 'log_level: warn'],
  });
  return svc;
}

const toolDir = chosen.includes('relay') ? buildRelay() : null;
const rates = Object.fromEntries(chosen.map((s) => [s, []]));
const failures = Object.fromEntries(chosen.map((s) => [s, 0]));
try {
  for (let round = 0; round < ROUNDS; round++) {
    for (const side of chosen) {
      const svc = await start(side);
      try {
        await load(svc.port, 500);
        const { rate, bad } = await load(svc.port, SECONDS * 1000);
        rates[side].push(rate);
        failures[side] += bad;
      } finally {
        await svc.stop();
      }
    }
  }
} finally {
  if (toolDir) rmSync(toolDir, { recursive: true, force: true });
}

const label = {
  on: 'quorvane, chat-only workspace on',
  off: 'quorvane, chat-only workspace off',
  relay: 'bare relay',
  other: 'other build, chat-only workspace on',
};
console.log(`request rate: ${CLIENTS} clients, stream false, ${SECONDS} s x ${ROUNDS} rounds (median req/s)`);
const relay = rates.relay ? median(rates.relay) : null;
for (const side of chosen) {
  const m = median(rates[side]);
  const ratio = relay && side !== 'relay' ? `  ${(m / relay).toFixed(2)} x relay` : '';
  const runs = rates[side].map((r) => r.toFixed(0)).join(' ');
  console.log(`  ${label[side].padEnd(38)} ${m.toFixed(0).padStart(7)} req/s${ratio}  [${runs}]${failures[side] ? `  ${failures[side]} failed` : ''}`);
}
