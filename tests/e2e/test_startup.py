"""Start-up of a real vantrel process: the command line, the environment
settings and the ports, and what the node prints on its first and later
starts.

Proves that
- -h, -help and --help print the usage listing alone on standard error and
  exit 0; an unknown flag prints "flag provided but not defined: -x" and the
  listing and exits 2; in both cases no store is created;
- a malformed key in VANTREL_AUTHORITY_KEY or in the file named by
  VANTREL_AUTHORITY_KEY_FILE, an unreadable key file, or a key and
  VANTREL_AUTHORITY_PUBLIC_KEY that disagree stop the node with status 2 and
  one log line naming the variable, before the store is opened, and the key
  is never echoed;
- VANTREL_AUTHORITY_KEY_FILE wins over VANTREL_AUTHORITY_KEY: the node signs
  its blocks with the file's key;
- an HTTP port already in use lets the start-up run through the banner and
  the address announcement, then logs the listen error and exits 1; a peer port in use stops the node with a non-zero status;
- the first start on an empty store prints the genesis line, then the banner
  with the genesis hash and a balance of 100000000; a second start on that
  store prints the same banner without the genesis line.
"""

import os
import shutil
import socket
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import framework as fw  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

GENESIS_LINE = "No existing chain found. Creating genesis block..."
BANNER = ["Vantrel Coin Node Started", "Last Block Hash: " + fw.GENESIS_HASH,
          "Dev Wallet Balance: 100000000 VEK"]
USAGE_BODY = ('  -db string\n'
              '    \tDatabase path (default "./vantrel.db")\n'
              '  -p2p int\n'
              '    \tP2P port (default 6000)\n'
              '  -peer string\n'
              '    \tPeer address to connect to\n'
              '  -port int\n'
              '    \tAPI port (default 3001)\n')
# A scalar above the curve order: 64 hexadecimal characters, not a key.
OUT_OF_RANGE_KEY = "f" * 64


def run_to_exit(node):
    """Starts node, waits for it to end by itself, gives its status."""
    node.start()
    fw.wait_until(lambda: node.returncode() is not None, message="%s to exit" % node.name)
    node.stop()  # collects the rest of its output
    return node.returncode()


def everything_printed(node):
    return "\n".join(node.stdout_lines() + node.stderr_lines())


