// The setup page's script in headless Chromium, against the real connector
// (its own data directory, the test session's throwaway keyring) and a fake
// local model server.
//
//   VLQ_CONNECTOR_BIN    the program to start (required)
//   VLQ_BROWSER_OUTPUT   folder for the screenshots of each state (required)
//   VLQ_CHROMIUM         the browser (default /usr/bin/chromium)
//   VLQ_REQUIRE_BROWSER  when set, a missing browser or package fails the run
//                        instead of skipping it (exit status 77)
//
// Run it inside scripts/test-session.sh (the ctest run there does); anywhere
// else it skips itself.
//
// Each test opens fresh pages and leaves the connector as it found it (no
// local route saved). The hosted and community flows, against a fake hosted
// service (the program's --test-gateway-loopback), join as further tests of
// the same shape once their routes answer; until then those routes answer
// 501, which the error table below shows as the page must.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";

import { Connector } from "./support/connector.mjs";
import { ModelServer } from "./support/model_server.mjs";
import { ERROR_COLOUR, SetupPage, SUCCESS_COLOUR } from "./support/setup_page.mjs";

const program = process.env.VLQ_CONNECTOR_BIN;
const output = process.env.VLQ_BROWSER_OUTPUT;
const chromiumPath = process.env.VLQ_CHROMIUM || "/usr/bin/chromium";
assert.ok(program && output, "VLQ_CONNECTOR_BIN and VLQ_BROWSER_OUTPUT must be set");

// The connector saves keys in the Secret Service: only the throwaway keyring
// of scripts/test-session.sh will do, never a user's own.
if (process.env.VLQ_THROWAWAY_KEYRING !== "1") {
  console.log("writes to the Secret Service; run it through scripts/test-session.sh");
  process.exit(77);
}

const require = createRequire(import.meta.url);
const missing = [];
if (!existsSync(chromiumPath)) missing.push(`${chromiumPath} (Debian's chromium package)`);
let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch {
  missing.push(`playwright-core (npm ci in ${path.dirname(new URL(import.meta.url).pathname)})`);
}
if (missing.length) {
  console.log(`browser tests need ${missing.join(" and ")}; scripts/install-deps.sh installs them`);
  process.exit(process.env.VLQ_REQUIRE_BROWSER ? 1 : 77);
}

// Fixed texts of the page and of the connector's answers.
const LINK_MESSAGE =
  "Open this page from the connector’s current private setup link. No account or provider credential was loaded.";
const TOKEN_MESSAGE = "Open the current private setup link from this connector";
// What the routes still being built answer.
// The connector's own refusal of a body that is no setup request.
const INVALID_REQUEST = "Invalid local JSON request; secret values are never echoed";
const NO_LOCAL_ROUTE = "No local route configured.";
const SAVED = "Local route saved. Prompts go to the selected loopback runtime; this save sent no inference.";
const LISTED = "Listed models from the configured local endpoint. No inference was sent.";
const EXPORTED = "Local client settings downloaded. Apply them explicitly and preserve unrelated settings.";
const REMOVE_QUESTION =
  "Remove the saved local model route and its connector-managed OS-vault key? This does not remove the model, runtime, or any other provider/account credential.";
const REMOVED = "Local route and its connector-managed key were removed.";
const CONSENT_MESSAGE = "Read and accept the hosted-processing terms above before connecting.";
const PRIVATE_FILE_MESSAGE = "Choose a private JSON file smaller than 1 MiB.";
const REVISION = "2026-10-26-transient-v1";
const KEY_MESSAGE = "Provider credential must be16–4096 printable ASCII characters without whitespace";
const MIB = 1048576;

const savedStatus = (client, url, key) =>
  `Saved ${client} local route: ${url} · key ${key}. VLQ account not required.`;

let browser;
let connector;
let models;

before(async () => {
  await rm(output, { recursive: true, force: true });
  connector = await Connector.start(program);
  models = await ModelServer.start();
  // The test may run as root, where Chromium's sandbox cannot start; this
  // browser only ever opens the connector's own loopback page.
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
});

after(async () => {
  await browser?.close();
  await models?.close();
  await connector?.stop();
});

// Runs `body` with a page of its own, whose last document must end clean.
async function withPage(name, options, body) {
  const page = await SetupPage.open(browser, connector.origin, path.join(output, name), options);
  try {
    await body(page);
    await page.checkClean(name);
  } finally {
    await page.close();
  }
}

const slug = (name) => name.replace(/[^A-Za-z0-9]+/g, "-").toLowerCase();

