#!/usr/bin/env python3
"""Opens streamed (SSE) chat completions and times what arrives.

Part of the local gateway benchmark (run.sh). Standard library only. Each
stream is one HTTP/1.1 POST on its own connection; all streams of a round
are opened together and served from one selector loop, so that arrival
times are taken right after the bytes leave the kernel. For every stream it
records the time to the first byte of the answer, the arrival time of every
event (an SSE event ends with a blank line) and, for events that carry
"bench_sent_ns" (the fake upstream's send time on CLOCK_MONOTONIC, the same
clock as time.monotonic_ns here), the delivery time.

With --rss-pid (repeatable), once every stream of the first round has
received its first event and --rss-delay-ms has passed, VmRSS of those
processes is read from /proc and added up.

The environment variable BENCH_AUTHORIZATION, when set, is sent as the
Authorization header (secrets stay off the command line).

Prints one JSON object on stdout.
"""

import argparse
import json
import os
import re
import selectors
import socket
import sys
import time

SENT_RE = re.compile(rb'"bench_sent_ns":(\d+)')


class Stream:
    def __init__(self, host, port, request):
        self.sock = socket.create_connection((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.request = request
        self.sent = 0
        self.start_ns = 0
        self.first_byte_ns = None
        self.status = None
        self.head = b""
        self.head_done = False
        self.chunked = False
        self.remaining = None  # content-length left, when framed by length
        self.raw = b""  # undecoded body bytes (chunked framing)
        self.chunk_left = 0  # data bytes left in the current chunk
        self.events_buf = b""
        self.arrivals = []  # ns of each event's arrival
        self.delivery = []  # ns from the upstream's send to arrival
        self.done = False
        self.error = None

    def fileno(self):
        return self.sock.fileno()

    def on_bytes(self, data, now):
        if self.first_byte_ns is None:
            self.first_byte_ns = now
        if not self.head_done:
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return
            head, data = self.head[:end], self.head[end + 4:]
            self.head_done = True
            lines = head.split(b"\r\n")
            self.status = int(lines[0].split()[1])
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                value = value.strip().lower()
                if name == b"transfer-encoding" and b"chunked" in value:
                    self.chunked = True
                elif name == b"content-length":
                    self.remaining = int(value)
        if self.chunked:
            self.raw += data
            self.decode_chunks(now)
        else:
            if self.remaining is not None:
                data = data[: self.remaining]
                self.remaining -= len(data)
                if self.remaining == 0:
                    self.done = True
            self.on_body(data, now)

    def decode_chunks(self, now):
        while self.raw and not self.done:
            if self.chunk_left > 0:
                take = self.raw[: self.chunk_left]
                self.raw = self.raw[len(take):]
                self.chunk_left -= len(take)
                self.on_body(take, now)
                if self.chunk_left == 0:
                    self.chunk_left = -2  # the CRLF after the data
                continue
            if self.chunk_left < 0:
                if len(self.raw) < -self.chunk_left:
                    return
                self.raw = self.raw[-self.chunk_left:]
                self.chunk_left = 0
                continue
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            size = int(self.raw[:line_end].split(b";")[0], 16)
            self.raw = self.raw[line_end + 2:]
            if size == 0:
                self.done = True
                return
            self.chunk_left = size

    def on_body(self, data, now):
        self.events_buf += data
        while True:
            end = self.events_buf.find(b"\n\n")
            if end < 0:
                return
            event = self.events_buf[:end]
            self.events_buf = self.events_buf[end + 2:]
            self.arrivals.append(now)
            match = SENT_RE.search(event)
            if match:
                self.delivery.append(now - int(match.group(1)))


def read_rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def run_round(args, request, want_rss):
    """Runs one round; gives its streams and, when asked for, (VmRSS in KiB,
    streams still open) sampled while the round's streams were open."""
    rss_sample = []
    streams = [Stream(args.host, args.port, request) for _ in range(args.streams)]
    sel = selectors.DefaultSelector()
    for s in streams:
        s.start_ns = time.monotonic_ns()
        sel.register(s.sock, selectors.EVENT_WRITE, s)
    deadline = time.monotonic() + args.timeout
    open_count = len(streams)
    rss_due = None
    while open_count and time.monotonic() < deadline:
        if want_rss and rss_due is None and all(s.arrivals for s in streams):
            rss_due = time.monotonic_ns() + args.rss_delay_ms * 1_000_000
        if rss_due is not None and not rss_sample and time.monotonic_ns() >= rss_due:
            rss_sample.append(read_rss_kib(args.rss_pid))
            rss_sample.append(sum(1 for s in streams if not s.done))
        timeout = 0.05
        if rss_due is not None and not rss_sample:
            timeout = max(0.0, min(timeout, (rss_due - time.monotonic_ns()) / 1e9))
        for key, mask in sel.select(timeout):
            s = key.data
            if mask & selectors.EVENT_WRITE:
                try:
                    s.sent += s.sock.send(s.request[s.sent:])
                except BlockingIOError:
                    continue
                if s.sent == len(s.request):
                    sel.modify(s.sock, selectors.EVENT_READ, s)
                continue
            try:
                data = s.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError as e:
                data = b""
                s.error = str(e)
            now = time.monotonic_ns()
            if data:
                s.on_bytes(data, now)
            if not data or s.done:
                if not data and not s.done and s.error is None:
                    s.error = "connection closed before the end of the answer"
                sel.unregister(s.sock)
                s.sock.close()
                open_count -= 1
    for s in streams:
        if open_count and not s.done and s.error is None:
            s.error = "timed out"
            s.sock.close()
    sel.close()
    return streams, (tuple(rss_sample) if rss_sample else None)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--path", default="/v1/chat/completions")
    p.add_argument("--header", action="append", default=[], help="'Name: value', repeatable")
    p.add_argument("--body", required=True)
    p.add_argument("--streams", type=int, default=1, help="streams opened together in each round")
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds for one round")
    p.add_argument("--rss-pid", type=int, action="append", default=[])
    p.add_argument("--rss-delay-ms", type=int, default=500)
    args = p.parse_args()

    body = args.body.encode()
    head = f"POST {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
    for h in args.header:
        head += h + "\r\n"
    if os.environ.get("BENCH_AUTHORIZATION"):
        head += "Authorization: " + os.environ["BENCH_AUTHORIZATION"] + "\r\n"
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    request = head.encode() + body

    out = {"streams": 0, "errors": [], "statuses": [], "ttfb_ns": [], "first_event_ns": [],
           "events": [], "gaps_ns": [], "delivery_ns": [], "rss_kib": None, "rss_open_streams": None}
    for _ in range(args.warmup):
        run_round(args, request, False)
    for _ in range(args.rounds):
        streams, rss = run_round(args, request, bool(args.rss_pid) and out["rss_kib"] is None)
        if rss is not None:
            out["rss_kib"], out["rss_open_streams"] = rss
        for s in streams:
            out["streams"] += 1
            out["statuses"].append(s.status)
            if s.error:
                out["errors"].append(s.error)
            if s.first_byte_ns is not None:
                out["ttfb_ns"].append(s.first_byte_ns - s.start_ns)
            if s.arrivals:
                out["first_event_ns"].append(s.arrivals[0] - s.start_ns)
            out["events"].append(len(s.arrivals))
            out["gaps_ns"].extend(b - a for a, b in zip(s.arrivals, s.arrivals[1:]))
            out["delivery_ns"].extend(s.delivery)
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
