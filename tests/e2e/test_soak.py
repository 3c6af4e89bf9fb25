"""Soak: an authority under mixed load for VANTREL_SOAK_SECONDS (60 by
default; run 600 for the ten-minute soak): signed transfers over RPC from
many senders, chain queries and page requests on keep-alive and on fresh
connections, a follower process that connects, catches up and leaves over and
over, and raw peers that come and go.

The node starts on a long chain (VANTREL_SOAK_CHAIN blocks x transfers,
1500x150 by default), and the first third of the run is a warm-up in which
the queries walk it all, so the node's bounded caches (decoded blocks,
LevelDB's block cache) are full before memory is judged. At the end the
authority's open descriptors are back to where they were before the load
(sockets exactly, store files within a small margin), its resident memory
grew by no more than one LevelDB write buffer after the warm-up, every
accepted transfer is in a block, and the follower holds the authority's
chain.

Under a sanitizer (VANTREL_SANITIZER set) the chain is short and the memory
bound is not checked, since shadow memory and quarantined blocks grow by
design."""

import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framework import (HANDSHAKE, REPO_ROOT, Key, TestNode, make_tx,  # noqa: E402
                       wait_until)

SOAK_SECONDS = float(os.environ.get("VANTREL_SOAK_SECONDS", "60"))
SANITIZER = os.environ.get("VANTREL_SANITIZER")
CHAIN_BLOCKS, CHAIN_PER_BLOCK = (int(n) for n in os.environ.get(
    "VANTREL_SOAK_CHAIN", "200x50" if SANITIZER else "1500x150").split("x"))
SENDERS = 150
FUNDS = 10**12
EXPLORER_HOST = "explorer.vantrel.local"
# Resident memory after the warm-up moves in a sawtooth: the store's write
# buffer (16 MiB, two while one is flushed) fills with the new blocks and is
# released by each flush. So the trend is judged on the troughs: the lowest
# sample of the last third may exceed the lowest of the middle third by at
# most RSS_TREND_SLACK_KIB, and no sample after the warm-up may exceed the
# first one after it by more than RSS_PEAK_SLACK_KIB.
RSS_TREND_SLACK_KIB = 16 * 1024
RSS_PEAK_SLACK_KIB = 64 * 1024
STORE_FD_SLACK = 8


def tool(name):
    build = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
    return os.path.join(build, name)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def descriptors(pid):
    """(sockets, other descriptors) the process holds open."""
    sockets = other = 0
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:"):
            sockets += 1
        else:
            other += 1
    return sockets, other


class Worker(threading.Thread):
    """Runs step() until stopped; counts rounds and keeps the first error."""

    def __init__(self, name, step, pause):
        super().__init__(daemon=True, name=name)
        self.step, self.pause = step, pause
        self.stop_flag = threading.Event()
        self.rounds = 0
        self.error = None

    def run(self):
        while not self.stop_flag.is_set():
            try:
                self.step()
                self.rounds += 1
            except Exception as e:  # noqa: BLE001 - reported at the end
                if self.error is None:
                    self.error = "%s: %r" % (self.name, e)
            self.stop_flag.wait(self.pause)