// A file for the file inputs, holding `text`.
const jsonFile = (text) => ({ name: "document.json", mimeType: "application/json", buffer: Buffer.from(text) });

// A JSON document of exactly `size` bytes.
const sizedDocument = (size) => '{"padding":"' + "x".repeat(size - '{"padding":""}'.length) + '"}';

// What JSON.parse and JSON.stringify would change: a repeated key, number
// forms, an integer beyond double precision, white space.
const TRICKY_DOCUMENT = '{ "version": 1.0, "version": 1, "context": 9007199254740993, "x": 1e2 }\n';

// The body of each request as sent: parsed, and as text.
function bodies(requests) {
  return requests.map(({ call, request }) => {
    const text = request.postData();
    return { call, body: text === null ? null : JSON.parse(text), text };
  });
}

test("a page opened without the current token", async (t) => {
  const rows = [
    { name: "no fragment", suffix: "", calls: [], message: LINK_MESSAGE },
    { name: "an empty fragment", suffix: "#", calls: [], message: LINK_MESSAGE },
    {
      name: "an earlier process's token",
      suffix: "#" + "A".repeat(43),
      calls: ["GET /api/community/status", "GET /api/status"],
      message: TOKEN_MESSAGE,
    },
  ];
  await withPage("no-token", {}, async (page) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        await page.loadUntilMessage(row.suffix, row.message);
        assert.deepEqual(await page.message(), { text: row.message, colour: ERROR_COLOUR }, row.name);
        assert.equal(page.page.url(), connector.origin + "/", row.name);
        assert.deepEqual(page.takeCalls().sort(), row.calls, row.name);
        await page.shot(slug(row.name));
        await page.checkClean(row.name);
      });
    }
  });
});

test("the local road: save, list, export and remove", async () => {
  models.answer({ data: [{ id: "model-a" }, { name: "model-b" }] });
  await withPage("local-road", { clock: true }, async (page) => {
    await page.load("#" + connector.token);
    // The token has left the address bar and the history entry.
    assert.equal(page.page.url(), connector.origin + "/");
    assert.equal(await page.page.evaluate(() => location.href), connector.origin + "/");
    for (const call of page.takeRequests()) {
      assert.equal(await call.request.headerValue("x-vlq-ui-token"), connector.token, call.call);
      assert.equal(await call.request.headerValue("pragma"), "no-cache", `${call.call}: fetched without the cache`);
    }
    assert.equal(await page.text("local-status"), NO_LOCAL_ROUTE);
    assert.equal(await page.text("keys-status"), "NVIDIA: no key saved · CEREBRAS: no key saved");
    assert.equal(await page.text("account-status"), " No VLQ credential saved.");
    for (const id of ["local-models", "local-export", "local-remove", "export"]) assert.ok(await page.disabled(id), id);
    await page.shot("loaded");

    await page.fill("local-url", models.baseUrl);
    await page.fill("local-model", "model-a");
    await page.click("local-save");
    assert.deepEqual(await page.message(), { text: SAVED, colour: SUCCESS_COLOUR });
    const [save, status] = page.takeRequests();
    assert.equal(status.call, "GET /api/status");
    assert.equal(await save.request.headerValue("content-type"), "application/json");
    const [sent] = bodies([save]);
    assert.equal(sent.call, "POST /api/local");
    assert.deepEqual(sent.body, {
      selection: { base_url: models.baseUrl, client: "codex_toml", model: { id: "model-a" } },
      api_key: null,
    });
    assert.equal(await page.text("local-status"), savedStatus("codex_toml", models.baseUrl, "not configured"));
    for (const id of ["local-models", "local-export", "local-remove"]) assert.ok(!(await page.disabled(id)), id);
    await page.shot("saved");

    await page.click("local-models");
    assert.deepEqual(page.takeCalls(), ["GET /api/local/models"]);
    assert.equal(await page.text("local-model-list"), "model-a\nmodel-b");
    assert.deepEqual(await page.message(), { text: LISTED, colour: SUCCESS_COLOUR });
    assert.equal(models.requests.at(-1).headers.authorization, undefined);
    await page.shot("listed");
    models.answer({ data: [] });
    await page.click("local-models");
    assert.equal(await page.text("local-model-list"), "The local endpoint returned no model IDs.");

    // The download is the answer's file; its blob is released 1000 ms later.
    await page.page.clock.pauseAt(Date.now() + 60000);
    const exported = page.page.waitForResponse((r) => r.url().endsWith("/api/local/export"));
    const downloaded = page.page.waitForEvent("download");
    await page.click("local-export");
    const file = await (await exported).json();
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), file.filename);
    assert.equal(await readFile(await download.path(), "utf8"), file.content);
    assert.equal(await page.text("notes"), file.notes.join("\n\n"));
    assert.deepEqual(await page.message(), { text: EXPORTED, colour: SUCCESS_COLOUR });
    const { created } = await page.watched();
    assert.equal(created.length, 1);
    await page.page.clock.runFor(999);
    assert.deepEqual((await page.watched()).revoked, [], "released before 1000 ms");
    await page.page.clock.runFor(1);
    assert.deepEqual((await page.watched()).revoked, created);
    await page.shot("exported");

    // Declined: no call, the route stays, the page still refreshes.
    page.takeCalls();
    await page.click("local-remove", [false]);
    assert.deepEqual(page.dialogs.splice(0), [REMOVE_QUESTION]);
    assert.deepEqual(page.takeCalls(), ["GET /api/status"]);
    assert.equal(await page.text("local-status"), savedStatus("codex_toml", models.baseUrl, "not configured"));
    assert.equal((await page.message()).text, EXPORTED);

    await page.fill("local-key", "typed-but-never-saved");
    await page.click("local-remove", [true]);
    assert.deepEqual(page.dialogs.splice(0), [REMOVE_QUESTION]);
    assert.deepEqual(bodies(page.takeRequests()), [
      { call: "POST /api/local/remove", body: {}, text: "{}" },
      { call: "GET /api/status", body: null, text: null },
    ]);
    assert.deepEqual(await page.message(), { text: REMOVED, colour: SUCCESS_COLOUR });
    assert.equal(await page.text("local-status"), NO_LOCAL_ROUTE);
    assert.equal(await page.value("local-key"), "");
    assert.equal(await page.text("local-model-list"), "");
    // The refresh disabled the buttons of a saved route, but the clicked one
    // is enabled again, and clicking it once more calls once more.
    assert.ok(await page.disabled("local-export"));
    assert.ok(!(await page.disabled("local-remove")));
    await page.shot("removed");
    await page.click("local-remove", [true]);
    assert.deepEqual(page.takeCalls(), ["POST /api/local/remove", "GET /api/status"]);
  });
});

