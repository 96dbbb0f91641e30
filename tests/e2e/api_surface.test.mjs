// The API surface around the conversation endpoints, through the official
// clients: model retrieval in both listing shapes, token counting, the usage
// chunk of a chat stream, `n`, JSON output and configured model aliases.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { zodResponseFormat } from 'openai/helpers/zod';
import { z } from 'zod';
import { estimate, optionAfter, startService } from './harness.mjs';

// What the stand-in agent's "models" command lists, in its order.
const agentModels = [
  'auto', 'gpt-5', 'gpt-5.4-medium', 'claude-4.5-sonnet', 'claude-4.6-sonnet-medium',
  'claude-4.6-opus-high', 'gemini-3.1-pro',
];
// The built-in aliases of those, in the order the alias table advertises them.
const builtInAliases = ['claude-opus-4-6', 'claude-sonnet-4-6', 'claude-sonnet-4-5'];

// Configured names: a newer client default; one with a slash, which the
// clients percent-encode in a path; one that takes a built-in name over; one
// whose target the agent does not list, so it routes but is not advertised.
const aliases = {
  'claude-opus-5-6': 'claude-4.6-opus-high',
  'acme/opus-5': 'claude-4.6-opus-high',
  'gpt-5.4': 'gpt-5',
  'ghost-1': 'claude-9-unlisted',
};
const listedAliases = Object.keys(aliases).filter((name) => agentModels.includes(aliases[name]));
const aliasConfig = ['model_aliases:', ...Object.entries(aliases).map(([name, target]) => `  ${name}: ${target}`)];

// Every entry the listing must hold, each once.
const allEntries = [...agentModels, ...builtInAliases, ...listedAliases];
// Names nothing lists: unknown, a configured name whose target is not
// offered, a built-in alias of an identifier the agent does not offer.
const unknownIds = ['no-such-model', 'ghost-1', 'claude-opus-4-5'];

// A directive value: `;` and `]` escaped as the stand-in agent reads them.
const escape = (text) => text.replace(/\\/g, '\\\\').replace(/;/g, '\\;').replace(/\]/g, '\\]');
// A directive value with line feeds written as the `\n` escape.
const replyValue = (text) => escape(text).replace(/\n/g, '\\n');

