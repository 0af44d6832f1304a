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

test('check mode posts "check" at once, then offers, downloads and fails back to a check', async () => {
  const p = await open({ check: true, update: true, uninstall: true }, 385);
  const { page } = p;
  assert.deepEqual(await p.posts(), ['check'], 'the automatic check, without a click');
  assert.deepEqual(await texts(page, 'h1'), ['Update Torvel']);
  assert.deepEqual(await status(page), ['Please wait', 'Checking for updates\u2026', '[Setup in progress]']);
  assert.deepEqual(await footer(page), ['v0.7.4', 'Close (disabled)', 'Check for updates (disabled) [primary]']);
  assert.equal(await page.locator('section').count(), 1, 'no integrations panel in check mode');
  await p.screenshot('setup-check');

  await p.evaluate(progress({ message: 'Version 0.8.0 is available. Setup is 1.2 MB.', status: 'offer', uninstall: false }));
  assert.deepEqual(await status(page), ['Ready to update', 'Version 0.8.0 is available. Setup is 1.2 MB.']);
  assert.deepEqual(await footer(page), ['v0.7.4', 'Close', 'Download update [primary]']);
  assert.equal(await p.focused(), 'Download update');
  await p.screenshot('setup-offer');
  await page.keyboard.press('Enter');
  assert.deepEqual(await p.posts(), ['check']);
  assert.deepEqual(await status(page), ['Please wait', 'Downloading Setup\u2026', '[Setup in progress]']);

  await p.evaluate(progress({ message: 'Close Torvel and try again.', status: 'failed', uninstall: 'true' }));
  assert.deepEqual(await footer(page), ['v0.7.4', 'View logs', 'Close', 'Try again [primary]'], '"true" as a string is not true');
  await page.getByRole('button', { name: 'Try again' }).click();
  assert.deepEqual(await p.posts(), ['check']);
  assert.deepEqual(await status(page), ['Please wait', 'Checking for updates\u2026', '[Setup in progress]']);

  await p.evaluate(progress({ message: 'You\u2019re up to date.', status: 'done', uninstall: false }));
  assert.deepEqual(await status(page), ['Setup complete', 'You\u2019re up to date.']);
  assert.equal(await p.focused(), 'Close');
  await p.close();
});

test('events of another shape change nothing', async () => {
  const p = await open({ update: true });
  const { page } = p;
  const before = await page.locator('#dialog').innerHTML();
  const ignored = [
    "window.dispatchEvent(new Event('setup-progress'))",
    progress({ message: 'x', status: 'busy', uninstall: true }),
    progress({ status: 'failed', uninstall: true }),
    progress({ message: 7, status: 'failed' }),
    progress(null),
    progress('failed'),
    "window.dispatchEvent(new Event('setup-folder'))",
    folderEvent(null),
    folderEvent({ path: 'C:\\\\SimHub' }),
  ];
  for (const script of ignored) {
    await p.evaluate(script);
    assert.equal(await page.locator('#dialog').innerHTML(), before, script);
  }
  assert.deepEqual(await p.posts(), []);
  await p.close();
});

