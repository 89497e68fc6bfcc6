// Uses the tool's page as a person does, in Chromium or Firefox with a real
// window on a virtual display (puppeteer-core), against a running
// pellory-connect that scans a lab of many devices, one of them with a name
// that has nowhere to break: the place in the list is kept over the scan's
// reloads, the dialog takes what is typed at once and names its fields for
// password managers, nothing overflows a narrow window, axe-core finds no
// serious fault of the page's own, and once the tool has ended the page can
// no longer be used. Run by tests/system/browser_test.cpp inside the lab's
// network namespace:
//   node page_use_test.mjs '{"browser": "firefox", "executable": "/usr/bin/firefox-esr",
//                            "display": ":1", "port": 8000, "hosts": 60,
//                            "long_name": "xxxx...", "screenshot_dir": "/tmp"}'
// where hosts is the number of devices of the lab and long_name the name of
// one of them. Prints one line per step; exits non-zero on the first failed
// check.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';
import {
  DIALOG, IDLE_ALERT, dialogEvent, listening, openWithHeartbeatsHeld, setViewport, sleep, step,
} from './page_helpers.mjs';

const WIDE = { width: 1280, height: 800 };
// A 480 px window, and 200 % zoom of a 1280 px one.
const NARROW_WIDTHS = [480, 640];
const config = JSON.parse(process.argv[2]);
const origin = `http://localhost:${config.port}`;
const axeSource = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// What one rendering shows, or nothing when a reload replaced it meanwhile.
async function readList(page) {
  try {
    return await page.evaluate(() => ({
      scanning: document.querySelector('img[src="/img/ajax-loader.gif"]') !== null,
      hosts: document.querySelectorAll('.list-group-item-heading[dir=auto]').length,
      scrollY: window.scrollY,
    }));
  } catch {
    return null;
  }
}

// The next load of the page, or nothing within the time-out.
const nextLoad = (page, timeout) => page.waitForNavigation({ waitUntil: 'load', timeout })
  .then(() => true, () => false);

// Follows the page's reloads until `wanted` holds for what it shows.
async function waitForList(page, wanted, what) {
  for (let load = 0; load < 60; load++) {
    const list = await readList(page);
    if (list && wanted(list)) return list;
    await nextLoad(page, 2000);
  }
  assert.fail(`the page never showed ${what}`);
}

// Runs axe-core's WCAG 2 A and AA rules on the page (or within the element
// of `context`) and fails on a critical or serious violation; prints the
// rules that axe could not decide (such as contrast on the theme's
// gradients), which need a person's eye.
async function checkAxe(page, name, context = 'html') {
  const { violations, undecided } = await axeResults(page, context);
  assert.deepEqual(violations, [], `axe-core on the ${name}`);
  step(`axe-core: no critical or serious violation on the ${name}`
    + `${undecided.length ? `; undecided: ${undecided.join(', ')}` : ''}`);
}

async function axeResults(page, context) {
  for (let tries = 1; ; tries++) {
    try {
      await page.evaluate(axeSource);
      return await axeRun(page, context);
    } catch (error) {
      // A reload of the scanning page may replace it while axe runs.
      if (tries === 5) throw error;
      await nextLoad(page, 2000);
    }
  }
}

function axeRun(page, context) {
  return page.evaluate(async (within) => {
    const results = await window.axe.run(within, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
      resultTypes: ['violations', 'incomplete'],
    });
    return {
      violations: results.violations.flatMap((violation) => violation.nodes
        .filter((node) => ['critical', 'serious'].includes(node.impact ?? violation.impact))
        .map((node) => `${violation.id}: ${node.target.join(' ')}`)),
      undecided: results.incomplete.map((rule) => `${rule.id} (${rule.nodes.length})`),
    };
  }, context);
}

// Follows the page's reloads until it shows a running scan with every
// device; starts a scan anew when it finds one finished first (on a busy
// machine the browser may come after the first scan has ended).
async function waitForFullScan(page) {
  for (let scans = 0; scans < 3; scans++) {
    const list = await waitForList(page, (l) => !l.scanning || l.hosts === config.hosts,
      `a scanning page with all ${config.hosts} devices`);
    if (list.scanning) return;
    await Promise.all([nextLoad(page, 10000), page.click('form[action="/scan"] button')]);
  }
  assert.fail(`3 scans ended before the page showed all ${config.hosts} devices`);
}

