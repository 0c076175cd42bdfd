// The setup page's script in headless Chromium, against the real connector
// (its own data directory, the test session's throwaway keyring), a fake
// local model server and the fake hosted service, to which the connector
// routes through its explicit loopback test gateway.
//
//   VLQ_CONNECTOR_BIN    the program to start (required)
//   VLQ_FAKE_HOSTED_BIN  the fake hosted service, vlq_fake_hosted (required)
//   VLQ_BROWSER_OUTPUT   folder for the screenshots of each state (required)
//   VLQ_CHROMIUM         the browser (default /usr/bin/chromium)
//   VLQ_REQUIRE_BROWSER  when set, a missing browser or package fails the run
//                        instead of skipping it (exit status 77)
//
// Run it inside scripts/test-session.sh (the ctest run there does); anywhere
// else it skips itself.
//
// Each test opens fresh pages and leaves the shared connector as it found it
// (nothing saved, the fake hosted service reset). An imported hosted
// selection cannot be removed, so the tests that import one run against a
// connector of their own; so does the one that needs a connector without
// the test gateway.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { rm } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";

import { Connector } from "./support/connector.mjs";
import {
  communityDocument,
  documentText,
  HOSTED_REVISION,
  managedDocument,
  managedSelection,
  offering,
  pretty,
  sortKeys,
} from "./support/documents.mjs";
import { FakeHosted } from "./support/fake_hosted.mjs";
import { ModelServer } from "./support/model_server.mjs";
import { ERROR_COLOUR, SetupPage, SUCCESS_COLOUR } from "./support/setup_page.mjs";

const program = process.env.VLQ_CONNECTOR_BIN;
const fakeHostedProgram = process.env.VLQ_FAKE_HOSTED_BIN;
const output = process.env.VLQ_BROWSER_OUTPUT;
const chromiumPath = process.env.VLQ_CHROMIUM || "/usr/bin/chromium";
assert.ok(
  program && fakeHostedProgram && output,
  "VLQ_CONNECTOR_BIN, VLQ_FAKE_HOSTED_BIN and VLQ_BROWSER_OUTPUT must be set",
);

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
const KEY_MESSAGE = "Provider credential must be16–4096 printable ASCII characters without whitespace";
const MIB = 1048576;
// The type of every downloaded file.
const DOWNLOAD_TYPE = "text/plain;charset=utf-8";
// What a refused call shows when its answer carries no error text.
const REQUEST_FAILED = "Connector request failed.";

// The hosted road.
const NO_SELECTION = "No connection imported.";
const IMPORTED = "Connection imported. Provider credentials were preserved.";
const importQuestion = (selection, privateBootstrap) =>
  "Use this managed connection?\n\n" +
  pretty(selection) +
  "\n\n" +
  (privateBootstrap ? "Its private VLQ account credential will be saved in your OS vault.\n" : "") +
  "VLQ temporarily decrypts provider credentials and processes your requests to route them. No provider key or request/response content is persisted by this VLQ mode. Your client settings and provider keys are not replaced by import.";
const ACCOUNT_SAVED = "VLQ credential saved in the OS vault.";
const KEY_SAVED = "Provider key saved in the OS vault.";
const forgetKeyQuestion = (name) =>
  `Remove only the saved ${name} key from this connector and OS vault? Already admitted work may finish.`;
const KEY_FORGOTTEN = "Selected provider credential removed locally. No other provider or account was removed.";
const DISCONNECT_QUESTION =
  "Revoke only this VLQ connection online and remove its local account credential? Saved provider keys, other connections and earlier billing records remain unchanged.";
const REVOKED =
  "VLQ connection revoked or already invalid, and local account credential removed. No support payment was requested.";
const NOTHING_TO_REVOKE = "No saved VLQ account credential remained to revoke. No support payment was requested.";
const FORGET_ACCOUNT_QUESTION =
  "LOCAL ONLY: remove the local VLQ account credential WITHOUT revoking the online token? Saved provider keys and earlier billing records remain unchanged.";
const FORGOTTEN = "Local VLQ credential forgotten. Online token revocation was NOT requested.";
const HOSTED_EXPORTED =
  "Private client settings downloaded. Apply the instructions below without replacing unrelated settings.";
const SESSION_REFUSED =
  "VLQ account session was rejected; check consent, token revocation and account status. VLQ routing is free; no subscription is required";
const PROFILE_FAILED =
  "Cannot refresh this model's current VLQ profile. Retry export when the gateway is reachable; reimport the connection if its model or contract changed";
const REFRESH_NOTE =
  "Model metadata was refreshed from VLQ for this export. The selected provider, model, client and mode are unchanged; imported preview metadata is a snapshot.";

// The community road.
const NO_COMMUNITY = "No community connection imported.";
const communityQuestion = (selection) =>
  "Approve this exact provider, destination, model and data policy for transient routing?\n\n" + pretty(selection);
const COMMUNITY_IMPORTED = "Community connection imported; provider keys remain destination-bound.";
const COMMUNITY_KEY_SAVED = "This offering’s key was saved in the OS vault.";
const COMMUNITY_EXPORTED = "Community client settings downloaded. The exact approved offering remains selected.";
const COMMUNITY_REMOVE_QUESTION =
  "Revoke this community connection and remove its local account/provider credentials?";
