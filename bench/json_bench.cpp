// parse_json_value on realistic chat-completion bodies of 1 MiB and 8 MiB:
// long message texts and nested tool schemas. Reports throughput and the
// heap held by the parsed value relative to the input size
// ("value_bytes_per_input_byte"; the goal is at most 3). And the local
// gateway's model check (scan_json_member) on the same bodies; the goal is
// at least 2 GB/s.

#include "records/json_read.hpp"
#include "records/json_value.hpp"
#include "records/json_write.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

// --- heap accounting: live heap bytes as the allocator sizes them ---------

namespace {
// Running total of the usable sizes of every live block allocated through the operators below; it
// is atomic because benchmark and library threads may allocate at the same time.
std::atomic<long long> g_live_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  // A zero-byte request is raised to 1 so that each call still gets its own non-null block.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // The allocator's usable size is counted rather than n, so the figure shows what the heap really
  // holds; delete subtracts the same function's result, so each block adds and removes an equal
  // amount.
  g_live_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

// Sized delete forwards to the unsized one so that the count drops by the usable size and not by
// the requested size.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

// Appends random words, each followed by a space, until at least `bytes` are written, so the
// result can overshoot by one word and a space; the word list includes multi-byte UTF-8, quotes,
// backslashes, a newline and a tab, which the writer has to escape.
std::string lorem(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {
      "the",     "function",   "returns",        "a",           "value",    "when",
      "called",  "with",       "pointer",        "buffer",      "request",  "error",
      "handler", "stream",     "connector",      "résumé",      "naïve",    "→",
      "`code`",  "\"quoted\"", "path\\to\\file", "line\nbreak", "tab\there"};
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  while (out.size() < bytes) {
    out += words[pick(rng)];
    out += ' ';
  }
  return out;
}

vlq::JsonValue tool_schema(std::mt19937& rng, int index) {
  using vlq::JsonValue;
  JsonValue props;
  for (int p = 0; p < 6; ++p) {
    JsonValue prop;
    // p % 3 picks the kind: with p from 0 to 5, p 0 and 3 are strings, p 1 and 4 are integers with
    // bounds, and p 2 and 5 are objects with nested properties.
    prop.set("type", JsonValue::string(p % 3 == 0 ? "string" : p % 3 == 1 ? "integer" : "object"));
    prop.set("description", JsonValue::string(lorem(rng, 60)));
    if (p % 3 == 2) {
      JsonValue inner;
      JsonValue path_type;
      path_type.set("type", JsonValue::string("string"));
      JsonValue depth_type;
      depth_type.set("type", JsonValue::string("integer"));
      inner.set("path", std::move(path_type));
      inner.set("depth", std::move(depth_type));
      prop.set("properties", std::move(inner));
      JsonValue required;
      required.push_back(JsonValue::string("path"));
      prop.set("required", std::move(required));
    }
    if (p % 3 == 1) {
      prop.set("minimum", JsonValue::non_negative(0));
      prop.set("maximum", JsonValue::non_negative(1000));
    }
    props.set("param_" + std::to_string(p), std::move(prop));
  }
  JsonValue params;
  params.set("type", JsonValue::string("object"));
  params.set("properties", std::move(props));
  params.set("additionalProperties", JsonValue::boolean(false));
  JsonValue fn;
  fn.set("name", JsonValue::string("tool_" + std::to_string(index)));
  fn.set("description", JsonValue::string(lorem(rng, 200)));
  fn.set("parameters", std::move(params));
  JsonValue tool;
  tool.set("type", JsonValue::string("function"));
  tool.set("function", std::move(fn));
  return tool;
}

// A chat-completion body of about `target` bytes.
std::string chat_body(std::size_t target) {
  using vlq::JsonValue;
  // The fixed seed makes every call with the same target produce the same body, so runs can be
  // compared.
  std::mt19937 rng(42);
  JsonValue body;
  body.set("model", JsonValue::string("qwen3-coder-30b"));
  body.set("stream", JsonValue::boolean(true));
  body.set("temperature", JsonValue::floating(0.2));
  body.set("max_tokens", JsonValue::non_negative(8192));
  JsonValue tools;
  for (int i = 0; i < 40; ++i) tools.push_back(tool_schema(rng, i));
  body.set("tools", std::move(tools));
  std::string tools_text = vlq::write_json_compact(body);
  JsonValue messages;
  // The estimate starts from the body holding only its tools; each message adds its content length
  // plus 40 for its keys and punctuation; escapes are not counted, so the final text can exceed
  // the target.
  std::size_t approx = tools_text.size();
  int turn = 0;
  while (approx < target) {
    JsonValue m;
    m.set("role", JsonValue::string(turn == 0 ? "system" : turn % 2 ? "user" : "assistant"));
    // The content length falls between 2000 and 31999 bytes.
    std::size_t len = 2000 + (rng() % 30000);
    m.set("content", JsonValue::string(lorem(rng, len)));
    approx += len + 40;
    messages.push_back(std::move(m));
    ++turn;
  }
  body.set("messages", std::move(messages));
  return vlq::write_json_compact(body);
}

void BM_ParseChatBody(benchmark::State& state) {
  // The argument is in MiB: 8 << 20 gives 8388608 bytes.
  const std::string text = chat_body(static_cast<std::size_t>(state.range(0)) << 20);
  long long value_bytes = 0;
  for (auto _ : state) {
    // The delta is taken while v is still alive, so it counts only what the parsed value keeps; v
    // is freed at the end of each iteration, so every iteration starts from the same baseline, and
    // the last one is reported.
    const long long before = g_live_bytes.load();
    auto v = vlq::parse_json_value(text);
    value_bytes = g_live_bytes.load() - before;
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["value_bytes_per_input_byte"] =
      static_cast<double>(value_bytes) / static_cast<double>(text.size());
}

BENCHMARK(BM_ParseChatBody)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// The local gateway's model check: the whole body checked by the strict
// reading rules and only the top-level "model" built.
void BM_ScanModel(benchmark::State& state) {
  const std::string text = chat_body(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto found = vlq::scan_json_member(text, "model");
    // Fails when the member is absent, has no value, or its value is not a string.
    if (!found || !found->value || !found->value->is_string()) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_ScanModel)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
