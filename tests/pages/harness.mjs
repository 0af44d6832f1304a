// Browser harness: the real HTML the program renders (through the page_html test program), loaded
// under its own data address in headless Chromium driven by playwright-core. The test provides
// window.ipc read-only and records every post, every request, every content-policy violation and
// every console error or uncaught exception.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the pages tests run from ctest)`);
  return value;
};

const { chromium } = createRequire(join(dirname(need('PAGES_NODE_MODULES')), 'package.json'))('playwright-core');

export const SETUP_CONFIG = Object.freeze({
  browse: false, check: false, choices: null, drives: null, folder: null,
  legacy: false, uninstall: false, update: false, version: '0.7.4',
});

// Keys sorted, as the program writes the configuration.
function compactSorted(value) {
  if (Array.isArray(value)) return `[${value.map(compactSorted).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${compactSorted(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

export function renderPage(which, config) {
  const args = which === 'setup' ? ['setup', compactSorted({ ...SETUP_CONFIG, ...config })] : ['uninstall'];
  return execFileSync(need('PAGE_HTML'), args, { maxBuffer: 64 * 1024 * 1024 }).toString('utf8');
}

export function pageAddress(html) {
  return `data:text/html;charset=utf-8;base64,${Buffer.from(html, 'utf8').toString('base64')}`;
}

export async function launch() {
  return chromium.launch({
    executablePath: need('CHROMIUM'),
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

function initPage() {
  const posts = [];
  const problems = [];
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage: (message) => { posts.push(message); } }),
    writable: false, configurable: false, enumerable: true,
  });
  Object.defineProperty(window, '__test', {
    value: Object.freeze({ takePosts: () => posts.splice(0), problems: () => problems.slice() }),
    writable: false, configurable: false, enumerable: false,
  });
  document.addEventListener('securitypolicyviolation', (e) => {
    problems.push(`content policy: ${e.violatedDirective} ${e.blockedURI}`);
  });
}

// One page of the program in a fresh context. `size` is the window's inner size.
export async function openPage(browser, html, { width = 640, height = 480 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion: 'reduce' });
  await context.addInitScript(initPage);
  const page = await context.newPage();
  const seen = { requests: [], problems: [] };
  page.on('request', (request) => seen.requests.push(request.url()));
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') seen.problems.push(`console ${message.type()}: ${message.text()}`);
  });
  page.on('pageerror', (error) => seen.problems.push(`uncaught: ${error.message}`));
  const address = pageAddress(html);
  await page.goto(address);
  assert.ok(page.url() === address, 'the page is shown under its own address');
  await page.locator('#dialog > *').first().waitFor();

  return {
    page,
    // Posts since the last call; each must be a plain string.
    async posts() {
      const posts = await page.evaluate(() => window.__test.takePosts());
      for (const p of posts) assert.equal(typeof p, 'string', `a post that is not a string: ${p}`);
      return posts;
    },
    // The host's page event scripts, evaluated as the window does.
    async evaluate(script) {
      await page.evaluate(script);
    },
    async focused() {
      return page.evaluate(() => document.activeElement?.textContent ?? null);
    },
    async screenshot(name) {
      const dir = need('PAGES_SCREENSHOTS');
      mkdirSync(dir, { recursive: true });
      await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true });
    },
    // Nothing but the page itself (and its inline logo) was requested, and nothing went wrong.
    async close() {
      const inPage = await page.evaluate(() => window.__test.problems());
      const stayed = page.url() === address;
      await context.close();
      assert.deepEqual([...seen.problems, ...inPage], [], 'console errors, uncaught exceptions or content-policy violations');
      // The document and its inline logo are data addresses; anything else is a request the page made.
      const requests = seen.requests.filter((url) => !url.startsWith('data:')).map((url) => url.slice(0, 120));
      assert.deepEqual(requests, [], 'requests besides the page');
      assert.ok(stayed, 'the page left its own address');
    },
  };
}

// The texts a person reads in the page, one entry per block.
export async function texts(page, selector) {
  return page.locator(selector).allInnerTexts();
}
