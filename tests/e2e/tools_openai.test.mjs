// Tool calls through the official OpenAI client: the calls the agent writes
// must reach the SDK as structured tool_calls, whole and streamed, and the
// SDK's own tool loop must run to the end, on both transports.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import {
  callBlock, callId, forecast, serviceFor, transports, weatherDescription, weatherName, weatherPrompt,
  weatherSchema, weatherTool,
} from './tool_fixtures.mjs';

const tools = [{ type: 'function', function: { name: weatherName, description: weatherDescription, parameters: weatherSchema } }];

// Calls as the SDK hands them out, checked one by one against the cities the
// agent was told to ask about; returns their ids.
function assertCalls(toolCalls, cities) {
  assert.equal(toolCalls?.length, cities.length, `tool calls: ${JSON.stringify(toolCalls)}`);
  return toolCalls.map((call, i) => {
    assert.match(call.id, callId);
    assert.equal(call.type, 'function');
    assert.equal(call.function.name, weatherName);
    const args = JSON.parse(call.function.arguments);
    assert.deepEqual(args, { city: cities[i] });
    // Compact JSON text, as the API sends arguments.
    assert.equal(call.function.arguments, JSON.stringify(args));
    return call.id;
  });
}

// A reply that made calls: the message holds them and the text outside the
// blocks (null when there is none), and the choice ends with "tool_calls".
function assertCallChoice(choice, c) {
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.role, 'assistant');
  assert.equal(choice.message.content, c.text ?? null);
  return assertCalls(choice.message.tool_calls, c.cities);
}

const client = (service) => new OpenAI({ apiKey: 'unused', baseURL: `${service.baseURL}/v1`, maxRetries: 0 });

