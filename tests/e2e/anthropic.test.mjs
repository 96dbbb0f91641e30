// The official Anthropic client against the real service and the stand-in
// agent: what a program written for the messages API sees, end to end.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import { estimate, optionAfter, startService, streamFailures } from './harness.mjs';

const bytes = (text) => Buffer.byteLength(text, 'utf8');
// Streams report output tokens rounded down, at least 1.
const streamedOutput = (text) => Math.max(1, Math.floor(bytes(text) / 4));

// The prompt of a conversation of plain user texts.
const userPrompt = (...texts) => texts.map((t) => `User: ${t}`).join('\n\n') + '\n\nAssistant:';

let service;
let client;

before(async () => {
  service = await startService();
  // No retries: a failing request must reach the test as it came.
  client = new Anthropic({ apiKey: 'unused', baseURL: service.baseURL, maxRetries: 0 });
});

after(async () => {
  await service?.stop();
});

describe('messages, whole reply', () => {
  test('text, requested model name, byte-based usage and echoed session key', async () => {
    // Multi-byte text: its byte length and its character count give different estimates.
    const reply = 'Grüße, 世界 ✓';
    const text = `Greet me [[fake: reply=${reply}]]`;
    const { data: message, response } = await client.messages
      .create(
        { model: 'claude-sonnet-4-5', max_tokens: 256, messages: [{ role: 'user', content: text }] },
        { headers: { 'X-Cursor-Session-ID': '  sess-a1  ' } },
      )
      .withResponse();

    const prompt = userPrompt(text);
    const run = service.agentRunFor(prompt);
    assert.equal(optionAfter(run.argv, '--model'), 'claude-4.5-sonnet');
    assert.equal(optionAfter(run.argv, '--output-format'), 'stream-json');

    assert.match(message.id, /^msg_\d+$/);
    assert.equal(message.type, 'message');
    assert.equal(message.role, 'assistant');
    assert.equal(message.model, 'claude-sonnet-4-5');
    assert.deepEqual(message.content, [{ type: 'text', text: reply }]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.deepEqual(message.usage, { input_tokens: estimate(prompt), output_tokens: estimate(reply) });
    assert.equal(response.headers.get('x-cursor-session-id'), 'sess-a1');
  });

  test('system text, tools, a tool call and its result reach the agent as one sectioned prompt', async () => {
    const message = await client.messages.create({
      model: 'claude-sonnet-4-5',
      max_tokens: 256,
      // The client's self-description is rewritten before the agent sees it.
      system: "You are Claude Code, Anthropic's official CLI for Claude.",
      tools: [
        {
          name: 'get_weather',
          description: 'Look up the weather',
          input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
        },
        { name: 'ping', input_schema: { type: 'object' } },
      ],
      messages: [
        { role: 'user', content: 'What is the weather in Paris?' },
        {
          role: 'assistant',
          content: [
            { type: 'text', text: 'Let me check.' },
            { type: 'tool_use', id: 'toolu_01', name: 'get_weather', input: { city: 'Paris' } },
          ],
        },
        {
          role: 'user',
          content: [
            { type: 'tool_result', tool_use_id: 'toolu_01', content: '18°C and sunny' },
            { type: 'tool_result', tool_use_id: 'toolu_02', is_error: true, content: [{ type: 'text', text: 'timeout' }] },
            { type: 'text', text: 'Summarise [[fake: reply=Sunny in Paris]]' },
          ],
        },
      ],
    });
    const prompt = [
      'System:',
      'You are Cursor, Cursor AI assistant.',
      '',
      'Available tools (they belong to the caller, not to you; describe your',
      'intended call in plain text and the caller will execute it):',
      '',
      'Function: get_weather',
      'Description: Look up the weather',
      'Parameters: {',
      '  "properties": {',
      '    "city": {',
      '      "type": "string"',
      '    }',
      '  },',
      '  "required": [',
      '    "city"',
      '  ],',
      '  "type": "object"',
      '}',
      '',
      'Function: ping',
      'Description: ',
      'Parameters: {',
      '  "type": "object"',
      '}',
      '',
      'User: What is the weather in Paris?',
      '',
      'Assistant: Let me check.',
      '<tool_use id="toolu_01" name="get_weather">',
      '{"city":"Paris"}',
      '</tool_use>',
      '',
      'User: <tool_result tool_use_id="toolu_01">',
      '18°C and sunny',
      '</tool_result>',
      '<tool_result tool_use_id="toolu_02" is_error="true">',
      'timeout',
      '</tool_result>',
      'Summarise [[fake: reply=Sunny in Paris]]',
      '',
      'Assistant:',
    ].join('\n');
    service.agentRunFor(prompt);
    assert.deepEqual(message.content, [{ type: 'text', text: 'Sunny in Paris' }]);
    assert.equal(message.usage.input_tokens, estimate(prompt));
  });
});

describe('messages, streamed', () => {
  // However the agent writes its growing text, the client gets each piece once.
  const cases = [
    { name: 'incremental pieces', reply: 'Hello, streamed world!', directives: 'pieces=3' },
    { name: 'cumulative pieces and a repeated full line', reply: 'Four parts, one answer.', directives: 'mode=cumulative; pieces=4; final_full' },
    { name: 'one multi-byte piece of 7 bytes', reply: 'café ☕', directives: 'pieces=1' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const text = `stream please [[fake: reply=${c.reply}; ${c.directives}]]`;
      const { data: stream, response } = await client.messages
        .create({ model: 'claude-sonnet-4-5', max_tokens: 64, stream: true, messages: [{ role: 'user', content: text }] })
        .withResponse();
      assert.equal(response.headers.get('content-type'), 'text/event-stream');
      assert.match(response.headers.get('x-cursor-session-id'), /^csess_\d+$/);

      const events = [];
      for await (const event of stream) events.push(event);
      const prompt = userPrompt(text);
      assert.equal(optionAfter(service.agentRunFor(prompt).argv, '--output-format'), 'stream-json');

      const types = events.map((e) => e.type);
      const deltas = events.filter((e) => e.type === 'content_block_delta');
      assert.deepEqual(types, [
        'message_start', 'content_block_start', ...deltas.map(() => 'content_block_delta'),
        'content_block_stop', 'message_delta', 'message_stop',
      ]);
      assert.ok(deltas.length >= 1);
      const [start] = events;
      assert.match(start.message.id, /^msg_\d+$/);
      assert.equal(start.message.model, 'claude-sonnet-4-5');
      assert.equal(start.message.role, 'assistant');
      assert.deepEqual(start.message.content, []);
      assert.deepEqual(start.message.usage, { input_tokens: estimate(prompt), output_tokens: 0 });
      assert.deepEqual(events[1].content_block, { type: 'text', text: '' });
      for (const d of deltas) {
        assert.equal(d.index, 0);
        assert.equal(d.delta.type, 'text_delta');
      }
      assert.equal(deltas.map((d) => d.delta.text).join(''), c.reply);
      const messageDelta = events.at(-2);
      assert.deepEqual(messageDelta.delta, { stop_reason: 'end_turn', stop_sequence: null });
      assert.deepEqual(messageDelta.usage, { output_tokens: streamedOutput(c.reply) });
    });
  }

  test('stream helper: text events and the final message', async () => {
    const reply = 'Helper assembled text';
    const text = `helper [[fake: reply=${reply}; pieces=5; mode=cumulative]]`;
    const stream = client.messages.stream({ model: 'auto', max_tokens: 64, messages: [{ role: 'user', content: text }] });
    const pieces = [];
    stream.on('text', (delta) => pieces.push(delta));
    const message = await stream.finalMessage();
    assert.equal(pieces.join(''), reply);
    assert.match(message.id, /^msg_\d+$/);
    assert.equal(message.model, 'auto');
    assert.equal(message.role, 'assistant');
    assert.deepEqual(message.content, [{ type: 'text', text: reply }]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.equal(message.stop_sequence, null);
    assert.equal(message.usage.input_tokens, estimate(userPrompt(text)));
    assert.equal(message.usage.output_tokens, streamedOutput(reply));
  });
});

describe('errors the client raises', () => {
  test('missing max_tokens: BadRequestError before any agent run', async () => {
    const before = service.agentRecords().length;
    await assert.rejects(
      client.messages.create({ model: 'auto', messages: [{ role: 'user', content: 'hi' }] }),
      (err) => {
        assert.ok(err instanceof Anthropic.BadRequestError, `got ${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 400);
        assert.equal(err.type, 'invalid_request_error');
        assert.equal(err.apiMessage, 'max_tokens is required');
        assert.equal(err.headers.get('x-cursor-session-id'), null);
        return true;
      },
    );
    assert.equal(service.agentRecords().length, before);
  });

  test('agent failure on a whole reply: InternalServerError with the run error', async () => {
    await assert.rejects(
      client.messages.create({
        model: 'auto',
        max_tokens: 16,
        messages: [{ role: 'user', content: 'fail [[fake: stderr=quota exhausted; end=none; exit=2]]' }],
      }),
      (err) => {
        assert.ok(err instanceof Anthropic.InternalServerError, `got ${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 500);
        assert.equal(err.type, 'api_error');
        assert.equal(err.apiMessage, 'exit status 2: quota exhausted');
        return true;
      },
    );
  });

  // Once the stream has begun, failures arrive inside it as an error event;
  // the client must raise rather than end the message as complete.
  for (const c of streamFailures) {
    test(`failed stream: ${c.name} raises APIError`, async () => {
      const stream = await client.messages.create({
        model: 'auto',
        max_tokens: 16,
        stream: true,
        messages: [{ role: 'user', content: `stream fail [[fake: reply=partial answer; ${c.directives}]]` }],
      });
      const seen = [];
      await assert.rejects(
        (async () => {
          for await (const event of stream) seen.push(event);
        })(),
        (err) => {
          assert.ok(err instanceof Anthropic.APIError, `got ${err?.constructor?.name}: ${err}`);
          assert.match(err.apiMessage, c.message);
          assert.equal(err.type, 'api_error');
          return true;
        },
      );
      // The text before the failure was delivered; the message never ended.
      const text = seen.filter((e) => e.type === 'content_block_delta').map((e) => e.delta.text).join('');
      assert.equal(text, 'partial answer');
      assert.deepEqual(seen.filter((e) => e.type.endsWith('_stop') || e.type === 'message_delta'), []);
    });
  }

  test('failed stream through the stream helper rejects finalMessage', async () => {
    const stream = client.messages.stream({
      model: 'auto',
      max_tokens: 16,
      messages: [{ role: 'user', content: 'helper fail [[fake: reply=half; end=none; exit=4]]' }],
    });
    await assert.rejects(stream.finalMessage(), (err) => {
      assert.ok(err instanceof Anthropic.APIError, `got ${err?.constructor?.name}: ${err}`);
      assert.match(err.message, /exit status 4/);
      return true;
    });
  });
});
