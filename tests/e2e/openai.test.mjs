// The official OpenAI client against the real service and the stand-in
// agent: what a program written for that API sees, end to end.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { estimate, optionAfter, startService, streamFailures } from './harness.mjs';

function expectedUsage(prompt, reply) {
  const p = estimate(prompt);
  const c = estimate(reply);
  return { prompt_tokens: p, completion_tokens: c, total_tokens: p + c };
}

// A user message whose one-line prompt ("user: " + content) is 2 bytes past a
// multiple of 4, so that truncating instead of rounding half up shows.
function halfwayContent(text) {
  let content = text;
  while (Buffer.byteLength(`user: ${content}`, 'utf8') % 4 !== 2) content += '.';
  return content;
}

let service;
let client;

before(async () => {
  service = await startService();
  // No retries: a failing request must reach the test as it came.
  client = new OpenAI({ apiKey: 'unused', baseURL: `${service.baseURL}/v1`, maxRetries: 0 });
});

after(async () => {
  await service?.stop();
});

describe('chat completions, whole reply', () => {
  test('conversation, mapped model, byte-based usage and echoed session key', async () => {
    // Multi-byte text: its byte length and its character count give different estimates.
    const reply = 'Grüße, 世界 ✓';
    const messages = [
      { role: 'system', content: 'Answer briefly.' },
      { role: 'user', content: `Greet me [[fake: reply=${reply}]]` },
    ];
    const { data, response } = await client.chat.completions
      .create({ model: 'claude-sonnet-4-5', messages }, { headers: { 'X-Cursor-Session-ID': '  sess-whole-1  ' } })
      .withResponse();

    const prompt = `system: Answer briefly.\nuser: Greet me [[fake: reply=${reply}]]`;
    const run = service.agentRunFor(prompt);
    assert.equal(optionAfter(run.argv, '--model'), 'claude-4.5-sonnet');
    assert.equal(optionAfter(run.argv, '--output-format'), 'stream-json');

    assert.equal(data.object, 'chat.completion');
    assert.match(data.id, /^chatcmpl-\d+$/);
    assert.equal(data.model, 'claude-sonnet-4-5');
    assert.equal(data.choices.length, 1);
    assert.equal(data.choices[0].message.role, 'assistant');
    assert.equal(data.choices[0].message.content, reply);
    assert.equal(data.choices[0].finish_reason, 'stop');
    assert.deepEqual(data.usage, expectedUsage(prompt, reply));
    assert.equal(response.headers.get('x-cursor-session-id'), 'sess-whole-1');
  });

  test('no model and no session header: default model and a generated key', async () => {
    const content = halfwayContent('plain question');
    const response = await client.chat.completions
      .create({ messages: [{ role: 'user', content }] })
      .asResponse();
    assert.equal(response.status, 200);
    assert.match(response.headers.get('x-cursor-session-id'), /^csess_\d+$/);
    const body = await response.json();
    assert.equal(body.model, 'auto');
    assert.equal(body.choices[0].message.content, 'Hello from the stand-in agent.');
    const prompt = `user: ${content}`;
    assert.equal(optionAfter(service.agentRunFor(prompt).argv, '--model'), 'auto');
    assert.deepEqual(body.usage, expectedUsage(prompt, 'Hello from the stand-in agent.'));
  });
});

