"""Shared helpers for the end-to-end tests.

Starts real vantrel processes on loopback, each with its own temporary store
directory and free ports, and captures their output line by line. Talks to a
node over RPC and over the raw peer protocol (FakePeer), and signs
transactions and blocks the way a wallet and the authority do, so a test can
play any of those parts.

Every test node runs with VANTREL_BOOTNODES and VANTREL_PUBLIC_IP_URL set
empty: it dials no outside peer and looks up no public address.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

DEV_WALLET = "vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03"
TREASURY_WALLET = "vek1dkstjxph9zv923we38ncu2rr5fs6qparecrh92"
ZERO_ADDRESS = "0" * 40
ZERO_HASH = "0" * 64
TOTAL_SUPPLY = 10**16
GENESIS_TIME = 1704067200
GENESIS_HASH = "5d7513e4e4063127ae200502765c4c443a4ae18d9da5ef8b5b0f11e0843ed876"
EMPTY_LIST_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

# Peer message types.
HANDSHAKE, BLOCK, TX, GET_BLOCKS, BLOCKS = 0, 1, 2, 3, 4

DEFAULT_TIMEOUT = 60.0

_LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def node_bin():
    # Absolute, since nodes run in their own working directories.
    return os.path.abspath(os.environ.get("VANTREL_BIN") or os.path.join(REPO_ROOT, "build", "vantrel"))


def wallet_bin():
    return os.path.abspath(os.environ.get("VANTREL_WALLET_BIN") or
                           os.path.join(REPO_ROOT, "build", "vantrel-wallet"))


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.05, message="condition"):
    """Polls predicate until it returns a true value, which is returned.

    The timeout only guards against a hang; tests never rely on timing."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + message)
        time.sleep(interval)


# ---- JSON in the node's own form ---------------------------------------------


def encode_json(obj):
    """Compact JSON with the node's escapes ("<", ">", "&", U+2028, U+2029)."""
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    # These characters can only occur inside strings.
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


# ---- hashes, addresses and signatures -------------------------------------------

_BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def _bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((top >> i) & 1) else 0
    return chk


def bech32_encode(hrp, data8):
    """BIP-173 Bech32 (constant 1) of 8-bit data regrouped into 5-bit groups."""
    acc, bits, data5 = 0, 0, []
    for b in data8:
        acc = (acc << 8) | b
        bits += 8
        while bits >= 5:
            bits -= 5
            data5.append((acc >> bits) & 31)
    if bits:
        data5.append((acc << (5 - bits)) & 31)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    polymod = _bech32_polymod(expanded + data5 + [0] * 6) ^ 1
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(_BECH32_CHARSET[d] for d in data5 + checksum)


def pubkey_to_address(pub_bytes):
    return bech32_encode("vek", hashlib.sha256(pub_bytes).digest()[:20])


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def tx_hash(tx):
    return sha256_hex("%s%s%d%d%d%d" % (tx["from"], tx["to"], tx["amount"], tx["fee"],
                                        tx["timestamp"], tx["nonce"]))


def tx_list_hash(txs):
    return sha256_hex("".join(t["id"] for t in (txs or [])))


def block_hash(header):
    return sha256_hex("%s%s%s%d%d%d" % (header["parent_hash"], header["coinbase"],
                                        header["tx_hash"], header["timestamp"],
                                        header["height"], header["nonce"]))


class Key:
    """A P-256 key pair: a wallet's, or the authority's."""

    def __init__(self, private_key=None):
        self.private_key = private_key or ec.generate_private_key(ec.SECP256R1())
        nums = self.private_key.public_key().public_numbers()
        self.pub_bytes = nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")
        self.pub_hex = self.pub_bytes.hex()
        self.address = pubkey_to_address(self.pub_bytes)

    @classmethod
    def from_private_hex(cls, hex_text):
        d = int(hex_text, 16)
        return cls(ec.derive_private_key(d, ec.SECP256R1()))

    @property
    def private_hex(self):
        return "%064x" % self.private_key.private_numbers().private_value

    def sign_digest32(self, digest):
        """ECDSA over a ready 32-byte digest; r||s as 64 bytes."""
        der = self.private_key.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        r, s = utils.decode_dss_signature(der)
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")

    def sign_text(self, text):
        """ECDSA P-256 with SHA-256 over the bytes of text; r||s as 64 bytes."""
        return self.sign_digest32(hashlib.sha256(text.encode("utf-8")).digest())


