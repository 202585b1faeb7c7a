// Serves the start page on loopback exactly as the toolkit's asset server
// answers it: the build writes that answer (status, headers, page, with its
// style nonce as a placeholder) to served_start_page.json, and each request
// here gets a fresh nonce in its place, in the policy and in the page.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const SERVED_START_PAGE_PATH =
  process.env.LUMIVANE_SERVED_START_PAGE ?? join(here, '..', '..', 'build', 'tests', 'pages', 'served_start_page.json');

function readServed() {
  try {
    return JSON.parse(readFileSync(SERVED_START_PAGE_PATH, 'utf8'));
  } catch (error) {
    throw new Error(`cannot read the asset server's answer at ${SERVED_START_PAGE_PATH} (build first): ${error.message}`);
  }
}

const answer = readServed();
export const NONCE_PLACEHOLDER = answer.noncePlaceholder;
// The build's APP_ORIGIN, the page's fallback target.
export const APP_ORIGIN = answer.appOrigin;
// The hash sources that the asset table gives the page.
export const SCRIPT_HASHES = answer.scriptHashes;

export function servedPolicy() {
  return answer.headers.find(([name]) => name === 'Content-Security-Policy')[1];
}

// The page as the program stores it (the build's origin filled in).
export function readStartPage() {
  return answer.body;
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

// options.scriptHash: the hash source put in place of the asset table's (default: the table's own).
// options.policyNonce(nonce): the nonce put in style-src (default: the page's own).
export async function startStartPageServer(options = {}) {
  const policyNonce = options.policyNonce ?? ((nonce) => nonce);
  const served = [];

  const server = createServer((req, res) => {
    if (req.method !== 'GET' || (req.url !== '/' && req.url !== '/index.html')) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const nonce = randomBytes(16).toString('base64');
    let policy = servedPolicy().replaceAll(`'nonce-${NONCE_PLACEHOLDER}'`, `'nonce-${policyNonce(nonce)}'`);
    if (options.scriptHash) {
      for (const hash of SCRIPT_HASHES) policy = policy.replaceAll(hash, options.scriptHash);
    }
    served.push({ nonce, policy });
    const headers = answer.headers.map(([name, value]) => [name, name === 'Content-Security-Policy' ? policy : value]);
    res.writeHead(answer.status, headers.flat());
    res.end(readStartPage().replaceAll(NONCE_PLACEHOLDER, nonce));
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