describe('chat completions, streamed', () => {
  // However the agent writes its growing text, the client gets each piece once.
  const cases = [
    { name: 'incremental pieces', reply: 'Hello, world!!', directives: 'pieces=3' },
    { name: 'cumulative pieces and a repeated full line', reply: 'Streamed in four parts.', directives: 'mode=cumulative; pieces=4; final_full' },
    { name: 'one multi-byte piece', reply: 'naïve café ☕', directives: 'pieces=1' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const content = halfwayContent(`stream please [[fake: reply=${c.reply}; ${c.directives}]]`);
      const { data: stream, response } = await client.chat.completions
        .create({ model: 'gpt-5.4', messages: [{ role: 'user', content }], stream: true })
        .withResponse();
      assert.equal(response.headers.get('content-type'), 'text/event-stream');
      assert.match(response.headers.get('x-cursor-session-id'), /^csess_\d+$/);

      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);
      const prompt = `user: ${content}`;
      const run = service.agentRunFor(prompt);
      assert.equal(optionAfter(run.argv, '--model'), 'gpt-5.4-medium');
      assert.equal(optionAfter(run.argv, '--output-format'), 'stream-json');

      assert.ok(chunks.length >= 3, `role, content and final chunks: ${JSON.stringify(chunks)}`);
      const ids = new Set(chunks.map((ch) => ch.id));
      assert.equal(ids.size, 1, 'one id for the whole stream');
      assert.match(chunks[0].id, /^chatcmpl-\d+$/);
      for (const ch of chunks) {
        assert.equal(ch.object, 'chat.completion.chunk');
        assert.equal(ch.model, 'gpt-5.4');
        assert.equal(ch.created, chunks[0].created);
      }
      assert.deepEqual(chunks[0].choices[0].delta, { role: 'assistant' });

      const middle = chunks.slice(1, -1);
      for (const ch of middle) {
        assert.equal(ch.choices[0].finish_reason, null);
        assert.equal(ch.usage, undefined);
      }
      assert.equal(middle.map((ch) => ch.choices[0].delta.content).join(''), c.reply);

      const last = chunks.at(-1);
      assert.deepEqual(last.choices[0].delta, {});
      assert.equal(last.choices[0].finish_reason, 'stop');
      assert.deepEqual(last.usage, expectedUsage(prompt, c.reply));
    });
  }

  test('stream helper builds the final completion with usage', async () => {
    const reply = 'Helper assembled text';
    const content = halfwayContent(`helper [[fake: reply=${reply}; pieces=5; mode=cumulative]]`);
    const runner = client.chat.completions.stream({ model: 'auto', messages: [{ role: 'user', content }] });
    const deltas = [];
    runner.on('content', (delta) => deltas.push(delta));
    const completion = await runner.finalChatCompletion();
    assert.equal(completion.choices[0].message.role, 'assistant');
    assert.equal(completion.choices[0].message.content, reply);
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.equal(deltas.join(''), reply);
    assert.deepEqual(completion.usage, expectedUsage(`user: ${content}`, reply));
  });

  test('two streams at once keep their own ids and text', async () => {
    // Slow lines make the two agent runs overlap in time.
    const collect = async (tag) => {
      const reply = [1, 2, 3, 4].map((n) => `${tag}${n}`).join(' ');
      const stream = await client.chat.completions.create({
        messages: [{ role: 'user', content: `parallel ${tag} [[fake: reply=${reply}; pieces=4; delay=30]]` }],
        stream: true,
      });
      const chunks = [];
      for await (const ch of stream) chunks.push(ch);
      return { reply, chunks };
    };
    const results = await Promise.all([collect('a'), collect('b')]);
    for (const { reply, chunks } of results) {
      assert.equal(new Set(chunks.map((ch) => ch.id)).size, 1);
      assert.equal(chunks.map((ch) => ch.choices[0]?.delta?.content ?? '').join(''), reply);
    }
    assert.notEqual(results[0].chunks[0].id, results[1].chunks[0].id);
  });
});

describe('model listing', () => {
  test('agent identifiers in order, then the aliases of the ones it offers', async () => {
    const ids = [];
    for await (const model of client.models.list()) {
      assert.equal(model.object, 'model');
      assert.equal(model.owned_by, 'cursor');
      assert.equal(typeof model.created, 'number');
      ids.push(model.id);
    }
    assert.deepEqual(ids, [
      // What the stand-in agent's "models" command lists.
      'auto', 'gpt-5', 'gpt-5.4-medium', 'claude-4.5-sonnet', 'claude-4.6-sonnet-medium',
      'claude-4.6-opus-high', 'gemini-3.1-pro',
      // Aliases of the listed Cursor identifiers, in the alias table's order.
      'claude-opus-4-6', 'claude-sonnet-4-6', 'claude-sonnet-4-5',
    ]);
  });
});

describe('errors the client raises', () => {
  test('empty messages: BadRequestError before any agent run', async () => {
    const before = service.agentRecords().length;
    await assert.rejects(client.chat.completions.create({ model: 'auto', messages: [] }), (err) => {
      assert.ok(err instanceof OpenAI.BadRequestError, `got ${err?.constructor?.name}: ${err}`);
      assert.equal(err.status, 400);
      assert.equal(err.type, 'invalid_request_error');
      assert.equal(err.error.message, 'messages must not be empty');
      assert.equal(err.headers.get('x-cursor-session-id'), null);
      return true;
    });
    assert.equal(service.agentRecords().length, before);
  });

  test('agent failure on a whole reply: InternalServerError with the run error', async () => {
    await assert.rejects(
      client.chat.completions.create({ messages: [{ role: 'user', content: 'fail [[fake: stderr=quota exhausted; end=none; exit=2]]' }] }),
      (err) => {
        assert.ok(err instanceof OpenAI.InternalServerError, `got ${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 500);
        assert.equal(err.type, 'internal_error');
        assert.equal(err.error.message, 'exit status 2: quota exhausted');
        return true;
      },
    );
  });

  // Once the stream has begun, failures arrive inside it; the client must
  // still raise rather than take the error text for a reply.
  for (const c of streamFailures) {
    test(`failed stream: ${c.name} raises APIError`, async () => {
      const stream = await client.chat.completions.create({
        messages: [{ role: 'user', content: `stream fail [[fake: reply=partial answer; ${c.directives}]]` }],
        stream: true,
      });
      const seen = [];
      await assert.rejects(
        (async () => {
          for await (const ch of stream) seen.push(ch);
        })(),
        (err) => {
          assert.ok(err instanceof OpenAI.APIError, `got ${err?.constructor?.name}: ${err}`);
          assert.match(err.message, c.message);
          assert.equal(err.error.type, 'internal_error');
          return true;
        },
      );
      // The text before the failure was delivered; no final chunk with usage.
      assert.equal(seen.map((ch) => ch.choices[0]?.delta?.content ?? '').join(''), 'partial answer');
      assert.ok(seen.every((ch) => ch.usage === undefined));
    });
  }
});
