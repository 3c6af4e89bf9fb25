// The explorer in Chromium against a real node: the home view lists the
// genesis block and refreshes by itself, search reaches blocks, transactions
// and addresses, the address page pages through more than 20 transactions,
// markup in the URL or in chain data stays inert text, and a stopped node
// gives a clear message.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  kDevWallet,
  kGenesisHash,
  launchBrowser,
  newKey,
  openPage,
  screenshotDir,
  sendAndConfirm,
  signTransfer,
  startNode,
  waitFor,
} from './support/harness.mjs';

let node;
let browser;
const shots = screenshotDir();

// Filled by the test that sends transfers; read by the later tests.
const sent = { receiver: null, txs: [], block: null };

before(async () => {
  node = await startNode();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await node?.stop();
});

function assertClean(trouble) {
  assert.deepEqual(trouble.dialogs, [], 'no dialog may open');
  assert.deepEqual(trouble.errors, [], 'no uncaught page error');
  assert.deepEqual(trouble.foreign, [], 'no request leaves the node');
}

test('the home view lists the genesis block and its premine', async () => {
  const { page, trouble } = await openPage(browser.context);
  await page.goto(`${node.explorerUrl}/`);
  const genesisRow = page.locator('#latest-blocks tbody tr', {
    has: page.locator(`a[href="/block/${kGenesisHash}"]`),
  });
  await genesisRow.waitFor();
  const cells = await genesisRow.locator('td').allInnerTexts();
  assert.equal(cells[0], '#0');
  assert.equal(cells[1], '5d7513e4…3ed876');
  assert.equal(cells[3], '1', 'one transaction, the premine');
  const txText = await page.locator('#latest-transactions').innerText();
  assert.match(txText, /100,000,000\.00000000/, 'the premine amount, exactly, in VEK');
  assertClean(trouble);
  await page.close();
});

test('the home view picks up new blocks by itself', async () => {
  const { page, trouble } = await openPage(browser.context);
  await page.goto(`${node.explorerUrl}/`);
  await page.locator(`#latest-blocks a[href="/block/${kGenesisHash}"]`).first().waitFor();

  const key = await newKey();
  const tx = await signTransfer(key, { to: kDevWallet });
  await sendAndConfirm(node, [tx]);

  // No reload: the page has to fetch the new block and transaction itself.
  await page.locator(`#latest-transactions a[href="/tx/${tx.id}"]`).waitFor({ timeout: 20000 });
  const tip = (await node.rpc('get_latest_blocks'))[0];
  await page.locator(`#latest-blocks a[href="/block/${tip.hash}"]`).first().waitFor({ timeout: 20000 });
  assertClean(trouble);
  await page.close();
});

test('more than a page of transfers to one address', async () => {
  // Fresh keys hold nothing, so each may send 0 with fee 0 at nonce 0. One
  // key per transfer: the node applies the transfers of a block in any order,
  // which would break a nonce sequence from one key.
  const receiver = await newKey();
  const txs = [];
  for (let i = 0; i < 25; i++) {
    txs.push(await signTransfer(await newKey(), { to: receiver.address, timestamp: 1_700_000_000 + i }));
  }
  await sendAndConfirm(node, txs);
  const listing = await node.rpc('get_transactions_by_address', [receiver.address, 100n, 0n]);
  assert.equal(listing.total, 25n);
  sent.receiver = receiver.address;
  sent.txs = txs;
  const holder = (await node.rpc('get_latest_blocks')).find((b) =>
    (b.transactions ?? []).some((t) => t.id === txs[0].id),
  );
  assert.ok(holder, 'the block of the first transfer is among the newest');
  sent.block = holder;
});

test('search finds a block, a transaction and an address', async () => {
  assert.ok(sent.block, 'needs the transfers of the previous test');
  const { page, trouble } = await openPage(browser.context);
  const search = async (text) => {
    await page.fill('#search-input', text);
    await page.click('#search button[type="submit"]');
  };

  await page.goto(`${node.explorerUrl}/`);
  await search(sent.block.hash.toUpperCase());
  await page.waitForURL(`${node.explorerUrl}/block/${sent.block.hash}`);
  await page.locator('h1', { hasText: `Block #${sent.block.header.height}` }).waitFor();

  const tx = sent.txs[3];
  await search(tx.id);
  await page.waitForURL(`${node.explorerUrl}/tx/${tx.id}`);
  await page.locator('.badge', { hasText: 'Confirmed' }).waitFor();
  const main = await page.locator('main').innerText();
  assert.ok(main.includes(tx.from) && main.includes(tx.to), 'from and to are shown');
  assert.ok(main.includes(`#${sent.block.header.height}`) || main.includes('older than the recent blocks'));

  await search(`  ${sent.receiver}  `);
  await page.waitForURL(`${node.explorerUrl}/address/${sent.receiver}`);
  await page.locator('#page-summary').waitFor();

  await search('ab'.repeat(32));
  await page.locator('#search-message', { hasText: 'No block or transaction has this hash.' }).waitFor();
  assert.equal(page.url(), `${node.explorerUrl}/address/${sent.receiver}`, 'a miss stays on the page');
  assertClean(trouble);
  await page.close();
});

