// POST /v1/responses through the client packages that speak it: the OpenAI
// SDK (whole, raw event stream, stream helper), the OpenAI Agents SDK on its
// default Responses model and the Vercel AI SDK's OpenAI provider, with
// function calls, on both transports.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { Agent, OpenAIProvider, Runner, setTracingDisabled, tool } from '@openai/agents';
import { generateText, stepCountIs, streamText, tool as aiTool } from 'ai';
import { createOpenAI } from '@ai-sdk/openai';
import { z } from 'zod';
import { estimate } from './harness.mjs';
import {
  callId, forecast, serviceWithPromptsFor, transports, weatherDescription, weatherName, weatherPrompt,
  weatherSchema, weatherTool,
} from './tool_fixtures.mjs';

// Traces would go to OpenAI's servers.
setTracingDisabled(true);

const responseId = /^resp_[A-Za-z0-9]{24}$/;
const messageId = /^msg_[A-Za-z0-9]{24}$/;
const functionCallId = /^fc_[A-Za-z0-9]{24}$/;

const tools = [{ type: 'function', name: weatherName, description: weatherDescription, parameters: weatherSchema }];

// What the agent got besides the first user turn, whose directives repeat
// the scripted text: the earlier assistant turns and tool results.
const laterTurns = (prompt) => prompt.slice(prompt.indexOf(']]') + 2);

// The prompts the agent received while fn ran, and fn's result.
async function withPrompts(service, fn) {
  const before = service.agentPrompts().length;
  const result = await fn();
  return { result, prompts: service.agentPrompts().slice(before) };
}

// An output item as the response carries it: a finished message holding
// text, or a finished call of the weather tool for city; returns the call id.
function assertMessageItem(item, text) {
  assert.equal(item.type, 'message');
  assert.match(item.id, messageId);
  assert.equal(item.status, 'completed');
  assert.equal(item.role, 'assistant');
  // The stream helper adds its own `parsed` member to each part.
  assert.deepEqual(item.content.map((p) => ({ type: p.type, text: p.text, annotations: p.annotations })),
    [{ type: 'output_text', text, annotations: [] }]);
}
function assertCallItem(item, city) {
  assert.equal(item.type, 'function_call');
  assert.match(item.id, functionCallId);
  assert.equal(item.status, 'completed');
  assert.match(item.call_id, callId);
  assert.equal(item.name, weatherName);
  // Compact JSON text, as the API sends arguments.
  assert.equal(item.arguments, JSON.stringify({ city }));
  return item.call_id;
}

// The output of a finished response against what the agent was scripted to
// give (text, then a call per city); returns the call ids. The SDK adds
// output_text to the responses it returns, not to those inside raw events.
function assertOutput(response, { text, cities = [] }, { raw = false } = {}) {
  assert.equal(response.object, 'response');
  assert.match(response.id, responseId);
  assert.equal(response.status, 'completed');
  assert.equal(response.error, null);
  assert.equal(response.incomplete_details, null);
  const output = [...response.output];
  if (text !== undefined) assertMessageItem(output.shift(), text);
  assert.equal(output.length, cities.length, `output: ${JSON.stringify(response.output)}`);
  if (!raw) assert.equal(response.output_text, text ?? '');
  const ids = output.map((item, i) => assertCallItem(item, cities[i]));
  assert.equal(new Set(ids).size, ids.length, `every call has its own id: ${ids}`);
  return ids;
}

// Usage as the service promises it: byte-based estimates of prompt and reply.
function expectedUsage(prompt, reply) {
  const input = estimate(prompt);
  const output = estimate(reply);
  return {
    input_tokens: input, input_tokens_details: { cached_tokens: 0 },
    output_tokens: output, output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: input + output,
  };
}

// The event types a streamed response must send for these output items,
// with a run of text deltas written as one.
function expectedEventTypes({ text, cities = [] }) {
  const types = ['response.created', 'response.in_progress'];
  if (text !== undefined) {
    types.push('response.output_item.added', 'response.content_part.added', 'response.output_text.delta',
      'response.output_text.done', 'response.content_part.done', 'response.output_item.done');
  }
  for (const _ of cities) {
    types.push('response.output_item.added', 'response.function_call_arguments.delta',
      'response.function_call_arguments.done', 'response.output_item.done');
  }
  return [...types, 'response.completed'];
}

const collapseDeltas = (types) => types.filter((t, i) => !(t === 'response.output_text.delta' && types[i - 1] === t));

async function collect(stream) {
  const events = [];
  for await (const event of stream) events.push(event);
  return events;
}