test("what a local save sends", async (t) => {
  const rows = [
    {
      name: "a key typed and then deleted is no key",
      fill: { "local-url": models.baseUrl, "local-model": "model-a", "local-key": "x" },
      then: { "local-key": "" },
      body: { selection: { base_url: models.baseUrl, client: "codex_toml", model: { id: "model-a" } }, api_key: null },
      status: savedStatus("codex_toml", models.baseUrl, "not configured"),
    },
    {
      name: "the address and the model are trimmed",
      fill: { "local-url": `  ${models.baseUrl}\t`, "local-model": "  model-a  " },
      select: { "local-client": "hermes" },
      body: { selection: { base_url: models.baseUrl, client: "hermes", model: { id: "model-a" } }, api_key: null },
      status: savedStatus("hermes", models.baseUrl, "not configured"),
    },
    {
      name: "a key is sent, saved and its field emptied",
      fill: { "local-url": models.baseUrl, "local-model": "model-a", "local-key": "runtime-key-0123456789" },
      body: {
        selection: { base_url: models.baseUrl, client: "codex_toml", model: { id: "model-a" } },
        api_key: "runtime-key-0123456789",
      },
      status: savedStatus("codex_toml", models.baseUrl, "saved in OS vault"),
    },
  ];
  t.afterEach(() => connector.api("/api/local/remove", {}));
  await withPage("local-save", {}, async (page) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        await page.load("#" + connector.token);
        await page.enter(row);
        await page.enter({ fill: row.then });
        page.takeCalls();
        await page.click("local-save");
        const [sent] = bodies(page.takeRequests());
        assert.deepEqual([sent.call, sent.body], ["POST /api/local", row.body], row.name);
        assert.deepEqual(await page.message(), { text: SAVED, colour: SUCCESS_COLOUR }, row.name);
        assert.equal(await page.text("local-status"), row.status, row.name);
        assert.equal(await page.value("local-key"), "", row.name);
        await page.shot(slug(row.name));
        await page.checkClean(row.name);
      });
    }
  });
});

