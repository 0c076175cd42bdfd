#!/bin/sh
# The local gateway benchmark. Measures, side by side in one run on
# loopback, the same fast upstream (bench_fake_upstream) reached directly,
# through nginx as a reverse proxy and through the connector's /local/
# gateway:
#
#   - a small chat-completion POST at concurrency 1 and 32 (wrk),
#   - a 1 MiB POST at concurrency 1 (wrk),
#   - a GET of the model listing at concurrency 1 (wrk),
#   - an SSE answer of 200 events 5 ms apart: time to the first byte and the
#     spacing of the events on arrival (sse_probe.py), one stream at a time
#     and 32 at once,
#   - the connector's resident memory with 32 open streams.
#
# Beside it, the provider gateway (/providers/nvidia/) against the fake
# hosted service (vlq_fake_hosted) on loopback, with an account credential
# and an NVIDIA key saved through the setup API: the small POST at 1 and 32
# connections, through the connector and straight to the fake with the
# same account bearer and a sealed envelope the connector made. One vault
# read is timed as half the difference between the status route with the
# account credential and the NVIDIA key saved (two vault reads) and with
# neither (none).
#
# It installs what is missing (the build's packages, nginx, wrk), builds the
# connector, the fake upstream and the fake hosted service in
# build-release/, and starts everything on free
# loopback ports in a temporary directory: the connector in a throwaway
# Secret Service session (scripts/test-session.sh) with a fresh data
# directory, nginx with its own prefix and configuration. Everything it
# started is stopped at the end, also on Ctrl-C, and its files removed.
#
# Settings (environment): BENCH_SECONDS per wrk run (5), BENCH_ROUNDS of
# every wrk case, interleaved over the roads, medians reported (3),
# BENCH_SSE_ROUNDS single-stream rounds per road (5), BENCH_WRK_THREADS for
# the concurrent case (2), BENCH_UPSTREAM_THREADS (4), BENCH_NGINX_WORKERS
# ("auto"), BENCH_STATUS_CALLS timed status calls for the vault read (300),
# BENCH_NICE: a niceness for everything the measurement starts (e.g. -10,
# as root) to shield it from other work on a shared machine. BENCH_PERF: a
# file name; when set, a CPU profile of the connector (perf record -g, every
# thread) during one more small POST run at 32 connections is written there,
# and the top of its flat profile is printed (needs perf, Debian's
# linux-perf). BENCH_HOLD: a file name; when set, nothing is measured: once
# everything is up, the roads' addresses, the client's authorization and
# the processes are written there as shell assignments, and everything stays
# up until Ctrl-C (or a TERM), for measuring by hand. BENCH_CONNECTOR_BIN: a
# vlq-connector binary to measure instead of the one built here (its file
# name must stay vlq-connector).
# Not part of the test suite; run it by hand, on a quiet machine if you can.
set -eu
cd "$(dirname "$0")/../.."
root=$(pwd)
here="$root/bench/local_gateway"

seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
sse_rounds=${BENCH_SSE_ROUNDS:-5}
wrk_threads=${BENCH_WRK_THREADS:-2}
upstream_threads=${BENCH_UPSTREAM_THREADS:-4}
nginx_workers=${BENCH_NGINX_WORKERS:-auto}
status_calls=${BENCH_STATUS_CALLS:-300}
events=200
interval_ms=5
model=bench-model

# --- what the benchmark needs ------------------------------------------------

./scripts/install-deps.sh
missing=""
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing="$missing nginx"
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  $sudo apt-get install -y -q --no-install-recommends $missing
  # Where the init system lets the package start its own service, that
  # service was started by this install: stop it again. Ours runs apart.
  case "$missing" in
    *nginx*) if command -v service >/dev/null 2>&1; then $sudo service nginx stop >/dev/null 2>&1 || true; fi ;;
  esac
fi
nginx_bin=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)

# The program as users build it.
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vlq-connector bench_fake_upstream vlq_fake_hosted
connector_bin="${BENCH_CONNECTOR_BIN:-$root/build-release/src/vlq-connector}"
upstream_bin="$root/build-release/bench/bench_fake_upstream"
hosted_bin="$root/build-release/tests/vlq_fake_hosted"

load_start=$(cut -d' ' -f1 /proc/loadavg)
if [ -n "${BENCH_NICE:-}" ]; then
  renice -n "$BENCH_NICE" -p $$ >/dev/null || { echo "cannot set niceness $BENCH_NICE" >&2; exit 1; }
