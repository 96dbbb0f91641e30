#!/usr/bin/env node
// An ACP agent built on the official SDK's agent side, run by the bridge
// tests in place of the agent CLI ("--workspace DIR [--model M] acp" are
// accepted and ignored). It checks what the client sends through the SDK's
// own validation and streams a scripted answer:
//   - the prompt text "permission" adds a permission request and reports the
//     chosen option;
//   - "plan" and "question" add the "cursor/create_plan" and
//     "cursor/ask_question" requests and report their results;
//   - "wait for cancel" says "waiting", then waits for the client's
//     "session/cancel" of the session and ends the turn as cancelled;
//   - anything else gets "Hello", " from", " the SDK".
import { Readable, Writable } from "node:stream";

import { agent, methods, ndJsonStream, RequestError } from "@agentclientprotocol/sdk";

const app = agent({ name: "acp-peer-agent" });
let sessions = 0;
const known = new Set();
// The turns waiting for their cancel, by session.
const waiting = new Map();

app.onNotification(methods.agent.session.cancel, ({ params }) => {
  waiting.get(params.sessionId)?.();
});

app.onRequest(methods.agent.initialize, ({ params }) => ({
  protocolVersion: params.protocolVersion,
  agentCapabilities: { loadSession: false },
  authMethods: [{ id: "cursor_login", name: "Cursor login", description: null }],
}));

app.onRequest(methods.agent.authenticate, ({ params }) => {
  if (params.methodId !== "cursor_login") throw RequestError.invalidParams({ methodId: params.methodId });
  return {};
});

app.onRequest(methods.agent.session.new, ({ params }) => {
  if (typeof params.cwd !== "string" || !Array.isArray(params.mcpServers)) {
    throw RequestError.invalidParams(params);
  }
  const sessionId = `peer-${++sessions}`;
  known.add(sessionId);
  return { sessionId };
});

app.onRequest(methods.agent.session.prompt, async ({ params, client }) => {
  const { sessionId } = params;
  if (!known.has(sessionId)) throw RequestError.invalidParams({ sessionId });
  const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
  const say = (t) =>
    client.notify(methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } },
    });
  await client.notify(methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "private thought" } },
  });
  if (text.includes("wait for cancel")) {
    const cancelled = new Promise((resolve) => waiting.set(sessionId, resolve));
    await say("waiting");
    await cancelled;
    waiting.delete(sessionId);
    return { stopReason: "cancelled" };
  }
  if (text.includes("permission")) {
    const r = await client.request(methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "call-1", title: "Write a file", kind: "edit", status: "pending" },
      options: [
        { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
        { optionId: "reject-once", name: "Reject", kind: "reject_once" },
      ],
    });
    await say(`permission:${r.outcome.outcome}:${r.outcome.optionId}`);
  }
  if (text.includes("plan")) {
    const r = await client.request("cursor/create_plan", { plan: "1. think" });
    await say(`plan:${JSON.stringify(r)}`);
  }
  if (text.includes("question")) {
    const r = await client.request("cursor/ask_question", {
      question: "Which?",
      options: [{ id: "first", label: "First" }, { id: "second", label: "Second" }],
    });
    await say(`question:${JSON.stringify(r)}`);
  }
  if (!/permission|plan|question/.test(text)) {
    for (const t of ["Hello", " from", " the SDK"]) await say(t);
  }
  return { stopReason: "end_turn" };
});

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
