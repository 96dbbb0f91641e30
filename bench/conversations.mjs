#!/usr/bin/env node
// What a conversation costs the agent, old behaviour beside new, in one run:
// the bytes the service sends the agent turn by turn, the agent sessions it
// opens, the time to the first content, and how a burst of requests is
// served on a few slots. The stand-in agent models a real agent's costs
// (FAKE_AGENT_COSTS), so that a prompt that grows shows in the times too.
//
//   node bench/conversations.mjs [--binary PATH] [--agent PATH]
//     [--before-binary PATH] [--costs BODY] [--one-at-a-time] [--every-turn]
//     [chat] [tools] [burst]
//
// chat and tools run the service with continue_conversations false (old)
// and true (new), the same binary; burst runs the binary given with
// --before-binary (old) and --binary (new). bench/README.md says more.
import { mkdtempSync, rmSync, existsSync, openSync, readSync, closeSync, fstatSync } from 'node:fs';
import { tmpdir, availableParallelism, loadavg } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import http from 'node:http';
import { launchService } from '../tests/e2e/harness.mjs';
import { cleanEnv, median, takeOption } from './lib.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const opt = (name, fallback) => takeOption(argv, name, fallback);
const flag = (name) => {
  const i = argv.indexOf(name);
  if (i >= 0) argv.splice(i, 1);
  return i >= 0;
};
// Absolute: the agent runs inside its own workspace directory.
const binary = resolve(opt('--binary', process.env.QV_BINARY ?? join(root, 'build', 'quorvane')));
const agent = resolve(opt('--agent', process.env.QV_FAKE_AGENT ?? join(root, 'build', 'tests', 'fake_agent')));
const beforeOpt = opt('--before-binary', process.env.QV_BEFORE_BINARY);
const beforeBinary = beforeOpt ? resolve(beforeOpt) : null;
// A real agent's costs: 0.3 s to start, 20 ms per 1,000 bytes of prompt
// before the first token, and a tenth of that for the session's earlier
// prompts, which it reads again mostly from its cache.
const costs = opt('--costs', 'start_ms=300; first_token_ms_per_kb=20; context_ms_per_kb=2');
// Each turn of the burst takes this long in the agent before it answers.
const burstTurnMs = Number(opt('--burst-turn-ms', '500'));
const oneAtATime = flag('--one-at-a-time');
const everyTurn = flag('--every-turn');
const all = ['chat', 'tools', 'burst'];
const chosen = argv.length ? argv : all;
for (const name of chosen) {
  if (!all.includes(name)) throw new Error(`unknown scenario ${name}; known: ${all.join(', ')}`);
}
for (const p of [binary, agent, ...(beforeBinary ? [beforeBinary] : [])]) {
  if (!existsSync(p)) throw new Error(`missing ${p}: build first (bench/run.sh conversations does)`);
}

const transports = [
  { name: 'CLI', args: [] },
  { name: 'ACP', args: ['--use-acp'] },
];
const QUEUE_TIMEOUT_S = 60;
const bytes = (s) => Buffer.byteLength(s, 'utf8');

// ---------------------------------------------------------------------------
// The service and what the stand-in recorded.

// The lines appended to a record file since the last read, each with the
// time it was first seen (performance.now()); poll() may be called as often
// as wanted, so that the times are those of the appends.
class RecordTail {
  constructor(path) {
    this.path = path;
    this.offset = 0;
    this.partial = '';
    this.lines = [];
    this.taken = 0;
  }

  poll() {
    if (!existsSync(this.path)) return;
    const fd = openSync(this.path, 'r');
    try {
      const size = fstatSync(fd).size;
      if (size <= this.offset) return;
      const buf = Buffer.alloc(size - this.offset);
      const n = readSync(fd, buf, 0, buf.length, this.offset);
      this.offset += n;
      const at = performance.now();
      const text = this.partial + buf.subarray(0, n).toString('utf8');
      const parts = text.split('\n');
      this.partial = parts.pop();
      for (const l of parts) if (l) this.lines.push({ at, rec: JSON.parse(l) });
    } finally {
      closeSync(fd);
    }
  }

