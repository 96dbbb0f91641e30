// What the agent does besides answering, as real clients read it: its
// reasoning and the tools it runs (OpenAI reasoning_content through the AI
// SDK, Anthropic thinking blocks, Responses reasoning summaries), its own
// token counts, why it stopped, and keep-alives while it runs a slow tool.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { generateText, streamText } from 'ai';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { serviceFor } from './tool_fixtures.mjs';

const openaiOf = (service, opts = {}) =>
  new OpenAI({ apiKey: 'unused', baseURL: `${service.baseURL}/v1`, maxRetries: 0, ...opts });
const anthropicOf = (service, opts = {}) =>
  new Anthropic({ apiKey: 'unused', baseURL: service.baseURL, maxRetries: 0, ...opts });
const compatibleOf = (service) =>
  createOpenAICompatible({ name: 'quorvane', baseURL: `${service.baseURL}/v1`, apiKey: 'unused' }).chatModel('auto');

// The agent thinks, runs one tool of its own before it answers, then answers.
const reasoning = 'Let me look.\nread README.md';
const answer = 'It is **quorvane**.';
const transports = [
  {
    name: 'cli',
    args: [],
    prompt: `what is this? [[fake: shape=real; thinking=Let me look.; reply={tool}${answer}; usage=120,30,4000,512]]`,
    usage: { input: 120, output: 30, cacheRead: 4000, cacheWrite: 512 },
  },
  {
    name: 'acp',
    args: ['--use-acp'],
    prompt: `what is this? [[fake: thought=Let me look.; tool_call=read README.md; chunk=${answer}]]`,
  },
];

for (const transport of transports) {
  describe(`${transport.name} transport`, () => {
    const service = serviceFor(transport.args);
    const messages = [{ role: 'user', content: transport.prompt }];

    test('the AI SDK\'s openai-compatible provider returns the reasoning, whole and streamed', async () => {
      const whole = await generateText({ model: compatibleOf(service()), prompt: transport.prompt, maxRetries: 0 });
      assert.equal(whole.text, answer);
      assert.equal(whole.reasoningText?.trim(), reasoning);
      const streamed = streamText({ model: compatibleOf(service()), prompt: transport.prompt, maxRetries: 0 });
      const parts = [];
      for await (const part of streamed.fullStream) parts.push(part);
      assert.deepEqual(parts.filter((p) => p.type === 'error'), []);
      assert.equal(await streamed.text, answer);
      assert.equal((await streamed.reasoningText)?.trim(), reasoning);
    });

    test('the Anthropic SDK with thinking enabled reads a thinking block before the text', async () => {
      const client = anthropicOf(service());
      const request = {
        model: 'claude-sonnet-4-5', max_tokens: 2048, messages, thinking: { type: 'enabled', budget_tokens: 1024 },
      };
      const whole = await client.messages.create(request);
      assert.deepEqual(whole.content.map((b) => b.type), ['thinking', 'text']);
      assert.equal(whole.content[0].thinking, reasoning);
      assert.ok(whole.content[0].signature.length > 0);
      assert.equal(whole.content[1].text, answer);

      const stream = client.messages.stream(request);
      const thinkingDeltas = [];
      stream.on('thinking', (delta) => thinkingDeltas.push(delta));
      const final = await stream.finalMessage();
      assert.deepEqual(final.content.map((b) => b.type), ['thinking', 'text']);
      assert.equal(final.content[0].thinking.trim(), reasoning);
      assert.equal(thinkingDeltas.join('').trim(), reasoning);
      assert.ok(final.content[0].signature.length > 0);
      assert.equal(final.content[1].text, answer);

      // The thinking block sent back in the next turn is accepted and not
      // read to the agent; without thinking asked for, none is sent.
      const next = await client.messages.create({
        model: 'claude-sonnet-4-5', max_tokens: 2048,
        messages: [...messages, { role: 'assistant', content: final.content },
          { role: 'user', content: 'thanks [[fake: reply=ok]]' }],
      });
      assert.deepEqual(next.content, [{ type: 'text', text: 'ok' }]);
    });

    test('a Responses client asking for a summary reads the reasoning item before the message', async () => {
      const client = openaiOf(service());
      const request = { model: 'auto', input: transport.prompt, reasoning: { summary: 'auto' } };
      const whole = await client.responses.create(request);
      assert.deepEqual(whole.output.map((i) => i.type), ['reasoning', 'message']);
      assert.equal(whole.output[0].summary[0].text, reasoning);
      assert.equal(whole.output_text, answer);

      const events = [];
      for await (const ev of await client.responses.create({ ...request, stream: true })) events.push(ev);
      const deltas = events.filter((e) => e.type === 'response.reasoning_summary_text.delta').map((e) => e.delta);
      assert.equal(deltas.join('').trim(), reasoning);
      const done = events.at(-1);
      assert.equal(done.type, 'response.completed');
      assert.deepEqual(done.response.output.map((i) => i.type), ['reasoning', 'message']);

      // Sent back as input, the reasoning item is left out of the prompt.
      const next = await client.responses.create({
        model: 'auto',
        input: [...whole.output, { role: 'user', content: 'thanks [[fake: reply=ok]]' }],
      });
      assert.equal(next.output_text, 'ok');
      assert.deepEqual(next.output.map((i) => i.type), ['message'], 'no summary asked for, none sent');
    });

    if (transport.usage) {
      test('the agent\'s own token counts are the reply\'s usage in each API\'s counting', async () => {
        const u = transport.usage;
        const chat = await openaiOf(service()).chat.completions.create({ model: 'auto', messages });
        assert.deepEqual(chat.usage, {
          prompt_tokens: u.input + u.cacheRead + u.cacheWrite,
          completion_tokens: u.output,
          total_tokens: u.input + u.cacheRead + u.cacheWrite + u.output,
          prompt_tokens_details: { cached_tokens: u.cacheRead },
        });
        const msg = await anthropicOf(service()).messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages });
        assert.equal(msg.usage.input_tokens, u.input);
        assert.equal(msg.usage.output_tokens, u.output);
        assert.equal(msg.usage.cache_read_input_tokens, u.cacheRead);
        assert.equal(msg.usage.cache_creation_input_tokens, u.cacheWrite);
        const streamed = await anthropicOf(service()).messages.stream({
          model: 'claude-sonnet-4-5', max_tokens: 64, messages,
        }).finalMessage();
        assert.equal(streamed.usage.output_tokens, u.output);
        assert.equal(streamed.usage.cache_read_input_tokens, u.cacheRead);
        const resp = await openaiOf(service()).responses.create({ model: 'auto', input: transport.prompt });
        assert.equal(resp.usage.input_tokens, u.input + u.cacheRead + u.cacheWrite);
        assert.equal(resp.usage.output_tokens, u.output);
        assert.equal(resp.usage.input_tokens_details.cached_tokens, u.cacheRead);
      });
    }
  });
}

