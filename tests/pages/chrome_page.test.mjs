// The title-bar page in a real browser engine, with a stand-in bridge that
// records the commands the page sends.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, outputDir } from './browser.mjs';

const PAGE = readFileSync(new URL('../../src/chrome/chrome.html', import.meta.url), 'utf8');
const PAGE_URL = 'http://lumivane-chrome.localhost/';
const TEXTE_LONG = 'Une mise à jour est prête. Elle sera installée quand vous fermerez l’application.';
const TEXTE_COURT = 'Une mise à jour est prête pour la fermeture.';
const TEST_TIMEOUT = 60_000;

function state(overrides = {}) {
  return {
    back: true, forward: true, loading: false, maximized: false, fullscreen: false,
    title: 'Tableau de bord', platform: 'other', update: 'idle', ...overrides,
  };
}

// Runs before the page's script, as the toolkit's bridge does.
function recordingBridge() {
  window.__calls = [];
  window.__INTERNALS__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: JSON.stringify(args) });
      return Promise.resolve(null);
    },
  };
}

let browser;
let screenshots;

before(async () => {
  browser = await launchChromium();
  screenshots = outputDir();
});

after(async () => {
  await browser?.close();
});

async function openBar(t, { width = 1280, height = 32, bridge = true, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  const outside = [];
  await context.route('**/*', (route) => {
    if (route.request().url() === PAGE_URL) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGE });
    }
    outside.push(route.request().url());
    return route.abort();
  });
  if (bridge) await page.addInitScript(recordingBridge);
  if (clock) await page.clock.install({ time: new Date('2026-01-01T10:00:00Z') });
  await page.goto(PAGE_URL, { waitUntil: 'load' });
  return { page, errors, outside };
}

const calls = (page) => page.evaluate(() => window.__calls.map((c) => c.cmd));
const push = (page, s) => page.evaluate((value) => window.__lumivaneChrome(value), s);
const shown = (page, selector) =>
  page.evaluate((sel) => {
    const element = document.querySelector(sel);
    const box = element.getBoundingClientRect();
    return getComputedStyle(element).display !== 'none' && box.width > 0 && box.height > 0;
  }, selector);
const text = (page, selector) => page.evaluate((sel) => document.querySelector(sel).textContent, selector);

// A spot on the bar that no button covers (the title is transparent to the mouse).
async function barSpot(page) {
  const box = await page.locator('#title').boundingBox();
  return { x: box.x + box.width / 2, y: 16 };
}

test('at load the bar shows its load state and asks once for a complete push', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page, errors, outside } = await openBar(t);
  assert.deepEqual(await calls(page), ['chrome_ready']);
  assert.equal(await page.evaluate(() => window.__calls[0].args), '{}');
  assert.equal(await text(page, '#title'), 'Lumivane');
  assert.equal(await page.title(), 'Lumivane');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
  for (const id of ['#back', '#forward', '#reload']) assert.equal(await page.isEnabled(id), true, id);
  assert.equal(await shown(page, '#armed'), false);
  assert.equal(await shown(page, '#banner'), false);
  assert.equal(await page.getAttribute('#maximize', 'aria-label'), 'Agrandir');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('progress')).opacity), '0');
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);
});

test('each button sends its command with an empty argument object', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page } = await openBar(t);
  const buttons = [
    ['#back', 'chrome_back'], ['#forward', 'chrome_forward'], ['#reload', 'chrome_reload'],
    ['#minimize', 'chrome_minimize'], ['#maximize', 'chrome_toggle_maximize'], ['#close', 'chrome_close'],
  ];
  for (const [selector] of buttons) await page.click(selector);
  await push(page, state({ update: 'approved' }));
  await page.click('#armed');
  assert.deepEqual(await calls(page), ['chrome_ready', ...buttons.map(([, cmd]) => cmd), 'update_open_details']);
  assert.ok((await page.evaluate(() => window.__calls.map((c) => c.args))).every((a) => a === '{}'));
});

test('a press on the bar moves the window and a second press within 400 ms maximizes', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page } = await openBar(t, { clock: true });
  // Time stands still but for the test's own steps.
  await page.clock.pauseAt(new Date('2026-01-01T11:00:00Z'));
  const spot = await barSpot(page);
  const press = async (options) => {
    await page.mouse.move(spot.x, spot.y);
    await page.mouse.down(options);
    await page.mouse.up(options);
  };
  await press();
  await page.clock.fastForward(500);
  await press();
  await page.clock.fastForward(399);
  await press();
  // After the toggle the next press starts a move again.
  await press();
  await page.clock.fastForward(1000);
  await press({ clickCount: 2 });
  // Exactly 400 ms later is a new move.
  await press();
  await page.clock.fastForward(400);
  await press();
  assert.deepEqual(await calls(page), [
    'chrome_ready', 'chrome_start_drag', 'chrome_start_drag', 'chrome_toggle_maximize', 'chrome_start_drag',
    'chrome_toggle_maximize', 'chrome_start_drag', 'chrome_start_drag',
  ]);
});