// Scrolls down the list of a scanning page and checks that each of its
// next reloads comes back at the same place.
async function checkScrollKept(page) {
  await page.goto(`${origin}/`);
  await waitForFullScan(page);
  await checkAxe(page, 'scanning page');
  const place = 1000;
  // A reload may replace the page while it is scrolled; the next one is there.
  for (let tries = 0; tries < 3; tries++) {
    const scrolled = await page.evaluate((y) => { window.scrollTo(0, y); return window.scrollY; }, place)
      .catch(() => null);
    if (scrolled === place) break;
    await nextLoad(page, 2000);
  }
  let reloads = 0;
  for (let tries = 0; tries < 3 && await nextLoad(page, 2000); tries++) {
    // The browser restores the place at or just after the load event.
    let list = null;
    for (let i = 0; i < 40 && !(list?.scrollY > 0); i++) {
      list = await readList(page);
      await sleep(50);
    }
    reloads++;
    // The finished page lays the rows out anew (each gets its buttons), and
    // a browser may keep the same row in view rather than the same offset:
    // there the list only must not have gone back to the top.
    if (list && !list.scanning) {
      assert.ok(list.scrollY > 0, `reload ${tries + 1} put the finished list back at the top`);
      break;
    }
    assert.equal(list?.scrollY, place, `reload ${tries + 1} put the list at ${list?.scrollY}`);
  }
  assert.ok(reloads > 0, 'the scanning page did not reload');
  step(`the list stayed at ${place} px over ${reloads} reloads`);
}

// Opens the dialog of the device named `name` with a click on its button.
async function openDialog(page, name) {
  const buttons = await page.$$(`button[data-target="${DIALOG}"]`);
  for (const button of buttons) {
    if (await button.evaluate((b) => b.getAttribute('data-hostname')) === name) {
      await dialogEvent(page, 'shown.bs.modal', () => button.click());
      return;
    }
  }
  assert.fail(`no "Remote update" button for ${name}`);
}

const active = (page) => page.evaluate(() => document.activeElement.getAttribute('name'));
const value = (page, name) => page.$eval(`${DIALOG} input[name=${name}]`, (input) => input.value);

// What a user types right after the dialog has opened lands in its first
// field, Tab leads to the second, and both fields say what they hold.
async function checkDialogKeys(page) {
  const first = await page.$eval('.list-group-item button', (b) => b.getAttribute('data-hostname'));
  await openDialog(page, first);
  assert.equal(await active(page), 'user', 'focus after the dialog has opened');
  await page.keyboard.type('admin');
  await page.keyboard.press('Tab');
  assert.equal(await active(page), 'password', 'focus after Tab');
  await page.keyboard.type('Right-Horse-47');
  assert.equal(await value(page, 'user'), 'admin');
  assert.equal(await value(page, 'password'), 'Right-Horse-47');
  const fields = await page.$$eval(`${DIALOG} input.form-control`, (inputs) => inputs.map((input) => ({
    name: input.name,
    autocomplete: input.getAttribute('autocomplete'),
    label: input.getAttribute('aria-label'),
    placeholder: input.placeholder,
  })));
  assert.deepEqual(fields, [
    { name: 'user', autocomplete: 'username', label: 'Username', placeholder: 'Username' },
    { name: 'password', autocomplete: 'current-password', label: 'Password', placeholder: 'Password' },
  ]);
  step('typed at once into the dialog: focus in the user field, Tab to the password');
  await checkAxe(page, 'open dialog', DIALOG);
  await dialogEvent(page, 'hidden.bs.modal', () => page.keyboard.press('Escape'));
}

// How far the page, and each element of `selectors`, reaches beyond the
// window's right edge, in CSS pixels (0 when it fits).
function overflow(page, selectors) {
  return page.evaluate((list) => {
    const width = document.documentElement.clientWidth;
    const result = { page: document.documentElement.scrollWidth - width };
    for (const selector of list) {
      const boxes = [...document.querySelectorAll(selector)].map((e) => e.getBoundingClientRect().right);
      result[selector] = Math.max(0, ...boxes.map((right) => Math.ceil(right - width)));
    }
    return result;
  }, selectors);
}

function assertFits(found, where) {
  for (const [what, beyond] of Object.entries(found)) {
    assert.ok(beyond <= 0, `${where}: ${what} reaches ${beyond} px beyond the window`);
  }
}

