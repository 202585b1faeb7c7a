// The start page in a real browser engine, served under its content security
// policy, driven through the hooks that the connectivity probe calls.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium, outputDir } from './browser.mjs';
import {
  APP_ORIGIN,
  SCRIPT_HASHES,
  inlineScriptText,
  readStartPage,
  sha256Source,
  startHostedAppServer,
  startStartPageServer,
} from './start_page_server.mjs';

// The build's APP_ORIGIN: the page falls back to it.
const PRODUCTION_ORIGIN = APP_ORIGIN;
const VIEWPORT = { width: 960, height: 600 };
const TEST_TIMEOUT = 60_000;

const OFFLINE_HOOK = 'window.__lumivaneOffline && window.__lumivaneOffline()';
const ENTER_HOOK = 'window.__lumivaneEnter && window.__lumivaneEnter()';

// Runs before the page's code, like the shell's own initialization scripts.
function recordViolations() {
  window.__violations = [];
  window.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
  });
}

let browser;
let startPage;
let hostedApp;
let screenshots;

before(async () => {
  browser = await launchChromium();
  startPage = await startStartPageServer();
  hostedApp = await startHostedAppServer();
  screenshots = outputDir();
});

after(async () => {
  await browser?.close();
  await startPage?.close();
  await hostedApp?.close();
});

// A fresh context per test: its own history, cache and media emulation.
// target: the value the shell's target script gives the global (undefined: no script).
async function openStartPage(t, { target, url = startPage.url, reducedMotion } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  await page.addInitScript(recordViolations);
  if (target !== undefined) {
    await page.addInitScript((value) => {
      window.__LUMIVANE_TARGET__ = value;
    }, target);
  }
  if (reducedMotion) await page.emulateMedia({ reducedMotion });
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  const response = await page.goto(url, { waitUntil: 'load' });
  assert.equal(response.status(), 200);
  return { page, requests };
}

async function panels(page) {
  return page.evaluate(() => {
    const shown = (element) => {
      const style = getComputedStyle(element);
      const box = element.getBoundingClientRect();
      return style.display !== 'none' && style.visibility === 'visible' && box.width > 0 && box.height > 0;
    };
    const retry = document.getElementById('retry');
    return {
      loading: shown(document.getElementById('loading')),
      offline: shown(document.getElementById('offline')),
      retryText: retry.textContent,
      retryDisabled: retry.disabled,
    };
  });
}

const LOADING_AT_FIRST = { loading: true, offline: false, retryText: 'Réessayer', retryDisabled: false };
const OFFLINE = { loading: false, offline: true, retryText: 'Réessayer', retryDisabled: false };
const RETRYING = { loading: true, offline: false, retryText: 'Nouvel essai…', retryDisabled: true };

