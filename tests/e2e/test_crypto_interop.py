"""Signatures made by an independent implementation verify here, and back.

python3-cryptography stands in for wallets and other nodes:
- a transaction it signs (ECDSA P-256, SHA-256 over the ID text) passes the
  node's transaction check, run through `vantrel-wallet verify`;
- a transaction made by `vantrel-wallet sign` verifies in Python, with the ID,
  the address and the public key worked out independently;
- a block hash it signs (the first 32 characters of the hash text as the
  prehashed digest) passes the node's block check (`verify-block`), and a
  block signed by `vantrel-wallet sign-block` verifies in Python;
- keys from a key file derive the same public key in both.
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

WALLET = os.environ.get("VANTREL_WALLET_BIN", "build/vantrel-wallet")
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
DEV_WALLET = "vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03"
CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def address_of(pub_bytes):
    digest = hashlib.sha256(pub_bytes).digest()[:20]
    bits = int.from_bytes(digest, "big")
    groups = [(bits >> (5 * (31 - i))) & 31 for i in range(32)]
    hrp = "vek"
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    mod = bech32_polymod(expanded + groups + [0] * 6) ^ 1
    checksum = [(mod >> (5 * (5 - i))) & 31 for i in range(6)]
    return hrp + "1" + "".join(CHARSET[g] for g in groups + checksum)


def pub_bytes_of(public_key):
    nums = public_key.public_numbers()
    return nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")


def tx_id(tx):
    pre = "%s%s%d%d%d%d" % (tx["from"], tx["to"], tx["amount"], tx["fee"], tx["timestamp"],
                            tx["nonce"])
    return hashlib.sha256(pre.encode()).hexdigest()


def block_hash(header):
    pre = "%s%s%s%d%d%d" % (header["parent_hash"], header["coinbase"], header["tx_hash"],
                            header["timestamp"], header["height"], header["nonce"])
    return hashlib.sha256(pre.encode()).hexdigest()


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def wallet(*args, stdin=""):
    return subprocess.run([WALLET, *args], input=stdin, capture_output=True, text=True,
                          timeout=60)


class PythonSigner:
    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.pub = pub_bytes_of(self.key.public_key())
        self.address = address_of(self.pub)

    def sign_rs(self, message, algorithm):
        r, s = utils.decode_dss_signature(self.key.sign(message, ec.ECDSA(algorithm)))
        return r, s

    def transaction(self, amount=250, pad=32):
        tx = {"id": "", "from": self.address, "to": DEV_WALLET, "amount": amount, "fee": 1,
              "timestamp": 1700000000, "nonce": 3, "signature": "", "pubkey": self.pub.hex()}
        tx["id"] = tx_id(tx)
        r, s = self.sign_rs(tx["id"].encode(), hashes.SHA256())
        tx["signature"] = (r.to_bytes(pad, "big") + s.to_bytes(pad, "big")).hex()
        return tx

    def sign_block(self, block):
        digest = block_hash(block["header"])[:32].encode()
        r, s = self.sign_rs(digest, utils.Prehashed(hashes.SHA256()))
        block["header"]["signature"] = (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex()
        block["hash"] = block_hash(block["header"])
        return block


def unsigned_block():
    return {"header": {"parent_hash": "0" * 64, "coinbase": DEV_WALLET,
                       "tx_hash": hashlib.sha256(b"").hexdigest(), "timestamp": 1704067203,
                       "height": 1, "nonce": 0, "signature": ""},
            "transactions": None, "hash": ""}


class CryptoInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.key_file = os.path.join(cls.tmp.name, "w.key")
        made = wallet("new", "-o", cls.key_file)
        assert made.returncode == 0, made.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def load_wallet_key(self):
        priv_hex = wallet("export", "-k", self.key_file).stdout.strip()
        return ec.derive_private_key(int(priv_hex, 16), ec.SECP256R1())

    def verify_tx(self, tx):
        result = wallet("verify", stdin=compact(tx))
        self.assertIn(result.stdout, ("valid\n", "invalid\n"), result.stderr)
        self.assertEqual(result.returncode, 0 if result.stdout == "valid\n" else 1)
        return result.stdout == "valid\n"

    def test_address_vector(self):
        self.assertEqual(address_of(bytes(64)), "vek17kjl6sk3dgsrqfucaahdxzvhndpsq0frrk4z5w")

    def test_python_transaction_verifies_in_node(self):
        signer = PythonSigner()
        self.assertTrue(self.verify_tx(signer.transaction()))

        cases = []
        tampered = signer.transaction()
        tampered["amount"] += 1
        cases.append(("amount changed", tampered, False))
        cases.append(("r and s padded to 33 bytes", signer.transaction(pad=33), True))
        high_s = signer.transaction()
        sig = bytes.fromhex(high_s["signature"])
        s = int.from_bytes(sig[32:], "big")
        high_s["signature"] = (sig[:32] + (ORDER - s).to_bytes(32, "big")).hex()
        cases.append(("s replaced by n - s", high_s, True))
        marker = signer.transaction()
        marker["pubkey"] = "04" + marker["pubkey"]
        cases.append(("0x04 marker on the public key", marker, False))
        upper = signer.transaction()
        upper["signature"] = upper["signature"].upper()
        upper["pubkey"] = upper["pubkey"].upper()
        cases.append(("upper-case hex", upper, True))
        other = PythonSigner().transaction()
        stolen = signer.transaction()
        stolen["signature"] = other["signature"]
        cases.append(("signature of another key", stolen, False))
        for name, tx, valid in cases:
            with self.subTest(name):
                self.assertEqual(self.verify_tx(tx), valid)

    def test_wallet_transaction_verifies_in_python(self):
        out = wallet("sign", "-k", self.key_file, "--to", DEV_WALLET, "--amount", "1.25VEK",
                     "--fee", "3", "--nonce", "11", "--timestamp", "1700000123")
        self.assertEqual(out.returncode, 0, out.stderr)
        tx = json.loads(out.stdout)
        self.assertEqual(list(tx), ["id", "from", "to", "amount", "fee", "timestamp", "nonce",
                                    "signature", "pubkey"])
        self.assertEqual((tx["amount"], tx["fee"], tx["nonce"], tx["timestamp"]),
                         (125000000, 3, 11, 1700000123))
        self.assertEqual(tx["id"], tx_id(tx))

        key = self.load_wallet_key()
        pub = pub_bytes_of(key.public_key())
        self.assertEqual(tx["pubkey"], pub.hex())
        self.assertEqual(tx["from"], address_of(pub))
        sig = bytes.fromhex(tx["signature"])
        self.assertEqual(len(sig), 64)
        der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"),
                                         int.from_bytes(sig[32:], "big"))
        key.public_key().verify(der, tx["id"].encode(), ec.ECDSA(hashes.SHA256()))

    def test_key_file_derives_the_same_public_key(self):
        key = self.load_wallet_key()
        pub_hex = wallet("pubkey", "-k", self.key_file).stdout.strip()
        address = wallet("address", "-k", self.key_file).stdout.strip()
        self.assertEqual(pub_hex, pub_bytes_of(key.public_key()).hex())
        self.assertEqual(address, address_of(bytes.fromhex(pub_hex)))

    def test_python_block_signature_verifies_in_node(self):
        signer = PythonSigner()
        block = signer.sign_block(unsigned_block())
        pub_hex = signer.pub.hex()
        ok = wallet("verify-block", "--pubkey", pub_hex, stdin=compact(block))
        self.assertEqual((ok.returncode, ok.stdout), (0, "valid\n"), ok.stderr)

        changed = json.loads(compact(block))
        changed["header"]["height"] = 2
        other = PythonSigner()
        for name, blk, key_hex in [("header changed", changed, pub_hex),
                                   ("another key", block, other.pub.hex())]:
            with self.subTest(name):
                bad = wallet("verify-block", "--pubkey", key_hex, stdin=compact(blk))
                self.assertEqual((bad.returncode, bad.stdout), (1, "invalid\n"), bad.stderr)

    def test_wallet_block_signature_verifies_in_python(self):
        signed = wallet("sign-block", "-k", self.key_file, stdin=compact(unsigned_block()))
        self.assertEqual(signed.returncode, 0, signed.stderr)
        block = json.loads(signed.stdout)
        expected_hash = block_hash(block["header"])
        self.assertEqual(block["hash"], expected_hash)
        sig = bytes.fromhex(block["header"]["signature"])
        self.assertEqual(len(sig), 64)
        self.assertEqual(block["header"]["signature"], block["header"]["signature"].lower())
        der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"),
                                         int.from_bytes(sig[32:], "big"))
        key = self.load_wallet_key()
        key.public_key().verify(der, expected_hash[:32].encode(),
                                ec.ECDSA(utils.Prehashed(hashes.SHA256())))


if __name__ == "__main__":
    unittest.main(verbosity=2)
