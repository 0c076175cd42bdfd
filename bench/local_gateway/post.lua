-- wrk script of the local gateway benchmark: POSTs the JSON body of the
-- file BENCH_BODY_FILE (or, with BENCH_METHOD=GET and no body file, sends a
-- GET), with "Authorization: BENCH_AUTHORIZATION" and
-- "x-vlq-provider-envelope: BENCH_ENVELOPE" when those are set, and prints
-- one RESULT line that run.sh reads (times in microseconds).

wrk.method = os.getenv("BENCH_METHOD") or "POST"
local body_file = os.getenv("BENCH_BODY_FILE")
if body_file and body_file ~= "" then
  local file = assert(io.open(body_file, "rb"))
  wrk.body = file:read("*a")
  file:close()
  wrk.headers["Content-Type"] = "application/json"
end
local authorization = os.getenv("BENCH_AUTHORIZATION")
if authorization and authorization ~= "" then
  wrk.headers["Authorization"] = authorization
end
local envelope = os.getenv("BENCH_ENVELOPE")
if envelope and envelope ~= "" then
  wrk.headers["x-vlq-provider-envelope"] = envelope
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p90_us=%d p99_us=%d mean_us=%.1f max_us=%d " ..
    "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d status_errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency.mean, latency.max, e.connect, e.read, e.write, e.timeout, e.status))
end