test('integrations: saved choices shown, a flip sends every shown value, no edit sends null', async () => {
  const p = await open({ update: true, choices: SAVED }, 620);
  const { page } = p;
  const toggles = () => page.locator('.toggle-row').evaluateAll((all) =>
    all.map((b) => `${b.textContent}=${b.getAttribute('aria-pressed')}${b.disabled ? ' (disabled)' : ''}`));
  assert.deepEqual(await texts(page, 'h1'), ['Update Torvel']);
  assert.deepEqual(await status(page), ['Ready to update', UPDATE_TEXT]);
  assert.deepEqual(await toggles(), ['SimHub connector=true', 'OBS plugin=true', 'Stream Deck plugin=true',
    'OpenDeck plugin=false', 'Loupedeck plugin=false']);
  assert.deepEqual(await texts(page, 'section:not([role]) strong, section:not([role]) p.note'), ['Update integrations with Torvel', NOTE_ON]);
  await p.screenshot('setup-update');

  await page.getByRole('button', { name: 'OBS plugin' }).click();
  await page.getByRole('button', { name: 'Loupedeck plugin' }).click();
  assert.deepEqual(await toggles(), ['SimHub connector=true', 'OBS plugin=false', 'Stream Deck plugin=true',
    'OpenDeck plugin=false', 'Loupedeck plugin=true']);
  assert.deepEqual(await p.posts(), [], 'a flip posts nothing');
  await page.getByRole('button', { name: 'Update Torvel' }).click();
  const [request] = await p.posts();
  assert.deepEqual(Object.keys(JSON.parse(request)), ['drive', 'integrations']);
  assert.deepEqual(JSON.parse(request), { drive: '', integrations: { ...SAVED, obs: false, loupedeck: true } });
  assert.ok(!/\s/.test(request), 'compact');
  assert.deepEqual(await toggles(), ['SimHub connector=true (disabled)', 'OBS plugin=false (disabled)',
    'Stream Deck plugin=true (disabled)', 'OpenDeck plugin=false (disabled)', 'Loupedeck plugin=true (disabled)']);
  await p.close();

  const q = await open({ update: true, choices: SAVED }, 620);
  await q.page.getByRole('button', { name: 'Update Torvel' }).click();
  assert.deepEqual(await q.posts(), ['{"drive":"","integrations":null}'], 'shown but never edited');
  await q.close();

  const r = await open({ update: true, choices: null }, 620);
  assert.equal(await r.page.locator('.toggle-row').count(), 0);
  assert.deepEqual(await texts(r.page, 'section:not([role]) > *'), ['Update integrations with Torvel', NOTE_OFF]);
  await r.close();
});

test('the drive field: pinned default, sorted drives, keyboard rules, Escape closes the list first', async () => {
  const empty = await open({ drives: [] });
  assert.deepEqual(await texts(empty.page, '.choice-label'), ['Install drive']);
  await empty.page.getByRole('combobox').click();
  assert.deepEqual(await texts(empty.page, '[role=option]'), ['Windows user profile (default)']);
  await empty.close();

  const p = await open({ drives: ['E', 'D', 'F'] });
  const { page } = p;
  const box = page.getByRole('combobox', { name: 'Install drive' });
  assert.equal(await box.innerText(), 'Windows user profile (default)');
  await box.focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await box.getAttribute('aria-expanded'), 'true');
  assert.deepEqual(await texts(page, '[role=option]'), ['Windows user profile (default)',
    'D:\\Programs\\QEL Torvel', 'E:\\Programs\\QEL Torvel', 'F:\\Programs\\QEL Torvel']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await p.screenshot('setup-drive-list');
  await page.keyboard.press('Escape');
  assert.equal(await box.getAttribute('aria-expanded'), 'false');
  assert.equal(await box.innerText(), 'Windows user profile (default)', 'Escape leaves the value');
  assert.deepEqual(await p.posts(), [], 'Escape in the open list does not close the window');

  await page.keyboard.press('Enter');
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  assert.equal(await box.innerText(), 'E:\\Programs\\QEL Torvel');
  await page.keyboard.press(' ');
  await page.keyboard.press('d');
  await page.keyboard.press('Enter');
  assert.equal(await box.innerText(), 'D:\\Programs\\QEL Torvel', 'a letter moves to its drive');
  await box.click();
  await page.getByRole('option', { name: 'F:\\Programs\\QEL Torvel' }).click();
  assert.equal(await box.innerText(), 'F:\\Programs\\QEL Torvel');
  assert.deepEqual(await p.posts(), []);

  await page.getByRole('button', { name: 'Install Torvel' }).click();
  assert.deepEqual(await p.posts(), ['{"drive":"F","integrations":null}']);
  assert.equal(await box.isDisabled(), true, 'disabled while working');
  await p.evaluate(progress({ message: 'Done.', status: 'done', uninstall: false }));
  assert.equal(await page.locator('.choice-field').count(), 0, 'not shown when done');
  await page.keyboard.press('Escape');
  assert.deepEqual(await p.posts(), ['close']);
  await p.close();
});

// Where the drive field's trigger, open list, its visible part and highlighted option are.
async function driveList(page) {
  return page.evaluate(() => {
    const box = document.querySelector('[role=combobox]').getBoundingClientRect();
    const list = document.querySelector('[role=listbox]');
    if (!list) return null;
    const l = list.getBoundingClientRect();
    const top = l.top + list.clientTop;
    const options = [...list.querySelectorAll('[role=option]')];
    const active = options.findIndex((o) => o.getAttribute('data-active') === 'true');
    const o = options[active].getBoundingClientRect();
    return {
      trigger: [box.top, box.bottom], list: [l.top, l.bottom], shown: [top, top + list.clientHeight],
      option: [o.top, o.bottom], active, count: options.length, scrolls: list.scrollHeight > list.clientHeight,
      viewport: document.documentElement.clientHeight,
    };
  });
}

