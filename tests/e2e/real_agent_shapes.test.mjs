// The official OpenAI client against streams shaped as the real agent writes
// them (deltas, flushes around its own tool calls, reasoning, reconnects):
// the client reads each part of the answer once, streamed or whole, on both
// transports, and a failed agent says why.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { serviceFor } from './tool_fixtures.mjs';

const clientOf = (service) => new OpenAI({ apiKey: 'unused', baseURL: `${service.baseURL}/v1`, maxRetries: 0 });

const answer = "I'll read README.md first.\n\nIt says the project is **quorvane**.\n\nDone: nothing else to change.";

// The same answer scripted for each transport's stand-in: stream-json lines
// of the real shape, or ACP updates around the agent's own tool calls.
const transports = [
  {
    name: 'cli',
    args: [],
    prompt: "what is this project? [[fake: shape=real; thinking=Let me look; reconnect; pieces=2; " +
      "reply=I'll read README.md first.{tool}It says the project is **quorvane**.{tool}Done: nothing else to change.]]",
  },
  {
    name: 'acp',
    args: ['--use-acp'],
    prompt: "what is this project? [[fake: real=I'll read README.md first.\\n\\nIt says the project is " +
      '**quorvane**.\\n\\nDone: nothing else to change.]]',
  },
];

for (const transport of transports) {
  describe(`${transport.name} transport`, () => {
    const service = serviceFor(transport.args);

    test('a streamed reply with two agent tool calls reads as the answer once', async () => {
      const stream = await clientOf(service()).chat.completions.create({
        model: 'auto', stream: true, messages: [{ role: 'user', content: transport.prompt }],
      });
      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);
      const text = chunks.map((ch) => ch.choices[0]?.delta?.content ?? '').join('');
      assert.equal(text, answer);
      assert.ok(chunks.every((ch) => !ch.choices[0]?.delta?.tool_calls), 'the agent\'s own tools are no calls');
      assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
    });

    test('the whole reply is the streamed answer', async () => {
      const reply = await clientOf(service()).chat.completions.create({
        model: 'auto', messages: [{ role: 'user', content: transport.prompt }],
      });
      assert.equal(reply.choices[0].message.content, answer);
      assert.equal(reply.choices[0].message.tool_calls, undefined);
      assert.equal(reply.choices[0].finish_reason, 'stop');
    });
  });
}

describe('cli transport, failures', () => {
  const service = serviceFor([]);

  test('an agent that fails mid-stream says why', async () => {
    const stream = await clientOf(service()).chat.completions.create({
      model: 'auto',
      stream: true,
      messages: [{
        role: 'user',
        content: '[[fake: shape=real; reply=Partial{cut} answer; end=none; exit=1; ' +
          'stderr=Error:\\sConnection\\slost.\\sPlease\\stry\\sagain.]]',
      }],
    });
    const seen = [];
    await assert.rejects(
      (async () => {
        for await (const ch of stream) seen.push(ch);
      })(),
      (err) => {
        assert.ok(err instanceof OpenAI.APIError, `got ${err?.constructor?.name}: ${err}`);
        assert.equal(err.message, 'exit status 1: Error: Connection lost. Please try again.');
        return true;
      },
    );
    assert.equal(seen.map((ch) => ch.choices[0]?.delta?.content ?? '').join(''), 'Partial answer');
  });
});