fi

# --- processes and their end -------------------------------------------------

# The setup link and the client secret pass through files here: ours only.
umask 077
tmp=$(mktemp -d)
# nginx workers may run as an unprivileged user; they must reach its prefix.
chmod 711 "$tmp"
results="$tmp/results"
mkdir -p "$results"

upstream_pid=""
hosted_pid=""
nginx_pid=""
session_pid=""
session_group=""
connector_pid=""

# True while the process exists and is not a zombie.
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  i=0
  while alive "$1" && [ "$i" -lt "$2" ]; do
    sleep 0.1
    i=$((i + 1))
  done
  ! alive "$1"
}

# Stops a child of this script: signal $2, then SIGKILL after 10 s; reaps it.
stop_child() {
  [ -n "$1" ] || return 0
  kill -"$2" "$1" 2>/dev/null || true
  wait_gone "$1" 100 || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

hold_sleep=""
hold_file=""

cleanup() {
  status=$?
  trap - EXIT INT TERM
  [ -z "$hold_sleep" ] || kill "$hold_sleep" 2>/dev/null || true
  # The held roads' file names the client secret of a connector that ends
  # here: it goes with it.
  [ -z "$hold_file" ] || rm -f "$hold_file"
  # The connector stops gracefully on SIGINT; its D-Bus session then ends.
  if [ -n "$connector_pid" ] && alive "$connector_pid"; then
    kill -INT "$connector_pid" 2>/dev/null || true
    wait_gone "$connector_pid" 100 || kill -KILL "$connector_pid" 2>/dev/null || true
  fi
  if [ -n "$session_pid" ]; then
    wait_gone "$session_pid" 50 || kill -TERM "$session_pid" 2>/dev/null || true
    wait "$session_pid" 2>/dev/null || true
  fi
  # The keyring daemon of the session detaches and outlives the bus; it is
  # in the session's own process group, which holds nothing else of ours.
  if [ -n "$session_group" ]; then
    kill -TERM -- "-$session_group" 2>/dev/null || true
    i=0
    while kill -0 -- "-$session_group" 2>/dev/null && [ "$i" -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    kill -KILL -- "-$session_group" 2>/dev/null || true
  fi
  stop_child "$nginx_pid" QUIT
  stop_child "$upstream_pid" TERM
  stop_child "$hosted_pid" TERM
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "local gateway benchmark: $*" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until a TCP port on 127.0.0.1 accepts connections.
wait_port() {
  python3 - "$1" <<'EOF' || fail "nothing listens on port $1"
import socket, sys, time
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
EOF
}

# POSTs $3 to the setup API path $2 of the connector on port $1; prints the
# answer body, fails unless the status is 200. Secrets (the setup token and
# bodies that hold credentials) go through the environment, never the
# command line (which every user can see).
setup_api() {
  BENCH_UI_TOKEN="$token" BENCH_POST_BODY="$3" python3 - "$1" "$2" <<'EOF'
import os, sys, urllib.request
port, path = sys.argv[1:3]
token = os.environ["BENCH_UI_TOKEN"]
request = urllib.request.Request(
    f"http://127.0.0.1:{port}{path}", data=os.environ["BENCH_POST_BODY"].encode(), method="POST",
    headers={"x-vlq-ui-token": token, "Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=30) as answer:
    sys.stdout.write(answer.read().decode())
EOF
}

# A control call of the fake hosted service: POSTs $2 to its path $1 (or
# GETs it when $2 is empty) and prints the answer body.
fake_call() {
  BENCH_POST_BODY="$2" python3 - "$hosted_port" "$1" <<'EOF'
import os, sys, urllib.request
port, path = sys.argv[1:3]
body = os.environ["BENCH_POST_BODY"]
request = urllib.request.Request(
    f"http://127.0.0.1:{port}{path}", data=body.encode() if body else None,
    method="POST" if body else "GET", headers={"Content-Type": "application/json"})
with urllib.request.urlopen(request, timeout=30) as answer:
    sys.stdout.write(answer.read().decode())
EOF
}

# The median time in microseconds of $2 GET /api/status calls on one
# keep-alive connection to the connector on port $1.
status_median_us() {
  BENCH_UI_TOKEN="$token" python3 - "$1" "$2" <<'EOF'
import http.client, os, statistics, sys, time
port, calls = int(sys.argv[1]), int(sys.argv[2])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
headers = {"x-vlq-ui-token": os.environ["BENCH_UI_TOKEN"]}
times = []
for i in range(calls + 20):  # the first 20 warm up
    start = time.perf_counter_ns()
    connection.request("GET", "/api/status", headers=headers)
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"the status route answered {answer.status}")
    if i >= 20:
        times.append(time.perf_counter_ns() - start)
print(f"{statistics.median(times) / 1000:.1f}")
EOF
}

# wait_line PID PATTERN OUT ERR WHAT STEPS: waits until OUT has a line
# matching PATTERN, failing when process PID ends first (showing ERR) or
# after STEPS steps of 50 ms.
wait_line() {
  i=0
  while ! grep -q "$2" "$3" 2>/dev/null; do
    alive "$1" || fail "$5 did not start: $(cat "$4")"
    [ "$i" -lt "$6" ] || fail "$5 did not start in time"
    sleep 0.05
    i=$((i + 1))
  done
}

vm_kib() {
  awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"
}

# --- the fake upstream -------------------------------------------------------

"$upstream_bin" --port 0 --threads "$upstream_threads" --events "$events" --interval-ms "$interval_ms" \
  >"$tmp/upstream.out" 2>&1 &
upstream_pid=$!
wait_line "$upstream_pid" '^port ' "$tmp/upstream.out" "$tmp/upstream.out" "the fake upstream" 200
upstream_port=$(awk '/^port /{ print $2 }' "$tmp/upstream.out")

# --- the fake hosted service -------------------------------------------------

"$hosted_bin" >"$tmp/hosted.out" 2>&1 &
hosted_pid=$!
wait_line "$hosted_pid" '^port ' "$tmp/hosted.out" "$tmp/hosted.out" "the fake hosted service" 200
hosted_port=$(awk '/^port /{ print $2 }' "$tmp/hosted.out")
# Credentials made for this run; they pass through the environment only.
account_token=vq_$(python3 -c 'import secrets; print(secrets.token_hex(24))')
nvidia_key=nvapi-$(python3 -c 'import secrets; print(secrets.token_hex(24))')
fake_call /_fake/accounts '{"token":"'"$account_token"'","tenant_id":"bench-tenant","connection_id":"bench-connection"}' \
  >/dev/null || fail "the fake hosted service refused the account"
# Every session the fake answers then carries the same time, so the
# envelope the connector keeps sealed stays inside the fake's window of
# accepted issue times however long the run lasts.
fake_call /_fake/server-time '{"server_time":'"$(date +%s)"'}' >/dev/null ||
  fail "the fake hosted service refused its clock"

# --- the connector -----------------------------------------------------------

connector_port=$(free_port)
setsid ./scripts/test-session.sh "$connector_bin" --data-dir "$tmp/connector-data" --port "$connector_port" \
  --no-open --print-setup-link --test-gateway-loopback "http://127.0.0.1:$hosted_port" \
  >"$tmp/connector.out" 2>"$tmp/connector.err" &
session_pid=$!
# setsid made the session's first process the leader of a new group.
session_group=$session_pid
wait_line "$session_pid" '^http://127\.0\.0\.1:' "$tmp/connector.out" "$tmp/connector.err" "the connector" 400
[ "$(sed 's/^.*) //' "/proc/$session_pid/stat" | cut -d' ' -f3)" = "$session_pid" ] ||
  fail "the connector's session did not get a process group of its own"
link=$(grep -m1 '^http://127\.0\.0\.1:' "$tmp/connector.out")
token=${link#*#}
for pid in $(ps -e -o pid=,pgid=,comm= | awk -v g="$session_group" '$2 == g && $3 == "vlq-connector" { print $1 }'); do
  connector_pid=$pid
done
[ -n "$connector_pid" ] || fail "cannot find the connector's process"

route='{"selection":{"base_url":"http://127.0.0.1:'"$upstream_port"'/v1","model":{"id":"'"$model"'"},"client":"hermes"},"api_key":null}'
setup_api "$connector_port" /api/local "$route" >/dev/null || fail "saving the local route failed"
secret=$(setup_api "$connector_port" /api/local/export "" | python3 -c '
import json, re, sys
match = re.search(r"\"api_key\":\s*\"([0-9a-f]{64})\"", json.load(sys.stdin)["content"])
print(match.group(1) if match else "")')
[ -n "$secret" ] || fail "the exported client file has no local client secret"
authorization="Bearer $secret"

# One vault read: the status route reads the vault once per saved
# credential, and nothing of the hosted road is saved yet.
status_empty_us=$(status_median_us "$connector_port" "$status_calls") || fail "timing the status route failed"
setup_api "$connector_port" /api/account '{"secret":"'"$account_token"'","accepted_gateway_processing":true,"processing_consent_revision":"2026-10-26-transient-v1"}' \
  >/dev/null || fail "saving the account credential failed"
setup_api "$connector_port" /api/provider-key '{"provider":"nvidia","secret":"'"$nvidia_key"'"}' \
  >/dev/null || fail "saving the NVIDIA key failed"
status_saved_us=$(status_median_us "$connector_port" "$status_calls") || fail "timing the status route failed"

# --- nginx -------------------------------------------------------------------

nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs" "$tmp/nginx/temp"
chmod -R 755 "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events {
  worker_connections 4096;
}
http {
  access_log off;
  client_body_temp_path $tmp/nginx/temp/body;
  proxy_temp_path $tmp/nginx/temp/proxy;
  fastcgi_temp_path $tmp/nginx/temp/fastcgi;
  uwsgi_temp_path $tmp/nginx/temp/uwsgi;
  scgi_temp_path $tmp/nginx/temp/scgi;
  # Request bodies are held in memory as the connector holds them (it reads
  # the whole body to check the model); up to 8 MiB, its limit.
  client_max_body_size 8m;
  client_body_buffer_size 8m;
  keepalive_requests 1000000;
  upstream model_server {
    server 127.0.0.1:$upstream_port;
    keepalive 64;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://model_server;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
EOF
"$nginx_bin" -p "$tmp/nginx/" -e "$tmp/nginx/logs/error.log" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
  >"$tmp/nginx/logs/stdout.log" 2>&1 &
nginx_pid=$!
wait_port "$nginx_port"

# --- the three roads ---------------------------------------------------------

direct_url="http://127.0.0.1:$upstream_port/v1/chat/completions"
nginx_url="http://127.0.0.1:$nginx_port/v1/chat/completions"
connector_url="http://127.0.0.1:$connector_port/local/v1/chat/completions"
# The hosted road: the fake hosted service's forwarding path straight, and
# the connector's provider gateway in front of it.
hosted_url="http://127.0.0.1:$hosted_port/connect/nvidia/v1/chat/completions"
provider_url="http://127.0.0.1:$connector_port/providers/nvidia/v1/chat/completions"

printf '{"model":"%s","messages":[{"role":"user","content":"Say ok."}],"max_tokens":1}' "$model" \
  >"$tmp/small.json"
python3 - "$tmp/large.json" "$model" <<'EOF'
import json, sys
path, model = sys.argv[1:3]
head = json.dumps({"model": model, "messages": [{"role": "user", "content": ""}]})[:-4]
filler = "x" * (1024 * 1024 - len(head) - 4)
with open(path, "w") as f:
    f.write(head + filler + '"}]}')
EOF
[ "$(wc -c <"$tmp/large.json")" -eq 1048576 ] || fail "the 1 MiB body is not 1 MiB"

# Every road answers the small POST with 200 before anything is measured.
for url in "$direct_url" "$nginx_url" "$connector_url" "$provider_url"; do
  BENCH_AUTHORIZATION="$authorization" python3 - "$url" "$tmp/small.json" <<'EOF' || fail "$url does not answer 200"
import os, sys, urllib.request
url, body = sys.argv[1:3]
request = urllib.request.Request(url, data=open(body, "rb").read(), method="POST",
                                 headers={"Content-Type": "application/json",
                                          "Authorization": os.environ["BENCH_AUTHORIZATION"]})
with urllib.request.urlopen(request, timeout=10) as answer:
    sys.exit(0 if answer.status == 200 else 1)
EOF
done

# The request through the provider gateway reached the fake with the
# account bearer and an envelope that opened and held the expected claims;
# the straight road sends the same two headers. The fake then stops
# recording, so that its records do not pile up under load.
fake_call /_fake/requests "" >"$tmp/hosted-requests.json" || fail "reading the fake's records failed"
hosted_headers=$(python3 - "$tmp/hosted-requests.json" <<'EOF'
import json, sys
forwarded = [r for r in json.load(open(sys.argv[1])) if r["endpoint"] == "provider"]
if len(forwarded) != 1 or forwarded[0]["envelope_check"] != "ok":
    sys.exit(f"the forwarded request did not pass the fake's checks: "
             f"{[r['envelope_check'] for r in forwarded]}")
headers = dict(forwarded[0]["headers"])
print(headers["authorization"])
print(headers["x-vlq-provider-envelope"])
EOF
) || fail "the provider gateway's request was not what the fake expects"
rm -f "$tmp/hosted-requests.json"
hosted_authorization=$(echo "$hosted_headers" | sed -n 1p)
hosted_envelope=$(echo "$hosted_headers" | sed -n 2p)
fake_call /_fake/recording '{"keep":false}' >/dev/null || fail "the fake kept recording"

rss_idle=$(vm_kib "$connector_pid" VmRSS)

url_of() {
  case "$1" in
    direct) echo "$direct_url" ;;
    nginx) echo "$nginx_url" ;;
    connector) echo "$connector_url" ;;
    hosted) echo "$hosted_url" ;;
    provider) echo "$provider_url" ;;
  esac
}

# The model listing of a local road (a GET without a body).
models_url_of() {
  case "$1" in
    direct) echo "http://127.0.0.1:$upstream_port/v1/models" ;;
    nginx) echo "http://127.0.0.1:$nginx_port/v1/models" ;;
    connector) echo "http://127.0.0.1:$connector_port/local/v1/models" ;;
  esac
}

