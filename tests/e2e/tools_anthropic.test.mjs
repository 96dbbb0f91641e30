// Tool calls through the official Anthropic client: the calls the agent
// writes must reach the SDK as tool_use blocks, whole and streamed, and a
// tool_result turn must get an answer built from the results, on both
// transports.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import { betaZodTool } from '@anthropic-ai/sdk/helpers/beta/zod';
import { z } from 'zod';
import {
  callBlock, forecast, serviceFor, toolUseId, transports, weatherDescription, weatherName, weatherPrompt,
  weatherSchema, weatherTool,
} from './tool_fixtures.mjs';

const tools = [{ name: weatherName, description: weatherDescription, input_schema: weatherSchema }];

// The content a reply that made calls must have: the text outside the blocks
// as one text block (when there is any), then one tool_use block per call.
// Ids are left out, as they are fresh on every reply.
const expectedContent = (c) => [
  ...(c.text ? [{ type: 'text', text: c.text }] : []),
  ...c.cities.map((city) => ({ type: 'tool_use', name: weatherName, input: { city } })),
];
const withoutIds = (content) => content.map(({ id, ...rest }) => rest);
const toolUseIds = (content) => content.filter((b) => b.type === 'tool_use').map((b) => b.id);

function assertToolUseIds(ids) {
  for (const id of ids) assert.match(id, toolUseId);
  assert.equal(new Set(ids).size, ids.length, `every call has its own id: ${ids}`);
}

const client = (service) => new Anthropic({ apiKey: 'unused', baseURL: service.baseURL, maxRetries: 0 });

