// The landing site and its browser wallet in Chromium against a real node:
// live figures and the explorer link; a key made in the page whose address
// the node agrees with; a signed 0-value transfer followed until it is in a
// block; export and import of the key; keeping the key only when asked to.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  kDevWallet,
  launchBrowser,
  openPage,
  publicKeyHexOf,
  screenshotDir,
  startNode,
  waitFor,
} from './support/harness.mjs';

let node;
let browser;
const shots = screenshotDir();
const made = { privateHex: null, address: null, txIds: [] };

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

test('the landing page shows live figures and links to the explorer', async () => {
  const { page, trouble } = await openPage(browser.context);
  await page.goto(`${node.landingUrl}/`);
  await page.locator('#fig-supply', { hasText: 'VEK' }).waitFor();
  assert.equal(await page.locator('#fig-supply').innerText(), '100,000,000.00000000 VEK');
  const tip = (await node.rpc('get_latest_blocks'))[0];
  await waitFor(async () => /^\d+$/.test(await page.locator('#fig-height').innerText()), {
    what: 'the height',
  });
  assert.ok(BigInt(await page.locator('#fig-height').innerText()) >= tip.header.height);
  assert.match(await page.locator('#fig-time').innerText(), /ago|just now|^in /);
  assert.equal(await page.locator('a.explorer-link').first().getAttribute('href'), `${node.explorerUrl}/`);

  // The link leads to the explorer site on the same port.
  await page.locator('a.explorer-link').first().click();
  await page.waitForURL(`${node.explorerUrl}/`);
  await page.locator('#latest-blocks').waitFor();
  assertClean(trouble);
  await page.close();
});

test('the wallet makes a key whose address the node agrees with and confirms a transfer', async () => {
  const { page, trouble } = await openPage(browser.context);
  await page.goto(`${node.landingUrl}/`);
  await page.click('#create-key');
  const addressEl = page.locator('#wallet-address');
  await addressEl.waitFor();
  const address = await addressEl.innerText();
  assert.match(address, /^vek1[02-9ac-hj-np-z]{38}$/);
  await page.locator('#wallet-balance', { hasText: '0.00000000 VEK' }).waitFor();
  await page.locator('#wallet-nonce', { hasText: /^0$/ }).waitFor();
  assert.equal(await page.locator('#remember-key').isChecked(), false, 'keeping the key is opt-in');
  assert.equal(await page.evaluate(() => localStorage.length), 0, 'nothing stored unasked');

  await page.click('#show-key');
  const privateHex = await page.locator('#private-key').innerText();
  assert.match(privateHex, /^[0-9a-f]{64}$/);

  for (const nonce of [0n, 1n]) {
    await page.fill('#send-to', kDevWallet);
    await page.fill('#send-amount', '0');
    await page.fill('#send-fee', '0');
    await page.click('#send-button');
    // The newest transfer is listed first once the node has taken it.
    await waitFor(async () => (await page.locator('#sent-list li').count()) === made.txIds.length + 1, {
      what: 'the transfer to be listed',
    });
    const id = await page.locator('#sent-list li').first().getAttribute('data-tx');
    assert.ok(!made.txIds.includes(id));
    const item = page.locator(`#sent-list li[data-tx="${id}"]`);
    await item.locator('.badge', { hasText: 'Confirmed' }).waitFor({ timeout: 30000 });
    await item.locator('.confirmed-in a[href*="/block/"]').waitFor();

    // The node admitted and applied it, which it does only when the address
    // it derives from the public key equals "from".
    const tx = await node.rpc('get_transaction', [id]);
    assert.equal(tx.from, address);
    assert.equal(tx.to, kDevWallet);
    assert.equal(tx.amount, 0n);
    assert.equal(tx.fee, 0n);
    assert.equal(tx.nonce, nonce);
    assert.equal(tx.pubkey, publicKeyHexOf(privateHex), 'the exported key is the signing key');
    made.txIds.push(id);
  }
  assert.equal(await node.rpc('get_nonce', [address]), 2n);
  await page.locator('#wallet-nonce', { hasText: /^2$/ }).waitFor({ timeout: 15000 });
  const listing = await node.rpc('get_transactions_by_address', [address, 20n, 0n]);
  assert.equal(listing.total, 2n);
  assert.deepEqual(listing.transactions.map((t) => t.id).sort(), [...made.txIds].sort());

  made.privateHex = privateHex;
  made.address = address;
  await page.click('#show-key'); // hide it again before the picture
  await page.locator('#wallet').screenshot({ path: path.join(shots, 'wallet.png') });
  await page.screenshot({ path: path.join(shots, 'landing.png'), fullPage: true });
  assertClean(trouble);
  await page.close();
});

test('the wallet refuses a malformed address and an unaffordable amount', async () => {
  assert.ok(made.privateHex, 'needs the key of the previous test');
  const { page, trouble } = await openPage(browser.context);
  await page.goto(`${node.landingUrl}/`);
  await page.click('#show-import');
  await page.fill('#import-input', made.privateHex);
  await page.click('#import-form button[type="submit"]');
  await page.locator('#wallet-address', { hasText: made.address }).waitFor();

  await page.fill('#send-to', `${kDevWallet.slice(0, -1)}x`);
  await page.fill('#send-amount', '0');
  await page.click('#send-button');
  await page.locator('#send-error', { hasText: 'not a valid address' }).waitFor();

  await page.fill('#send-to', kDevWallet);
  await page.fill('#send-amount', '0.00000001');
  await page.click('#send-button');
  await page.locator('#send-error', { hasText: 'Not enough funds' }).waitFor();
  assert.equal(await page.locator('#sent-list li').count(), 0, 'nothing was sent');
  assert.equal(await node.rpc('get_nonce', [made.address]), 2n);
  assertClean(trouble);
  await page.close();
});

test('an exported key imports back to the same address, and is kept only on request', async () => {
  assert.ok(made.privateHex, 'needs the key of the earlier test');
  const { page, trouble } = await openPage(browser.context);
  await page.goto(`${node.landingUrl}/`);
  await page.click('#show-import');

  await page.fill('#import-input', 'not a key');
  await page.click('#import-form button[type="submit"]');
  await page.locator('#import-error', { hasText: '64 hexadecimal' }).waitFor();

  await page.fill('#import-input', made.privateHex.toUpperCase());
  await page.click('#import-form button[type="submit"]');
  await page.locator('#wallet-address', { hasText: made.address }).waitFor();
  await page.locator('#wallet-nonce', { hasText: /^2$/ }).waitFor();

  // Not kept unless asked: a reload forgets it.
  await page.reload();
  await page.locator('#create-key').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#wallet-ready').isHidden(), true);

  await page.click('#show-import');
  await page.fill('#import-input', made.privateHex);
  await page.click('#import-form button[type="submit"]');
  await page.locator('#wallet-address', { hasText: made.address }).waitFor();
  assert.ok(
    await page.locator('.remember .notice.warn', { hasText: 'unencrypted' }).isVisible(),
    'the warning is shown before opting in',
  );
  await page.check('#remember-key');
  await page.reload();
  await page.locator('#wallet-address', { hasText: made.address }).waitFor();
  assert.equal(await page.locator('#remember-key').isChecked(), true);

  await page.uncheck('#remember-key');
  assert.equal(await page.evaluate(() => localStorage.length), 0);
  assertClean(trouble);
  await page.close();
});
