// The landing page: live figures from the node, the link to the explorer and
// the browser wallet.

import { rpc, RpcError, NodeUnreachable } from '/rpc.js';
import { h, replace } from '/dom.js';
import {
  big,
  formatAge,
  formatAmount,
  formatBaseUnits,
  formatTime,
  formatVEK,
  parseVEK,
  shortHash,
} from '/format.js';
import { Wallet, isValidAddress } from '/wallet-crypto.js';

const kFiguresRefreshMs = 5000;
const kWalletRefreshMs = 5000;
const kFollowEveryMs = 1500;
const kFollowGiveUpMs = 120000;
const kStorageKey = 'vantrel.wallet.privateKey';

const $ = (id) => document.getElementById(id);

function say(el, text) {
  el.hidden = !text;
  replace(el, text ?? '');
}

function errorText(err) {
  if (err instanceof NodeUnreachable) return err.message;
  if (err instanceof RpcError) return `The node reported an error: ${err.message}`;
  return err && err.message ? err.message : String(err);
}

// ---------------------------------------------------------------------------
// Explorer link: the explorer is served on the host "explorer.<this host>".

function explorerBase() {
  const { protocol, hostname, port } = location;
  const loopbackIp = hostname === '127.0.0.1' || hostname === '[::1]' || hostname === '::1';
  const host = loopbackIp ? 'localhost' : hostname;
  return `${protocol}//explorer.${host}${port ? `:${port}` : ''}`;
}

for (const a of document.querySelectorAll('a.explorer-link')) a.href = `${explorerBase()}/`;

const explorerTx = (id) => `${explorerBase()}/tx/${encodeURIComponent(id)}`;
const explorerBlock = (hash) => `${explorerBase()}/block/${encodeURIComponent(hash)}`;
const explorerAddress = (addr) => `${explorerBase()}/address/${encodeURIComponent(addr)}`;

// ---------------------------------------------------------------------------
// Live figures

let figuresBusy = false;

async function refreshFigures() {
  if (figuresBusy || document.hidden) return;
  figuresBusy = true;
  try {
    const [blocks, balances] = await Promise.all([rpc('get_latest_blocks'), rpc('get_all_balances')]);
    const tip = blocks?.[0];
    if (tip) {
      replace($('fig-height'), String(tip.header.height));
      const time = $('fig-time');
      replace(time, formatAge(tip.header.timestamp));
      time.title = formatTime(tip.header.timestamp);
      replace($('fig-time-note'), formatTime(tip.header.timestamp));
    }
    let supply = 0n;
    for (const value of Object.values(balances ?? {})) supply += big(value);
    const el = $('fig-supply');
    replace(el, formatAmount(supply), h('span', { class: 'unit' }, ' VEK'));
    el.title = formatBaseUnits(supply);
    say($('figures-error'), '');
  } catch (err) {
    say($('figures-error'), `Live figures are unavailable. ${errorText(err)}`);
  } finally {
    figuresBusy = false;
  }
}

// ---------------------------------------------------------------------------
// Wallet

let wallet = null;
let nodeNonce = 0n;
let balance = 0n;
// The transfer sent and not yet seen in a block. The node may apply the
// transfers of one block in any order, so a second transfer, which needs the
// next nonce, waits until the first is in a block.
let pending = null;

function setPending(tx) {
  pending = tx;
  $('send-button').disabled = pending !== null;
  say(
    $('send-wait'),
    pending ? 'The next transfer can be sent once this one is in a block, usually within a few seconds.' : '',
  );
}

function showWalletState() {
  $('wallet-empty').hidden = wallet !== null;
  $('wallet-ready').hidden = wallet === null;
  if (!wallet) return;
  replace($('wallet-address'), wallet.address);
  $('address-explorer').href = explorerAddress(wallet.address);
  $('remember-key').checked = localStorage.getItem(kStorageKey) !== null;
  $('key-box').hidden = true;
  replace($('show-key'), 'Show private key');
}

let walletBusy = false;

async function refreshWallet() {
  if (!wallet || walletBusy) return;
  walletBusy = true;
  const address = wallet.address;
  try {
    const [b, n] = await Promise.all([rpc('get_balance', [address]), rpc('get_nonce', [address])]);
    if (!wallet || wallet.address !== address) return;
    balance = big(b);
    nodeNonce = big(n);
    const el = $('wallet-balance');
    replace(el, formatVEK(balance));
    el.title = formatBaseUnits(balance);
    replace($('wallet-nonce'), String(nodeNonce));
    say($('wallet-error'), '');
  } catch (err) {
    say($('wallet-error'), errorText(err));
  } finally {
    walletBusy = false;
  }
}

async function useWallet(w) {
  wallet = w;
  setPending(null);
  replace($('wallet-balance'), '…');
  replace($('wallet-nonce'), '…');
  replace($('sent-list'));
  showWalletState();
  await refreshWallet();
}

$('create-key').addEventListener('click', async () => {
  try {
    await useWallet(await Wallet.generate());
  } catch (err) {
    say($('wallet-unavailable'), errorText(err));
  }
});

$('show-import').addEventListener('click', () => {
  $('import-form').hidden = false;
  $('import-input').focus();
});

$('import-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const text = $('import-input').value.trim().replace(/^0x/i, '');
  try {
    const w = await Wallet.fromPrivateHex(text);
    $('import-input').value = '';
    say($('import-error'), '');
    $('import-form').hidden = true;
    await useWallet(w);
  } catch (err) {
    say($('import-error'), errorText(err));
  }
});

$('copy-address').addEventListener('click', async () => {
  if (!wallet) return;
  try {
    await navigator.clipboard.writeText(wallet.address);
    replace($('copy-address'), 'Copied');
  } catch {
    replace($('copy-address'), 'Select and copy');
  }
  setTimeout(() => replace($('copy-address'), 'Copy'), 2000);
});