def signed_by(block, key):
    sig = block["header"]["signature"]
    if len(sig) != 128:
        return False
    try:
        key.private_key.public_key().verify(
            utils.encode_dss_signature(int(sig[:64], 16), int(sig[64:], 16)),
            block["hash"].encode("ascii")[:32], ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        return True
    except InvalidSignature:
        return False


class CommandLineTest(unittest.TestCase):
    def node(self, *args, **kwargs):
        node = fw.TestNode("cli", extra_args=args, **kwargs)
        self.addCleanup(node.cleanup)
        return node

    def test_help_prints_the_usage_and_exits_0(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                node = self.node(flag)
                self.assertEqual(run_to_exit(node), 0)
                self.assertEqual(node.stdout_lines(), [])
                self.assertEqual("\n".join(node.stderr_lines()) + "\n",
                                 "Usage of %s:\n" % fw.node_bin() + USAGE_BODY)
                self.assertFalse(os.path.exists(node.db))

    def test_unknown_flag_exits_2_with_the_usage(self):
        node = self.node("-x")
        self.assertEqual(run_to_exit(node), 2)
        self.assertEqual(node.stdout_lines(), [])
        self.assertEqual("\n".join(node.stderr_lines()) + "\n",
                         "flag provided but not defined: -x\nUsage of %s:\n" % fw.node_bin() +
                         USAGE_BODY)
        self.assertFalse(os.path.exists(node.db))


class AuthorityKeyTest(unittest.TestCase):
    def refused(self, env, message):
        node = fw.TestNode("key", extra_env=env)
        self.addCleanup(node.cleanup)
        self.assertEqual(run_to_exit(node), 2)
        self.assertEqual(node.stdout_lines(), [])
        self.assertEqual(node.logs(), [message])
        self.assertFalse(os.path.exists(node.db), "the store was opened")
        return node

    def test_malformed_key_names_the_variable_and_is_not_echoed(self):
        secretish = "0123456789abcdef" * 4
        for key in (OUT_OF_RANGE_KEY, secretish[:-1], secretish + "0", "zz" + secretish[2:]):
            with self.subTest(key=key):
                node = self.refused({"VANTREL_AUTHORITY_KEY": key},
                                    "VANTREL_AUTHORITY_KEY: not a valid authority key (64 "
                                    "hexadecimal characters naming a P-256 scalar in 1..n-1)")
                printed = everything_printed(node)
                self.assertNotIn(key, printed)
                self.assertNotIn(key[:16], printed)

    def test_malformed_key_file_names_its_variable(self):
        scratch = tempfile.mkdtemp(prefix="vantrel-key-")
        self.addCleanup(shutil.rmtree, scratch, True)
        path = os.path.join(scratch, "bad.key")
        with open(path, "w") as f:
            f.write(OUT_OF_RANGE_KEY + "\n")
        os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)
        node = self.refused({"VANTREL_AUTHORITY_KEY_FILE": path},
                            "VANTREL_AUTHORITY_KEY_FILE: not a valid authority key (64 "
                            "hexadecimal characters naming a P-256 scalar in 1..n-1)")
        self.assertNotIn(OUT_OF_RANGE_KEY, everything_printed(node))

    def test_unreadable_key_file(self):
        missing = "/nonexistent/vantrel/authority.key"
        self.refused({"VANTREL_AUTHORITY_KEY_FILE": missing},
                     "VANTREL_AUTHORITY_KEY_FILE: cannot read " + missing)

    def test_key_and_public_key_that_disagree(self):
        key, other = fw.Key(), fw.Key()
        node = self.refused({"VANTREL_AUTHORITY_KEY": key.private_hex,
                             "VANTREL_AUTHORITY_PUBLIC_KEY": other.pub_hex},
                            "VANTREL_AUTHORITY_PUBLIC_KEY: does not match VANTREL_AUTHORITY_KEY")
        self.assertNotIn(key.private_hex, everything_printed(node))

    def test_key_file_wins_over_the_key_variable(self):
        file_key, env_key, alice = fw.Key(), fw.Key(), fw.Key()
        # The framework hands file_key over in VANTREL_AUTHORITY_KEY_FILE.
        node = fw.TestNode("key-file", authority=file_key,
                           extra_env={"VANTREL_AUTHORITY_KEY": env_key.private_hex,
                                      "VANTREL_AUTHORITY_PUBLIC_KEY": file_key.pub_hex})
        self.addCleanup(node.cleanup)
        node.start().wait_rpc_ready()
        self.assertEqual(node.find_logs("No authority key set"), [])
        # An unfunded transfer: refused, but a block is produced and signed.
        node.rpc_result("send_transaction", [fw.make_tx(alice, file_key.address, 1, 0, 0)])
        node.wait_for_stdout("Mined & Signed Block: ")
        tip = node.rpc_result("get_latest_blocks")[0]
        self.assertEqual(tip["header"]["height"], 1)
        self.assertTrue(signed_by(tip, file_key))
        self.assertFalse(signed_by(tip, env_key))


class PortsTest(unittest.TestCase):
    def taken_port(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(("0.0.0.0", 0))
        sock.listen()
        return sock.getsockname()[1]

    def test_http_port_in_use_exits_1_after_the_start_up(self):
        node = fw.TestNode("http-taken")
        self.addCleanup(node.cleanup)
        node.rpc_port = self.taken_port()
        self.assertEqual(run_to_exit(node), 1)
        out = node.stdout_lines()
        self.assertEqual(out[:4], [GENESIS_LINE] + BANNER)
        self.assertEqual(out[4], "Available on (Local):")
        self.assertIn("  http://127.0.0.1:%d" % node.rpc_port, out[5:])
        # The peer listener's thread has been started too, and may log that
        # it listens at any point before the exit, or not at all.
        logs = [l for l in node.logs() if not l.startswith("P2P Server started on port")]
        self.assertEqual(logs[-2:], ["API Server started on port %d" % node.rpc_port,
                                     "listen tcp :%d: bind: address already in use"
                                     % node.rpc_port])

    def test_peer_port_in_use_stops_the_node(self):
        node = fw.TestNode("p2p-taken")
        self.addCleanup(node.cleanup)
        node.p2p_port = self.taken_port()
        self.assertNotEqual(run_to_exit(node), 0)
        self.assertIn("listen tcp :%d: bind: Address already in use" % node.p2p_port,
                      node.logs())
        self.assertEqual(node.find_logs("P2P Server started"), [])


class FirstAndLaterStartTest(unittest.TestCase):
    def test_genesis_line_only_on_the_first_start(self):
        first = fw.TestNode("first")
        self.addCleanup(first.cleanup)
        first.start().wait_rpc_ready()
        self.assertEqual(first.stdout_lines()[:4], [GENESIS_LINE] + BANNER)
        self.assertEqual(first.rpc_result("get_balance", [fw.DEV_WALLET]), fw.TOTAL_SUPPLY)
        first.stop()

        again = fw.TestNode("again")
        self.addCleanup(again.cleanup)
        again.db = first.db
        again.start().wait_rpc_ready()
        self.assertEqual(again.stdout_lines()[:3], BANNER)
        self.assertNotIn(GENESIS_LINE, again.stdout_lines())
        self.assertEqual(again.rpc_result("get_latest_blocks")[0]["hash"], fw.GENESIS_HASH)


if __name__ == "__main__":
    unittest.main()