// Starts a service with the configured aliases and these flags. Besides the
// harness's helpers it has modelFor(marker): the --model of the one agent
// run whose prompt holds marker, on either transport (undefined when the run
// got none).
async function startAliasService(args = []) {
  const dir = mkdtempSync(join(tmpdir(), 'quorvane-e2e-surface-'));
  const acpRecord = join(dir, 'acp-record.jsonl');
  const service = await startService({ args, config: aliasConfig, env: { FAKE_AGENT_ACP_RECORD: acpRecord } });
  const acpEvents = () => (existsSync(acpRecord) ? readFileSync(acpRecord, 'utf8').split('\n') : [])
    .filter(Boolean).map((l) => JSON.parse(l));
  const promptText = (msg) => msg.params.prompt.filter((p) => p.type === 'text').map((p) => p.text).join('');
  return {
    ...service,
    modelFor(marker) {
      const cli = service.agentRecords().filter((r) => r.argv[0] === '--print' && r.argv.at(-1).includes(marker));
      const events = acpEvents();
      const acp = events.filter((e) => e.event === 'recv' && e.msg?.method === 'session/prompt' && promptText(e.msg).includes(marker));
      assert.equal(cli.length + acp.length, 1, `one agent run for ${marker}`);
      if (cli.length) return optionAfter(cli[0].argv, '--model');
      const start = events.find((e) => e.event === 'start' && e.pid === acp[0].pid);
      return optionAfter(start.args, '--model');
    },
    async stop() {
      await service.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The agent runs (--print) that fn started, and fn's result; tests in a file
// run one after the other, so no other run comes between.
async function withRuns(service, fn) {
  const prints = () => service.agentRecords().filter((r) => r.argv[0] === '--print');
  const before = prints().length;
  const result = await fn();
  return { result, runs: prints().slice(before) };
}

let service;
let openai;
let anthropic;

before(async () => {
  service = await startAliasService();
  // No retries: a failing request must reach the test as it came.
  openai = new OpenAI({ apiKey: 'unused', baseURL: `${service.baseURL}/v1`, maxRetries: 0 });
  anthropic = new Anthropic({ apiKey: 'unused', baseURL: service.baseURL, maxRetries: 0 });
});

after(async () => {
  await service?.stop();
});

const rfc3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

describe('models, OpenAI shape', () => {
  const assertEntry = (model, id) => {
    assert.deepEqual(Object.keys(model).sort(), ['created', 'id', 'object', 'owned_by']);
    assert.equal(model.id, id);
    assert.equal(model.object, 'model');
    assert.equal(model.owned_by, 'cursor');
    assert.ok(Number.isInteger(model.created), `created: ${model.created}`);
  };

  test('the listing holds the configured names whose target is offered', async () => {
    const ids = [];
    for await (const model of openai.models.list()) {
      assertEntry(model, model.id);
      ids.push(model.id);
    }
    assert.deepEqual(ids, allEntries);
  });

  for (const id of ['gpt-5', 'claude-opus-4-6', ...listedAliases]) {
    test(`retrieve ${id}`, async () => {
      const model = await openai.models.retrieve(id);
      assertEntry(model, id);
      assert.ok(Math.abs(model.created - Date.now() / 1000) < 60, `created: ${model.created}`);
    });
  }

  for (const id of unknownIds) {
    test(`retrieve ${id}: NotFoundError`, async () => {
      await assert.rejects(openai.models.retrieve(id), (err) => {
        assert.ok(err instanceof OpenAI.NotFoundError, `got ${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 404);
        assert.equal(err.type, 'not_found_error');
        assert.equal(err.error.message, `model not found: ${id}`);
        return true;
      });
    });
  }

  test('listing and retrieval share one run of the agent\'s models command', async () => {
    await openai.models.list();
    await openai.models.retrieve('claude-opus-5-6');
    await anthropic.models.retrieve('gpt-5');
    const runs = service.agentRecords().filter((r) => r.argv[0] === 'models');
    assert.equal(runs.length, 1, JSON.stringify(runs.map((r) => r.argv)));
  });
});

describe('models, Anthropic shape', () => {
  const assertEntry = (model, id) => {
    // Every member the SDK's ModelInfo declares is there; what the service
    // cannot know is null, as the type allows.
    assert.deepEqual(Object.keys(model).sort(), [
      'capabilities', 'created_at', 'deprecated_at', 'display_name', 'id', 'lifecycle', 'line',
      'max_input_tokens', 'max_tokens', 'retires_at', 'type',
    ]);
    assert.equal(model.lifecycle, 'active');
    for (const unknown of ['capabilities', 'deprecated_at', 'line', 'max_input_tokens', 'max_tokens', 'retires_at']) {
      assert.equal(model[unknown], null, unknown);
    }
    assert.equal(model.id, id);
    assert.equal(model.type, 'model');
    assert.equal(typeof model.display_name, 'string');
    assert.ok(model.display_name.length > 0);
    assert.match(model.created_at, rfc3339);
    assert.ok(Date.parse(model.created_at) <= Date.now() + 1000, `created_at: ${model.created_at}`);
  };

  test('iterating all pages ends, with every entry once', async () => {
    const ids = [];
    for await (const model of anthropic.models.list()) {
      assertEntry(model, model.id);
      ids.push(model.id);
      assert.ok(ids.length <= allEntries.length, `pagination does not end: ${ids.join(', ')}`);
    }
    assert.deepEqual(ids, allEntries);
  });

  test('one page with its bounds', async () => {
    const page = await anthropic.models.list();
    assert.equal(page.has_more, false);
    assert.equal(page.hasNextPage(), false);
    assert.equal(page.first_id, allEntries[0]);
    assert.equal(page.last_id, allEntries.at(-1));
    assert.deepEqual(page.data.map((m) => m.id), allEntries);
  });

  for (const id of ['gpt-5', 'claude-opus-4-6', ...listedAliases]) {
    test(`retrieve ${id}: the listed entry`, async () => {
      const model = await anthropic.models.retrieve(id);
      assertEntry(model, id);
      const listed = (await anthropic.models.list()).data.find((m) => m.id === id);
      assert.equal(model.display_name, listed.display_name);
    });
  }

  for (const id of unknownIds) {
    test(`retrieve ${id}: NotFoundError`, async () => {
      await assert.rejects(anthropic.models.retrieve(id), (err) => {
        assert.ok(err instanceof Anthropic.NotFoundError, `got ${err?.constructor?.name}: ${err}`);
        assert.equal(err.status, 404);
        assert.equal(err.type, 'not_found_error');
        assert.equal(err.apiMessage, `model not found: ${id}`);
        return true;
      });
    });
  }
});

describe('count tokens', () => {
  // The same body goes to countTokens and, with max_tokens, to
  // messages.create: the count must be the estimate of the prompt the agent
  // then gets, and the input usage of that reply. Where the prompt is known
  // it is checked too.
  const cases = [
    {
      name: 'system text and one user message',
      body: { system: 'S', messages: [{ role: 'user', content: 'Hi' }] },
      prompt: 'System:\nS\n\nUser: Hi\n\nAssistant:',
    },
    {
      // A quarter of the byte length ends in .5, which rounds up; counting
      // characters would give another number.
      name: 'a conversation with multi-byte text, halfway between two counts',
      halfway: true,
      body: {
        messages: [
          { role: 'user', content: 'Grüße ☕' },
          { role: 'assistant', content: 'Hallo' },
          { role: 'user', content: 'und' },
        ],
      },
      prompt: 'User: Grüße ☕\n\nAssistant: Hallo\n\nUser: und\n\nAssistant:',
    },
    {
      name: 'system blocks, a declared tool and an image',
      body: {
        system: [{ type: 'text', text: 'Be terse.' }, { type: 'text', text: 'Use metric units.' }],
        tools: [{ name: 'get_weather', description: 'Weather of a city', input_schema: { type: 'object', properties: { city: { type: 'string' } } } }],
        messages: [{
          role: 'user',
          content: [
            { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } },
            { type: 'text', text: 'What is in the picture?' },
          ],
        }],
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { result: count, runs: countRuns } = await withRuns(service, () =>
        anthropic.messages.countTokens({ model: 'claude-sonnet-4-5', ...c.body }));
      assert.deepEqual(countRuns, [], 'counting runs no agent');
      assert.deepEqual(Object.keys(count), ['input_tokens']);

      const { result: message, runs } = await withRuns(service, () =>
        anthropic.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 32, ...c.body }));
      assert.equal(runs.length, 1);
      const prompt = runs[0].argv.at(-1);
      if (c.prompt) assert.equal(prompt, c.prompt);
      if (c.halfway) assert.equal(Buffer.byteLength(prompt) % 4, 2);
      assert.equal(count.input_tokens, estimate(prompt));
      assert.equal(count.input_tokens, message.usage.input_tokens);
    });
  }

  test('empty messages: BadRequestError, no agent run', async () => {
    const { runs } = await withRuns(service, () => assert.rejects(
      anthropic.messages.countTokens({ model: 'auto', messages: [] }),
      (err) => {
        assert.ok(err instanceof Anthropic.BadRequestError, `got ${err?.constructor?.name}: ${err}`);
        assert.equal(err.type, 'invalid_request_error');
        assert.equal(err.apiMessage, 'messages must not be empty');
        return true;
      },
    ));
    assert.deepEqual(runs, []);
  });
});

function expectedUsage(prompt, reply) {
  const p = estimate(prompt);
  const c = estimate(reply);
  return { prompt_tokens: p, completion_tokens: c, total_tokens: p + c };
}

describe('chat stream usage chunk', () => {
  // Only include_usage: true adds the chunk without choices.
  const cases = [
    { name: 'include_usage true', streamOptions: { include_usage: true }, usageChunk: true },
    { name: 'include_usage false', streamOptions: { include_usage: false }, usageChunk: false },
    { name: 'no stream_options', streamOptions: undefined, usageChunk: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const reply = 'Counted and streamed.';
      const content = `usage chunk ${c.name} [[fake: reply=${reply}; pieces=3]]`;
      const stream = await openai.chat.completions.create({
        model: 'auto',
        messages: [{ role: 'user', content }],
        stream: true,
        ...(c.streamOptions ? { stream_options: c.streamOptions } : {}),
      });
      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);
      const usage = expectedUsage(`user: ${content}`, reply);

      assert.equal(new Set(chunks.map((ch) => ch.id)).size, 1);
      assert.equal(chunks.map((ch) => ch.choices[0]?.delta?.content ?? '').join(''), reply);
      const finals = chunks.filter((ch) => ch.choices[0]?.finish_reason);
      assert.equal(finals.length, 1);
      assert.equal(finals[0].choices[0].finish_reason, 'stop');
      assert.deepEqual(finals[0].usage, usage);
      const last = chunks.at(-1);
      if (c.usageChunk) {
        assert.equal(chunks.at(-2), finals[0]);
        assert.deepEqual(last.choices, []);
        assert.deepEqual(last.usage, usage);
        assert.equal(last.object, 'chat.completion.chunk');
        assert.equal(last.model, 'auto');
        assert.equal(last.created, chunks[0].created);
      } else {
        assert.equal(last, finals[0]);
      }
    });
  }

  test('stream helper: the final completion carries the usage', async () => {
    const reply = 'Helper with usage';
    const content = `usage helper [[fake: reply=${reply}; pieces=4]]`;
    const runner = openai.chat.completions.stream({
      model: 'auto',
      messages: [{ role: 'user', content }],
      stream_options: { include_usage: true },
    });
    const chunks = [];
    runner.on('chunk', (chunk) => chunks.push(chunk));
    const completion = await runner.finalChatCompletion();
    assert.deepEqual(chunks.at(-1).choices, []);
    assert.equal(completion.choices.length, 1);
    assert.equal(completion.choices[0].message.content, reply);
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.deepEqual(completion.usage, expectedUsage(`user: ${content}`, reply));
  });
});

describe('chat n', () => {
  for (const c of [{ n: 2, stream: false }, { n: 2, stream: true }, { n: 5, stream: false }]) {
    test(`n ${c.n}${c.stream ? ', streamed' : ''}: BadRequestError, no agent run`, async () => {
      const { runs } = await withRuns(service, () => assert.rejects(
        openai.chat.completions.create({ model: 'auto', n: c.n, stream: c.stream, messages: [{ role: 'user', content: 'two please' }] }),
        (err) => {
          assert.ok(err instanceof OpenAI.BadRequestError, `got ${err?.constructor?.name}: ${err}`);
          assert.equal(err.status, 400);
          assert.equal(err.type, 'invalid_request_error');
          assert.equal(err.error.message, 'n greater than 1 is not supported');
          return true;
        },
      ));
      assert.deepEqual(runs, []);
    });
  }

  test('n 1 is answered', async () => {
    const completion = await openai.chat.completions.create({ model: 'auto', n: 1, messages: [{ role: 'user', content: 'one please [[fake: reply=One.]]' }] });
    assert.equal(completion.choices.length, 1);
    assert.equal(completion.choices[0].message.content, 'One.');
  });
});

describe('chat JSON output', () => {
  const Forecast = z.object({ city: z.string(), days: z.array(z.number()), note: z.string() });
  const value = { city: 'Paris', days: [1, 2], note: 'a; b] c' };
  const json = JSON.stringify(value);
  const format = zodResponseFormat(Forecast, 'forecast');

  // The prompt is the conversation, then after a blank line an instruction
  // that ends with the schema the client sent.
  const assertSchemaPrompt = (prompt, content, schema) => {
    assert.ok(prompt.startsWith(`user: ${content}\n\n`), prompt);
    const instruction = prompt.slice(`user: ${content}\n\n`.length);
    assert.match(instruction, /JSON/);
    assert.deepEqual(JSON.parse(instruction.slice(instruction.indexOf('{'))), schema);
  };

  // However the agent frames a lone JSON value, the parsed result comes out.
  const replies = [
    { name: 'bare JSON', reply: json },
    { name: 'a json fence', reply: '```json\n' + json + '\n```' },
    { name: 'a fence without a language, blank lines around', reply: '\n```\n' + json + '\n```\n\n' },
  ];
  for (const r of replies) {
    test(`parse() with a zod format: ${r.name}`, async () => {
      const content = `forecast (${r.name}) [[fake: reply=${replyValue(r.reply)}]]`;
      const completion = await openai.chat.completions.parse({
        model: 'auto',
        messages: [{ role: 'user', content }],
        response_format: format,
      });
      const { message } = completion.choices[0];
      assert.deepEqual(message.parsed, value);
      assert.equal(message.content, json);
      assert.equal(completion.choices[0].finish_reason, 'stop');
      const run = service.agentRecords().find((rec) => rec.argv.at(-1).startsWith(`user: ${content}`));
      assertSchemaPrompt(run.argv.at(-1), content, format.json_schema.schema);
    });
  }

  test('stream helper with a zod format parses the streamed JSON', async () => {
    const content = `forecast streamed [[fake: reply=${replyValue(json)}; pieces=4]]`;
    const runner = openai.chat.completions.stream({
      model: 'auto',
      messages: [{ role: 'user', content }],
      response_format: format,
    });
    const completion = await runner.finalChatCompletion();
    assert.deepEqual(completion.choices[0].message.parsed, value);
  });

  // Only a whole reply that is one fenced JSON value loses its fence, and
  // only when JSON output was asked for.
  const kept = [
    { name: 'no response_format', format: undefined, reply: '```json\n' + json + '\n```' },
    { name: 'text around the fence', format: { type: 'json_object' }, reply: 'Here it is:\n```json\n' + json + '\n```' },
    { name: 'a fence of something else', format: { type: 'json_object' }, reply: '```json\n{not json}\n```' },
    { name: 'two fences', format: { type: 'json_object' }, reply: '```json\n{"a":1}\n```\n```json\n{"b":2}\n```' },
  ];
  for (const k of kept) {
    test(`reply kept as written: ${k.name}`, async () => {
      const completion = await openai.chat.completions.create({
        model: 'auto',
        messages: [{ role: 'user', content: `kept (${k.name}) [[fake: reply=${replyValue(k.reply)}]]` }],
        ...(k.format ? { response_format: k.format } : {}),
      });
      assert.equal(completion.choices[0].message.content, k.reply);
    });
  }

  test('json_object: an instruction without a schema, and the fence dropped', async () => {
    const content = `object please [[fake: reply=${replyValue('```json\n' + json + '\n```')}]]`;
    const { result: completion, runs } = await withRuns(service, () => openai.chat.completions.create({
      model: 'auto',
      messages: [{ role: 'user', content }],
      response_format: { type: 'json_object' },
    }));
    assert.equal(completion.choices[0].message.content, json);
    const prompt = runs[0].argv.at(-1);
    assert.ok(prompt.startsWith(`user: ${content}\n\n`), prompt);
    const instruction = prompt.slice(`user: ${content}\n\n`.length);
    assert.match(instruction, /JSON/);
    assert.doesNotMatch(instruction, /[{}]/);
    // The prompt the usage counts is the one with the instruction.
    assert.equal(completion.usage.prompt_tokens, estimate(prompt));
  });
});

// A configured alias reaches the agent as its target, through every
// endpoint and on both transports; built-in names still work beside them.
const routes = [
  { requested: 'claude-opus-5-6', agent: 'claude-4.6-opus-high' },
  { requested: ' CLAUDE-Opus-5-6 ', agent: 'claude-4.6-opus-high' },
  { requested: 'gpt-5.4', agent: 'gpt-5' },
  { requested: 'ghost-1', agent: 'claude-9-unlisted' },
  { requested: 'claude-sonnet-4-5', agent: 'claude-4.5-sonnet' },
];
const endpoints = [
  {
    name: 'chat completions',
    async call(clients, model, text) {
      const completion = await clients.openai.chat.completions.create({ model, messages: [{ role: 'user', content: text }] });
      return completion.choices[0].message.content;
    },
  },
  {
    name: 'messages',
    async call(clients, model, text) {
      const message = await clients.anthropic.messages.create({ model, max_tokens: 32, messages: [{ role: 'user', content: text }] });
      return message.content[0].text;
    },
  },
  {
    name: 'responses',
    async call(clients, model, text) {
      const response = await clients.openai.responses.create({ model, input: text });
      return response.output_text;
    },
  },
];

for (const transport of [{ name: 'cli', args: null }, { name: 'acp', args: ['--use-acp'] }]) {
  describe(`configured aliases reach the agent as their target (${transport.name})`, () => {
    // The CLI transport is the file's own service; ACP gets its own.
    let own;
    let clients;
    before(async () => {
      if (transport.args) own = await startAliasService(transport.args);
      const s = own ?? service;
      clients = {
        service: s,
        openai: new OpenAI({ apiKey: 'unused', baseURL: `${s.baseURL}/v1`, maxRetries: 0 }),
        anthropic: new Anthropic({ apiKey: 'unused', baseURL: s.baseURL, maxRetries: 0 }),
      };
    });
    after(async () => {
      await own?.stop();
    });

    for (const endpoint of endpoints) {
      test(endpoint.name, async () => {
        for (const [i, route] of routes.entries()) {
          const marker = `alias-${transport.name}-${endpoint.name.replace(/ /g, '-')}-${i}`;
          const text = await endpoint.call(clients, route.requested, `${marker} [[fake: reply=ok ${marker}]]`);
          assert.equal(text, `ok ${marker}`);
          assert.equal(clients.service.modelFor(marker), route.agent, `${JSON.stringify(route.requested)} via ${endpoint.name}`);
        }
      });
    }
  });
}