# run_wrk CASE ROAD THREADS CONNECTIONS BODY SECONDS OUT; an empty BODY
# GETs the road's model listing instead.
run_wrk() {
  road_authorization=$authorization
  road_envelope=""
  if [ "$2" = hosted ]; then
    road_authorization=$hosted_authorization
    road_envelope=$hosted_envelope
  fi
  road_method=POST
  road_url=$(url_of "$2")
  if [ -z "$5" ]; then
    road_method=GET
    road_url=$(models_url_of "$2")
  fi
  BENCH_METHOD="$road_method" BENCH_BODY_FILE="$5" BENCH_AUTHORIZATION="$road_authorization" \
    BENCH_ENVELOPE="$road_envelope" wrk -t"$3" -c"$4" -d"$6"s -s "$here/post.lua" "$road_url" >"$7" 2>&1 ||
    fail "wrk failed for $1 through $2: $(cat "$7")"
}

if [ -n "${BENCH_HOLD:-}" ]; then
  # Measuring by hand: what a road needs goes to the file named, made anew
  # readable by this user only (the umask above), and everything stays up
  # until Ctrl-C or a TERM; the file is removed at the end.
  rm -f "$BENCH_HOLD"
  hold_file=$BENCH_HOLD
  {
    echo "direct_url='$direct_url'"
    echo "nginx_url='$nginx_url'"
    echo "connector_url='$connector_url'"
    echo "connector_models_url='$(models_url_of connector)'"
    echo "nginx_models_url='$(models_url_of nginx)'"
    echo "direct_models_url='$(models_url_of direct)'"
    echo "authorization='$authorization'"
    echo "small_body='$tmp/small.json'"
    echo "large_body='$tmp/large.json'"
    echo "connector_pid=$connector_pid"
    echo "nginx_pid=$nginx_pid"
    echo "upstream_pid=$upstream_pid"
    echo "post_lua='$here/post.lua'"
  } >"$BENCH_HOLD"
  echo "Holding; the roads are in $BENCH_HOLD. Ctrl-C ends."
  # The shell runs a trap only once its foreground command has ended: a
  # long sleep there would hold back a TERM (or an INT sent to the script
  # alone) until it ended. A wait returns at once.
  sleep 2147483647 &
  hold_sleep=$!
  wait "$hold_sleep" || true
  exit 0