  // The lines not taken before.
  take() {
    this.poll();
    const out = this.lines.slice(this.taken);
    this.taken = this.lines.length;
    return out;
  }
}

// The services running, stopped when the run is interrupted, so that no
// service, agent or directory outlives it.
const live = new Set();
let interrupted = false;
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    if (interrupted) return;
    interrupted = true;
    // The requests in flight fail as their services go: expected by now.
    process.on('uncaughtException', () => {});
    process.on('unhandledRejection', () => {});
    await Promise.allSettled([...live].map((svc) => svc.stop()));
    process.exit(130);
  });
}

// A service on a free port with the stand-in recording what it receives
// (both record files) and taking the agent costs given.
async function start({ bin = binary, transport, continueConversations = true, toolCalls = false,
  maxConcurrent = 1, agentCosts = costs, directives }) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-bench-conv-'));
  const record = join(dir, 'agent-record.jsonl');
  const acpRecord = join(dir, 'acp-record.jsonl');
  const env = cleanEnv({
    FAKE_AGENT_RECORD: record,
    FAKE_AGENT_ACP_RECORD: acpRecord,
    FAKE_AGENT_COSTS: agentCosts,
    ...(directives ? { FAKE_AGENT_DIRECTIVES: directives } : {}),
  });
  const svc = await launchService({
    dir,
    binary: bin,
    agent,
    config: [
      `max_concurrent: ${maxConcurrent}`,
      `continue_conversations: ${continueConversations}`,
      `queue_timeout: ${QUEUE_TIMEOUT_S}`,
    ],
    args: [...transport.args, ...(toolCalls ? ['--tool-calls'] : [])],
    env,
  });
  const handle = {
    ...svc,
    transport,
    cli: new RecordTail(record),
    acp: new RecordTail(acpRecord),
    async stop() {
      live.delete(handle);
      await svc.stop();
    },
  };
  live.add(handle);
  return handle;
}

// What the agent was sent since the last look: the prompt of every --print
// run (CLI) or session/prompt (ACP), and the sessions opened (a --print run
// is a session of its own). Each prompt comes with the time its record line
// was first seen, which is when the agent began on it.
function agentReceived(svc) {
  const cli = svc.cli.take().filter((l) => l.rec.argv?.[0] === '--print');
  const acp = svc.acp.take().filter((l) => l.rec.event === 'recv');
  if (svc.transport.name === 'CLI') {
    return { prompts: cli.map((l) => ({ at: l.at, text: l.rec.argv.at(-1) })), sessions: cli.length };
  }
  const prompts = acp.filter((l) => l.rec.msg?.method === 'session/prompt').map((l) => ({
    at: l.at,
    text: l.rec.msg.params.prompt.filter((p) => p.type === 'text').map((p) => p.text).join(''),
  }));
  return { prompts, sessions: acp.filter((l) => l.rec.msg?.method === 'session/new').length };
}

