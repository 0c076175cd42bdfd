#pragma once
// FakeHostedService: the hosted service as the connector's tests meet it, on
// an ephemeral 127.0.0.1 port, served by the project's HTTP/1.1 server on a
// thread of its own (keep-alive, streamed answers).
//
// What it serves when nothing is scripted:
// - GET /api/connect/session: the account session of a registered,
//   unrevoked bearer token (200), else 401 {"error":...}. Each session
//   answered counts as issued to that token at its server_time.
// - DELETE /api/connect/session: revokes the bearer token (204), 401 for a
//   token it does not know (or no longer knows).
// - GET /api/model-profile?client=&mode=&model=&provider=: the document set
//   for those four values as {"connection_document":<document>}, else 404.
// - GET|POST|DELETE /connect/{nvidia|cerebras}/<path>: needs a live account
//   token as bearer and an envelope that opens with the current key and
//   holds exactly the provider claims the fake expects for that token and
//   provider, with an iat from the token's last session's server_time to 60
//   seconds after; echoes method, path, provider and query (200). A bad
//   bearer answers 401, a bad envelope 400 {"error":"envelope: <reason>"}.
// - GET|DELETE /api/community/connect/session and
//   /connect/community/<offer>/<path>: the same for registered community
//   sessions, with their own claims (bound to the request's method, path and
//   body, to the offering the path names, to the last session's server_time
//   and to a nonce never seen before). Refusals of the session carry the
//   service's message as {"error":{"message":...}}.
// Anything else is recorded and answered 404.
//
// Every request is recorded once its body has been read. Each endpoint has a
// queue of one-shot scripted answers; a scripted answer replaces what the
// endpoint would have done (no session is issued, nothing is revoked), but
// the bearer and envelope checks still run and are recorded.
//
// Every method is thread-safe. Tokens are kept in wiping storage; opened
// claims texts (which hold keys) are recorded as SecretString.

#include "base/secret_string.hpp"
#include "http/handler.hpp"
#include "http/headers.hpp"
#include "records/community_selection.hpp"
#include "records/session.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlq::test {

class TestServer;

enum class HostedEndpoint : std::uint8_t {
  account_session,    // GET /api/connect/session
  account_revoke,     // DELETE /api/connect/session
  model_profile,      // GET /api/model-profile
  provider,           // /connect/nvidia/... and /connect/cerebras/...
  community_session,  // GET /api/community/connect/session
  community_revoke,   // DELETE /api/community/connect/session
  community,          // /connect/community/<offer>/...
  unknown,            // anything else
};
inline constexpr std::size_t kHostedEndpointCount = 8;

std::string_view endpoint_name(HostedEndpoint endpoint) noexcept;
std::optional<HostedEndpoint> endpoint_from_name(std::string_view name) noexcept;

// One piece of a scripted body, sent after `delay`.
struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

// One answer in place of an endpoint's own. Pieces without delays and a
// complete ending go out as one body with its content-length; everything
// else streams, chunked unless `headers` declare a content-length (which is
// then sent as it is, so that a cut body falls short of it).
struct ScriptedAnswer {
  enum class Ending : std::uint8_t {
    complete,   // the body ends cleanly
    cut,        // the connection is cut after the pieces, without a clean end
    stall,      // after the pieces nothing more comes until the client leaves
    no_answer,  // not even a head: the connection is held until the client leaves
  };

  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats allowed
  std::vector<BodyPiece> pieces;
  // After the pieces: this many copies of `generated_byte`.
  std::size_t generated_bytes = 0;
  char generated_byte = ' ';
  Ending ending = Ending::complete;
  // Set by the session answers below: when served on a session endpoint to
  // a registered token, it counts as a session issued at this server_time.
  std::optional<std::int64_t> issues_session_at;

  // A complete answer with content-type application/json.
  static ScriptedAnswer json(std::uint16_t status, std::string body);
  static ScriptedAnswer empty(std::uint16_t status);
  static ScriptedAnswer held() {
    ScriptedAnswer a;
    a.ending = Ending::no_answer;
    return a;
  }
};