for (const transport of transports) {
  describe(`${transport.name} transport`, () => {
    const service = serviceFor(transport.args);
    let anthropic;
    before(() => {
      anthropic = client(service());
    });

    describe('tool_use blocks, whole and streamed', () => {
      // pieces tears the call blocks across several agent lines.
      const cases = [
        { name: 'one call, no text', cities: ['Paris'], pieces: 3 },
        { name: 'text, then two calls', text: 'Let me check both.', cities: ['Paris', 'Oslo'], pieces: 7 },
        { name: 'input holding ; ] quotes and non-ASCII', cities: ['Zürich; "CH" [x]'], pieces: 5 },
      ];
      for (const c of cases) {
        test(c.name, async () => {
          const params = { model: 'claude-sonnet-4-5', max_tokens: 256, tools, messages: [{ role: 'user', content: weatherPrompt(c) }] };

          const whole = await anthropic.messages.create(params);
          assert.equal(whole.stop_reason, 'tool_use');
          assert.deepEqual(withoutIds(whole.content), expectedContent(c));

          const stream = anthropic.messages.stream(params);
          const events = [];
          stream.on('streamEvent', (event) => events.push(event));
          const final = await stream.finalMessage();
          assert.equal(final.stop_reason, 'tool_use');
          assert.deepEqual(withoutIds(final.content), withoutIds(whole.content));

          // Each block opens and closes before the next, at increasing
          // indexes; a tool_use block opens with its id and name and an empty
          // input, and its input_json_delta pieces make up the input.
          const blockEvents = events.filter((e) => e.type.startsWith('content_block_'));
          const expectedTypes = final.content.flatMap((block, index) => [
            { type: 'content_block_start', index },
            ...blockEvents.filter((e) => e.type === 'content_block_delta' && e.index === index)
              .map(() => ({ type: 'content_block_delta', index })),
            { type: 'content_block_stop', index },
          ]);
          assert.deepEqual(blockEvents.map(({ type, index }) => ({ type, index })), expectedTypes);
          for (const [index, block] of final.content.entries()) {
            const start = blockEvents.find((e) => e.type === 'content_block_start' && e.index === index);
            const deltas = blockEvents.filter((e) => e.type === 'content_block_delta' && e.index === index);
            if (block.type === 'tool_use') {
              assert.deepEqual(start.content_block, { type: 'tool_use', id: block.id, name: block.name, input: {} });
              assert.ok(deltas.length >= 1);
              assert.ok(deltas.every((d) => d.delta.type === 'input_json_delta'));
              assert.deepEqual(JSON.parse(deltas.map((d) => d.delta.partial_json).join('')), block.input);
            } else {
              assert.ok(deltas.every((d) => d.delta.type === 'text_delta'));
            }
          }
          const messageDelta = events.find((e) => e.type === 'message_delta');
          assert.equal(messageDelta.delta.stop_reason, 'tool_use');

          assertToolUseIds([...toolUseIds(whole.content), ...toolUseIds(final.content)]);
        });
      }
    });

    describe('blocks that must not become calls stay text', () => {
      const cases = [
        { name: 'a tool the request does not declare', directives: 'reply=Sure.; call=delete_files {}', extra: {},
          text: `Sure.\n${callBlock('delete_files', {})}`, cities: [] },
        { name: 'tool_choice none', directives: `call=${weatherName} {"city":"Paris"}`, extra: { tool_choice: { type: 'none' } },
          text: callBlock(weatherName, { city: 'Paris' }), cities: [] },
        // The second block is past the one call allowed, so it is text.
        { name: 'disable_parallel_tool_use, two calls', directives: `call=${weatherName} {"city":"Paris"}; call=${weatherName} {"city":"Oslo"}`,
          extra: { tool_choice: { type: 'auto', disable_parallel_tool_use: true } },
          text: callBlock(weatherName, { city: 'Oslo' }), cities: ['Paris'] },
      ];
      for (const c of cases) {
        test(c.name, async () => {
          const params = {
            model: 'auto', max_tokens: 256, tools, ...c.extra, messages: [{ role: 'user', content: `Go [[fake: ${c.directives}]]` }],
          };
          const whole = await anthropic.messages.create(params);
          const streamed = await anthropic.messages.stream(params).finalMessage();
          for (const message of [whole, streamed]) {
            assert.equal(message.stop_reason, c.cities.length ? 'tool_use' : 'end_turn');
            const texts = message.content.filter((b) => b.type === 'text');
            // Only the layout white space around blocks may differ.
            assert.equal(texts.map((b) => b.text).join('').trim(), c.text);
            assert.deepEqual(message.content.filter((b) => b.type === 'tool_use').map((b) => b.input),
              c.cities.map((city) => ({ city })));
          }
        });
      }
    });

    describe('tool results sent back', () => {
      // The first turn's content goes back as the SDK returned it.
      const cases = [
        { name: 'whole turns', turn: (params) => anthropic.messages.create(params) },
        { name: 'streamed turns', turn: (params) => anthropic.messages.stream(params).finalMessage() },
      ];
      for (const c of cases) {
        test(`${c.name}: the answer uses every result`, async () => {
          const weather = weatherTool();
          const params = { model: 'claude-sonnet-4-5', max_tokens: 256, tools };
          const messages = [{
            role: 'user',
            content: weatherPrompt({ text: 'Looking.', cities: ['Paris', 'Oslo'], resultReply: 'Forecast ({results} results), last: {result}' }),
          }];
          const first = await c.turn({ ...params, messages });
          assert.equal(first.stop_reason, 'tool_use');
          const uses = first.content.filter((b) => b.type === 'tool_use');
          assert.deepEqual(uses.map((b) => b.input), [{ city: 'Paris' }, { city: 'Oslo' }]);
          const results = uses.map((b) => ({ type: 'tool_result', tool_use_id: b.id, content: weather.run(b.input) }));

          const second = await c.turn({
            ...params,
            messages: [...messages, { role: 'assistant', content: first.content }, { role: 'user', content: results }],
          });
          assert.equal(second.stop_reason, 'end_turn');
          assert.deepEqual(second.content, [{ type: 'text', text: `Forecast (2 results), last: ${forecast('Oslo')}` }]);
        });
      }
    });

    describe('the beta toolRunner runs the tool loop to the final answer', () => {
      for (const stream of [false, true]) {
        test(stream ? 'streamed' : 'whole', async () => {
          const weather = weatherTool();
          const runner = anthropic.beta.messages.toolRunner({
            model: 'claude-sonnet-4-5',
            max_tokens: 256,
            stream,
            // By default the runner keeps the conversation in a server-held
            // message thread and sends only new messages; the service holds
            // no threads, so every turn carries the whole conversation.
            thread: false,
            messages: [{ role: 'user', content: weatherPrompt({ cities: ['Paris', 'Oslo'], resultReply: 'Done: {result}' }) }],
            tools: [betaZodTool({
              name: weatherName, description: weatherDescription, inputSchema: z.object({ city: z.string() }),
              run: (input) => weather.run(input),
            })],
          });
          const final = await runner.runUntilDone();
          assert.deepEqual(weather.calls, [{ city: 'Paris' }, { city: 'Oslo' }]);
          assert.equal(final.stop_reason, 'end_turn');
          assert.deepEqual(final.content.map(({ type, text }) => ({ type, text })), [{ type: 'text', text: `Done: ${forecast('Oslo')}` }]);
        });
      }
    });
  });
}

describe('a runner that keeps its conversation in a server-held thread', () => {
  const service = serviceFor(['--tool-calls']);
  test('is told that threads are not kept, instead of losing its earlier turns', async () => {
    const runner = client(service()).beta.messages.toolRunner({
      model: 'claude-sonnet-4-5',
      max_tokens: 256,
      messages: [{ role: 'user', content: weatherPrompt({ cities: ['Paris'], resultReply: 'Done: {result}' }) }],
      tools: [betaZodTool({
        name: weatherName, description: weatherDescription, inputSchema: z.object({ city: z.string() }),
        run: (input) => weatherTool().run(input),
      })],
    });
    await assert.rejects(runner.runUntilDone(), (err) => {
      assert.equal(err.status, 400);
      assert.match(err.message, /message threads are not supported/);
      return true;
    });
  });
});

describe('tool calls switched off', () => {
  const service = serviceFor([]);
  test('the call block is plain text and the message ends with end_turn', async () => {
    const message = await client(service()).messages.create({
      model: 'auto', max_tokens: 256, tools, messages: [{ role: 'user', content: weatherPrompt({ text: 'Checking.' }) }],
    });
    assert.equal(message.stop_reason, 'end_turn');
    assert.deepEqual(message.content, [{ type: 'text', text: `Checking.\n${callBlock(weatherName, { city: 'Paris' })}` }]);
  });
});
