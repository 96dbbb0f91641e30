// Tool calls through the OpenAI Agents SDK on its chat-completions model: an
// agent with one function tool must call it, get its result and finish with
// an answer built from it, run whole and streamed, on both transports.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { Agent, OpenAIChatCompletionsModel, run, setTracingDisabled, tool } from '@openai/agents';
import { z } from 'zod';
import {
  callId, forecast, serviceFor, transports, weatherDescription, weatherName, weatherPrompt, weatherTool,
} from './tool_fixtures.mjs';

// Traces would go to OpenAI's servers.
setTracingDisabled(true);

// The same run, whole or streamed; the streamed one is read to the end, and
// the text it streamed must be the final output.
const modes = [
  { name: 'whole', run: (agent, input) => run(agent, input) },
  {
    name: 'streamed',
    async run(agent, input) {
      const result = await run(agent, input, { stream: true });
      let streamed = '';
      for await (const text of result.toTextStream()) streamed += text;
      await result.completed;
      assert.equal(result.error ?? null, null);
      assert.equal(streamed, result.finalOutput);
      return result;
    },
  },
];

for (const transport of transports) {
  describe(`${transport.name} transport`, () => {
    const service = serviceFor(transport.args);
    let model;
    before(() => {
      const client = new OpenAI({ apiKey: 'unused', baseURL: `${service().baseURL}/v1`, maxRetries: 0 });
      model = new OpenAIChatCompletionsModel(client, 'auto');
    });

    for (const mode of modes) {
      test(`${mode.name}: the agent calls its tool and answers with the result`, async () => {
        const weather = weatherTool();
        const agent = new Agent({
          name: 'Forecaster',
          instructions: 'Answer weather questions with the tool.',
          model,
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
      });
    }
  });
}