// One streamed chat completion: the text and calls it carried, rebuilt into
// the assistant message a client sends back, and the time (ms from sending)
// of the first frame with content text or a call.
function streamChat(port, { messages, tools, headers = {}, onSent }) {
  const body = JSON.stringify({ model: 'auto', stream: true, messages, ...(tools ? { tools } : {}) });
  return new Promise((res, rej) => {
    const t0 = performance.now();
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/v1/chat/completions', agent: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...headers },
    }, (r) => {
      let buf = '';
      let content = '';
      const calls = [];
      let firstContent = null;
      let finish = null;
      let done = false;
      let error = null;
      r.setEncoding('utf8');
      r.on('data', (d) => {
        buf += d;
        let cut;
        while ((cut = buf.indexOf('\n\n')) >= 0) {
          const frame = buf.slice(0, cut);
          buf = buf.slice(cut + 2);
          if (!frame.startsWith('data: ')) continue;
          const data = frame.slice(6);
          if (data === '[DONE]') { done = true; continue; }
          const chunk = JSON.parse(data);
          if (chunk.error) { error = chunk.error.message ?? JSON.stringify(chunk.error); continue; }
          const choice = chunk.choices?.[0];
          if (!choice) continue;
          const delta = choice.delta ?? {};
          if ((delta.content || delta.tool_calls) && firstContent === null) firstContent = performance.now() - t0;
          if (delta.content) content += delta.content;
          for (const tc of delta.tool_calls ?? []) {
            const c = (calls[tc.index] ??= { id: '', type: 'function', function: { name: '', arguments: '' } });
            if (tc.id) c.id = tc.id;
            if (tc.function?.name) c.function.name += tc.function.name;
            if (tc.function?.arguments) c.function.arguments += tc.function.arguments;
          }
          if (choice.finish_reason) finish = choice.finish_reason;
        }
      });
      r.on('end', () => {
        const ok = r.statusCode === 200 && done && !error && finish !== null;
        const message = { role: 'assistant', content: content || null };
        if (calls.length) message.tool_calls = calls;
        res({ ok, status: r.statusCode, error, finish, firstContent, total: performance.now() - t0, message, content, calls });
      });
      r.on('error', rej);
    });
    req.on('error', rej);
    req.end(body);
    onSent?.(t0);
  });
}

// ---------------------------------------------------------------------------
// Scripted conversations.

const filler = 'The quick brown fox jumps over the lazy dog while the band plays on and the tide comes in. ';
// ASCII text of exactly n bytes starting with head, ending in a letter or a
// full stop (the stand-in drops blanks around directive values).
function textOf(head, n) {
  let s = head;
  while (s.length < n) s += filler;
  s = s.slice(0, n);
  return s.endsWith(' ') ? `${s.slice(0, -1)}.` : s;
}

const CHAT_TURNS = 30;
const USER_BYTES = 300;
const ANSWER_BYTES = 1500;
// Every answer of the chat, scripted once for the agent (no block in the
// messages, so the bytes of a user turn are its own text only).
const chatAnswer = textOf('Here is my answer. ', ANSWER_BYTES);
const chatDirectives = `[[fake: reply=${chatAnswer}; pieces=5]]`;
const userTurn = (k) => textOf(`Turn ${k} of our chat: please think about this and answer at length. `, USER_BYTES);

// A chat of CHAT_TURNS turns; per turn the bytes sent to the agent, the
// bytes of the new message, the sessions opened and the time to first
// content.
async function runChat(svc, { header }) {
  const messages = [];
  const turns = [];
  const headers = header ? { 'X-Cursor-Session-ID': `bench-chat-${svc.port}` } : {};
  agentReceived(svc);
  for (let k = 1; k <= CHAT_TURNS; k++) {
    const user = userTurn(k);
    messages.push({ role: 'user', content: user });
    const r = await streamChat(svc.port, { messages, headers });
    if (!r.ok || r.content !== chatAnswer) {
      throw new Error(`chat turn ${k} on ${svc.transport.name}: ${JSON.stringify({ ...r, message: undefined, content: r.content.slice(0, 80) })}`);
    }
    messages.push(r.message);
    const got = agentReceived(svc);
    turns.push({ sent: got.prompts.reduce((n, p) => n + bytes(p.text), 0), fresh: bytes(user), sessions: got.sessions, first: r.firstContent });
  }
  return turns;
}

const TOOL_TURNS = 10;
const toolNames = ['read_file', 'write_file', 'list_directory', 'search_text', 'run_tests', 'git_status',
  'git_diff', 'fetch_url', 'query_database', 'send_email', 'create_calendar_event', 'translate_text'];
const TOOL_DECL_BYTES = 11000;