const COMMUNITY_REVOKED = "Connection revoked and local credentials removed.";
const COMMUNITY_FORGET_QUESTION =
  "Remove only this local connection and its credentials? The online token will NOT be revoked.";
const COMMUNITY_FORGOTTEN = "Local credentials removed; online token was not revoked.";
const COMMUNITY_BUTTONS = ["community-save-key", "community-export", "community-remove", "community-forget"];

// Credentials the fake hosted service is told about.
const ACCOUNT_A = "vq_" + "a".repeat(40);
const ACCOUNT_B = "vq_" + "b".repeat(40);
const NVIDIA_KEY = "nvapi-" + "n".repeat(30);
const CEREBRAS_KEY = "csk-" + "c".repeat(30);
const COMMUNITY_TOKEN = "vc_" + "t".repeat(40);
const OTHER_COMMUNITY_TOKEN = "vc_" + "u".repeat(40);
const HOST_KEY = "host-key-0123456789";
const MODEL = "meta/llama-3.3-70b-instruct";

// The hosted service's paths the connector calls.
const SESSION = "/api/connect/session";
const COMMUNITY_SESSION = "/api/community/connect/session";

// The options of community-offer for offer-1 of "Host One" and offer-2 of
// "Host Two".
const FIRST_OFFER_OPTION = ["Host One / model-offer-1", "offer-1"];
const SECOND_OFFER_OPTION = ["Host Two / model-offer-2", "offer-2"];
// How the page shows a saved community offering and its key.
const shownOffering = (o, key) => pretty(sortKeys(o)) + "\nProvider key: " + key;

const savedStatus = (client, url, key) =>
  `Saved ${client} local route: ${url} · key ${key}. VLQ account not required.`;

let browser;
let connector;
let models;
let fake;
// The built-in service address, which every imported document names.
let service;

before(async () => {
  await rm(output, { recursive: true, force: true });
  fake = await FakeHosted.start(fakeHostedProgram);
  connector = await Connector.start(program, { gateway: fake.origin });
  service = (await connector.api("/api/status")).origin;
  models = await ModelServer.start();
  // The test may run as root, where Chromium's sandbox cannot start; this
  // browser only ever opens the connector's own loopback page.
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
});

after(async () => {
  await browser?.close();
  await models?.close();
  await connector?.stop();
  await fake?.stop();
});

// Runs `body` with a page of its own on `target`'s origin, whose last
// document must end clean.
async function withPage(name, options, body, target = connector) {
  const page = await SetupPage.open(browser, target.origin, path.join(output, name), options);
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

// The body of POST /api/account for `secret`, with the consent given.
const accountBody = (secret) => ({
  secret,
  accepted_gateway_processing: true,
  processing_consent_revision: HOSTED_REVISION,
});

// Imports `community` into `target` (the shared connector unless given) with
// `token`, which the fake hosted service is told about first.
async function importCommunity(community, token, target = connector) {
  await fake.communitySession(token, community);
  const document = communityDocument(service, community, token);
  await target.api("/api/community/import", { document, accepted: true });
}

// Does on the page, as it stands, what one row of a table describes, then
// checks what the page sent, asked and shows.
//
//   fill, select, check, files  what the user enters first (SetupPage.enter)
//   click, answers     the button, and the answers to its dialogs; without
//                      it the row only enters
//   download           the route of an export whose file is caught: it must
//                      be the answer's file, its notes shown; lastNote, the
//                      last of them
//   message            the text shown (a function of the page for a text of
//                      the browser's own); success: shown as a success and
//                      followed by the page's refresh; declined: ended at a
//                      dialog and followed by the refresh
//   calls              the setup-API calls of the action, refresh excluded;
//                      bodies: their bodies, parsed; texts: as sent
//   hosted             [call, bearer token] of each request the connector
//                      made of the fake hosted service meanwhile
//   dialogs            the questions asked
//   fields, shows      values of inputs, texts of elements
//   offers             the options of community-offer and the one selected
//   disabled, enabled  buttons in that state afterwards
async function perform(page, row) {
  await page.enter(row);
  page.takeCalls();
  await fake.takeRequests();
  let exported;
  if (row.download) exported = await page.download(row.click, row.download, row.answers);
  else if (row.click) await page.click(row.click, row.answers);
  if (row.message !== undefined) {
    const text = typeof row.message === "function" ? await row.message(page) : row.message;
    const colour = row.success ? SUCCESS_COLOUR : ERROR_COLOUR;
    assert.deepEqual(await page.message(), { text, colour }, row.name);
  }
  const calls = row.calls ?? [];
  const sent = bodies(page.takeRequests());
  const refresh = sent.splice(calls.length);
  assert.deepEqual(refresh.map((r) => r.call), row.success || row.declined ? ["GET /api/status"] : [], row.name);
  assert.deepEqual(sent.map((r) => r.call), calls, row.name);
  if (row.bodies) assert.deepEqual(sent.map((r) => r.body), row.bodies, row.name);
  if (row.texts) assert.deepEqual(sent.map((r) => r.text), row.texts, row.name);
  assert.deepEqual(await fake.takeRequests(), row.hosted ?? [], `${row.name}: requests to the hosted service`);
  assert.deepEqual(page.dialogs.splice(0), row.dialogs ?? [], row.name);
  for (const [id, value] of Object.entries(row.fields ?? {})) {
    assert.equal(await page.value(id), value, `${row.name}: ${id}`);
  }
  for (const [id, text] of Object.entries(row.shows ?? {})) {
    assert.equal(await page.text(id), text, `${row.name}: ${id}`);
  }
  if (row.offers) assert.deepEqual(await page.options("community-offer"), row.offers, row.name);
  for (const id of row.disabled ?? []) assert.ok(await page.disabled(id), `${row.name}: ${id} enabled`);
  for (const id of row.enabled ?? []) assert.ok(!(await page.disabled(id)), `${row.name}: ${id} disabled`);
  if (exported) {
    const { file, name, text } = exported;
    assert.deepEqual([name, text], [file.filename, file.content], `${row.name}: the downloaded file`);
    assert.equal((await page.watched()).types.at(-1), DOWNLOAD_TYPE, `${row.name}: the downloaded file's type`);
    assert.equal(await page.text("notes"), file.notes.join("\n\n"), row.name);
    if (row.lastNote) assert.equal(file.notes.at(-1), row.lastNote, row.name);
  }
  await page.shot(slug(row.name));
  await page.checkClean(row.name);
  return exported;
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
    {
      // The query leaves the address bar with the fragment.
      name: "an earlier process's token after a query",
      suffix: "?v=2#" + "A".repeat(43),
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
    const { file, name, text } = await page.download("local-export", "/api/local/export");
    assert.deepEqual([name, text], [file.filename, file.content]);
    assert.equal(await page.text("notes"), file.notes.join("\n\n"));
    assert.deepEqual(await page.message(), { text: EXPORTED, colour: SUCCESS_COLOUR });
    const { created, types } = await page.watched();
    assert.equal(created.length, 1);
    assert.deepEqual(types, [DOWNLOAD_TYPE]);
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
        // The fields show the route as saved, after the save and in a page
        // opened later.
        const { base_url, client, model } = row.body.selection;
        const saved = { "local-url": base_url, "local-client": client, "local-model": model.id };
        for (const when of ["saved", "reopened"]) {
          if (when === "reopened") await page.load("#" + connector.token);
          for (const [id, value] of Object.entries(saved)) {
            assert.equal(await page.value(id), value, `${row.name}, ${when}: ${id}`);
          }
        }
      });
    }
  });
});