test('the open drive list stays in the window and scrolls to the option the keys move to', async () => {
  const cases = [
    { name: 'one drive: room below', drives: ['D'], side: 'below', scrolls: false },
    { name: 'four drives: no room below, opens above', drives: ['D', 'E', 'F', 'G'], side: 'above', scrolls: false },
    { name: 'twelve drives: above, at its height limit, scrolling', drives: [...'DEFGHIJKLMNO'], side: 'above', scrolls: true },
  ];
  for (const c of cases) {
    const p = await open({ drives: c.drives });
    const { page } = p;
    const box = page.getByRole('combobox', { name: 'Install drive' });
    await box.focus();
    const steps = [];
    await page.keyboard.press('ArrowDown');
    steps.push(await driveList(page));
    for (let i = 1; i <= c.drives.length; ++i) {
      await page.keyboard.press('ArrowDown');
      steps.push(await driveList(page));
    }
    if (c.scrolls) await p.screenshot('setup-drive-list-scrolled');
    for (const key of ['Home', 'End', 'ArrowUp', 'Home']) {
      await page.keyboard.press(key);
      steps.push(await driveList(page));
    }
    const last = c.drives.length;
    assert.deepEqual(steps.map((s) => s.active), [...c.drives.map((_, i) => i), last, 0, last, last - 1, 0], c.name);
    for (const s of steps) {
      const where = `${c.name}: ${JSON.stringify(s)}`;
      assert.equal(s.count, c.drives.length + 1, where);
      assert.ok(s.list[0] >= 0 && s.list[1] <= s.viewport, `the list lies in the window: ${where}`);
      assert.ok(s.option[0] >= s.shown[0] - 0.5 && s.option[1] <= s.shown[1] + 0.5, `the option is in view: ${where}`);
      if (c.side === 'below') assert.ok(s.list[0] >= s.trigger[1], `below the field: ${where}`);
      else assert.ok(s.list[1] <= s.trigger[0], `above the field: ${where}`);
      assert.equal(s.scrolls, c.scrolls, where);
    }
    await page.keyboard.press('Escape');
    assert.deepEqual(await p.posts(), []);
    await p.close();
  }
});

test('a previous SimHub setup: folder row, browse, a chosen folder and the approval note', async () => {
  const folder = 'C:\\Games\\SimHub </script><b>x</b>';
  const p = await open({ legacy: true, update: true, browse: true, folder, choices: SAVED }, 730);
  const { page } = p;
  assert.deepEqual(await status(page), ['Ready to update', UPDATE_TEXT, LEGACY]);
  assert.equal(await page.locator('.folder > span').innerText(), `SimHub installation folder\n${folder}`);
  await p.screenshot('setup-legacy');
  await page.getByRole('button', { name: 'Choose folder\u2026' }).click();
  assert.deepEqual(await p.posts(), ['browse']);

  await p.evaluate(progress({ message: 'Choose a SimHub installation with your previous Torvel files.', status: 'idle', uninstall: false }));
  assert.deepEqual(await status(page), ['Ready to update', 'Choose a SimHub installation with your previous Torvel files.', LEGACY]);
  await p.evaluate(folderEvent('D:\\SimHub'));
  assert.deepEqual(await status(page), ['Ready to update', UPDATE_TEXT, LEGACY], 'status kept, standard text back');
  assert.equal(await page.locator('.folder > span').innerText(), 'SimHub installation folder\nD:\\SimHub');

  await page.getByRole('button', { name: 'Update Torvel' }).click();
  assert.deepEqual(await p.posts(), ['{"drive":"","integrations":null}']);
  assert.equal(await page.getByRole('button', { name: 'Choose folder\u2026' }).isDisabled(), true);
  await p.close();

  const ready = await open({ legacy: true, update: true, browse: false, folder: 'C:\\SimHub' }, 730);
  assert.equal(await ready.page.getByRole('button', { name: 'Choose folder\u2026' }).count(), 0, 'no browse when not offered');
  await ready.close();
});
