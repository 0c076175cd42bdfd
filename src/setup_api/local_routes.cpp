/*
 * Handles the local road: saving a loopback model selection with an optional runtime key, removing
 * it, and exporting a client file for it. A save checks the body before taking the store lock.
 * Under the lock it writes any new key to a fresh vault entry and commits the settings. Only after
 * unlocking does it delete a replaced key's entry. Removal commits first and cleans the vault
 * afterwards. The export reads a settings snapshot and takes no lock.
 */
#include "setup_api/local_routes.hpp"

#include "export/client_export.hpp"
#include "export/export_response.hpp"
#include "records/json_write.hpp"
#include "records/selection.hpp"
#include "server/api_error.hpp"
#include "server/json_body.hpp"
#include "setup_api/replies.hpp"
#include "store/credential_store.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>

namespace vlq {

http::Awaitable<http::Response> save_local_config(Store& store, VaultAccess vault,
                                                  http::Request& request) {
  auto text = co_await read_json_body_text(request);
  // A failed read becomes an error result, so apply_local_config answers it with the same
  // kInvalidLocalJsonRequest as a parse failure.
  Result<LocalConfig> body =
      text ? parse_json_body<LocalConfig>(text->view()) : Result<LocalConfig>(text.error());
  auto result = co_await apply_local_config(store, vault, std::move(body));
  co_return answer(result);
}

http::Awaitable<Result<JsonValue>> apply_local_config(Store& store, VaultAccess vault,
                                                      Result<LocalConfig> body) {
  if (!body) co_return Error::of(kInvalidLocalJsonRequest, 400);
  LocalConfig config = std::move(*body);
  // An empty key counts as no key, so a blank field keeps or drops the old binding instead of
  // failing the key-form check.
  if (config.api_key && config.api_key->empty()) config.api_key.reset();
  if (!config.selection) co_return Error::of(kSelectLocalEndpointMessage, 400);
  auto origin = validate_local_selection(*config.selection);
  if (!origin) co_return Error::of(origin.error().message, 400);
  if (config.api_key && !valid_provider_key_form(config.api_key->view()))
    co_return Error::of(kProviderKeyFormMessage, 400);

  Store::Locked locked = co_await store.lock();
  Settings copy = clone_settings(locked.state().settings);
  // A separate clone of the previous binding, compared with the chosen one after the commit to
  // decide whether its vault entry must go.
  const std::optional<Binding> old = clone_optional_binding(copy.local_api_key);

  std::optional<Binding> chosen;
  // A new entry for the key, taken out again unless the commit succeeds.
  std::optional<UncommittedEntry> created;
  if (config.api_key) {
    auto binding = new_credential_binding("compatible", *origin);
    if (!binding) co_return Error::of(binding.error().message, 400);
    Binding for_vault = clone_binding(*binding);
    auto written = co_await vault_create_task(
        vault, std::move(for_vault), std::move(*config.api_key), kLocalKeyWriteFailedMessage);
    if (!written) co_return Error::of(written.error().message, 400);
    created.emplace(vault, clone_binding(*binding));
    chosen = std::move(*binding);
  } else if (old && old->provider_origin == *origin && old->provider_id == "compatible") {
    chosen = old;
  }

  copy.local_selection = std::move(*config.selection);
  copy.local_api_key = chosen;
  if (auto committed = co_await commit_locked(locked, std::move(copy)); !committed) {
    // The commit failed, so the freshly written entry is taken out again instead of being left in
    // the vault.
    if (created) co_await created->take_out();
    co_return Error::of(committed.error().message, 400);
  }
  if (created) created->committed();
  // Unlocked before the old entry is deleted, so the vault cleanup runs without the store lock.
  locked.unlock();

  JsonValue reply;
  reply.set("ok", JsonValue::boolean(true));
  reply.set("provider_inference_billed_by_vlq", JsonValue::boolean(false));
  reply.set("vlq_account_required", JsonValue::boolean(false));
  reply.set("warning", JsonValue());
  // Example: a key was saved for origin A, and the next save for origin B has no key. Then chosen
  // is empty, the bindings differ, and A's entry is deleted. A cleanup that yields only a warning
  // still answers ok, with that warning's text.
  if (old && optional_bindings_differ(old, chosen)) {
    auto cleaned = co_await delete_replaced_credential(vault, *old, kLocalOldKeyWarning,
                                                       kLocalOldKeyCleanupFailedMessage);
    if (!cleaned) co_return Error::of(cleaned.error().message, 400);
    if (*cleaned) reply.set("warning", JsonValue::string(**cleaned));
  }
  co_return reply;
}

http::Awaitable<http::Response> remove_local_config(Store& store, VaultAccess vault) {
  Store::Locked locked = co_await store.lock();
  Settings copy = clone_settings(locked.state().settings);
  // The old binding is moved out before both local fields are dropped, so its vault entry can
  // still be cleaned after the commit.
  const std::optional<Binding> old = std::move(copy.local_api_key);
  copy.local_api_key.reset();
  copy.local_selection.reset();
  if (auto committed = co_await commit_locked(locked, std::move(copy)); !committed) {
    co_return render_api_error(Error::of(committed.error().message, 400));
  }
  locked.unlock();
  // The settings are already committed at this point, so a cleanup failure answers 400 even though
  // the local road stays removed.
  if (old) {
    auto deleted = co_await start_vault_cleanup(vault, *old, kLocalRemovedCleanupFailedMessage);
    if (!deleted) co_return render_api_error(Error::of(deleted.error().message, 400));
  }
  co_return json_response(ok_reply());
}

http::Awaitable<http::Response> export_local_client_config(
    const Store& store, std::uint16_t port, const SecretString& local_client_secret) {
  const auto settings = snapshot_settings(store);
  if (!settings->local_selection)
    co_return render_api_error(Error::of(kNoLocalSelectionExportMessage, 400));
  const LocalSelection& selection = *settings->local_selection;
  if (auto valid = validate_local_selection(selection); !valid) {
    co_return render_api_error(Error::of(valid.error().message, 400));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/local";
  auto file = build_client_export(selection.model, selection.client, ClientMode::agent, base,
                                  local_client_secret.view());
  if (!file) co_return render_api_error(Error::of(file.error().message, 400));

  // Indexed by the numeric value of selection.client, so this order must follow the order of that
  // enum's values.
  static constexpr std::array<std::string_view, 3> kProtocols = {
      "anthropic_messages", "openai_responses", "openai_chat_completions"};
  file->notes.insert(
      file->notes.begin(),
      "This profile sends inference from VLQ Raduzud directly to the selected loopback model "
      "server. "
      "It requires no VLQ account, VLQ router or provider account. Prompts and responses stay on "
      "this computer unless the configured local runtime itself is remote or forwards requests; "
      "remote/LAN endpoints are rejected by this connector.");
  file->notes.push_back(
      "Selected local API protocol: " +
      std::string(kProtocols[static_cast<std::size_t>(selection.client)]) +
      ". The runtime must expose the matching endpoint for the selected client; VLQ does not "
      "install models or silently translate unsupported APIs.");
  co_return write_export_response(std::move(*file));
}

}  // namespace vlq