fi

echo "Warming up (connections, caches)..."
for road in direct nginx connector hosted provider; do
  run_wrk warm "$road" 1 1 "$tmp/small.json" 1 "$results/warm.txt"
  run_wrk warm "$road" "$wrk_threads" 32 "$tmp/small.json" 1 "$results/warm.txt"
done
for road in direct nginx connector; do
  run_wrk warm "$road" 1 1 "" 1 "$results/warm.txt"
done

round=1
while [ "$round" -le "$rounds" ]; do
  echo "Round $round of $rounds (${seconds}s per run)..."
  for road in direct nginx connector hosted provider; do
    run_wrk small_c1 "$road" 1 1 "$tmp/small.json" "$seconds" "$results/small_c1.$road.$round.txt"
  done
  for road in direct nginx connector hosted provider; do
    run_wrk small_c32 "$road" "$wrk_threads" 32 "$tmp/small.json" "$seconds" "$results/small_c32.$road.$round.txt"
  done
  for road in direct nginx connector; do
    run_wrk large_c1 "$road" 1 1 "$tmp/large.json" "$seconds" "$results/large_c1.$road.$round.txt"
  done
  for road in direct nginx connector; do
    run_wrk models_c1 "$road" 1 1 "" "$seconds" "$results/models_c1.$road.$round.txt"
  done
  round=$((round + 1))
