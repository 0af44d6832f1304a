import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, openPage, renderPage, texts } from './harness.mjs';

const progress = (detail) => `window.dispatchEvent(new CustomEvent('setup-progress',{detail:${JSON.stringify(detail)}}))`;
const folderEvent = (folder) => `window.dispatchEvent(new CustomEvent('setup-folder',{detail:${JSON.stringify(folder)}}))`;

const INSTALL_TEXT = 'Setup will download the files Torvel needs and open the app.';
const UPDATE_TEXT = 'Your dashboards and settings will be kept. Torvel will restart.';
const IRACING = 'For overlays, Setup backs up your iRacing display settings and switches iRacing to borderless windowed mode.';
const LEGACY = 'Windows will ask for approval to move your previous SimHub setup.';
const NOTE_ON = 'SimHub may restart or ask for Windows approval. Close OBS to update its plugin. Other apps may ask you to confirm.';
const NOTE_OFF = 'Open Software updates in Torvel to restore your integration choices.';
const SAVED = { loupedeck: false, obs: true, openDeck: false, simhub: true, streamDeck: true };

let browser;
before(async () => { browser = await launch(); });
after(() => browser?.close());

async function open(config, height = 425) {
  return openPage(browser, renderPage('setup', config), { width: 640, height });
}

// What the status panel says: bold line, then each paragraph; a progress bar as "[progress]".
async function status(page) {
  return page.locator('section[role=status][aria-live=polite] > *').evaluateAll((all) =>
    all.map((el) => (el.getAttribute('role') === 'progressbar' ? `[${el.getAttribute('aria-label')}]` : el.textContent)));
}

async function footer(page) {
  return page.locator('footer > *').evaluateAll((all) =>
    all.map((el) => `${el.textContent}${el.disabled ? ' (disabled)' : ''}${el.className.includes('primary') ? ' [primary]' : ''}`));
}

test('a fresh install: ready, working, failed and done', async () => {
  const p = await open({});
  const { page } = p;
  assert.deepEqual(await texts(page, 'h1'), ['Install Torvel']);
  assert.deepEqual(await status(page), ['Ready to install', INSTALL_TEXT, IRACING]);
  assert.deepEqual(await footer(page), ['v0.7.4', 'Close', 'Install Torvel [primary]']);
  assert.equal(await page.locator('.choice-field').count(), 0, 'no drive field without drives');
  assert.equal(await page.locator('.toggle-row').count(), 0);
  assert.equal(await p.focused(), 'Install Torvel');
  assert.deepEqual(await p.posts(), []);
  await p.screenshot('setup-install');

  await page.getByRole('button', { name: 'Install Torvel' }).click();
  assert.deepEqual(await p.posts(), ['{"drive":"","integrations":null}']);
  assert.deepEqual(await status(page), ['Please wait', 'Preparing installation files\u2026', IRACING, '[Setup in progress]']);
  assert.deepEqual(await footer(page), ['v0.7.4', 'Close (disabled)', 'Install Torvel (disabled) [primary]']);
  await page.keyboard.press('Escape');
  assert.deepEqual(await p.posts(), [], 'Escape while working does nothing');
  await p.evaluate(progress({ message: 'Downloading Torvel\u2026', status: 'working', uninstall: false }));
  assert.deepEqual(await status(page), ['Please wait', 'Downloading Torvel\u2026', IRACING, '[Setup in progress]']);
  await p.screenshot('setup-working');

  await p.evaluate(progress({ message: 'Close Torvel and try again.', status: 'failed', uninstall: true }));
  assert.deepEqual(await status(page), ['Setup couldn\u2019t finish', 'Close Torvel and try again.', IRACING]);
  assert.deepEqual(await footer(page), ['v0.7.4', 'View logs', 'Uninstall\u2026', 'Close', 'Try again [primary]']);
  assert.equal(await p.focused(), 'Try again');
  await p.screenshot('setup-failed');
  await page.getByRole('button', { name: 'View logs' }).click();
  await page.getByRole('button', { name: 'Uninstall\u2026' }).click();
  assert.deepEqual(await p.posts(), ['logs', 'uninstall']);
  await page.getByRole('button', { name: 'Try again' }).click();
  assert.deepEqual(await p.posts(), ['{"drive":"","integrations":null}']);

  await p.evaluate(progress({ message: 'Torvel is installed.', status: 'done', uninstall: true }));
  assert.deepEqual(await status(page), ['Setup complete', 'Torvel is installed.']);
  assert.deepEqual(await footer(page), ['v0.7.4', 'Close']);
  assert.equal(await p.focused(), 'Close');
  await p.screenshot('setup-done');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Close' }).click();
  assert.deepEqual(await p.posts(), ['close', 'close']);
  await p.close();
});
