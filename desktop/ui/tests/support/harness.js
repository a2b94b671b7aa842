// Runs the built page in Debian's Chromium, served from the build folder on 127.0.0.1 by the test
// itself. The page learns the service address and token from window.__BRINDLE__, exactly as in the
// desktop: a test points it at the stub service, or at a real service through
// BRINDLE_TEST_SERVICE_ADDR and BRINDLE_TEST_SERVICE_TOKEN (see serviceTarget).

import { mkdirSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../..');
export const BUILD_DIR = path.join(UI_DIR, 'build');
export const ARTIFACTS_DIR = path.resolve(UI_DIR, '../../artifacts/page');

const CHROMIUM = process.env.BRINDLE_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
};

/** Serves the built page; "/" is index.html. */
export async function serveBuild(root = BUILD_DIR) {
  statSync(path.join(root, 'index.html')); // fails early when the page was not built
  const server = http.createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://page').pathname);
    const file = path.join(root, pathname === '/' ? 'index.html' : pathname);
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

/** Playwright keeps each launch in a fresh temporary profile (--user-data-dir) of its own. */
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
}

/** A real service to run against, when the environment names one. */
export function serviceTarget() {
  const addr = process.env.BRINDLE_TEST_SERVICE_ADDR;
  return addr ? { addr, token: process.env.BRINDLE_TEST_SERVICE_TOKEN ?? '' } : null;
}

/**
 * Opens the page in a fresh browser context.
 * @param {object} o
 * @param {import('playwright-core').Browser} o.browser
 * @param {string} o.url where the built page is served
 * @param {{addr: string, token: string} | null} o.service what window.__BRINDLE__ holds (null: no global)
 * @param {(cmd: string, args: unknown) => unknown} [o.bridge] stands in for the desktop's bridge
 * @param {number|Date} [o.clock] installs Playwright's fake clock at this time before the page loads
 */
export async function openPage({ browser, url, service, bridge, clock, viewport }) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1100, height: 760 } });
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (clock !== undefined) await page.clock.install({ time: clock });
  if (service) {
    await page.addInitScript((g) => {
      window.__BRINDLE__ = g;
    }, service);
  }
  if (bridge) {
    await page.exposeFunction('__brindleBridge', async (message) => bridge(message.cmd, message.args));
    await page.addInitScript(() => {
      window.webkit = {
        messageHandlers: { brindle: { postMessage: (message) => window.__brindleBridge(message) } },
      };
    });
  }
  await page.goto(url);
  return { page, context, errors };
}

/** Saves a screenshot of the page under artifacts/page/ (not committed). */
export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS_DIR, `${name}.png`) });
}
