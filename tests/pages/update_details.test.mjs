// The update-details page in a real browser engine, with a stand-in page
// bridge that records the commands it is sent.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const PAGE = readFileSync(join(here, '..', '..', 'src', 'updater', 'update_details.html'), 'utf8');
// The details window's inner size.
const VIEWPORT = { width: 470, height: 280 };

let browser;
let server;
let url;

before(async () => {
  browser = await launchChromium();
  server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  url = `http://127.0.0.1:${server.address().port}/mise-a-jour`;
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

// Before the page's code: a bridge whose update_version answer the test gives
// later (window.__answerVersion), every other command answered null.
function installRecordingBridge() {
  window.__calls = [];
  let answer;
  const version = new Promise((resolve, reject) => {
    answer = { resolve, reject };
  });
  window.__answerVersion = (value, rejected) => (rejected ? answer.reject(new Error(value)) : answer.resolve(value));
  // Settles after the page's own handlers of the answer, which were added first.
  window.__answerHandled = () => version.then(() => {}, () => {});
  window.__INTERNALS__ = {
    invoke(command, args) {
      window.__calls.push({ command, args: args === undefined ? null : args });
      return command === 'update_version' ? version : Promise.resolve(null);
    },
  };
}

async function openPage(t, { bridge = true } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  if (bridge) await page.addInitScript(installRecordingBridge);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const response = await page.goto(url, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  return { page, errors };
}

const calls = (page) => page.evaluate(() => window.__calls.map((c) => c.command));
const numero = (page) => page.textContent('#numero');

describe('the update-details page', () => {
  test('shows its texts in French, with buttons of type button', async (t) => {
    const { page } = await openPage(t);
    assert.equal(await page.title(), 'Mise à jour');
    assert.equal(await page.getAttribute('html', 'lang'), 'fr');
    assert.equal(await page.textContent('h1'), 'Mise à jour prête');
    assert.equal(
      await page.textContent('p'),
      'Elle sera installée quand vous fermerez l’application. Vous pouvez aussi l’installer tout de suite.',
    );
    assert.equal(await page.textContent('.version'), 'Version téléchargée : —');
    assert.equal(await page.textContent('#annuler'), 'Annuler la mise à jour');
    assert.equal(await page.textContent('.principales #plus-tard'), 'Plus tard');
    assert.equal(await page.textContent('.principales #maintenant'), 'Redémarrer maintenant');
    const types = await page.$$eval('button', (buttons) => buttons.map((b) => b.type));
    assert.deepEqual(types, ['button', 'button', 'button']);
    assert.equal(await page.getAttribute('.marque svg', 'aria-hidden'), 'true');
  });

  test('keeps the dash until the version arrives, and asks for it once at load', async (t) => {
    const { page } = await openPage(t);
    assert.deepEqual(await calls(page), ['update_version']);
    assert.deepEqual(await page.evaluate(() => window.__calls[0].args), null);
    assert.equal(await numero(page), '—');
    await page.evaluate(() => window.__answerVersion('1.2.0'));
    await page.waitForFunction(() => document.getElementById('numero').textContent === '1.2.0');
  });

  for (const [name, value, rejected] of [
    ['null', null, false],
    ['an empty text', '', false],
    ['a number', 12, false],
    ['a rejection', 'Command update_version not found', true],
  ]) {
    test(`leaves the dash for ${name}`, async (t) => {
      const { page, errors } = await openPage(t);
      await page.evaluate(([v, r]) => window.__answerVersion(v, r), [value, rejected]);
      await page.evaluate(() => window.__answerHandled());
      assert.equal(await numero(page), '—');
      assert.deepEqual(errors, []);
    });
  }

  test('a double click on "Redémarrer maintenant" sends one command and the button stays disabled', async (t) => {
    const { page } = await openPage(t);
    await page.dblclick('#maintenant');
    await page.click('#maintenant', { force: true });
    assert.deepEqual(await calls(page), ['update_version', 'update_install_now']);
    assert.equal(await page.textContent('#maintenant'), 'Fermeture…');
    assert.equal(await page.isDisabled('#maintenant'), true);
    const opacity = await page.$eval('#maintenant', (b) => getComputedStyle(b).opacity);
    assert.equal(opacity, '0.6');
  });

  test('the other buttons send their command on every click', async (t) => {
    const { page } = await openPage(t);
    await page.click('#annuler');
    await page.click('#annuler');
    await page.click('#plus-tard');
    assert.deepEqual(await calls(page), ['update_version', 'update_unapprove', 'update_unapprove', 'update_close_details']);
  });

  test('Escape closes the window even without a bridge', async (t) => {
    // Chromium lets a page close only a window that a script opened; the
    // details window's host honours the request for its own window.
    const { page: opener } = await openPage(t, { bridge: false });
    const [page] = await Promise.all([opener.waitForEvent('popup'), opener.evaluate((u) => window.open(u), url)]);
    await page.waitForLoadState('load');
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    assert.equal(await numero(page), '—');
    const closed = page.waitForEvent('close');
    // The window goes away while the key is still down.
    await page.keyboard.press('Escape').catch(() => {});
    await closed;
    assert.ok(page.isClosed());
    assert.deepEqual(errors, []);
  });

  test('pins the buttons to the bottom right, on one row when the window is wide enough', async (t) => {
    const { page } = await openPage(t);
    const layout = () =>
      page.$$eval('button', (buttons) => Object.fromEntries(buttons.map((b) => [b.id, b.getBoundingClientRect().toJSON()])));
    let boxes = await layout();
    for (const id of ['annuler', 'plus-tard', 'maintenant']) assert.equal(Math.round(boxes[id].height), 34, id);
    for (const id of ['plus-tard', 'maintenant']) assert.equal(Math.round(boxes[id].bottom), VIEWPORT.height - 22, id);
    assert.equal(Math.round(boxes.maintenant.right), VIEWPORT.width - 22);
    assert.equal(Math.round(boxes['plus-tard'].right + 8), Math.round(boxes.maintenant.left));
    assert.equal(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight), false);

    await page.setViewportSize({ width: 720, height: 280 });
    boxes = await layout();
    assert.equal(Math.round(boxes.annuler.bottom), 280 - 22);
    assert.equal(Math.round(boxes.annuler.right + 8), Math.round(boxes['plus-tard'].left));
    assert.equal(Math.round(boxes.maintenant.right), 720 - 22);
  });

  test('keeps the two main buttons together when the window is too narrow', async (t) => {
    const { page } = await openPage(t);
    await page.setViewportSize({ width: 300, height: 280 });
    const [annuler, plusTard, maintenant] = await page.$$eval('button', (buttons) =>
      buttons.map((b) => b.getBoundingClientRect().toJSON()),
    );
    assert.ok(annuler.bottom <= plusTard.top, 'annuler wraps onto the line above');
    assert.equal(Math.round(plusTard.top), Math.round(maintenant.top));
    assert.equal(Math.round(maintenant.right), 300 - 22);
    assert.equal(Math.round(plusTard.width) > 0 && Math.round(maintenant.width) > 0, true);
  });
});
