// Shared pieces of the browser tests: a real vantrel node on loopback ports
// in a scratch directory, an RPC client that keeps 64-bit integers exact,
// transfers signed with node's crypto, and a headless Chromium.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { parseJSON, toJSON } from '../../../landing/rpc.js';
import { pubKeyToAddress, transactionId } from '../../../landing/wallet-crypto.js';

export const kRepoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const kGenesisHash = '5d7513e4e4063127ae200502765c4c443a4ae18d9da5ef8b5b0f11e0843ed876';
export const kDevWallet = 'vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03';
export const kExplorerHost = 'explorer.localhost';

/** Polls fn until it gives a truthy value and returns it; fails after the deadline. */
export async function waitFor(fn, { what, timeoutMs = 30000, everyMs = 200 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) {
      throw new Error(
        `Timed out waiting for ${what ?? 'a condition'}${lastError ? `: ${lastError.message}` : ''}`,
      );
    }
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

/** The node binary from VANTREL_BIN. A missing binary is an error, never a skip. */
export function nodeBinary() {
  const bin = process.env.VANTREL_BIN || path.join(kRepoRoot, 'build', 'vantrel');
  if (!fs.existsSync(bin)) {
    throw new Error(`vantrel binary not found at ${bin}; build it and set VANTREL_BIN`);
  }
  return bin;
}

/** Where screenshots go: $VANTREL_BUILD_DIR/screenshots. */
export function screenshotDir() {
  const base = process.env.VANTREL_BUILD_DIR || path.join(kRepoRoot, 'test-artifacts');
  const dir = path.join(base, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** A fresh P-256 key: private scalar hex, public X||Y bytes and address. */
export async function newKey() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  const privateHex = ecdh.getPrivateKey('hex').padStart(64, '0');
  const pub = ecdh.getPublicKey(null, 'uncompressed').subarray(1);
  const privateKey = crypto.createPrivateKey({
    key: {
      kty: 'EC',
      crv: 'P-256',
      d: Buffer.from(privateHex, 'hex').toString('base64url'),
      x: pub.subarray(0, 32).toString('base64url'),
      y: pub.subarray(32).toString('base64url'),
    },
    format: 'jwk',
  });
  return { privateHex, privateKey, pubKeyHex: pub.toString('hex'), address: await pubKeyToAddress(pub) };
}

/** The X||Y public key hex of a private scalar, computed by node's crypto. */
export function publicKeyHexOf(privateHex) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(Buffer.from(privateHex, 'hex'));
  return ecdh.getPublicKey(null, 'uncompressed').subarray(1).toString('hex');
}

/** A transfer signed with node's crypto (r||s, 64 bytes), ready for send_transaction. */
export async function signTransfer(key, { to, amount = 0n, fee = 0n, nonce = 0n, timestamp }) {
  const tx = {
    id: '',
    from: key.address,
    to,
    amount: BigInt(amount),
    fee: BigInt(fee),
    timestamp: BigInt(timestamp ?? Math.floor(Date.now() / 1000)),
    nonce: BigInt(nonce),
    signature: '',
    pubkey: key.pubKeyHex,
  };
  tx.id = await transactionId(tx);
  tx.signature = crypto
    .sign('sha256', Buffer.from(tx.id), { key: key.privateKey, dsaEncoding: 'ieee-p1363' })
    .toString('hex');
  return tx;
}

/**
 * Starts vantrel in a scratch directory beside links to landing/ and
 * explorer/, with its own store, free loopback ports and an authority key so
 * that it makes blocks. Call stop() when done; it also runs at exit.
 */
export async function startNode() {
  const bin = nodeBinary();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-browser-'));
  fs.symlinkSync(path.join(kRepoRoot, 'landing'), path.join(dir, 'landing'));
  fs.symlinkSync(path.join(kRepoRoot, 'explorer'), path.join(dir, 'explorer'));
  const keyFile = path.join(dir, 'authority.key');
  fs.writeFileSync(keyFile, `${(await newKey()).privateHex}\n`, { mode: 0o600 });

  const port = await freePort();
  const p2pPort = await freePort();
  const out = fs.openSync(path.join(dir, 'node.log'), 'a');
  const child = spawn(bin, ['-port', String(port), '-p2p', String(p2pPort), '-db', path.join(dir, 'db')], {
    cwd: dir,
    stdio: ['ignore', out, out],
    env: {
      ...process.env,
      VANTREL_BOOTNODES: '',
      VANTREL_PUBLIC_IP_URL: '',
      VANTREL_EXPLORER_HOST: kExplorerHost,
      VANTREL_AUTHORITY_KEY_FILE: keyFile,
    },
  });
  fs.closeSync(out);
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  const killNow = () => {
    if (exited === null) child.kill('SIGKILL');
  };
  process.on('exit', killNow);

  const node = {
    port,
    dir,
    landingUrl: `http://localhost:${port}`,
    explorerUrl: `http://${kExplorerHost}:${port}`,
    rpc: (method, params) => callRpc(port, method, params),
    log: () => fs.readFileSync(path.join(dir, 'node.log'), 'utf8'),
    /** Stops the node and waits for it to be gone. */
    async kill() {
      if (exited !== null) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(timer);
    },
    async stop() {
      await node.kill();
      process.off('exit', killNow);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };

  try {
    await waitFor(
      async () => {
        if (exited !== null)
          throw new Error(`vantrel exited early (${JSON.stringify(exited)}):\n${node.log()}`);
        return (await node.rpc('get_latest_blocks')) !== undefined;
      },
      { what: 'the node to answer RPC', timeoutMs: 30000 },
    ).catch((err) => {
      throw new Error(`${err.message}\n--- node log ---\n${node.log()}`);
    });
  } catch (err) {
    await node.stop();
    throw err;
  }
  return node;
}

/** Posts one RPC request over loopback; gives the result or throws the node's error. */
export async function callRpc(port, method, params = []) {
  const res = await fetch(`http://127.0.0.1:${port}/rpc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: toJSON({ method, params, id: 1 }),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`RPC ${method}: HTTP ${res.status}: ${text}`);
  const msg = parseJSON(text);
  if (msg.error) throw new Error(`RPC ${method}: ${msg.error}`);
  return msg.result;
}

/** Sends transfers and waits until every one is in a block; gives them back. */
export async function sendAndConfirm(node, txs) {
  for (const tx of txs) {
    const id = await node.rpc('send_transaction', [tx]);
    if (id !== tx.id) throw new Error(`send_transaction gave ${id}, expected ${tx.id}`);
  }
  for (const tx of txs) {
    await waitFor(() => node.rpc('get_transaction', [tx.id]), { what: `transaction ${tx.id} in a block` });
  }
  return txs;
}

/** A headless Chromium with a new empty profile; *.localhost goes to loopback. */
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${kExplorerHost} 127.0.0.1`,
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens a page that records what a test must never see: dialogs (an
 * injected alert would open one), uncaught page errors and failed requests to
 * other origins.
 */
export async function openPage(context) {
  const page = await context.newPage();
  const trouble = { dialogs: [], errors: [], foreign: [] };
  page.on('dialog', (dialog) => {
    trouble.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (err) => trouble.errors.push(err.message));
  page.on('request', (req) => {
    const { protocol, hostname } = new URL(req.url());
    const local = hostname === 'localhost' || hostname === kExplorerHost || hostname === '127.0.0.1';
    if (!(protocol === 'data:' || local)) trouble.foreign.push(req.url());
  });
  return { page, trouble };
}