for (const transport of transports) {
  describe(`${transport.name} transport`, () => {
    const service = serviceFor(transport.args);
    let openai;
    before(() => {
      openai = client(service());
    });

    describe('calls reach the SDK whole, streamed and through the stream helper', () => {
      // pieces tears the call blocks across several agent lines.
      const cases = [
        { name: 'one call, no text', cities: ['Paris'], pieces: 3 },
        { name: 'text, then two calls', text: 'Let me check both.', cities: ['Paris', 'Oslo'], pieces: 7 },
        { name: 'arguments holding ; ] quotes and non-ASCII', cities: ['Zürich; "CH" [x]'], pieces: 5 },
      ];
      for (const c of cases) {
        test(c.name, async () => {
          const params = { model: 'auto', tools, messages: [{ role: 'user', content: weatherPrompt(c) }] };
          const ids = [];

          const whole = await openai.chat.completions.create(params);
          assert.equal(whole.choices.length, 1);
          ids.push(...assertCallChoice(whole.choices[0], c));

          const chunks = [];
          for await (const chunk of await openai.chat.completions.create({ ...params, stream: true })) chunks.push(chunk);
          const deltas = chunks.map((ch) => ch.choices[0]?.delta ?? {});
          // One chunk per call, each with its index and the whole call.
          const callChunks = deltas.filter((d) => d.tool_calls);
          assert.equal(callChunks.length, c.cities.length);
          for (const [i, d] of callChunks.entries()) {
            assert.equal(d.tool_calls.length, 1);
            assert.equal(d.tool_calls[0].index, i);
          }
          ids.push(...assertCalls(callChunks.map((d) => d.tool_calls[0]), c.cities));
          assert.equal(deltas.map((d) => d.content ?? '').join(''), c.text ?? '');
          assert.deepEqual(chunks.map((ch) => ch.choices[0]?.finish_reason ?? null),
            [...chunks.slice(1).map(() => null), 'tool_calls']);

          const runner = openai.chat.completions.stream(params);
          const helperCalls = [];
          runner.on('tool_calls.function.arguments.done', (call) => helperCalls.push(call));
          const final = await runner.finalChatCompletion();
          ids.push(...assertCallChoice(final.choices[0], c));
          assert.deepEqual(helperCalls.map((call) => JSON.parse(call.arguments)), c.cities.map((city) => ({ city })));

          assert.equal(new Set(ids).size, ids.length, `every call has its own id: ${ids}`);
        });
      }
    });

    describe('blocks that must not become calls stay text', () => {
      const cases = [
        { name: 'a tool the request does not declare', directives: 'reply=Sure.; call=delete_files {}', extra: {},
          text: `Sure.\n${callBlock('delete_files', {})}`, cities: [] },
        { name: 'tool_choice none', directives: `call=${weatherName} {"city":"Paris"}`, extra: { tool_choice: 'none' },
          text: callBlock(weatherName, { city: 'Paris' }), cities: [] },
        // The second block is past the one call allowed, so it is text.
        { name: 'parallel_tool_calls false, two calls', directives: `call=${weatherName} {"city":"Paris"}; call=${weatherName} {"city":"Oslo"}`,
          extra: { parallel_tool_calls: false }, text: callBlock(weatherName, { city: 'Oslo' }), cities: ['Paris'] },
      ];
      for (const c of cases) {
        test(c.name, async () => {
          const params = { model: 'auto', tools, ...c.extra, messages: [{ role: 'user', content: `Go [[fake: ${c.directives}]]` }] };
          const finish = c.cities.length ? 'tool_calls' : 'stop';
          const whole = await openai.chat.completions.create(params);
          const streamed = await openai.chat.completions.stream(params).finalChatCompletion();
          for (const { choices: [choice] } of [whole, streamed]) {
            assert.equal(choice.finish_reason, finish);
            // Only the layout white space around blocks may differ.
            assert.equal(choice.message.content?.trim(), c.text);
            if (c.cities.length) assertCalls(choice.message.tool_calls, c.cities);
            else assert.ok(!choice.message.tool_calls?.length, `no calls: ${JSON.stringify(choice.message.tool_calls)}`);
          }
        });
      }
    });

    describe('tool results sent back', () => {
      // The first turn's message goes back as the SDK returned it, whole or
      // assembled by the stream helper (extra members included).
      const cases = [
        { name: 'whole turns', turn: (params) => openai.chat.completions.create(params) },
        { name: 'streamed turns', turn: (params) => openai.chat.completions.stream(params).finalChatCompletion() },
      ];
      for (const c of cases) {
        test(`${c.name}: the answer uses every result`, async () => {
          const weather = weatherTool();
          const messages = [{
            role: 'user',
            content: weatherPrompt({ cities: ['Paris', 'Oslo'], resultReply: 'Forecast ({results} results), last: {result}' }),
          }];
          const first = await c.turn({ model: 'auto', tools, messages });
          const { message } = first.choices[0];
          assertCalls(message.tool_calls, ['Paris', 'Oslo']);
          const results = message.tool_calls.map((call) => ({
            role: 'tool', tool_call_id: call.id, content: weather.run(JSON.parse(call.function.arguments)),
          }));

          const second = await c.turn({ model: 'auto', tools, messages: [...messages, message, ...results] });
          const [choice] = second.choices;
          assert.equal(choice.finish_reason, 'stop');
          assert.equal(choice.message.content, `Forecast (2 results), last: ${forecast('Oslo')}`);
          assert.ok(!choice.message.tool_calls?.length);
        });
      }
    });

    describe('runTools runs the tool loop to the final answer', () => {
      for (const stream of [false, true]) {
        test(stream ? 'streamed' : 'whole', async () => {
          const weather = weatherTool();
          const runner = openai.chat.completions.runTools({
            model: 'auto',
            stream,
            messages: [{ role: 'user', content: weatherPrompt({ cities: ['Paris', 'Oslo'], resultReply: 'Done: {result}' }) }],
            tools: [{
              type: 'function',
              function: {
                name: weatherName, description: weatherDescription, parameters: weatherSchema,
                parse: JSON.parse, function: (args) => weather.run(args),
              },
            }],
          });
          const content = await runner.finalContent();
          assert.deepEqual(weather.calls, [{ city: 'Paris' }, { city: 'Oslo' }]);
          assert.equal(content, `Done: ${forecast('Oslo')}`);

          // The loop answered each call under its id, then got the final text.
          const msgs = runner.messages;
          assert.deepEqual(msgs.map((m) => m.role), ['user', 'assistant', 'tool', 'tool', 'assistant']);
          const ids = assertCalls(msgs[1].tool_calls, ['Paris', 'Oslo']);
          assert.deepEqual(msgs.slice(2, 4).map((m) => m.tool_call_id), ids);
          assert.deepEqual(msgs.slice(2, 4).map((m) => m.content), [forecast('Paris'), forecast('Oslo')]);
        });
      }
    });
  });
}

describe('tool calls switched off', () => {
  const service = serviceFor([]);
  test('the call block is plain text and the reply ends with "stop"', async () => {
    const completion = await client(service()).chat.completions.create({
      model: 'auto', tools, messages: [{ role: 'user', content: weatherPrompt({ text: 'Checking.' }) }],
    });
    const [choice] = completion.choices;
    assert.equal(choice.finish_reason, 'stop');
    assert.equal(choice.message.content, `Checking.\n${callBlock(weatherName, { city: 'Paris' })}`);
    assert.equal(choice.message.tool_calls, undefined);
  });
});
