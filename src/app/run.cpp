/*
 * Drives the process from its arguments to the end of serving. It parses the arguments, picks the
 * routing base, and builds one outgoing HTTP client per event loop. It then opens the settings
 * store in the data directory, and either forgets the credentials or builds the shared AppState.
 * In the second case it binds the loopback port, prints the banner or setup link, and serves until
 * Ctrl-C. Each failure returns as the Result's error before any later step runs.
 */
#include "app/run.hpp"

#include "app/command_line.hpp"
#include "app/routes.hpp"
#include "app/serve_until_ctrl_c.hpp"
#include "base/build_info.hpp"
#include "base/crypto.hpp"
#include "http/server/server.hpp"
#include "platform/browser.hpp"
#include "platform/data_dirs.hpp"
#include "platform/listener.hpp"
#include "store/forget.hpp"
#include "store/open_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vlq {

namespace {

void print(std::FILE* out, std::string_view text) {
  // Flushed at once so the text reaches a pipe or terminal before serving blocks.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

Result<boost::asio::ip::tcp::acceptor> bind_loopback(const boost::asio::any_io_executor& executor,
                                                     std::uint16_t port) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  ip::tcp::acceptor acceptor(executor);
  const ip::tcp::endpoint endpoint(ip::address_v4::loopback(), port);
  // Each step runs only if the earlier ones succeeded, and every failure, including
  // prepare_listener refusing the open socket, becomes the one kCannotBindMessage.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && !prepare_listener(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
    return Error::of(kCannotBindMessage);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::of(kCannotBindMessage);
  return acceptor;
}

}  // namespace

Task<Result<void>> run(Result<std::vector<ProgramArgument>> args, RunEnvironment env) {
  if (!args) co_return args.error();
  std::vector<std::optional<std::string_view>> views;
  for (const ProgramArgument& arg : *args) {
    // An argument that is not text stays an empty optional, which the parser refuses instead of
    // reading it as some other text.
    views.push_back(arg ? std::optional<std::string_view>(*arg) : std::nullopt);
  }
  auto parsed = parse_start_options(views);
  if (!parsed) co_return parsed.error();
  // --version prints and ends successfully before the test gateway, the store or the port are
  // looked at.
  if (std::holds_alternative<VersionRequested>(*parsed)) {
    print(env.out, version_line());
    co_return Result<void>();
  }
  const StartOptions options = std::get<StartOptions>(*parsed);

  std::string routing_base(SERVICE_BASE_URL);
  const bool test_gateway = options.test_gateway_loopback.has_value();
  if (test_gateway) {
    auto base = check_test_gateway(*options.test_gateway_loopback, options.data_dir.has_value());
    if (!base) co_return base.error();
    routing_base = std::move(*base);
  }
  auto routing =
      std::make_unique<RoutingClient>(std::move(routing_base), test_gateway, env.executor);
  // Without loops of its own, the one executor (which many threads may run)
  // has the one client, and the server puts each connection on a strand.
  const std::vector<boost::asio::any_io_executor> client_loops =
      env.loops.empty() ? std::vector<boost::asio::any_io_executor>{env.executor} : env.loops;
  // client_loops is never empty, so at least one client is added; with two loops in env.loops
  // there are two clients, one per loop.
  for (const boost::asio::any_io_executor& loop : client_loops) {
    auto client = http::HttpClient::create(loop);
    if (!client) co_return Error::of(kCannotInitializeClientMessage);
    routing->http_clients.add(loop, std::move(*client));
  }

  std::filesystem::path data_dir;
  if (options.data_dir) {
    data_dir = path_from_utf8(*options.data_dir);
  } else {
    auto dir = default_data_dir();
    if (!dir) co_return dir.error();
    data_dir = std::move(*dir);
  }
  auto store = open_store(data_dir, options.port, *env.vault, env.executor, *env.blocking_pool);
  if (!store) co_return store.error();
  const VaultAccess vault{env.vault, env.blocking_pool};

  if (options.forget_requested) {
    auto forgotten = co_await forget_credentials(**store, vault, env.out);
    co_return forgotten;
  }

  // The port served is read back from the store's settings snapshot, after open_store was given
  // options.port.
  const std::uint16_t port = snapshot_settings(**store)->port;
  auto secret = co_await resolve_local_client_secret(**store, vault);
  if (!secret) co_return secret.error();
  // 32 random bytes, base64url-encoded, form the setup token of this run; if the random source
  // fails, the run ends.
  auto token_bytes = random_bytes(32);
  if (!token_bytes) co_return token_bytes.error();

  auto state = std::make_shared<AppState>();
  state->port = port;
  state->ui_token = base64url_encode_secret(token_bytes->view());
  state->local_client_secret = std::move(*secret);
  state->store = std::move(*store);
  state->routing = std::move(routing);
  state->vault = env.vault;
  state->blocking_pool = env.blocking_pool;

  // Bound only after the state is complete and before anything is printed, so a taken port fails
  // without announcing a link.
  auto acceptor = bind_loopback(env.executor, port);
  if (!acceptor) co_return acceptor.error();

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  if (test_gateway) print(env.out, TEST_GATEWAY_NOTICE);
  SecretString link(origin);
  link.append("/#");
  link.append(state->ui_token.view());
  if (options.print_setup_link) {
    SecretString line = link.clone();
    line.push_back('\n');
    print(env.out, line.view());
  } else {
    print(env.out, "Velquist Connector " + std::string(CONNECTOR_VERSION) + " running at " +
                       origin + ". Keep this process running while your clients work.\n");
  }
  // A browser that cannot be opened ends the run with advice, after the banner was already
  // printed.
  if (options.open_browser && !open_in_browser(link.view()))
    co_return Error::of(kCannotOpenBrowserMessage);

  http::Server server(std::move(*acceptor),
                      serve_router(std::make_shared<const Router>(build_router(state))), {},
                      env.loops);
  // An exception from serving becomes kServerFailedMessage, while a Ctrl-C shutdown returns
  // normally and yields success.
  try {
    co_await serve_until_ctrl_c(server);
  } catch (const std::exception&) {
    co_return Error::of(kServerFailedMessage);
  }
  co_return Result<void>();
}

}  // namespace vlq
