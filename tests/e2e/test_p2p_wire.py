"""The peer protocol seen from outside: a fake peer on loopback talks to a
real node and checks the exact bytes it sends, how it reads envelopes in
every accepted form, and that a peer sending junk is cut off alone.
"""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import framework as fw  # noqa: E402

HANDSHAKE_AT_0 = b'{"type":0,"payload":{"Version":"1.0","Height":0}}\n'


class WireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = fw.TestNode("wire").start()
        cls.node.wait_p2p_ready()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def connect(self):
        peer = self.node.connect_peer()
        self.addCleanup(peer.close)
        return peer

    def test_handshake_bytes_on_connect_and_clean_close(self):
        mark = self.node.log_mark()
        peer = self.connect()
        addr = peer.local_addr
        fw.wait_until(lambda: len(peer.raw) >= len(HANDSHAKE_AT_0), message="the handshake")
        self.assertEqual(bytes(peer.raw), HANDSHAKE_AT_0)
        self.node.wait_for_log("New peer connected: " + addr)
        peer.close()
        self.node.wait_for_log("Peer disconnected: " + addr, start=mark)
        self.assertEqual(self.node.find_logs("Decode error", mark), [])

    def test_taller_handshake_draws_one_get_blocks_per_handshake(self):
        peer = self.connect()
        peer.wait_for_message(fw.HANDSHAKE)
        mark = self.node.log_mark()
        peer.handshake(0)   # same height: nothing comes back
        peer.handshake(7)   # handled after the first, in order
        peer.wait_for_message(fw.GET_BLOCKS)
        self.assertIn(b'{"type":3,"payload":{"FromHeight":1}}\n', bytes(peer.raw))
        self.node.wait_for_log("Local height 0 < Remote height 7. Requesting blocks...", start=mark)
        self.assertEqual(len(self.node.find_logs(
            "Received Handshake from %s: Version 1.0, Height 0" % peer.local_addr, mark)), 1)
        # A further handshake is handled like the first.
        peer.handshake(9)
        msgs = peer.wait_for_message(fw.GET_BLOCKS, count=2)
        self.assertEqual([m["payload"] for m in msgs], [{"FromHeight": 1}] * 2)

    def test_every_accepted_envelope_form_is_read(self):
        peer = self.connect()
        peer.wait_for_message(fw.HANDSHAKE)
        mark = self.node.log_mark()
        addr = peer.local_addr
        # Unknown types are ignored and the connection goes on.
        peer.send_raw(b'{"type":7,"payload":{}}{"type":-1,"payload":5}')
        # A top-level null is a handshake with nothing in it.
        peer.send_raw(b"null\n")
        # Capitals, payload first, an extra member, no separator.
        peer.send_raw(b'{"PAYLOAD":{"Version":"x","Height":"12"},"Type":0,"extra":[1]}')
        # One envelope split over many writes, byte by byte.
        for b in fw.encode_message(fw.GET_BLOCKS, {"FromHeight": 0}):
            peer.send_raw(bytes([b]))
        answer = peer.wait_for_message(fw.BLOCKS)[0]
        self.assertEqual(answer["payload"], {"Blocks": [fw.genesis_block()]})
        self.assertEqual(self.node.find_logs("Received Handshake from " + addr, mark), [
            "Received Handshake from %s: Version , Height 0" % addr,
            "Received Handshake from %s: Version x, Height 0" % addr,
        ])
        self.node.wait_for_log("Sending 1 blocks to " + addr, start=mark)
        self.assertEqual(peer.received(fw.GET_BLOCKS), [])
        self.assertFalse(peer.closed)

    def test_get_blocks_beyond_the_tip_gets_no_answer(self):
        peer = self.connect()
        peer.wait_for_message(fw.HANDSHAKE)
        peer.send(fw.GET_BLOCKS, {"FromHeight": 1})
        peer.send(fw.GET_BLOCKS, {"FromHeight": -3})   # reads as 0
        answers = peer.wait_for_message(fw.BLOCKS)
        self.assertEqual(len(answers), 1)
        self.node.wait_for_log("Received GetBlocks request from %s starting at 1" % peer.local_addr)

    def test_junk_ends_only_that_connection(self):
        bad = self.connect()
        good = self.connect()
        bad.wait_for_message(fw.HANDSHAKE)
        good.wait_for_message(fw.HANDSHAKE)
        mark = self.node.log_mark()
        bad.send_raw(b"this is not json\n")
        bad.wait_closed()
        self.node.wait_for_log("Peer disconnected: " + bad.local_addr, start=mark)
        errors = self.node.find_logs("Decode error: ", mark)
        self.assertEqual(len(errors), 1, errors)
        # The other connection is unaffected.
        good.send(fw.GET_BLOCKS, {"FromHeight": 0})
        good.wait_for_message(fw.BLOCKS)
        self.assertFalse(good.closed)

    def test_type_that_is_not_an_integer_ends_the_connection(self):
        for raw in (b'{"type":"1","payload":{}}', b'{"type":1.0,"payload":{}}',
                    b'{"type":1e0}', b'{"type":9223372036854775808}', b"[1]", b"42 "):
            with self.subTest(raw=raw):
                peer = self.connect()
                peer.wait_for_message(fw.HANDSHAKE)
                mark = self.node.log_mark()
                peer.send_raw(raw)
                peer.wait_closed()
                self.node.wait_for_log("Peer disconnected: " + peer.local_addr, start=mark)
                self.assertEqual(len(self.node.find_logs("Decode error: ", mark)), 1)


class ListenTest(unittest.TestCase):
    def test_taken_peer_port_stops_the_node(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            node = fw.TestNode("taken")
            self.addCleanup(node.cleanup)
            node.p2p_port = taken.getsockname()[1]
            node.start()
            fw.wait_until(lambda: node.returncode() is not None, message="the node to stop")
            self.assertNotEqual(node.returncode(), 0)
            self.assertEqual(node.find_logs("listen tcp :%d: bind: " % node.p2p_port),
                             ["listen tcp :%d: bind: Address already in use" % node.p2p_port])
            self.assertEqual(node.find_logs("P2P Server started"), [])


if __name__ == "__main__":
    unittest.main()
