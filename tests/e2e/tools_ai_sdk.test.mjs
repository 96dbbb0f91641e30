// Tool calls through the Vercel AI SDK, with its OpenAI-compatible and its
// Anthropic provider: the SDK must read the calls, run the tool and send the
// results back until the agent answers in text, whole and streamed, on both
// transports.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { generateText, stepCountIs, streamText, tool } from 'ai';
import { createAnthropic } from '@ai-sdk/anthropic';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { z } from 'zod';
import {
  callId, forecast, serviceFor, toolUseId, transports, weatherDescription, weatherName, weatherPrompt, weatherTool,
} from './tool_fixtures.mjs';

const providers = [
  {
    name: 'openai-compatible',
    model: (service) => createOpenAICompatible({ name: 'quorvane', baseURL: `${service.baseURL}/v1`, apiKey: 'unused' }).chatModel('auto'),
    id: callId,
  },
  {
    name: 'anthropic',
    model: (service) => createAnthropic({ baseURL: `${service.baseURL}/v1`, apiKey: 'unused' })('claude-sonnet-4-5'),
    id: toolUseId,
  },
];

// Both functions take the same options; the streamed one is read to the end
// and its parts kept, so that a failure inside the stream shows.
const runs = [
  { name: 'generateText', run: (options) => generateText(options) },
  {
    name: 'streamText',
    async run(options) {
      const result = streamText(options);
      const parts = [];
      for await (const part of result.fullStream) parts.push(part);
      const errors = parts.filter((p) => p.type === 'error');
      assert.deepEqual(errors, [], 'no error parts in the stream');
      // The text the caller saw streamed is the final text.
      const streamed = parts.filter((p) => p.type === 'text-delta').map((p) => p.text).join('');
      assert.equal(streamed, await result.text);
      return { text: await result.text, steps: await result.steps, finishReason: await result.finishReason };
    },
  },
];

const cities = ['Paris', 'Oslo'];

for (const transport of transports) {
  describe(`${transport.name} transport`, () => {
    const service = serviceFor(transport.args);
    for (const provider of providers) {
      describe(`${provider.name} provider`, () => {
        for (const r of runs) {
          test(`${r.name} runs the tool and ends with text built from its results`, async () => {
            const weather = weatherTool();
            const result = await r.run({
              model: provider.model(service()),
              maxRetries: 0,
              prompt: weatherPrompt({ cities, pieces: 4, resultReply: 'Forecast ({results} results), last: {result}' }),
              tools: {
                [weatherName]: tool({
                  description: weatherDescription,
                  inputSchema: z.object({ city: z.string() }),
                  execute: async (input) => weather.run(input),
                }),
              },
              stopWhen: stepCountIs(3),
            });

            assert.deepEqual(weather.calls, cities.map((city) => ({ city })));
            assert.equal(result.text, `Forecast (2 results), last: ${forecast('Oslo')}`);
            assert.equal(result.finishReason, 'stop');

            // One step with the calls, one with the answer.
            assert.equal(result.steps.length, 2);
            const [calls, answer] = result.steps;
            assert.equal(calls.finishReason, 'tool-calls');
            assert.deepEqual(calls.toolCalls.map((c) => ({ name: c.toolName, input: c.input })),
              cities.map((city) => ({ name: weatherName, input: { city } })));
            const ids = calls.toolCalls.map((c) => c.toolCallId);
            for (const id of ids) assert.match(id, provider.id);
            assert.equal(new Set(ids).size, ids.length);
            assert.deepEqual(calls.toolResults.map((t) => ({ id: t.toolCallId, output: t.output })),
              ids.map((id, i) => ({ id, output: forecast(cities[i]) })));
            assert.equal(answer.finishReason, 'stop');
            assert.deepEqual(answer.toolCalls, []);
          });
        }
      });
    }
  });
}
