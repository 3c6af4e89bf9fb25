"""vantrel-wallet against a running authority node over its JSON-RPC endpoint.

Proves that `vantrel-wallet send` moves value between two keys: the node
answers the transaction's ID, the authority puts it in a signed block, and
the wallet's `tx`, `balance` and `nonce` commands (and the RPC methods behind
them) then show the transfer, the fee credited to the developer wallet and
the sender's next nonce. A second send takes its nonce from the node, and a
send beyond the sender's funds is answered with an ID but never applied.
"""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framework import DEV_WALLET, TOTAL_SUPPLY, Key, TestNode, wallet_bin, wait_until  # noqa: E402

FUNDS = 5 * 10**8  # 5 VEK


def tool(name):
    build = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
    return os.path.join(build, name)


class WalletRpcTest(unittest.TestCase):
    def setUp(self):
        self.node = TestNode("wallet-rpc", authority=Key())
        self.url = "http://127.0.0.1:%d/rpc" % self.node.rpc_port
        self.alice_key = os.path.join(self.node.dir, "alice.key")
        self.bob_key = os.path.join(self.node.dir, "bob.key")
        self.wallet("new", "-o", self.alice_key)
        self.wallet("new", "-o", self.bob_key)
        self.alice = self.wallet("address", "-k", self.alice_key)
        self.bob = self.wallet("address", "-k", self.bob_key)
        subprocess.run([tool("vantrel-test-seed"), self.node.db, "%s=%d" % (self.alice, FUNDS)],
                       check=True, capture_output=True, timeout=60)
        self.node.start().wait_rpc_ready()

    def tearDown(self):
        self.node.cleanup()

    def wallet(self, *args, ok=True):
        env = dict(os.environ)
        env.pop("VANTREL_RPC", None)
        out = subprocess.run([wallet_bin(), *args], capture_output=True, text=True, timeout=60,
                             env=env)
        if ok:
            self.assertEqual(out.returncode, 0, "%s: %s" % (args, out.stderr))
            return out.stdout.strip()
        return out

    def send(self, key, to, amount, fee):
        tx_id = self.wallet("send", "-k", key, "--to", to, "--amount", amount, "--fee", fee,
                            "--rpc", self.url)
        self.assertRegex(tx_id, "^[0-9a-f]{64}$")
        return tx_id

    def mined(self, tx_id):
        """The transaction as the wallet prints it once a block holds it."""
        def lookup():
            out = self.wallet("tx", tx_id, "--rpc", self.url, ok=False)
            return json.loads(out.stdout) if out.returncode == 0 else None
        return wait_until(lookup, message="transaction %s in a block" % tx_id)

    def balance(self, address):
        return int(self.wallet("balance", address, "--rpc", self.url))

    def test_send_moves_value_between_two_keys(self):
        # 1.5 VEK with a fee of 1000 base units.
        first = self.send(self.alice_key, self.bob, "1.5", "1000")
        tx = self.mined(first)
        self.assertEqual((tx["id"], tx["from"], tx["to"], tx["amount"], tx["fee"], tx["nonce"]),
                         (first, self.alice, self.bob, 150000000, 1000, 0))
        self.assertEqual(self.balance(self.alice), FUNDS - 150001000)
        self.assertEqual(self.balance(self.bob), 150000000)
        self.assertEqual(self.balance(DEV_WALLET), TOTAL_SUPPLY - FUNDS + 1000)
        self.assertEqual(self.wallet("nonce", self.alice, "--rpc", self.url), "1")

        # The next nonce comes from the node; bob can spend what he got.
        second = self.send(self.alice_key, self.bob, "2VEK", "0")
        back = self.send(self.bob_key, self.alice, "50000000", "1")
        self.assertEqual(self.mined(second)["nonce"], 1)
        self.assertEqual(self.mined(back)["nonce"], 0)
        self.assertEqual(self.balance(self.alice), FUNDS - 150001000 - 200000000 + 50000000)
        self.assertEqual(self.balance(self.bob), 150000000 + 200000000 - 50000001)
        self.assertEqual(self.node.rpc_result("get_nonce", [self.alice]), 2)
        self.assertEqual(self.node.rpc_result("get_nonce", [self.bob]), 1)
        listed = self.node.rpc_result("get_transactions_by_address", [self.bob])
        self.assertEqual(listed["total"], 3)
        self.assertEqual({t["id"] for t in listed["transactions"]}, {first, second, back})

        # Beyond the funds: the node answers the ID, the block leaves it out.
        mark = self.node.log_mark()
        too_much = self.send(self.alice_key, self.bob, "100VEK", "0")
        self.node.wait_for_log("Error: Insufficient funds for %s" % self.alice, start=mark)
        out = self.wallet("tx", too_much, "--rpc", self.url, ok=False)
        self.assertNotEqual(out.returncode, 0)
        self.assertEqual(self.balance(self.bob), 150000000 + 200000000 - 50000001)
        self.assertEqual(self.wallet("nonce", self.alice, "--rpc", self.url), "2")


if __name__ == "__main__":
    unittest.main(verbosity=2)