// Twelve function tools of about TOOL_DECL_BYTES of JSON in all, with the
// descriptions and schemas of a coding assistant's tools.
function toolDeclarations() {
  const make = (name, pad) => ({
    type: 'function',
    function: {
      name,
      description: `${name.replace(/_/g, ' ')}: runs in the user's project and returns its output as text. ` +
        `Use it only when the answer depends on what it returns; say what you expect before you call it. ${pad}`.trim(),
      parameters: {
        type: 'object',
        properties: {
          path: { type: 'string', description: 'Path relative to the project root, with forward slashes.' },
          query: { type: 'string', description: 'What to look for or what to do, in plain words or as a pattern.' },
          limit: { type: 'integer', minimum: 1, maximum: 1000, description: 'At most this many lines or items in the output.' },
          dry_run: { type: 'boolean', description: 'Report what would happen without changing anything.' },
          options: {
            type: 'object',
            properties: {
              encoding: { type: 'string', enum: ['utf-8', 'latin-1', 'binary'] },
              timeout_ms: { type: 'integer', minimum: 0 },
            },
            additionalProperties: false,
          },
        },
        required: ['path'],
        additionalProperties: false,
      },
    },
  });
  const bare = toolNames.reduce((n, name) => n + bytes(JSON.stringify(make(name, ''))), 0);
  const pad = textOf('', Math.max(0, Math.round((TOOL_DECL_BYTES - bare) / toolNames.length) - 1));
  return toolNames.map((name) => make(name, pad));
}

// A directive value: `;` and `]` escaped as the stand-in reads them.
const escapeValue = (text) => text.replace(/\\/g, '\\\\').replace(/;/g, '\\;').replace(/\]/g, '\\]');
const callDirective = (k) => {
  const name = toolNames[(k - 1) % toolNames.length];
  return `[[fake: call=${name} ${escapeValue(JSON.stringify({ path: `src/step_${k}.txt`, limit: 40 }))}]]`;
};
// The result of call k, which scripts the next call (or, for the last, the
// answer): the client's new message of that turn.
const toolResult = (k) => `${textOf(`Output of step ${k}: `, 400)} ${k + 1 < TOOL_TURNS
  ? callDirective(k + 1)
  : `[[fake: result_reply=${escapeValue(`All ${k} steps ran; the last said: done.`)}]]`}`;

// A tool loop of TOOL_TURNS requests: the user's question, then one result
// per turn, each answered by the next call, the last by text.
async function runTools(svc, { header, tools }) {
  const first = `Run the steps of the release checklist, one tool at a time. ${callDirective(1)}`;
  const messages = [{ role: 'user', content: first }];
  const headers = header ? { 'X-Cursor-Session-ID': `bench-tools-${svc.port}` } : {};
  const turns = [];
  let fresh = bytes(first);
  agentReceived(svc);
  for (let k = 1; k <= TOOL_TURNS; k++) {
    const r = await streamChat(svc.port, { messages, tools, headers });
    const wantCall = k < TOOL_TURNS;
    if (!r.ok || (wantCall ? r.calls.length !== 1 || r.finish !== 'tool_calls' : r.calls.length !== 0)) {
      throw new Error(`tool turn ${k} on ${svc.transport.name}: ${JSON.stringify({ ...r, message: undefined })}`);
    }
    const got = agentReceived(svc);
    turns.push({ sent: got.prompts.reduce((n, p) => n + bytes(p.text), 0), fresh, sessions: got.sessions, first: r.firstContent });
    if (!wantCall) break;
    messages.push(r.message);
    const result = toolResult(k);
    messages.push({ role: 'tool', tool_call_id: r.calls[0].id, content: result });
    fresh = bytes(result);
  }
  return turns;
}

// ---------------------------------------------------------------------------
// The burst: many streamed requests at once on a few slots.

const BURST = 64;
const BURST_SLOTS = 4;
const BURST_GAP_MS = 10;

