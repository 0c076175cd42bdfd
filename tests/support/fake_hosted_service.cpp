/*
 * A fake of the hosted service for tests, run by a one-thread TestServer on a loopback port. It
 * answers account and community session requests, revocations and model-profile lookups, and it
 * answers forwarded provider and community requests; it records each request it gets. Every
 * request goes through serve, which reads the body and classifies the endpoint. Under the State
 * mutex, serve then takes a queued scripted answer if there is one and runs the default checks,
 * which open the envelope with the fake's HPKE key and compare the claims byte for byte with text
 * rebuilt here. A session answered to a token sets the times that later claims are checked
 * against, so a test registers a token, gets a session, then sends the forwarded request.
 */
#include "support/fake_hosted_service.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/hpke.hpp"
#include "base/text.hpp"
#include "records/json_read.hpp"
#include "records/json_value.hpp"
#include "records/json_write.hpp"
#include "server/api_error.hpp"
#include "support/fixed_texts.hpp"
#include "support/test_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace vlq::test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each name sits at the index equal to its HostedEndpoint value, because endpoint_name and
// endpoint_from_name convert between the two with a plain cast; this order has to follow the
// enum's numbering.
constexpr std::array<std::string_view, kHostedEndpointCount> kEndpointNames = {
    "account_session",   "account_revoke",   "model_profile", "provider",
    "community_session", "community_revoke", "community",     "unknown"};

// Larger than any body the connector forwards (8 MiB hosted, 2 MiB community).
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
// Generated response bytes are streamed in blocks of at most this size, so 150000 generated bytes
// go out as 65536, 65536 and 18928.
constexpr std::size_t kGeneratedBlock = 64 * 1024;
// The issue time of provider claims may run this far ahead of the session's
// server_time; the connector reuses a session for less than 30 seconds.
constexpr std::int64_t kIssueWindow = 60;
// Upper bound for the overflow guards: sums such as iat + ENVELOPE_LIFETIME_SECS and from +
// kIssueWindow are checked against it before they are formed, and integer_of refuses unsigned JSON
// numbers above it.
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

// The session and profile paths are matched exactly, so a trailing slash makes them unknown. The
// two prefixes are matched with starts_with, and kConnectPrefix only strips the front of a
// provider path.
constexpr std::string_view kAccountSessionPath = "/api/connect/session";
constexpr std::string_view kCommunitySessionPath = "/api/community/connect/session";
constexpr std::string_view kProfilePath = "/api/model-profile";
constexpr std::string_view kCommunityPrefix = "/connect/community/";
constexpr std::string_view kConnectPrefix = "/connect/";

}  // namespace

// All mutable state of the fake, shared by the request handler and the test's calls. Everything
// except stopping and options is used with mutex held, and options is written only before the
// server starts.
struct FakeHostedService::State {
  // Registration of one bearer token. A revoked holder stays in its list but live skips it, so
  // registering the same token again adds a second entry that is live.
  struct TokenHolder {
    SecretString token;
    bool revoked = false;
    std::optional<std::int64_t> issued_at;  // server_time of the last session answered
    // Every session's server_time: an envelope sealed to an earlier session
    // of the same key stays good for its lifetime.
    std::vector<std::int64_t> issued;

    // Called for each session answered to the token, default or scripted. Provider claims may fall
    // in the window of any entry in issued, while community claims must carry issued_at, which is
    // the latest one.
    void note_issued(std::int64_t at) {
      issued_at = at;
      issued.push_back(at);
    }
  };
  // An account token, with the tenant and connection that its sessions and provider claims name.
  struct Account : TokenHolder {
    std::string tenant_id;
    std::string connection_id;
  };
  // A community token bound to one offering. Its sessions carry the offering as a community
  // member, and its claims must repeat the offering's fields.
  struct CommunityAccount : TokenHolder {
    community::Selection offering;
  };

  Options options;
  // Filled in by the constructor once the server has a port; only the wrong_audience session
  // variant reads it.
  std::uint16_t port = 0;
  // Set before the server stops, so that held answers let go.
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  // The current key pair, which new_key replaces together with envelope_key; after that, envelopes
  // with the old kid are refused.
  hpke::KeyPair key;
  EnvelopeKey envelope_key;
  std::optional<std::int64_t> fixed_time;
  std::vector<Account> accounts;
  std::vector<CommunityAccount> communities;
  // Profile documents by key, kept as JSON text and placed into answers without being parsed.
  std::map<ProfileKey, std::string> profiles;
  // One FIFO of scripted answers per endpoint, indexed by the HostedEndpoint value; each request
  // to that endpoint takes the front one.
  std::array<std::deque<ScriptedAnswer>, kHostedEndpointCount> scripts;
  // Every community nonce accepted with apply set, across all community tokens, so a nonce used
  // again is refused even under another token.
  std::set<std::string> nonces;
  std::vector<HostedRequest> records;
  bool keep_records = true;

  // Whole seconds since the epoch from the system clock, unless set_server_time fixed the time.
  std::int64_t now() const {
    if (fixed_time) return *fixed_time;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  }

  // The kid is the first 32 characters of sha256_hex of the raw public key, and the announced key
  // is the base64url text of that key. On failure it throws before key or envelope_key change, so
  // the old key stays in use.
  void new_key() {
    auto pair = hpke::generate_key_pair();
    if (!pair) throw std::runtime_error("the fake hosted service cannot make a key pair");
    const std::string& raw = pair->public_key;
    envelope_key = {sha256_hex(raw).substr(0, 32), std::string(fixed::ENVELOPE_SUITE),
                    base64url_encode(raw)};
    key = std::move(*pair);
  }

