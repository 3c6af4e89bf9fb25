// The pages' pure modules, run in node: exact 64-bit JSON reading, amount
// formatting and parsing, addresses, P-256 key derivation and transfer
// signing checked against node's own crypto. Needs no node binary.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { parseJSON, toJSON } from '../../landing/rpc.js';
import { formatAge, formatAmount, formatVEK, parseVEK, shortHash } from '../../landing/format.js';
import {
  Wallet,
  isOnCurve,
  isValidAddress,
  pubKeyToAddress,
  scalarBaseMult,
  transactionId,
} from '../../landing/wallet-crypto.js';
import { kRepoRoot, newKey } from './support/harness.mjs';

test('the modules both sites load are identical copies', () => {
  for (const file of ['rpc.js', 'format.js', 'dom.js', 'base.css']) {
    const landing = fs.readFileSync(path.join(kRepoRoot, 'landing', file), 'utf8');
    const explorer = fs.readFileSync(path.join(kRepoRoot, 'explorer', file), 'utf8');
    assert.equal(landing, explorer, `landing/${file} and explorer/${file} differ`);
  }
});

test('parseJSON keeps integers up to 2^64-1 exact where JSON.parse rounds them', () => {
  const text =
    '{"result":{"amount":18446744073709551615,"fee":9007199254740993,"n":-5,"f":1.5,"e":1e3},"id":1}';
  assert.notEqual(String(JSON.parse(text).result.amount), '18446744073709551615');
  const { result } = parseJSON(text);
  assert.equal(result.amount, 18446744073709551615n);
  assert.equal(result.fee, 9007199254740993n);
  assert.equal(result.n, -5n);
  assert.equal(result.f, 1.5);
  assert.equal(result.e, 1000);
});

test('parseJSON reads strings, nesting and literals like JSON.parse', () => {
  const text = ' {"a":[true,false,null,"x\\"y\\u003c\\n",{}],"b":[],"c":{"d":"\\u2028"}} ';
  assert.deepEqual(parseJSON(text), JSON.parse(text));
  const obj = parseJSON('{"__proto__":7}');
  assert.equal(Object.getPrototypeOf(obj), Object.prototype);
  assert.equal(Object.getOwnPropertyDescriptor(obj, '__proto__').value, 7n);
  for (const bad of ['', '{', '[1,]', '{"a":1} x', '01', 'nul', '"abc', '{a:1}']) {
    assert.throws(() => parseJSON(bad), SyntaxError, bad);
  }
});

test('toJSON writes BigInts as exact integer literals', () => {
  const text = toJSON({ method: 'm', params: [{ amount: (1n << 64n) - 1n, s: 'a"<' }, null, 1.5] });
  assert.equal(text, '{"method":"m","params":[{"amount":18446744073709551615,"s":"a\\"<"},null,1.5]}');
  assert.deepEqual(parseJSON(text).params[0].amount, 18446744073709551615n);
});

test('amounts are shown in VEK with 8 decimals, exactly', () => {
  assert.equal(formatVEK(10n ** 16n), '100,000,000.00000000 VEK');
  assert.equal(formatAmount(0n), '0.00000000');
  assert.equal(formatAmount(1n), '0.00000001');
  assert.equal(formatAmount(123456789n), '1.23456789');
  assert.equal(formatAmount(18446744073709551615n), '184,467,440,737.09551615');
});

test('typed amounts become exact base units or a clear refusal', () => {
  assert.equal(parseVEK('1'), 100000000n);
  assert.equal(parseVEK('0.00000001'), 1n);
  assert.equal(parseVEK(' 1,000.5 '), 100050000000n);
  assert.equal(parseVEK('.25'), 25000000n);
  assert.equal(parseVEK('184467440737.09551615'), 18446744073709551615n);
  assert.throws(() => parseVEK('184467440737.09551616'), /too large/);
  assert.throws(() => parseVEK('0.000000001'), /decimal places/);
  for (const bad of ['', '.', '-1', '1e5', 'abc', '1.2.3'])
    assert.throws(() => parseVEK(bad), RangeError, bad);
});

