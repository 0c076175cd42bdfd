// One setup page in its own browser context, watched: the setup-API requests
// it sends, the dialogs it opens (answered from a queue the test fills), and
// anything the content-security-policy refused or the console reported.

import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";

export const ERROR_COLOUR = "rgb(255, 157, 146)";
export const SUCCESS_COLOUR = "rgb(198, 250, 112)";

// What the markup shows before the script has run.
const LOCAL_STATUS_AT_LOAD =
  "No local route configured. Model listing sends a GET to the selected loopback runtime and does not run inference.";

// The browser reports every answer with an error status on its console; the
// page shows those as messages, which the tests check.
const ERROR_STATUS_LINE = /^Failed to load resource: the server responded with a status of \d{3} /;

// Runs in the page before its own script. Object URLs are recorded, and the
// type of each object, so that a test can see what a download offered and
// when its blob is released.
function watchPage() {
  window.__watch = { violations: [], created: [], types: [], revoked: [] };
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__watch.violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  const create = URL.createObjectURL;
  const revoke = URL.revokeObjectURL;
  URL.createObjectURL = (object) => {
    const address = create(object);
    window.__watch.created.push(address);
    window.__watch.types.push(object.type);
    return address;
  };
  URL.revokeObjectURL = (address) => {
    window.__watch.revoked.push(address);
    revoke(address);
  };
}

