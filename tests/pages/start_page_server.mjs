// Serves the start page on loopback the way the toolkit's asset server does:
// a fresh style nonce in place of the placeholder, and the production policy
// extended with the inline script's hash and that nonce.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const START_PAGE_PATH = join(here, '..', '..', 'desktop', 'src', 'index.html');

export const NONCE_PLACEHOLDER = '__STYLE_NONCE__';

export const PRODUCTION_POLICY =
  "default-src 'self' https://*.lumivane.example; " +
  "script-src 'self' 'unsafe-inline' 'unsafe-eval' https://*.lumivane.example https://*.analytics.example; " +
  "style-src 'self' 'unsafe-inline' https://*.lumivane.example https://fonts.example; " +
  "img-src 'self' https: data: blob:; object-src 'none'; base-uri 'self'";

export function readStartPage() {
  return readFileSync(START_PAGE_PATH, 'utf8');
}

// The exact text of the page's one inline script element, as the browser hashes it.
export function inlineScriptText(html) {
  const opening = '<script>';
  const start = html.indexOf(opening);
  const end = html.indexOf('</script>', start);
  if (start < 0 || end < 0 || html.split('<script').length !== 2) {
    throw new Error('the start page must hold exactly one plain <script> element');
  }
  return html.slice(start + opening.length, end);
}

export function sha256Source(text) {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

// Appends sources to named directives, keeping the policy on one line.
export function extendPolicy(policy, additions) {
  return policy
    .split('; ')
    .map((directive) => {
      const name = directive.split(' ')[0];
      const extra = additions[name];
      return extra && extra.length ? `${directive} ${extra.join(' ')}` : directive;
    })
    .join('; ');
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

// options.scriptHash: the hash source put in script-src (default: the page's own).
// options.policyNonce(nonce): the nonce put in style-src (default: the page's own).
export async function startStartPageServer(options = {}) {
  const html = readStartPage();
  const scriptHash = options.scriptHash ?? sha256Source(inlineScriptText(html));
  const policyNonce = options.policyNonce ?? ((nonce) => nonce);
  const served = [];

  const server = createServer((req, res) => {
    if (req.method !== 'GET' || (req.url !== '/' && req.url !== '/index.html')) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const nonce = randomBytes(16).toString('base64');
    const policy = extendPolicy(PRODUCTION_POLICY, {
      'script-src': [scriptHash],
      'style-src': [`'nonce-${policyNonce(nonce)}'`],
    });
    served.push({ nonce, policy });
    res.writeHead(200, {
      'Content-Type': 'text/html; charset=utf-8',
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    res.end(html.replaceAll(NONCE_PLACEHOLDER, nonce));
  });

  const endpoint = await listen(server);
  return { ...endpoint, url: `${endpoint.origin}/index.html`, served };
}

// Stands for the hosted application: any path answers a small page.
export async function startHostedAppServer() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end('<!DOCTYPE html><title>Application</title><p>Application hébergée</p>');
  });
  const endpoint = await listen(server);
  return { ...endpoint, url: `${endpoint.origin}/`, requests };
}