def make_tx(key, to, amount, fee, nonce, timestamp=None):
    """A transfer signed like a wallet signs it: the ID is the hash of the
    content and the signature covers the ID text."""
    tx = {
        "id": "",
        "from": key.address,
        "to": to,
        "amount": amount,
        "fee": fee,
        "timestamp": int(time.time()) if timestamp is None else timestamp,
        "nonce": nonce,
        "signature": "",
        "pubkey": key.pub_hex,
    }
    tx["id"] = tx_hash(tx)
    tx["signature"] = key.sign_text(tx["id"]).hex()
    return tx


def make_mint_tx(to, amount, timestamp=None, nonce=0):
    """A system transaction from the zero address: valid with no signature.
    Only reaches a chain inside a block the authority signed."""
    tx = {
        "id": "",
        "from": ZERO_ADDRESS,
        "to": to,
        "amount": amount,
        "fee": 0,
        "timestamp": int(time.time()) if timestamp is None else timestamp,
        "nonce": nonce,
        "signature": "",
        "pubkey": "",
    }
    tx["id"] = tx_hash(tx)
    return tx


def genesis_block():
    premine = {
        "id": "genesis_tx", "from": ZERO_ADDRESS, "to": DEV_WALLET, "amount": TOTAL_SUPPLY,
        "fee": 0, "timestamp": GENESIS_TIME, "nonce": 0, "signature": "", "pubkey": "",
    }
    header = {
        "parent_hash": ZERO_HASH, "coinbase": DEV_WALLET, "tx_hash": tx_hash(premine),
        "timestamp": GENESIS_TIME, "height": 0, "nonce": 0, "signature": "",
    }
    return {"header": header, "transactions": [premine], "hash": block_hash(header)}


def sign_block(block, key):
    """Signs like the authority: the digest handed to ECDSA is the hash text's
    first 32 ASCII bytes. Sets the signature and the hash."""
    block["header"]["signature"] = ""
    h = block_hash(block["header"])
    block["header"]["signature"] = key.sign_digest32(h.encode("ascii")[:32]).hex()
    block["hash"] = h
    return block


def make_block(parent, txs, authority, timestamp=None, coinbase=DEV_WALLET):
    """The next block on top of parent (a block dict), signed by authority
    (a Key) unless it is None. txs None gives an absent list."""
    header = {
        "parent_hash": parent["hash"],
        "coinbase": coinbase,
        "tx_hash": tx_list_hash(txs),
        "timestamp": int(time.time()) if timestamp is None else timestamp,
        "height": parent["header"]["height"] + 1,
        "nonce": 0,
        "signature": "",
    }
    block = {"header": header, "transactions": txs, "hash": block_hash(header)}
    if authority is not None:
        sign_block(block, authority)
    return block


def encode_message(msg_type, payload):
    """One envelope with its line feed. payload: a JSON-able object, or a str
    inserted as raw JSON text."""
    raw = payload if isinstance(payload, str) else encode_json(payload)
    return ('{"type":%d,"payload":%s}\n' % (msg_type, raw)).encode("utf-8")


# ---- a fake peer ---------------------------------------------------------------------