// The forms a session answer can take: the valid object or array, and
// answers the connector must refuse.
enum class SessionVariant : std::uint8_t {
  object,
  array,           // the field values in declaration order
  repeated_key,    // the object with its first key given again at the end
  wrong_audience,  // the audience built from this fake's own origin
  wrong_digest,    // the right digest in upper-case hexadecimal
};

struct HostedRequest {
  HostedEndpoint endpoint = HostedEndpoint::unknown;
  std::string method;
  std::string target;     // exactly as received
  http::Headers headers;  // in order; names in lower case, as the server keeps them
  std::string body;
  // "" when the request carried no envelope, "ok", or why it was refused.
  std::string envelope_check;
  SecretString claims;  // the opened claims text, when the envelope opened

  HostedRequest() = default;
  HostedRequest(const HostedRequest& other);
  HostedRequest& operator=(const HostedRequest& other);
  HostedRequest(HostedRequest&&) noexcept = default;
  HostedRequest& operator=(HostedRequest&&) noexcept = default;

  // The text after the first "?" of the target, still encoded.
  std::optional<std::string_view> query() const;
  // The names of the header fields in order.
  std::vector<std::string> header_names() const;
};

struct ProfileKey {
  std::string provider;
  std::string model;
  std::string client;
  std::string mode;

  friend auto operator<=>(const ProfileKey&, const ProfileKey&) = default;
};

// The query a model-profile request for `key` carries: client, mode, model
// and provider in that order, each form-urlencoded (letters, digits and
// *-._ as they are, space as "+", every other byte as %XX in upper case).
std::string model_profile_query(const ProfileKey& key);

class FakeHostedService {
 public:
  struct Options {
    // Requests whose path starts with `control_prefix` go to `control`,
    // unrecorded (the stand-alone program's control API).
    std::string control_prefix;
    http::Handler control;
  };

  FakeHostedService();
  explicit FakeHostedService(Options options);
  ~FakeHostedService();
  FakeHostedService(const FakeHostedService&) = delete;
  FakeHostedService& operator=(const FakeHostedService&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>": what --test-gateway-loopback takes.
  std::string origin() const;

  // An account token and the tenant and connection its sessions name.
  void add_account(std::string_view token, std::string tenant_id, std::string connection_id);
  // A private community token and the offering its sessions carry; the
  // session names the offering's tenant and connection_id.
  void add_community_session(std::string_view token, community::Selection offering);
  // Revokes an account or community token; false when none matched.
  bool revoke(std::string_view token);

  void set_profile(ProfileKey key, std::string document_json);

  // The clock of every session issued: fixed, or the wall clock in seconds
  // (the default).
  void set_server_time(std::int64_t seconds);
  void use_wall_clock();
  std::int64_t server_time() const;

  // The key sessions announce and envelopes must be sealed to.
  EnvelopeKey envelope_key() const;
  std::string public_key_bytes() const;  // the raw 32 bytes
  // A fresh key pair; envelopes sealed to the old one no longer open.
  EnvelopeKey rotate_key();
  // The claims text of an envelope sealed to the current key, or nothing
  // when it does not open.
  std::optional<SecretString> claims_of(std::string_view envelope) const;

  void script(HostedEndpoint endpoint, ScriptedAnswer answer);
  // Session answers for a registered token, at the current server_time.
  ScriptedAnswer session_answer(std::string_view token,
                                SessionVariant variant = SessionVariant::object) const;
  ScriptedAnswer community_session_answer(std::string_view token,
                                          SessionVariant variant = SessionVariant::object) const;

  std::vector<HostedRequest> requests() const;
  std::vector<HostedRequest> requests(HostedEndpoint endpoint) const;
  // Whether requests served from now on are recorded (they are at first);
  // a long load run turns it off so that the records do not pile up. The
  // checks run either way.
  void keep_records(bool keep);

  // Forgets tokens, profiles, scripts, records and the fixed clock; keeps
  // the key pair.
  void reset();

  // The service's state, defined beside the code that serves it.
  struct State;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<TestServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace vlq::test