test('presses on buttons, in the banner or with another button send nothing of their own', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page } = await openBar(t, { height: 88 });
  await push(page, state({ update: 'ready' }));
  const spot = await barSpot(page);
  await page.mouse.move(spot.x, spot.y);
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await page.mouse.down({ button: 'middle' });
  await page.mouse.up({ button: 'middle' });
  for (const selector of ['#back', '#minimize', '#close svg', '#maximize svg']) {
    const box = await page.locator(selector).first().boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
  }
  await page.mouse.move(1, 1);
  await page.mouse.up();
  const banner = await page.locator('#banner-texte').boundingBox();
  await page.mouse.move(banner.x + 5, banner.y + banner.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await calls(page), ['chrome_ready']);
});

test('a ready update shows the short text below 560 px and the long one after a wider resize', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page } = await openBar(t, { width: 500, height: 88 });
  await push(page, state({ update: 'ready' }));
  assert.equal(await shown(page, '#banner'), true);
  assert.equal(await text(page, '#banner-texte'), TEXTE_COURT);
  assert.equal(await shown(page, '#banner .icone'), false);
  await page.setViewportSize({ width: 559, height: 88 });
  await page.waitForFunction(() => window.innerWidth === 559);
  assert.equal(await text(page, '#banner-texte'), TEXTE_COURT);
  await page.setViewportSize({ width: 560, height: 88 });
  await page.waitForFunction((long) => document.getElementById('banner-texte').textContent === long, TEXTE_LONG);
  // The icon needs more than 560 px.
  assert.equal(await shown(page, '#banner .icone'), false);
  await page.setViewportSize({ width: 561, height: 88 });
  await page.waitForFunction(() => window.innerWidth === 561);
  assert.equal(await shown(page, '#banner .icone'), true);
  await page.screenshot({ path: join(screenshots, 'chrome-banner.png') });
});

test('accept sends one approval for two clicks and the next ready state enables it again', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page } = await openBar(t, { height: 88 });
  await push(page, state({ update: 'ready' }));
  const box = await page.locator('#accept').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.deepEqual(await calls(page), ['chrome_ready', 'update_approve']);
  assert.equal(await page.isDisabled('#accept'), true);
  await push(page, state({ update: 'approved' }));
  await push(page, state({ update: 'ready' }));
  assert.equal(await page.isEnabled('#accept'), true);
  await page.click('#later');
  assert.deepEqual(await calls(page), ['chrome_ready', 'update_approve', 'update_postpone']);
  assert.equal(await page.isDisabled('#accept'), true);
});

test('approved shows the pill without the banner and idle hides both', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page } = await openBar(t, { height: 88 });
  await push(page, state({ update: 'ready' }));
  assert.deepEqual([await shown(page, '#banner'), await shown(page, '#armed')], [true, false]);
  await push(page, state({ update: 'approved' }));
  assert.deepEqual([await shown(page, '#banner'), await shown(page, '#armed')], [false, true]);
  assert.equal(await text(page, '#armed .libelle'), 'Mise à jour prête');
  await page.screenshot({ path: join(screenshots, 'chrome-pill.png') });
  await push(page, state({ update: 'idle' }));
  assert.deepEqual([await shown(page, '#banner'), await shown(page, '#armed')], [false, false]);
});

test('the pushed state drives the buttons, the title, the loading line and the maximize label', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page } = await openBar(t);
  await push(page, state({ back: false, forward: true, loading: true, maximized: true, title: 'Devis "n°1" <b>' }));
  assert.equal(await page.isDisabled('#back'), true);
  assert.equal(await page.isEnabled('#forward'), true);
  assert.equal(await text(page, '#title'), 'Devis "n°1" <b>');
  assert.equal(await page.getAttribute('#maximize', 'aria-label'), 'Restaurer');
  assert.equal(await page.getAttribute('#maximize', 'title'), 'Restaurer');
  assert.deepEqual([await shown(page, '#maximize .restore'), await shown(page, '#maximize .maximize')], [true, false]);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('progress')).opacity === '1');
  await page.screenshot({ path: join(screenshots, 'chrome-bar.png') });
  await push(page, state({ maximized: false, title: '' }));
  assert.equal(await text(page, '#title'), 'Lumivane');
  assert.equal(await page.getAttribute('#maximize', 'aria-label'), 'Agrandir');
  assert.deepEqual([await shown(page, '#maximize .restore'), await shown(page, '#maximize .maximize')], [false, true]);
  await push(page, state({ back: true, forward: false, title: undefined }));
  assert.equal(await page.isEnabled('#back'), true);
  assert.equal(await page.isDisabled('#forward'), true);
  assert.equal(await text(page, '#title'), 'Lumivane');
});

test('without a bridge the bar stays drawn and clicks do nothing', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page, errors } = await openBar(t, { bridge: false });
  await page.click('#reload');
  const spot = await barSpot(page);
  await page.mouse.click(spot.x, spot.y);
  await push(page, state());
  assert.equal(await text(page, '#title'), 'Tableau de bord');
  assert.deepEqual(errors, []);
});

test('nothing animates while no page is loading, so an idle bar costs nothing', { timeout: TEST_TIMEOUT }, async (t) => {
  const { page } = await openBar(t);
  const running = () => page.evaluate(() => document.getAnimations().filter((a) => a instanceof CSSAnimation && a.playState === 'running').length);
  assert.equal(await running(), 0);
  await push(page, state({ loading: true }));
  assert.equal(await running(), 1);
  await push(page, state({ loading: false }));
  assert.equal(await running(), 0);
});
