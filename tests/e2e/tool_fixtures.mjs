// What the tool-call test files share: the two transports the service runs
// the agent over, a weather tool that records how it was called, and the
// directives that make the stand-in agent call it.
import { after, before } from 'node:test';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService } from './harness.mjs';

// Both transports must give the caller the same calls; each file runs every
// case once per transport, against one service per transport.
export const transports = [
  { name: 'cli', args: ['--tool-calls'] },
  { name: 'acp', args: ['--tool-calls', '--use-acp'] },
];

// Ids the service makes for the agent's calls.
export const callId = /^call_[A-Za-z0-9]{24}$/;
export const toolUseId = /^toolu_[A-Za-z0-9]{24}$/;

// Starts a service with these flags for the enclosing suite and stops it
// afterwards; the returned getter is valid inside its tests.
export function serviceFor(args) {
  let service;
  before(async () => {
    service = await startService({ args });
  });
  after(async () => {
    await service?.stop();
  });
  return () => service;
}

// serviceFor, whose service also has agentPrompts(): every prompt the agent
// has received so far, on either transport (the last argument of a --print
// run; the text of an ACP session/prompt request, from the stand-in agent's
// ACP record).
export function serviceWithPromptsFor(args) {
  let service;
  let dir;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quorvane-e2e-acp-'));
    const acpRecord = join(dir, 'acp-record.jsonl');
    const started = await startService({ args, env: { FAKE_AGENT_ACP_RECORD: acpRecord } });
    // Whole lines only: the agent may be writing its next record meanwhile.
    const acpPrompts = () => (existsSync(acpRecord) ? readFileSync(acpRecord, 'utf8').split('\n').slice(0, -1) : [])
      .filter(Boolean).map((l) => JSON.parse(l))
      .filter((r) => r.event === 'recv' && r.msg?.method === 'session/prompt')
      .map((r) => r.msg.params.prompt.filter((p) => p.type === 'text').map((p) => p.text).join(''));
    service = {
      ...started,
      agentPrompts: () => [
        ...started.agentRecords().filter((r) => r.argv[0] === '--print').map((r) => r.argv.at(-1)),
        ...acpPrompts(),
      ],
    };
  });
  after(async () => {
    await service?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  return () => service;
}

export const weatherName = 'get_weather';
export const weatherDescription = 'Current weather of a city';
export const weatherSchema = {
  type: 'object',
  properties: { city: { type: 'string', description: 'City name' } },
  required: ['city'],
  additionalProperties: false,
};

// The forecast names the city it was asked about, so a final answer built
// from the tool's result shows which arguments the tool received.
const forecasts = { Paris: '18°C and sunny', Oslo: '-3°C and snowing' };
export const forecast = (city) => `${city}: ${forecasts[city] ?? 'no data'}`;

// A weather tool that remembers every call, for asserting that the client
// really ran it and with what.
export function weatherTool() {
  const calls = [];
  return {
    calls,
    run({ city }) {
      calls.push({ city });
      return forecast(city);
    },
  };
}

// A directive value: `;` and `]` escaped as the stand-in agent reads them.
const escape = (text) => text.replace(/\\/g, '\\\\').replace(/;/g, '\\;').replace(/\]/g, '\\]');

// A user message whose directives make the agent say `text` (if any), call
// the weather tool once per city, and, once the conversation holds a tool
// result, answer with `resultReply` ({result}: the last result's body,
// {results}: how many). `pieces` splits the answer, call blocks included,
// so that streamed blocks arrive torn across several agent lines.
export function weatherPrompt({ question = 'What is the weather?', text, cities = ['Paris'], resultReply = 'Forecast: {result}', pieces } = {}) {
  const items = [];
  if (text !== undefined) items.push(`reply=${escape(text)}`);
  for (const city of cities) items.push(`call=${weatherName} ${escape(JSON.stringify({ city }))}`);
  items.push(`result_reply=${escape(resultReply)}`);
  if (pieces) items.push(`pieces=${pieces}`);
  return `${question} [[fake: ${items.join('; ')}]]`;
}

// The call block the agent writes, as text: what the caller gets when the
// block does not become a call.
export const callBlock = (name, args) => `<tool_use name="${name}">\n${JSON.stringify(args)}\n</tool_use>`;
