import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, openPage, renderPage, texts } from './harness.mjs';

const REMOVED = "window.dispatchEvent(new Event('removed'))";
const FAILED = "window.dispatchEvent(new Event('failed'))";
const KEPT = 'You\u2019ll keep your dashboards, settings, recordings and backups.';
const UNCHANGED = 'Your subscription and installed integrations won\u2019t change.';

let browser;
let html;
before(async () => {
  browser = await launch();
  html = renderPage('uninstall');
});
after(() => browser?.close());

async function open() {
  return openPage(browser, html, { width: 640, height: 365 });
}

async function buttons(page) {
  return page.locator('footer button').evaluateAll((all) => all.map((b) => `${b.textContent}${b.disabled ? ' (disabled)' : ''}${b.className.includes('danger') ? ' [danger]' : ''}`));
}

test('confirm, busy, failed, retry and removed, each reached and shown', async () => {
  const p = await open();
  const { page } = p;
  assert.equal(await page.title(), '');
  assert.deepEqual(await texts(page, 'h1'), ['Uninstall Torvel']);
  assert.deepEqual(await texts(page, 'section[role=status][aria-live=polite] p'), [
    'Torvel will close and Windows will remove its application files.', KEPT, UNCHANGED]);
  assert.deepEqual(await buttons(page), ['Cancel', 'Uninstall Torvel [danger]']);
  assert.equal(await p.focused(), 'Cancel');
  assert.equal(await page.locator('body > img').getAttribute('alt'), 'Torvel');
  assert.equal(await page.locator('body > img').evaluate((img) => img.naturalWidth > 0 && img.getBoundingClientRect().width), 176);
  await p.screenshot('uninstall-confirm');

  await page.getByRole('button', { name: 'Uninstall Torvel' }).click();
  assert.deepEqual(await p.posts(), ['remove']);
  assert.deepEqual(await texts(page, 'section p'), ['Closing Torvel and removing application files\u2026', KEPT, UNCHANGED]);
  assert.deepEqual(await buttons(page), ['Cancel (disabled)', 'Uninstall Torvel (disabled) [danger]']);
  await page.keyboard.press('Escape');
  assert.deepEqual(await p.posts(), [], 'Escape during the removal does nothing');
  await p.screenshot('uninstall-busy');

  await p.evaluate(FAILED);
  assert.deepEqual(await texts(page, 'section p'), [
    'Torvel couldn\u2019t finish uninstalling. Close Torvel and try again. If it happens again, contact Torvel support.', KEPT, UNCHANGED]);
  assert.equal(await page.locator('section p').first().getAttribute('role'), 'alert');
  assert.equal(await page.locator('section p').first().evaluate((el) => getComputedStyle(el).color), 'rgb(255, 119, 120)');
  assert.deepEqual(await buttons(page), ['Cancel', 'Try again [danger]']);
  assert.equal(await p.focused(), 'Cancel');
  await p.screenshot('uninstall-failed');

  await page.getByRole('button', { name: 'Try again' }).click();
  assert.deepEqual(await p.posts(), ['remove'], 'a retry after a failure');
  assert.deepEqual(await buttons(page), ['Cancel (disabled)', 'Uninstall Torvel (disabled) [danger]']);

  await p.evaluate(REMOVED);
  assert.deepEqual(await texts(page, 'h1'), ['Torvel was removed']);
  assert.deepEqual(await texts(page, 'section p'), ['Your dashboards, settings, recordings and backups were kept.', UNCHANGED]);
  assert.deepEqual(await buttons(page), ['Close']);
  assert.equal(await p.focused(), 'Close');
  await p.screenshot('uninstall-removed');
  await page.keyboard.press('Escape');
  assert.deepEqual(await p.posts(), ['close'], 'Escape after the removal closes');
  await page.getByRole('button', { name: 'Close' }).click();
  assert.deepEqual(await p.posts(), ['close']);
  await p.close();
});

test('Escape and Cancel post close before anything runs; the keyboard reaches the danger button', async () => {
  const p = await open();
  const { page } = p;
  await page.keyboard.press('Escape');
  assert.deepEqual(await p.posts(), ['close']);
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await p.posts(), ['close']);
  await page.keyboard.press('Tab');
  assert.equal(await p.focused(), 'Uninstall Torvel');
  await page.keyboard.press('Enter');
  assert.deepEqual(await p.posts(), ['remove']);
  await p.close();
});

test('the window cannot be replaced and the page cannot leave its document', async () => {
  const p = await open();
  const { page } = p;
  const tried = await page.evaluate(() => {
    try { window.ipc = { postMessage() {} }; } catch { /* strict code throws; the page's code is not strict here */ }
    return window.ipc.postMessage.toString().includes('posts.push');
  });
  assert.ok(tried, 'window.ipc stays the one the host provided');
  await p.close();
});