// The long name wraps inside its row, the dialog and the outcome message.
async function checkNarrow(page) {
  const message = `Triggered remote update for ${config.long_name}`;
  const outcome = `${origin}/?${new URLSearchParams({ msg: message, 'msg-type': 'success' })}`;
  for (const width of NARROW_WIDTHS) {
    await setViewport(page, { width, height: 800 });
    await page.goto(`${origin}/`);
    assertFits(await overflow(page, ['.list-group-item-heading', '.list-group-item .btn']), `the list at ${width} px`);
    await openDialog(page, config.long_name);
    assertFits(await overflow(page, ['.modal-content', '.target-host', '.modal-footer .btn']),
      `the dialog at ${width} px`);
    if (width === NARROW_WIDTHS[0]) {
      await page.screenshot({ path: `${config.screenshot_dir}/long-name-dialog-${config.browser}.png` });
    }
    await dialogEvent(page, 'hidden.bs.modal', () => page.keyboard.press('Escape'));
    await page.goto(outcome);
    assert.equal(await page.$eval('.alert', (alert) => alert.textContent), message);
    assertFits(await overflow(page, ['.alert']), `the message at ${width} px`);
  }
  await setViewport(page, WIDE);
  step(`the ${config.long_name.length}-byte name fits at ${NARROW_WIDTHS.join(' and ')} px`);
  await page.goto(outcome);
  await checkAxe(page, 'outcome page of a started update');
  await page.goto(`${origin}/?${new URLSearchParams({
    msg: 'Failed to login with provided credentials', 'msg-type': 'danger' })}`);
  await checkAxe(page, 'outcome page of a refused login');
}

// Holds the page's heartbeats back until the tool has ended for lack of
// requests, then lets the one in flight fail: after the alert, nothing on
// the page can be pressed or typed into, and the open dialog has closed.
async function checkEnded(browser) {
  const page = await browser.newPage();
  await setViewport(page, WIDE);
  const { alerts, held } = await openWithHeartbeatsHeld(page, origin);
  assert.equal(held.length, 1, 'the page polls');
  const first = await page.$eval('.list-group-item button', (b) => b.getAttribute('data-hostname'));
  await openDialog(page, first);
  await page.keyboard.type('admin');

  const quiet = Date.now();
  while (await listening(config.port) && Date.now() - quiet < 20000) await sleep(100);
  assert.ok(!await listening(config.port), 'the tool still runs 20 s after the last request');
  step(`the tool ended ${(Date.now() - quiet) / 1000} s after the last request`);
  const hidden = page.evaluate(() => new Promise((resolve) => {
    $('#remote-update-modal').one('hidden.bs.modal', () => resolve());
  }));
  for (const request of held) await request.continue();
  for (let i = 0; i < 100 && alerts.length === 0; i++) await sleep(100);
  assert.deepEqual(alerts, [IDLE_ALERT]);
  await hidden;
  const controls = await page.evaluate(() => ({
    enabled: [...document.querySelectorAll('button, input')].filter((c) => !c.disabled)
      .map((c) => c.outerHTML.slice(0, 80)),
    count: document.querySelectorAll('button, input').length,
    dialogOpen: document.querySelector('#remote-update-modal.in') !== null,
  }));
  assert.deepEqual(controls.enabled, [], 'controls still enabled after the tool ended');
  assert.ok(!controls.dialogOpen, 'the dialog stays open');
  // A click on a disabled button sends nothing.
  await page.click('form[action="/scan"] button').catch(() => {});
  assert.ok(!await nextLoad(page, 1000), 'a click after the end navigated');
  await page.screenshot({ path: `${config.screenshot_dir}/ended-${config.browser}.png` });
  step(`after the alert all ${controls.count} buttons and fields are disabled and the dialog closed`);
  await page.close();
}

async function run(browser) {
  const page = await browser.newPage();
  await setViewport(page, WIDE);
  const alerts = [];
  page.on('dialog', async (dialog) => { alerts.push(dialog.message()); await dialog.dismiss(); });

  await checkScrollKept(page);
  await waitForList(page, (list) => !list.scanning, 'a finished scan');
  step('the scan has finished');
  await checkAxe(page, 'finished page');
  await checkDialogKeys(page);
  await checkNarrow(page);
  assert.deepEqual(alerts, []);
  await page.close();
  await checkEnded(browser);
}

// As root Chromium runs only without its sandbox. A real window on the
// virtual display, so that keys and focus go where a user's would.
const browser = await puppeteer.launch({
  browser: config.browser,
  executablePath: config.executable,
  headless: false,
  env: { ...process.env, DISPLAY: config.display },
  args: config.browser === 'chrome' && process.getuid() === 0 ? ['--no-sandbox'] : [],
  timeout: 60000,
  protocolTimeout: 60000,
});
step(`${await browser.version()} on display ${config.display}`);
try {
  await run(browser);
} finally {
  await browser.close();
}
