"""The vantrel-wallet program as a user runs it, without a real node.

Proves that:
- `new` writes a key file with mode 0600, refuses to overwrite one, and prints
  the address and public key but never the private key;
- `address`, `pubkey` and `export` read the key file back consistently;
- `sign` parses amounts in base units and in coins and rejects inexact or
  overflowing ones, with one error line and a non-zero exit status;
- the RPC commands speak the node's JSON-RPC over HTTP: checked against a
  stand-in server on loopback that records each request (method, params,
  content type) and answers like the node does, including its errors.
"""

import http.server
import json
import os
import stat
import subprocess
import tempfile
import threading
import unittest

WALLET = os.environ.get("VANTREL_WALLET_BIN", "build/vantrel-wallet")
DEV_WALLET = "vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03"
TREASURY = "vek1dkstjxph9zv923we38ncu2rr5fs6qparecrh92"


def wallet(*args, stdin="", env=None):
    full_env = dict(os.environ)
    full_env.pop("VANTREL_RPC", None)
    full_env.update(env or {})
    return subprocess.run([WALLET, *args], input=stdin, capture_output=True, text=True,
                          timeout=60, env=full_env)


class FakeRpcServer:
    """Answers POST /rpc from a table of method -> (status, body), or -> a function of the
    request giving (status, body), and records every request."""

    def __init__(self):
        self.requests = []
        self.answers = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                request = json.loads(body)
                outer.requests.append((self.path, self.headers.get("Content-Type"), request))
                answer = outer.answers.get(
                    request.get("method"),
                    (200, '{"result":null,"error":"Method not found","id":1}\n'))
                status, text = answer(request) if callable(answer) else answer
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/rpc" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class WalletCliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.key_file = os.path.join(self.tmp.name, "w.key")
        made = wallet("new", "-o", self.key_file)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.new_output = made.stdout
        self.address = wallet("address", "-k", self.key_file).stdout.strip()

    def tearDown(self):
        self.tmp.cleanup()

    def assert_one_error(self, result, status, text):
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("error: "), lines[0])
        self.assertIn(text, lines[0])

    def test_new_key_file(self):
        mode = stat.S_IMODE(os.stat(self.key_file).st_mode)
        self.assertEqual(mode, 0o600)
        with open(self.key_file) as f:
            content = f.read()
        self.assertRegex(content, r"^[0-9a-f]{64}\n$")
        self.assertNotIn(content.strip(), self.new_output)
        pub = wallet("pubkey", "-k", self.key_file).stdout.strip()
        self.assertIn("address: " + self.address + "\n", self.new_output)
        self.assertIn("pubkey: " + pub + "\n", self.new_output)
        self.assertEqual(wallet("export", "-k", self.key_file).stdout, content)

        again = wallet("new", "-o", self.key_file)
        self.assert_one_error(again, 1, "already exists")
        with open(self.key_file) as f:
            self.assertEqual(f.read(), content)

    def test_default_key_file_is_wallet_key(self):
        made = subprocess.run([os.path.abspath(WALLET), "new"], cwd=self.tmp.name,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.tmp.name, "wallet.key")))

    def test_sign_amounts(self):
        cases = [
            ("1", 1), ("1.5", 150000000), ("2VEK", 200000000), ("0.00000001 VEK", 1),
            ("18446744073709551615", 18446744073709551615),
        ]
        for text, base_units in cases:
            with self.subTest(text):
                out = wallet("sign", "-k", self.key_file, "--to", DEV_WALLET, "--amount", text,
                             "--fee", "0", "--nonce", "0")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(json.loads(out.stdout)["amount"], base_units)
        for text in ["0.000000001", "18446744073709551616", "184467440738VEK", "-1", "1e3", ""]:
            with self.subTest(text):
                out = wallet("sign", "-k", self.key_file, "--to", DEV_WALLET, "--amount", text,
                             "--fee", "0", "--nonce", "0")
                self.assert_one_error(out, 2, "--amount")

    def test_errors(self):
        cases = [
            (["sign", "-k", self.key_file, "--to", DEV_WALLET[:-1] + "x", "--amount", "1",
              "--fee", "0", "--nonce", "0"], 2, "invalid recipient address"),
            (["address", "-k", os.path.join(self.tmp.name, "missing.key")], 1, "cannot open"),
            (["launch"], 2, "unknown command"),
            (["balance", DEV_WALLET, "--rpc", "ftp://127.0.0.1:1/rpc"], 1, "cannot reach node"),
        ]
        for args, status, text in cases:
            with self.subTest(args[0]):
                self.assert_one_error(wallet(*args), status, text)

    def test_rpc_commands_against_stand_in_node(self):
        node = FakeRpcServer()
        self.addCleanup(node.close)
        big = 18446744073709551615
        node.answers = {
            "get_balance": (200, '{"result":%d,"id":1}\n' % big),
            "get_nonce": (200, '{"result":5,"id":1}\n'),
            "get_transaction": (200, '{"result":null,"error":"Transaction not found","id":1}\n'),
            "get_block": (200, '{"result":{"header":{"height":3},"transactions":[],"hash":"h"},'
                               '"id":1}\n'),
        }

        self.assertEqual(wallet("balance", TREASURY, "--rpc", node.url).stdout, "%d\n" % big)
        self.assertEqual(wallet("balance", TREASURY, env={"VANTREL_RPC": node.url}).stdout,
                         "%d\n" % big)
        self.assertEqual(wallet("nonce", DEV_WALLET, "--rpc", node.url).stdout, "5\n")
        self.assert_one_error(wallet("tx", "ab" * 32, "--rpc", node.url), 1,
                              "Transaction not found")
        self.assertEqual(wallet("block", "h", "--rpc", node.url).stdout,
                         '{"header":{"height":3},"transactions":[],"hash":"h"}\n')
        self.assertEqual(
            [(path, ctype, req) for path, ctype, req in node.requests],
            [("/rpc", "application/json", {"method": "get_balance", "params": [TREASURY], "id": 1}),
             ("/rpc", "application/json", {"method": "get_balance", "params": [TREASURY], "id": 1}),
             ("/rpc", "application/json", {"method": "get_nonce", "params": [DEV_WALLET], "id": 1}),
             ("/rpc", "application/json",
              {"method": "get_transaction", "params": ["ab" * 32], "id": 1}),
             ("/rpc", "application/json", {"method": "get_block", "params": ["h"], "id": 1})])

    def test_send_fetches_nonce_and_submits(self):
        node = FakeRpcServer()
        self.addCleanup(node.close)
        node.answers = {
            "get_nonce": (200, '{"result":7,"id":1}\n'),
            # Like the node: the result is the submitted transaction's ID.
            "send_transaction": lambda req: (
                200, json.dumps({"result": req["params"][0]["id"], "id": 1}) + "\n"),
        }
        sent = wallet("send", "-k", self.key_file, "--to", DEV_WALLET, "--amount", "0.5",
                      "--fee", "100", "--rpc", node.url)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        methods = [req["method"] for _, _, req in node.requests]
        self.assertEqual(methods, ["get_nonce", "send_transaction"])
        self.assertEqual(node.requests[0][2]["params"], [self.address])
        tx = node.requests[1][2]["params"][0]
        self.assertEqual((tx["from"], tx["to"], tx["amount"], tx["fee"], tx["nonce"]),
                         (self.address, DEV_WALLET, 50000000, 100, 7))
        self.assertEqual(sent.stdout, tx["id"] + "\n")
        check = wallet("verify", stdin=json.dumps(tx))
        self.assertEqual(check.stdout, "valid\n")

    def test_node_http_error(self):
        node = FakeRpcServer()
        self.addCleanup(node.close)
        node.answers = {"get_nonce": (405, "Method not allowed\n")}
        self.assert_one_error(wallet("nonce", DEV_WALLET, "--rpc", node.url), 1,
                              "HTTP 405: Method not allowed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