test('ages and short hashes read naturally', () => {
  const now = 1_700_000_000_000;
  assert.equal(formatAge(1_700_000_000n, now), 'just now');
  assert.equal(formatAge(1_699_999_988n, now), '12 s ago');
  assert.equal(formatAge(1_699_999_700n, now), '5 min ago');
  assert.equal(formatAge(1_699_820_000n, now), '2 days ago');
  assert.equal(formatAge(1_700_000_030n, now), 'in 30 s');
  assert.equal(shortHash('a'.repeat(64)), `${'a'.repeat(8)}…${'a'.repeat(6)}`);
  assert.equal(shortHash('short'), 'short');
});

test('addresses match the known vector and validate their checksum', async () => {
  const zero = await pubKeyToAddress(new Uint8Array(64));
  assert.equal(zero, 'vek17kjl6sk3dgsrqfucaahdxzvhndpsq0frrk4z5w');
  assert.ok(isValidAddress(zero));
  assert.ok(isValidAddress('vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03'));
  assert.ok(!isValidAddress('vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr04'), 'bad checksum');
  assert.ok(!isValidAddress('VEK17KJL6SK3DGSRQFUCAAHDXZVHNDPSQ0FRRK4Z5W'), 'upper case');
  assert.ok(!isValidAddress('vek17kjl6sk3dgsrqfucaahdxzvhndpsq0frrk4z5'), 'short');
  assert.ok(!isValidAddress('<img src=x onerror=alert(1)>'));
});

test('scalar base multiplication agrees with node crypto', () => {
  for (const d of [1n, 2n, 3n, 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550n]) {
    const ecdh = crypto.createECDH('prime256v1');
    ecdh.setPrivateKey(Buffer.from(d.toString(16).padStart(64, '0'), 'hex'));
    const expected = ecdh.getPublicKey('hex').slice(2);
    const q = scalarBaseMult(d);
    assert.ok(isOnCurve(q));
    assert.equal(q.x.toString(16).padStart(64, '0') + q.y.toString(16).padStart(64, '0'), expected);
  }
  assert.throws(() => scalarBaseMult(0n), RangeError);
});

test('the transfer ID is the SHA-256 of its fields written back to back', async () => {
  const id = await transactionId({
    from: 'sender',
    to: 'receiver',
    amount: 250n,
    fee: 1n,
    timestamp: 1700000000n,
    nonce: 3n,
  });
  assert.equal(id, '7aa084460d083788dfb84ca7dd35a5ec0c98635812974ea02d8f687c8bbb0e47');
});

test('an imported key gives the address and public key node crypto derives', async () => {
  const key = await newKey();
  const wallet = await Wallet.fromPrivateHex(key.privateHex);
  assert.equal(wallet.pubKeyHex, key.pubKeyHex);
  assert.equal(wallet.address, key.address);
  assert.equal(wallet.privateHex(), key.privateHex);
  await assert.rejects(Wallet.fromPrivateHex('00'.repeat(32)), /not a valid/);
  await assert.rejects(Wallet.fromPrivateHex('zz'), /64 hexadecimal/);
});

test('a wallet signature over the ID verifies with node crypto', async () => {
  const wallet = await Wallet.generate();
  assert.match(wallet.privateHex(), /^[0-9a-f]{64}$/);
  assert.equal((await Wallet.fromPrivateHex(wallet.privateHex())).address, wallet.address);
  const tx = await wallet.signTransfer({
    to: 'vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03',
    amount: 18446744073709551615n,
    fee: 0n,
    nonce: 4n,
    timestamp: 1700000000n,
  });
  assert.equal(tx.from, wallet.address);
  assert.equal(tx.id, await transactionId(tx));
  assert.match(tx.signature, /^[0-9a-f]{128}$/);
  const publicKey = crypto.createPublicKey({
    key: {
      kty: 'EC',
      crv: 'P-256',
      x: Buffer.from(tx.pubkey.slice(0, 64), 'hex').toString('base64url'),
      y: Buffer.from(tx.pubkey.slice(64), 'hex').toString('base64url'),
    },
    format: 'jwk',
  });
  const sig = Buffer.from(tx.signature, 'hex');
  assert.ok(crypto.verify('sha256', Buffer.from(tx.id), { key: publicKey, dsaEncoding: 'ieee-p1363' }, sig));
  assert.ok(
    !crypto.verify('sha256', Buffer.from(`${tx.id}x`), { key: publicKey, dsaEncoding: 'ieee-p1363' }, sig),
  );
  assert.ok(toJSON([tx]).includes('"amount":18446744073709551615'));
});
