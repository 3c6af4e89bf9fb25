"""Two real nodes: an authority that mines and a follower that dials it.

Proves that the follower catches up with the authority's tip as soon as it
connects and then holds the same state (balances, nonces, transaction
index); and that a transfer sent to the follower's RPC is relayed to the
authority, mined there, announced back without moving the follower's tip,
and reaches the follower's chain on its next connection.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import framework as fw  # noqa: E402


def signed_announcement(peer, block_hash):
    """The signed Block announcement of block_hash, once it has arrived."""
    def find():
        for m in peer.received(fw.BLOCK):
            p = m["payload"]
            if p["hash"] == block_hash and p["header"]["signature"]:
                return p
        return None
    return fw.wait_until(find, message="the signed announcement of " + block_hash)


class TwoNodesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.authority_key = fw.Key()
        cls.alice = fw.Key()
        cls.bob = fw.Key()
        cls.authority = fw.TestNode("authority", authority=cls.authority_key).start()
        cls.authority.wait_p2p_ready()

        # Fund alice with a block only the authority could have signed, fed
        # in over a raw connection that stays open to hear announcements.
        cls.watcher = cls.authority.connect_peer()
        cls.watcher.wait_for_message(fw.HANDSHAKE)
        cls.blocks = [fw.genesis_block()]
        cls.blocks.append(fw.make_block(cls.blocks[0], [fw.make_mint_tx(cls.alice.address, 10**6)],
                                        cls.authority_key))
        cls.watcher.send_blocks(cls.blocks[1:])
        cls.authority.wait_for_log("Synced block 1: " + cls.blocks[1]["hash"])

        # One transfer mined by the authority itself.
        cls.first_tx = fw.make_tx(cls.alice, cls.bob.address, 1000, 10, 0)
        cls.watcher.send(fw.TX, cls.first_tx)
        mined = cls.authority.wait_for_stdout("Mined block: ")[0].split(": ", 1)[1]
        cls.blocks.append(signed_announcement(cls.watcher, mined))

        cls.follower = fw.TestNode("follower", authority_public_key=cls.authority_key.pub_hex,
                                   peer="127.0.0.1:%d" % cls.authority.p2p_port).start()
        cls.follower.wait_for_log("Synced block 2: " + cls.blocks[2]["hash"])

    @classmethod
    def tearDownClass(cls):
        cls.watcher.close()
        cls.follower.cleanup()
        cls.authority.cleanup()

    def require_rpc(self):
        for node in (self.authority, self.follower):
            if not node.has_rpc():
                self.skipTest("the node answers no RPC")

    def assert_same_state(self, tx_ids):
        a, f = self.authority, self.follower
        self.assertEqual(f.rpc_result("get_all_balances"), a.rpc_result("get_all_balances"))
        for key in (self.alice, self.bob):
            self.assertEqual(f.rpc_result("get_nonce", [key.address]),
                             a.rpc_result("get_nonce", [key.address]))
        for tx_id in tx_ids:
            self.assertEqual(f.rpc_result("get_transaction", [tx_id]),
                             a.rpc_result("get_transaction", [tx_id]))

    def test_follower_reaches_the_tip_on_connect(self):
        f = self.follower
        authority_addr = "127.0.0.1:%d" % self.authority.p2p_port
        f.wait_for_log("New peer connected: " + authority_addr)
        f.wait_for_log("Received Handshake from %s: Version 1.0, Height 2" % authority_addr)
        self.assertEqual(f.find_logs("Local height 0 < Remote height 2. Requesting blocks..."),
                         ["Local height 0 < Remote height 2. Requesting blocks..."])
        self.assertEqual(f.find_logs("Synced block "),
                         ["Synced block 1: " + self.blocks[1]["hash"],
                          "Synced block 2: " + self.blocks[2]["hash"]])
        self.assertEqual(f.find_logs("Rejected block"), [])
        self.require_rpc()
        self.assert_same_state([self.first_tx["id"]])
        self.assertEqual(f.rpc_result("get_nonce", [self.alice.address]), 1)

    def test_transfer_to_the_follower_is_relayed_mined_and_synced_on_reconnect(self):
        self.require_rpc()
        a, f = self.authority, self.follower
        f_mark, a_mark = f.log_mark(), a.log_mark()
        tx = fw.make_tx(self.alice, self.bob.address, 500, 5, 1)
        self.assertEqual(f.rpc_result("send_transaction", [tx]), tx["id"])

        # Relayed to the authority, which mines it and announces the block.
        f.wait_for_log("Broadcasting message type 2 to 1 peers", start=f_mark)
        a.wait_for_log("Received Tx from ", start=a_mark)
        self.assertTrue(a.find_logs(": " + tx["id"], a_mark))
        mined_lines = fw.wait_until(
            lambda: [l for l in a.stdout_lines() if l.startswith("Mined block: ")][1:],
            message="a second mined block")
        mined = mined_lines[0].split(": ", 1)[1]
        block = signed_announcement(self.watcher, mined)
        self.assertEqual([t["id"] for t in block["transactions"]], [tx["id"]])
        f.wait_for_log("Received Block from 127.0.0.1:%d: %s" % (a.p2p_port, mined), start=f_mark,
                       count=2)
        self.assertEqual(f.find_logs("Synced block ", f_mark), [])
        with self.assertRaises(AssertionError):
            f.rpc_result("get_transaction", [tx["id"]])

        # The next connection brings the block.
        f.stop()
        restart_mark = f.log_mark()
        f.start()
        f.wait_for_log("Synced block 3: " + mined, start=restart_mark)
        f.wait_rpc_ready()
        self.assertEqual(f.rpc_result("get_nonce", [self.alice.address]), 2)
        self.assert_same_state([self.first_tx["id"], tx["id"]])


if __name__ == "__main__":
    unittest.main()