async function runBurst(bin, transport) {
  const svc = await start({
    bin, transport, maxConcurrent: BURST_SLOTS, agentCosts: `${costs}; first_token_ms=${burstTurnMs}`,
    directives: 'reply=Burst answer.',
  });
  try {
    // The record lines are stamped as they appear: that is when each
    // request's agent turn began.
    const poller = setInterval(() => { svc.cli.poll(); svc.acp.poll(); }, 2);
    const sentAt = [];
    const runs = [];
    const t0 = performance.now();
    for (let i = 0; i < BURST; i++) {
      const content = `Burst request ${i} of ${BURST}: answer when it is your turn.`;
      runs.push(streamChat(svc.port, { messages: [{ role: 'user', content }], onSent: (t) => { sentAt[i] = t; } })
        .catch((e) => ({ ok: false, error: String(e) })));
      await new Promise((r) => setTimeout(r, BURST_GAP_MS));
    }
    const results = await Promise.all(runs);
    const wall = performance.now() - t0;
    clearInterval(poller);
    const started = new Array(BURST).fill(null);
    for (const p of agentReceived(svc).prompts) {
      const m = p.text.match(/Burst request (\d+) of/);
      if (m && started[Number(m[1])] === null) started[Number(m[1])] = p.at;
    }
    // Arrival order is the order sent (BURST_GAP_MS apart); start order the
    // order in which the agents' record lines appeared.
    let outOfOrder = 0;
    for (let i = 0; i < BURST; i++) {
      for (let j = i + 1; j < BURST; j++) {
        if (started[i] !== null && started[j] !== null && started[j] < started[i]) outOfOrder++;
      }
    }
    const waits = started.map((s, i) => (s === null ? null : s - sentAt[i])).filter((w) => w !== null);
    const failed = results.map((r, i) => ({ r, i })).filter(({ r }) => !r.ok);
    const unserved = failed.filter(({ i }) => started[i] === null);
    return {
      outOfOrder,
      p50: percentile(waits, 50),
      p99: percentile(waits, 99),
      max: Math.max(...waits),
      failed: failed.length,
      unserved: unserved.length,
      unservedEarly: unserved.filter(({ r }) => (r.total ?? 0) < QUEUE_TIMEOUT_S * 1000).length,
      wall,
    };
  } finally {
    await svc.stop();
  }
}

// Linear between the two nearest ranks, so that p99 of 64 waits is not
// simply the largest.
function percentile(xs, p) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const at = (p / 100) * (s.length - 1);
  const lo = Math.floor(at);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (at - lo);
}

// ---------------------------------------------------------------------------
// Tables.

const fmt = (x, digits = 0) => (x === null || x === undefined ? '-' : Number.isFinite(x) ? x.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits }) : String(x));
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b !== 0 ? `${(a / b).toFixed(2)}x` : '-');

function printTable(head, rows) {
  const widths = head.map((h, c) => Math.max(bytes(h), ...rows.map((r) => String(r[c] ?? '').length)));
  const line = (cells) => `  ${cells.map((v, c) => (c === 0 ? String(v).padEnd(widths[c]) : String(v ?? '').padStart(widths[c]))).join('  ')}`.trimEnd();
  console.log(line(head));
  console.log(line(widths.map((w) => '-'.repeat(w))));
  for (const r of rows) console.log(line(r));
}

// Runs the jobs together (or one after another with --one-at-a-time): the
// agents mostly sleep, so services side by side hardly disturb each other.
async function together(jobs) {
  if (!oneAtATime) return Promise.all(jobs.map((j) => j()));
  const out = [];
  for (const j of jobs) out.push(await j());
  return out;
}

// Totals of a conversation's turns.
function totals(turns) {
  const sent = turns.reduce((n, t) => n + t.sent, 0);
  const fresh = turns.reduce((n, t) => n + t.fresh, 0);
  return {
    sent, fresh, sessions: turns.reduce((n, t) => n + t.sessions, 0),
    firstMedian: median(turns.map((t) => t.first)), firstSum: turns.reduce((n, t) => n + t.first, 0),
  };
}