done

if [ -n "${BENCH_PERF:-}" ]; then
  command -v perf >/dev/null 2>&1 || fail "BENCH_PERF needs perf (Debian's linux-perf)"
  echo "CPU profile of the connector at 32 connections..."
  perf record -q -g -o "$BENCH_PERF" -p "$connector_pid" -- sleep "$seconds" >"$tmp/perf.out" 2>&1 &
  perf_pid=$!
  run_wrk profile connector "$wrk_threads" 32 "$tmp/small.json" "$seconds" "$results/profile.txt"
  wait "$perf_pid" || fail "perf record failed: $(cat "$tmp/perf.out")"
  perf report -i "$BENCH_PERF" --no-children -g none --sort dso,symbol --percent-limit 0.7 --stdio 2>/dev/null |
    grep -v '^$' | grep -v '^#' | grep '%' | head -60 >"$results/profile-top.txt" || true
fi

port_of() {
  case "$1" in
    direct) echo "$upstream_port" ;;
    nginx) echo "$nginx_port" ;;
    connector) echo "$connector_port" ;;
  esac
}
path_of() {
  case "$1" in
    connector) echo /local/v1/chat/completions ;;
    *) echo /v1/chat/completions ;;
  esac
}
nginx_pids() {
  echo "$nginx_pid"
  ps -e -o pid=,ppid= | awk -v p="$nginx_pid" '$2 == p { print $1 }'
}