test("text from outside shows as text and runs nothing", async (t) => {
  // No "/" in it, so that it can stand in one segment of a URL path.
  const markup = '<img src=x onerror="window.__pwned=1"><b>bold<b>';
  const marked = offering("offer-1", { provider_name: markup, privacy: { policy: markup }, price: { note: markup } });
  const markedSelection = { client: "codex_toml", mode: "agent", model: { id: markup }, provider: "nvidia" };
  const importMarked = async (page) => {
    await page.load("#" + connector.token);
    const text = documentText(communityDocument(service, marked, COMMUNITY_TOKEN));
    await page.enter({ files: { "community-file": jsonFile(text) } });
    await page.click("community-import", [true]);
  };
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
      shows: { "local-model-list": `${markup}\n${markup}` },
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
      shows: {
        "local-status": savedStatus("hermes", models.baseUrl.replace(/\/v1$/, `/${markup}/../v1`), "not configured"),
      },
    },
    {
      // Through the review's question into the list and the offering shown.
      name: "a host's name, privacy and price texts from a chosen document",
      prepare: async (page) => {
        await fake.communitySession(COMMUNITY_TOKEN, marked);
        await importMarked(page);
      },
      shows: {
        message: COMMUNITY_IMPORTED,
        "community-offer": `${markup} / model-offer-1`,
        "community-selection": shownOffering(marked, "not saved / not required"),
      },
      dialogs: [communityQuestion(sortKeys(marked))],
    },
    {
      // The connector's checks keep markup out of an imported selection and
      // its preview, so the status answer carrying them is made here: the
      // page must not rely on those checks.
      name: "the hosted selection and preview of the status answer",
      prepare: async (page) => {
        const status = await connector.api("/api/status");
        const made = { ...status, selection: markedSelection, preview: markup };
        await page.answerOnce("/api/status", 200, JSON.stringify(made));
        await page.load("#" + connector.token);
      },
      shows: { selection: pretty(markedSelection), preview: markup },
    },
    {
      name: "the hosted service's own refusal",
      prepare: async (page) => {
        await fake.script("community_session", { status: 403, body: JSON.stringify({ error: { message: markup } }) });
        await importMarked(page);
      },
      shows: { message: markup },
      dialogs: [communityQuestion(sortKeys(marked))],
    },
  ];
  t.afterEach(async () => {
    await connector.forgetAll();
    await fake.reset();
  });
  await withPage("markup", {}, async (page) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        await row.prepare(page);
        for (const [id, text] of Object.entries(row.shows)) {
          assert.equal(await page.text(id), text, `${row.name}: ${id}`);
        }
        assert.deepEqual(page.dialogs, row.dialogs ?? [], row.name);
        const made = await page.page.evaluate(() => document.querySelectorAll("img, b").length);
        assert.equal(made, 0, `${row.name}: elements made from the text`);
        assert.equal(await page.page.evaluate(() => window.__pwned), undefined, `${row.name}: a handler ran`);
        await page.shot(slug(row.name));
        await page.checkClean(row.name);
      });
    }
  });
});

