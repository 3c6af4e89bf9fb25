// Keys, addresses and transaction signing for the browser wallet.
//
// Keys are P-256 ECDSA keys held by WebCrypto. An address is the Bech32 text
// (human-readable part "vek", BIP-173 checksum) of the first 20 bytes of
// SHA-256 over the public key X||Y. A transfer's ID is the SHA-256 hex of
// from, to, amount, fee, timestamp and nonce written one after another, and
// its signature is ECDSA P-256 with SHA-256 over the ID text, r||s in hex.
//
// WebCrypto needs a secure context (https, or http on localhost).

const kHrp = 'vek';
const kCharset = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';

// NIST P-256 domain parameters.
const P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffffn;
const A = P - 3n;
const B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604bn;
const G = {
  x: 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296n,
  y: 0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5n,
};
export const N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;

const kAlgorithm = { name: 'ECDSA', namedCurve: 'P-256' };
const kSignAlgorithm = { name: 'ECDSA', hash: 'SHA-256' };

function subtle() {
  const s = globalThis.crypto?.subtle;
  if (!s) {
    throw new Error(
      'This browser offers no Web Crypto here. Open the page over https or on localhost to use the wallet.',
    );
  }
  return s;
}

// ---------------------------------------------------------------------------
// Bytes

export function bytesToHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function hexToBytes(hex) {
  if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) throw new Error('not hexadecimal');
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = Number.parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

function bigToBytes32(n) {
  return hexToBytes(n.toString(16).padStart(64, '0'));
}

function base64urlToBytes(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const bin = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
  return Uint8Array.from(bin, (c) => c.charCodeAt(0));
}

function bytesToBase64url(bytes) {
  return btoa(String.fromCharCode(...bytes))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');
}

/** Left-pads to 32 bytes: JWK coordinates may be shorter when they have leading zeros. */
function pad32(bytes) {
  if (bytes.length >= 32) return bytes;
  const out = new Uint8Array(32);
  out.set(bytes, 32 - bytes.length);
  return out;
}

export async function sha256(bytes) {
  return new Uint8Array(await subtle().digest('SHA-256', bytes));
}

const utf8 = (text) => new TextEncoder().encode(text);

// ---------------------------------------------------------------------------
// Bech32 (BIP-173)

function polymod(values) {
  const gen = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];
  let chk = 1;
  for (const v of values) {
    const top = chk >>> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (let i = 0; i < 5; i++) if ((top >>> i) & 1) chk ^= gen[i];
  }
  return chk >>> 0;
}

function hrpExpand(hrp) {
  const codes = Array.from(hrp, (c) => c.charCodeAt(0));
  return [...codes.map((c) => c >> 5), 0, ...codes.map((c) => c & 31)];
}

/** Regroups bytes into 5-bit groups, most significant bit first, zero-filling the tail. */
export function toFiveBitGroups(bytes) {
  const out = [];
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push((acc >> bits) & 31);
    }
    acc &= (1 << bits) - 1;
  }
  if (bits > 0) out.push((acc << (5 - bits)) & 31);
  return out;
}

export function bech32Encode(hrp, groups) {
  const mod = polymod([...hrpExpand(hrp), ...groups, 0, 0, 0, 0, 0, 0]) ^ 1;
  const checksum = [0, 1, 2, 3, 4, 5].map((i) => (mod >>> (5 * (5 - i))) & 31);
  return `${hrp}1${[...groups, ...checksum].map((g) => kCharset[g]).join('')}`;
}

/**
 * True when text is a well-formed address: "vek1", 32 data characters and a
 * valid checksum, all lower case. The node itself never checks this; the
 * wallet does so that a typo does not send coins to nowhere.
 */
export function isValidAddress(text) {
  if (typeof text !== 'string' || text.length !== 42 || !text.startsWith(`${kHrp}1`)) return false;
  const groups = [];
  for (const ch of text.slice(4)) {
    const g = kCharset.indexOf(ch);
    if (g < 0) return false;
    groups.push(g);
  }
  return polymod([...hrpExpand(kHrp), ...groups]) === 1;
}

/** The address of the 64 public key bytes X||Y. */
export async function pubKeyToAddress(pubKeyBytes) {
  const digest = await sha256(pubKeyBytes);
  return bech32Encode(kHrp, toFiveBitGroups(digest.slice(0, 20)));
}

// ---------------------------------------------------------------------------
// P-256 scalar base multiplication, used to find the public key of an
// imported private key. Plain affine arithmetic; it runs once per import.

const mod = (a, m = P) => ((a % m) + m) % m;