$('show-key').addEventListener('click', () => {
  if (!wallet) return;
  const box = $('key-box');
  box.hidden = !box.hidden;
  replace($('private-key'), box.hidden ? '' : wallet.privateHex());
  replace($('show-key'), box.hidden ? 'Show private key' : 'Hide private key');
});

$('remember-key').addEventListener('change', (event) => {
  if (!wallet) return;
  try {
    if (event.target.checked) localStorage.setItem(kStorageKey, wallet.privateHex());
    else localStorage.removeItem(kStorageKey);
  } catch (err) {
    event.target.checked = false;
    say($('wallet-error'), `This browser refused to store the key: ${errorText(err)}`);
  }
});

$('forget-key').addEventListener('click', () => {
  if (!wallet) return;
  const sure = window.confirm(
    'Forget this key? Unless you have a copy of the private key, the coins at this address are lost for good.',
  );
  if (!sure) return;
  localStorage.removeItem(kStorageKey);
  wallet = null;
  setPending(null);
  showWalletState();
});

// ---------------------------------------------------------------------------
// Sending and following a transfer until it is in a block

function sentItem(tx) {
  const status = h('span', { class: 'badge warn' }, 'Waiting for a block');
  const detail = h(
    'div',
    { class: 'muted small' },
    `Sent ${formatVEK(tx.amount)} to `,
    h('span', { class: 'mono' }, tx.to),
    ` with fee ${formatVEK(tx.fee)}, nonce ${tx.nonce}.`,
  );
  const item = h(
    'li',
    { class: 'sent', 'data-tx': tx.id },
    h(
      'div',
      { class: 'sent-head' },
      status,
      ' ',
      h('a', { href: explorerTx(tx.id), class: 'mono', title: tx.id }, shortHash(tx.id, 16, 8)),
    ),
    detail,
  );
  return { item, status, detail };
}

async function findBlockOf(id) {
  const blocks = (await rpc('get_latest_blocks')) ?? [];
  return blocks.find((b) => (b.transactions ?? []).some((t) => t && t.id === id)) ?? null;
}

async function follow(tx, view) {
  const started = Date.now();
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, kFollowEveryMs));
    try {
      await rpc('get_transaction', [tx.id]);
    } catch (err) {
      if (!(err instanceof RpcError)) continue; // Node unreachable: keep trying.
      if (Date.now() - started < kFollowGiveUpMs) continue;
      view.status.className = 'badge out';
      replace(view.status, 'Not confirmed');
      view.detail.append(
        h(
          'div',
          null,
          'No block holds it after two minutes, so the node most likely refused it (not enough funds, or a nonce out of order).',
        ),
      );
      if (pending === tx) setPending(null);
      return;
    }
    const block = await findBlockOf(tx.id).catch(() => null);
    view.status.className = 'badge ok';
    replace(view.status, 'Confirmed');
    view.detail.append(
      h(
        'div',
        { class: 'confirmed-in' },
        'In block ',
        block ? h('a', { href: explorerBlock(block.hash) }, `#${block.header.height}`) : 'recently made',
        block ? ` at ${formatTime(block.header.timestamp)}` : '',
        '.',
      ),
    );
    if (pending === tx) setPending(null);
    refreshFigures();
    await refreshWallet();
    return;
  }
}

$('send-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!wallet || pending) return;
  const errorEl = $('send-error');
  say(errorEl, '');
  const to = $('send-to').value.trim();
  let amount;
  let fee;
  try {
    if (!isValidAddress(to)) {
      throw new Error('That is not a valid address. Addresses start with "vek1" and are 42 characters long.');
    }
    amount = parseVEK($('send-amount').value);
    fee = parseVEK($('send-fee').value || '0');
    if (amount + fee > balance) {
      throw new Error(
        `Not enough funds: amount and fee come to ${formatVEK(amount + fee)}, the balance is ${formatVEK(balance)}.`,
      );
    }
  } catch (err) {
    say(errorEl, err.message);
    return;
  }

  const button = $('send-button');
  button.disabled = true;
  try {
    // Read the nonce afresh: a cached one may predate the last block.
    const nonce = big(await rpc('get_nonce', [wallet.address]));
    const tx = await wallet.signTransfer({ to, amount, fee, nonce });
    await rpc('send_transaction', [tx]);
    const view = sentItem(tx);
    $('sent-list').prepend(view.item);
    $('send-amount').value = '';
    setPending(tx);
    follow(tx, view);
  } catch (err) {
    say(errorEl, `Not sent. ${errorText(err)}`);
    button.disabled = false;
  }
});

// ---------------------------------------------------------------------------
// Start

async function start() {
  if (!globalThis.crypto?.subtle) {
    say(
      $('wallet-unavailable'),
      'The wallet needs Web Crypto, which browsers offer only on secure pages. Open this site over https or on localhost.',
    );
    $('create-key').disabled = true;
    $('show-import').disabled = true;
  }
  let stored = null;
  try {
    stored = localStorage.getItem(kStorageKey);
  } catch {
    stored = null;
  }
  if (stored && globalThis.crypto?.subtle) {
    try {
      await useWallet(await Wallet.fromPrivateHex(stored));
    } catch (err) {
      say($('wallet-unavailable'), `The key kept in this browser could not be read: ${errorText(err)}`);
      showWalletState();
    }
  } else {
    showWalletState();
  }
}

refreshFigures();
setInterval(refreshFigures, kFiguresRefreshMs);
setInterval(refreshWallet, kWalletRefreshMs);
document.addEventListener('visibilitychange', refreshFigures);
start();