test("each action shows its own text, a failure as an error", async (t) => {
  const privateDocument = managedDocument(service, {
    model: { id: MODEL },
    accessToken: ACCOUNT_A,
    connection: "conn-a",
  });
  const community = offering("offer-1");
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
      name: "hosted credential refused by the service",
      prepare: () => fake.script("account_session", { status: 403, body: '{"error":"refused"}' }),
      fill: { account: "vq_account-secret" },
      check: ["consent"],
      click: "save-account",
      message: SESSION_REFUSED,
      calls: ["POST /api/account"],
      bodies: [accountBody("vq_account-secret")],
      hosted: [["GET " + SESSION, "vq_account-secret"]],
      fields: { account: "" },
    },
    {
      name: "provider key saved",
      fill: { key: "nvapi-0123456789abcdef" },
      click: "save-key",
      message: KEY_SAVED,
      success: true,
      calls: ["POST /api/provider-key"],
      bodies: [{ provider: "nvidia", secret: "nvapi-0123456789abcdef" }],
      fields: { key: "" },
    },
    {
      name: "a provider key too short leaves its field empty all the same",
      fill: { key: "nvapi-short" },
      click: "save-key",
      message: KEY_MESSAGE,
      calls: ["POST /api/provider-key"],
      bodies: [{ provider: "nvidia", secret: "nvapi-short" }],
      fields: { key: "" },
    },
    {
      name: "forgetting the selected provider's key",
      select: { provider: "cerebras" },
      click: "forget-key",
      answers: [true],
      dialogs: [forgetKeyQuestion("CEREBRAS")],
      message: KEY_FORGOTTEN,
      success: true,
      calls: ["POST /api/provider-key/remove"],
      bodies: [{ provider: "cerebras" }],
    },
    {
      name: "revoking the connection",
      click: "disconnect",
      answers: [true],
      dialogs: [DISCONNECT_QUESTION],
      message: NOTHING_TO_REVOKE,
      success: true,
      calls: ["POST /api/account/disconnect"],
      bodies: [{ local_only: false }],
    },
    {
      name: "a revocation the service does not confirm",
      prepare: async () => {
        await fake.account(ACCOUNT_A, "conn-a");
        await connector.api("/api/account", accountBody(ACCOUNT_A));
        await fake.script("account_revoke", { status: 403 });
      },
      click: "disconnect",
      answers: [true],
      dialogs: [DISCONNECT_QUESTION],
      message: "VLQ did not confirm revocation. The local account credential was retained",
      calls: ["POST /api/account/disconnect"],
      hosted: [["DELETE " + SESSION, ACCOUNT_A]],
      shows: { "account-status": " VLQ credential saved." },
    },
    {
      name: "forgetting the account credential locally",
      click: "forget-account",
      answers: [true],
      dialogs: [FORGET_ACCOUNT_QUESTION],
      message: FORGOTTEN,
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
      name: "import of a document of an earlier version",
      check: ["consent"],
      files: { file: jsonFile(documentText(managedDocument(service, { model: { id: MODEL }, version: 2 }))) },
      click: "import",
      message:
        "Import a current version3 managed VLQ connection document; earlier local-router files are not upgraded silently",
      calls: ["POST /api/import/review"],
    },
    {
      name: "import whose account credential the service refuses",
      prepare: () => fake.script("account_session", { status: 401, body: '{"error":"unknown token"}' }),
      check: ["consent"],
      files: { file: jsonFile(documentText(privateDocument)) },
      click: "import",
      answers: [true],
      dialogs: [importQuestion(managedSelection(privateDocument), true)],
      message: SESSION_REFUSED,
      calls: ["POST /api/import/review", "POST /api/import"],
      hosted: [["GET " + SESSION, ACCOUNT_A]],
      shows: { selection: NO_SELECTION, "account-status": " No VLQ credential saved." },
    },
    {
      name: "import whose session names another connection",
      prepare: () => fake.account(ACCOUNT_A, "conn-other"),
      check: ["consent"],
      files: { file: jsonFile(documentText(privateDocument)) },
      click: "import",
      answers: [true],
      dialogs: [importQuestion(managedSelection(privateDocument), true)],
      message: "Private connection identity does not match the authenticated VLQ session",
      calls: ["POST /api/import/review", "POST /api/import"],
      hosted: [["GET " + SESSION, ACCOUNT_A]],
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
    {
      name: "community import the service refuses",
      prepare: () =>
        fake.script("community_session", {
          status: 403,
          body: JSON.stringify({ error: { message: "This offering was withdrawn by its host" } }),
        }),
      files: { "community-file": jsonFile(documentText(communityDocument(service, community, COMMUNITY_TOKEN))) },
      click: "community-import",
      answers: [true],
      dialogs: [communityQuestion(sortKeys(community))],
      message: "This offering was withdrawn by its host",
      calls: ["POST /api/community/review", "POST /api/community/import"],
      hosted: [["GET " + COMMUNITY_SESSION, COMMUNITY_TOKEN]],
      shows: { "community-selection": NO_COMMUNITY },
    },
    {
      name: "a community key of the wrong form",
      prepare: () => importCommunity(community, COMMUNITY_TOKEN),
      fill: { "community-key": "has space" },
      click: "community-save-key",
      message: "Use a nonempty printable bearer credential",
      calls: ["POST /api/community/key"],
      bodies: [{ offering_id: "offer-1", secret: "has space" }],
      fields: { "community-key": "" },
    },
    {
      name: "a community revocation the service does not confirm",
      prepare: async () => {
        await importCommunity(community, COMMUNITY_TOKEN);
        await fake.script("community_revoke", { status: 404 });
      },
      click: "community-remove",
      answers: [true],
      dialogs: [COMMUNITY_REMOVE_QUESTION],
      message: "VLQ did not confirm revocation; local credentials retained",
      calls: ["POST /api/community/remove"],
      hosted: [["DELETE " + COMMUNITY_SESSION, COMMUNITY_TOKEN]],
      offers: { options: [["Host One / model-offer-1", "offer-1"]], selected: "offer-1" },
    },
  ];
  t.afterEach(async () => {
    await connector.forgetAll();
    await fake.reset();
  });
  await withPage("errors", {}, async (page) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        models.answer({ data: [] }, row.modelStatus);
        if (row.route) {
          await connector.api("/api/local", {
            selection: { base_url: models.baseUrl, client: row.route, model: { id: "model-a" } },
          });
        }
        await row.prepare?.();
        await page.load("#" + connector.token);
        await perform(page, row);
      });
    }
  });
});

