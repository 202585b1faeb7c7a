// The navigation script in a real browser engine, with a stand-in bridge that
// records the commands. Every request is answered by the test itself, so no
// name is ever looked up and nothing leaves the machine.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './browser.mjs';

const SCRIPT_PATH = process.env.NAV_SCRIPT_PATH;
if (!SCRIPT_PATH) throw new Error('NAV_SCRIPT_PATH names the built navigation script');
// As setup injects it on this build.
const NAV_SCRIPT = readFileSync(SCRIPT_PATH, 'utf8').replaceAll('__LUMIVANE_PLATFORM__', 'other');

const APP = 'https://app.lumivane.example';
// The start page lives under the shell's own scheme, which Chromium cannot
// serve here: a copy of the script that takes plain http for that scheme
// lets an http page stand for it.
const SHELL_SCHEME_LINE = "var SHELL_SCHEME = 'webshell';";
assert.ok(NAV_SCRIPT.includes(SHELL_SCHEME_LINE), 'the built script names the start page scheme');
const NAV_SCRIPT_HTTP_AS_SHELL = NAV_SCRIPT.replace(SHELL_SCHEME_LINE, "var SHELL_SCHEME = 'http';");
const TEST_TIMEOUT = 60_000;

// Before the navigation script, like the platform's own scripts: the bridge
// records each call; history steps and the page's window.open are recorded
// too, the latter answering null as the shell's refusal of every new window does.
function standIns({ bridge, cancelFirst }) {
  window.__calls = [];
  window.__steps = [];
  window.__nativeOpens = [];
  window.__returns = 0;
  window.__prevented = [];
  if (bridge) {
    window.__INTERNALS__ = {
      invoke(name, args) {
        window.__calls.push({ name, args });
        return Promise.reject(new Error('refusée plus tard'));
      },
    };
  }
  History.prototype.back = function () { window.__steps.push('back'); };
  History.prototype.forward = function () { window.__steps.push('forward'); };
  window.open = function (...args) {
    window.__nativeOpens.push(args.map(String));
    return null;
  };
  window.addEventListener('lumivane-native:external-returned', () => { window.__returns += 1; });
  // A page handler that runs before the script's own and cancels.
  if (cancelFirst) {
    for (const type of ['click', 'keydown']) window.addEventListener(type, (event) => event.preventDefault(), true);
  }
  // Last of all, in the bubble phase: what the script did to the event, then
  // the test's own stop so that a link left alone does not leave the page.
  for (const type of ['click', 'submit', 'keydown', 'mousedown', 'mouseup']) {
    window.addEventListener(type, (event) => {
      window.__prevented.push({ type, key: event.key || '', prevented: event.defaultPrevented });
      // Only a link is kept from leaving; a button still submits its form.
      const onLink = type === 'click' && event.target.closest && event.target.closest('a');
      if (window.__stopDefaults && (onLink || type === 'submit')) event.preventDefault();
    });
  }
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

// pages: path or full URL -> HTML; everything else gets a small page naming its URL.
async function openPage(t, { url = `${APP}/`, html = '<p>x</p>', pages = {}, bridge = true, stop = true, cancelFirst = false, script = NAV_SCRIPT } = {}) {
  const context = await browser.newContext();
  t.after(() => context.close());
  await context.route('**/*', (route) => {
    const u = route.request().url();
    const body = pages[u] ?? (u === url ? html : `<title>${u}</title><p id="where">${u}</p>`);
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
  });
  const page = await context.newPage();
  page.setDefaultTimeout(30_000);
  await page.addInitScript(standIns, { bridge, cancelFirst });
  await page.addInitScript(script);
  await page.goto(url, { waitUntil: 'load' });
  if (stop) await page.evaluate(() => { window.__stopDefaults = true; });
  return page;
}

const calls = (page) => page.evaluate(() => window.__calls);
const lastPrevented = (page, type) =>
  page.evaluate((t) => window.__prevented.filter((p) => p.type === t).map((p) => p.prevented), type);

describe('start page and guard', () => {
  test('on the start page the script installs nothing', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { url: 'http://start.test/index.html', html: '<a id="l" href="https://news.example/">x</a>', script: NAV_SCRIPT_HTTP_AS_SHELL });
    assert.equal(await page.evaluate(() => window.__lumivaneNav), undefined);
    await page.click('#l');
    await page.keyboard.press('Alt+ArrowLeft');
    await page.evaluate(() => window.dispatchEvent(new MouseEvent('mouseup', { button: 3, cancelable: true })));
    assert.deepEqual(await calls(page), []);
    assert.deepEqual(await page.evaluate(() => window.__steps), []);
    // The page keeps its own window-opening function.
    assert.equal(await page.evaluate(() => window.open('https://news.example/')), null);
    assert.deepEqual(await page.evaluate(() => window.__nativeOpens), [['https://news.example/']]);
  });

  test('a page of the shell scheme\'s name over http is no start page: the script works there', { timeout: TEST_TIMEOUT }, async (t) => {
    // Any local program can serve "*.localhost"; only the scheme marks the start page.
    for (const url of ['http://webshell.localhost/index.html', 'http://webshell.localhost:8080/']) {
      const page = await openPage(t, { url, html: '<a id="l" href="https://news.example/">x</a>' });
      assert.equal(await page.evaluate(() => window.__lumivaneNav), true, url);
      await page.click('#l');
      assert.deepEqual((await calls(page)).map((c) => c.args.url), ['https://news.example/'], url);
    }
  });

  test('a second run in the same document installs nothing more', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: '<a id="l" href="https://news.example/a">x</a>' });
    assert.equal(await page.evaluate(() => window.__lumivaneNav), true);
    await page.evaluate(NAV_SCRIPT);
    await page.click('#l');
    await page.keyboard.press('Alt+ArrowLeft');
    assert.equal((await calls(page)).length, 1);
    assert.deepEqual(await page.evaluate(() => window.__steps), ['back']);
  });
});