function invert(a, m = P) {
  let [r0, r1] = [mod(a, m), m];
  let [s0, s1] = [1n, 0n];
  while (r1 !== 0n) {
    const q = r0 / r1;
    [r0, r1] = [r1, r0 - q * r1];
    [s0, s1] = [s1, s0 - q * s1];
  }
  return mod(s0, m);
}

function pointAdd(p1, p2) {
  if (p1 === null) return p2;
  if (p2 === null) return p1;
  let lambda;
  if (p1.x === p2.x) {
    if (mod(p1.y + p2.y) === 0n) return null;
    lambda = mod((3n * p1.x * p1.x + A) * invert(2n * p1.y));
  } else {
    lambda = mod((p2.y - p1.y) * invert(p2.x - p1.x));
  }
  const x = mod(lambda * lambda - p1.x - p2.x);
  return { x, y: mod(lambda * (p1.x - x) - p1.y) };
}

/** d·G on P-256 for a scalar d in 1..n-1; gives {x, y} as BigInts. */
export function scalarBaseMult(d) {
  if (d < 1n || d >= N) throw new RangeError('scalar out of range');
  let result = null;
  let addend = G;
  for (let k = d; k > 0n; k >>= 1n) {
    if (k & 1n) result = pointAdd(result, addend);
    addend = pointAdd(addend, addend);
  }
  return result;
}

/** True when (x, y) satisfies the curve equation. */
export function isOnCurve({ x, y }) {
  return mod(y * y - (x * x * x + A * x + B)) === 0n;
}

// ---------------------------------------------------------------------------
// Transactions

/** The ID text of a transfer: SHA-256 hex of its fields written back to back. */
export async function transactionId({ from, to, amount, fee, timestamp, nonce }) {
  const preimage = `${from}${to}${BigInt(amount)}${BigInt(fee)}${BigInt(timestamp)}${BigInt(nonce)}`;
  return bytesToHex(await sha256(utf8(preimage)));
}

/** One P-256 key with its address. Build with Wallet.generate or Wallet.fromPrivateHex. */
export class Wallet {
  #privateKey;
  #d;

  constructor(privateKey, d, pubKeyBytes, address) {
    this.#privateKey = privateKey;
    this.#d = d;
    this.pubKeyHex = bytesToHex(pubKeyBytes);
    this.address = address;
  }

  static async #fromJwk(jwk) {
    const d = pad32(base64urlToBytes(jwk.d));
    const pub = new Uint8Array(64);
    pub.set(pad32(base64urlToBytes(jwk.x)), 0);
    pub.set(pad32(base64urlToBytes(jwk.y)), 32);
    const key = await subtle().importKey(
      'jwk',
      { kty: 'EC', crv: 'P-256', d: jwk.d, x: jwk.x, y: jwk.y, ext: true },
      kAlgorithm,
      false,
      ['sign'],
    );
    return new Wallet(key, d, pub, await pubKeyToAddress(pub));
  }

  /** A fresh key from the browser's random source. */
  static async generate() {
    const pair = await subtle().generateKey(kAlgorithm, true, ['sign', 'verify']);
    return Wallet.#fromJwk(await subtle().exportKey('jwk', pair.privateKey));
  }

  /** The key whose private scalar d is given as 64 hexadecimal characters. */
  static async fromPrivateHex(hex) {
    const text = String(hex).trim();
    if (!/^[0-9a-fA-F]{64}$/.test(text)) {
      throw new Error('A private key is 64 hexadecimal characters (0-9, a-f).');
    }
    const d = BigInt(`0x${text}`);
    if (d < 1n || d >= N) throw new Error('This number is not a valid P-256 private key.');
    const q = scalarBaseMult(d);
    return Wallet.#fromJwk({
      d: bytesToBase64url(bigToBytes32(d)),
      x: bytesToBase64url(bigToBytes32(q.x)),
      y: bytesToBase64url(bigToBytes32(q.y)),
    });
  }

  /** The private scalar d as 64 lower-case hexadecimal characters. */
  privateHex() {
    return bytesToHex(this.#d);
  }

  /**
   * A signed transfer ready for send_transaction. amount, fee and nonce are
   * BigInt base units / counts; timestamp is Unix seconds (default now).
   */
  async signTransfer({ to, amount, fee, nonce, timestamp = BigInt(Math.floor(Date.now() / 1000)) }) {
    const tx = {
      id: '',
      from: this.address,
      to,
      amount: BigInt(amount),
      fee: BigInt(fee),
      timestamp: BigInt(timestamp),
      nonce: BigInt(nonce),
      signature: '',
      pubkey: this.pubKeyHex,
    };
    tx.id = await transactionId(tx);
    const sig = await subtle().sign(kSignAlgorithm, this.#privateKey, utf8(tx.id));
    tx.signature = bytesToHex(new Uint8Array(sig));
    return tx;
  }
}
