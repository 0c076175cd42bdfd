#!/usr/bin/env python3
"""The layering check refuses what it must, on small trees of its own."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


class CheckLayersTest(unittest.TestCase):
    def problems(self, files):
        with tempfile.TemporaryDirectory() as src:
            for path, text in files.items():
                full = os.path.join(src, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            return check_layers.check(src)

    def test_rows(self):
        headers = {
            "base/result.hpp": "",
            "records/json.hpp": '#include "base/result.hpp"\n',
            "platform/files.hpp": "",
            "store/store.hpp": "",
            "http/headers.hpp": "",
            "http/server/server.hpp": '#include "http/headers.hpp"\n',
            "http/client/client.hpp": '#include "http/headers.hpp"\n',
            "gateway/common/relay.hpp": "",
            "gateway/local/local.hpp": '#include "gateway/common/relay.hpp"\n',
            "app/state.hpp": "",
        }
        rows = [
            ("downward include", {"store/x.cpp": '#include "records/json.hpp"\n'}, 0),
            ("upward include", {"records/x.cpp": '#include "store/store.hpp"\n'}, 1),
            ("app from a gateway", {"gateway/local/x.hpp": '#include "app/state.hpp"\n'}, 1),
            ("sibling http units", {"http/client/x.cpp": '#include "http/server/server.hpp"\n'}, 1),
            ("the shared http core", {"http/server/x.cpp": '#include "http/headers.hpp"\n'}, 0),
            ("sibling gateways", {"gateway/common/x.cpp": '#include "gateway/local/local.hpp"\n'}, 1),
            ("an implementation from outside platform",
             {"platform/linux/impl.hpp": "", "store/x.cpp": '#include "platform/linux/impl.hpp"\n'}, 1),
            ("a path that is not there", {"store/x.cpp": '#include "store/missing.hpp"\n'}, 1),
            ("an unknown layer", {"misc/x.cpp": '#include "base/result.hpp"\n'}, 1),
            ("an OS header outside platform", {"store/x.cpp": "#include <unistd.h>\n"}, 1),
            ("an OS header in platform/linux", {"platform/linux/x.cpp": "#include <sys/file.h>\n"}, 0),
            ("a Windows header outside platform", {"http/client/x.cpp": "#include <winsock2.h>\n"}, 1),
            ("a Windows header in platform/windows",
             {"platform/windows/x.cpp": "#include <winhttp.h>\n"}, 0),
            ("libcurl outside the client", {"gateway/local/x.cpp": "#include <curl/curl.h>\n"}, 1),
            ("Asio in a store header", {"store/x.hpp": "#include <boost/asio/awaitable.hpp>\n"}, 1),
            ("Asio in a store source", {"store/x.cpp": "#include <boost/asio/awaitable.hpp>\n"}, 0),
        ]
        for name, files, expected in rows:
            with self.subTest(name):
                found = self.problems({**headers, **files})
                self.assertEqual(len(found), expected, found)


if __name__ == "__main__":
    unittest.main()