describe('start page', () => {
  test('page_is_french_self_contained_and_uses_the_exact_texts', { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, requests } = await openStartPage(t, { target: hostedApp.origin });
    const facts = await page.evaluate(() => {
      const svg = document.querySelector('#loading > svg');
      const all = [...document.querySelectorAll('*')];
      return {
        doctype: document.doctype?.name,
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]')?.content,
        title: document.title,
        styles: document.querySelectorAll('style').length,
        styleHasNonce: document.querySelector('style').hasAttribute('nonce'),
        scripts: document.querySelectorAll('script').length,
        scriptIsLastInBody: document.body.lastElementChild?.tagName,
        panels: [...document.querySelectorAll('body > .container > div')].map((d) => d.id),
        offlineHiddenAtFirst: document.getElementById('offline').hasAttribute('hidden'),
        logo: svg && {
          width: svg.getAttribute('width'),
          height: svg.getAttribute('height'),
          className: svg.getAttribute('class'),
          ariaHidden: svg.getAttribute('aria-hidden'),
          fill: svg.getAttribute('fill'),
        },
        loadingText: document.querySelector('#loading > p').textContent,
        heading: document.querySelector('#offline > h1').textContent,
        message: document.querySelector('#offline > p').textContent,
        button: [document.getElementById('retry').type, document.getElementById('retry').textContent],
        styleAttributes: all.filter((e) => e.hasAttribute('style')).length,
        handlerAttributes: all.flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith('on'))).length,
        externalReferences: document.querySelectorAll('link, img, iframe, object, embed, [src], [href]').length,
      };
    });
    assert.deepEqual(facts, {
      doctype: 'html',
      lang: 'fr',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'Lumivane',
      styles: 1,
      styleHasNonce: true,
      scripts: 1,
      scriptIsLastInBody: 'SCRIPT',
      panels: ['loading', 'offline'],
      offlineHiddenAtFirst: true,
      logo: { width: '145', height: '24', className: 'logo', ariaHidden: 'true', fill: 'none' },
      loadingText: 'Chargement d’Lumivane…',
      heading: 'Pas de connexion',
      message: 'Lumivane a besoin d’Internet. Vérifiez votre connexion\u00a0: la reprise est automatique dès qu’elle revient.',
      button: ['button', 'Réessayer'],
      styleAttributes: 0,
      handlerAttributes: 0,
      externalReferences: 0,
    });
    assert.deepEqual(requests, [startPage.url], 'the page loads nothing but itself');
    assert.deepEqual(await page.evaluate(() => window.__violations), [], 'served as the toolkit serves it, nothing is refused');
  });

  test('hooks_and_retry_clicks_always_leave_exactly_one_panel_visible', { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, requests } = await openStartPage(t, { target: hostedApp.origin });
    const steps = [
      { action: 'load', expect: LOADING_AT_FIRST, screenshot: 'loading.png' },
      { action: 'offline', expect: OFFLINE, screenshot: 'offline.png' },
      { action: 'focus-by-keyboard', expect: OFFLINE, screenshot: 'offline-focused.png' },
      { action: 'offline', expect: OFFLINE },
      { action: 'offline', expect: OFFLINE },
      { action: 'retry', expect: RETRYING, screenshot: 'retrying.png' },
      { action: 'offline', expect: OFFLINE },
      { action: 'retry', expect: RETRYING },
      { action: 'retry-again-while-loading', expect: RETRYING },
      { action: 'offline', expect: OFFLINE },
    ];
    const requestsAfterLoad = requests.length;
    for (const [index, step] of steps.entries()) {
      if (step.action === 'offline') await page.evaluate(OFFLINE_HOOK);
      if (step.action === 'retry') await page.click('#retry');
      if (step.action === 'retry-again-while-loading') {
        await page.evaluate(() => document.getElementById('retry').click());
      }
      if (step.action === 'focus-by-keyboard') {
        await page.keyboard.press('Tab');
        const focus = await page.evaluate(() => {
          const retry = document.getElementById('retry');
          const style = getComputedStyle(retry);
          return [document.activeElement === retry, retry.matches(':focus-visible'), style.outlineStyle, style.outlineWidth];
        });
        assert.deepEqual(focus, [true, true, 'solid', '2px'], 'the keyboard focus ring');
      }
      const state = await panels(page);
      assert.deepEqual(state, step.expect, `step ${index}: ${step.action}`);
      assert.ok(!(state.loading && state.offline), `step ${index}: both panels visible`);
      if (step.screenshot) await page.screenshot({ path: join(screenshots, step.screenshot) });
    }
    assert.equal(requests.length, requestsAfterLoad, 'neither the hooks nor a retry send anything');
    t.diagnostic(`screenshots in ${screenshots}`);
  });

  test('an_offline_call_on_the_offline_screen_writes_nothing_to_the_page', { timeout: TEST_TIMEOUT }, async (t) => {
    const { page } = await openStartPage(t, { target: hostedApp.origin });
    // Each step: what leads to the call, and whether the call itself must change the page.
    const steps = [
      { before: 'load', changes: true },
      { before: 'offline', changes: false },
      { before: 'offline', changes: false },
      { before: 'retry', changes: true },
      { before: 'offline', changes: false },
    ];
    for (const [index, step] of steps.entries()) {
      if (step.before === 'retry') await page.click('#retry');
      const records = await page.evaluate(() => {
        const observer = new MutationObserver(() => {});
        observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
        if (window.__lumivaneOffline) window.__lumivaneOffline();
        const seen = observer.takeRecords().map((r) => `${r.type} ${r.target.id || r.target.nodeName} ${r.attributeName ?? ''}`.trim());
        observer.disconnect();
        return seen;
      });
      assert.equal(records.length > 0, step.changes, `step ${index} after ${step.before}: ${JSON.stringify(records)}`);
      assert.deepEqual(await panels(page), OFFLINE, `step ${index}: the offline screen after the call`);
    }
  });

  test('enter_replaces_the_start_page_with_the_target_and_leaves_no_way_back', { timeout: TEST_TIMEOUT }, async (t) => {
    const { page } = await openStartPage(t, { target: hostedApp.origin });
    const startPageLoads = startPage.served.length;
    const entries = await page.evaluate(() => history.length);
    const before = hostedApp.requests.length;
    await Promise.all([page.waitForURL(hostedApp.url), page.evaluate(ENTER_HOOK)]);
    assert.equal(await page.title(), 'Application');
    // The browser may also ask for a favicon on its own.
    const documents = hostedApp.requests.slice(before).filter((path) => path !== '/favicon.ico');
    assert.deepEqual(documents, ['/']);
    assert.equal(await page.evaluate(() => history.length), entries, 'the start page left no history entry');
    // Going back skips the start page and lands on the tab's first, blank entry.
    await page.goBack();
    assert.equal(page.url(), 'about:blank');
    assert.equal(startPage.served.length, startPageLoads, 'the start page was not loaded again');
  });

  const fallbacks = [
    { name: 'no target global', target: undefined },
    { name: 'an empty target', target: '' },
    { name: 'a null target', target: null },
  ];
  for (const { name, target } of fallbacks) {
    test(`enter_goes_to_the_production_origin_with_${name.replaceAll(' ', '_')}`, { timeout: TEST_TIMEOUT }, async (t) => {
      const { page } = await openStartPage(t, { target });
      const asked = [];
      await page.route(
        (url) => url.origin === PRODUCTION_ORIGIN,
        (route) => {
          asked.push(route.request().url());
          return route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>Production</title>' });
        },
      );
      const entries = await page.evaluate(() => history.length);
      await Promise.all([page.waitForURL(`${PRODUCTION_ORIGIN}/`), page.evaluate(ENTER_HOOK)]);
      assert.deepEqual(asked, [`${PRODUCTION_ORIGIN}/`]);
      assert.equal(await page.title(), 'Production');
      assert.equal(await page.evaluate(() => history.length), entries);
    });
  }

  const motions = [
    {
      name: 'loading_text_shimmers_without_a_motion_preference',
      reducedMotion: 'no-preference',
      animation: 'shimmer',
      running: true,
      color: 'rgba(0, 0, 0, 0)',
      background: 'linear-gradient(to right, rgba(255, 255, 255, 0.15), rgba(255, 255, 255, 0.4), rgb(255, 255, 255))',
    },
    {
      name: 'loading_text_is_plain_white_when_reduced_motion_is_preferred',
      reducedMotion: 'reduce',
      animation: 'none',
      running: false,
      color: 'rgb(255, 255, 255)',
      background: 'none',
      screenshot: 'reduced-motion.png',
    },
  ];
  for (const motion of motions) {
    test(motion.name, { timeout: TEST_TIMEOUT }, async (t) => {
      const { page } = await openStartPage(t, { target: hostedApp.origin, reducedMotion: motion.reducedMotion });
      const text = await page.evaluate(() => {
        const p = document.querySelector('#loading > p');
        const style = getComputedStyle(p);
        return {
          animation: style.animationName,
          running: p.getAnimations().some((a) => a.playState === 'running'),
          color: style.color,
          background: style.backgroundImage,
        };
      });
      assert.deepEqual(text, {
        animation: motion.animation,
        running: motion.running,
        color: motion.color,
        background: motion.background,
      });
      if (motion.running) {
        const timing = await page.evaluate(() => {
          const [shimmer] = document.querySelector('#loading > p').getAnimations();
          const keyframes = shimmer.effect.getKeyframes().map((k) => k.backgroundPositionX);
          const { duration, iterations, easing } = shimmer.effect.getComputedTiming();
          return { keyframes, duration, iterations, easing: getComputedStyle(document.querySelector('#loading > p')).animationTimingFunction };
        });
        assert.deepEqual(timing, { keyframes: ['0%', '-200%'], duration: 2000, iterations: Infinity, easing: 'ease-in' });
      }
      if (motion.screenshot) await page.screenshot({ path: join(screenshots, motion.screenshot) });
    });
  }

  const scriptText = inlineScriptText(readStartPage());
  const scriptHashes = [
    { name: 'its_own_hash', hash: sha256Source(scriptText), runs: true },
    {
      name: 'the_hash_of_a_one_character_change',
      hash: sha256Source(scriptText.slice(0, -1) + (scriptText.endsWith('\n') ? ' ' : '\n')),
      runs: false,
    },
  ];
  test('the_asset_tables_script_hash_is_the_hash_of_the_served_script', () => {
    assert.deepEqual(SCRIPT_HASHES, [sha256Source(scriptText)]);
  });

  for (const { name, hash, runs } of scriptHashes) {
    test(`inline_script_under_${name}_${runs ? 'runs' : 'is_refused'}`, { timeout: TEST_TIMEOUT }, async (t) => {
      const server = await startStartPageServer({ scriptHash: hash });
      t.after(() => server.close());
      const { page } = await openStartPage(t, { target: hostedApp.origin, url: server.url });
      assert.match(server.served[0].policy, /'unsafe-inline'.*'sha256-/, "'unsafe-inline' stands beside the hash");
      if (!runs) await page.waitForFunction(() => window.__violations.length > 0);
      const outcome = await page.evaluate(() => ({
        hooks: [typeof window.__lumivaneEnter, typeof window.__lumivaneOffline],
        violations: window.__violations,
      }));
      if (runs) {
        assert.deepEqual(outcome, { hooks: ['function', 'function'], violations: [] });
      } else {
        assert.deepEqual(outcome, {
          hooks: ['undefined', 'undefined'],
          violations: [{ directive: 'script-src-elem', blocked: 'inline' }],
        });
      }
    });
  }

  const nonces = [
    { name: 'the_served_nonce', policyNonce: (nonce) => nonce, background: 'rgb(2, 3, 8)', violations: [] },
    {
      name: 'another_nonce',
      policyNonce: () => randomBytes(16).toString('base64'),
      background: 'rgba(0, 0, 0, 0)',
      violations: [{ directive: 'style-src-elem', blocked: 'inline' }],
    },
  ];
  for (const { name, policyNonce, background, violations } of nonces) {
    test(`style_under_${name}_${violations.length ? 'is_refused' : 'applies'}`, { timeout: TEST_TIMEOUT }, async (t) => {
      const server = await startStartPageServer({ policyNonce });
      t.after(() => server.close());
      const { page } = await openStartPage(t, { target: hostedApp.origin, url: server.url });
      if (violations.length) await page.waitForFunction(() => window.__violations.length > 0);
      const outcome = await page.evaluate(() => ({
        background: getComputedStyle(document.body).backgroundColor,
        violations: window.__violations,
      }));
      assert.deepEqual(outcome, { background, violations });
    });
  }
});