describe('acp transport, why the agent stopped', () => {
  const service = serviceFor(['--use-acp']);
  const cases = [
    { reason: 'max_tokens', finish: 'length', stop: 'max_tokens', incomplete: 'max_output_tokens' },
    { reason: 'max_turn_requests', finish: 'length', stop: 'max_tokens', incomplete: 'max_output_tokens' },
    { reason: 'refusal', finish: 'content_filter', stop: 'refusal', incomplete: 'content_filter' },
    { reason: 'end_turn', finish: 'stop', stop: 'end_turn', incomplete: null },
  ];
  for (const c of cases) {
    test(`${c.reason} reads as each API says it`, async () => {
      const prompt = `go [[fake: chunk=partial; stop_reason=${c.reason}]]`;
      const messages = [{ role: 'user', content: prompt }];
      const chat = await openaiOf(service()).chat.completions.create({ model: 'auto', messages });
      assert.equal(chat.choices[0].finish_reason, c.finish);
      const chunks = [];
      for await (const ch of await openaiOf(service()).chat.completions.create({ model: 'auto', messages, stream: true })) {
        chunks.push(ch);
      }
      assert.equal(chunks.at(-1).choices[0].finish_reason, c.finish);

      const msg = await anthropicOf(service()).messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, messages });
      assert.equal(msg.stop_reason, c.stop);
      const streamed = await anthropicOf(service()).messages.stream({
        model: 'claude-sonnet-4-5', max_tokens: 64, messages,
      }).finalMessage();
      assert.equal(streamed.stop_reason, c.stop);

      const resp = await openaiOf(service()).responses.create({ model: 'auto', input: prompt });
      assert.equal(resp.status, c.incomplete ? 'incomplete' : 'completed');
      assert.equal(resp.incomplete_details?.reason ?? null, c.incomplete);
      assert.equal(resp.output_text, 'partial');
    });
  }

  test('a turn the agent cancelled itself is an error, whole and streamed', async () => {
    const messages = [{ role: 'user', content: 'go [[fake: chunk=partial; stop_reason=cancelled]]' }];
    await assert.rejects(openaiOf(service()).chat.completions.create({ model: 'auto', messages }),
      (err) => err instanceof OpenAI.APIError && err.message.includes('the agent cancelled the turn'));
    const stream = await openaiOf(service()).chat.completions.create({ model: 'auto', messages, stream: true });
    await assert.rejects((async () => { for await (const _ of stream); })(),
      (err) => err.message.includes('the agent cancelled the turn'));
  });
});

// A fetch that keeps every byte of the response bodies it hands on.
function recordingFetch() {
  const bodies = [];
  const fetchFn = async (url, init) => {
    const res = await fetch(url, init);
    if (!res.body) return res;
    const [mine, theirs] = res.body.tee();
    bodies.push(new Response(mine).text());
    return new Response(theirs, { status: res.status, statusText: res.statusText, headers: res.headers });
  };
  return { fetch: fetchFn, bodies: () => Promise.all(bodies) };
}

describe('cli transport, a slow tool of the agent\'s own', () => {
  const service = serviceFor([]);

  test('keep-alives hold a silent stream open and the SDKs pass over them', async () => {
    const prompt = '[[fake: shape=real; tool_ms=20000; reply=Start.{tool}Done.]]';
    const messages = [{ role: 'user', content: prompt }];
    const openaiRec = recordingFetch();
    const anthropicRec = recordingFetch();
    const chat = (async () => {
      const chunks = [];
      const stream = await openaiOf(service(), { fetch: openaiRec.fetch }).chat.completions.create({
        model: 'auto', messages, stream: true,
      });
      for await (const ch of stream) chunks.push(ch);
      return chunks.map((ch) => ch.choices[0]?.delta?.content ?? '').join('');
    })();
    const msg = anthropicOf(service(), { fetch: anthropicRec.fetch })
      .messages.stream({ model: 'claude-sonnet-4-5', max_tokens: 64, messages }).finalMessage();
    const [chatText, final] = await Promise.all([chat, msg]);
    assert.equal(chatText, 'Start.\n\nDone.');
    assert.equal(final.content[0].text, 'Start.\n\nDone.');
    const [chatBody] = await openaiRec.bodies();
    const [anthropicBody] = await anthropicRec.bodies();
    assert.match(chatBody, /^: keep-alive$/m);
    assert.match(anthropicBody, /^event: ping$/m);
  });
});