test("a refusal without its text, and a refresh refused after an action", async (t) => {
  const untold = (name, body) => ({
    name,
    path: "/api/provider-key/remove",
    status: 500,
    body,
    message: REQUEST_FAILED,
    calls: ["POST /api/provider-key/remove"],
  });
  const rows = [
    untold("an object without an error", "{}"),
    untold("an empty error text", '{"error":""}'),
    untold("an error that is not a text", '{"error":{"message":"refused"}}'),
    untold("null", "null"),
    {
      // The removal succeeded; its message gives way to the refresh's error.
      name: "the status refused after a successful removal",
      path: "/api/status",
      status: 503,
      body: '{"error":"Status is unavailable"}',
      message: "Status is unavailable",
      calls: ["POST /api/provider-key/remove", "GET /api/status"],
    },
  ];
  await withPage("refusals", {}, async (page) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        await page.load("#" + connector.token);
        await page.answerOnce(row.path, row.status, row.body);
        await perform(page, { ...row, click: "forget-key", answers: [true], dialogs: [forgetKeyQuestion("NVIDIA")] });
      });
    }
  });
});

test("the hosted road: import, account credential, provider keys, export and disconnection", async (t) => {
  const own = await Connector.start(program, { gateway: fake.origin });
  t.after(() => own.stop());
  await fake.reset();
  await fake.account(ACCOUNT_A, "conn-a");
  await fake.account(ACCOUNT_B, "conn-b");
  // Cerebras, so that the provider list follows the imported selection.
  const document = managedDocument(service, {
    provider: "cerebras",
    model: { id: MODEL, context: 8192 },
    client: "claude_code",
    accessToken: ACCOUNT_A,
    connection: "conn-a",
  });
  const text = documentText(document);
  const selection = managedSelection(document);
  // The model's profile as the service answers it at export time, with
  // limits the imported document did not carry.
  const profile = managedDocument(service, {
    provider: "cerebras",
    model: { id: MODEL, context: 131072, output: 4096 },
    client: "claude_code",
  });
  const steps = [
    {
      name: "an import declined after its review",
      check: ["consent"],
      files: { file: jsonFile(text) },
      click: "import",
      answers: [false],
      declined: true,
      dialogs: [importQuestion(selection, true)],
      calls: ["POST /api/import/review"],
      texts: [text],
      shows: { selection: NO_SELECTION, "account-status": " No VLQ credential saved." },
      disabled: ["export"],
    },
    {
      name: "a private document imported",
      click: "import",
      answers: [true],
      success: true,
      message: IMPORTED,
      dialogs: [importQuestion(selection, true)],
      calls: ["POST /api/import/review", "POST /api/import"],
      texts: [
        text,
        `{"document":${text},"accepted_gateway_processing":true,"processing_consent_revision":"${HOSTED_REVISION}"}`,
      ],
      hosted: [["GET " + SESSION, ACCOUNT_A]],
      shows: { selection: pretty(selection), "account-status": " VLQ credential saved." },
      fields: { provider: "cerebras" },
      enabled: ["export"],
      verify: async (page) => {
        const { preview } = await own.api("/api/status");
        assert.ok(preview, "a preview of the hosted file");
        assert.equal(await page.text("preview"), preview);
      },
    },
    {
      name: "the account credential replaced by hand",
      fill: { account: ACCOUNT_B },
      click: "save-account",
      success: true,
      message: ACCOUNT_SAVED,
      calls: ["POST /api/account"],
      bodies: [accountBody(ACCOUNT_B)],
      hosted: [["GET " + SESSION, ACCOUNT_B]],
      fields: { account: "" },
    },
    {
      name: "an NVIDIA key saved",
      select: { provider: "nvidia" },
      fill: { key: NVIDIA_KEY },
      click: "save-key",
      success: true,
      message: KEY_SAVED,
      calls: ["POST /api/provider-key"],
      bodies: [{ provider: "nvidia", secret: NVIDIA_KEY }],
      fields: { key: "", provider: "cerebras" },
      shows: { "keys-status": "NVIDIA: key saved · CEREBRAS: no key saved" },
    },
    {
      name: "a Cerebras key saved",
      fill: { key: CEREBRAS_KEY },
      click: "save-key",
      success: true,
      message: KEY_SAVED,
      calls: ["POST /api/provider-key"],
      bodies: [{ provider: "cerebras", secret: CEREBRAS_KEY }],
      fields: { key: "" },
      shows: { "keys-status": "NVIDIA: key saved · CEREBRAS: key saved" },
    },
    {
      name: "the NVIDIA key forgotten",
      select: { provider: "nvidia" },
      click: "forget-key",
      answers: [true],
      dialogs: [forgetKeyQuestion("NVIDIA")],
      success: true,
      message: KEY_FORGOTTEN,
      calls: ["POST /api/provider-key/remove"],
      bodies: [{ provider: "nvidia" }],
      shows: { "keys-status": "NVIDIA: no key saved · CEREBRAS: key saved" },
    },
    {
      name: "an export while the service has no profile for the model",
      click: "export",
      message: PROFILE_FAILED,
      calls: ["POST /api/export"],
      bodies: [{}],
      hosted: [["GET /api/model-profile", null]],
      shows: { notes: "" },
    },
    {
      name: "the hosted client settings exported",
      prepare: () => fake.profile(profile),
      click: "export",
      download: "/api/export",
      success: true,
      message: HOSTED_EXPORTED,
      calls: ["POST /api/export"],
      hosted: [["GET /api/model-profile", null]],
      lastNote: REFRESH_NOTE,
    },
    {
      name: "a disconnection declined",
      click: "disconnect",
      answers: [false],
      declined: true,
      dialogs: [DISCONNECT_QUESTION],
      shows: { "account-status": " VLQ credential saved." },
    },
    {
      name: "the connection revoked and disconnected",
      click: "disconnect",
      answers: [true],
      dialogs: [DISCONNECT_QUESTION],
      success: true,
      message: REVOKED,
      calls: ["POST /api/account/disconnect"],
      bodies: [{ local_only: false }],
      hosted: [["DELETE " + SESSION, ACCOUNT_B]],
      shows: { "account-status": " No VLQ credential saved." },
    },
    {
      name: "an account credential forgotten locally only",
      prepare: () => own.api("/api/account", accountBody(ACCOUNT_A)),
      click: "forget-account",
      answers: [true],
      dialogs: [FORGET_ACCOUNT_QUESTION],
      success: true,
      message: FORGOTTEN,
      calls: ["POST /api/account/disconnect"],
      bodies: [{ local_only: true }],
      shows: { "account-status": " No VLQ credential saved.", selection: pretty(selection) },
    },
  ];
  await withPage(
    "hosted-road",
    {},
    async (page) => {
      await page.load("#" + own.token);
      assert.ok(!(await page.hidden("test-mode")), "the test gateway is announced");
      assert.equal(await page.text("selection"), NO_SELECTION);
      assert.ok(await page.disabled("export"));
      await page.shot("loaded");
      for (const step of steps) {
        await t.test(step.name, async () => {
          await step.prepare?.();
          await perform(page, step);
          await step.verify?.(page);
        });
      }
    },
    own,
  );
});