describe('links and forms in the top frame', () => {
  test('a click on a link to another site goes out, the page stays, and the next focus announces the return once', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: '<a id="l" href="https://news.example/a?b=1#c"><span id="inner">news</span></a>', stop: false });
    await page.click('#inner');
    assert.deepEqual(await calls(page), [{ name: 'plugin:opener|open_url', args: { url: 'https://news.example/a?b=1#c' } }]);
    assert.deepEqual(await lastPrevented(page, 'click'), [true]);
    assert.equal(page.url(), `${APP}/`);
    assert.equal(await page.evaluate(() => window.__returns), 0);
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
    assert.equal(await page.evaluate(() => window.__returns), 1);
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
    assert.equal(await page.evaluate(() => window.__returns), 1);
  });

  test('a _blank link and a Shift or Alt click go out like any other click', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: '<a id="b" target="_blank" href="https://news.example/b">b</a><a id="l" href="https://news.example/l">l</a>' });
    await page.click('#b');
    await page.click('#l', { modifiers: ['Shift'] });
    await page.click('#l', { modifiers: ['Alt'] });
    assert.deepEqual((await calls(page)).map((c) => c.args.url), ['https://news.example/b', 'https://news.example/l', 'https://news.example/l']);
  });

  test('Ctrl, Meta and middle clicks are left to the page', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: '<a id="l" href="https://news.example/a">x</a>' });
    await page.click('#l', { modifiers: ['Control'] });
    await page.click('#l', { modifiers: ['Meta'] });
    await page.click('#l', { button: 'middle' });
    await page.evaluate(() => document.getElementById('l').dispatchEvent(new MouseEvent('click', { button: 1, bubbles: true, cancelable: true })));
    assert.deepEqual(await calls(page), []);
    assert.ok((await lastPrevented(page, 'click')).every((p) => p === false));
  });

  test('own-domain, same-host, sign-in, mail and unparsable links are left to the page', { timeout: TEST_TIMEOUT }, async (t) => {
    const links = [
      'https://lumivane.example/',
      'https://docs.lumivane.example./guide',
      'http://app.lumivane.example/plain',
      '/relative/page',
      'https://app.lumivane.example:8443/other-port',
      'https://account.idp.example/signin?x=1',
      'https://project.authapp.example/__/auth/handler?apiKey=1',
      'https://app.lumivane.example/__/auth/handler',
      'http://localhost:9099/emulator/auth/handler?x',
      'mailto:contact@lumivane.example',
      'tel:+33123456789',
      'sms:+33123456789',
      'javascript:void(0)',
      'https://[',
      '',
    ];
    const html = links.map((h, i) => `<a id="l${i}" href="${h}">${i || 'zero'}</a>`).join(' ');
    const page = await openPage(t, { html });
    for (let i = 0; i < links.length; i += 1) await page.click(`#l${i}`);
    assert.deepEqual(await calls(page), []);
    assert.ok((await lastPrevented(page, 'click')).every((p) => p === false));
  });

  test('look-alike and outside sites do go out', { timeout: TEST_TIMEOUT }, async (t) => {
    const links = ['https://evillumivane.example/', 'https://lumivane.example.evil.example/', 'https://payments.example/pay', 'https://project.authapp.example/other', 'http://localhost:9099/'];
    const page = await openPage(t, { html: links.map((h, i) => `<a id="l${i}" href="${h}">${i}</a>`).join(' ') });
    for (let i = 0; i < links.length; i += 1) await page.click(`#l${i}`);
    assert.deepEqual((await calls(page)).map((c) => c.args.url), links);
  });

  test('a form to another site sends only its action out and stays; an own form submits', { timeout: TEST_TIMEOUT }, async (t) => {
    const html = `<form id="out" method="post" action="https://forms.example/submit?x=1"><input name="action" value="shadow"><input name="secret" value="s"><button id="go">go</button></form>
      <form id="own" action="/save"><button id="save">save</button></form>`;
    const page = await openPage(t, { html });
    await page.click('#go');
    await page.click('#save');
    assert.deepEqual(await calls(page), [{ name: 'plugin:opener|open_url', args: { url: 'https://forms.example/submit?x=1' } }]);
    assert.deepEqual(await lastPrevented(page, 'submit'), [true, false]);
  });

  test('a submit button\'s formaction is the address judged and sent out, over the form\'s own', { timeout: TEST_TIMEOUT }, async (t) => {
    const html = `<form id="own" method="post" action="/save">
        <button id="out" formaction="https://forms.example/elsewhere?y=2">out</button>
        <input id="out-input" type="submit" formaction="https://forms.example/input" value="in">
        <button id="plain">plain</button></form>
      <form id="away" action="https://forms.example/submit">
        <button id="back-home" formaction="/stay">home</button>
        <button id="empty" formaction="">here</button></form>`;
    const page = await openPage(t, { html });
    for (const id of ['#out', '#out-input', '#plain', '#back-home', '#empty']) await page.click(id);
    assert.deepEqual((await calls(page)).map((c) => c.args.url), ['https://forms.example/elsewhere?y=2', 'https://forms.example/input']);
    assert.deepEqual(await lastPrevented(page, 'submit'), [true, true, false, false, false]);
  });

  test('without a bridge an outbound click navigates as usual', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: '<a id="l" href="https://news.example/a">x</a>', bridge: false, stop: false });
    await Promise.all([page.waitForURL('https://news.example/a'), page.click('#l')]);
    assert.equal(await page.textContent('#where'), 'https://news.example/a');
  });
});