test("text from outside shows as text and runs nothing", async (t) => {
  // No "/" in it, so that it can stand in one segment of a URL path.
  const markup = "<img src=x onerror=\"document.title='ran'\"><b>bold<b>";
  const rows = [
    {
      name: "model ids listed by the local runtime",
      prepare: async (page) => {
        models.answer({ data: [{ id: markup }, { name: markup }] });
        await connector.api("/api/local", {
          selection: { base_url: models.baseUrl, client: "codex_toml", model: { id: "model-a" } },
        });
        await page.load("#" + connector.token);
        await page.click("local-models");
      },
      element: "local-model-list",
      text: `${markup}\n${markup}`,
    },
    {
      // The address is kept as it was sent; its dot segments hide the markup
      // from the connector's own checks.
      name: "a saved base URL",
      prepare: async (page) => {
        const url = models.baseUrl.replace(/\/v1$/, `/${markup}/../v1`);
        await connector.api("/api/local", { selection: { base_url: url, client: "hermes", model: { id: "model-a" } } });
        await page.load("#" + connector.token);
      },
      element: "local-status",
      text: savedStatus("hermes", models.baseUrl.replace(/\/v1$/, `/${markup}/../v1`), "not configured"),
    },
  ];
  t.afterEach(() => connector.api("/api/local/remove", {}));
  await withPage("markup", {}, async (page) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        await row.prepare(page);
        assert.equal(await page.text(row.element), row.text, row.name);
        const made = await page.page.evaluate(() => document.querySelectorAll("img, b").length);
        assert.equal(made, 0, `${row.name}: elements made from the text`);
        assert.equal(await page.page.title(), "Velquist Connector", `${row.name}: a handler ran`);
        await page.shot(slug(row.name));
        await page.checkClean(row.name);
      });
    }
  });
});

