"""The JSON-RPC endpoint of a real vantrel process, over HTTP on loopback.

Proves that:
- "/rpc" answers OPTIONS with 200 and an empty body, every method but POST
  with 405 "Method not allowed", and bodies that are not a request with 400
  "Invalid JSON"; every answer carries the three cross-origin headers, and
  the error answers are plain text with "nosniff";
- replies are byte-exact: {"result":...,"error":...,"id":...} and a line end,
  "error" only when set, the id echoed as an untyped value;
- the parameter shapes of the methods give the documented errors and
  defaults, and a fresh chain's get_all_balances is the premine alone;
- "/rpc" is answered on any host name and never written to request_log.txt
  nor echoed, while "/rpc/" goes through the host routing like any page;
- a transfer from a funded account travels from send_transaction into a
  block that the authority signs, and is then visible through get_block,
  get_latest_blocks, get_transaction, get_latest_transactions,
  get_transactions_by_address, get_nonce, get_balance and get_all_balances
  (sorted by address); a resubmitted stale nonce still answers its ID and is
  logged as dropped.
"""

import http.client
import json
import os
import subprocess
import sys
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framework import (  # noqa: E402
    DEV_WALLET, GENESIS_HASH, TOTAL_SUPPLY, Key, TestNode, block_hash, make_tx, tx_list_hash,
    wait_until)

EXPLORER_HOST = "explorer.test"
CORS = {
    "access-control-allow-origin": "*",
    "access-control-allow-methods": "POST, GET, OPTIONS",
    "access-control-allow-headers": "Content-Type",
}
PLAIN_TEXT = {
    "content-type": "text/plain; charset=utf-8",
    "x-content-type-options": "nosniff",
}


def tool(name):
    build = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
    return os.path.join(build, name)


def seed(node, grants):
    """Moves premine balance to addresses in the store before the node starts."""
    subprocess.run([tool("vantrel-test-seed"), node.db] +
                   ["%s=%d" % (address, amount) for address, amount in grants.items()],
                   check=True, capture_output=True, timeout=60)


