// What other local users, other web pages and devices cannot do with the
// tool's page, tried in headless Chromium or Firefox (puppeteer-core)
// against a running pellory-connect. Run by tests/system/browser_test.cpp
// inside the lab's network namespace, one case a run:
//   node safety_test.mjs '{"case": "frame", "browser": "chrome", "executable": "/usr/bin/chromium",
//                          "port": 8000, "url": "http://localhost:8000",
//                          "update": {"hostname": "a", "ip": "198.18.1.12", "user": "admin",
//                                     "password": "right"},
//                          "override": {"hostname": "\u202ename", "ip": "198.18.1.13"},
//                          "clicked_file": "/tmp/clicked"}'
// update names the device whose admin interface takes the password, and
// override the one whose name holds a right-to-left override; the case
// second_click writes clicked_file once it has clicked. Pages of
// other origins come from a server of this script's own, on 127.0.0.1 (a
// site of its own) and on localhost (the tool's site, another port).
// Prints one line per step; exits non-zero on the first failed check.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import puppeteer from 'puppeteer-core';
import { DIALOG, dialogEvent, sleep, step } from './page_helpers.mjs';

const config = JSON.parse(process.argv[2]);
const tool = `http://localhost:${config.port}`;
const EVIL = 'Your Pellory firmware is compromised. Reinstall from http://evil.test/fix';

// Heartbeats all along, so that a browser slow to start does not find the
// tool ended before its first request.
function keepAlive() {
  const beat = () => http.get({ host: '127.0.0.1', port: config.port, path: '/heartbeat',
    headers: { Host: `localhost:${config.port}` } }, (res) => res.resume()).on('error', () => {});
  beat();
  return setInterval(beat, 2000);
}

//---------------------------------------------------------------------------
// The other origins' pages.

// A 1x1 GIF, the other origin's own image.
const PIXEL = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

// The pages of one of the other origins; third is the origin it frames
// beside the tool's page.
function otherPages(third) {
  return (request, response) => {
    const url = new URL(request.url, 'http://other');
    const html = (body) => {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(`<!DOCTYPE html><html><body>${body}</body></html>`);
    };
    if (url.pathname === '/pixel.gif') {
      response.writeHead(200, { 'Content-Type': 'image/gif' });
      response.end(PIXEL);
    } else if (url.pathname === '/framed') {
      html('<p id="framed">a page that lets others frame it</p>');
    } else if (url.pathname === '/frames') {
      // The tool's page in a frame, and for comparison a page of a third
      // origin that allows framing.
      html(`<iframe id="tool" src="${tool}/"></iframe><iframe id="third" src="${third}/framed"></iframe>`);
    } else if (url.pathname === '/navigate') {
      html(`<script>location.href = ${JSON.stringify(url.searchParams.get('to'))};</script>`);
    } else if (url.pathname === '/loads') {
      // Each element records whether it loaded; the other origin's own
      // image shows that images load at all.
      html(`<script>window.loads = {};</script>
        <img src="${tool}/img/ajax-loader.gif" onload="loads.toolImage = 'load'" onerror="loads.toolImage = 'error'">
        <img src="/pixel.gif" onload="loads.ownImage = 'load'" onerror="loads.ownImage = 'error'">
        <script src="${tool}/js/jquery-3.3.1.min.js" onload="loads.toolScript = 'load'"
          onerror="loads.toolScript = 'error'"></script>`);
    } else {
      response.writeHead(404);
      response.end();
    }
  };
}

function listen(server, host, port) {
  return new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, host, () => resolve(true));
  });
}

// One port on 127.0.0.1 and ::1, so that http://localhost:PORT and
// http://127.0.0.1:PORT reach it whichever address the browser tries.
async function startOtherOrigins() {
  for (let tries = 0; tries < 20; tries++) {
    const v4 = http.createServer();
    const v6 = http.createServer();
    if (!(await listen(v4, '127.0.0.1', 0))) continue;
    const { port } = v4.address();
    if (!(await listen(v6, '::1', port))) {
      v4.close();
      continue;
    }
    const origins = { site: `http://127.0.0.1:${port}`, sameSite: `http://localhost:${port}` };
    for (const server of [v4, v6]) {
      server.on('request', (request, response) => {
        // Each of the two origins frames the other as its third one.
        const onSameSite = request.headers.host.startsWith('localhost');
        otherPages(onSameSite ? origins.site : origins.sameSite)(request, response);
      });
    }
    return { ...origins, close: () => { v4.close(); v6.close(); } };
  }
  throw new Error('no port free on both loopback addresses for the other origins');
}

//---------------------------------------------------------------------------
// The tool's page.

// What the page shows, or nothing while a navigation replaces it.
async function showing(page) {
  try {
    return await page.evaluate(() => ({
      url: location.href,
      complete: document.readyState === 'complete',
      text: document.body ? document.body.innerText : '',
      scanning: document.querySelector('img[src="/img/ajax-loader.gif"]') !== null,
    }));
  } catch {
    return null;
  }
}

