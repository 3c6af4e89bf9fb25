"""Chain sync against a real node, with the test playing the authority.

The node gets only the authority's public key, so it never mines; the test
signs blocks itself and feeds them over a raw peer connection. Proves that a
run of blocks is applied in one pass with one exact "Synced block" line
each; that GetBlocks is answered with at most 100 consecutive stored blocks
from the asked height, as they were sent; that each kind of invalid block is
refused with its exact "Rejected block" line and leaves the tip; and that a
Block announcement never moves the tip.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import framework as fw  # noqa: E402

TREASURY_UNLOCK = 1858464000
CHAIN_LENGTH = 120


class SyncTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.authority = fw.Key()
        cls.alice = fw.Key()
        cls.bob = fw.Key()
        cls.node = fw.TestNode("sync", authority_public_key=cls.authority.pub_hex).start()
        cls.node.wait_p2p_ready()

        # Block 1 mints funds, blocks 2 and 3 move them, the rest are empty
        # (alternately with a null and an empty transaction list).
        a, b = cls.alice, cls.bob
        chain = [fw.genesis_block()]
        chain.append(fw.make_block(chain[-1], [fw.make_mint_tx(a.address, 1_000_000)], cls.authority))
        chain.append(fw.make_block(chain[-1], [fw.make_tx(a, b.address, 1000, 10, 0)], cls.authority))
        chain.append(fw.make_block(chain[-1], [fw.make_tx(b, fw.DEV_WALLET, 100, 1, 0),
                                               fw.make_tx(a, b.address, 50, 0, 1)], cls.authority))
        while len(chain) <= CHAIN_LENGTH:
            chain.append(fw.make_block(chain[-1], None if len(chain) % 2 else [], cls.authority))
        cls.chain = chain

        cls.feeder = cls.node.connect_peer()
        cls.feeder.wait_for_message(fw.HANDSHAKE)
        cls.sync_mark = cls.node.log_mark()
        cls.feeder.send_blocks(chain[1:])
        cls.node.wait_for_log("Synced block %d: " % CHAIN_LENGTH)

    @classmethod
    def tearDownClass(cls):
        cls.feeder.close()
        cls.node.cleanup()

    def connect(self):
        peer = self.node.connect_peer()
        self.addCleanup(peer.close)
        return peer

    def tip_height(self):
        """The height the node announces in its handshake to a new peer."""
        peer = self.connect()
        return peer.wait_for_message(fw.HANDSHAKE)[0]["payload"]["Height"]

    def test_a_run_of_blocks_is_applied_in_one_pass(self):
        synced = self.node.find_logs("Synced block ", self.sync_mark)
        self.assertEqual(synced, ["Synced block %d: %s" % (b["header"]["height"], b["hash"])
                                  for b in self.chain[1:]])
        self.assertEqual(self.node.find_logs("Received %d blocks from %s" % (
            CHAIN_LENGTH, self.feeder.local_addr), self.sync_mark),
            ["Received %d blocks from %s" % (CHAIN_LENGTH, self.feeder.local_addr)])
        self.assertEqual(self.node.find_logs("Rejected block", self.sync_mark), [])

    def test_get_blocks_answers_at_most_100_blocks_as_stored(self):
        peer = self.connect()
        peer.wait_for_message(fw.HANDSHAKE)
        for from_height, expected in ((0, self.chain[0:100]), (110, self.chain[110:]),
                                      (CHAIN_LENGTH + 1, None), (CHAIN_LENGTH, self.chain[-1:])):
            with self.subTest(from_height=from_height):
                before = len(peer.received(fw.BLOCKS))
                peer.send(fw.GET_BLOCKS, {"FromHeight": from_height})
                if expected is None:
                    continue  # no answer; the next request's answer shows it
                answers = peer.wait_for_message(fw.BLOCKS, count=before + 1)
                self.assertEqual(len(answers), before + 1)
                self.assertEqual(answers[-1]["payload"]["Blocks"], expected)
        self.node.wait_for_log("Sending 100 blocks to " + peer.local_addr)

    def test_each_kind_of_invalid_block_is_rejected_and_leaves_the_tip(self):
        auth, alice = self.authority, self.alice
        tip = self.chain[-1]
        stranger = fw.Key()
        poa = "invalid block signature (PoA check failed)"

        moved_hash = fw.make_block(tip, [], auth)
        moved_hash["hash"] = tip["hash"]
        grown_list = fw.make_block(tip, [fw.make_tx(alice, fw.DEV_WALLET, 1, 1, 2)], auth)
        grown_list["transactions"].append(fw.make_tx(alice, fw.DEV_WALLET, 2, 1, 3))
        forged = fw.make_tx(alice, fw.DEV_WALLET, 7, 1, 2)
        forged["signature"] = fw.make_tx(alice, fw.DEV_WALLET, 8, 1, 2)["signature"]
        pauper = fw.Key()
        treasury = fw.make_mint_tx(alice.address, 1)
        treasury["from"] = fw.TREASURY_WALLET
        treasury["id"] = fw.tx_hash(treasury)

        cases = [
            ("another signer", fw.make_block(tip, [], stranger), poa),
            ("stated hash altered", moved_hash, poa),
            ("transaction list altered", grown_list, poa),
            ("bad transaction signature", fw.make_block(tip, [forged], auth),
             "invalid signature for tx " + forged["id"]),
            ("insufficient funds", fw.make_block(tip, [fw.make_tx(pauper, alice.address, 1, 0, 0)], auth),
             "insufficient funds for " + pauper.address),
            ("nonce ahead", fw.make_block(tip, [fw.make_tx(alice, fw.DEV_WALLET, 1, 1, 5)], auth),
             "invalid nonce for %s. Expected 2, got 5" % alice.address),
            ("same nonce twice", fw.make_block(tip, [fw.make_tx(alice, fw.DEV_WALLET, 1, 1, 2),
                                                     fw.make_tx(alice, self.bob.address, 3, 1, 2)], auth),
             "invalid nonce for %s. Expected 3, got 2" % alice.address),
        ]
        if time.time() < TREASURY_UNLOCK:
            cases.append(("treasury locked", fw.make_block(tip, [treasury], auth),
                          "treasury wallet is locked until 2028-11-22 00:00:00 +0000 UTC"))

        peer = self.connect()
        peer.wait_for_message(fw.HANDSHAKE)
        mark = self.node.log_mark()
        for name, block, reason in cases:
            with self.subTest(name):
                peer.send_blocks([block])
                self.node.wait_for_log("Rejected block %s: %s" % (block["hash"], reason), start=mark)
        self.assertEqual(len(self.node.find_logs("Rejected block ", mark)), len(cases))
        self.assertEqual(self.node.find_logs("Synced block ", mark), [])
        self.assertEqual(self.tip_height(), CHAIN_LENGTH)

    def test_block_announcement_never_moves_the_tip(self):
        peer = self.connect()
        peer.wait_for_message(fw.HANDSHAKE)
        mark = self.node.log_mark()
        nxt = fw.make_block(self.chain[-1], [], self.authority)
        peer.send(fw.BLOCK, nxt)
        self.node.wait_for_log("Received Block from %s: %s" % (peer.local_addr, nxt["hash"]), start=mark)
        self.assertEqual(self.tip_height(), CHAIN_LENGTH)
        self.assertEqual(self.node.find_logs("Synced block ", mark), [])


if __name__ == "__main__":
    unittest.main()