// One conversation scenario on both transports, with and without the
// header, old (continue_conversations: false) beside new (true).
async function conversationScenario({ title, run, turnsShown, toolCalls = false, extraRows = () => [], goals }) {
  const variants = [];
  for (const transport of transports) {
    for (const header of [true, false]) {
      for (const cc of [false, true]) variants.push({ transport, header, cc });
    }
  }
  const results = await together(variants.map((v) => async () => {
    const svc = await start({ transport: v.transport, continueConversations: v.cc, toolCalls, directives: run.directives });
    try {
      return { ...v, turns: await run.fn(svc, { header: v.header }) };
    } finally {
      await svc.stop();
    }
  }));
  const pick = (t, header, cc) => results.find((r) => r.transport === t && r.header === header && r.cc === cc);
  const summary = {};
  for (const transport of transports) {
    console.log(`\n${title} on ${transport.name}${transport.args.length ? ` (${transport.args.join(' ')})` : ''}, max_concurrent 1`);
    console.log('  old: continue_conversations: false; new: true; same binary, same run');
    const head = ['figure', 'header: old', 'new', 'new/old', 'no header: old', 'new', 'new/old', 'goal (new)'];
    const rows = [];
    const cols = [true, false].map((h) => [pick(transport, h, false), pick(transport, h, true)]);
    const perTurn = (label, f, digits = 0) => {
      const cells = [];
      for (const [o, n] of cols) cells.push(fmt(f(o), digits), fmt(f(n), digits), ratio(f(n), f(o)));
      return [label, ...cells, ''];
    };
    for (const k of turnsShown) rows.push(perTurn(`turn ${k}: bytes sent to the agent`, (r) => r.turns[k - 1].sent));
    for (const k of turnsShown) rows.push(perTurn(`turn ${k}: first content (ms)`, (r) => r.turns[k - 1].first));
    const tot = cols.map(([o, n]) => [totals(o.turns), totals(n.turns)]);
    const totalRow = (label, f, digits = 0, goal = '') => {
      const cells = [];
      for (const [o, n] of tot) cells.push(fmt(f(o), digits), fmt(f(n), digits), ratio(f(n), f(o)));
      return [label, ...cells, goal];
    };
    const turnsCount = cols[0][0].turns.length;
    rows.push(totalRow(`bytes sent, ${turnsCount} turns`, (t) => t.sent));
    rows.push(totalRow('bytes of new messages', (t) => t.fresh));
    const g = goals(transport);
    rows.push(totalRow('sent / new messages', (t) => t.sent / t.fresh, 2, g.ratio ?? ''));
    rows.push(totalRow('agent sessions opened', (t) => t.sessions, 0, g.sessions ?? ''));
    rows.push(totalRow('first content, median (ms)', (t) => t.firstMedian));
    rows.push(totalRow(`first content, sum of ${turnsCount} turns (ms)`, (t) => t.firstSum));
    rows.push(...extraRows(transport, tot));
    printTable(head, rows);
    summary[transport.name] = tot;
  }
  return summary;
}

const met = (ok) => (ok ? 'met' : 'NOT met');

async function chat() {
  const shown = everyTurn ? Array.from({ length: CHAT_TURNS }, (_, i) => i + 1) : [1, 2, 3, 5, 10, 20, 30];
  const summary = await conversationScenario({
    title: `${CHAT_TURNS}-turn chat (user turns of ${USER_BYTES} bytes, answers of ${ANSWER_BYTES.toLocaleString('en-US')})`,
    run: { fn: runChat, directives: chatDirectives },
    turnsShown: shown,
    goals: (t) => (t.name === 'ACP' ? { ratio: '<= 1.2', sessions: '1' } : {}),
  });
  // The goals are the ACP transport's; the CLI transport starts every turn
  // anew and is sent the whole conversation in any case.
  const a = summary.ACP;
  console.log('\n  goals on ACP (new): bytes sent at most 1.2x the new messages, one agent session per chat');
  for (const [i, name] of [[0, 'with the header'], [1, 'without it']]) {
    const n = a[i][1];
    console.log(`    ${name.padEnd(16)} sent / new ${(n.sent / n.fresh).toFixed(2)} (${met(n.sent <= 1.2 * n.fresh)}), sessions ${n.sessions} (${met(n.sessions === 1)})`);
  }
}

