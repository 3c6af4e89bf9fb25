// The block explorer: one page that renders the home view, a block, a
// transaction or an address from the path, reading everything from /rpc.

import { rpc, RpcError, NodeUnreachable } from '/rpc.js';
import { h, replace } from '/dom.js';
import {
  big,
  formatAge,
  formatAmount,
  formatBaseUnits,
  formatTime,
  formatVEK,
  kZeroAddress,
  kZeroHash,
  looksLikeAddress,
  looksLikeHash,
  shortHash,
} from '/format.js';

const kRefreshMs = 3000;
const kPageSize = 20;
const kHomeTransactions = 15;
// How far back the transaction page walks, past the newest blocks, to find
// the block that holds a transaction.
const kTxSearchBlocks = 100;
const kTxSearchSlackSeconds = 120;

const main = document.getElementById('main');

// ---------------------------------------------------------------------------
// Links and small pieces

const blockHref = (hash) => `/block/${encodeURIComponent(hash)}`;
const txHref = (id) => `/tx/${encodeURIComponent(id)}`;
const addressHref = (addr) => `/address/${encodeURIComponent(addr)}`;

function hashLink(href, text, { full = false } = {}) {
  return h('a', { href, class: 'mono', title: text }, full ? text : shortHash(text));
}

function addressLink(addr, { full = false } = {}) {
  if (addr === kZeroAddress) {
    return h('span', { class: 'muted', title: 'The sender of system transactions' }, 'System');
  }
  return hashLink(addressHref(addr), addr, { full });
}

function amount(units, { unit = true } = {}) {
  return h(
    'span',
    { class: 'amount', title: formatBaseUnits(units) },
    unit ? formatVEK(units) : formatAmount(units),
  );
}

function timeWithAge(seconds) {
  return h(
    'span',
    { title: formatTime(seconds) },
    formatTime(seconds),
    h('span', { class: 'muted' }, ` (${formatAge(seconds)})`),
  );
}

function ageOnly(seconds) {
  return h('time', { title: formatTime(seconds) }, formatAge(seconds));
}

function cell(label, ...content) {
  return h('td', { 'data-label': label }, ...content);
}

function numCell(label, ...content) {
  return h('td', { 'data-label': label, class: 'num' }, ...content);
}

function table(headers, rows, emptyText) {
  const head = h(
    'thead',
    null,
    h(
      'tr',
      null,
      headers.map(([text, cls]) => h('th', { class: cls }, text)),
    ),
  );
  const body = h('tbody');
  if (rows.length === 0) {
    body.append(h('tr', null, h('td', { class: 'empty', colspan: headers.length }, emptyText)));
  } else {
    body.append(...rows);
  }
  return h('div', { class: 'table-wrap' }, h('table', { class: 'list' }, head, body));
}

function fields(pairs) {
  return h(
    'dl',
    { class: 'fields' },
    pairs.filter(Boolean).map(([label, ...value]) => [h('dt', null, label), h('dd', null, ...value)]),
  );
}

function errorText(err) {
  if (err instanceof NodeUnreachable) return err.message;
  if (err instanceof RpcError) return `The node reported an error: ${err.message}`;
  return `Something went wrong: ${err && err.message ? err.message : String(err)}`;
}

function errorNotice(err, retry) {
  const notice = h('div', { class: 'notice error', role: 'alert' }, h('p', null, errorText(err)));
  if (retry) {
    const button = h('button', { type: 'button', class: 'secondary' }, 'Try again');
    button.addEventListener('click', retry);
    notice.append(button);
  }
  return notice;
}

function showError(err, retry) {
  replace(main, errorNotice(err, retry));
}

function pageHead(title, subtitle, ...extra) {
  return h(
    'div',
    { class: 'page-head' },
    h('h1', null, title, ...extra),
    subtitle ? h('div', { class: 'mono' }, subtitle) : null,
  );
}

function txCount(block) {
  return Array.isArray(block.transactions) ? block.transactions.length : 0;
}

function isSigned(block) {
  return typeof block.header?.signature === 'string' && block.header.signature !== '';
}

function signedBadge(block) {
  if (isSigned(block)) return h('span', { class: 'badge ok' }, 'Signed');
  if (block.header?.parent_hash === kZeroHash) return h('span', { class: 'badge' }, 'Genesis, unsigned');
  return h('span', { class: 'badge warn' }, 'Not signed');
}