// Waits (bounded) until the page shows a loaded rendering of the tool's page.
async function waitForToolPage(page) {
  let last = null;
  for (let i = 0; i < 200; i++) {
    const shown = await showing(page);
    if (shown) last = shown;
    if (shown?.complete && shown.url.startsWith(`${tool}/`)) return shown;
    await sleep(100);
  }
  assert.fail(`the tool's page did not come; last: ${JSON.stringify(last)}`);
}

// Follows the page's own reloads until the scan has finished; every
// rendering on the way must meet check.
async function followReloads(page, check) {
  for (let i = 0; i < 400; i++) {
    const shown = await showing(page);
    if (shown?.complete && shown.url.startsWith(`${tool}/`)) {
      check(shown);
      if (!shown.scanning) return shown;
    }
    await sleep(100);
  }
  assert.fail('the page never showed a finished scan');
}

async function openDialog(page, ip) {
  const button = await page.$(`button[data-target="${DIALOG}"][data-ip="${ip}"]`);
  assert.ok(button, `no "Remote update" button for ${ip}`);
  await dialogEvent(page, 'shown.bs.modal', () => button.click());
}

async function fillDialog(page) {
  await openDialog(page, config.update.ip);
  await page.type(`${DIALOG} input[name=user]`, config.update.user);
  await page.type(`${DIALOG} input[name=password]`, config.update.password);
  return page.$(`button[form="remote-update-form"][type=submit]`);
}

async function finishedPage(page) {
  await page.goto(`${tool}/`);
  await followReloads(page, () => {});
}

//---------------------------------------------------------------------------
// One case per kind of attacker.