  // Live tokens only: registered and not revoked.
  template <class Holder>
  static Holder* live(std::vector<Holder>& holders, std::optional<std::string_view> token) {
    // Linear search: the first holder that is not revoked and whose token equals the given one
    // wins. A missing bearer finds nothing.
    if (!token) return nullptr;
    for (Holder& h : holders) {
      if (!h.revoked && h.token.equals(*token)) return &h;
    }
    return nullptr;
  }
  Account* account(std::optional<std::string_view> token) { return live(accounts, token); }
  CommunityAccount* community(std::optional<std::string_view> token) {
    return live(communities, token);
  }
};

// ---- Small pieces -----------------------------------------------------------

std::string_view endpoint_name(HostedEndpoint endpoint) noexcept {
  // There is no range check, so endpoint must be one of the kHostedEndpointCount values.
  return kEndpointNames[static_cast<std::size_t>(endpoint)];
}

// The reverse of endpoint_name; a name that is not in the table gives nullopt.
std::optional<HostedEndpoint> endpoint_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEndpointNames.size(); ++i) {
    if (kEndpointNames[i] == name) return static_cast<HostedEndpoint>(i);
  }
  return std::nullopt;
}

// A complete answer whose whole body is one piece with no delay, sent with a JSON content type.
ScriptedAnswer ScriptedAnswer::json(std::uint16_t status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.headers = {{"content-type", "application/json"}};
  a.pieces = {{std::move(body), {}}};
  return a;
}

// Status only, with no headers and no pieces, so it completes with an empty body.
ScriptedAnswer ScriptedAnswer::empty(std::uint16_t status) {
  ScriptedAnswer a;
  a.status = status;
  return a;
}

// claims is copied with clone and the other members with their own copy constructors; the records
// returned by requests() are copied through here.
HostedRequest::HostedRequest(const HostedRequest& other)
    : endpoint(other.endpoint),
      method(other.method),
      target(other.target),
      headers(other.headers),
      body(other.body),
      envelope_check(other.envelope_check),
      claims(other.claims.clone()) {}

HostedRequest& HostedRequest::operator=(const HostedRequest& other) {
  // Copies into a temporary and then move-assigns it, so the cloning copy constructor is reused.
  if (this != &other) *this = HostedRequest(other);
  return *this;
}

// One name per field in header order, with repeated names kept.
std::vector<std::string> HostedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto field : headers) names.emplace_back(field.name);
  return names;
}

// Everything after the first '?'. A target that ends in '?' gives an empty view, and one without
// '?' gives nullopt.
std::optional<std::string_view> HostedRequest::query() const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

// Builds the query that profile_answer parses, in the fixed order client, mode, model, provider.
// Letters, digits and *-._ are kept, a space becomes '+', and every other byte is percent-encoded,
// so form_decode gives back the exact text. For example, the model a b/c is sent as a+b, then the
// encoded slash, then c.
std::string model_profile_query(const ProfileKey& key) {
  auto encode = [](std::string& out, std::string_view text) {
    for (const char c : text) {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
      if (kept) {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        append_percent_encoded(out, static_cast<unsigned char>(c));
      }
    }
  };
  std::string out = "client=";
  encode(out, key.client);
  out += "&mode=";
  encode(out, key.mode);
  out += "&model=";
  encode(out, key.model);
  out += "&provider=";
  encode(out, key.provider);
  return out;
}

namespace {

// The token of an "authorization" value "Bearer <token>" (first value only).
std::optional<std::string_view> bearer_token(const http::Headers& headers) {
  // The scheme match is case-sensitive and needs exactly one space. Only the first authorization
  // value counts, and a value of just the scheme and space yields an empty token.
  constexpr std::string_view kBearer = "Bearer ";
  const auto value = headers.first("authorization");
  if (!value || !value->starts_with(kBearer)) return std::nullopt;
  return value->substr(kBearer.size());
}

// A JSON string literal, quotes included, written by the program's own compact writer.
std::string json_string(std::string_view s) {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::compact);
  w.string_value(s);
  return out;
}

http::Response account_refusal() {
  return json_error_response(401, "Unknown or revoked account token");
}

// The community refusals carry their message where the connector takes it
// from: error.message.
http::Response community_refusal() {
  // Built as a text response, then given status 401.
  http::Response r =
      json_text_response(R"({"error":{"message":"Unknown or revoked community token"}})");
  r.status = 401;
  return r;
}

// Every envelope refusal is a 400 whose message is the reason, prefixed with "envelope: ".
http::Response envelope_error(std::string_view reason) {
  return json_error_response(400, "envelope: " + std::string(reason));
}

// ---- Session answers --------------------------------------------------------

// Key and JSON text of each member, in declaration order.
using Members = std::vector<std::pair<std::string, std::string>>;

// The members kid, suite and public_key, joined by hand in that order.
std::string envelope_key_json(const EnvelopeKey& k) {
  return R"({"kid":)" + json_string(k.kid) + R"(,"suite":)" + json_string(k.suite) +
         R"(,"public_key":)" + json_string(k.public_key) + "}";
}