/** Maps each transaction ID in the given blocks to its block. */
function indexTransactions(blocks) {
  const byTx = new Map();
  for (const block of blocks ?? []) {
    for (const tx of block.transactions ?? []) {
      if (tx && !byTx.has(tx.id)) byTx.set(tx.id, block);
    }
  }
  return byTx;
}

// ---------------------------------------------------------------------------
// Home: newest blocks and transactions, refreshed every few seconds

function blockRows(blocks) {
  return (blocks ?? []).map((b) =>
    h(
      'tr',
      null,
      cell('Height', h('a', { href: blockHref(b.hash) }, `#${b.header.height}`)),
      cell('Hash', hashLink(blockHref(b.hash), b.hash)),
      cell('Age', ageOnly(b.header.timestamp)),
      numCell('Transactions', String(txCount(b))),
    ),
  );
}

function txRows(txs, byTx) {
  return (txs ?? []).filter(Boolean).map((tx) => {
    const block = byTx.get(tx.id);
    return h(
      'tr',
      null,
      cell('ID', hashLink(txHref(tx.id), tx.id)),
      cell(
        'From / to',
        h(
          'div',
          { class: 'stack' },
          h('span', null, addressLink(tx.from)),
          h('span', { class: 'nowrap' }, '→ ', addressLink(tx.to)),
        ),
      ),
      numCell(
        'Amount / fee (VEK)',
        h(
          'div',
          { class: 'stack' },
          amount(tx.amount, { unit: false }),
          h('span', { class: 'muted small' }, 'fee ', amount(tx.fee, { unit: false })),
        ),
      ),
      cell(
        'Block',
        block
          ? h('a', { href: blockHref(block.hash), title: block.hash }, `#${block.header.height}`)
          : h('span', { class: 'muted' }, '—'),
      ),
    );
  });
}

function showHome() {
  document.title = 'Vantrel Explorer';
  const notices = h('div');
  const blocksSlot = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const txSlot = h('div', null, h('p', { class: 'muted' }, 'Loading…'));
  const status = h('p', { class: 'muted small status-line', 'aria-live': 'polite' });
  replace(
    main,
    notices,
    h(
      'div',
      { class: 'home-grid' },
      h('section', { class: 'card', id: 'latest-blocks' }, h('h2', null, 'Latest blocks'), blocksSlot),
      h(
        'section',
        { class: 'card', id: 'latest-transactions' },
        h('h2', null, 'Latest transactions'),
        txSlot,
      ),
    ),
    status,
  );

  let inFlight = false;
  const refresh = async () => {
    if (inFlight || document.hidden) return;
    inFlight = true;
    try {
      const [blocks, txs] = await Promise.all([
        rpc('get_latest_blocks'),
        rpc('get_latest_transactions', [BigInt(kHomeTransactions)]),
      ]);
      const byTx = indexTransactions(blocks);
      replace(
        blocksSlot,
        table([['Height'], ['Hash'], ['Age'], ['Txs', 'num']], blockRows(blocks), 'No blocks yet.'),
      );
      replace(
        txSlot,
        table(
          [['ID'], ['From / to'], ['Amount / fee (VEK)', 'num'], ['Block']],
          txRows(txs, byTx),
          'No transactions yet.',
        ),
      );
      replace(notices);
      replace(
        status,
        `Updated ${new Date().toLocaleTimeString()}. Refreshes every ${kRefreshMs / 1000} seconds; a block is made every 3 seconds while transactions arrive.`,
      );
    } catch (err) {
      replace(notices, errorNotice(err));
      replace(status, 'Showing the last figures received. Retrying…');
    } finally {
      inFlight = false;
    }
  };
  refresh();
  setInterval(refresh, kRefreshMs);
  document.addEventListener('visibilitychange', refresh);
}

// ---------------------------------------------------------------------------
// Block page