def request(node, method, body=None, path="/rpc", headers=None):
    """One HTTP request; gives (status, {lower-case name: value}, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    finally:
        conn.close()


def post(node, body, **kw):
    return request(node, "POST", body.encode() if isinstance(body, str) else body, **kw)


def reply(result, id_text="1"):
    return ('{"result":%s,"id":%s}\n' % (result, id_text)).encode()


def error_reply(error, id_text="1"):
    return ('{"result":null,"error":"%s","id":%s}\n' % (error, id_text)).encode()


def call(method, params=None, id_text="1"):
    if params is None:
        return '{"method":"%s","id":%s}' % (method, id_text)
    return '{"method":"%s","params":%s,"id":%s}' % (method, params, id_text)


def verify_block_signature(block, public_key_hex):
    """The authority signs the first 32 ASCII bytes of the block's hash text."""
    pub = bytes.fromhex(public_key_hex)
    key = ec.EllipticCurvePublicNumbers(int.from_bytes(pub[:32], "big"),
                                        int.from_bytes(pub[32:], "big"),
                                        ec.SECP256R1()).public_key()
    sig = bytes.fromhex(block["header"]["signature"])
    der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"),
                                     int.from_bytes(sig[32:], "big"))
    try:
        key.verify(der, block["hash"].encode("ascii")[:32],
                   ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        return True
    except InvalidSignature:
        return False


class FreshNodeTest(unittest.TestCase):
    """A node on a fresh chain that produces no blocks."""

    @classmethod
    def setUpClass(cls):
        cls.node = TestNode("rpc-fresh", extra_env={"VANTREL_EXPLORER_HOST": EXPLORER_HOST})
        cls.node.start().wait_rpc_ready()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def assert_headers(self, headers, expected):
        for name, value in expected.items():
            self.assertEqual(headers.get(name), value, name)

    def test_http_answers(self):
        status, headers, body = request(self.node, "OPTIONS")
        self.assertEqual((status, body), (200, b""))
        self.assert_headers(headers, CORS)
        self.assertNotIn("content-type", headers)

        for method in ("GET", "PUT", "DELETE", "PATCH"):
            status, headers, body = request(self.node, method, b"null")
            self.assertEqual((status, body), (405, b"Method not allowed\n"), method)
            self.assert_headers(headers, dict(CORS, **PLAIN_TEXT))

        status, headers, body = post(self.node, "{}")
        self.assertEqual(status, 200)
        self.assert_headers(headers, dict(CORS, **{"content-type": "application/json"}))
        self.assertNotIn("x-content-type-options", headers)

    def test_bodies_that_are_not_a_request(self):
        for body in ("", "[]", '"get_balance"', "42", "true", '{"method":"get_balance"} x',
                     "{} {}", '{"method":42,"id":1}', '{"method":"get_nonce",', "nul"):
            status, headers, data = post(self.node, body)
            self.assertEqual((status, data), (400, b"Invalid JSON\n"), body)
            self.assert_headers(headers, dict(CORS, **PLAIN_TEXT))

    def test_reply_bytes(self):
        genesis_tx = ('{"id":"genesis_tx","from":"%s","to":"%s","amount":%d,"fee":0,'
                      '"timestamp":1704067200,"nonce":0,"signature":"","pubkey":""}'
                      % ("0" * 40, DEV_WALLET, TOTAL_SUPPLY))
        cases = [
            ("null", error_reply("Method not found", "null")),
            ('{"method":"get_balance","params":["x"],"id":7}', b'{"result":0,"id":7}\n'),
            ('{"method":"nope","id":"a"}', error_reply("Method not found", '"a"')),
            ('{"Method":"get_nonce","PARAMS":["x"]}', reply("0", "null")),
            ('{"method":"nope","id":12345678901234567890}',
             error_reply("Method not found", "12345678901234567000")),
            ('{"method":"nope","id":{"z":1.50,"a":[1e21,"<"]}}',
             error_reply("Method not found", '{"a":[1e+21,"\\u003c"],"z":1.5}')),
            (call("get_balance", '["%s","ignored"]' % DEV_WALLET), reply(str(TOTAL_SUPPLY))),
            (call("get_all_balances"), reply('{"%s":%d}' % (DEV_WALLET, TOTAL_SUPPLY))),
            (call("get_block", '["%s"]' % GENESIS_HASH[::-1]), error_reply("Block not found")),
            (call("get_transaction", '["genesis_tx"]'), error_reply("Transaction not found")),
            (call("get_latest_transactions", "[0]"), reply("null")),
            (call("get_latest_transactions", '["5"]'), reply("[%s]" % genesis_tx)),
            (call("get_transactions_by_address", '["x",2.9,-1]'),
             reply('{"total":0,"transactions":null}')),
            (call("get_transactions_by_address", '["%s"]' % DEV_WALLET),
             reply('{"total":1,"transactions":[%s]}' % genesis_tx)),
            (call("get_transactions_by_address", "[5]"), error_reply("Invalid params")),
            (call("send_transaction", "[]"), reply("null")),
            (call("send_transaction", '[{"amount":"5"}]'),
             error_reply("Invalid transaction params")),
            (call("send_transaction"), error_reply("Invalid transaction params")),
        ]
        for params in (None, "null", "[]", "[42]", '["a",1]'):
            cases.append((call("get_block", params), error_reply("Invalid params")))
        for body, want in cases:
            status, headers, data = post(self.node, body)
            self.assertEqual(status, 200, body)
            self.assertEqual(data, want, body)

        status, _, data = post(self.node, call("get_block", '["%s"]' % GENESIS_HASH))
        block = json.loads(data)["result"]
        self.assertEqual(block["hash"], GENESIS_HASH)
        self.assertEqual(json.loads(data)["result"], json.loads(post(
            self.node, call("get_latest_blocks"))[2])["result"][0])

    def test_rpc_on_any_host_is_neither_logged_nor_echoed(self):
        log_path = os.path.join(self.node.cwd, "request_log.txt")
        hosts = [{}, {"Host": EXPLORER_HOST}, {"Host": "elsewhere.example:80"},
                 {"Host": "x", "X-Forwarded-Host": EXPLORER_HOST}]
        out_before = len(self.node.stdout_lines())
        for headers in hosts:
            status, _, data = post(self.node, call("get_nonce", '["x"]'), headers=headers)
            self.assertEqual((status, data), (200, reply("0")), headers)
            status, _, _ = request(self.node, "GET", headers=headers)
            self.assertEqual(status, 405, headers)
        self.assertFalse(os.path.exists(log_path) and open(log_path).read(),
                         "a /rpc request was logged")

        # The same path with a slash is an ordinary routed page: logged once.
        status, _, _ = request(self.node, "GET", path="/rpc/", headers={"Host": EXPLORER_HOST})
        self.assertEqual(status, 404)  # no site directory in this node's working directory
        with open(log_path) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("Host: %s," % EXPLORER_HOST, lines[0])
        self.assertTrue(lines[0].endswith("Path: /rpc/"), lines[0])
        echoed = self.node.wait_for_stdout("Received Request Host: %s" % EXPLORER_HOST)
        self.assertEqual(len(self.node.stdout_lines()) - out_before, len(echoed))


class TransferTest(unittest.TestCase):
    """An authority node with one funded account."""

    FUNDS = 10**12

    @classmethod
    def setUpClass(cls):
        cls.authority = Key()
        cls.alice = Key()
        cls.bob = Key()
        cls.node = TestNode("rpc-authority", authority=cls.authority)
        seed(cls.node, {cls.alice.address: cls.FUNDS})
        cls.node.start().wait_rpc_ready()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def rpc(self, method, params=None):
        return self.node.rpc_result(method, params)

    def block_with(self, tx_id):
        """The newest block holding tx_id once the authority signed it."""
        def signed():
            for block in self.rpc("get_latest_blocks") or []:
                if any(t["id"] == tx_id for t in block["transactions"] or []):
                    return block if len(block["header"]["signature"]) == 128 else None
            return None
        return wait_until(signed, message="a signed block holding " + tx_id)

    def submit(self, tx):
        self.assertEqual(self.rpc("send_transaction", [tx]), tx["id"])
        return self.block_with(tx["id"])

    def test_transfer_flow(self):
        alice, bob = self.alice, self.bob
        t1 = make_tx(alice, bob.address, 1000, 10, 0)
        t2 = make_tx(alice, bob.address, 500, 5, 1)
        b1 = self.submit(t1)
        b2 = self.submit(t2)

        for block, txs in ((b1, [t1]), (b2, [t2])):
            header = block["header"]
            self.assertEqual(block["transactions"], txs)
            self.assertEqual(header["tx_hash"], tx_list_hash(txs))
            self.assertEqual(block["hash"], block_hash(header))
            self.assertEqual(header["coinbase"], DEV_WALLET)
            self.assertRegex(header["signature"], "^[0-9a-f]{128}$")
            self.assertTrue(verify_block_signature(block, self.authority.pub_hex))
            self.assertEqual(self.rpc("get_block", [block["hash"]]), block)
        self.assertEqual(b1["header"]["parent_hash"], GENESIS_HASH)
        self.assertEqual(b1["header"]["height"], 1)
        self.assertEqual(b2["header"]["parent_hash"], b1["hash"])
        self.assertEqual(b2["header"]["height"], 2)
        self.assertEqual([b["hash"] for b in self.rpc("get_latest_blocks")],
                         [b2["hash"], b1["hash"], GENESIS_HASH])

        self.assertEqual(self.rpc("get_transaction", [t1["id"]]), t1)
        self.assertEqual(self.rpc("get_transaction", [t2["id"]]), t2)
        self.assertEqual([t["id"] for t in self.rpc("get_latest_transactions", [2])],
                         [t2["id"], t1["id"]])
        self.assertEqual(self.rpc("get_transactions_by_address", [alice.address]),
                         {"total": 2, "transactions": [t2, t1]})
        self.assertEqual(self.rpc("get_transactions_by_address", [bob.address, 1, 1]),
                         {"total": 2, "transactions": [t1]})

        self.assertEqual(self.rpc("get_nonce", [alice.address]), 2)
        self.assertEqual(self.rpc("get_nonce", [bob.address]), 0)
        expected = {
            alice.address: self.FUNDS - 1515,
            bob.address: 1500,
            DEV_WALLET: TOTAL_SUPPLY - self.FUNDS + 15,
        }
        for address, balance in expected.items():
            self.assertEqual(self.rpc("get_balance", [address]), balance)

        # Every balance entry, members in ascending byte order of the address.
        status, _, data = post(self.node, call("get_all_balances"))
        self.assertEqual(status, 200)
        pairs = json.loads(data, object_pairs_hook=list)[0][1]
        self.assertEqual(dict(pairs), expected)
        self.assertEqual([k for k, _ in pairs], sorted(expected, key=lambda a: a.encode()))

        # A stale nonce is still answered with its ID, and dropped.
        mark = self.node.log_mark()
        stale = make_tx(alice, bob.address, 7, 0, 0)
        self.assertEqual(self.rpc("send_transaction", [None, stale]), stale["id"])
        self.node.wait_for_log("Dropped tx %s: Nonce too low (0 < 2)" % stale["id"], start=mark)
        with self.assertRaises(AssertionError):
            self.rpc("get_transaction", [stale["id"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
