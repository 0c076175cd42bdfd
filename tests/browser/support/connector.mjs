// Starts the real connector as a process with its own data directory (in the
// test session's throwaway keyring) and reads its private setup link.

import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

const LINK = /^(http:\/\/127\.0\.0\.1:\d+)\/#([A-Za-z0-9_-]{43})$/;
const BUSY = "Loopback port is already in use or unavailable";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves with the match of the first line of standard output that matches
// `pattern` (`what` names it in errors); rejects when the process ends first
// or `ms` pass.
export function waitForLine(child, pattern, ms, what) {
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    const timer = setTimeout(() => finish(new Error(`no ${what} within ${ms} ms; stderr: ${err}`)), ms);
    const onOut = (chunk) => {
      out += chunk;
      for (const line of out.split("\n")) {
        const match = pattern.exec(line);
        if (match) return finish(null, match);
      }
    };
    const onErr = (chunk) => (err += chunk);
    const onExit = (code) =>
      finish(Object.assign(new Error(`exited with ${code} before its ${what}: ${err}`), { stderr: err }));
    function finish(error, match) {
      clearTimeout(timer);
      child.stdout.off("data", onOut);
      child.stderr.off("data", onErr);
      child.off("exit", onExit);
      if (error) reject(error);
      else resolve(match);
    }
    child.stdout.setEncoding("utf8").on("data", onOut);
    child.stderr.setEncoding("utf8").on("data", onErr);
    child.on("exit", onExit);
  });
}

export class Connector {
  // `gateway`: the origin of a fake hosted service to route to instead of
  // the built-in one (the program's explicit loopback test gateway).
  static async start(program, { gateway } = {}) {
    const dir = await mkdtemp(path.join(tmpdir(), "vlq-browser-"));
    // The port is picked free and then given to the program: another process
    // may take it in between, so a busy port is tried again.
    for (let attempt = 1; ; ++attempt) {
      const port = await freePort();
      const args = ["--data-dir", path.join(dir, "data"), "--port", String(port), "--no-open", "--print-setup-link"];
      if (gateway) args.push("--test-gateway-loopback", gateway);
      const child = spawn(program, args, {
        env: { ...process.env, LOCALAPPDATA: dir },
        stdio: ["ignore", "pipe", "pipe"],
      });
      try {
        const [link, origin, token] = await waitForLine(child, LINK, 20000, "setup link");
        return new Connector(child, dir, link, origin, token);
      } catch (error) {
        child.kill("SIGKILL");
        if (attempt < 3 && String(error.stderr).includes(BUSY)) continue;
        await rm(dir, { recursive: true, force: true });
        throw error;
      }
    }
  }

  constructor(child, dir, link, origin, token) {
    this.child = child;
    this.dir = dir;
    this.link = link;
    this.origin = origin;
    this.token = token;
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  }

  // A setup-API call from the test itself (to prepare or undo a state).
  async api(path, body) {
    const init = { headers: { "x-vlq-ui-token": this.token } };
    if (body !== undefined) {
      init.method = "POST";
      init.headers["content-type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(this.origin + path, init);
    const answer = await response.json();
    if (!response.ok) throw new Error(`${path}: ${response.status} ${JSON.stringify(answer)}`);
    return answer;
  }

  // Removes whatever a test may have saved: the local route, the account
  // credential and the provider keys, and every community connection, all
  // locally only (nothing is revoked). An imported hosted selection has no
  // removal and stays.
  async forgetAll() {
    await this.api("/api/local/remove", {});
    await this.api("/api/account/disconnect", { local_only: true });
    for (const provider of ["nvidia", "cerebras"]) await this.api("/api/provider-key/remove", { provider });
    const { connections } = await this.api("/api/community/status");
    for (const { selection } of connections) {
      await this.api("/api/community/remove", { offering_id: selection.offering_id, local_only: true });
    }
  }

  // Ctrl-C, and the graceful end the program promises for it.
  async stop() {
    this.child.kill("SIGINT");
    const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 10000).unref());
    const end = await Promise.race([this.exited, timeout]);
    if (end === null) this.child.kill("SIGKILL");
    await rm(this.dir, { recursive: true, force: true });
    if (end === null || end.code !== 0) {
      throw new Error(`connector did not stop cleanly: ${JSON.stringify(end)}`);
    }
  }
}