class Rpc:
    """One keep-alive connection to a node's RPC endpoint."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def call(self, method, params=None):
        body = {"method": method, "id": 1}
        if params is not None:
            body["params"] = params
        self.conn.request("POST", "/rpc", body=json.dumps(body),
                          headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        payload = resp.read()
        assert resp.status == 200, "%s: status %d" % (method, resp.status)
        answer = json.loads(payload)
        assert not answer.get("error"), "%s %s: %s" % (method, params, answer["error"])
        return answer.get("result")

    def get(self, path, host):
        self.conn.request("GET", path, headers={"Host": host})
        resp = self.conn.getresponse()
        resp.read()
        return resp.status

    def close(self):
        self.conn.close()


class Transfers:
    """Each round sends every sender's next transfer; a sender waits until
    its previous one is in a block (its nonce moved) before sending again."""

    def __init__(self, node, senders, sink):
        self.node, self.senders, self.sink = node, senders, sink
        self.rpc = Rpc(node.rpc_port)
        self.next_nonce = {k.address: 0 for k in senders}
        self.sent_amount = 0
        self.rng = random.Random(3)

    def step(self):
        batch = []
        for key in self.senders:
            nonce = self.rpc.call("get_nonce", [key.address])
            if nonce == self.next_nonce[key.address]:
                amount = self.rng.randrange(1, 10**6)
                batch.append((amount, make_tx(key, self.sink.address, amount, 1, nonce)))
                self.next_nonce[key.address] = nonce + 1
        if batch:
            self.rpc.call("send_transaction", [tx for _, tx in batch])
            self.sent_amount += sum(amount for amount, _ in batch)


class Queries:
    """Chain queries and pages: on one keep-alive connection, plus a fresh
    connection per round."""

    def __init__(self, node, senders):
        self.node, self.senders = node, senders
        self.rpc = Rpc(node.rpc_port)
        self.rng = random.Random(5)
        self.round = 0

    def step(self):
        address = self.rng.choice(self.senders).address
        self.rpc.call("get_balance", [address])
        blocks = self.rpc.call("get_latest_blocks")
        block = self.rng.choice(blocks)
        self.rpc.call("get_block", [block["hash"]])
        if block.get("transactions") and block["header"]["height"] > 0:  # genesis is not indexed
            tx_id = block["transactions"][0]["id"]
            assert self.rpc.call("get_transaction", [tx_id])["id"] == tx_id, tx_id
        self.round += 1
        if self.round % 5 == 1:  # walks the whole chain (for the total)
            self.rpc.call("get_transactions_by_address", [address, 20, 0])
        self.rpc.call("get_latest_transactions", [50])
        for path, host in (("/", EXPLORER_HOST), ("/block/" + block["hash"], EXPLORER_HOST),
                           ("/", "localhost")):
            status = self.rpc.get(path, host)
            assert status == 200, "GET %s (Host %s): %d" % (path, host, status)
        fresh = Rpc(self.node.rpc_port)
        try:
            fresh.call("get_nonce", [address])
        finally:
            fresh.close()


class RawPeers:
    """A raw peer that handshakes, asks for blocks, and leaves."""

    def __init__(self, node):
        self.node = node

    def step(self):
        peer = self.node.connect_peer()
        try:
            peer.handshake(0)
            peer.wait_for_message(HANDSHAKE, timeout=30)
        finally:
            peer.close()


class Followers:
    """A follower process that starts, catches up with the authority, and
    stops; its store is kept, so each round it resumes from where it was."""

    def __init__(self, authority, authority_key):
        self.authority = authority
        self.node = TestNode("follower", authority_public_key=authority_key.pub_hex,
                             peer="127.0.0.1:%d" % authority.p2p_port)
        # Starts from a copy of the authority's store before the run.
        shutil.copytree(authority.db, self.node.db)
        self.rpc = Rpc(authority.rpc_port)
        self.last_height = 0

    @staticmethod
    def tip_of(node):
        fresh = Rpc(node.rpc_port)
        try:
            return fresh.call("get_latest_blocks")[0]
        finally:
            fresh.close()

    def height_of(self, node):
        return self.tip_of(node)["header"]["height"]

    def step(self):
        target = self.height_of(self.authority)
        self.node.start().wait_rpc_ready()
        try:
            wait_until(lambda: self.height_of(self.node) >= target, timeout=120,
                       interval=0.2, message="the follower to reach height %d" % target)
            tip = self.tip_of(self.node)
            # Its tip is the authority's block at that height (a block's hash
            # covers its parent's, so the whole chain matches).
            same = self.rpc.call("get_block", [tip["hash"]])
            assert same["header"]["height"] == tip["header"]["height"], \
                "the follower's tip %s is not on the authority's chain" % tip["hash"]
            self.last_height = tip["header"]["height"]
        finally:
            self.node.stop()


def main():
    authority_key = Key()
    senders = [Key() for _ in range(SENDERS)]
    sink = Key()
    authority = TestNode("authority", authority=authority_key,
                         extra_env={"VANTREL_EXPLORER_HOST": EXPLORER_HOST}, cwd=REPO_ROOT)
    seed_file = os.path.join(authority.dir, "seeds.txt")
    with open(seed_file, "w") as f:
        for key in senders:
            f.write("%s %d\n" % (key.address, FUNDS))
    key_file = os.path.join(authority.dir, "prefill.key")
    with open(key_file, "w") as f:
        f.write(authority_key.private_hex + "\n")
    subprocess.run([tool("vantrel-test-seed"), authority.db, "--chain", str(CHAIN_BLOCKS),
                    str(CHAIN_PER_BLOCK), key_file], check=True, capture_output=True)
    subprocess.run([tool("vantrel-test-seed"), authority.db, "--file", seed_file],
                   check=True, capture_output=True)
    followers = Followers(authority, authority_key)
    workers = []
    try:
        authority.start().wait_rpc_ready()
        pid = authority.proc.pid
        base_sockets, base_other = descriptors(pid)

        transfers = Transfers(authority, senders, sink)
        queries = [Queries(authority, senders) for _ in range(2)]
        workers = [Worker("transfers", transfers.step, 0.5),
                   Worker("queries-1", queries[0].step, 0.0),
                   Worker("queries-2", queries[1].step, 0.0),
                   Worker("raw-peers", RawPeers(authority).step, 1.0),
                   Worker("followers", followers.step, 2.0)]
        for w in workers:
            w.start()

        start = time.monotonic()
        warmup_end = start + SOAK_SECONDS / 3
        samples = []  # (seconds since start, rss KiB, sockets, other fds)
        warm_rss = warm_other = None
        while time.monotonic() - start < SOAK_SECONDS:
            time.sleep(min(5.0, SOAK_SECONDS / 20))
            now = time.monotonic()
            sockets, other = descriptors(pid)
            samples.append((round(now - start), rss_kib(pid), sockets, other))
            if warm_rss is None and now >= warmup_end:
                warm_rss, warm_other = samples[-1][1], samples[-1][3]
            for w in workers:
                assert w.error is None, w.error
            assert authority.returncode() is None, "the authority exited: %s" % \
                "\n".join(authority.stderr_lines()[-20:])

        for w in workers:
            w.stop_flag.set()
        for w in workers:
            w.join(timeout=180)
            assert not w.is_alive(), "%s did not stop" % w.name
            assert w.error is None, w.error
            assert w.rounds > 0, "%s never completed a round" % w.name
        end_rss = rss_kib(pid)
        peak_rss = max(s[1] for s in samples)

        # Every accepted transfer lands in a block: the sink gets each amount.
        wait_until(lambda: transfers.rpc.call("get_balance", [sink.address]) ==
                   transfers.sent_amount, timeout=60, interval=0.5,
                   message="every accepted transfer to be mined")
        assert followers.last_height > 0, "the follower never synced a block"

        # Every client has gone: the descriptors are back to the baseline.
        for client in [transfers.rpc, followers.rpc] + [q.rpc for q in queries]:
            client.close()

        def settled():
            sockets, other = descriptors(pid)
            # The store opens its table files as the walks first read them.
            return sockets <= base_sockets and other <= warm_other + STORE_FD_SLACK
        try:
            wait_until(settled, timeout=30, interval=0.5, message="descriptors to settle")
        except AssertionError:
            raise AssertionError("descriptors: baseline %s, after warm-up %d, now %s, samples %s" % (
                (base_sockets, base_other), warm_other, descriptors(pid), samples))
        middle = [r for t, r, _, _ in samples if SOAK_SECONDS / 3 <= t < 2 * SOAK_SECONDS / 3]
        last = [r for t, r, _, _ in samples if t >= 2 * SOAK_SECONDS / 3]
        if not SANITIZER:
            assert min(last) <= min(middle) + RSS_TREND_SLACK_KIB, \
                "resident memory keeps growing: lowest %d KiB in the middle third, %d KiB " \
                "in the last: %s" % (min(middle), min(last), samples)
            assert max(middle + last) <= warm_rss + RSS_PEAK_SLACK_KIB, \
                "resident memory peaked at %d KiB after %d KiB at the warm-up's end: %s" % (
                    max(middle + last), warm_rss, samples)
        rounds = {w.name: w.rounds for w in workers}
        print("soak: %.0f s on a chain of %dx%d, rounds %s, transfers %d, follower height %d" % (
            SOAK_SECONDS, CHAIN_BLOCKS, CHAIN_PER_BLOCK, rounds,
            sum(transfers.next_nonce.values()), followers.last_height))
        print("soak: rss KiB at warm-up end %d, lowest middle/last third %d/%d, end %d, peak %d;"
              " descriptors baseline %s, other after warm-up %d, end %s" % (
                  warm_rss, min(middle), min(last), end_rss, peak_rss,
                  (base_sockets, base_other), warm_other, descriptors(pid)))
        print("soak: samples (s, rss KiB, sockets, other fds): %s" % samples)
    finally:
        for w in workers:
            w.stop_flag.set()
        followers.node.cleanup()
        authority.cleanup()


if __name__ == "__main__":
    main()