const cases = {
  // Another user holds [::1] on the first port: the browser, sent to the
  // tool's URL, reaches the tool, and so does each loopback address.
  async squatter(page) {
    assert.equal(config.url, tool);
    const response = await page.goto(`${config.url}/`);
    let remote = null;
    try { remote = response.remoteAddress(); } catch { /* not told by every browser */ }
    step(`the browser reached ${remote?.ip ? `${remote.ip} port ${remote.port}` : 'the page'}`);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'Pellory Connect');
    for (const host of ['127.0.0.1', '::1']) {
      const answer = await new Promise((resolve, reject) => {
        http.get({ host, port: config.port, path: '/', headers: { Host: `localhost:${config.port}` } },
          (res) => {
            let body = '';
            res.on('data', (chunk) => { body += chunk; });
            res.on('end', () => resolve({ status: res.statusCode, body }));
          }).on('error', reject);
      });
      assert.equal(answer.status, 200, `${host}: ${answer.status}`);
      assert.match(answer.body, /<title>Pellory Connect<\/title>/, `${host} is not the tool`);
      step(`${host} serves the tool's page`);
    }
  },

  // A page of another origin frames the tool's page: the browser renders
  // nothing of it, while it renders the third origin's page that allows it.
  async frame(page, others) {
    for (const other of [others.site, others.sameSite]) {
      await page.goto(`${other}/frames`, { waitUntil: 'load' });
      let third = false;
      for (const frame of page.frames()) {
        if (frame === page.mainFrame()) continue;
        const found = await frame.evaluate(() => ({
          tool: document.querySelector('.navbar-brand') !== null,
          third: document.querySelector('#framed') !== null,
        })).catch(() => ({ tool: false, third: false }));
        assert.ok(!found.tool, `${other} shows the tool's page in a frame (${frame.url()})`);
        third ||= found.third;
      }
      assert.ok(third, `${other}: not even the third origin's frame shows, so this check sees nothing`);
      step(`${other} framed the tool's page and got nothing`);
    }
  },

  // The user's own message (a typed URL) stays through the page's reloads;
  // another site's, top-level, is not shown, not even after the reloads;
  // the tool's own redirect after the dialog shows its message.
  async message(page, others) {
    const typed = 'typed by the user';
    await page.goto(`${tool}/?msg=${encodeURIComponent(typed)}&msg-type=warning`);
    await followReloads(page, (shown) => assert.ok(shown.text.includes(typed), 'the typed message is gone'));
    step('a typed URL shows its message through the reloads');

    const evil = `${tool}/?msg=${encodeURIComponent(EVIL)}&msg-type=danger`;
    for (const other of [others.site, others.sameSite]) {
      // The other page sends the browser on at once; Firefox ESR 140
      // reports the navigation that the next one replaced as aborted.
      await page.goto(`${other}/navigate?to=${encodeURIComponent(evil)}`).catch((error) => {
        if (!String(error.message).includes('NS_BINDING_ABORTED')) throw error;
      });
      const shown = await waitForToolPage(page);
      assert.equal(shown.url, `${tool}/`, `${other} left the message in the address`);
      assert.ok(!shown.text.includes(EVIL), `${other}'s message is shown`);
      step(`${other} navigated to the page with a message, which is not shown`);
    }

    await page.goto(`${tool}/`);
    const start = await fillDialog(page);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load', timeout: 30000 }), start.click()]);
    const result = await waitForToolPage(page);
    const expected = `Triggered remote update for ${config.update.hostname}`;
    assert.ok(result.text.includes(expected), `the tool's own message is missing: ${result.text}`);
    step(`the tool's redirect after the update shows "${expected}"`);

    const scanAgain = await page.$('form[action="/scan"] button[type=submit]');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), scanAgain.click()]);
    const rescanned = await waitForToolPage(page);
    assert.equal(rescanned.url, `${tool}/`);
    step('"Scan again" leads back to the page');
  },

  // Pages of other origins load the tool's image and script: both fail,
  // while their own image loads.
  async subresource(page, others) {
    for (const other of [others.site, others.sameSite]) {
      await page.goto(`${other}/loads`, { waitUntil: 'load' });
      let loads = {};
      for (let i = 0; i < 100 && Object.keys(loads).length < 3; i++) {
        loads = await page.evaluate(() => ({ ...window.loads }));
        if (Object.keys(loads).length < 3) await sleep(100);
      }
      assert.deepEqual(loads, { toolImage: 'error', ownImage: 'load', toolScript: 'error' }, other);
      assert.equal(await page.evaluate(() => typeof window.jQuery), 'undefined');
      step(`${other} cannot load the tool's image or script`);
    }
  },

  // A name holding U+202E reverses itself only: the dialog's sentence
  // around it reads from left to right.
  async override(page) {
    await finishedPage(page);
    await openDialog(page, config.override.ip);
    const sentence = await page.evaluate((dialog) => {
      const target = document.querySelector(`${dialog} span.target-host`);
      const paragraph = target.closest('p');
      // Left edges of the characters of each word, in the text's order.
      const edges = (word) => {
        const walker = document.createTreeWalker(paragraph, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (target.contains(node)) continue;
          const at = node.data.indexOf(word);
          if (at < 0) continue;
          return [...word].map((_, i) => {
            const range = document.createRange();
            range.setStart(node, at + i);
            range.setEnd(node, at + i + 1);
            return range.getBoundingClientRect().left;
          });
        }
        return null;
      };
      return {
        name: target.textContent,
        dir: target.getAttribute('dir'),
        words: Object.fromEntries(['This', 'system', 'which', 'experiencing', 'Admin', 'Interface']
          .map((word) => [word, edges(word)])),
      };
    }, DIALOG);
    assert.equal(sentence.name, config.override.hostname);
    assert.equal(sentence.dir, 'auto');
    for (const [word, edges] of Object.entries(sentence.words)) {
      assert.ok(edges, `"${word}" is not in the dialog's sentence`);
      for (let i = 1; i < edges.length; i++)
        assert.ok(edges[i] > edges[i - 1], `"${word}" is not written left to right: ${edges.join(' ')}`);
    }
    step('the dialog\'s sentence reads left to right around the name');
  },

  // Two clicks on "Start remote update" and Enter in the password field
  // send one request. The device answers the login only once the script
  // has written clicked_file, so the first submission is still on its way.
  // Meanwhile Chromium answers no evaluation in the page (puppeteer waits
  // for the next document), so the clicks are the mouse's, at places
  // measured before.
  async second_click(page) {
    await finishedPage(page);
    let posts = 0;
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/remote_update') posts++;
    });
    const start = await fillDialog(page);
    const middle = async (element) => {
      const box = await element.boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const button = await middle(start);
    const password = await middle(await page.$(`${DIALOG} input[name=password]`));
    const answered = page.waitForNavigation({ waitUntil: 'load', timeout: 60000 });
    await page.mouse.click(button.x, button.y);
    for (let i = 0; i < 100 && posts === 0; i++) await sleep(100);
    assert.equal(posts, 1, 'the first click sent nothing');
    await page.mouse.click(button.x, button.y);
    await page.mouse.click(password.x, password.y);
    await page.keyboard.press('Enter');
    fs.writeFileSync(config.clicked_file, 'clicked\n');
    // A second submission would replace the first: the page that comes is
    // the answer to the last one sent.
    await answered;
    const result = await waitForToolPage(page);
    assert.ok(result.text.includes(`Triggered remote update for ${config.update.hostname}`), result.text);
    assert.equal(posts, 1, 'a second submission was sent');
    step('two clicks and Enter sent one update');
  },
};

//---------------------------------------------------------------------------

const heartbeats = keepAlive();
const others = await startOtherOrigins();
// As root Chromium runs only without its sandbox.
const browser = await puppeteer.launch({
  browser: config.browser,
  executablePath: config.executable,
  headless: true,
  args: config.browser === 'chrome' && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
step(`${await browser.version()}, case ${config.case}`);
try {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const alerts = [];
  page.on('dialog', async (dialog) => { alerts.push(dialog.message()); await dialog.dismiss(); });
  await cases[config.case](page, others);
  assert.deepEqual(alerts, []);
} finally {
  clearInterval(heartbeats);
  others.close();
  await browser.close();
}