async function showBlock(hash) {
  document.title = 'Block · Vantrel Explorer';
  let block;
  let latest;
  try {
    [block, latest] = await Promise.all([
      rpc('get_block', [hash]),
      rpc('get_latest_blocks').catch(() => null),
    ]);
  } catch (err) {
    if (err instanceof RpcError && /not found/i.test(err.message)) {
      replace(
        main,
        pageHead('Block not found', hash),
        h('p', { class: 'notice info' }, 'The node has no block with this hash.'),
      );
      return;
    }
    showError(err, () => showBlock(hash));
    return;
  }

  const header = block.header ?? {};
  document.title = `Block #${header.height} · Vantrel Explorer`;
  const tip = latest?.[0];
  const child = (latest ?? []).find((b) => b.header?.parent_hash === block.hash);
  const isGenesis = header.parent_hash === kZeroHash;
  const txs = (block.transactions ?? []).filter(Boolean);

  const signature = isSigned(block)
    ? [h('span', { class: 'mono small' }, header.signature)]
    : [h('span', { class: 'muted' }, 'None')];

  replace(
    main,
    pageHead(`Block #${header.height}`, block.hash, signedBadge(block)),
    h(
      'section',
      { class: 'card' },
      fields([
        ['Height', String(header.height)],
        ['Hash', h('span', { class: 'mono' }, block.hash)],
        ['Time', timeWithAge(header.timestamp)],
        ['Transactions', String(txs.length)],
        [
          'Parent',
          isGenesis
            ? h('span', { class: 'muted' }, 'None: this is the genesis block')
            : hashLink(blockHref(header.parent_hash), header.parent_hash, { full: true }),
        ],
        child ? ['Next block', hashLink(blockHref(child.hash), child.hash, { full: true })] : null,
        tip ? ['Confirmations', String(big(tip.header.height) - big(header.height) + 1n)] : null,
        ['Producer', addressLink(header.coinbase, { full: true })],
        ['Transaction list hash', h('span', { class: 'mono' }, header.tx_hash)],
        ['Header nonce', String(header.nonce)],
        ['Signature', ...signature],
      ]),
    ),
    h(
      'section',
      { class: 'card' },
      h('h2', null, 'Transactions'),
      table(
        [['ID'], ['From'], ['To'], ['Amount', 'num'], ['Fee', 'num'], ['Nonce', 'num']],
        txs.map((tx) =>
          h(
            'tr',
            null,
            cell('ID', hashLink(txHref(tx.id), tx.id)),
            cell('From', addressLink(tx.from)),
            cell('To', addressLink(tx.to)),
            numCell('Amount', amount(tx.amount)),
            numCell('Fee', amount(tx.fee)),
            numCell('Nonce', String(tx.nonce)),
          ),
        ),
        'This block holds no transactions.',
      ),
    ),
  );
}

// ---------------------------------------------------------------------------
// Transaction page

/**
 * Looks for the block that holds a transaction: first among the newest
 * blocks, then walking back along parent links for a bounded number of
 * blocks while they are not much older than the transaction. Gives the block
 * or null.
 */
async function findBlockOf(tx, latest) {
  const found = indexTransactions(latest).get(tx.id);
  if (found) return found;
  if (!latest || latest.length === 0) return null;
  const oldestWanted = big(tx.timestamp) - BigInt(kTxSearchSlackSeconds);
  let parent = latest[latest.length - 1].header.parent_hash;
  for (let i = 0; i < kTxSearchBlocks && parent && parent !== kZeroHash; i++) {
    const block = await rpc('get_block', [parent]);
    if ((block.transactions ?? []).some((t) => t && t.id === tx.id)) return block;
    if (big(block.header.timestamp) < oldestWanted) return null;
    parent = block.header.parent_hash;
  }
  return null;
}

