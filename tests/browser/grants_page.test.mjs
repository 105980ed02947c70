// Grants and several remote devices on the control page, in Chromium, against
// the running program, the relay users deploy (which makes grants) and a fake
// adb with two devices: share a device, see the grant listed, revoke it; give
// the client section two invites, see two devices, leave one.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import {
  PAGE_URL, fakeAdb, startProductRelay, startApp, stopChild, launchBrowser, waitFor, serverPage,
  artifactPath, removeSettings, relayEvents,
} from './harness.mjs';

const TOKEN = 'grant-owner';
const DEVICES = [['emu-5554', 'Pixel_7'], ['R3CT90ABC', 'SM_G991B']];

let adb;
let relay;
let app;
let browser;

before(async () => {
  adb = fakeAdb(DEVICES);
  relay = await startProductRelay([TOKEN]);
  app = await startApp(adb.dir);
  browser = await launchBrowser();
  const response = await fetch(`${PAGE_URL}api/start-server`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ token: TOKEN }),
  });
  assert.equal(response.status, 200);
  await waitFor('both devices to register', () => relayEvents(relay, 'registered').length >= 2, 30000);
});

after(async () => {
  await browser?.close();
  await stopChild(app);
  removeSettings(app);
  await stopChild(relay);
  if (relay?.dir) rmSync(relay.dir, { recursive: true, force: true });
  adb?.remove();
});

// Reloads until `ready(page)` holds: the page shows what the relay last
// told, which may take a moment to arrive. A reload that the page's own
// (timed) reload cut short is tried again.
async function reloadUntil(page, what, ready) {
  await waitFor(what, async () => {
    try {
      await page.reload();
    } catch {
      return false;
    }
    return ready(page);
  }, 30000);
}

// Shares `serial` with the page's default lifetime and returns the invite the
// page shows once.
async function share(page, serial) {
  await reloadUntil(page, `the share button of ${serial}`,
    async (p) => (await p.locator(`button[data-share="${serial}"]`).count()) === 1);
  await page.locator(`button[data-share="${serial}"]`).click();
  const field = page.locator('#grantInvite');
  await waitFor('the invite', async () => (await field.inputValue()).startsWith('zorvane://'), 30000);
  return field.inputValue();
}

test('a grant is made with 分享, listed, and taken back with 撤销', async () => {
  const page = await browser.context.newPage();
  try {
    await page.goto(PAGE_URL);
    const invite = await share(page, 'emu-5554');
    assert.match(invite, /^zorvane:\/\/localhost:8443\?grant=[0-9a-f]{40}$/);
    assert.equal(await page.locator('#grantBox').isHidden(), false);
    const made = relayEvents(relay, 'grant-made');
    assert.equal(made.length, 1);
    const id = made[0].grant;
    assert.equal(made[0].deviceId, 'emu-5554');

    // Listed under its device, with the id the relay logged, never used yet.
    await reloadUntil(page, 'the grant listed', async (p) => (await p.locator(`.grant[data-grant="${id}"]`).count()) === 1);
    const line = await page.locator(`.grant[data-grant="${id}"]`).innerText();
    assert.match(line, /从未/);
    // The invite itself is never written into the page.
    assert.equal((await page.content()).includes(invite.slice(invite.indexOf('grant=') + 6)), false);

    await Promise.all([page.waitForEvent('load'), page.locator(`button[data-revoke="${id}"]`).click()]);
    await waitFor('the relay to revoke it', () => relayEvents(relay, 'grant-revoked').length === 1, 30000);
    await reloadUntil(page, 'the grant to leave the list',
      async (p) => (await p.locator(`.grant[data-grant="${id}"]`).count()) === 0);
    assert.ok((await serverPage()).log.some((l) => l === `emu-5554: 已撤销分享 ${id}`));
  } catch (error) {
    await page.screenshot({ path: artifactPath('grants-page-share.png') });
    throw error;
  } finally {
    await page.close();
  }
});

test('two invites give two remote devices, and 断开 leaves one', async () => {
  const page = await browser.context.newPage();
  try {
    await page.goto(PAGE_URL);
    const first = await share(page, 'emu-5554');
    const second = await share(page, 'R3CT90ABC');
    await page.reload();
    await page.locator('#invites').fill(`${first}\n\n  ${second}  \n`);
    await Promise.all([page.waitForEvent('load'), page.getByRole('button', { name: '连接' }).click()]);
    await waitFor('two remote devices', async () => (await page.locator('#remotes .remote').count()) === 2, 30000);
    assert.deepEqual(await page.locator('#remotes .remote').evaluateAll((rows) => rows.map((r) => r.dataset.device)),
      ['1', '2']);
    assert.ok((await serverPage()).log.some((l) => l.startsWith('客户端模式启动，2 台远程设备')));

    await Promise.all([page.waitForEvent('load'), page.locator('#remotes button[data-leave="1"]').click()]);
    assert.deepEqual(await page.locator('#remotes .remote').evaluateAll((rows) => rows.map((r) => r.dataset.device)),
      ['2']);
    assert.ok((await serverPage()).log.some((l) => l.startsWith('已断开远程设备 1')));

    // The page's own 断开 of client mode ends the other too.
    await Promise.all([page.waitForEvent('load'), page.locator('button[onclick="stopClient()"]').click()]);
    assert.equal(await page.locator('#remotes .remote').count(), 0);
    assert.equal((await serverPage()).log.at(-1), '客户端模式停止');
  } catch (error) {
    await page.screenshot({ path: artifactPath('grants-page-remotes.png') });
    throw error;
  } finally {
    await page.close();
  }
});
