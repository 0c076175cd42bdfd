// Asks one https URL twice and tells how each went, one line each:
//   system store: trusted | refused
//     a plain libcurl handle with libcurl's defaults, which trust the
//     system's store
//   client: refused | answered <status> | failed <description>
//     the program's HTTP client
// The trust tests run it where the system's store has been changed.

#include "http/client/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

const char* system_store_verdict(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "no handle";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return code == CURLE_OK ? "trusted" : "refused";
}

vlq::Task<std::string> client_verdict(vlq::http::HttpClient& client, std::string url) {
  vlq::http::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.total_limit = std::chrono::seconds(20);
  auto sent = co_await client.send(std::move(request));
  if (sent) co_return "answered " + std::to_string(sent->status());
  if (sent.error().kind == vlq::http::ClientFailureKind::tls_failed) co_return "refused";
  co_return "failed " + sent.error().description;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tls_probe <https-url>\n", stderr);
    return 2;
  }
  const std::string url = argv[1];
  boost::asio::io_context io;
  auto client = vlq::http::HttpClient::create(io.get_executor());
  if (!client) {
    std::fputs("no client\n", stderr);
    return 1;
  }
  auto verdict = boost::asio::co_spawn(io, client_verdict(*client, url), boost::asio::use_future);
  while (verdict.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  std::printf("system store: %s\nclient: %s\n", system_store_verdict(url), verdict.get().c_str());
  return 0;
}