test("the community road: import, key, export, revocation and forgetting", async (t) => {
  t.after(async () => {
    await connector.forgetAll();
    await fake.reset();
  });
  await fake.reset();
  const first = offering("offer-1");
  const second = offering("offer-2", { auth_mode: "none", provider_name: "Host Two" });
  await fake.communitySession(COMMUNITY_TOKEN, first);
  await fake.communitySession(OTHER_COMMUNITY_TOKEN, second);
  // Choosing the document of `community` and approving it.
  const importStep = (name, community, token, outcome) => {
    const text = documentText(communityDocument(service, community, token));
    return {
      name,
      files: { "community-file": jsonFile(text) },
      click: "community-import",
      answers: [true],
      dialogs: [communityQuestion(sortKeys(community))],
      success: true,
      message: COMMUNITY_IMPORTED,
      calls: ["POST /api/community/review", "POST /api/community/import", "GET /api/community/status"],
      texts: [text, `{"document":${text},"accepted":true}`, null],
      hosted: [["GET " + COMMUNITY_SESSION, token]],
      ...outcome,
    };
  };
  const steps = [
    importStep("an offering imported", first, COMMUNITY_TOKEN, {
      offers: { options: [FIRST_OFFER_OPTION], selected: "offer-1" },
      shows: { "community-selection": shownOffering(first, "not saved / not required") },
      enabled: COMMUNITY_BUTTONS,
    }),
    importStep("a second offering imported, the first still chosen", second, OTHER_COMMUNITY_TOKEN, {
      offers: { options: [FIRST_OFFER_OPTION, SECOND_OFFER_OPTION], selected: "offer-1" },
      shows: { "community-selection": shownOffering(first, "not saved / not required") },
    }),
    {
      name: "an offering that takes no key chosen",
      select: { "community-offer": "offer-2" },
      shows: { "community-selection": shownOffering(second, "not saved / not required") },
      disabled: ["community-save-key"],
      enabled: ["community-export", "community-remove", "community-forget"],
    },
    {
      name: "the first offering's key saved",
      select: { "community-offer": "offer-1" },
      fill: { "community-key": HOST_KEY },
      click: "community-save-key",
      success: true,
      message: COMMUNITY_KEY_SAVED,
      calls: ["POST /api/community/key", "GET /api/community/status"],
      bodies: [{ offering_id: "offer-1", secret: HOST_KEY }, null],
      fields: { "community-key": "" },
      offers: { options: [FIRST_OFFER_OPTION, SECOND_OFFER_OPTION], selected: "offer-1" },
      shows: { "community-selection": shownOffering(first, "saved") },
    },
    {
      name: "the first offering's client settings exported",
      click: "community-export",
      download: "/api/community/export",
      success: true,
      message: COMMUNITY_EXPORTED,
      calls: ["POST /api/community/export"],
      bodies: [{ offering_id: "offer-1" }],
      hosted: [["GET " + COMMUNITY_SESSION, COMMUNITY_TOKEN]],
      lastNote:
        "Exact community offering offer-1 at https://host.example/v1. Live connection consent was checked; no provider/model substitution is enabled.",
    },
    {
      name: "a revocation declined",
      click: "community-remove",
      answers: [false],
      declined: true,
      dialogs: [COMMUNITY_REMOVE_QUESTION],
      offers: { options: [FIRST_OFFER_OPTION, SECOND_OFFER_OPTION], selected: "offer-1" },
    },
    {
      name: "the first offering revoked and removed",
      click: "community-remove",
      answers: [true],
      dialogs: [COMMUNITY_REMOVE_QUESTION],
      success: true,
      message: COMMUNITY_REVOKED,
      calls: ["POST /api/community/remove", "GET /api/community/status"],
      bodies: [{ offering_id: "offer-1", local_only: false }, null],
      hosted: [["DELETE " + COMMUNITY_SESSION, COMMUNITY_TOKEN]],
      offers: { options: [SECOND_OFFER_OPTION], selected: "offer-2" },
      shows: { "community-selection": shownOffering(second, "not saved / not required") },
    },
    {
      // The clicked button is enabled again although no connection is left.
      name: "the second offering forgotten locally only",
      click: "community-forget",
      answers: [true],
      dialogs: [COMMUNITY_FORGET_QUESTION],
      success: true,
      message: COMMUNITY_FORGOTTEN,
      calls: ["POST /api/community/remove", "GET /api/community/status"],
      bodies: [{ offering_id: "offer-2", local_only: true }, null],
      offers: { options: [], selected: "" },
      shows: { "community-selection": NO_COMMUNITY },
      disabled: ["community-save-key", "community-export", "community-remove"],
      enabled: ["community-forget"],
    },
  ];
  await withPage("community-road", {}, async (page) => {
    await page.load("#" + connector.token);
    assert.equal(await page.text("community-selection"), NO_COMMUNITY);
    for (const id of COMMUNITY_BUTTONS) assert.ok(await page.disabled(id), id);
    await page.shot("loaded");
    for (const step of steps) await t.test(step.name, () => perform(page, step));
  });
});