// Returns the members in the order both the object and array variants write them. wrong_digest
// upper-cases the hex digest, so it differs only in case. wrong_audience puts the fake's own
// loopback origin in place of SERVICE_BASE_URL. The announced key is always the current
// envelope_key.
Members session_members(const FakeHostedService::State& s, std::string_view tenant_id,
                        std::string_view connection_id, std::string_view token,
                        std::string_view audience_suffix, std::int64_t server_time,
                        SessionVariant variant) {
  std::string digest = sha256_hex(token);
  if (variant == SessionVariant::wrong_digest) {
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string audience = std::string(SERVICE_BASE_URL) + std::string(audience_suffix);
  if (variant == SessionVariant::wrong_audience) {
    audience = "http://127.0.0.1:" + std::to_string(s.port) + std::string(audience_suffix);
  }
  return {
      {"tenant_id", json_string(tenant_id)},
      {"connection_id", json_string(connection_id)},
      {"token_sha256", json_string(digest)},
      {"server_time", std::to_string(server_time)},
      {"envelope_audience", json_string(audience)},
      {"envelope_max_age_seconds", std::to_string(ENVELOPE_LIFETIME_SECS)},
      {"envelope_key", envelope_key_json(s.envelope_key)},
  };
}

// Members are joined with commas; the first one is written while out still holds only the opening
// bracket. The array variant drops the keys and keeps the values in order. The repeated_key
// variant writes the first member, tenant_id, a second time at the end.
std::string render_session(const Members& members, SessionVariant variant) {
  std::string out;
  if (variant == SessionVariant::array) {
    out = "[";
    for (const auto& [key, value] : members) out += (out.size() > 1 ? "," : "") + value;
    return out + "]";
  }
  out = "{";
  for (const auto& [key, value] : members) {
    out += (out.size() > 1 ? "," : "") + json_string(key) + ":" + value;
  }
  if (variant == SessionVariant::repeated_key) {
    out += "," + json_string(members.front().first) + ":" + members.front().second;
  }
  return out + "}";
}

// Account sessions use the audience suffix /connect and have exactly the seven common members.
std::string session_body(const FakeHostedService::State& s,
                         const FakeHostedService::State::Account& a, std::int64_t server_time,
                         SessionVariant variant) {
  return render_session(session_members(s, a.tenant_id, a.connection_id, a.token.view(), "/connect",
                                        server_time, variant),
                        variant);
}

// Community sessions use /connect/community and add an eighth member, community, holding the
// offering. In the array variant it becomes an eighth element.
std::string session_body(const FakeHostedService::State& s,
                         const FakeHostedService::State::CommunityAccount& c,
                         std::int64_t server_time, SessionVariant variant) {
  Members members = session_members(s, c.offering.tenant, c.offering.connection_id, c.token.view(),
                                    "/connect/community", server_time, variant);
  members.emplace_back("community", write_json_compact(community_selection_to_value(c.offering)));
  return render_session(members, variant);
}

// ---- Envelopes ----------------------------------------------------------------
//
// The expected claims are written here on their own, not with the program's
// JSON writer, so that a fault in the connector's writing shows up as a
// difference instead of being made twice.

// The short escapes; the other characters below U+0020 become \u00XX.
constexpr std::pair<char, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\t', "\\t"},
    {'\n', "\\n"}, {'\f', "\\f"},  {'\r', "\\r"}};

void append_claims_string(SecretString& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const auto* escape = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                      [ch](const auto& e) { return e.first == ch; });
    if (escape != std::end(kShortEscapes)) {
      out.append(escape->second);
    } else if (c < 0x20) {
      const char code[] = {'\\', 'u', '0', '0', lower_hex_digit(c >> 4), lower_hex_digit(c)};
      out.append({code, sizeof code});
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Appends a member `"key":` and its value to an object begun with "{".
void append_key(SecretString& out, std::string_view key) {
  // The comma choice relies on out holding exactly "{" before the first member, so every expected
  // object here starts with just that.
  out.append(out.size() > 1 ? ",\"" : "\"");
  out.append(key);
  out.append("\":");
}
void append_string_member(SecretString& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  append_claims_string(out, value);
}
void append_integer_member(SecretString& out, std::string_view key, std::int64_t value) {
  append_key(out, key);
  out.append(std::to_string(value));
}

// Reports the index of the first differing byte, or the shorter length when one text is a prefix
// of the other. For example, {"v":1} against {"v":2} reports byte 5. The claims themselves are not
// put into the message.
std::string first_difference(std::string_view got, std::string_view expected) {
  std::size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  return "the claims differ from the expected text at byte " + std::to_string(i);
}

// The result of open_envelope: reason is empty when the envelope opened.
struct Opened {
  std::string reason;  // empty when it opened
  SecretString claims;
};

// Precondition: the envelope header is present, since its first value is dereferenced unchecked;
// open_or_refuse checks this and claims_of adds the header. The checks run in order and the first
// failure gives the reason. They are: a repeated header, the length, the prefix, exactly three
// dot-separated fields kid.enc.ciphertext, a kid equal to the current key's, fields that
// base64url_decode accepts, enc of hpke::kKeySize bytes, and finally the HPKE open.
Opened open_envelope(const FakeHostedService::State& s, const http::Headers& headers) {
  if (headers.count(ENVELOPE_HEADER) > 1) return {"the header is repeated", {}};
  const std::string_view text = *headers.first(ENVELOPE_HEADER);
  if (text.size() > ENVELOPE_HEADER_LIMIT) return {"longer than the header limit", {}};
  if (!text.starts_with(fixed::ENVELOPE_PREFIX)) return {"not a vlq1 envelope", {}};
  std::string_view rest = text.substr(fixed::ENVELOPE_PREFIX.size());
  const auto dot1 = rest.find('.');
  // dot2 stays npos when there is no first dot, so one test covers both missing dots; "k.e" and
  // "k.e.c.d" are both refused.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || rest.find('.', dot2 + 1) != std::string_view::npos) {
    return {"not three fields after the prefix", {}};
  }
  const std::string_view kid = rest.substr(0, dot1);
  // Only the current kid is accepted, so after rotate_key an envelope sealed to the earlier key
  // fails here rather than at the HPKE step.
  if (kid != s.envelope_key.kid) return {"sealed to an unknown key id", {}};
  const auto enc = base64url_decode(rest.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto ciphertext = base64url_decode(rest.substr(dot2 + 1));
  if (!enc || !ciphertext) return {"enc or ciphertext is not canonical base64url", {}};
  if (enc->size() != hpke::kKeySize) return {"enc is not 32 bytes", {}};
  // The kid is bound into the additional data, so a ciphertext placed under another kid does not
  // authenticate.
  const std::string aad = std::string(fixed::ENVELOPE_AAD_PREFIX) + std::string(kid);
  auto plain = hpke::open_base(*enc, s.key.private_key, fixed::ENVELOPE_INFO, aad, *ciphertext);
  if (!plain) return {"does not open with the service's key", {}};
  return {{}, std::move(*plain)};
}

// Reads a JSON integer as int64: negatives as they are, non-negatives up to kMaxTime. Larger
// numbers, other kinds and a missing member give nullopt.
std::optional<std::int64_t> integer_of(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == JsonValue::Kind::negative) return v->as_negative();
  if (v->kind() == JsonValue::Kind::non_negative && v->as_non_negative() <= std::uint64_t(kMaxTime))
    return static_cast<std::int64_t>(v->as_non_negative());
  return std::nullopt;
}

