// The fake hosted service (the program vlq_fake_hosted) on a loopback port of
// its own, scripted through its control calls under /_fake/: the tokens it
// knows, the model profiles it answers, one-shot answers in place of an
// endpoint's own, and the requests it received.

import { spawn } from "node:child_process";

import { waitForLine } from "./connector.mjs";

export class FakeHosted {
  static async start(program) {
    const child = spawn(program, [], { stdio: ["ignore", "pipe", "pipe"] });
    try {
      const [, port] = await waitForLine(child, /^port (\d+)$/, 10000, "port line");
      return new FakeHosted(child, `http://127.0.0.1:${port}`);
    } catch (error) {
      child.kill("SIGKILL");
      throw error;
    }
  }

  constructor(child, origin) {
    this.child = child;
    // What --test-gateway-loopback takes.
    this.origin = origin;
    this.seen = 0;
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  }

  async control(name, body = {}) {
    const response = await fetch(`${this.origin}/_fake/${name}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`/_fake/${name}: ${response.status} ${JSON.stringify(answer)}`);
    return answer;
  }

  // An account credential whose sessions name this connection.
  account(token, connection) {
    return this.control("accounts", { token, tenant_id: "tenant-1", connection_id: connection });
  }

  // A private community token whose sessions carry `offering`.
  communitySession(token, offering) {
    return this.control("community-sessions", { token, offering });
  }

  // The model profile answered for the selection of a managed document.
  profile(document) {
    const { provider, model, client, mode } = document;
    return this.control("profiles", { provider: provider.id, model: model.id, client, mode, document });
  }

  // The next request to `endpoint` gets `answer` instead (status, body, ...).
  script(endpoint, answer) {
    return this.control("scripts", { endpoint, ...answer });
  }

  async reset() {
    await this.control("reset");
    this.seen = 0;
  }

  // The requests received since the last look, each as its method and path
  // (the query left out) and the bearer token it carried.
  async takeRequests() {
    const all = await (await fetch(`${this.origin}/_fake/requests`)).json();
    const fresh = all.slice(this.seen);
    this.seen = all.length;
    return fresh.map(({ method, target, headers }) => {
      const authorization = headers.find(([name]) => name === "authorization")?.[1] ?? null;
      return [`${method} ${target.split("?")[0]}`, authorization?.replace(/^Bearer /, "") ?? null];
    });
  }

  async stop() {
    this.child.kill("SIGINT");
    const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 10000).unref());
    const end = await Promise.race([this.exited, timeout]);
    if (end === null) {
      this.child.kill("SIGKILL");
      throw new Error("the fake hosted service did not stop");
    }
  }
}
