// vlq_fake_hosted: the fake hosted service as a program, for tests driven
// from outside the C++ suite (the browser tests). It prints one line
// "port <N>" once it listens on 127.0.0.1, and serves until SIGINT or
// SIGTERM.
//
// Beside the service's endpoints it answers a JSON control API under
// /_fake/ (bodies are JSON objects; answers {"ok":true} unless said
// otherwise, 400 {"error":...} for a body it cannot use):
//
//   POST /_fake/accounts            {"token","tenant_id","connection_id"}
//   POST /_fake/community-sessions  {"token","offering":<offering object>}
//   POST /_fake/revocations         {"token"}             -> {"found":bool}
//   POST /_fake/profiles            {"provider","model","client","mode","document":<JSON>}
//   POST /_fake/scripts             {"endpoint":<name>, and either
//                                    "session":"object|array|repeated_key|wrong_audience|
//                                    wrong_digest" with "token" (a session answer for it),
//                                    or "status", "headers":[[name,value],...],
//                                    "body":"text" or "pieces":[{"bytes","delay_ms"}],
//                                    "generated_bytes", "generated_byte",
//                                    "ending":"complete|cut|stall|no_answer"}
//   POST /_fake/server-time         {"server_time":N} or {"server_time":null} (wall clock)
//   POST /_fake/recording           {"keep":bool}  (whether requests are recorded)
//   POST /_fake/rotate-key                                 -> {"envelope_key":{...}}
//   GET  /_fake/envelope-key                               -> {"envelope_key":{...}}
//   GET  /_fake/requests            -> [{"endpoint","method","target","headers":[[n,v]],
//                                        "body","envelope_check","claims"}]
//   POST /_fake/reset
//
// Endpoint names: account_session, account_revoke, model_profile, provider,
// community_session, community_revoke, community, unknown.

#include "base/secret_string.hpp"
#include "records/json_read.hpp"
#include "records/json_value.hpp"
#include "records/json_write.hpp"
#include "server/api_error.hpp"
#include "support/fake_hosted_service.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pthread.h>