std::optional<std::string_view> string_of(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The provider claims: rebuilt from the account, the provider of the path
// and the issue time and key that the claims give.
std::string check_provider_claims(const FakeHostedService::State::Account& account,
                                  std::string_view provider, const SecretString& claims) {
  // Only iat and api_key are taken from the claims; the rest is rebuilt from the account and the
  // path. The whole text is then compared byte for byte, so an extra member, another order than v,
  // aud, sub, token_sha256, provider, iat, exp, api_key, any whitespace or another escape is
  // refused. An empty result means the claims pass.
  const auto value = parse_json_value(claims.view());
  if (!value || !value->is_object()) return "the claims are not a JSON object";
  const auto iat = integer_of(value->find("iat"));
  const auto api_key = string_of(value->find("api_key"));
  if (!iat) return "the claims have no integer iat";
  if (!api_key) return "the claims have no string api_key";
  // Keeps iat + ENVELOPE_LIFETIME_SECS from overflowing when exp is written below.
  if (*iat > kMaxTime - ENVELOPE_LIFETIME_SECS) return "iat leaves no room for exp";

  SecretString expected;
  expected.append("{");
  append_integer_member(expected, "v", 1);
  append_string_member(expected, "aud", std::string(SERVICE_BASE_URL) + "/connect");
  append_string_member(expected, "sub", account.tenant_id);
  append_string_member(expected, "token_sha256", sha256_hex(account.token.view()));
  append_string_member(expected, "provider", provider);
  append_integer_member(expected, "iat", *iat);
  append_integer_member(expected, "exp", *iat + ENVELOPE_LIFETIME_SECS);
  append_string_member(expected, "api_key", *api_key);
  expected.append("}");
  if (!claims.equals(expected.view())) return first_difference(claims.view(), expected.view());

  // With sessions at 1700000000 and 1700000100, an iat of 1700000030 or 1700000150 passes, but
  // 1700000061 and 1699999999 do not. Both ends of the window are inclusive, and the upper end is
  // clamped at kMaxTime.
  if (account.issued.empty()) return "no session was issued to this token";
  // Within 60 s after the server_time of a session issued to the token.
  const bool in_window =
      std::any_of(account.issued.begin(), account.issued.end(), [&](std::int64_t from) {
        const std::int64_t to = from > kMaxTime - kIssueWindow ? kMaxTime : from + kIssueWindow;
        return *iat >= from && *iat <= to;
      });
  if (!in_window) return "iat lies outside the session's window";
  return {};
}

// Gives true for an empty string; the caller checks the length separately.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The community claims: a map written in byte order of its keys, bound to
// this request's method, path and body, issued at the session's server_time.
std::string check_community_claims(FakeHostedService::State& s,
                                   const FakeHostedService::State::CommunityAccount& c,
                                   const http::Request& request, std::string_view body,
                                   const SecretString& claims, bool apply) {
  // Unlike the provider check, iat comes from the token's latest session and not from the claims.
  // So claims made at an earlier session's time fail once a newer session was answered. The
  // expected members are in byte order of their keys, from api_key to v, and bound to this
  // request's method and path and the SHA-256 of the body as received.
  const auto value = parse_json_value(claims.view());
  if (!value || !value->is_object()) return "the claims are not a JSON object";
  const auto api_key = string_of(value->find("api_key"));
  const auto nonce = string_of(value->find("nonce"));
  if (!api_key) return "the claims have no string api_key";
  if (!nonce) return "the claims have no string nonce";
  // Upper-case digits or any other length are refused before the claims are compared.
  if (nonce->size() != 64 || !is_lower_hex(*nonce)) {
    return "the nonce is not 64 lower-case hex digits";
  }
  if (!c.issued_at) return "no session was issued to this token";
  const std::int64_t iat = *c.issued_at;
  if (iat > kMaxTime - ENVELOPE_LIFETIME_SECS) return "iat leaves no room for exp";

  const community::Selection& o = c.offering;
  SecretString expected;
  expected.append("{");
  append_string_member(expected, "api_key", *api_key);
  append_string_member(expected, "aud", std::string(SERVICE_BASE_URL) + "/connect/community");
  append_string_member(expected, "body_sha256", sha256_hex(body));
  append_string_member(expected, "connection_id", o.connection_id);
  append_string_member(expected, "destination", o.base_url);
  append_integer_member(expected, "exp", iat + ENVELOPE_LIFETIME_SECS);
  append_integer_member(expected, "iat", iat);
  append_string_member(expected, "material_revision_id", o.material_revision_id);
  append_string_member(expected, "method", request.method());
  append_string_member(expected, "nonce", *nonce);
  append_string_member(expected, "offering_id", o.offering_id);
  append_string_member(expected, "path", request.path());
  append_string_member(expected, "provider_id", o.provider_id);
  append_string_member(expected, "sub", o.tenant);
  append_string_member(expected, "token_sha256", sha256_hex(c.token.view()));
  append_integer_member(expected, "v", 2);
  expected.append("}");
  if (!claims.equals(expected.view())) return first_difference(claims.view(), expected.view());

  // The replay check comes after the comparison, so claims that do not match never use up a nonce.
  // With apply false a matching nonce is checked but not kept, so the same nonce can still pass
  // later.
  if (s.nonces.contains(std::string(*nonce))) return "the nonce was used before";
  if (apply) s.nonces.emplace(*nonce);
  return {};
}

// ---- Default answers ----------------------------------------------------------

HostedEndpoint classify(const http::Request& request) {
  // Session and profile paths need the exact path and method; any other method on them becomes
  // unknown, which default_answer answers with 405. Community paths take any method here, and
  // provider paths only the two listed prefixes; methods are checked later by the handlers.
  const std::string_view path = request.path();
  const std::string_view method = request.method();
  if (path == kAccountSessionPath) {
    if (method == "GET") return HostedEndpoint::account_session;
    if (method == "DELETE") return HostedEndpoint::account_revoke;
  } else if (path == kCommunitySessionPath) {
    if (method == "GET") return HostedEndpoint::community_session;
    if (method == "DELETE") return HostedEndpoint::community_revoke;
  } else if (path == kProfilePath) {
    if (method == "GET") return HostedEndpoint::model_profile;
  } else if (path.starts_with(kCommunityPrefix)) {
    return HostedEndpoint::community;
  } else if (path.starts_with("/connect/nvidia/") || path.starts_with("/connect/cerebras/")) {
    return HostedEndpoint::provider;
  }
  return HostedEndpoint::unknown;
}

// The methods the forwarded endpoints accept; any other method gets 405 before the bearer is
// looked at.
bool forwarded_method(std::string_view method) {
  return method == "GET" || method == "POST" || method == "DELETE";
}

// application/x-www-form-urlencoded decoding: "+" is a space.
std::string form_decode(std::string_view text) {
  // '+' is replaced before percent-decoding, so an encoded plus survives: a+b%2B decodes to "a
  // b+".
  std::string plus_as_space(text);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return percent_decode(plus_as_space);
}

http::Response profile_answer(const FakeHostedService::State& s, const http::Request& request) {
  // Every name/value pair is decoded and collected, repeats included. So a name given twice, a
  // missing name or any extra name leads to the 400 below; "&&" counts as an extra empty name.
  std::map<std::string, std::vector<std::string>> pairs;
  std::string_view query = request.query().value_or("");
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // A trailing '&' ends the loop without adding an empty pair, since query is then empty.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    // A pair without '=' has an empty value.
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    pairs[form_decode(name)].push_back(form_decode(value));
  }
  auto one = [&](const char* name) -> const std::string* {
    const auto it = pairs.find(name);
    return it != pairs.end() && it->second.size() == 1 ? &it->second.front() : nullptr;
  };
  const std::string* client = one("client");
  const std::string* mode = one("mode");
  const std::string* model = one("model");
  const std::string* provider = one("provider");
  if (!client || !mode || !model || !provider || pairs.size() != 4) {
    return json_error_response(400, "The query needs client, mode, model and provider once each");
  }
  // ProfileKey is built in the order provider, model, client, mode.
  const auto it = s.profiles.find(ProfileKey{*provider, *model, *client, *mode});
  if (it == s.profiles.end()) return json_error_response(404, "No profile for this model");
  // The stored document is put in as raw JSON text, without parsing.
  return json_text_response(R"({"connection_document":)" + it->second + "}");
}

