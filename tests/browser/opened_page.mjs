// Finds the tool's page in a Chromium that xdg-open started on it, through
// the browser's DevTools port, checks that it has loaded, and saves a
// screenshot. Run by tests/system/browser_test.cpp inside the test's
// network namespace:
//   node opened_page.mjs '{"devtools_port": 40000, "url": "http://localhost:8000/",
//                          "screenshot": "/tmp/opened.png"}'
// Prints one line per step; exits non-zero on the first failed check.

import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const config = JSON.parse(process.argv[2]);
const started = Date.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function step(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

// The tab xdg-open asked for, once the browser has created it.
async function findPage(browser) {
  for (let tries = 0; tries < 200; ++tries) {
    for (const context of browser.contexts()) {
      const page = context.pages().find((p) => p.url().startsWith(config.url));
      if (page) return page;
    }
    await sleep(100);
  }
  const urls = browser.contexts().flatMap((c) => c.pages().map((p) => p.url()));
  assert.fail(`no tab on ${config.url}; tabs: ${urls.join(' ') || 'none'}`);
}

const browser = await chromium.connectOverCDP(`http://127.0.0.1:${config.devtools_port}`,
  { timeout: 20000 });
step('connected to the browser');
const page = await findPage(browser);
await page.waitForLoadState('load', { timeout: 20000 });
step(`loaded ${page.url()}`);
assert.equal(await page.title(), 'Pellory Connect');
assert.equal(await page.locator('.navbar-brand').textContent(), 'Pellory Connect');
// The page's own stylesheet and script came along: Bootstrap lays out the
// bar, jQuery runs the page's reloads or heartbeats.
assert.equal(await page.evaluate(() => typeof window.jQuery), 'function');
await page.screenshot({ path: config.screenshot });
step(`screenshot in ${config.screenshot}`);
// Leaves the browser running: the test stops it.
process.exit(0);
