// Processes and browser for the page tests: a fake adb, the development relay
// on the program's built-in address (wss://localhost:8443), the program itself
// headless, and Chromium. Every child is stopped by its own pid.

import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, chmodSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

export const APP_BIN = process.env.ZORVANE_APP_BIN;
export const RELAY_BIN = process.env.ZORVANE_RELAY_BIN;
export const PRODUCT_RELAY_BIN = process.env.ZORVANE_PRODUCT_RELAY_BIN;
export const CERTS = process.env.ZORVANE_TEST_CERTS;
export const ARTIFACTS = process.env.ZORVANE_ARTIFACTS ?? join(tmpdir(), 'zorvane-artifacts');
export const PAGE_URL = 'http://127.0.0.1:8765/';

// Resolves when `ready()` holds; rejects after `timeoutMs`. `ready` is
// re-checked whenever `changed` fires, or every 50 ms for things that have no
// event of their own (a port starting to accept).
export async function waitFor(what, ready, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await ready()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// A directory with an `adb` that prints `adb devices -l` output for `devices`
// ([serial, model] pairs).
export function fakeAdb(devices) {
  const dir = tempDir('zorvane-fake-adb-');
  let listing = 'List of devices attached\n';
  for (const [serial, model] of devices) {
    listing += `${serial}          device usb:1-1 product:test model:${model} device:test transport_id:1\n`;
  }
  writeFileSync(join(dir, 'listing.txt'), listing);
  writeFileSync(join(dir, 'adb'),
    '#!/bin/sh\n' +
    '[ "$1" = devices ] && [ "$2" = -l ] || exit 1\n' +
    `exec cat "${dir}/listing.txt"\n`);
  chmodSync(join(dir, 'adb'), 0o755);
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// A child whose output is kept, with its stdout split into lines.
function startChild(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const record = { child, output: '', lines: [], exited: false, exitCode: null, signal: null };
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    record.output += text;
    partial += text;
    let newline;
    while ((newline = partial.indexOf('\n')) >= 0) {
      record.lines.push(partial.slice(0, newline));
      partial = partial.slice(newline + 1);
    }
  });
  child.stderr.on('data', (text) => { record.output += text; });
  record.done = new Promise((resolve) => child.on('exit', (code, signal) => {
    record.exited = true;
    record.exitCode = code;
    record.signal = signal;
    resolve();
  }));
  return record;
}

export async function stopChild(record) {
  if (!record || record.exited) return;
  process.kill(record.child.pid, 'SIGTERM');
  await record.done;
}

// The relay prints one JSON event per line.
export function relayEvents(relay, name) {
  const events = [];
  for (const line of relay.lines) {
    try {
      const event = JSON.parse(line);
      if (event.event === name) events.push(event);
    } catch { /* not an event line */ }
  }
  return events;
}

export async function startRelay(token) {
  const relay = startChild(RELAY_BIN, ['--cert', `${CERTS}/localhost.pem`, '--key', `${CERTS}/localhost.key`,
    '--token', token, '--port', '8443'], process.env);
  await waitFor('the relay to listen', () => relay.exited || relayEvents(relay, 'listening').length > 0, 30000);
  if (relay.exited) throw new Error(`the relay did not start:\n${relay.output}`);
  return relay;
}

// The relay users deploy (it makes grants), on the program's built-in
// address, with `tokens` as its owners; its folder goes with stopChild's
// caller (relay.dir).
export async function startProductRelay(tokens) {
  const dir = tempDir('zorvane-product-relay-');
  writeFileSync(join(dir, 'tokens'), tokens.join('\n') + '\n');
  writeFileSync(join(dir, 'relay.conf'), '');
  const relay = startChild(PRODUCT_RELAY_BIN, ['--config', join(dir, 'relay.conf'), '--listen', '127.0.0.1:8443',
    '--cert', `${CERTS}/localhost.pem`, '--key', `${CERTS}/localhost.key`, '--tokens', join(dir, 'tokens')],
  process.env);
  relay.dir = dir;
  await waitFor('the relay to listen', () => relay.exited || relayEvents(relay, 'listening').length > 0, 30000);
  if (relay.exited) throw new Error(`the relay did not start:\n${relay.output}`);
  return relay;
}

// The program with a settings folder of its own (app.settings), which the
// caller removes after stopping it.
export async function startApp(adbDir) {
  const env = { ...process.env };
  env.XDG_CONFIG_HOME = tempDir('zorvane-settings-');
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.SSL_CERT_DIR;
  env.SSL_CERT_FILE = `${CERTS}/ca.pem`;
  env.PATH = `${adbDir}:${process.env.PATH}`;
  const app = startChild(APP_BIN, [], env);
  app.settings = env.XDG_CONFIG_HOME;
  await waitFor('the control page', async () => app.exited ||
    (app.output.includes('127.0.0.1:8765') && await portAccepts(8765)), 30000);
  if (app.exited) throw new Error(`the program did not start:\n${app.output}`);
  return app;
}

export async function launchBrowser() {
  const profile = tempDir('zorvane-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function removeSettings(app) {
  if (app?.settings) rmSync(app.settings, { recursive: true, force: true });
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// What the control page shows, read straight from the server (no browser).
export async function serverPage() {
  const response = await fetch(PAGE_URL);
  const html = await response.text();
  const between = (before, after) => {
    const start = html.indexOf(before);
    if (start < 0) return null;
    const end = html.indexOf(after, start + before.length);
    return html.slice(start + before.length, end);
  };
  const log = between('<div class="log" id="log">', '</div>');
  return {
    token: between('<input id="token" type="password" value="', '"'),
    status: between('<i class="dot"></i>', '</span>'),
    log: log ? log.split('\n').map((line) => line.slice(line.indexOf(' | ') + 3)) : [],
  };
}