// The echo of a forwarded request; it never repeats a credential.
http::Response echo_answer(std::vector<std::pair<std::string_view, std::string_view>> fields,
                           std::optional<std::string_view> query) {
  // The members are set in the order given, then query, which is JSON null when the target has
  // none.
  JsonValue echo = JsonValue::empty_object();
  for (const auto& [key, value] : fields) echo.set(key, JsonValue::string(value));
  echo.set("query", query ? JsonValue::string(*query) : JsonValue());
  return json_response(echo);
}

// Opens the envelope of a request, into record.claims, or answers why it
// cannot: the bearer is refused (the envelope is then not looked at), there
// is no envelope, or it does not open.
std::optional<http::Response> open_or_refuse(const FakeHostedService::State& s,
                                             const http::Request& request, bool bearer_live,
                                             http::Response (*bearer_refusal)(),
                                             HostedRequest& record) {
  // With the bearer refused, the envelope is never opened, and if one is present it is noted as
  // not checked. With a live bearer and no envelope, the answer is 400 "envelope: missing" and
  // envelope_check is left unset. On success, nullopt tells the caller to go on.
  const bool has_envelope = request.headers().contains(ENVELOPE_HEADER);
  if (!bearer_live) {
    if (has_envelope) record.envelope_check = "not checked: the bearer was refused";
    return bearer_refusal();
  }
  if (!has_envelope) return envelope_error("missing");
  Opened opened = open_envelope(s, request.headers());
  if (!opened.reason.empty()) {
    record.envelope_check = opened.reason;
    return envelope_error(opened.reason);
  }
  record.claims = std::move(opened.claims);
  return std::nullopt;
}

// The answer once the claims were checked: `success`, or the refusal.
http::Response settle(HostedRequest& record, std::string reason, http::Response success) {
  // An empty reason means the claims passed; envelope_check becomes "ok" only here.
  if (!reason.empty()) {
    record.envelope_check = reason;
    return envelope_error(reason);
  }
  record.envelope_check = "ok";
  return success;
}

