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
    this.end = null;
    this.stderr = "";
    child.stderr.on("data", (chunk) => (this.stderr += chunk));
    this.exited = new Promise((resolve) =>
      child.on("exit", (code, signal) => {
        this.end = { code, signal };
        resolve(this.end);
      }),
    );
  }

  // A control call's fetch; when the service has gone, the failure says how.
  async fetch(name, init) {
    try {
      return await fetch(`${this.origin}/_fake/${name}`, init);
    } catch (error) {
      if (this.end === null) throw error;
      throw new Error(`the fake hosted service ended (${JSON.stringify(this.end)}): ${this.stderr}`, { cause: error });
    }
  }

  async control(name, body = {}) {
    const response = await this.fetch(name, {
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
    const all = await (await this.fetch("requests")).json();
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
    const end = this.end ?? (await Promise.race([this.exited, timeout]));
    if (end === null) this.child.kill("SIGKILL");
    if (end === null || end.code !== 0) {
      throw new Error(`the fake hosted service did not stop cleanly: ${JSON.stringify(end)} ${this.stderr}`);
    }
  }
}
