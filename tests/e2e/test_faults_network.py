"""Network faults: peers and HTTP clients that misbehave on purpose.

Proves that
- a peer that stops reading stalls only its own sends: while the node
  broadcasts 20,000 transactions and its blocks, another peer receives every
  one of them, RPC answers and blocks are produced; what the stalled peer
  missed was queued for it, and reaches it whole once it reads again;
- a peer that sends a value without end is cut off with "Decode error:" at a
  bound: brackets nested past the depth limit at once, a string at the
  256 MiB message bound, with the node's memory bounded while it comes in and
  given back afterwards; other peers and RPC are unaffected;
- an HTTP client that sends its request head a byte a second is closed 10 s
  after it connected, however it trickles;
- 2,000 idle HTTP connections at once are all held (the node raises its own
  descriptor limit from the usual 1024 to the hard limit) while
  "get_balance" keeps answering, and are closed when their head time runs
  out;
- a flood of 100,000 transfers with bad signatures over "send_transaction"
  is dropped, each with "TxPool: Dropped invalid signature tx", relayed to no
  one, with the node's memory flat, and good transfers sent afterwards are
  still mined.

The 60 s limit on idle keep-alive connections is not waited for here; the
HTTP server's unit tests prove it with a short limit.
"""

import fcntl
import json
import os
import resource
import selectors
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import framework as fw  # noqa: E402

MIB = 1 << 20
MAX_MESSAGE = 256 * MIB


# Under a sanitizer freed memory stays quarantined and shadow memory grows
# with use, so the memory bounds are checked in the plain build only.
MEMORY_CHECKED = not os.environ.get("VANTREL_SANITIZER")


def rss(pid):
    """Resident memory of a process, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def accepted_connections(pid, port):
    """Connections to port the process has accepted: its socket descriptors
    that are established TCP sockets with that local port. (A count of all
    descriptors would also see a transient one, e.g. a start-up lookup.)"""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    count = 0
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            for line in f:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] == "01" and fields[9] in inodes:
                    count += 1
    return count


def nofile_limits(pid):
    """(soft, hard) limit on open files of a process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open files limit for %d" % pid)


def unread_bytes(sock):
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0" * 4))[0]


def tool(name):
    build = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(fw.REPO_ROOT, "build")
    return os.path.join(build, name)


def mined_count(node):
    return len([l for l in node.stdout_lines() if l.startswith("Mined & Signed Block: ")])


class StalledPeerTest(unittest.TestCase):
    TXS = 20000

    def test_peer_that_stops_reading_stalls_only_its_own_sends(self):
        authority, alice = fw.Key(), fw.Key()
        node = fw.TestNode("stall", authority=authority)
        self.addCleanup(node.cleanup)
        node.start().wait_rpc_ready()
        # The stalled peer reads nothing and takes little into its window, so
        # the node's writes to it block after a few megabytes at most.
        stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", node.p2p_port))
        good = node.connect_peer()
        self.addCleanup(good.close)
        good.wait_for_message(fw.HANDSHAKE)
        node.wait_for_log("New peer connected: ", count=2)

        # Admitted (the signatures hold) and so relayed; alice has no funds,
        # so production refuses them all but still makes and announces blocks.
        txs = [fw.make_tx(alice, authority.address, 1, 0, n) for n in range(self.TXS)]
        blocks_before = mined_count(node)
        for i in range(0, self.TXS, 2000):
            self.assertEqual(node.rpc_result("send_transaction", txs[i:i + 2000]), txs[i]["id"])
        self.assertEqual(node.rpc_result("get_balance", [fw.DEV_WALLET]), fw.TOTAL_SUPPLY)
        fw.wait_until(lambda: len(good.received(fw.TX)) >= self.TXS, timeout=120,
                      message="the healthy peer to receive every transaction")
        fw.wait_until(lambda: mined_count(node) > blocks_before,
                      message="a block to be produced after the flood")
        good.wait_for_message(fw.BLOCK, count=2)
        self.assertEqual({m["payload"]["id"] for m in good.received(fw.TX)},
                         {tx["id"] for tx in txs})
        # All the while the stalled peer held a few kilobytes at most.
        self.assertLess(unread_bytes(stalled), MIB)
        self.assertEqual(node.find_logs("Failed to send to peer"), [])
        self.assertEqual(node.rpc_result("get_nonce", [alice.address]), 0)

        # Once it reads, everything queued for it arrives, whole and in order.
        stalled.settimeout(60)
        pending, ids, types = b"", [], []
        deadline = time.monotonic() + 120
        while len(ids) < self.TXS and time.monotonic() < deadline:
            data = stalled.recv(MIB)
            self.assertTrue(data, "the node closed the stalled connection")
            lines = (pending + data).split(b"\n")
            pending = lines.pop()
            for line in lines:
                msg = json.loads(line)
                types.append(msg["type"])
                if msg["type"] == fw.TX:
                    ids.append(msg["payload"]["id"])
        self.assertEqual(types[0], fw.HANDSHAKE)
        self.assertEqual(ids, [m["payload"]["id"] for m in good.received(fw.TX)])
        self.assertIsNone(node.returncode())


class EndlessValueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = fw.TestNode("endless").start()
        cls.node.wait_rpc_ready()

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def feed_until_closed(self, mark, prefix, filler, limit_bytes):
        """Sends prefix, then filler again and again until the node closes the
        connection; gives the bytes sent and the highest memory seen."""
        pid = self.node.proc.pid
        sock = socket.create_connection(("127.0.0.1", self.node.p2p_port))
        self.addCleanup(sock.close)
        peak = [rss(pid)]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss(pid))
                time.sleep(0.01)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        sent = 0
        try:
            sock.sendall(prefix)
            sent = len(prefix)
            while sent < limit_bytes:
                sock.sendall(filler)
                sent += len(filler)
        except OSError:
            pass  # the node closed the connection
        finally:
            closed = sent < limit_bytes
            self.node.wait_for_log("Peer disconnected: ", start=mark)
            done.set()
            watcher.join()
        self.assertTrue(closed, "the node took %d bytes without closing" % sent)
        return sent, peak[0]

    def assert_others_unaffected(self):
        peer = self.node.connect_peer()
        self.addCleanup(peer.close)
        peer.send(fw.GET_BLOCKS, {"FromHeight": 0})
        self.assertEqual(peer.wait_for_message(fw.BLOCKS)[0]["payload"]["Blocks"][0]["hash"],
                         fw.GENESIS_HASH)
        self.assertEqual(self.node.rpc_result("get_balance", [fw.DEV_WALLET]), fw.TOTAL_SUPPLY)

    def test_brackets_without_end_stop_at_the_depth_limit(self):
        mark = self.node.log_mark()
        sent, _ = self.feed_until_closed(mark, b'{"type":1,"payload":', b"[" * 65536, 64 * MIB)
        self.assertLess(sent, 64 * MIB)
        self.assertEqual(self.node.find_logs("Decode error: ", mark),
                         ["Decode error: invalid JSON: nesting deeper than 512"])
        self.assert_others_unaffected()

    def test_string_without_end_stops_at_the_message_bound(self):
        """Sends 256 MiB over loopback, a few seconds."""
        mark = self.node.log_mark()
        base = rss(self.node.proc.pid)
        sent, peak = self.feed_until_closed(mark, b'{"type":0,"payload":"', b"A" * MIB,
                                            MAX_MESSAGE + 64 * MIB)
        self.assertGreater(sent, MAX_MESSAGE)
        self.assertEqual(self.node.find_logs("Decode error: ", mark),
                         ["Decode error: message larger than %d bytes" % MAX_MESSAGE])
        # The value is held while it comes in, up to the bound and the
        # buffer's growth, and given back once the connection is dropped.
        if MEMORY_CHECKED:
            self.assertLess(peak - base, 3 * MAX_MESSAGE)
            fw.wait_until(lambda: rss(self.node.proc.pid) - base < 64 * MIB,
                          message="the node to give the memory back")
        self.assert_others_unaffected()


class SlowHttpClientTest(unittest.TestCase):
    def test_request_head_trickled_a_byte_a_second_is_closed_at_ten_seconds(self):
        node = fw.TestNode("slow-head")
        self.addCleanup(node.cleanup)
        node.start().wait_rpc_ready()
        head = b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        started = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", node.rpc_port))
        self.addCleanup(sock.close)
        sock.settimeout(1.0)
        closed_at = None
        for i in range(40):  # never completes the head within 40 s
            try:
                sock.sendall(head[i:i + 1])
                if sock.recv(4096) == b"":
                    closed_at = time.monotonic()
                    break
            except socket.timeout:
                continue
            except OSError:
                closed_at = time.monotonic()
                break
        self.assertIsNotNone(closed_at, "the trickling client was never closed")
        self.assertGreaterEqual(closed_at - started, 9.5)
        # The endpoint itself is fine.
        self.assertEqual(node.rpc_result("get_balance", [fw.DEV_WALLET]), fw.TOTAL_SUPPLY)


