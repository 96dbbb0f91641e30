// One conversation, one agent session: the official OpenAI client runs a
// five-turn chat on the ACP transport without any session header, and the
// agent gets one session and, after the first turn, only each new message.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import OpenAI from 'openai';
import { startService } from './harness.mjs';

describe('acp transport, a chat without the session header', () => {
  let service;
  let dir;
  let record;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quorvane-e2e-conv-'));
    record = join(dir, 'acp-record.jsonl');
    service = await startService({ args: ['--use-acp'], env: { FAKE_AGENT_ACP_RECORD: record } });
  });
  after(async () => {
    await service?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  // Whole lines only: the agent may be writing its next record meanwhile.
  const received = () => {
    const lines = existsSync(record) ? readFileSync(record, 'utf8').split('\n') : [];
    lines.pop();
    return lines.filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.event === 'recv');
  };

  for (const stream of [false, true]) {
    test(`five turns${stream ? ', streamed' : ''}: one session, and only the new messages sent`, async () => {
      const client = new OpenAI({ apiKey: 'unused', baseURL: `${service.baseURL}/v1`, maxRetries: 0 });
      const before = received().length;
      const messages = [{ role: 'system', content: 'You answer briefly.' }];
      const sent = [];
      for (let turn = 1; turn <= 5; turn++) {
        const content = `Turn ${turn}${stream ? ' streamed' : ''}: tell me something. [[fake: reply=Answer ${turn}.]]`;
        messages.push({ role: 'user', content });
        sent.push(turn === 1 ? `system: You answer briefly.\nuser: ${content}` : `user: ${content}`);
        let answer;
        if (stream) {
          answer = '';
          for await (const chunk of await client.chat.completions.create({ model: 'auto', messages, stream: true })) {
            answer += chunk.choices[0]?.delta?.content ?? '';
          }
        } else {
          answer = (await client.chat.completions.create({ model: 'auto', messages })).choices[0].message.content;
        }
        assert.equal(answer, `Answer ${turn}.`);
        messages.push({ role: 'assistant', content: answer });
      }
      const mine = received().slice(before);
      assert.equal(mine.filter((r) => r.msg?.method === 'session/new').length, 1, 'one session for the chat');
      const prompts = mine.filter((r) => r.msg?.method === 'session/prompt');
      assert.equal(new Set(prompts.map((r) => r.msg.params.sessionId)).size, 1);
      const texts = prompts.map((r) => r.msg.params.prompt.map((p) => p.text).join(''));
      assert.deepEqual(texts, sent);
      // The bytes the agent read: the new messages and their role labels.
      const bytes = texts.reduce((n, t) => n + Buffer.byteLength(t), 0);
      const fresh = messages.filter((m) => m.role !== 'assistant').reduce((n, m) => n + Buffer.byteLength(m.content), 0);
      assert.ok(bytes <= 1.2 * fresh, `${bytes} bytes sent for ${fresh} bytes of new messages`);
    });
  }
});