async function showTransaction(id, { polling = false } = {}) {
  document.title = 'Transaction · Vantrel Explorer';
  let tx = null;
  let latest = null;
  try {
    [tx, latest] = await Promise.all([
      rpc('get_transaction', [id]).catch((err) => {
        if (err instanceof RpcError && /not found/i.test(err.message)) return null;
        throw err;
      }),
      rpc('get_latest_blocks'),
    ]);
  } catch (err) {
    showError(err, () => showTransaction(id));
    return;
  }

  let block = null;
  if (tx) {
    try {
      block = await findBlockOf(tx, latest);
    } catch {
      block = null; // The block is optional detail; the transaction is shown anyway.
    }
  } else {
    // Transactions without an index entry, such as the genesis premine, can
    // still be found in the newest blocks.
    block = indexTransactions(latest).get(id) ?? null;
    tx = block ? block.transactions.find((t) => t && t.id === id) : null;
  }

  if (!tx) {
    replace(
      main,
      pageHead('Transaction', id, h('span', { class: 'badge warn' }, 'Pending or unknown')),
      h(
        'section',
        { class: 'card' },
        h(
          'p',
          null,
          'This transaction is pending or unknown: it is not in any block the node knows of yet. A transaction just sent is usually in a block within a few seconds.',
        ),
        h('p', { class: 'muted small' }, `This page checks again every ${kRefreshMs / 1000} seconds.`),
      ),
    );
    setTimeout(() => showTransaction(id, { polling: true }), kRefreshMs);
    return;
  }

  const tip = latest?.[0];
  const blockValue = block
    ? [
        h('a', { href: blockHref(block.hash) }, `#${block.header.height}`),
        ' ',
        hashLink(blockHref(block.hash), block.hash),
        tip
          ? h(
              'span',
              { class: 'muted' },
              ` · ${big(tip.header.height) - big(block.header.height) + 1n} confirmations`,
            )
          : null,
      ]
    : [h('span', { class: 'muted' }, 'In a block older than the recent blocks searched')];

  document.title = `Transaction ${shortHash(tx.id, 8, 0)} · Vantrel Explorer`;
  replace(
    main,
    pageHead('Transaction', tx.id, h('span', { class: 'badge ok' }, 'Confirmed')),
    polling ? h('p', { class: 'notice ok' }, 'The transaction is now in a block.') : null,
    h(
      'section',
      { class: 'card' },
      fields([
        ['ID', h('span', { class: 'mono' }, tx.id)],
        ['Block', ...blockValue],
        block ? ['Block time', timeWithAge(block.header.timestamp)] : null,
        ['From', addressLink(tx.from, { full: true })],
        ['To', addressLink(tx.to, { full: true })],
        ['Amount', amount(tx.amount), h('div', { class: 'muted small' }, formatBaseUnits(tx.amount))],
        ['Fee', amount(tx.fee), h('div', { class: 'muted small' }, formatBaseUnits(tx.fee))],
        ['Sender nonce', String(tx.nonce)],
        ['Created', timeWithAge(tx.timestamp)],
        ['Public key', h('span', { class: 'mono small' }, tx.pubkey || '—')],
        ['Signature', h('span', { class: 'mono small' }, tx.signature || '—')],
      ]),
    ),
  );
}

// ---------------------------------------------------------------------------
// Address page

function pageFromQuery() {
  const n = Number.parseInt(new URLSearchParams(location.search).get('page') ?? '1', 10);
  return Number.isSafeInteger(n) && n >= 1 ? n : 1;
}

async function showAddress(addr) {
  document.title = 'Address · Vantrel Explorer';
  const page = pageFromQuery();
  const offset = BigInt((page - 1) * kPageSize);
  let balance;
  let nonce;
  let listing;
  try {
    [balance, nonce, listing] = await Promise.all([
      rpc('get_balance', [addr]),
      rpc('get_nonce', [addr]),
      rpc('get_transactions_by_address', [addr, BigInt(kPageSize), offset]),
    ]);
  } catch (err) {
    showError(err, () => showAddress(addr));
    return;
  }

  const total = big(listing?.total);
  const txs = (listing?.transactions ?? []).filter(Boolean);
  const pages = total === 0n ? 1n : (total + BigInt(kPageSize) - 1n) / BigInt(kPageSize);
  const first = offset + 1n;
  const last = offset + BigInt(txs.length);

  const rows = txs.map((tx) => {
    const outgoing = tx.from === addr;
    const incoming = tx.to === addr;
    const direction = outgoing && incoming ? 'self' : outgoing ? 'out' : 'in';
    const other = direction === 'out' ? tx.to : tx.from;
    return h(
      'tr',
      null,
      cell('ID', hashLink(txHref(tx.id), tx.id)),
      cell('Direction', h('span', { class: `badge ${direction === 'out' ? 'out' : ''}` }, direction)),
      cell(
        direction === 'out' ? 'To' : 'From',
        direction === 'self' ? h('span', { class: 'muted' }, 'itself') : addressLink(other),
      ),
      numCell('Amount', amount(tx.amount)),
      numCell('Fee', amount(tx.fee)),
      cell('Created', ageOnly(tx.timestamp)),
    );
  });

  const pageLink = (n, text, enabled) =>
    h(
      'a',
      {
        class: 'button secondary',
        href: enabled ? `${addressHref(addr)}?page=${n}` : null,
        'aria-disabled': enabled ? null : 'true',
        rel: text === 'Newer' ? 'prev' : 'next',
      },
      text,
    );

  const summary =
    txs.length > 0
      ? `Transactions ${first}–${last} of ${total}, newest first · page ${page} of ${pages}`
      : total > 0n
        ? `No transactions on page ${page}; there are ${pages} page${pages === 1n ? '' : 's'}.`
        : 'No transactions.';

  document.title = `Address ${shortHash(addr, 10, 4)} · Vantrel Explorer`;
  replace(
    main,
    pageHead('Address', addr),
    looksLikeAddress(addr)
      ? null
      : h(
          'p',
          { class: 'notice warn' },
          'This does not look like a Vantrel address: those begin with "vek1" and are 42 characters long.',
        ),
    h(
      'section',
      { class: 'card' },
      fields([
        ['Balance', h('span', { class: 'big-figure', title: formatBaseUnits(balance) }, formatVEK(balance))],
        ['In base units', String(big(balance))],
        ['Nonce', `${big(nonce)} (transactions sent from this address and applied)`],
        ['Transactions', `${total} in total`],
      ]),
    ),
    h(
      'section',
      { class: 'card', id: 'address-transactions' },
      h('h2', null, 'Transactions'),
      table(
        [['ID'], ['Direction'], ['Counterparty'], ['Amount', 'num'], ['Fee', 'num'], ['Created']],
        rows,
        total > 0n ? 'Nothing on this page.' : 'No transactions involve this address.',
      ),
      h(
        'div',
        { class: 'pager' },
        h('span', { class: 'muted small', id: 'page-summary' }, summary),
        h(
          'span',
          { class: 'links' },
          pageLink(page - 1, 'Newer', page > 1),
          pageLink(page + 1, 'Older', BigInt(page) < pages),
        ),
      ),
    ),
  );
}

