#!/usr/bin/env python3
"""Fails when an include in src/ points against the layering.

The layers of src/, in order; a file may include the headers of its own
unit and of every layer before its own. Inside a layer, the units are
siblings that may use the layer's shared unit but not each other:

    http/        core (Request, Response, headers) for http/server/ and http/client/
    gateway/     common/ for local/, provider/ and community/
    platform/    the interfaces, for the implementations in linux/ (and windows/)

Operating-system headers stay in platform/<os>/, libcurl in http/client/,
OpenSSL and libidn2 in base/; the headers of the pure and lower layers bring
in no Asio, Beast, libcurl or OpenSSL.

Usage: check_layers.py [SRC_DIR]   (default: src/ beside this script's repository)
"""

import os
import re
import sys

LAYERS = ["base", "records", "platform", "runtime", "store", "http", "server", "hosted", "gateway",
          "export", "setup_api", "app"]

# The unit of a layer that its other units may use; None: the units are
# independent of each other.
SHARED_UNIT = {"http": "", "gateway": "common", "platform": ""}

# System headers and the only places that may include them.
SYSTEM_RULES = [
    (re.compile(r"^(unistd|fcntl|spawn|dlfcn|pwd|poll)\.h$|^sys/|^libsecret/|^glib"
                r"|^(win[a-z0-9]*|ws2[a-z0-9]*|mswsock|shellapi|io)\.h$"),
     lambda unit, path: unit[0] == "platform" and unit[1] in ("linux", "windows"),
     "an operating-system header belongs in platform/<os>/"),
    (re.compile(r"^curl/"), lambda unit, path: unit == ("http", "client") and path.endswith(".cpp"),
     "libcurl belongs in the .cpp files of http/client/"),
    (re.compile(r"^openssl/"), lambda unit, path: unit[0] == "base" and path.endswith(".cpp"),
     "OpenSSL belongs in the .cpp files of base/"),
    (re.compile(r"^idn2\.h$"), lambda unit, path: unit[0] == "base" and path.endswith(".cpp"),
     "libidn2 belongs in the .cpp files of base/"),
]
HEAVY = re.compile(r"^boost/(asio|beast)|^curl/|^openssl/")
LIGHT_HEADER_LAYERS = {"base", "records", "platform", "store"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def unit_of(rel):
    """(layer, unit) of a path relative to src/; main.cpp belongs to app."""
    parts = rel.split("/")
    if len(parts) == 1:
        return ("app", "")
    layer = parts[0]
    unit = parts[1] if len(parts) > 2 else ""
    return (layer, unit)


def allowed(src, dst):
    if src[0] not in LAYERS:
        return False, "%s/ is not a known layer: add it to LAYERS" % src[0]
    if dst[0] not in LAYERS:
        return False, "%s/ is not a known layer" % dst[0]
    i, j = LAYERS.index(src[0]), LAYERS.index(dst[0])
    if j > i:
        return False, "%s/ may not use %s/, a later layer" % (src[0], dst[0])
    if j < i:
        if dst[0] == "platform" and dst[1]:
            return False, "only platform/ itself uses its %s/ implementation" % dst[1]
        return True, ""
    if src[1] == dst[1]:
        return True, ""
    shared = SHARED_UNIT.get(src[0])
    if shared is not None and dst[1] == shared:
        return True, ""
    return False, "%s may not use its sibling %s" % ("/".join(filter(None, src)), "/".join(filter(None, dst)))


def check(src_dir):
    problems = []
    for root, _, files in os.walk(src_dir):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src_dir).replace(os.sep, "/")
            unit = unit_of(rel)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                kind, target = m.group(1), m.group(2)
                line = text.count("\n", 0, m.start()) + 1
                where = "src/%s:%d: #include %s" % (rel, line, target)
                if kind == '"':
                    if not os.path.exists(os.path.join(src_dir, target)):
                        problems.append("%s: not a path below src/" % where)
                        continue
                    ok, why = allowed(unit, unit_of(target))
                    if not ok:
                        problems.append("%s: %s" % (where, why))
                    continue
                for pattern, permitted, why in SYSTEM_RULES:
                    if pattern.search(target) and not permitted(unit, rel):
                        problems.append("%s: %s" % (where, why))
                if rel.endswith(".hpp") and unit[0] in LIGHT_HEADER_LAYERS and HEAVY.search(target):
                    problems.append("%s: the headers of %s/ stay free of Asio, Beast, libcurl and OpenSSL"
                                    % (where, unit[0]))
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "src")
    problems = check(os.path.normpath(src_dir))
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) against the layering" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