test("a list reload keeps the chosen offering, and the next action acts on it", async (t) => {
  t.after(async () => {
    await connector.forgetAll();
    await fake.reset();
  });
  await fake.reset();
  // The second is chosen: a page that lost the choice on a reload would
  // fall back to the first, which the browser selects by itself.
  const first = offering("offer-1");
  const second = offering("offer-2", { provider_name: "Host Two" });
  await importCommunity(first, COMMUNITY_TOKEN);
  await importCommunity(second, OTHER_COMMUNITY_TOKEN);
  const steps = [
    {
      name: "the second offering's key saved, which reloads the list",
      select: { "community-offer": "offer-2" },
      fill: { "community-key": HOST_KEY },
      click: "community-save-key",
      success: true,
      message: COMMUNITY_KEY_SAVED,
      calls: ["POST /api/community/key", "GET /api/community/status"],
      bodies: [{ offering_id: "offer-2", secret: HOST_KEY }, null],
      offers: { options: [FIRST_OFFER_OPTION, SECOND_OFFER_OPTION], selected: "offer-2" },
      shows: { "community-selection": shownOffering(second, "saved") },
    },
    {
      name: "the second offering's client settings exported",
      click: "community-export",
      download: "/api/community/export",
      success: true,
      message: COMMUNITY_EXPORTED,
      calls: ["POST /api/community/export"],
      bodies: [{ offering_id: "offer-2" }],
      hosted: [["GET " + COMMUNITY_SESSION, OTHER_COMMUNITY_TOKEN]],
    },
  ];
  await withPage("community-choice", {}, async (page) => {
    await page.load("#" + connector.token);
    for (const step of steps) await t.test(step.name, () => perform(page, step));
  });
});

