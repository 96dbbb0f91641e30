#!/usr/bin/env node
// The relay a user would write in Node.js instead of running the service: one
// agent process per request, each stream-json assistant line turned into a
// chat.completion.chunk frame, the obvious way (readline, JSON.parse,
// JSON.stringify, one write per frame). A yardstick of bench/compare.mjs.
//
//   node bench/node_relay.mjs AGENT [PORT]     prints "listening PORT"
import http from 'node:http';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [agent, port = '0'] = process.argv.slice(2);
let ids = 0;

// The service's chat-only workspace: an empty directory with a minimal agent
// configuration of its own.
async function workspace() {
  const dir = await mkdtemp(join(tmpdir(), 'node-relay-ws-'));
  await mkdir(join(dir, '.cursor', 'rules'), { recursive: true });
  await writeFile(join(dir, '.cursor', 'cli-config.json'),
    '{"editor":{"vimMode":false},"permissions":{"allow":[],"deny":[]},"version":1}');
  return dir;
}

function runAgent(dir, prompt, stream) {
  const format = stream ? ['--stream-partial-output', '--output-format', 'stream-json'] : ['--output-format', 'text'];
  return spawn(agent, ['--print', '--mode', 'ask', '--trust', '--workspace', dir, '--model', 'auto', ...format, prompt], {
    cwd: dir, env: { ...process.env, CURSOR_CONFIG_DIR: join(dir, '.cursor') }, stdio: ['ignore', 'pipe', 'ignore'],
  });
}

const server = http.createServer(async (req, res) => {
  let body = '';
  for await (const d of req) body += d;
  const { messages = [], stream = false, model = 'auto' } = JSON.parse(body || '{}');
  const prompt = `user: ${messages[0]?.content ?? ''}`;
  const dir = await workspace();
  const child = runAgent(dir, prompt, stream);
  const exited = new Promise((r) => child.on('close', r));
  const id = `chatcmpl-${++ids}`;
  const created = Math.floor(Date.now() / 1000);
  if (stream) {
    const frame = (delta, finish = null) => `data: ${JSON.stringify({
      id, object: 'chat.completion.chunk', created, model, choices: [{ index: 0, delta, finish_reason: finish }],
    })}\n\n`;
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(frame({ role: 'assistant' }));
    for await (const line of createInterface({ input: child.stdout, crlfDelay: Infinity })) {
      let ev;
      try { ev = JSON.parse(line); } catch { continue; }
      if (ev.type !== 'assistant') continue;
      const text = ev.message.content.map((c) => c.text ?? '').join('');
      res.write(frame({ content: text }));
    }
    await exited;
    res.end(frame({}, 'stop') + 'data: [DONE]\n\n');
  } else {
    let text = '';
    child.stdout.setEncoding('utf8');
    for await (const d of child.stdout) text += d;
    await exited;
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({
      id, object: 'chat.completion', created, model,
      choices: [{ index: 0, message: { role: 'assistant', content: text.trim() }, finish_reason: 'stop' }],
    }));
  }
  await rm(dir, { recursive: true, force: true });
});
server.keepAliveTimeout = 60000;
server.listen(Number(port), '127.0.0.1', () => console.log(`listening ${server.address().port}`));
