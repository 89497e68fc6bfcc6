// Drives the tool's page in headless Chromium or Firefox (puppeteer-core:
// the DevTools protocol for Chromium, WebDriver BiDi for Firefox), as a
// user's browser would see it, against a running pellory-connect whose lab
// devices are known. Run by tests/system/browser_test.cpp inside the lab's
// network namespace:
//   node page_test.mjs '{"browser": "firefox", "executable": "/usr/bin/firefox-esr",
//                        "port": 8000, "hosts": [{"hostname": "a", "ip": "198.18.1.10"}],
//                        "icon_host": "127.0.0.1:9", "screenshot": "/tmp/page.png",
//                        "update": {"index": 0, "user": "admin", "password": "right",
//                                   "wrong_password": "wrong", "screenshot": "/tmp/update.png"}}'
// where the device at hosts[update.index] takes only the right password.
// Prints one line per step; exits non-zero on the first failed check.

import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';
import { DIALOG, IDLE_ALERT, dialogEvent, listening, openWithHeartbeatsHeld, sleep, step }
  from './page_helpers.mjs';

const config = JSON.parse(process.argv[2]);
const origin = `http://localhost:${config.port}`;

// Every request the page makes, with its answer's status or its failure.
function recordRequests(page) {
  const requests = [];
  page.on('requestfinished', (request) => {
    const response = request.response();
    requests.push({ url: request.url(), method: request.method(), status: response ? response.status() : 0 });
  });
  page.on('requestfailed', (request) => {
    requests.push({ url: request.url(), failure: request.failure()?.errorText ?? 'failed' });
  });
  return requests;
}

// What each browser calls a request it cancelled itself.
const ABORTED = { chrome: 'net::ERR_ABORTED', firefox: 'NS_BINDING_ABORTED' }[config.browser];

function checkRequests(requests) {
  const paths = new Set();
  const iconFailures = new Set();
  let cancelledHeartbeats = 0;
  for (const request of requests) {
    const url = new URL(request.url);
    // A page that navigates (a reload, a form sent) cancels its heartbeat in
    // flight: the browser aborts it, the tool has answered or will.
    if (url.origin === origin && url.pathname === '/heartbeat'
      && request.failure === ABORTED) {
      cancelledHeartbeats++;
      continue;
    }
    if (url.origin === origin) {
      const expected = request.method === 'POST' && url.pathname === '/remote_update' ? 303 : 200;
      assert.equal(request.status, expected, `${request.url}: ${request.status ?? request.failure}`);
      paths.add(url.pathname);
    } else {
      assert.equal(url.host, config.icon_host, `a request to another host: ${request.url}`);
      iconFailures.add(request.failure ?? request.status);
    }
  }
  step(`icon requests: ${[...iconFailures].join(', ') || 'none'}; heartbeats cancelled by the page's`
    + ` navigations: ${cancelledHeartbeats}`);
  for (const path of ['/css/bootstrap.min.css', '/css/bootstrap-theme.min.css', '/css/admin.css',
    '/js/jquery-3.3.1.min.js', '/js/bootstrap.min.js', '/img/ajax-loader.gif',
    '/fonts/glyphicons-halflings-regular.woff2', '/heartbeat']) {
    assert.ok(paths.has(path), `${path} was not loaded; loaded: ${[...paths].join(' ')}`);
  }
}

// What one rendering shows, or nothing when a reload replaced it meanwhile.
async function readForm(page) {
  try {
    return await page.evaluate(() => ({
      scanning: document.querySelector('img[src="/img/ajax-loader.gif"]') !== null,
      headings: [...document.querySelectorAll('.list-group-item-heading')].map((h) => h.textContent),
      enabledEntries: document.querySelectorAll('.list-group-item:not(.disabled)').length,
      buttons: document.querySelectorAll('.list-group button, .list-group a[href^="http"]').length,
      scanAgain: document.querySelector('form[action="/scan"]') !== null,
      dialog: document.querySelector('#remote-update-modal') !== null,
    }));
  } catch {
    return null;
  }
}