test("a connector routing to the hosted service itself, and a public document", async (t) => {
  // No test gateway: nothing here reaches the hosted service, since a
  // public document carries no account credential to prove.
  const own = await Connector.start(program);
  t.after(() => own.stop());
  const document = managedDocument(service, { model: { id: MODEL } });
  const text = documentText(document);
  const selection = managedSelection(document);
  await withPage(
    "no-test-gateway",
    {},
    async (page) => {
      await page.load("#" + own.token);
      assert.ok(await page.hidden("test-mode"), "a test gateway is announced");
      await page.shot("loaded");
      await perform(page, {
        name: "a public document imported",
        check: ["consent"],
        files: { file: jsonFile(text) },
        click: "import",
        answers: [true],
        dialogs: [importQuestion(selection, false)],
        success: true,
        message: IMPORTED,
        calls: ["POST /api/import/review", "POST /api/import"],
        texts: [
          text,
          `{"document":${text},"accepted_gateway_processing":true,"processing_consent_revision":"${HOSTED_REVISION}"}`,
        ],
        shows: { selection: pretty(selection), "account-status": " No VLQ credential saved." },
        enabled: ["export"],
      });
    },
    own,
  );
});

test("one click, one request: a button stays disabled while its action runs", async (t) => {
  // A connector of its own, for the hosted selection that export needs.
  const own = await Connector.start(program, { gateway: fake.origin });
  t.after(async () => {
    await own.stop();
    await fake.reset();
  });
  await own.api("/api/import", {
    document: managedDocument(service, { model: { id: MODEL } }),
    accepted_gateway_processing: true,
    processing_consent_revision: HOSTED_REVISION,
  });
  const first = offering("offer-1");
  const second = offering("offer-2", { provider_name: "Host Two" });
  // Every button is usable: a local route and two offerings are saved.
  const prepare = async () => {
    await own.forgetAll();
    await fake.reset();
    await own.api("/api/local", {
      selection: { base_url: models.baseUrl, client: "codex_toml", model: { id: "model-a" } },
    });
    await importCommunity(first, COMMUNITY_TOKEN, own);
    await importCommunity(second, OTHER_COMMUNITY_TOKEN, own);
  };
  // Each row: the button, the route of its first request, what is entered
  // before the click, and the answers to the questions asked before that
  // request (`answers`) and after its answer (`answersAfter`). While the
  // request is held back, another action redraws the page: a provider key
  // saved (so `refresh` runs) unless `redraw` names another button, and the
  // other offering chosen and then this one again (so the community buttons
  // are drawn anew).
  const rows = [
    { click: "local-save", route: "/api/local" },
    { click: "local-models", route: "/api/local/models" },
    { click: "local-export", route: "/api/local/export" },
    { click: "local-remove", route: "/api/local/remove", answers: [true] },
    { click: "save-account", route: "/api/account", check: ["consent"], fill: { account: ACCOUNT_A } },
    { click: "save-key", route: "/api/provider-key", fill: { key: CEREBRAS_KEY }, redraw: "local-export" },
    { click: "forget-key", route: "/api/provider-key/remove", answers: [true] },
    { click: "disconnect", route: "/api/account/disconnect", answers: [true] },
    { click: "forget-account", route: "/api/account/disconnect", answers: [true] },
    {
      click: "import",
      route: "/api/import/review",
      check: ["consent"],
      files: { file: jsonFile(documentText(managedDocument(service, { model: { id: MODEL } }))) },
      answersAfter: [false],
    },
    { click: "export", route: "/api/export" },
    {
      click: "community-import",
      route: "/api/community/review",
      files: { "community-file": jsonFile(documentText(communityDocument(service, first, COMMUNITY_TOKEN))) },
      answersAfter: [false],
    },
    { click: "community-save-key", route: "/api/community/key", fill: { "community-key": HOST_KEY } },
    { click: "community-export", route: "/api/community/export" },
    { click: "community-remove", route: "/api/community/remove", answers: [true] },
    { click: "community-forget", route: "/api/community/remove", answers: [true] },
  ];
  await withPage(
    "one-click",
    {},
    async (page) => {
      for (const row of rows) {
        await t.test(row.click, async () => {
          await prepare();
          await page.load("#" + own.token);
          await page.enter(row);
          const { arrived, release } = await page.hold(row.route);
          page.takeCalls();
          try {
            await page.press(row.click, row.answers);
            await arrived;
            const redraw = row.redraw ?? "save-key";
            if (redraw === "save-key") await page.enter({ fill: { key: NVIDIA_KEY } });
            await page.click(redraw);
            await page.enter({ select: { "community-offer": "offer-2" } });
            await page.enter({ select: { "community-offer": "offer-1" } });
            assert.ok(await page.disabled(row.click), `${row.click}: enabled while its request is held`);
            // A click on it now, as an impatient user makes, does nothing.
            await page.page.click("#" + row.click, { force: true });
          } finally {
            // Also after a failure, so that the next row's requests pass.
            page.answers.push(...(row.answersAfter ?? []));
            await release();
          }
          await page.page.waitForFunction((button) => !document.getElementById(button).disabled, row.click);
          const sent = page.takeCalls().filter((c) => c.endsWith(" " + row.route));
          assert.equal(sent.length, 1, `${row.click}: requests sent`);
          const asked = [...(row.answers ?? []), ...(row.answersAfter ?? [])];
          assert.equal(page.dialogs.length, asked.length, `${row.click}: questions asked`);
          assert.deepEqual(page.answers, [], `${row.click}: dialogs left unanswered`);
          await page.shot(row.click);
          await page.checkClean(row.click);
        });
      }
    },
    own,
  );
});
