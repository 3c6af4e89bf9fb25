"""Store faults: what the node does when its chain store fails under it or is
damaged before it starts.

Proves that
- a store write that fails while the authority produces a block (the file
  size limit reached part-way through a block's writes, the disk full, or the
  store made read-only)
  stops the node with the store's error on one log line and status 1, and
  leaves nothing half-written: restarted on that store, or on a copy taken
  off the full disk, the node finds a consistent chain (checked by
  vantrel-test-check) whose every produced block carries the authority's
  signature, and goes on producing;
- a damaged store (garbage in CURRENT or the MANIFEST, a table file cut
  short or gone, CURRENT lost) stops the node at start with the store's error
  and a non-zero status before the banner, and is never mistaken for a first
  start: no genesis block is written over it;
- a store that another process holds open (its LOCK) stops a second node at
  start with the lock error, while the first node keeps serving.
"""

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import framework as fw  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

FUNDS = 10**9
BANNER = "Vantrel Coin Node Started"
GENESIS_LINE = "No existing chain found. Creating genesis block..."


def tool(name):
    build = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(fw.REPO_ROOT, "build")
    return os.path.join(build, name)


def seed(db, grants, seed_file):
    """Funds accounts in a new store and records the grants for the checker."""
    with open(seed_file, "w") as f:
        for address, amount in grants.items():
            f.write("%s %d\n" % (address, amount))
    subprocess.run([tool("vantrel-test-seed"), db, "--file", seed_file], check=True,
                   capture_output=True, timeout=60)