// One browser context and page, for one test; each load makes a fresh
// document, so the rows of a table share the page but nothing else.
export class SetupPage {
  // `shots` names the folder and file prefix of this page's screenshots;
  // `clock` puts the page's timers under the test's control.
  static async open(browser, origin, shots, { clock = false } = {}) {
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 900, height: 1000 } });
    const page = await context.newPage();
    await page.addInitScript(watchPage);
    if (clock) await page.clock.install();
    return new SetupPage(context, page, origin, shots);
  }

  constructor(context, page, origin, shots) {
    this.context = context;
    this.page = page;
    this.origin = origin;
    this.shots = shots;
    this.shotCount = 0;
    this.forget();
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith("/api/")) this.requests.push({ request, call: `${request.method()} ${url.pathname}` });
    });
    page.on("dialog", (dialog) => {
      this.dialogs.push(dialog.message());
      if (this.answers.length === 0) {
        this.problems.push(`unexpected dialog: ${dialog.message()}`);
        return dialog.dismiss();
      }
      return this.answers.shift() ? dialog.accept() : dialog.dismiss();
    });
    page.on("console", (entry) => {
      if (entry.type() === "error" && !ERROR_STATUS_LINE.test(entry.text())) this.problems.push(`console: ${entry.text()}`);
    });
    page.on("pageerror", (error) => this.problems.push(`page error: ${error.message}`));
  }

  forget() {
    this.requests = [];
    this.dialogs = [];
    this.answers = [];
    this.problems = [];
  }

  // A fresh document at `suffix` (the fragment, say). A navigation that only
  // changes the fragment would keep the old document, hence the blank page
  // in between.
  async goto(suffix) {
    await this.page.goto("about:blank");
    this.forget();
    await this.page.goto(this.origin + "/" + suffix);
  }

  // Opens the page and waits until its load has been shown: the status
  // drawn and the community list answered.
  async load(suffix) {
    await this.goto(suffix);
    await this.page.waitForFunction(
      (initial) => {
        const text = (id) => document.getElementById(id).textContent;
        return text("local-status") !== initial && (text("community-selection") !== "" || text("message") !== "");
      },
      LOCAL_STATUS_AT_LOAD,
    );
  }

  // Opens the page and waits for the message line to say `text`.
  async loadUntilMessage(suffix, text) {
    await this.goto(suffix);
    await this.waitForMessage(text);
  }

  async waitForMessage(text) {
    await this.page
      .waitForFunction((t) => document.getElementById("message").textContent === t, text, { timeout: 10000 })
      .catch(async () => assert.fail(`message is ${JSON.stringify(await this.text("message"))}, not ${JSON.stringify(text)}`));
  }

  // Opens the closed details element around `id`, as a user would.
  async reveal(id) {
    const hidden = await this.page.$eval("#" + id, (e) => e.closest("details:not([open])") !== null);
    if (hidden) await this.page.click(`details:has(#${id}) > summary`);
  }

  // Clicks a button, answering its dialogs with `answers` (true accepts),
  // and leaves its action running.
  async press(id, answers = []) {
    await this.reveal(id);
    this.answers.push(...answers);
    await this.page.click("#" + id);
  }

  // Clicks a button as `press` does and waits until the action has ended:
  // every action enables its button again.
  async click(id, answers = []) {
    await this.press(id, answers);
    await this.page.waitForFunction((button) => !document.getElementById(button).disabled, id);
    assert.deepEqual(this.answers, [], `${id}: dialogs left unanswered`);
  }

  // Holds the page's requests to `path` back before they reach the
  // connector. `arrived` settles once the first is held (and fails when
  // none comes within 10 s); `release` lets every held one go on and holds
  // no more.
  async hold(path) {
    let held = [];
    let arrive;
    let timer;
    const arrived = new Promise((resolve, reject) => {
      arrive = resolve;
      timer = setTimeout(() => reject(new Error(`no request to ${path} within 10000 ms`)), 10000);
    });
    const matches = (url) => url.pathname === path;
    const handler = (route) => {
      if (held === null) return route.fallback();
      held.push(route);
      clearTimeout(timer);
      arrive();
    };
    await this.page.route(matches, handler);
    const release = async () => {
      clearTimeout(timer);
      const routes = held;
      held = null;
      await Promise.all(routes.map((route) => route.continue()));
      await this.page.unroute(matches, handler);
    };
    return { arrived, release };
  }

  // The page's next request to `path` is answered `status` and the JSON
  // text `body` in the connector's place.
  answerOnce(path, status, body) {
    return this.page.route(
      (url) => url.pathname === path,
      (route) => route.fulfill({ status, contentType: "application/json", body }),
      { times: 1 },
    );
  }

  // Clicks an export button and catches what it offers: the answer of
  // `route` and the file the browser downloaded (its name and text).
  async download(id, route, answers = []) {
    const answered = this.page.waitForResponse((r) => new URL(r.url()).pathname === route);
    const offered = this.page.waitForEvent("download", { timeout: 10000 });
    // Neither wait may end the run unheard when the click fails first.
    answered.catch(() => {});
    offered.catch(() => {});
    await this.click(id, answers);
    const file = await (await answered).json();
    const download = await offered;
    return { file, name: download.suggestedFilename(), text: await readFile(await download.path(), "utf8") };
  }

  async fill(id, value) {
    await this.reveal(id);
    await this.page.fill("#" + id, value);
  }

  // What a user enters: `fill` text fields, `select` options, `check`
  // boxes and `files` for file inputs, each keyed by element id.
  async enter({ fill = {}, select = {}, check = [], files = {} }) {
    for (const [id, value] of Object.entries(fill)) await this.fill(id, value);
    for (const [id, value] of Object.entries(select)) await this.page.selectOption("#" + id, value);
    for (const id of check) await this.page.check("#" + id);
    for (const [id, file] of Object.entries(files)) await this.page.setInputFiles("#" + id, file);
  }

  async message() {
    return this.page.$eval("#message", (box) => ({ text: box.textContent, colour: getComputedStyle(box).borderLeftColor }));
  }

  text(id) {
    return this.page.$eval("#" + id, (e) => e.textContent);
  }

  value(id) {
    return this.page.$eval("#" + id, (e) => e.value);
  }

  // The options of a select as [text, value], and which one is selected.
  options(id) {
    return this.page.$eval("#" + id, (select) => ({
      options: [...select.options].map((o) => [o.text, o.value]),
      selected: select.value,
    }));
  }

  hidden(id) {
    return this.page.$eval("#" + id, (e) => e.hidden);
  }

  disabled(id) {
    return this.page.$eval("#" + id, (e) => e.disabled);
  }

  watched() {
    return this.page.evaluate(() => window.__watch);
  }

  // The setup-API calls made since the last look, as "METHOD /path".
  takeCalls() {
    return this.takeRequests().map((r) => r.call);
  }

  takeRequests() {
    return this.requests.splice(0);
  }

  async shot(name) {
    await mkdir(path.dirname(this.shots), { recursive: true });
    const file = `${this.shots}-${String(++this.shotCount).padStart(2, "0")}-${name}.png`;
    await this.page.screenshot({ path: file, fullPage: true });
  }

  // The current document: nothing refused by the policy, nothing on the
  // console but answers' error statuses, no script error, no dialog nobody
  // expected.
  async checkClean(what) {
    const { violations } = await this.watched();
    assert.deepEqual(violations, [], `${what}: content-security-policy violations`);
    assert.deepEqual(this.problems, [], `${what}: console errors, page errors or unexpected dialogs`);
  }

  close() {
    return this.context.close();
  }
}
