// The control page in Chromium against the running program, its relay and a
// fake adb with two devices.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  PAGE_URL, fakeAdb, startRelay, startApp, stopChild, launchBrowser, relayEvents, waitFor,
  portAccepts, serverPage, artifactPath, removeSettings,
} from './harness.mjs';

const TOKEN = 'browser-token';
const DEVICES = [['emu-5554', 'Pixel_7'], ['R3CT90ABC', 'SM_G991B']];

let adb;
let relay;
let app;
let browser;

before(async () => {
  adb = fakeAdb(DEVICES);
  relay = await startRelay(TOKEN);
  app = await startApp(adb.dir);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopChild(app);
  removeSettings(app);
  await stopChild(relay);
  adb?.remove();
});

async function openPage() {
  const page = await browser.context.newPage();
  await page.goto(PAGE_URL);
  return page;
}

// Serves one page on a free local port whose script aims at the control server
// every way a web page can; resolves with the page's URL and a closer.
function attackerSite() {
  const html = `<!doctype html><meta charset=utf-8><title>attacker</title>
<iframe name=sink></iframe>
<form id=f method=POST action="http://127.0.0.1:8765/api/start-client" enctype="text/plain" target=sink>
<input name='{"token":"evil","port":1,"x":"' value='"}'></form>
<script>
(async () => {
  const target = 'http://127.0.0.1:8765';
  const tries = [
    fetch(target + '/api/start-server', { method: 'POST', mode: 'no-cors', body: '{"token":"evil"}' }),
    fetch(target + '/api/start-client', { method: 'POST', mode: 'no-cors', body: '{"token":"evil","port":1}' }),
    fetch(target + '/api/start-client', { method: 'POST', headers: { 'content-type': 'application/json' },
                                          body: '{"token":"evil","port":2}' }),
    fetch(target + '/api/stop-server', { mode: 'no-cors' }),
    new Promise((done) => { const i = new Image(); i.onload = i.onerror = done; i.src = target + '/api/stop-client'; }),
    new Promise((done) => { const frame = document.querySelector('iframe'); frame.onload = done; document.getElementById('f').submit(); }),
  ];
  const results = await Promise.allSettled(tries);
  document.title = 'done ' + results.map((r) => r.status).join(',');
})();
</script>`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(html);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((done) => {
      server.close(done);
      server.closeAllConnections();  // the browser's kept-alive ones too
    }),
  })));
}

test('a page from another local port cannot start or stop anything', async () => {
  const site = await attackerSite();
  const page = await browser.context.newPage();
  const answers = [];
  page.on('response', (response) => {
    const url = response.url();
    if (url.startsWith('http://127.0.0.1:8765/api/')) {
      answers.push(`${response.request().method()} ${url.slice(21)} ${response.status()}`);
    }
  });
  try {
    await page.goto(site.url);
    await page.waitForFunction(() => document.title.startsWith('done'), null, { timeout: 30000 });
    // The requests did reach the server, and it refused them: the browser alone
    // would have let the simple ones through. (Chromium does not report the
    // answer to every try, an image's for one, so only these are certain.)
    for (const expected of ['GET /api/stop-server 403', 'POST /api/start-client 403']) {
      await waitFor(`"${expected}" (seen: ${answers})`, () => answers.includes(expected), 30000);
    }
    assert.ok(answers.every((answer) => answer.endsWith(' 403')), `answers seen: ${answers}`);
    const shown = await serverPage();
    assert.equal(shown.status, '空闲');
    assert.equal(shown.token, '');
    assert.deepEqual(shown.log, []);
    assert.equal(await portAccepts(5038), false);
  } finally {
    await page.close();
    await site.close();
  }
});