describe('on an allowed outside site', () => {
  const CHECKOUT = 'https://payments.example/checkout?order=7';

  test('links and form posts to the document\'s own host go through untouched; other sites still go out', { timeout: TEST_TIMEOUT }, async (t) => {
    const html = `<a id="confirm" href="https://payments.example/confirm">confirm</a>
      <a id="relative" href="/receipt?o=7">receipt</a>
      <form id="pay" method="post" action="https://payments.example/pay"><input name="card" value="4242"><button id="go">pay</button></form>
      <form id="rel" method="post" action="/3ds"><button id="verify">verify</button></form>
      <a id="news" href="https://news.example/">news</a>`;
    const page = await openPage(t, { url: CHECKOUT, html });
    for (const id of ['#confirm', '#relative', '#go', '#verify']) await page.click(id);
    assert.deepEqual(await calls(page), []);
    assert.ok((await lastPrevented(page, 'click')).every((p) => p === false));
    assert.deepEqual(await lastPrevented(page, 'submit'), [false, false]);
    await page.click('#news');
    assert.deepEqual((await calls(page)).map((c) => c.args.url), ['https://news.example/']);
  });

  test('a same-host link really loads there', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { url: CHECKOUT, html: '<a id="confirm" href="https://payments.example/confirm">confirm</a>', stop: false });
    await Promise.all([page.waitForURL('https://payments.example/confirm'), page.click('#confirm')]);
    assert.equal(await page.textContent('#where'), 'https://payments.example/confirm');
  });
});