test('the address page pages through more than 20 transactions', async () => {
  assert.equal(sent.txs.length, 25, 'needs the transfers of the earlier test');
  const { page, trouble } = await openPage(browser.context);
  const idsOnPage = () =>
    page.$$eval('#address-transactions tbody a[href^="/tx/"]', (links) =>
      links.map((a) => decodeURIComponent(a.getAttribute('href').slice('/tx/'.length))),
    );

  await page.goto(`${node.explorerUrl}/address/${sent.receiver}`);
  await page.locator('#page-summary').waitFor();
  assert.equal(
    await page.locator('#page-summary').innerText(),
    'Transactions 1–20 of 25, newest first · page 1 of 2',
  );
  const main = await page.locator('main').innerText();
  assert.match(main, /0\.00000000 VEK/);
  assert.match(main, /25 in total/);
  const first = await idsOnPage();
  assert.equal(first.length, 20);
  await page.screenshot({ path: path.join(shots, 'explorer-address.png'), fullPage: true });

  await page.click('a.button:has-text("Older")');
  await page.waitForURL(/\?page=2$/);
  await page.locator('#page-summary', { hasText: 'Transactions 21–25 of 25' }).waitFor();
  const second = await idsOnPage();
  assert.equal(second.length, 5);
  assert.equal(await page.locator('a.button:has-text("Older")').getAttribute('aria-disabled'), 'true');

  const shown = new Set([...first, ...second]);
  assert.equal(shown.size, 25, 'no transaction shown twice');
  assert.deepEqual([...shown].sort(), sent.txs.map((t) => t.id).sort(), 'every transfer, and only those');

  await page.click('a.button:has-text("Newer")');
  await page.waitForURL(`${node.explorerUrl}/address/${sent.receiver}?page=1`);
  await page.locator('#page-summary', { hasText: 'Transactions 1–20 of 25' }).waitFor();
  assertClean(trouble);
  await page.close();
});

test('a block page shows its header, signature, transactions and parent', async () => {
  const { page, trouble } = await openPage(browser.context);
  const block = sent.block;
  await page.goto(`${node.explorerUrl}/block/${block.hash}`);
  await page.locator('h1', { hasText: `Block #${block.header.height}` }).waitFor();
  const main = await page.locator('main').innerText();
  assert.ok(main.includes(block.header.tx_hash), 'the transaction list hash');
  assert.ok(main.includes(block.header.signature), 'the signature');
  assert.equal(await page.locator('h1 .badge').innerText(), 'Signed');
  const rows = await page.locator('main table.list tbody tr').count();
  assert.equal(rows, block.transactions.length);
  await page.screenshot({ path: path.join(shots, 'explorer-block.png'), fullPage: true });

  await page.click(`a[href="/block/${block.header.parent_hash}"]`);
  await page.waitForURL(`${node.explorerUrl}/block/${block.header.parent_hash}`);
  await page.locator('h1', { hasText: `Block #${block.header.height - 1n}` }).waitFor();

  await page.goto(`${node.explorerUrl}/block/${kGenesisHash}`);
  await page.locator('h1', { hasText: 'Block #0' }).waitFor();
  assert.match(await page.locator('main').innerText(), /None: this is the genesis block/);
  assert.equal(await page.locator('h1 .badge').innerText(), 'Genesis, unsigned');
  assertClean(trouble);
  await page.close();
});

test('an unknown transaction is shown as pending or unknown', async () => {
  const { page, trouble } = await openPage(browser.context);
  await page.goto(`${node.explorerUrl}/tx/${'cd'.repeat(32)}`);
  await page.locator('.badge', { hasText: 'Pending or unknown' }).waitFor();
  assertClean(trouble);
  await page.close();
});

test('markup in the URL path is shown as text and never runs', async () => {
  const payloads = [
    ['address', '<img src=x onerror=alert(document.domain)>'],
    ['tx', '<svg onload=alert(1)>'],
    ['block', '<img src=x onerror=window.__pwned=1>'],
    ['tx', '"><script>alert(1)</script>'],
  ];
  for (const [kind, payload] of payloads) {
    const { page, trouble } = await openPage(browser.context);
    await page.goto(`${node.explorerUrl}/${kind}/${payload}`);
    await page.locator('main h1').waitFor();
    await page.locator('main', { hasText: payload }).waitFor();
    const injected = await page.evaluate(() => ({
      img: document.querySelectorAll('img').length,
      svg: document.querySelectorAll('svg').length,
      scripts: [...document.scripts].filter((s) => !s.src.endsWith('/app.js')).length,
      pwned: 'window.__pwned' in window || '__pwned' in window,
    }));
    assert.deepEqual(injected, { img: 0, svg: 0, scripts: 0, pwned: false }, `${kind}: ${payload}`);
    assertClean(trouble);
    await page.close();
  }
});

test('markup in chain data is shown as text and never runs', async () => {
  const payload = '<img src=x onerror=alert(1)>';
  const tx = await signTransfer(await newKey(), { to: payload });
  await sendAndConfirm(node, [tx]);

  for (const where of ['/', `/tx/${tx.id}`, `/address/${encodeURIComponent(payload)}`]) {
    const { page, trouble } = await openPage(browser.context);
    await page.goto(`${node.explorerUrl}${where}`);
    await page.locator(`main a[href="/tx/${tx.id}"], main .mono:text-is("${tx.id}")`).first().waitFor();
    await page.locator('main', { hasText: where === '/' ? '<img src' : payload }).waitFor();
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0, where);
    assertClean(trouble);
    await page.close();
  }
});

test('home screenshot, then a stopped node gives a clear message', async () => {
  const { page } = await openPage(browser.context);
  await page.goto(`${node.explorerUrl}/`);
  await page.locator('#latest-blocks tbody tr').first().waitFor();
  await page.locator('#latest-transactions tbody a[href^="/tx/"]').first().waitFor();
  await page.screenshot({ path: path.join(shots, 'explorer-home.png'), fullPage: true });

  await node.kill();
  await page.locator('.notice.error', { hasText: 'Cannot reach the node' }).waitFor({ timeout: 20000 });
  // The last figures stay on screen under the message.
  assert.ok((await page.locator('#latest-blocks tbody tr').count()) > 0);
  await page.close();
});