// Follows the page's own reloads until it shows the finished form.
async function waitUntilFinished(page) {
  let scanningWithHosts = null;
  for (let load = 0; load < 60; load++) {
    const form = await readForm(page);
    if (form && !form.scanning) return { form, scanningWithHosts, loads: load + 1 };
    if (form && form.headings.length > 1) scanningWithHosts = form;
    // A reload that came between the reading and this wait is missed; the
    // next reading sees what it brought.
    await page.waitForNavigation({ waitUntil: 'load', timeout: 2000 }).catch(() => {});
  }
  throw new Error('the page never showed a finished scan');
}

// Follows a scan from its first page to the finished form, until the
// scanning page has reloaded at least twice. A browser that came late (a
// slow start on a busy machine) sees only a scan's end; a new scan, started
// from the finished page, shows its reloads instead.
async function followScan(page) {
  let loads = 0;
  for (let scans = 0; scans < 3; scans++) {
    const first = await readForm(page);
    assert.ok(first?.scanning, 'the first page shows a running scan');
    const followed = await waitUntilFinished(page);
    if (followed.loads >= 3 && followed.scanningWithHosts) return followed;
    loads = followed.loads;
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
      page.click('form[action="/scan"] button')]);
  }
  assert.fail(`the scanning page reloaded only ${loads - 1} times in each of 3 scans`);
}

async function checkScanAndList(page) {
  await page.goto(`${origin}/`);
  const { form, scanningWithHosts, loads } = await followScan(page);
  step(`finished form after ${loads} renderings`);

  assert.ok(scanningWithHosts, 'no scanning page listed the devices found so far');
  assert.equal(scanningWithHosts.enabledEntries, 0, 'every entry is disabled while scanning');
  assert.equal(scanningWithHosts.buttons, 0, 'no link or button while scanning');
  assert.ok(!scanningWithHosts.scanAgain && !scanningWithHosts.dialog);
  assert.equal(scanningWithHosts.headings.at(-1), 'Scanning... ');

  const names = config.hosts.map((host) => host.hostname);
  assert.deepEqual(form.headings, names);
  assert.ok(form.scanAgain && form.dialog);
  const links = await page.$$eval('.list-group-item a.btn',
    (anchors) => anchors.map((a) => a.getAttribute('href')));
  assert.deepEqual(links, config.hosts.map((host) => `http://${host.ip}`));
}

// A button by its text, as the user finds it.
async function button(page, scope, text) {
  const buttons = await page.$$(`${scope} button`);
  for (const candidate of buttons) {
    if ((await candidate.evaluate((b) => b.textContent.trim())) === text) return candidate;
  }
  assert.fail(`no button "${text}" in ${scope}`);
}

async function openDialog(page, index) {
  const buttons = await page.$$(`button[data-target="${DIALOG}"]`);
  await dialogEvent(page, 'shown.bs.modal', () => buttons[index].click());
}

const value = (page, selector) => page.$eval(selector, (input) => input.value);

async function checkDialog(page, host, index) {
  await openDialog(page, index);
  assert.equal(await page.$eval(`${DIALOG} span.target-host`, (span) => span.textContent), host.hostname);
  assert.equal(await value(page, `${DIALOG} input[name=hostname]`), host.hostname);
  assert.equal(await value(page, `${DIALOG} input[name=ip]`), host.ip);
  const cancel = await button(page, DIALOG, 'Cancel');
  await dialogEvent(page, 'hidden.bs.modal', () => cancel.click());
}

// Submits the dialog of one device and returns the page's message alert.
async function remoteUpdate(page, index, user, password) {
  await openDialog(page, index);
  await page.type(`${DIALOG} input[name=user]`, user);
  await page.type(`${DIALOG} input[name=password]`, password);
  const start = await button(page, DIALOG, 'Start remote update');
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'load', timeout: 20000 }),
    start.click(),
  ]);
  assert.ok(new URL(page.url()).searchParams.has('msg'), `no message in ${page.url()}`);
  return page.$eval('.alert[role=alert]', (alert) => ({ text: alert.textContent, classes: alert.getAttribute('class') }));
}