http::Response provider_answer(FakeHostedService::State& s, const http::Request& request,
                               HostedRequest& record) {
  // The method is checked first, then the bearer, then the envelope, so a PUT gets 405 before its
  // credentials are looked at.
  if (!forwarded_method(request.method())) return json_error_response(405, "Method not allowed");
  const auto* account = s.account(bearer_token(request.headers()));
  if (auto refusal = open_or_refuse(s, request, account != nullptr, account_refusal, record)) {
    return std::move(*refusal);
  }
  // classify sent here only paths under one of the two provider prefixes, which end in a slash, so
  // slash is found. For /connect/p/v1/chat the provider is p and the echoed path is v1/chat.
  const std::string_view rest = request.path().substr(kConnectPrefix.size());
  const auto slash = rest.find('/');
  const std::string_view provider = rest.substr(0, slash);
  // The echo is built before settle but returned only when the claims pass.
  return settle(
      record, check_provider_claims(*account, provider, record.claims),
      echo_answer(
          {{"method", request.method()}, {"path", rest.substr(slash + 1)}, {"provider", provider}},
          request.query()));
}

http::Response community_answer(FakeHostedService::State& s, const http::Request& request,
                                std::string_view body, HostedRequest& record, bool apply) {
  if (!forwarded_method(request.method())) return json_error_response(405, "Method not allowed");
  const std::string_view rest = request.path().substr(kCommunityPrefix.size());
  const auto slash = rest.find('/');
  // A path with no slash after the offering, such as /connect/community/abc, gets 404 before any
  // credential is looked at.
  if (slash == std::string_view::npos) return json_error_response(404, "Not found");
  const std::string_view offer = rest.substr(0, slash);
  const auto* c = s.community(bearer_token(request.headers()));
  if (auto refusal = open_or_refuse(s, request, c != nullptr, community_refusal, record)) {
    return std::move(*refusal);
  }
  // The claims name the session's offering and the path as received; a path
  // to another offering would pass them unnoticed.
  std::string reason = offer != c->offering.offering_id
                           ? "the path names another offering than the session"
                           : check_community_claims(s, *c, request, body, record.claims, apply);
  // A mismatched offering is decided before the claims are parsed, so its nonce is neither checked
  // nor kept.
  return settle(
      record, std::move(reason),
      echo_answer(
          {{"method", request.method()}, {"offering", offer}, {"path", rest.substr(slash + 1)}},
          request.query()));
}

// A session for a live token, which then counts as issued at its time.
template <class Holder>
http::Response issue_session(const FakeHostedService::State& s, Holder* holder, bool apply,
                             http::Response (*refusal)()) {
  // A missing or revoked token gets the refusal. With apply false the body is still built at the
  // current time, but the token gets no issued time, so claims cannot rely on this session.
  if (holder == nullptr) return refusal();
  const std::int64_t now = s.now();
  if (apply) holder->note_issued(now);
  return json_text_response(session_body(s, *holder, now, SessionVariant::object));
}

template <class Holder>
http::Response revoke_token(Holder* holder, bool apply, http::Response (*refusal)()) {
  // Revocation is answered with 204 and no body; with apply false the token stays live.
  if (holder == nullptr) return refusal();
  if (apply) holder->revoked = true;
  return http::Response::empty(204);
}

// What the endpoint answers when nothing is scripted. With `apply` false
// (a scripted answer takes its place) the checks run and are recorded, but
// nothing changes: no session is issued, no token revoked, no nonce kept.
http::Response default_answer(FakeHostedService::State& s, const http::Request& request,
                              std::string_view body, HostedRequest& record, bool apply) {
  const auto token = bearer_token(request.headers());
  // Each endpoint that classify found is answered by its own handler; unknown falls through to the
  // path checks below.
  switch (record.endpoint) {
    case HostedEndpoint::account_session:
      return issue_session(s, s.account(token), apply, account_refusal);
    case HostedEndpoint::account_revoke:
      return revoke_token(s.account(token), apply, account_refusal);
    case HostedEndpoint::community_session:
      return issue_session(s, s.community(token), apply, community_refusal);
    case HostedEndpoint::community_revoke:
      return revoke_token(s.community(token), apply, community_refusal);
    case HostedEndpoint::model_profile:
      return profile_answer(s, request);
    case HostedEndpoint::provider:
      return provider_answer(s, request, record);
    case HostedEndpoint::community:
      return community_answer(s, request, body, record, apply);
    case HostedEndpoint::unknown:
      break;
  }
  const std::string_view path = request.path();
  // Known paths reached with an unsupported method get 405, and any other path gets 404.
  if (path == kAccountSessionPath || path == kCommunitySessionPath || path == kProfilePath) {
    return json_error_response(405, "Method not allowed");
  }
  return json_error_response(404, "Not found");
}

// A scripted session answer served to a registered token counts as issued.
void note_scripted_session(FakeHostedService::State& s, HostedEndpoint endpoint,
                           const http::Request& request, const ScriptedAnswer& answer) {
  // issues_session_at is set by session_answer and community_session_answer. It is recorded only
  // when the bearer is a live token of the matching kind, because default_answer ran with apply
  // false and noted nothing.
  if (!answer.issues_session_at) return;
  const auto token = bearer_token(request.headers());
  FakeHostedService::State::TokenHolder* holder = nullptr;
  if (endpoint == HostedEndpoint::account_session) holder = s.account(token);
  if (endpoint == HostedEndpoint::community_session) holder = s.community(token);
  if (holder != nullptr) holder->note_issued(*answer.issues_session_at);
}

// ---- Scripted answers ---------------------------------------------------------

http::Awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Until the client leaves (the wait is then cancelled) or the fake stops.
http::Awaitable<void> hold(const std::atomic<bool>& stopping) {
  while (!stopping) co_await pause(20ms);
}