test("each action shows its own text, a failure as an error", async (t) => {
  const rows = [
    {
      name: "a base URL naming a host",
      fill: { "local-url": "http://localhost:1234/v1", "local-model": "model-a" },
      click: "local-save",
      message:
        "Local inference is restricted to an explicit 127.0.0.1 or [::1] HTTP URL ending in /v1; hostnames, remote and LAN hosts are not accepted",
      calls: ["POST /api/local"],
    },
    {
      name: "a model id that looks like a credential",
      fill: { "local-model": "sk-model" },
      click: "local-save",
      message: "Choose the exact public model ID, never a credential or command",
      calls: ["POST /api/local"],
    },
    {
      name: "a runtime key too short keeps its field",
      fill: { "local-model": "model-a", "local-key": "short" },
      click: "local-save",
      message: KEY_MESSAGE,
      calls: ["POST /api/local"],
      fields: { "local-key": "short" },
    },
    {
      name: "a model server answering 500",
      route: "codex_toml",
      modelStatus: 500,
      click: "local-models",
      message: "Local model listing returned HTTP 500",
      calls: ["GET /api/local/models"],
    },
    {
      name: "listing for a client whose API lists no models",
      route: "claude_code",
      click: "local-models",
      message:
        "Enter the exact model ID for an Anthropic Messages-compatible runtime; this API does not expose OpenAI model discovery",
      calls: ["GET /api/local/models"],
    },
    {
      name: "hosted credential without consent",
      fill: { account: "vq_account-secret" },
      click: "save-account",
      message: CONSENT_MESSAGE,
      calls: [],
      fields: { account: "vq_account-secret" },
    },
    {
      // No test gateway: the built-in service address never resolves.
      name: "hosted credential refused by the connector",
      fill: { account: "vq_account-secret" },
      check: ["consent"],
      click: "save-account",
      message: "Cannot reach the VLQ account session; no inference was attempted",
      calls: ["POST /api/account"],
      bodies: [{ secret: "vq_account-secret", accepted_gateway_processing: true, processing_consent_revision: REVISION }],
      fields: { account: "" },
    },
    {
      name: "provider key saved",
      fill: { key: "nvapi-0123456789abcdef" },
      click: "save-key",
      message: "Provider key saved in the OS vault.",
      success: true,
      calls: ["POST /api/provider-key"],
      bodies: [{ provider: "nvidia", secret: "nvapi-0123456789abcdef" }],
      fields: { key: "" },
    },
    {
      name: "forgetting the selected provider's key",
      select: { provider: "cerebras" },
      click: "forget-key",
      answers: [true],
      dialogs: ["Remove only the saved CEREBRAS key from this connector and OS vault? Already admitted work may finish."],
      message: "Selected provider credential removed locally. No other provider or account was removed.",
      success: true,
      calls: ["POST /api/provider-key/remove"],
      bodies: [{ provider: "cerebras" }],
    },
    {
      name: "revoking the connection",
      click: "disconnect",
      answers: [true],
      dialogs: [
        "Revoke only this VLQ connection online and remove its local account credential? Saved provider keys, other connections and earlier billing records remain unchanged.",
      ],
      message: "No saved VLQ account credential remained to revoke. No support payment was requested.",
      success: true,
      calls: ["POST /api/account/disconnect"],
      bodies: [{ local_only: false }],
    },
    {
      name: "forgetting the account credential locally",
      click: "forget-account",
      answers: [true],
      dialogs: [
        "LOCAL ONLY: remove the local VLQ account credential WITHOUT revoking the online token? Saved provider keys and earlier billing records remain unchanged.",
      ],
      message: "Local VLQ credential forgotten. Online token revocation was NOT requested.",
      success: true,
      calls: ["POST /api/account/disconnect"],
      bodies: [{ local_only: true }],
    },
    { name: "import without consent", click: "import", message: CONSENT_MESSAGE, calls: [] },
    {
      name: "import without a document",
      check: ["consent"],
      click: "import",
      message: "Choose an VLQ connection document.",
      calls: [],
    },
    {
      name: "import of a document one byte over 1 MiB",
      check: ["consent"],
      files: { file: jsonFile(sizedDocument(MIB + 1)) },
      click: "import",
      message: "Connection document is too large.",
      calls: [],
    },
    {
      name: "import of a document of exactly 1 MiB",
      check: ["consent"],
      files: { file: jsonFile(sizedDocument(MIB)) },
      click: "import",
      message: INVALID_REQUEST,
      calls: ["POST /api/import/review"],
    },
    {
      name: "import of a file that is not JSON",
      check: ["consent"],
      files: { file: jsonFile("not json") },
      click: "import",
      message: async (page) => page.page.evaluate(() => {
        try {
          JSON.parse("not json");
        } catch (e) {
          return e.message;
        }
      }),
      calls: [],
    },
    {
      // The connector's reader, not the browser's, judges the document.
      name: "import sends the document as written",
      check: ["consent"],
      files: { file: jsonFile(TRICKY_DOCUMENT) },
      click: "import",
      message: INVALID_REQUEST,
      calls: ["POST /api/import/review"],
      texts: [TRICKY_DOCUMENT],
    },
    {
      name: "community import sends the document as written",
      files: { "community-file": jsonFile(TRICKY_DOCUMENT) },
      click: "community-import",
      message: INVALID_REQUEST,
      calls: ["POST /api/community/review"],
      texts: [TRICKY_DOCUMENT],
    },
    { name: "community import without a document", click: "community-import", message: PRIVATE_FILE_MESSAGE, calls: [] },
    {
      name: "community import of a document one byte over 1 MiB",
      files: { "community-file": jsonFile(sizedDocument(MIB + 1)) },
      click: "community-import",
      message: PRIVATE_FILE_MESSAGE,
      calls: [],
    },
    {
      name: "community import of a document of exactly 1 MiB",
      files: { "community-file": jsonFile(sizedDocument(MIB)) },
      click: "community-import",
      message: INVALID_REQUEST,
      calls: ["POST /api/community/review"],
    },
  ];
  t.afterEach(() => connector.api("/api/local/remove", {}));
  await withPage("errors", {}, async (page) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        models.answer({ data: [] }, row.modelStatus);
        if (row.route) {
          await connector.api("/api/local", {
            selection: { base_url: models.baseUrl, client: row.route, model: { id: "model-a" } },
          });
        }
        await page.load("#" + connector.token);
        await page.enter(row);
        page.takeCalls();
        await page.click(row.click, row.answers);
        const expected = typeof row.message === "function" ? await row.message(page) : row.message;
        const colour = row.success ? SUCCESS_COLOUR : ERROR_COLOUR;
        assert.deepEqual(await page.message(), { text: expected, colour }, row.name);
        const sent = bodies(page.takeRequests());
        // A successful action refreshes the status afterwards.
        const refresh = row.success ? sent.splice(row.calls.length) : [];
        assert.deepEqual(refresh.map((r) => r.call), row.success ? ["GET /api/status"] : [], row.name);
        assert.deepEqual(sent.map((r) => r.call), row.calls, row.name);
        if (row.bodies) assert.deepEqual(sent.map((r) => r.body), row.bodies, row.name);
        if (row.texts) assert.deepEqual(sent.map((r) => r.text), row.texts, row.name);
        assert.deepEqual(page.dialogs, row.dialogs ?? [], row.name);
        for (const [id, value] of Object.entries(row.fields ?? {})) assert.equal(await page.value(id), value, `${row.name}: ${id}`);
        await page.shot(slug(row.name));
        await page.checkClean(row.name);
      });
    }
  });
});