describe('window opening', () => {
  test('another site goes out and the page gets a stub', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t);
    const seen = await page.evaluate(() => {
      const w = window.open('https://news.example/x', '_blank', 'noopener');
      const before = w.closed;
      const first = w.location;
      w.focus(); w.blur(); w.postMessage('x', '*');
      w.close();
      return { before, after: w.closed, href: w.location.href, fresh: first !== w.location, opener: w.opener };
    });
    assert.deepEqual(seen, { before: false, after: true, href: 'https://news.example/x', fresh: true, opener: null });
    assert.deepEqual(await calls(page), [{ name: 'plugin:opener|open_url', args: { url: 'https://news.example/x' } }]);
    assert.deepEqual(await page.evaluate(() => window.__nativeOpens), []);
  });

  test('an own page goes through the page function and still gets a stub; no URL returns its result', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t);
    const seen = await page.evaluate(() => {
      const own = window.open('/report', 'r', 'width=10');
      const none = window.open();
      const empty = window.open('');
      return { href: own && own.location.href, closed: own && own.closed, none, empty };
    });
    assert.deepEqual(seen, { href: '/report', closed: false, none: null, empty: null });
    assert.deepEqual(await page.evaluate(() => window.__nativeOpens), [['/report', 'r', 'width=10'], [], ['']]);
    assert.deepEqual(await calls(page), []);
  });
});

describe('frames', () => {
  const FRAME = `${APP}/frame.html`;
  const frameHtml = '<a id="l" href="https://news.example/f">f</a><form id="f" action="https://forms.example/f"><button id="go">go</button></form><input id="field">';

  test('frames get the window-opening replacement, shortcuts and side buttons but no link, form or focus handling', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: `<iframe id="fr" src="${FRAME}"></iframe>`, pages: { [FRAME]: frameHtml } });
    const frame = page.frame({ url: FRAME });
    assert.ok(frame);
    await frame.waitForSelector('#l');
    await frame.evaluate(() => { window.__stopDefaults = true; });
    await frame.click('#l');
    await frame.click('#go');
    assert.deepEqual(await frame.evaluate(() => window.__calls), []);
    assert.deepEqual(await frame.evaluate(() => window.__prevented.filter((p) => p.type !== 'mousedown' && p.type !== 'mouseup').map((p) => [p.type, p.prevented])), [['click', false], ['click', false], ['submit', false]]);

    const stub = await frame.evaluate(() => window.open('https://news.example/w').location.href);
    assert.equal(stub, 'https://news.example/w');
    assert.deepEqual(await frame.evaluate(() => window.__calls.map((c) => c.args.url)), ['https://news.example/w']);
    // Focus arms nothing in a frame.
    await frame.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
    assert.equal(await frame.evaluate(() => window.__returns), 0);

    await frame.focus('#l');
    await page.keyboard.press('Alt+ArrowRight');
    await frame.evaluate(() => window.dispatchEvent(new MouseEvent('mouseup', { button: 3, cancelable: true })));
    assert.deepEqual(await frame.evaluate(() => window.__steps), ['forward', 'back']);
  });
});