echo "SSE streams..."
stream_body='{"model":"'"$model"'","stream":true,"messages":[{"role":"user","content":"Count."}]}'
# The 32-stream case lasts longer, so that memory is read while all are open.
stream_body_32='{"model":"'"$model"'","stream":true,"messages":[{"role":"user","content":"Count."}],"bench_events":400}'
for road in direct nginx connector; do
  BENCH_AUTHORIZATION="$authorization" python3 "$here/sse_probe.py" --port "$(port_of "$road")" \
    --path "$(path_of "$road")" --header "Content-Type: application/json" \
    --header "Accept: text/event-stream" --body "$stream_body" --rounds "$sse_rounds" \
    >"$results/sse1.$road.json" || fail "the SSE probe failed through $road"
done
for road in direct nginx connector; do
  rss_args=""
  case "$road" in
    connector) rss_args="--rss-pid $connector_pid" ;;
    nginx) for p in $(nginx_pids); do rss_args="$rss_args --rss-pid $p"; done ;;
  esac
  # shellcheck disable=SC2086
  BENCH_AUTHORIZATION="$authorization" python3 "$here/sse_probe.py" --port "$(port_of "$road")" \
    --path "$(path_of "$road")" --header "Content-Type: application/json" \
    --header "Accept: text/event-stream" --body "$stream_body_32" --streams 32 $rss_args \
    >"$results/sse32.$road.json" || fail "the SSE probe failed through $road (32 streams)"
done

rss_after=$(vm_kib "$connector_pid" VmRSS)
rss_peak=$(vm_kib "$connector_pid" VmHWM)

if [ -n "${BENCH_PERF:-}" ]; then
  echo
  echo "CPU profile of the connector, small POST at 32 connections ($BENCH_PERF), self time:"
  cat "$results/profile-top.txt"
fi

python3 "$here/report.py" --results "$results" --rounds "$rounds" --seconds "$seconds" \
  --interval-ms "$interval_ms" --events "$events" --rss-idle-kib "$rss_idle" --rss-after-kib "$rss_after" \
  --rss-peak-kib "$rss_peak" --wrk-threads "$wrk_threads" --upstream-threads "$upstream_threads" \
  --nginx-workers "$nginx_workers" --status-empty-us "$status_empty_us" --status-saved-us "$status_saved_us" \
  --status-calls "$status_calls" --load-start "$load_start" --niceness "$(ps -o ni= -p $$ | tr -d ' ')" --connector-threads "$(awk '/^Threads:/ { print $2 }' "/proc/$connector_pid/status")"