def check_store(db, seed_file):
    """The checker's verdict on a stopped store: the chain's hashes, genesis first."""
    out = subprocess.run([tool("vantrel-test-check"), db, seed_file], capture_output=True,
                         text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError("store %s inconsistent:\n%s" % (db, out.stderr))
    return json.loads(out.stdout)["hashes"]


def log_file_size(db):
    """Size of the store's current write-ahead log (the highest numbered .log)."""
    logs = sorted((int(n[:-4]), n) for n in os.listdir(db) if re.fullmatch(r"\d+\.log", n))
    return os.path.getsize(os.path.join(db, logs[-1][1]))


def block_signed_by(block, key):
    """True when the block's signature verifies against key (the authority's
    digest: the first 32 ASCII bytes of the hash text)."""
    sig = block["header"]["signature"]
    if len(sig) != 128:
        return False
    r, s = int(sig[:64], 16), int(sig[64:], 16)
    digest = block["hash"].encode("ascii")[:32]
    try:
        key.private_key.public_key().verify(utils.encode_dss_signature(r, s), digest,
                                            ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        return True
    except InvalidSignature:
        return False


def wait_exit(node, timeout=60):
    fw.wait_until(lambda: node.returncode() is not None, timeout,
                  message="%s to stop" % node.name)
    node.stop()  # collects the rest of its output
    return node.returncode()


class ProductionWriteFaultTest(unittest.TestCase):
    """A block write that fails during production is fatal and half-writes nothing."""

    def setUp(self):
        self.authority = fw.Key()
        self.alice = fw.Key()
        self.bob = fw.Key()
        self.node = fw.TestNode("store-fault", authority=self.authority)
        self.addCleanup(self.node.cleanup)
        self.seed_file = os.path.join(self.node.dir, "seeds.txt")

    def transfer(self, node, nonce):
        # Same shape every time, so every cycle writes the same number of bytes.
        node.rpc_result("send_transaction", [fw.make_tx(self.alice, self.bob.address, 1000, 10,
                                                        nonce)])

    def mined_count(self, node):
        return len([l for l in node.stdout_lines() if l.startswith("Mined & Signed Block: ")])

    def wait_mined(self, node, count):
        fw.wait_until(lambda: self.mined_count(node) >= count or node.returncode() is not None,
                      message="block %d to be mined" % count)
        self.assertIsNone(node.returncode(), node.stderr_lines()[-10:])

    def assert_restart_is_consistent(self, db, failed_nonce):
        """The stopped store checks out, every produced block is signed, and
        a node restarted on it goes on producing from where it stopped."""
        hashes = check_store(db, self.seed_file)
        restarted = fw.TestNode("restarted", authority=self.authority)
        self.addCleanup(restarted.cleanup)
        restarted.db = db
        restarted.start().wait_rpc_ready()
        self.assertIn("Last Block Hash: %s" % hashes[-1], restarted.stdout_lines())
        self.assertNotIn(GENESIS_LINE, restarted.stdout_lines())
        for h in hashes[1:]:
            block = restarted.rpc_result("get_block", [h])
            self.assertTrue(block_signed_by(block, self.authority),
                            "block %d (%s) is stored without the authority's signature"
                            % (block["header"]["height"], h))
        # The transfer whose block failed was never applied.
        self.assertEqual(restarted.rpc_result("get_nonce", [self.alice.address]), failed_nonce)
        self.transfer(restarted, failed_nonce)
        fw.wait_until(lambda: restarted.rpc_result("get_nonce", [self.alice.address])
                      == failed_nonce + 1, message="the retried transfer to be mined")
        restarted.stop()
        self.assertEqual(len(check_store(db, self.seed_file)), len(hashes) + 1)

    def test_file_size_limit_cutting_a_block_short_is_fatal(self):
        """Regressions: the file size limit's signal (SIGXFSZ) killed the node
        without a word; and a produced block was committed unsigned, its
        signature stored by a second, unchecked write, so when that write
        failed the node ran on and the store kept a tip that no follower can
        ever validate."""
        seed(self.node.db, {self.alice.address: FUNDS}, self.seed_file)
        node = self.node.start().wait_rpc_ready()
        self.transfer(node, 0)
        self.wait_mined(node, 1)
        before = log_file_size(node.db)
        self.transfer(node, 1)
        self.wait_mined(node, 2)
        cycle_bytes = log_file_size(node.db) - before
        self.assertGreater(cycle_bytes, 1000)
        # The next, identical cycle may write all but the last few hundred
        # bytes of what one cycle wrote: it is cut short part-way through.
        limit = log_file_size(node.db) + cycle_bytes - 300
        resource.prlimit(node.proc.pid, resource.RLIMIT_FSIZE, (limit, limit))
        self.transfer(node, 2)
        fw.wait_until(lambda: self.mined_count(node) >= 3 or node.returncode() is not None,
                      message="the third cycle")
        failed = 2
        if node.returncode() is None:
            # Whatever was cut off did not stop the node; the next block will.
            failed = 3
            self.transfer(node, failed)
        self.assertEqual(wait_exit(node), 1)
        last = node.logs()[-1]
        self.assertRegex(last, r"^IO error: .*/\d+\.log: File too large$")
        self.assert_restart_is_consistent(node.db, failed)

    def test_store_made_read_only_while_running_is_fatal(self):
        """The store's directory and files are made immutable (chattr +i:
        root ignores file modes, and a filesystem holding the open log cannot
        be remounted read-only), so the next block's write is refused."""
        seed(self.node.db, {self.alice.address: FUNDS}, self.seed_file)
        node = self.node.start().wait_rpc_ready()
        self.transfer(node, 0)
        self.wait_mined(node, 1)
        frozen = subprocess.run(["chattr", "-R", "+i", node.db], capture_output=True, text=True)
        # Runs before the node's cleanup removes the directory.
        self.addCleanup(subprocess.run, ["chattr", "-R", "-i", node.db], capture_output=True)
        if frozen.returncode != 0:
            self.skipTest("cannot make the store immutable here: %s" % frozen.stderr.strip())
        self.transfer(node, 1)
        self.assertEqual(wait_exit(node), 1)
        self.assertRegex(node.logs()[-1], r"^IO error: .*: Operation not permitted$")
        self.assertEqual(self.mined_count(node), 1)
        # Writable again, the store holds the one block and goes on from it.
        subprocess.run(["chattr", "-R", "-i", node.db], check=True, capture_output=True)
        self.assert_restart_is_consistent(node.db, 1)

    def test_disk_full_is_fatal_and_a_copy_restarts(self):
        mount_dir = tempfile.mkdtemp(prefix="vantrel-full-")
        self.addCleanup(shutil.rmtree, mount_dir, True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount_dir],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", mount_dir], capture_output=True)
        self.node.db = os.path.join(mount_dir, "db")
        seed(self.node.db, {self.alice.address: FUNDS}, self.seed_file)
        node = self.node.start().wait_rpc_ready()
        self.transfer(node, 0)
        self.wait_mined(node, 1)
        # Fill the disk to the last byte.
        fd = os.open(os.path.join(mount_dir, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            for size in (1 << 16, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * size)
                except OSError:
                    pass
        finally:
            os.close(fd)
        # The log file's last memory page may still take a block or two.
        failed = None
        for nonce in range(1, 10):
            self.transfer(node, nonce)
            fw.wait_until(lambda: self.mined_count(node) > nonce or node.returncode() is not None,
                          message="block %d" % (nonce + 1))
            if node.returncode() is not None:
                failed = nonce
                break
        self.assertIsNotNone(failed, "the node produced blocks on a full disk")
        self.assertEqual(wait_exit(node), 1)
        self.assertRegex(node.logs()[-1], r"^IO error: .*: No space left on device$")
        # The operator copies the stopped store to a disk with room.
        healthy = os.path.join(self.node.dir, "copy")
        shutil.copytree(self.node.db, healthy)
        self.assert_restart_is_consistent(healthy, failed)


class DamagedStoreTest(unittest.TestCase):
    """A damaged store stops the node at start, before the banner."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vantrel-damaged-")
        cls.pristine = os.path.join(cls.work, "pristine")
        seed_file = os.path.join(cls.work, "seeds.txt")
        seed(cls.pristine, {fw.Key().address: FUNDS}, seed_file)
        # Opened once more, the store moves its log into a table file.
        check_store(cls.pristine, seed_file)
        names = os.listdir(cls.pristine)
        cls.manifest = [n for n in names if n.startswith("MANIFEST-")][0]
        cls.table = [n for n in names if n.endswith(".ldb")][0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def tables(self, db):
        return {n: os.path.getsize(os.path.join(db, n)) for n in os.listdir(db)
                if n.endswith(".ldb")}

    def assert_refused(self, damage, error):
        node = fw.TestNode("damaged")
        self.addCleanup(node.cleanup)
        shutil.copytree(self.pristine, node.db)
        damage(node.db)
        tables = self.tables(node.db)
        node.start()
        fw.wait_until(lambda: node.returncode() is not None or BANNER in node.stdout_lines(),
                      message="the node to stop or start")
        node.stop()
        self.assertNotEqual(node.returncode(), 0, node.stdout_lines())
        self.assertEqual(node.stdout_lines(), [])  # no genesis line, no banner
        self.assertEqual(len(node.logs()), 1, node.logs())
        self.assertRegex(node.logs()[0], error)
        # The damaged store's data is left as it was for the operator to repair.
        self.assertEqual(self.tables(node.db), tables)

    def test_undamaged_copy_starts(self):
        node = fw.TestNode("undamaged")
        self.addCleanup(node.cleanup)
        shutil.copytree(self.pristine, node.db)
        node.start().wait_rpc_ready()
        self.assertEqual(node.stdout_lines()[:2], [BANNER, "Last Block Hash: " + fw.GENESIS_HASH])

    def test_garbage_in_current(self):
        def damage(db):
            with open(os.path.join(db, "CURRENT"), "w") as f:
                f.write("garbage\n")
        self.assert_refused(damage, r"^Corruption: CURRENT points to a non-existent file: "
                                    r"NotFound: .*/garbage: No such file or directory$")

    def test_current_without_line_end(self):
        def damage(db):
            with open(os.path.join(db, "CURRENT"), "w") as f:
                f.write(self.manifest)
        self.assert_refused(damage, r"^Corruption: CURRENT file does not end with newline$")

    def test_garbage_in_manifest(self):
        def damage(db):
            with open(os.path.join(db, self.manifest), "wb") as f:
                f.write(bytes(range(256)) * 2)
        self.assert_refused(damage, r"^Corruption: ")

    def test_table_file_cut_short(self):
        def damage(db):
            path = os.path.join(db, self.table)
            os.truncate(path, os.path.getsize(path) // 2)
        self.assert_refused(damage, r"^Corruption: .*|^IO error: .*%s" % re.escape(self.table))

    def test_table_file_gone(self):
        self.assert_refused(lambda db: os.remove(os.path.join(db, self.table)),
                            r"^Corruption: 1 missing files; e\.g\.: .*/%s$" % re.escape(self.table))

    def test_lost_current_is_not_a_first_start(self):
        """Regression: with CURRENT gone the store library made a new, empty
        database over the old files, deleted them, and the node wrote a new
        genesis block: the whole chain silently lost."""
        self.assert_refused(lambda db: os.remove(os.path.join(db, "CURRENT")),
                            r"^.*/db: .*no CURRENT file")


class LockedStoreTest(unittest.TestCase):
    def test_second_node_on_a_store_in_use_stops(self):
        first = fw.TestNode("first")
        self.addCleanup(first.cleanup)
        first.start().wait_rpc_ready()
        second = fw.TestNode("second")
        self.addCleanup(second.cleanup)
        second.db = first.db
        second.start()
        self.assertNotEqual(wait_exit(second), 0)
        self.assertEqual(second.stdout_lines(), [])
        self.assertEqual(second.logs(), [
            "IO error: lock %s/LOCK: Resource temporarily unavailable" % first.db])
        # The first node is untouched and still serves its chain.
        self.assertIsNone(first.returncode())
        self.assertEqual(first.rpc_result("get_balance", [fw.DEV_WALLET]), fw.TOTAL_SUPPLY)


if __name__ == "__main__":
    unittest.main()
