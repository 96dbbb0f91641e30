// Starts the built service against the stand-in agent for one test file and
// stops it afterwards. Paths come from the environment (set by CTest) or the
// default build directory.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = resolve(here, '..', '..', 'build');
export const serviceBinary = process.env.QV_BINARY ?? join(buildDir, 'quorvane');
export const fakeAgent = process.env.QV_FAKE_AGENT ?? join(buildDir, 'tests', 'fake_agent');

async function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

// Options: config (extra YAML lines), args (extra flags), env (extra variables
// for the service and so for the agent), cursorPath (agent executable).
export async function startService(opts = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-e2e-'));
  const port = await freePort();
  const record = join(dir, 'agent-record.jsonl');
  const config = join(dir, 'config.yaml');
  writeFileSync(config, [
    `port: ${port}`,
    `cursor_cli_path: ${JSON.stringify(opts.cursorPath ?? fakeAgent)}`,
    ...(opts.config ?? []),
  ].join('\n') + '\n');
  const child = spawn(serviceBinary, ['--config', config, ...(opts.args ?? [])], {
    env: { ...process.env, FAKE_AGENT_RECORD: record, ...(opts.env ?? {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', () => {});
  await new Promise((res, rej) => {
    const onData = () => { if (stderr.includes('Starting quorvane')) { cleanup(); res(); } };
    const onExit = (code) => { cleanup(); rej(new Error(`service exited with ${code}: ${stderr}`)); };
    const cleanup = () => { child.stderr.off('data', onData); child.off('exit', onExit); };
    child.stderr.on('data', onData);
    child.on('exit', onExit);
    onData();
  });
  // The start-up line comes just before the listener opens; wait for it.
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((res) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); res(true); });
      s.on('error', () => res(false));
    });
    if (ok) break;
    await new Promise((r) => setTimeout(r, 10));
  }
  return {
    port,
    baseURL: `http://127.0.0.1:${port}`,
    logs: () => stderr,
    // Every agent invocation so far, as recorded by the stand-in agent.
    agentRecords: () => existsSync(record)
      ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      : [],
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGKILL');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