describe('keyboard and mouse', () => {
  test('Alt with arrows or brackets steps through history outside text fields only', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: '<button id="b">b</button><input id="i"><textarea id="ta"></textarea><div id="ce" contenteditable="true">e</div>' });
    await page.focus('#b');
    for (const key of ['Alt+ArrowLeft', 'Alt+BracketLeft', 'Alt+ArrowRight', 'Alt+BracketRight', 'Control+Alt+ArrowLeft', 'Alt+Shift+ArrowLeft', 'Alt+KeyX', 'ArrowLeft'])
      await page.keyboard.press(key);
    assert.deepEqual(await page.evaluate(() => window.__steps), ['back', 'back', 'forward', 'forward']);
    for (const field of ['#i', '#ta', '#ce']) {
      await page.focus(field);
      await page.keyboard.press('Alt+ArrowLeft');
    }
    assert.deepEqual(await page.evaluate(() => window.__steps), ['back', 'back', 'forward', 'forward']);
  });

  test('an event the page already cancelled is left alone', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: '<a id="l" href="https://news.example/a">x</a>', cancelFirst: true });
    await page.keyboard.press('Alt+ArrowLeft');
    await page.click('#l');
    assert.deepEqual(await page.evaluate(() => window.__steps), []);
    assert.deepEqual(await calls(page), []);
  });

  for (const key of ['F5', 'Shift+F5', 'Control+F5', 'Control+KeyR', 'Control+Shift+KeyR']) {
    test(`${key} reloads the page`, { timeout: TEST_TIMEOUT }, async (t) => {
      const page = await openPage(t);
      await page.evaluate(() => { window.__marker = 'before'; });
      await Promise.all([page.waitForEvent('load'), page.keyboard.press(key)]);
      assert.equal(await page.evaluate(() => window.__marker), undefined);
    });
  }

  test('Ctrl+Alt+R and a plain R do not reload; Ctrl+R reloads even from a text field', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t, { html: '<input id="i">' });
    // A reload unloads the document within the key's own handling: once a
    // press is over, the mark is left, or this document is gone.
    await page.evaluate(() => {
      window.__marker = 'kept';
      addEventListener('beforeunload', () => sessionStorage.setItem('left', 'yes'));
    });
    await page.keyboard.press('Control+Alt+KeyR');
    await page.keyboard.press('KeyR');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('left')), null);
    assert.equal(await page.evaluate(() => window.__marker), 'kept');
    assert.deepEqual(await lastPrevented(page, 'keydown').then((p) => p.slice(-2)), [false, false]);
    await page.focus('#i');
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('Control+KeyR')]);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('left')), 'yes');
    assert.equal(await page.evaluate(() => window.__marker), undefined);
  });

  test('side buttons go back and forward on release; the press only stops the page reacting', { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await openPage(t);
    const seen = await page.evaluate(() => {
      const fire = (type, button) => {
        const e = new MouseEvent(type, { button, bubbles: true, cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      };
      const presses = [fire('mousedown', 3), fire('mousedown', 4), fire('mousedown', 0)];
      const afterPress = window.__steps.slice();
      const releases = [fire('mouseup', 3), fire('mouseup', 4), fire('mouseup', 1)];
      return { presses, afterPress, releases, steps: window.__steps };
    });
    assert.deepEqual(seen, { presses: [true, true, false], afterPress: [], releases: [true, true, false], steps: ['back', 'forward'] });
  });
});