namespace {

namespace http = vlq::http;
using vlq::JsonValue;
using vlq::JsonWriter;
using vlq::test::FakeHostedService;
using vlq::test::ScriptedAnswer;

constexpr std::size_t kControlBodyLimit = 16 * 1024 * 1024;

http::Response ok() {
  return vlq::json_text_response(R"({"ok":true})");
}

http::Response bad(std::string_view message) {
  return vlq::json_error_response(400, message);
}

std::optional<std::string> text_member(const JsonValue& body, std::string_view key) {
  const JsonValue* v = body.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::uint64_t> count_member(const JsonValue& body, std::string_view key) {
  const JsonValue* v = body.find(key);
  if (v == nullptr || v->kind() != JsonValue::Kind::non_negative) return std::nullopt;
  return v->as_non_negative();
}

http::Response envelope_key_answer(const vlq::EnvelopeKey& key) {
  JsonValue k = JsonValue::empty_object();
  k.set("kid", JsonValue::string(key.kid));
  k.set("public_key", JsonValue::string(key.public_key));
  k.set("suite", JsonValue::string(key.suite));
  JsonValue v = JsonValue::empty_object();
  v.set("envelope_key", std::move(k));
  return vlq::json_response(v);
}

std::optional<vlq::test::SessionVariant> session_variant(std::string_view name) {
  using vlq::test::SessionVariant;
  if (name == "object") return SessionVariant::object;
  if (name == "array") return SessionVariant::array;
  if (name == "repeated_key") return SessionVariant::repeated_key;
  if (name == "wrong_audience") return SessionVariant::wrong_audience;
  if (name == "wrong_digest") return SessionVariant::wrong_digest;
  return std::nullopt;
}

std::optional<ScriptedAnswer::Ending> ending(std::string_view name) {
  if (name == "complete") return ScriptedAnswer::Ending::complete;
  if (name == "cut") return ScriptedAnswer::Ending::cut;
  if (name == "stall") return ScriptedAnswer::Ending::stall;
  if (name == "no_answer") return ScriptedAnswer::Ending::no_answer;
  return std::nullopt;
}

// The scripted answer a /_fake/scripts body describes, or why it cannot be.
std::optional<ScriptedAnswer> scripted_answer(const FakeHostedService& fake, const JsonValue& body,
                                              std::string& why) {
  if (const auto variant_name = text_member(body, "session")) {
    const auto variant = session_variant(*variant_name);
    const auto token = text_member(body, "token");
    if (!variant || !token) {
      why = "A session answer needs a known \"session\" variant and a \"token\"";
      return std::nullopt;
    }
    const auto endpoint = text_member(body, "endpoint");
    try {
      return endpoint == "community_session" ? fake.community_session_answer(*token, *variant)
                                             : fake.session_answer(*token, *variant);
    } catch (const std::logic_error&) {
      why = "The token is not registered";
      return std::nullopt;
    }
  }
  ScriptedAnswer answer;
  if (body.find("status") != nullptr) {
    const auto status = count_member(body, "status");
    if (!status || *status < 100 || *status > 999) {
      why = "\"status\" must be a number from 100 to 999";
      return std::nullopt;
    }
    answer.status = static_cast<std::uint16_t>(*status);
  }
  if (const JsonValue* headers = body.find("headers")) {
    if (!headers->is_array()) {
      why = "\"headers\" must be a list of [name, value] pairs";
      return std::nullopt;
    }
    for (const JsonValue& pair : headers->items()) {
      if (!pair.is_array() || pair.size() != 2 || !pair.items()[0].is_string() ||
          !pair.items()[1].is_string()) {
        why = "\"headers\" must be a list of [name, value] pairs";
        return std::nullopt;
      }
      answer.headers.emplace_back(pair.items()[0].as_string(), pair.items()[1].as_string());
    }
  }
  if (const auto text = text_member(body, "body")) answer.pieces.push_back({*text, {}});
  if (const JsonValue* pieces = body.find("pieces")) {
    if (!pieces->is_array()) {
      why = "\"pieces\" must be a list of {\"bytes\", \"delay_ms\"}";
      return std::nullopt;
    }
    for (const JsonValue& piece : pieces->items()) {
      const auto bytes = text_member(piece, "bytes");
      const auto delay = piece.find("delay_ms") != nullptr ? count_member(piece, "delay_ms")
                                                           : std::optional<std::uint64_t>(0);
      if (!bytes || !delay) {
        why = "\"pieces\" must be a list of {\"bytes\", \"delay_ms\"}";
        return std::nullopt;
      }
      answer.pieces.push_back({*bytes, std::chrono::milliseconds(*delay)});
    }
  }
  if (body.find("generated_bytes") != nullptr) {
    const auto n = count_member(body, "generated_bytes");
    if (!n) {
      why = "\"generated_bytes\" must be a count";
      return std::nullopt;
    }
    answer.generated_bytes = *n;
  }
  if (const auto byte = text_member(body, "generated_byte")) {
    if (byte->size() != 1) {
      why = "\"generated_byte\" must be one character";
      return std::nullopt;
    }
    answer.generated_byte = byte->front();
  }
  if (const auto name = text_member(body, "ending")) {
    const auto e = ending(*name);
    if (!e) {
      why = "\"ending\" must be complete, cut, stall or no_answer";
      return std::nullopt;
    }
    answer.ending = *e;
  }
  return answer;
}

// The recorded requests; they carry tokens and opened claims, so the answer
// is built in wiping storage.
http::Response recorded_requests(const FakeHostedService& fake) {
  vlq::SecretString out;
  JsonWriter w(out, JsonWriter::Style::compact);
  w.begin_array();
  for (const auto& r : fake.requests()) {
    w.begin_object();
    w.key("endpoint");
    w.string_value(vlq::test::endpoint_name(r.endpoint));
    w.key("method");
    w.string_value(r.method);
    w.key("target");
    w.string_value(r.target);
    w.key("headers");
    w.begin_array();
    for (const auto field : r.headers) {
      w.begin_array();
      w.string_value(field.name);
      w.string_value(field.value);
      w.end_array();
    }
    w.end_array();
    w.key("body");
    w.string_value(r.body);
    w.key("envelope_check");
    w.string_value(r.envelope_check);
    w.key("claims");
    if (r.claims.empty()) {
      w.null_value();
    } else {
      w.string_value(r.claims.view());
    }
    w.end_object();
  }
  w.end_array();
  return vlq::json_secret_response(std::move(out));
}

http::Awaitable<http::Response> control(FakeHostedService& fake, http::Request& request) {
  std::string text;
  if (!co_await http::read_body(request.body(), text, kControlBodyLimit)) {
    co_return bad("The control body could not be read");
  }
  const std::string_view path = request.path();
  const std::string_view method = request.method();
  if (method == "GET") {
    if (path == "/_fake/requests") co_return recorded_requests(fake);
    if (path == "/_fake/envelope-key") co_return envelope_key_answer(fake.envelope_key());
    co_return vlq::json_error_response(404, "No such control call");
  }
  if (method != "POST") co_return vlq::json_error_response(405, "Method not allowed");
  if (path == "/_fake/reset") {
    fake.reset();
    co_return ok();
  }
  if (path == "/_fake/rotate-key") co_return envelope_key_answer(fake.rotate_key());

  auto parsed = vlq::parse_json_value(text);
  if (!parsed || !parsed->is_object()) co_return bad("The control body must be a JSON object");
  const JsonValue& body = *parsed;

  if (path == "/_fake/accounts") {
    const auto token = text_member(body, "token");
    const auto tenant = text_member(body, "tenant_id");
    const auto connection = text_member(body, "connection_id");
    if (!token || !tenant || !connection) {
      co_return bad("An account needs \"token\", \"tenant_id\" and \"connection_id\"");
    }
    fake.add_account(*token, *tenant, *connection);
    co_return ok();
  }
  if (path == "/_fake/community-sessions") {
    const auto token = text_member(body, "token");
    const JsonValue* offering = body.find("offering");
    if (!token || offering == nullptr)
      co_return bad("A community session needs \"token\" and \"offering\"");
    auto selection = vlq::community_selection_from_value(JsonValue(*offering));
    if (!selection) co_return bad("\"offering\" is not an offering");
    fake.add_community_session(*token, std::move(*selection));
    co_return ok();
  }
  if (path == "/_fake/revocations") {
    const auto token = text_member(body, "token");
    if (!token) co_return bad("A revocation needs \"token\"");
    co_return vlq::json_text_response(fake.revoke(*token) ? R"({"found":true})"
                                                          : R"({"found":false})");
  }
  if (path == "/_fake/profiles") {
    const auto provider = text_member(body, "provider");
    const auto model = text_member(body, "model");
    const auto client = text_member(body, "client");
    const auto mode = text_member(body, "mode");
    const JsonValue* document = body.find("document");
    if (!provider || !model || !client || !mode || document == nullptr) {
      co_return bad(
          "A profile needs \"provider\", \"model\", \"client\", \"mode\" and \"document\"");
    }
    fake.set_profile({*provider, *model, *client, *mode}, vlq::write_json_compact(*document));
    co_return ok();
  }
  if (path == "/_fake/scripts") {
    const auto name = text_member(body, "endpoint");
    const auto endpoint = name ? vlq::test::endpoint_from_name(*name) : std::nullopt;
    if (!endpoint) co_return bad("\"endpoint\" must name an endpoint");
    std::string why;
    auto answer = scripted_answer(fake, body, why);
    if (!answer) co_return bad(why);
    fake.script(*endpoint, std::move(*answer));
    co_return ok();
  }
  if (path == "/_fake/recording") {
    const JsonValue* keep = body.find("keep");
    if (keep == nullptr || keep->kind() != JsonValue::Kind::boolean)
      co_return bad("\"keep\" must be true or false");
    fake.keep_records(keep->as_bool());
    co_return ok();
  }
  if (path == "/_fake/server-time") {
    const JsonValue* time = body.find("server_time");
    if (time != nullptr && time->is_null()) {
      fake.use_wall_clock();
      co_return ok();
    }
    if (time == nullptr || (time->kind() != JsonValue::Kind::non_negative &&
                            time->kind() != JsonValue::Kind::negative)) {
      co_return bad("\"server_time\" must be an integer or null");
    }
    if (time->kind() == JsonValue::Kind::negative) {
      fake.set_server_time(time->as_negative());
    } else if (time->as_non_negative() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fake.set_server_time(static_cast<std::int64_t>(time->as_non_negative()));
    } else {
      co_return bad("\"server_time\" must be an integer or null");
    }
    co_return ok();
  }
  co_return vlq::json_error_response(404, "No such control call");
}

}  // namespace

int main() {
  // A client that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The server's thread inherits this mask, so the signals reach sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The control calls need the service they control, which is made with them.
  std::atomic<FakeHostedService*> target = nullptr;
  FakeHostedService::Options options;
  options.control_prefix = "/_fake/";
  options.control = [&target](http::Request& request) -> http::Awaitable<http::Response> {
    FakeHostedService* fake = target.load();
    if (fake == nullptr) co_return http::Response::empty(503);
    co_return co_await control(*fake, request);
  };
  FakeHostedService fake(std::move(options));
  target = &fake;

  std::printf("port %u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