// Streams a scripted answer. First comes each non-empty piece after its delay; an empty piece with
// a delay is just a pause. Then come generated_bytes copies of generated_byte in kGeneratedBlock
// blocks, then the ending. complete finishes the body; stall waits in hold until the fake stops,
// then fails; cut fails at once.
class ScriptedBody final : public http::BodyStream {
 public:
  ScriptedBody(const std::atomic<bool>& stopping, ScriptedAnswer answer)
      : stopping_(stopping), answer_(std::move(answer)), generated_left_(answer_.generated_bytes) {}

  http::Awaitable<http::BodyChunk> next() override {
    while (index_ < answer_.pieces.size()) {
      const BodyPiece& piece = answer_.pieces[index_++];
      if (piece.delay.count() > 0) co_await pause(piece.delay);
      if (piece.bytes.empty()) continue;
      current_ = piece.bytes;
      co_return http::BodyChunk::data(current_);
    }
    if (generated_left_ > 0) {
      const std::size_t n = std::min(generated_left_, kGeneratedBlock);
      current_.assign(n, answer_.generated_byte);
      generated_left_ -= n;
      co_return http::BodyChunk::data(current_);
    }
    switch (answer_.ending) {
      case ScriptedAnswer::Ending::complete:
        co_return http::BodyChunk::finished();
      case ScriptedAnswer::Ending::stall:
        co_await hold(stopping_);
        break;
      case ScriptedAnswer::Ending::cut:
      case ScriptedAnswer::Ending::no_answer:
        break;
    }
    co_return http::BodyChunk::failure();
  }

 private:
  const std::atomic<bool>& stopping_;
  ScriptedAnswer answer_;
  std::size_t index_ = 0;
  // Bytes of the generated tail that have not been handed out yet.
  std::size_t generated_left_;
  // Holds the bytes of the chunk that next returned last.
  std::string current_;
};

http::Awaitable<http::Response> scripted_response(FakeHostedService::State& s,
                                                  http::Request& request, ScriptedAnswer answer) {
  // The status line is never sent. The request is cancelled if the client disconnects; otherwise
  // it is held until the fake stops, then given a 503 so the server can finish.
  if (answer.ending == ScriptedAnswer::Ending::no_answer) {
    request.set_cancel_on_disconnect(true);
    co_await hold(s.stopping);
    co_return http::Response::empty(503);
  }
  http::Response response;
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.headers.add(name, value);
  const bool delayed = std::any_of(answer.pieces.begin(), answer.pieces.end(),
                                   [](const BodyPiece& p) { return p.delay.count() > 0; });
  // An answer with no delays, no generated tail and a complete ending goes out as one buffered
  // body; any of these three turns it into a stream.
  if (!delayed && answer.generated_bytes == 0 &&
      answer.ending == ScriptedAnswer::Ending::complete) {
    std::string body;
    for (const BodyPiece& piece : answer.pieces) body += piece.bytes;
    response.body = http::ResponseBody::bytes(std::move(body));
  } else {
    response.body =
        http::ResponseBody::stream(std::make_unique<ScriptedBody>(s.stopping, std::move(answer)));
  }
  co_return response;
}

http::Awaitable<http::Response> serve(FakeHostedService::State& s, http::Request& request) {
  // Requests under the control prefix go to the test's handler; they are neither recorded nor
  // matched against scripts, and this happens only when both a handler and a prefix are set.
  if (s.options.control && !s.options.control_prefix.empty() &&
      request.path().starts_with(s.options.control_prefix)) {
    co_return co_await s.options.control(request);
  }
  HostedRequest record;
  record.endpoint = classify(request);
  record.method = std::string(request.method());
  record.target = std::string(request.target());
  record.headers = request.headers();
  // The body is read, up to kBodyLimit, before the mutex is taken, since the read may suspend; the
  // lock is never held across a co_await.
  const auto read = co_await http::read_body(request.body(), record.body, kBodyLimit);

  std::optional<ScriptedAnswer> scripted;
  http::Response response;
  {
    std::lock_guard lock(s.mutex);
    // A failed read gets 413 when the body is too large and 400 otherwise. It takes no scripted
    // answer but is still recorded.
    if (!read) {
      response =
          json_error_response(read.error().kind == http::BodyError::Kind::too_large ? 413 : 400,
                              "The request body is too large or broken");
    } else {
      // One scripted answer is taken for each request to its endpoint, in FIFO order.
      auto& queue = s.scripts[static_cast<std::size_t>(record.endpoint)];
      if (!queue.empty()) {
        scripted = std::move(queue.front());
        queue.pop_front();
      }
      // The default checks run even when a script answers, with apply false, so envelope_check and
      // claims are recorded but no token, session or nonce changes.
      response = default_answer(s, request, record.body, record, !scripted);
      if (scripted) note_scripted_session(s, record.endpoint, request, *scripted);
    }
    // record is moved only now, after default_answer has filled in its claims and envelope_check.
    if (s.keep_records) s.records.push_back(std::move(record));
  }
  // The scripted answer is built outside the lock because it may wait on timers.
  if (!scripted) co_return response;
  co_return co_await scripted_response(s, request, std::move(*scripted));
}

}  // namespace

// ---- FakeHostedService ----------------------------------------------------------

FakeHostedService::FakeHostedService() : FakeHostedService(Options()) {}

// The key exists before the server starts, so the very first request already finds an envelope
// key.
FakeHostedService::FakeHostedService(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->new_key();
  // One thread: every request is served in turn on it, and waits (delays,
  // held answers) are timers, so they never block another request.
  server_ = std::make_unique<TestServer>(
      [state = state_.get()](http::Request& request) { return serve(*state, request); },
      http::ServerOptions{}, 1);
  // The port is written to State under the lock, since requests may already be arriving.
  port_ = server_->port();
  std::lock_guard lock(state_->mutex);
  state_->port = port_;
}

