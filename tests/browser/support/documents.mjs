// The documents a user downloads from the hosted service and chooses in the
// page (a managed connection document, a community connection document),
// the offerings inside the latter, and the selections the connector answers
// for them. `service` is the connector's built-in service address (the
// "origin" of GET /api/status), which every document must name.

const PROVIDERS = {
  nvidia: { name: "NVIDIA", adapter: "nvidia", base_url: "https://integrate.api.nvidia.com/v1" },
  cerebras: { name: "Cerebras", adapter: "compatible", base_url: "https://api.cerebras.ai/v1" },
};

export const HOSTED_REVISION = "2026-10-26-transient-v1";
export const COMMUNITY_REVISION = "2026-11-02-community-v1";

// A managed connection document; private when it carries `accessToken` and
// `connection`.
export function managedDocument(
  service,
  { provider = "nvidia", model, client = "codex_toml", mode = "agent", accessToken, connection, version = 3 },
) {
  const gateway = { origin: service, audience: `${service}/connect` };
  if (accessToken) Object.assign(gateway, { access_token: accessToken, connection_id: connection });
  return {
    format: "vlq-managed-connection",
    version,
    provider: { id: provider, ...PROVIDERS[provider], protocol: "chat_completions", auth_mode: "bearer" },
    model,
    client,
    mode,
    gateway,
    processing_consent_revision: HOSTED_REVISION,
    private_bootstrap: accessToken !== undefined,
  };
}

// The hosted selection the connector answers for a managed document.
export function managedSelection({ provider, model, client, mode }) {
  return sortKeys({ client, mode, model, provider: provider.id });
}

// A community offering that passes the connector's checks; `changes`
// replaces any of its fields.
export function offering(id, changes = {}) {
  return {
    provider_id: "host-1",
    endpoint_id: "endpoint-1",
    offering_id: id,
    material_revision_id: "material-1",
    price_revision_id: "price-1",
    privacy_revision_id: "privacy-1",
    base_url: "https://host.example/v1",
    auth_mode: "bearer",
    served_model_id: `model-${id}`,
    profile: "vlq.chat.v1",
    capabilities: { tools: true },
    context: 32768,
    max_output: null,
    privacy: { retention: "none" },
    price: { input_per_million: 0 },
    provider_name: "Host One",
    connection_id: `connection-${id}`,
    tenant: "tenant-1",
    client: "codex_toml",
    mode: "agent",
    ...changes,
  };
}

// A private community connection document for `community` (an offering).
export function communityDocument(service, community, token) {
  return {
    format: "vlq-community-connection",
    version: 4,
    community,
    gateway: {
      origin: service,
      audience: `${service}/connect/community`,
      access_token: token,
      connection_id: community.connection_id,
    },
    processing_consent_revision: COMMUNITY_REVISION,
    private_bootstrap: true,
  };
}

// A JSON value with the keys of every object in byte order, as the
// connector writes the objects it assembles.
export function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(
    Object.keys(value)
      .sort()
      .map((key) => [key, sortKeys(value[key])]),
  );
}

// How the page shows a JSON value: indented by two spaces.
export const pretty = (value) => JSON.stringify(value, null, 2);

// A document's text as a file holds it: indented and ending in a line
// break, so that a page that re-wrote the document would be seen.
export const documentText = (document) => pretty(document) + "\n";