class ManyIdleConnectionsTest(unittest.TestCase):
    CONNECTIONS = 2000

    def test_two_thousand_idle_connections_and_balance_still_answers(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = self.CONNECTIONS * 2 + 200
        if hard != resource.RLIM_INFINITY and hard < want:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            except (ValueError, OSError):
                self.skipTest("cannot raise the open files limit to %d" % want)
            hard = want
        elif soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

        def usual_limit():
            # Started the way a shell or service starts it: soft limit 1024.
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))

        node = fw.TestNode("many", preexec_fn=usual_limit)
        self.addCleanup(node.cleanup)
        node.start().wait_rpc_ready()
        self.assertEqual(nofile_limits(node.proc.pid)[0], nofile_limits(node.proc.pid)[1])
        fds_before = open_fds(node.proc.pid)

        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(self.CONNECTIONS):
            socks.append(socket.create_connection(("127.0.0.1", node.rpc_port)))
        opened = time.monotonic()
        fw.wait_until(lambda: accepted_connections(node.proc.pid, node.rpc_port) >=
                      self.CONNECTIONS, message="the node to accept every connection")
        for _ in range(5):
            self.assertEqual(node.rpc_result("get_balance", [fw.DEV_WALLET]), fw.TOTAL_SUPPLY)
        # ... with all of them still held.
        self.assertGreaterEqual(accepted_connections(node.proc.pid, node.rpc_port),
                                self.CONNECTIONS)
        self.assertEqual(node.find_logs("Accept error"), [])

        # None of them sent a request head; they all go when its time is up.
        sel = selectors.DefaultSelector()
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        open_left = len(socks)
        deadline = time.monotonic() + 60
        while open_left and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1.0):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                self.assertEqual(data, b"")
                sel.unregister(key.fileobj)
                open_left -= 1
        sel.close()
        self.assertEqual(open_left, 0)
        self.assertGreaterEqual(time.monotonic() - opened, 9.0)
        fw.wait_until(lambda: open_fds(node.proc.pid) <= fds_before + 5,
                      message="the node to release the descriptors")
        self.assertEqual(node.rpc_result("get_balance", [fw.DEV_WALLET]), fw.TOTAL_SUPPLY)


class BadSignatureFloodTest(unittest.TestCase):
    TXS = 100000
    BATCH = 5000

    def test_flood_of_bad_signatures_is_dropped_with_flat_memory(self):
        authority, alice, bob, mallory = fw.Key(), fw.Key(), fw.Key(), fw.Key()
        node = fw.TestNode("flood", authority=authority)
        self.addCleanup(node.cleanup)
        # A hundred thousand log lines go to a file, not into this process.
        node.stderr_path = os.path.join(node.dir, "stderr.log")
        subprocess.run([tool("vantrel-test-seed"), node.db, "%s=%d" % (alice.address, 10**9)],
                       check=True, capture_output=True, timeout=60)
        node.start().wait_rpc_ready()
        peer = node.connect_peer()
        self.addCleanup(peer.close)
        peer.wait_for_message(fw.HANDSHAKE)

        # Well-formed transfers whose signature is mallory's, over another text.
        bogus = mallory.sign_text("not this transfer").hex()
        now = int(time.time())

        def batch(start):
            txs = []
            for n in range(start, start + self.BATCH):
                tx = {"id": "", "from": mallory.address, "to": bob.address, "amount": 1 + n,
                      "fee": 0, "timestamp": now, "nonce": n, "signature": bogus,
                      "pubkey": mallory.pub_hex}
                tx["id"] = fw.tx_hash(tx)
                txs.append(tx)
            return txs

        pid = node.proc.pid
        first = batch(0)
        self.assertEqual(node.rpc_result("send_transaction", first), first[0]["id"])
        base = rss(pid)
        for start in range(self.BATCH, self.TXS, self.BATCH):
            node.rpc_result("send_transaction", batch(start))
        # Every submission was handled before the last call answered.
        if MEMORY_CHECKED:
            self.assertLess(rss(pid) - base, 64 * MIB)

        # Good transfers still go through, one block after another.
        good = [fw.make_tx(alice, bob.address, 1000, 10, n) for n in range(3)]
        self.assertEqual(node.rpc_result("send_transaction", good), good[0]["id"])
        fw.wait_until(lambda: node.rpc_result("get_nonce", [alice.address]) == 3,
                      message="the good transfers to be mined")
        self.assertEqual(node.rpc_result("get_balance", [bob.address]), 3000)
        for tx in good:
            self.assertEqual(node.rpc_result("get_transaction", [tx["id"]])["id"], tx["id"])
        self.assertEqual(node.rpc("get_transaction", [first[0]["id"]])["error"],
                         "Transaction not found")
        if MEMORY_CHECKED:
            self.assertLess(rss(pid) - base, 64 * MIB)

        # Each bad one was logged once and relayed to no one.
        dropped = 0
        relayed = 0
        with open(node.stderr_path, "rb") as f:
            for line in f:
                if b" TxPool: Dropped invalid signature tx " in line:
                    dropped += 1
                elif b" Broadcasting message type 2 " in line:
                    relayed += 1
        self.assertEqual(dropped, self.TXS)
        self.assertEqual(relayed, len(good))
        self.assertEqual(sorted(m["payload"]["id"] for m in peer.received(fw.TX)),
                         sorted(tx["id"] for tx in good))


if __name__ == "__main__":
    unittest.main()