// stopping is set before the server is destroyed, so answers waiting in hold or in a stalled body
// end and do not keep the shutdown waiting.
FakeHostedService::~FakeHostedService() {
  state_->stopping = true;
  server_.reset();
}

// The fake's loopback origin; wrong_audience sessions carry this in place of SERVICE_BASE_URL.
std::string FakeHostedService::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Adds a live token with no sessions yet, so provider claims for it fail until a session is
// answered. Adding a token that already exists adds a second entry.
void FakeHostedService::add_account(std::string_view token, std::string tenant_id,
                                    std::string connection_id) {
  std::lock_guard lock(state_->mutex);
  state_->accounts.push_back({{SecretString(token), false, std::nullopt, {}},
                              std::move(tenant_id),
                              std::move(connection_id)});
}

void FakeHostedService::add_community_session(std::string_view token,
                                              community::Selection offering) {
  std::lock_guard lock(state_->mutex);
  state_->communities.push_back(
      {{SecretString(token), false, std::nullopt, {}}, std::move(offering)});
}

// Marks every entry with this token as revoked, in both lists and including entries already
// revoked; returns true when any entry matched.
bool FakeHostedService::revoke(std::string_view token) {
  std::lock_guard lock(state_->mutex);
  bool found = false;
  auto revoke_in = [&](auto& holders) {
    for (auto& h : holders) {
      if (h.token.equals(token)) found = h.revoked = true;
    }
  };
  revoke_in(state_->accounts);
  revoke_in(state_->communities);
  return found;
}

// Replaces any document already stored under the key.
void FakeHostedService::set_profile(ProfileKey key, std::string document_json) {
  std::lock_guard lock(state_->mutex);
  state_->profiles[std::move(key)] = std::move(document_json);
}

// Later sessions and default answers use this time until use_wall_clock or reset.
void FakeHostedService::set_server_time(std::int64_t seconds) {
  std::lock_guard lock(state_->mutex);
  state_->fixed_time = seconds;
}

void FakeHostedService::use_wall_clock() {
  std::lock_guard lock(state_->mutex);
  state_->fixed_time.reset();
}

std::int64_t FakeHostedService::server_time() const {
  std::lock_guard lock(state_->mutex);
  return state_->now();
}

EnvelopeKey FakeHostedService::envelope_key() const {
  std::lock_guard lock(state_->mutex);
  return state_->envelope_key;
}

std::string FakeHostedService::public_key_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->key.public_key;
}

// Wraps the text as the only envelope header so that open_envelope applies the same checks; any
// refusal gives nullopt, and its reason is dropped.
std::optional<SecretString> FakeHostedService::claims_of(std::string_view envelope) const {
  http::Headers headers;
  headers.add(ENVELOPE_HEADER, envelope);
  std::lock_guard lock(state_->mutex);
  Opened opened = open_envelope(*state_, headers);
  if (!opened.reason.empty()) return std::nullopt;
  return std::move(opened.claims);
}

// From now on, envelopes sealed to the old kid are refused, even for sessions issued before;
// sessions issued afterwards announce the new key.
EnvelopeKey FakeHostedService::rotate_key() {
  std::lock_guard lock(state_->mutex);
  state_->new_key();
  return state_->envelope_key;
}

// Queued behind earlier answers for the same endpoint; each answer is taken by one request.
void FakeHostedService::script(HostedEndpoint endpoint, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[static_cast<std::size_t>(endpoint)].push_back(std::move(answer));
}

namespace {

// Renders a session for the first holder with this token, revoked or not, at the current time, and
// sets issues_session_at so that serving it counts as issued. A token that is not registered
// throws logic_error.
template <class Holder>
ScriptedAnswer session_answer_for(const FakeHostedService::State& s,
                                  const std::vector<Holder>& holders, std::string_view token,
                                  SessionVariant variant) {
  for (const Holder& h : holders) {
    if (!h.token.equals(token)) continue;
    const std::int64_t now = s.now();
    ScriptedAnswer answer = ScriptedAnswer::json(200, session_body(s, h, now, variant));
    answer.issues_session_at = now;
    return answer;
  }
  throw std::logic_error("a session answer for a token that is not registered");
}

}  // namespace

ScriptedAnswer FakeHostedService::session_answer(std::string_view token,
                                                 SessionVariant variant) const {
  std::lock_guard lock(state_->mutex);
  return session_answer_for(*state_, state_->accounts, token, variant);
}

ScriptedAnswer FakeHostedService::community_session_answer(std::string_view token,
                                                           SessionVariant variant) const {
  std::lock_guard lock(state_->mutex);
  return session_answer_for(*state_, state_->communities, token, variant);
}

// Copies of all records; each copy clones its claims.
std::vector<HostedRequest> FakeHostedService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// Only the records classified as this endpoint, in the order they arrived.
std::vector<HostedRequest> FakeHostedService::requests(HostedEndpoint endpoint) const {
  std::lock_guard lock(state_->mutex);
  std::vector<HostedRequest> out;
  for (const auto& r : state_->records) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

// With false, later requests are not appended; records already kept stay.
void FakeHostedService::keep_records(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keep_records = keep;
}

// Clears the fixed time, tokens, profiles, scripts, nonces and records; the key, the port, the
// options and the keep_records setting are kept.
void FakeHostedService::reset() {
  std::lock_guard lock(state_->mutex);
  state_->fixed_time.reset();
  state_->accounts.clear();
  state_->communities.clear();
  state_->profiles.clear();
  for (auto& queue : state_->scripts) queue.clear();
  state_->nonces.clear();
  state_->records.clear();
}

}  // namespace vlq::test