test('typing the token and syncing all devices registers both with the relay', async () => {
  const page = await openPage();
  try {
    await page.fill('#token', TOKEN);
    await Promise.all([page.waitForEvent('load'), page.click('text=同步全部设备')]);
    assert.equal((await page.textContent('.status')).trim(), '服务端运行中');
    assert.equal(await page.inputValue('#token'), TOKEN);
    assert.equal(await page.textContent('#result'), '服务端模式已启动');

    await waitFor('both register-acks', () => relayEvents(relay, 'ack').length >= 2, 30000);
    const ports = Object.fromEntries(relayEvents(relay, 'ack').map((e) => [e.deviceId, e.remotePort]));
    const expected = DEVICES.flatMap(([serial]) => [`${serial}: 已同步到云端`, `${serial}: 远程端口 ${ports[serial]}`]);
    // The agents log the ack's port as soon as it arrives; a reload shows it.
    await waitFor('the registration lines on the page', async () => {
      await page.reload();
      const log = await page.textContent('#log');
      return expected.every((line) => log.includes(line));
    }, 30000);
    const rows = await page.$$eval('#devs .device strong', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(rows, DEVICES.map(([serial]) => serial));

    await page.screenshot({ path: artifactPath('control-page-light.png'), fullPage: true });
  } finally {
    await page.close();
  }
});

test('a remote port typed but not sent survives the timed reload', async () => {
  const page = await browser.context.newPage();
  try {
    await page.clock.install();
    await page.goto(PAGE_URL);
    await page.evaluate(() => { window.sameDocument = true; });

    await page.fill('#remotePort', '12345');
    await page.click('h2');  // focus leaves the field; the edit stays unsent
    await page.clock.runFor(13000);  // two timer turns
    assert.equal(await page.evaluate(() => window.sameDocument === true), true);
    assert.equal(await page.inputValue('#remotePort'), '12345');

    // A focused field holds the reload off as well, even unchanged.
    await page.fill('#remotePort', '');
    await page.focus('#token');
    await page.clock.runFor(7000);
    assert.equal(await page.evaluate(() => window.sameDocument === true), true);

    // With nothing being edited the timer does reload.
    await page.click('h2');
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(7000);
    await reloaded;
    assert.equal(await page.evaluate(() => window.sameDocument), undefined);
  } finally {
    await page.close();
  }
});

test('the theme button switches colours and remembers the choice', async () => {
  const page = await browser.context.newPage();
  try {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(PAGE_URL);
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    const look = () => page.evaluate(() => ({
      theme: document.body.dataset.theme,
      stored: localStorage.getItem('zorvane-theme'),
      background: getComputedStyle(document.body).backgroundColor,
      card: getComputedStyle(document.querySelector('.card')).backgroundColor,
      ink: getComputedStyle(document.body).color,
    }));

    const light = await look();
    assert.deepEqual(light, { theme: 'light', stored: null, background: 'rgb(245, 245, 247)',
      card: 'rgb(255, 255, 255)', ink: 'rgb(29, 29, 31)' });
    // The button sits at the end of the first row, after the status.
    assert.equal(await page.evaluate(() => document.querySelector('.row').lastElementChild.textContent), '🌗');

    await page.click('text=🌗');
    const dark = await look();
    assert.equal(dark.theme, 'dark');
    assert.equal(dark.stored, 'dark');
    assert.notEqual(dark.background, light.background);
    assert.notEqual(dark.card, light.card);
    assert.notEqual(dark.ink, light.ink);

    await page.reload();  // the stored choice wins over the light system look
    assert.equal((await look()).theme, 'dark');
    await page.screenshot({ path: artifactPath('control-page-dark.png'), fullPage: true });

    await page.click('text=🌗');
    assert.deepEqual(await look(), { ...light, stored: 'light' });

    // With nothing stored, a dark system look gives the dark theme.
    await page.evaluate(() => localStorage.clear());
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.reload();
    assert.equal((await look()).theme, 'dark');
  } finally {
    await page.close();
  }
});

test('the own-adb switch is on by default, remembered, and sent with start-client', async () => {
  const page = await browser.context.newPage();
  try {
    await page.goto(PAGE_URL);
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    // Answered here: what matters is what the page sends, not client mode.
    await page.route('**/api/start-client', (route) => route.fulfill({ status: 200, body: 'ok' }));
    // The page shows itself afresh once its request is answered: wait for
    // that load too, so that nothing below races the reload.
    const sent = async () => {
      const [request] = await Promise.all([
        page.waitForRequest('**/api/start-client'),
        page.waitForEvent('load'),
        page.click('button:text-is("连接")'),
      ]);
      return request.postDataJSON();
    };

    assert.equal(await page.isChecked('#ownAdb'), true);
    assert.equal((await sent()).ownAdb, true);

    await page.uncheck('#ownAdb');
    assert.equal(await page.evaluate(() => localStorage.getItem('zorvane-own-adb')), 'off');
    await page.reload();
    assert.equal(await page.isChecked('#ownAdb'), false);
    assert.equal((await sent()).ownAdb, false);
  } finally {
    await page.evaluate(() => localStorage.clear()).catch(() => {});
    await page.close();
  }
});

// The page hands an invite to the server as it is pasted; the server reads it
// and the page comes back with every field filled from it.
test('pasting an invite fills the relay fields and the token, and a reload keeps them', async () => {
  const page = await openPage();
  try {
    // The relay changes only while neither mode runs; earlier tests started them.
    await page.evaluate(async () => {
      await fetch('/api/stop-server', { method: 'POST' });
      await fetch('/api/stop-client', { method: 'POST' });
    });
    await page.reload();
    const pin = 'sha256:' + 'd'.repeat(64);
    const invite = `zorvane://relay.example.net:8443?pin=${pin}&token=from-invite`;
    await Promise.all([
      page.waitForEvent('load'),
      page.evaluate((text) => {
        const data = new DataTransfer();
        data.setData('text/plain', text);
        document.getElementById('invite').dispatchEvent(
          new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      }, invite),
    ]);
    const fields = async () => ({
      address: await page.inputValue('#relayAddress'),
      pin: await page.inputValue('#relayPin'),
      token: await page.inputValue('#token'),
      invite: await page.inputValue('#invite'),
    });
    assert.equal(await page.textContent('#result'), '中继已设置：wss://relay.example.net:8443');
    assert.deepEqual(await fields(), {
      address: 'wss://relay.example.net:8443', pin, token: 'from-invite', invite: '',
    });
    await page.reload();
    assert.deepEqual(await fields(), {
      address: 'wss://relay.example.net:8443', pin, token: 'from-invite', invite: '',
    });

    // Typed (or pasted some other way) and confirmed with Enter: back to the
    // test relay, without a pin, and with its token.
    await page.fill('#invite', `zorvane://localhost:8443?token=${TOKEN}`);
    await Promise.all([page.waitForEvent('load'), page.press('#invite', 'Enter')]);
    assert.deepEqual(await fields(), { address: 'wss://localhost:8443', pin: '', token: TOKEN, invite: '' });

    // A bad address is refused with a word, and the fields show the setting as it was.
    await page.fill('#relayAddress', 'wss://localhost:8443/path');
    await Promise.all([page.waitForEvent('load'), page.click('button:text-is("保存中继")')]);
    assert.match(await page.textContent('#result'), /^错误：中继地址不能带路径/);
    assert.equal(await page.inputValue('#relayAddress'), 'wss://localhost:8443');
  } finally {
    await page.close();
  }
});
