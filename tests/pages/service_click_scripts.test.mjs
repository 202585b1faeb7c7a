// The shell's and the opener's click scripts, in the order the toolkit adds
// them (shell, opener), before the navigation script, with a recording bridge.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const scripts = join(here, '..', '..', 'toolkit', 'src', 'page_scripts');
const SHELL = readFileSync(join(scripts, 'shell_click.js'), 'utf8');
const OPENER = readFileSync(join(scripts, 'opener_click.js'), 'utf8');
if (!process.env.NAV_SCRIPT_PATH) throw new Error('NAV_SCRIPT_PATH names the built navigation script');
const NAV_SCRIPT = readFileSync(process.env.NAV_SCRIPT_PATH, 'utf8').replaceAll('__LUMIVANE_PLATFORM__', 'other');

const APP = 'https://app.lumivane.example/';
const TEST_TIMEOUT = 60_000;

function recordingBridge({ bridge }) {
  window.__calls = [];
  if (bridge) {
    window.__INTERNALS__ = {
      invoke(name, args) {
        window.__calls.push([name, args.url || args.path]);
        // The shell refuses every request, later, through the promise.
        return name === 'plugin:shell|open' ? Promise.reject(new Error('Not allowed to open path')) : Promise.resolve();
      },
    };
  }
}

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

const LINKS = `
  <a id="blank-out" target="_blank" href="https://news.example/b">1</a>
  <a id="blank-own" target="_blank" href="https://app.lumivane.example/report">2</a>
  <a id="blank-mail" target="_blank" href="mailto:a@b.example">3</a>
  <a id="blank-js" target="_blank" href="javascript:void(0)">4</a>
  <a id="plain-out" href="https://news.example/p"><b id="inner">5</b></a>
  <a id="plain-mail" href="mailto:c@d.example">6</a>
  <a id="plain-sms" href="sms:+33123">7</a>
  <a id="plain-own" href="/own">8</a>`;

async function open(t, { nav = false, bridge = true } = {}) {
  const context = await browser.newContext();
  t.after(() => context.close());
  await context.route('**/*', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: `<body>${LINKS}</body>` }));
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  await page.addInitScript(recordingBridge, { bridge });
  await page.addInitScript(SHELL);
  await page.addInitScript(OPENER);
  if (nav) await page.addInitScript(NAV_SCRIPT);
  await page.goto(APP, { waitUntil: 'load' });
  // Added after the scripts' own window listener, so it runs last: what
  // reached the end of the click, then keep the page where it is.
  await page.evaluate(() => {
    window.addEventListener('click', (event) => {
      window.__lastPrevented = event.defaultPrevented;
      event.preventDefault();
    });
  });
  return page;
}

async function clickAndRead(page, selector, options = {}) {
  await page.evaluate(() => { window.__calls = []; });
  await page.click(selector, options);
  return page.evaluate(() => ({ calls: window.__calls, prevented: window.__lastPrevented }));
}

describe('service click scripts', () => {
  test('a _blank web or mail link is cancelled by the shell and never reaches the opener', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await open(t);
    assert.deepEqual(await clickAndRead(page, '#blank-out'), { calls: [['plugin:shell|open', 'https://news.example/b']], prevented: true });
    assert.deepEqual(await clickAndRead(page, '#blank-own'), { calls: [['plugin:shell|open', 'https://app.lumivane.example/report']], prevented: true });
    assert.deepEqual(await clickAndRead(page, '#blank-mail'), { calls: [['plugin:shell|open', 'mailto:a@b.example']], prevented: true });
    assert.deepEqual(await clickAndRead(page, '#blank-js'), { calls: [], prevented: false });
  });

  test('Ctrl or Shift on a web, mail or telephone link goes to the opener; Alt, Meta and plain clicks do not', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await open(t);
    assert.deepEqual(await clickAndRead(page, '#inner', { modifiers: ['Control'] }), { calls: [['plugin:opener|open_url', 'https://news.example/p']], prevented: true });
    assert.deepEqual(await clickAndRead(page, '#plain-mail', { modifiers: ['Shift'] }), { calls: [['plugin:opener|open_url', 'mailto:c@d.example']], prevented: true });
    assert.deepEqual(await clickAndRead(page, '#plain-own', { modifiers: ['Shift'] }), { calls: [['plugin:opener|open_url', 'https://app.lumivane.example/own']], prevented: true });
    for (const [selector, modifiers] of [['#plain-sms', ['Control']], ['#plain-out', ['Control', 'Alt']], ['#plain-out', ['Meta', 'Shift']], ['#plain-out', []]]) {
      assert.deepEqual(await clickAndRead(page, selector, { modifiers }), { calls: [], prevented: false }, `${selector} ${modifiers}`);
    }
  });

  test('without a bridge nothing is cancelled', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await open(t, { bridge: false });
    assert.deepEqual(await clickAndRead(page, '#blank-out'), { calls: [], prevented: false });
    assert.deepEqual(await clickAndRead(page, '#plain-out', { modifiers: ['Control'] }), { calls: [], prevented: false });
  });

  test('with the navigation script a _blank link to another site opens once and the shell still asks', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await open(t, { nav: true });
    assert.deepEqual(await clickAndRead(page, '#blank-out'), {
      calls: [['plugin:opener|open_url', 'https://news.example/b'], ['plugin:shell|open', 'https://news.example/b']],
      prevented: true,
    });
    // An own page in a new target: the navigation script leaves it, the shell cancels it, nothing opens.
    assert.deepEqual(await clickAndRead(page, '#blank-own'), { calls: [['plugin:shell|open', 'https://app.lumivane.example/report']], prevented: true });
    assert.deepEqual(await clickAndRead(page, '#blank-mail'), { calls: [['plugin:shell|open', 'mailto:a@b.example']], prevented: true });
  });
});
