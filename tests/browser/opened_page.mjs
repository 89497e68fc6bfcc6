// Finds the tool's page in a Chromium that xdg-open started on it, through
// the browser's DevTools port, checks that it has loaded, and saves a
// screenshot. Run by tests/system/browser_test.cpp inside the test's
// network namespace:
//   node opened_page.mjs '{"devtools_port": 40000, "url": "http://localhost:8000/",
//                          "screenshot": "/tmp/opened.png"}'
// Prints one line per step; exits non-zero on the first failed check.

import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';
import { sleep, step } from './page_helpers.mjs';

const config = JSON.parse(process.argv[2]);

// The tab xdg-open asked for, once the browser has created it.
async function findPage(browser) {
  let urls = [];
  for (let tries = 0; tries < 200; ++tries) {
    const pages = await browser.pages();
    const page = pages.find((p) => p.url().startsWith(config.url));
    if (page) return page;
    urls = pages.map((p) => p.url());
    await sleep(100);
  }
  assert.fail(`no tab on ${config.url}; tabs: ${urls.join(' ') || 'none'}`);
}

const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${config.devtools_port}`,
  protocolTimeout: 20000 });
step('connected to the browser');
const page = await findPage(browser);
// Loaded with its stylesheets and scripts.
await page.waitForFunction(() => document.readyState === 'complete', { timeout: 20000 });
step(`loaded ${page.url()}`);
assert.equal(await page.title(), 'Pellory Connect');
assert.equal(await page.$eval('.navbar-brand', (brand) => brand.textContent), 'Pellory Connect');
// The page's own stylesheet and script came along: Bootstrap lays out the
// bar, jQuery runs the page's reloads or heartbeats.
assert.equal(await page.evaluate(() => typeof window.jQuery), 'function');
await page.screenshot({ path: config.screenshot });
step(`screenshot in ${config.screenshot}`);
// Leaves the browser running: the test stops it.
browser.disconnect();
process.exit(0);
