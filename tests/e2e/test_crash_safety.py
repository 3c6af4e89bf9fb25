"""Crash safety: the authority and a follower are SIGKILLed at random moments
while transfers flow over RPC and the follower syncs, at least 20 times each.
After every kill the killed node's store must be consistent: the chain walks
back to genesis with consecutive heights and matching "h_" entries, every
chained transaction has its "tx_" entry, each sender's nonce equals its
transactions in the chain, and every balance equals a replay of the chain
(so the total supply is unchanged). The follower's chain must be a prefix of
the authority's, so its state equals the authority's at the same height.
The test fails if the kills did not land while the chain was growing."""

import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framework import Key, TestNode, make_tx, wait_until  # noqa: E402

KILLS_EACH = int(os.environ.get("VANTREL_CRASH_KILLS", "20"))
SENDERS = 12
FUNDS = 10**9


def tool(name):
    build = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
    return os.path.join(build, name)


def check_store(node, seed_file):
    out = subprocess.run([tool("vantrel-test-check"), node.db, seed_file],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, "%s store inconsistent:\n%s" % (node.name, out.stderr)
    return json.loads(out.stdout)


class Submitter(threading.Thread):
    """Keeps every sender's next transfer in the authority's pool."""

    def __init__(self, node, keys, sink):
        super().__init__(daemon=True)
        self.node, self.keys, self.sink = node, keys, sink
        self.stop_flag = threading.Event()

    def run(self):
        rng = random.Random(7)
        while not self.stop_flag.is_set():
            try:
                batch = []
                for key in self.keys:
                    nonce = self.node.rpc_result("get_nonce", [key.address])
                    for n in range(nonce, nonce + 2):
                        batch.append(make_tx(key, self.sink.address, rng.randrange(1, 1000),
                                             rng.randrange(0, 5), n))
                self.node.rpc("send_transaction", batch, timeout=10)
            except Exception:  # the node is down or restarting
                pass
            time.sleep(0.2)


def authority_hashes(node, height):
    """Hashes of the node's chain from genesis up to height, over RPC."""
    blocks = node.rpc_result("get_latest_blocks")
    block = blocks[0]
    while block["header"]["height"] > height:
        block = node.rpc_result("get_block", [block["header"]["parent_hash"]])
    hashes = [block["hash"]]
    while block["header"]["height"] > 0:
        block = node.rpc_result("get_block", [block["header"]["parent_hash"]])
        hashes.append(block["hash"])
    return hashes[::-1]


def kill(node):
    assert node.returncode() is None, "%s died on its own: %s" % (node.name, node.logs()[-20:])
    node.proc.send_signal(signal.SIGKILL)
    node.proc.wait()
    assert node.proc.returncode == -signal.SIGKILL
    node.stop()


def main():
    authority_key = Key()
    senders = [Key() for _ in range(SENDERS)]
    sink = Key()
    authority = TestNode("authority", authority=authority_key)
    follower = TestNode("follower", authority_public_key=authority_key.pub_hex,
                        peer="127.0.0.1:%d" % authority.p2p_port)
    seed_file = os.path.join(authority.dir, "seeds.txt")
    with open(seed_file, "w") as f:
        for key in senders:
            f.write("%s %d\n" % (key.address, FUNDS))
    for node in (authority, follower):
        subprocess.run([tool("vantrel-test-seed"), node.db, "--file", seed_file], check=True,
                       capture_output=True)
    rng = random.Random(int(os.environ.get("VANTREL_CRASH_SEED", "1")))
    submitter = Submitter(authority, senders, sink)
    try:
        authority.start().wait_rpc_ready()
        follower.start().wait_p2p_ready()
        submitter.start()
        heights = []
        for i in range(2 * KILLS_EACH):
            victim = authority if i % 2 == 0 else follower
            time.sleep(rng.uniform(0.5, 6.0))
            kill(victim)
            state = check_store(victim, seed_file)
            heights.append(state["height"])
            if victim is follower and state["height"] > 0:
                # The follower's chain is the authority's up to its height.
                assert authority_hashes(authority, state["height"]) == state["hashes"], \
                    "the follower's chain is not a prefix of the authority's"
            victim.start()
            if victim is authority:
                authority.wait_rpc_ready()
            else:
                follower.wait_p2p_ready()
        submitter.stop_flag.set()
        submitter.join(timeout=30)
        # The kills landed while the chain grew, and the follower did sync.
        assert heights[-2] > heights[0] + 5, "the authority's chain did not grow: %s" % heights
        assert max(heights[1::2]) > 0, "the follower never synced a block: %s\n%s" % (
            heights, "\n".join(l for l in follower.logs() if "Tx" not in l and "type 2" not in l))
        print("crash safety: %d kills, authority heights %s, follower heights %s" % (
            len(heights), heights[0::2], heights[1::2]))
    finally:
        submitter.stop_flag.set()
        for node in (follower, authority):
            node.cleanup()


if __name__ == "__main__":
    main()