// ---------------------------------------------------------------------------
// Search

const searchForm = document.getElementById('search');
const searchInput = document.getElementById('search-input');
const searchMessage = document.getElementById('search-message');

function searchSays(text) {
  searchMessage.hidden = !text;
  replace(searchMessage, text ?? '');
}

/** Tries a lookup; gives true if it found something, false if the node said not found. */
async function exists(method, param) {
  try {
    await rpc(method, [param]);
    return true;
  } catch (err) {
    if (err instanceof RpcError) return false;
    throw err;
  }
}

async function search(query) {
  const q = query.trim();
  if (q === '') return;
  searchSays('');
  if (looksLikeAddress(q.toLowerCase())) {
    location.assign(addressHref(q.toLowerCase()));
    return;
  }
  try {
    if (looksLikeHash(q)) {
      const hash = q.toLowerCase();
      if (await exists('get_block', hash)) return location.assign(blockHref(hash));
      if (await exists('get_transaction', hash)) return location.assign(txHref(hash));
      searchSays('No block or transaction has this hash.');
      return;
    }
    if (await exists('get_transaction', q)) return location.assign(txHref(q));
    searchSays(
      'Not found. Enter a block hash or transaction ID (64 hexadecimal characters) or an address (vek1…, 42 characters).',
    );
  } catch (err) {
    searchSays(errorText(err));
  }
}

searchForm.addEventListener('submit', (event) => {
  event.preventDefault();
  search(searchInput.value);
});

// ---------------------------------------------------------------------------
// Routing

function showUnknownPath() {
  document.title = 'Not found · Vantrel Explorer';
  replace(
    main,
    pageHead('Nothing here'),
    h('p', null, 'This page does not exist. ', h('a', { href: '/' }, 'Go to the newest blocks.')),
  );
}

function linkToLanding() {
  const link = document.getElementById('landing-link');
  const host = location.hostname;
  if (!host.startsWith('explorer.')) return;
  const port = location.port ? `:${location.port}` : '';
  link.href = `${location.protocol}//${host.slice('explorer.'.length)}${port}/`;
  link.hidden = false;
}

function route() {
  const path = location.pathname;
  const m = /^\/(block|tx|address)\/(.*)$/s.exec(path);
  if (!m) {
    if (path === '/' || path === '/index.html') showHome();
    else showUnknownPath();
    return;
  }
  let arg;
  try {
    arg = decodeURIComponent(m[2]);
  } catch {
    arg = m[2];
  }
  arg = arg.replace(/\/+$/, '');
  if (arg === '') {
    showUnknownPath();
    return;
  }
  if (m[1] === 'block') showBlock(arg);
  else if (m[1] === 'tx') showTransaction(arg);
  else showAddress(arg);
}

linkToLanding();
route();
