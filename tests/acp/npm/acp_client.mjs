// Drives `tarvik --acp` with the protocol library's client side: initialize,
// open a session, send one prompt, and print what came back as one JSON
// object on standard output for the test to judge.
//
// usage: node acp_client.mjs TARVIK_EXE PROMPT [ARGS...]
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [exe, promptText, ...args] = process.argv.slice(2);
const child = spawn(exe, ["--acp", ...args], { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));

const updates = [];
const app = acp.client({ name: "tarvik-acp-test" }).onNotification(
  "session_update",
  (params) => params,
  ({ params }) => {
    updates.push(params);
  },
);

const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const report = { updates };
try {
  await app.connectWith(stream, async (ctx) => {
    report.initialize = await ctx.request("initialize", {});
    report.session = await ctx.request("newSession", {});
    report.prompt = await ctx.request("prompt", {
      session_id: report.session.sessionId,
      content: [{ type: "text", text: promptText }],
    });
    try {
      await ctx.request("foo", {});
    } catch (error) {
      report.unknownMethod = { code: error.code, message: error.message };
    }
  });
} catch (error) {
  report.error = String(error?.stack ?? error);
}
child.stdin.end();
report.exit = await exited;
process.stdout.write(JSON.stringify(report) + "\n");
