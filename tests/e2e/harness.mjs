// Starts the built service against the stand-in agent for one test file and
// stops it afterwards. Paths come from the environment (set by CTest) or the
// default build directory. The benchmarks start the service through
// launchService too.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = resolve(here, '..', '..', 'build');
export const serviceBinary = process.env.QV_BINARY ?? join(buildDir, 'quorvane');
export const fakeAgent = process.env.QV_FAKE_AGENT ?? join(buildDir, 'tests', 'fake_agent');

export async function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

export async function canConnect(port) {
  return new Promise((res) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); res(true); });
    s.on('error', () => res(false));
  });
}

// Starts binary on a free loopback port with a config file in dir (which
// stop() removes) naming agent, plus the extra YAML lines and flags, and the
// whole environment env; resolves once it accepts connections. The agents'
// workspaces are made inside dir too, so that a service killed in the middle
// of a call, or ACP workers that are never reset, leave nothing behind.
export async function launchService({ dir, binary, agent, config = [], args = [], env = process.env }) {
  const port = await freePort();
  const configPath = join(dir, 'config.yaml');
  writeFileSync(configPath, [`port: ${port}`, `cursor_cli_path: ${JSON.stringify(agent)}`, ...config].join('\n') + '\n');
  const child = spawn(binary, ['--config', configPath, ...args], {
    env: { ...env, TMPDIR: dir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  await new Promise((res, rej) => {
    const check = () => { if (stderr.includes('Starting quorvane')) { done(); res(); } };
    const onExit = (code) => { done(); rej(new Error(`service exited with ${code}: ${stderr}`)); };
    const done = () => { child.stderr.off('data', check); child.off('exit', onExit); };
    child.stderr.on('data', check);
    child.on('exit', onExit);
    check();
  });
  // The start-up line comes just before the listener opens; wait for it.
  const deadline = Date.now() + 5000;
  while (!(await canConnect(port))) {
    if (Date.now() > deadline) throw new Error(`service does not accept connections: ${stderr}`);
    await new Promise((r) => setTimeout(r, 5));
  }
  return {
    pid: child.pid,
    port,
    logs: () => stderr,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGKILL');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Options: config (extra YAML lines), args (extra flags), env (extra variables
// for the service and so for the agent), cursorPath (agent executable).
export async function startService(opts = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-e2e-'));
  const record = join(dir, 'agent-record.jsonl');
  const service = await launchService({
    dir,
    binary: serviceBinary,
    agent: opts.cursorPath ?? fakeAgent,
    config: opts.config,
    args: opts.args,
    env: { ...process.env, FAKE_AGENT_RECORD: record, ...(opts.env ?? {}) },
  });
  // Every agent invocation so far, as recorded by the stand-in agent.
  const agentRecords = () => existsSync(record)
    ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : [];
  return {
    ...service,
    baseURL: `http://127.0.0.1:${service.port}`,
    agentRecords,
    // The agent run that received exactly this prompt (its last argument).
    agentRunFor(prompt) {
      const runs = agentRecords().filter((r) => r.argv.at(-1) === prompt);
      assert.equal(runs.length, 1, `one agent run for ${JSON.stringify(prompt)}; records: ${JSON.stringify(agentRecords().map((r) => r.argv.at(-1)))}`);
      return runs[0];
    },
  };
}

// The value after an option in an agent command line.
export function optionAfter(argv, name) {
  const i = argv.indexOf(name);
  return i < 0 ? undefined : argv[i + 1];
}

// Token estimate the service promises for whole replies: a quarter of the
// byte length, halves rounded up, at least 1.
export function estimate(text) {
  return Math.max(1, Math.floor(Buffer.byteLength(text, 'utf8') / 4 + 0.5));
}

// Failures that happen once a stream has begun, as the stand-in agent scripts
// them, and the message each must reach the client with.
export const streamFailures = [
  { name: 'agent exits non-zero', directives: 'end=none; exit=3', message: /exit status 3/ },
  { name: 'agent reports an error result', directives: 'error=model overloaded', message: /^cursor error: model overloaded$/ },
];