async function tools() {
  const decls = toolDeclarations();
  const declBytes = bytes(JSON.stringify(decls));
  await conversationScenario({
    title: `${TOOL_TURNS}-turn tool loop (${decls.length} tools, ${declBytes.toLocaleString('en-US')} bytes of declarations, --tool-calls)`,
    run: { fn: (svc, o) => runTools(svc, { ...o, tools: decls }) },
    toolCalls: true,
    turnsShown: Array.from({ length: TOOL_TURNS }, (_, i) => i + 1),
    extraRows: (transport, tot) => [[
      'sent / (new messages + declarations once)',
      ...tot.flatMap(([o, n]) => [(o.sent / (o.fresh + declBytes)).toFixed(2), (n.sent / (n.fresh + declBytes)).toFixed(2), ratio(n.sent / (n.fresh + declBytes), o.sent / (o.fresh + declBytes))]),
      '',
    ]],
    goals: (t) => (t.name === 'ACP' ? { sessions: '1' } : {}),
  });
  console.log('  (the declarations are sent as the tool section of the prompt, which is not a message)');
}

async function burst() {
  console.log(`\nburst: ${BURST} streamed requests ${BURST_GAP_MS} ms apart, max_concurrent ${BURST_SLOTS}, each agent turn ${burstTurnMs} ms (first_token_ms) on top of the costs`);
  if (!beforeBinary) console.log('  no --before-binary: the new figures alone (bench/run.sh builds one from BEFORE_REF)');
  else console.log(`  old: ${beforeBinary}\n  new: ${binary}`);
  const rows = [];
  for (const transport of transports) {
    const o = beforeBinary ? await runBurst(beforeBinary, transport) : null;
    const n = await runBurst(binary, transport);
    const row = (label, f, digits, goal = '') => {
      const vo = o ? f(o) : null;
      return [`${transport.name}: ${label}`, ...(beforeBinary ? [fmt(vo, digits)] : []), fmt(f(n), digits), ...(beforeBinary ? [ratio(f(n), vo)] : []), goal];
    };
    rows.push(row(`pairs served out of arrival order (of ${(BURST * (BURST - 1)) / 2})`, (r) => r.outOfOrder, 0, `0 (${met(n.outOfOrder === 0)})`));
    rows.push(row('wait for the agent, p50 (ms)', (r) => r.p50, 0));
    rows.push(row('wait for the agent, p99 (ms)', (r) => r.p99, 0));
    rows.push(row('wait for the agent, max (ms)', (r) => r.max, 0));
    rows.push(row('requests failed', (r) => r.failed, 0));
    rows.push(row(`failed without reaching an agent within ${QUEUE_TIMEOUT_S} s`, (r) => r.unservedEarly, 0, `0 (${met(n.unservedEarly === 0)})`));
    rows.push(row('whole burst (ms)', (r) => r.wall, 0));
  }
  printTable(['figure', ...(beforeBinary ? ['old'] : []), 'new', ...(beforeBinary ? ['new/old'] : []), 'goal (new)'], rows);
}

const scenarios = { chat, tools, burst };
const began = performance.now();
console.log(`quorvane conversations: ${availableParallelism()} CPUs (nproc), load ${loadavg()[0].toFixed(2)}, node ${process.version}`);
console.log(`service ${binary}\nagent   ${agent}\nagent costs (FAKE_AGENT_COSTS): ${costs}`);
console.log(`variants of a scenario run ${oneAtATime ? 'one after another' : 'side by side, each on a service of its own'}`);
for (const name of chosen) await scenarios[name]();
console.log(`\nwhole run ${((performance.now() - began) / 1000).toFixed(0)} s`);