// Sequence numbers count every event from 0, so that a client resuming
// after one misses nothing.
function assertSequence(events) {
  assert.deepEqual(events.map((e) => e.sequence_number), events.map((_, i) => i));
}

// The text deltas of a raw event stream, checked against the item they name.
function assertDeltas(events, messageItemId) {
  const deltas = events.filter((e) => e.type === 'response.output_text.delta');
  for (const d of deltas) {
    assert.equal(d.item_id, messageItemId);
    assert.equal(d.output_index, 0);
    assert.equal(d.content_index, 0);
  }
  return deltas.map((d) => d.delta);
}

const openaiClient = (service) => new OpenAI({ apiKey: 'unused', baseURL: `${service.baseURL}/v1`, maxRetries: 0 });

for (const transport of transports) {
  describe(`${transport.name} transport`, () => {
    const service = serviceWithPromptsFor(transport.args);
    let openai;
    before(() => {
      openai = openaiClient(service());
    });

    describe('openai SDK: whole replies', () => {
      const reply = 'Grüße, 世界 ✓';
      const cases = [
        {
          name: 'string input and instructions',
          params: { model: 'claude-sonnet-4-5', instructions: 'Answer briefly.', input: `Greet me [[fake: reply=${reply}]]` },
          prompt: `system: Answer briefly.\nuser: Greet me [[fake: reply=${reply}]]`,
        },
        {
          name: 'a conversation of items with content parts',
          params: {
            model: 'auto',
            input: [
              { role: 'developer', content: 'Be terse.' },
              { role: 'user', content: [{ type: 'input_text', text: 'First ' }, { type: 'input_text', text: 'question' }] },
              { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'First answer' }] },
              {
                type: 'message', role: 'user',
                content: [{ type: 'input_text', text: `Look [[fake: reply=${reply}]]` }, { type: 'input_image', image_url: 'data:image/png;base64,AAAA' }],
              },
            ],
          },
          prompt: `system: Be terse.\nuser: First question\nassistant: First answer\nuser: Look [[fake: reply=${reply}]]\n[Image]`,
        },
      ];
      for (const c of cases) {
        test(`${c.name}: the agent gets the conversation, the caller text, items and usage`, async () => {
          const { result: response, prompts } = await withPrompts(service(), () => openai.responses.create(c.params));
          assert.deepEqual(prompts, [c.prompt]);
          assertOutput(response, { text: reply });
          assert.equal(response.model, c.params.model);
          assert.ok(Math.abs(response.created_at - Date.now() / 1000) < 60, `created_at ${response.created_at}`);
          assert.deepEqual(response.usage, expectedUsage(c.prompt, reply));
        });
      }
    });

    describe('openai SDK: the same reply whole, as raw events and through the stream helper', () => {
      // pieces tears the text and the call blocks across several agent lines.
      const cases = [
        { name: 'text in pieces', input: `Stream it [[fake: reply=Streamed in four parts.; pieces=4]]`, text: 'Streamed in four parts.' },
        { name: 'text, then two calls', tools, input: weatherPrompt({ text: 'Let me check both.', cities: ['Paris', 'Oslo'], pieces: 7 }),
          text: 'Let me check both.', cities: ['Paris', 'Oslo'] },
        { name: 'one call, no text', tools, input: weatherPrompt({ pieces: 3 }), cities: ['Paris'] },
      ];
      for (const c of cases) {
        test(c.name, async () => {
          const params = { model: 'gpt-5.4', input: c.input, ...(c.tools ? { tools: c.tools } : {}) };
          const whole = await openai.responses.create(params);
          assertOutput(whole, c);

          const events = await collect(await openai.responses.create({ ...params, stream: true }));
          assertSequence(events);
          assert.deepEqual(collapseDeltas(events.map((e) => e.type)), expectedEventTypes(c));

          const [created, inProgress] = events;
          const completed = events.at(-1).response;
          for (const e of [created, inProgress]) {
            assert.equal(e.response.id, completed.id);
            assert.equal(e.response.status, 'in_progress');
            assert.deepEqual(e.response.output, []);
            assert.equal(e.response.usage, null);
          }
          assertOutput(completed, c, { raw: true });
          assert.equal(completed.model, 'gpt-5.4');
          // A streamed reply costs what the same reply whole does.
          assert.deepEqual(completed.usage, whole.usage);

          // Each item opens in progress and closes as the final response holds it.
          const added = events.filter((e) => e.type === 'response.output_item.added');
          const done = events.filter((e) => e.type === 'response.output_item.done');
          assert.deepEqual(added.map((e) => e.output_index), completed.output.map((_, i) => i));
          assert.deepEqual(done.map((e) => e.item), completed.output);
          for (const [i, e] of added.entries()) {
            const final = completed.output[i];
            assert.equal(e.item.id, final.id);
            assert.equal(e.item.status, 'in_progress');
            if (final.type === 'message') {
              assert.deepEqual(e.item.content, []);
            } else {
              assert.deepEqual({ call_id: e.item.call_id, name: e.item.name, arguments: e.item.arguments },
                { call_id: final.call_id, name: final.name, arguments: '' });
            }
          }

          if (c.text !== undefined) {
            const deltas = assertDeltas(events, completed.output[0].id);
            assert.equal(deltas.join(''), c.text);
            if (!c.tools) assert.ok(deltas.length > 1, `text arrives as it is written: ${JSON.stringify(deltas)}`);
            const textDone = events.find((e) => e.type === 'response.output_text.done');
            assert.equal(textDone.text, c.text);
            const partDone = events.find((e) => e.type === 'response.content_part.done');
            assert.deepEqual(partDone.part, { type: 'output_text', text: c.text, annotations: [] });
          }
          for (const [i, city] of (c.cities ?? []).entries()) {
            const item = completed.output[(c.text !== undefined ? 1 : 0) + i];
            const argEvents = events.filter((e) => e.item_id === item.id && e.type.startsWith('response.function_call_arguments.'));
            assert.equal(argEvents.filter((e) => e.type.endsWith('.delta')).map((e) => e.delta).join(''), JSON.stringify({ city }));
            assert.deepEqual(argEvents.filter((e) => e.type.endsWith('.done')).map((e) => ({ name: e.name, arguments: e.arguments })),
              [{ name: weatherName, arguments: JSON.stringify({ city }) }]);
          }

          const helper = openai.responses.stream(params);
          const helperDeltas = [];
          helper.on('response.output_text.delta', (e) => helperDeltas.push(e.delta));
          const final = await helper.finalResponse();
          assertOutput(final, c);
          assert.equal(helperDeltas.join(''), final.output_text);
          assert.deepEqual(final.usage, whole.usage);
        });
      }
    });

    describe('openai SDK: function call round trip', () => {
      // The first turn's output goes back as the SDK returned it, whole or
      // assembled by the stream helper, followed by the results.
      const cases = [
        { name: 'whole turns', turn: (params) => openai.responses.create(params) },
        { name: 'streamed turns', turn: (params) => openai.responses.stream(params).finalResponse() },
      ];
      for (const c of cases) {
        test(`${c.name}: the answer uses every result`, async () => {
          const weather = weatherTool();
          const cities = ['Paris', 'Oslo'];
          const user = {
            role: 'user',
            content: weatherPrompt({ text: 'Checking both.', cities, resultReply: 'Forecast ({results} results), last: {result}' }),
          };
          const first = await c.turn({ model: 'auto', tools, input: [user] });
          const ids = assertOutput(first, { text: 'Checking both.', cities });
          const results = first.output.filter((item) => item.type === 'function_call').map((item) => ({
            type: 'function_call_output', call_id: item.call_id, output: weather.run(JSON.parse(item.arguments)),
          }));

          const { result: second, prompts } = await withPrompts(service(),
            () => c.turn({ model: 'auto', tools, input: [user, ...first.output, ...results] }));
          assertOutput(second, { text: `Forecast (2 results), last: ${forecast('Oslo')}` });
          assert.deepEqual(weather.calls, cities.map((city) => ({ city })));

          assert.equal(prompts.length, 1);
          if (transport.name === 'acp') {
            // The session that made the calls continues: it is sent only
            // the results, each under its call's id.
            assert.ok(!prompts[0].includes('Checking both.'), prompts[0]);
            for (const id of ids) assert.equal(prompts[0].split(id).length - 1, 1, `result names ${id}: ${prompts[0]}`);
            return;
          }
          // The agent saw its earlier text, and each call next to its result
          // under the call's id.
          const later = laterTurns(prompts[0]);
          assert.ok(later.includes('Checking both.'), later);
          for (const id of ids) assert.equal(later.split(id).length - 1, 2, `call and result name ${id}: ${later}`);
        });
      }
    });

    describe('openai SDK: requests the service refuses', () => {
      const cases = [
        // Nothing is stored, so answering the new input alone would drop the
        // earlier turns without a word.
        { name: 'previous_response_id', params: { input: 'And then?', previous_response_id: 'resp_000000000000000000000000' },
          message: 'previous_response_id is not supported: responses are not stored; send the whole conversation in input' },
        { name: 'empty string input', params: { input: '' }, message: 'input must not be empty' },
        { name: 'empty item list', params: { input: [] }, message: 'input must not be empty' },
      ];
      for (const c of cases) {
        for (const stream of [false, true]) {
          test(`${c.name}${stream ? ', streamed' : ''}: BadRequestError and no agent run`, async () => {
            const { prompts } = await withPrompts(service(), () => assert.rejects(
              openai.responses.create({ model: 'auto', ...c.params, stream }),
              (err) => {
                assert.ok(err instanceof OpenAI.BadRequestError, `got ${err?.constructor?.name}: ${err}`);
                assert.equal(err.status, 400);
                assert.equal(err.type, 'invalid_request_error');
                assert.equal(err.error.message, c.message);
                return true;
              },
            ));
            assert.deepEqual(prompts, []);
          });
        }
      }
    });

    describe('openai SDK: agent failures', () => {
      // The text before the failure is written on both transports; the
      // messages are the transport's own.
      const cases = [
        { name: 'the agent reports an error', directives: 'reply=partial; error=boom', message: { cli: /boom/, acp: /boom/ } },
        { name: 'the agent exits', directives: 'reply=partial; exit=3; end=none', message: { cli: /exit status 3/, acp: /acp process exited/ } },
      ];
      for (const c of cases) {
        const params = { model: 'auto', input: `Fail [[fake: ${c.directives}]]` };
        const message = c.message[transport.name];

        test(`${c.name}, whole: InternalServerError with the run error`, async () => {
          await assert.rejects(openai.responses.create(params), (err) => {
            assert.ok(err instanceof OpenAI.InternalServerError, `got ${err?.constructor?.name}: ${err}`);
            assert.equal(err.status, 500);
            assert.match(err.error.message, message);
            return true;
          });
        });

        test(`${c.name}, streamed: response.failed after the text, never response.completed`, async () => {
          const events = await collect(await openai.responses.create({ ...params, stream: true }));
          assertSequence(events);
          const types = events.map((e) => e.type);
          assert.equal(types.at(-1), 'response.failed');
          assert.ok(!types.includes('response.completed'), types.join(' '));
          const failed = events.at(-1).response;
          assert.match(failed.id, responseId);
          assert.equal(failed.status, 'failed');
          assert.equal(failed.usage, null);
          assert.equal(failed.error.code, 'server_error');
          assert.match(failed.error.message, message);
          assert.equal(assertDeltas(events, failed.output[0].id).join(''), 'partial');

          // The stream helper ends with the failed response, not a completed one.
          const final = await openai.responses.stream(params).finalResponse();
          assert.equal(final.status, 'failed');
          assert.match(final.error.message, message);
        });
      }
    });

    describe('@openai/agents on its default Responses model', () => {
      let runner;
      before(() => {
        runner = new Runner({ modelProvider: new OpenAIProvider({ openAIClient: openai }) });
      });
      // The streamed run is read to the end, and the text it streamed must be
      // the final output.
      const modes = [
        { name: 'whole', run: (agent, input) => runner.run(agent, input) },
        {
          name: 'streamed',
          async run(agent, input) {
            const result = await runner.run(agent, input, { stream: true });
            let streamed = '';
            for await (const text of result.toTextStream()) streamed += text;
            await result.completed;
            assert.equal(result.error ?? null, null);
            assert.equal(streamed, result.finalOutput);
            return result;
          },
        },
      ];
      for (const mode of modes) {
        test(`${mode.name}: the agent calls its tool and answers with the result`, async () => {
          const weather = weatherTool();
          const agent = new Agent({
            name: 'Forecaster',
            instructions: 'Answer weather questions with the tool.',
            tools: [tool({
              name: weatherName,
              description: weatherDescription,
              parameters: z.object({ city: z.string() }),
              execute: (input) => weather.run(input),
            })],
          });
          const result = await mode.run(agent, weatherPrompt({ pieces: 3, resultReply: 'Weather report: {result}' }));

          assert.deepEqual(weather.calls, [{ city: 'Paris' }]);
          assert.equal(result.finalOutput, `Weather report: ${forecast('Paris')}`);

          // The call, its output under the same id, then the answer.
          assert.deepEqual(result.newItems.map((item) => item.type),
            ['tool_call_item', 'tool_call_output_item', 'message_output_item']);
          const [call, output] = result.newItems;
          assert.equal(call.rawItem.name, weatherName);
          assert.match(call.rawItem.callId, callId);
          assert.deepEqual(JSON.parse(call.rawItem.arguments), { city: 'Paris' });
          assert.equal(output.rawItem.callId, call.rawItem.callId);
          assert.equal(output.output, forecast('Paris'));
          // One response per turn, each under its own id.
          const ids = result.rawResponses.map((r) => r.responseId);
          assert.equal(ids.length, 2);
          for (const id of ids) assert.match(id, responseId);
          assert.notEqual(ids[0], ids[1]);
        });
      }
    });

    describe('AI SDK OpenAI provider on its default Responses model', () => {
      const runs = [
        { name: 'generateText', run: (options) => generateText(options) },
        {
          name: 'streamText',
          async run(options) {
            const result = streamText(options);
            const parts = [];
            for await (const part of result.fullStream) parts.push(part);
            assert.deepEqual(parts.filter((p) => p.type === 'error'), [], 'no error parts in the stream');
            // The text the caller saw streamed is the text of the steps.
            const steps = await result.steps;
            assert.equal(parts.filter((p) => p.type === 'text-delta').map((p) => p.text).join(''),
              steps.map((s) => s.text).join(''));
            return { text: await result.text, steps, finishReason: await result.finishReason };
          },
        },
      ];
      // The provider sends its earlier text back as an item_reference unless
      // told the server stores nothing (store: false); the agent then gets a
      // marked placeholder instead of the text, so both settings are run.
      const storeCases = [
        { name: 'store default', providerOptions: undefined, keepsText: false },
        { name: 'store false', providerOptions: { openai: { store: false } }, keepsText: true },
      ];
      const cities = ['Paris', 'Oslo'];
      for (const r of runs) {
        for (const s of storeCases) {
          test(`${r.name}, ${s.name}: the tool runs and the final text uses its results`, async () => {
            const weather = weatherTool();
            const model = createOpenAI({ baseURL: `${service().baseURL}/v1`, apiKey: 'unused' })('auto');
            const { result, prompts } = await withPrompts(service(), () => r.run({
              model,
              maxRetries: 0,
              providerOptions: s.providerOptions,
              prompt: weatherPrompt({ text: 'Let me check.', cities, pieces: 4, resultReply: 'Forecast ({results} results), last: {result}' }),
              tools: {
                [weatherName]: aiTool({
                  description: weatherDescription,
                  inputSchema: z.object({ city: z.string() }),
                  execute: async (input) => weather.run(input),
                }),
              },
              stopWhen: stepCountIs(3),
            }));

            assert.deepEqual(weather.calls, cities.map((city) => ({ city })));
            assert.equal(result.text, `Forecast (2 results), last: ${forecast('Oslo')}`);
            assert.equal(result.finishReason, 'stop');

            // One step with the text and the calls, one with the answer.
            assert.equal(result.steps.length, 2);
            const [calls, answer] = result.steps;
            assert.equal(calls.finishReason, 'tool-calls');
            assert.equal(calls.text, 'Let me check.');
            assert.deepEqual(calls.toolCalls.map((c) => ({ name: c.toolName, input: c.input })),
              cities.map((city) => ({ name: weatherName, input: { city } })));
            const ids = calls.toolCalls.map((c) => c.toolCallId);
            for (const id of ids) assert.match(id, callId);
            assert.equal(new Set(ids).size, ids.length);
            assert.deepEqual(calls.toolResults.map((t) => ({ id: t.toolCallId, output: t.output })),
              ids.map((id, i) => ({ id, output: forecast(cities[i]) })));
            assert.equal(answer.finishReason, 'stop');
            assert.deepEqual(answer.toolCalls, []);

            // What the agent was told of its first step.
            assert.equal(prompts.length, 2);
            const textItemId = calls.content.find((p) => p.type === 'text').providerMetadata.openai.itemId;
            assert.match(textItemId, messageId);
            if (transport.name === 'acp' && s.keepsText) {
              // The items sent back are the first reply as it was: its
              // session continues and is sent only the results.
              assert.ok(!prompts[1].includes('Let me check.'), prompts[1]);
              for (const id of ids) assert.equal(prompts[1].split(id).length - 1, 1, `result names ${id}: ${prompts[1]}`);
              return;
            }
            // A reference to the first reply matches no conversation: a new
            // session is told the whole history.
            const later = laterTurns(prompts[1]);
            const marker = `[earlier output "${textItemId}", not kept by this service]`;
            assert.equal(later.includes('Let me check.'), s.keepsText, later);
            assert.equal(later.includes(marker), !s.keepsText, later);
            for (const id of ids) assert.equal(later.split(id).length - 1, 2, `call and result name ${id}: ${later}`);
          });
        }
      }
    });
  });
}