class FakePeer:
    """A raw peer connection to a node: sends arbitrary bytes or envelopes and
    collects every complete message the node writes."""

    def __init__(self, port, host="127.0.0.1", timeout=DEFAULT_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(None)
        self.raw = bytearray()      # every byte received, in order
        self.messages = []          # decoded envelopes (dicts), in order
        self.closed = False         # the node closed the connection
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read_loop, daemon=True)
        self._thread.start()

    @property
    def local_addr(self):
        host, port = self.sock.getsockname()[:2]
        return "%s:%d" % (host, port)

    def _read_loop(self):
        decoder = json.JSONDecoder()
        text = ""
        pending = b""
        while True:
            try:
                data = self.sock.recv(1 << 16)
            except OSError:
                data = b""
            if not data:
                with self._lock:
                    self.closed = True
                return
            with self._lock:
                self.raw.extend(data)
            pending += data
            try:
                text += pending.decode("utf-8")
                pending = b""
            except UnicodeDecodeError:
                continue  # a character split across reads
            while True:
                stripped = text.lstrip(" \t\r\n")
                if not stripped:
                    text = ""
                    break
                try:
                    value, end = decoder.raw_decode(stripped)
                except ValueError:
                    text = stripped
                    break
                text = stripped[end:]
                with self._lock:
                    self.messages.append(value)

    def send_raw(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("utf-8"))

    def send(self, msg_type, payload):
        self.send_raw(encode_message(msg_type, payload))

    def handshake(self, height, version="1.0"):
        self.send(HANDSHAKE, {"Version": version, "Height": height})

    def send_blocks(self, blocks):
        self.send(BLOCKS, {"Blocks": blocks})

    def received(self, msg_type=None):
        with self._lock:
            return [m for m in self.messages if msg_type is None or m.get("type") == msg_type]

    def wait_for_message(self, msg_type, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits for at least count messages of msg_type; returns all of them."""
        return wait_until(lambda: len(self.received(msg_type)) >= count and self.received(msg_type),
                          timeout, message="%d message(s) of type %d" % (count, msg_type))

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        wait_until(lambda: self.closed, timeout, message="the node to close the connection")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# ---- a node process ------------------------------------------------------------------


class TestNode:
    """One vantrel process with its own store directory and ports.

    authority: a Key whose private key the node gets through
    VANTREL_AUTHORITY_KEY_FILE (it then mines); authority_public_key: hex X||Y
    given through VANTREL_AUTHORITY_PUBLIC_KEY (validation only).
    stderr_path: a file that takes the node's standard error instead of a
    pipe, for nodes that log a great deal (stderr_lines() reads it back).
    preexec_fn: run in the child before the node starts (e.g. to set limits)."""

    def __init__(self, name="node", authority=None, authority_public_key=None, peer=None,
                 extra_args=(), extra_env=None, cwd=None, stderr_path=None, preexec_fn=None):
        self.name = name
        self.authority = authority
        self.authority_public_key = authority_public_key
        self.peer = peer
        self.extra_args = list(extra_args)
        self.extra_env = dict(extra_env or {})
        self.dir = tempfile.mkdtemp(prefix="vantrel-%s-" % name)
        self.cwd = cwd or self.dir
        self.db = os.path.join(self.dir, "db")
        self.p2p_port = free_port()
        self.rpc_port = free_port()
        self.stderr_path = stderr_path
        self.preexec_fn = preexec_fn
        self.proc = None
        self._stdout = []
        self._stderr = []
        self._cv = threading.Condition()
        self._threads = []

    # -- life cycle

    def start(self):
        env = dict(os.environ)
        env["VANTREL_BOOTNODES"] = ""
        env["VANTREL_PUBLIC_IP_URL"] = ""
        env.pop("VANTREL_AUTHORITY_KEY_FILE", None)
        env.pop("VANTREL_AUTHORITY_PUBLIC_KEY", None)
        if self.authority is not None:
            key_file = os.path.join(self.dir, "authority.key")
            with open(key_file, "w") as f:
                f.write(self.authority.private_hex + "\n")
            os.chmod(key_file, 0o600)
            env["VANTREL_AUTHORITY_KEY_FILE"] = key_file
        if self.authority_public_key:
            env["VANTREL_AUTHORITY_PUBLIC_KEY"] = self.authority_public_key
        env.update(self.extra_env)
        args = [node_bin(), "-p2p", str(self.p2p_port), "-port", str(self.rpc_port), "-db", self.db]
        if self.peer:
            args += ["-peer", self.peer]
        args += self.extra_args
        stderr = subprocess.PIPE
        if self.stderr_path:
            stderr = open(self.stderr_path, "ab")
        try:
            self.proc = subprocess.Popen(args, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=stderr,
                                         preexec_fn=self.preexec_fn)
        finally:
            if self.stderr_path:
                stderr.close()
        pumps = [(self.proc.stdout, self._stdout)]
        if not self.stderr_path:
            pumps.append((self.proc.stderr, self._stderr))
        for stream, sink in pumps:
            t = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._cv:
                sink.append(line)
                self._cv.notify_all()
        stream.close()

    def wait_p2p_ready(self, timeout=DEFAULT_TIMEOUT):
        # Logged once the listener is bound; probing the port would log a peer.
        self.wait_for_log("P2P Server started on port", timeout=timeout)
        return self

    def wait_rpc_ready(self, timeout=DEFAULT_TIMEOUT):
        wait_until(lambda: self.has_rpc(), timeout, message="the RPC endpoint of " + self.name)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._threads:
            t.join(timeout=5)
        self._threads = []

    def cleanup(self):
        self.stop()
        if not os.environ.get("VANTREL_KEEP_TEST_DIRS"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def returncode(self):
        return self.proc.poll() if self.proc else None

    # -- output

    def stdout_lines(self):
        with self._cv:
            return list(self._stdout)

    def stderr_lines(self):
        if self.stderr_path:
            with open(self.stderr_path, "rb") as f:
                return [raw.decode("utf-8", errors="replace").rstrip("\n")
                        for raw in f if raw.endswith(b"\n")]
        with self._cv:
            return list(self._stderr)

    def logs(self):
        """Log lines (standard error) without their date and time prefix."""
        return [_LOG_PREFIX.sub("", line, count=1) for line in self.stderr_lines()]

    def log_mark(self):
        """Position to pass as start= to look only at lines logged later."""
        return len(self.stderr_lines())

    def find_logs(self, pattern, start=0):
        """Lines (prefix removed) from index start on that contain pattern
        (a str) or match it (a compiled regex)."""
        out = []
        for line in self.logs()[start:]:
            if isinstance(pattern, str):
                if pattern in line:
                    out.append(line)
            elif pattern.search(line):
                out.append(line)
        return out

    def wait_for_log(self, pattern, start=0, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until count lines match; returns the matching lines."""
        def found():
            lines = self.find_logs(pattern, start)
            if len(lines) >= count:
                return lines
            if self.returncode() is not None:
                raise AssertionError("%s exited (status %s) while waiting for %r; log:\n%s" % (
                    self.name, self.returncode(), pattern, "\n".join(self.stderr_lines()[-40:])))
            return None
        return wait_until(found, timeout, message="%r in the log of %s" % (pattern, self.name))

    def wait_for_stdout(self, text, timeout=DEFAULT_TIMEOUT):
        return wait_until(lambda: [l for l in self.stdout_lines() if text in l], timeout,
                          message="%r on the output of %s" % (text, self.name))

    # -- RPC

    def rpc(self, method, params=None, timeout=30):
        """Posts one request to /rpc and gives the decoded response object."""
        body = {"method": method, "id": 1}
        if params is not None:
            body["params"] = params
        req = urllib.request.Request("http://127.0.0.1:%d/rpc" % self.rpc_port,
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return json.loads(resp.read())

    def rpc_result(self, method, params=None):
        resp = self.rpc(method, params)
        if resp.get("error"):
            raise AssertionError("%s %s: %s" % (self.name, method, resp["error"]))
        return resp.get("result")

    def has_rpc(self):
        """True when the node answers on /rpc (the RPC server may be absent)."""
        try:
            resp = self.rpc("get_nonce", [ZERO_ADDRESS], timeout=2)
            return "result" in resp
        except (OSError, ValueError, urllib.error.URLError):
            return False

    # -- peer protocol

    def connect_peer(self):
        """A FakePeer connected to this node's peer port."""
        return FakePeer(self.p2p_port)