async function checkRemoteUpdate(page) {
  const { index, user, password } = config.update;
  const host = config.hosts[index];
  const started = await remoteUpdate(page, index, user, password);
  assert.deepEqual(started, { text: `Triggered remote update for ${host.hostname}`, classes: 'alert alert-success' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.alert-success')).color),
    'rgb(60, 118, 61)', 'the success alert is green');
  await page.screenshot({ path: config.update.screenshot, fullPage: true });
  step(`the update started; screenshot in ${config.update.screenshot}`);

  const refused = await remoteUpdate(page, index, user, config.update.wrong_password);
  assert.deepEqual(refused, { text: 'Failed to login with provided credentials', classes: 'alert alert-danger' });
  step('a wrong password shows the refused login');
}

async function loadTime(page) {
  return page.evaluate(() => {
    const navigation = performance.getEntriesByType('navigation')[0];
    return navigation.loadEventStart - navigation.startTime;
  });
}

async function measureLoads(page, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    await page.reload();
    times.push(await loadTime(page));
  }
  times.sort((a, b) => a - b);
  step(`load event after navigation, ${count} loads: median ${times[count >> 1].toFixed(1)} ms, `
    + `min ${times[0].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`);
}

async function run(browser) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const requests = recordRequests(page);
  const unexpectedAlerts = [];
  page.on('dialog', async (dialog) => { unexpectedAlerts.push(dialog.message()); await dialog.dismiss(); });

  await checkScanAndList(page).catch((error) => {
    // Whether the tool answered, refused or never saw what the page asked.
    step(`the page's requests so far: ${requests.map((r) => `${r.url} ${r.status ?? r.failure}`)
      .join(', ') || 'none'}`);
    throw error;
  });
  step(`load event after ${(await loadTime(page)).toFixed(1)} ms`);
  await page.screenshot({ path: config.screenshot, fullPage: true });
  step(`screenshot in ${config.screenshot}`);
  for (const [index, host] of config.hosts.entries()) await checkDialog(page, host, index);
  step('each dialog shows its device and fills the form');
  await checkRemoteUpdate(page);
  if (config.measure_loads) await measureLoads(page, config.measure_loads);

  // Only the heartbeat talks to the tool now.
  const quietFrom = Date.now();
  await sleep(12000);
  assert.ok(await listening(config.port), 'the tool ended while the page was polling');
  const heartbeats = requests.filter((r) => r.url === `${origin}/heartbeat`).length;
  step(`still running after ${(Date.now() - quietFrom) / 1000} s of heartbeats (${heartbeats})`);
  checkRequests(requests);
  assert.deepEqual(unexpectedAlerts, []);

  // A second page stays open, but its heartbeat is held back in the
  // browser until the tool has ended, so that only the closing counts.
  const leftOpen = await context.newPage();
  const { alerts, held } = await openWithHeartbeatsHeld(leftOpen, origin);
  assert.equal(held.length, 1, 'the page left open polls');

  await page.close();
  const closed = Date.now();
  while (await listening(config.port) && Date.now() - closed < 20000) await sleep(100);
  const ended = (Date.now() - closed) / 1000;
  step(`the tool stopped listening ${ended} s after the page was closed`);
  assert.ok(ended >= 8.5 && ended <= 12, `ended ${ended} s after the page was closed`);

  for (const request of held) await request.continue();
  for (let i = 0; i < 50 && alerts.length === 0; i++) await sleep(100);
  await sleep(2500);
  assert.deepEqual(alerts, [IDLE_ALERT], 'the page left open shows the idle alert once');
  step('the page left open shows the idle alert');
}

// As root Chromium runs only without its sandbox.
const browser = await puppeteer.launch({
  browser: config.browser,
  executablePath: config.executable,
  headless: true,
  args: config.browser === 'chrome' && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
step(`${await browser.version()}`);
try {
  await run(browser);
} finally {
  await browser.close();
}
