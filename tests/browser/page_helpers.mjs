// What the browser scripts share: the step log, waits, and the tool page's
// dialog and heartbeats as a script drives them.

import net from 'node:net';

export const IDLE_ALERT = 'Idle timeout, please re-run the pellory connect tool';
export const DIALOG = '#remote-update-modal';

const started = Date.now();

export function step(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A bare connection is no request, so it does not keep the tool alive.
export function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Runs action and waits for Bootstrap's event of the dialog (shown.bs.modal,
// hidden.bs.modal), which comes once its fading has ended.
export async function dialogEvent(page, event, action) {
  await page.evaluate((name) => {
    window.dialogEvent = new Promise((resolve) => { $('#remote-update-modal').one(name, () => resolve()); });
  }, event);
  await action();
  await page.evaluate(() => window.dialogEvent);
}

// Opens the tool's page at origin with its heartbeats held back in the
// browser, so that the tool sees no request from it, and its alerts
// accepted and kept; waits (bounded) for the first heartbeat to be held.
// The held requests are the caller's to continue.
export async function openWithHeartbeatsHeld(page, origin) {
  const alerts = [];
  page.on('dialog', async (dialog) => { alerts.push(dialog.message()); await dialog.accept(); });
  const held = [];
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (request.url() === `${origin}/heartbeat`) held.push(request);
    else request.continue();
  });
  await page.goto(`${origin}/`);
  for (let i = 0; i < 50 && held.length === 0; i++) await sleep(100);
  return { alerts, held };
}

// Sets the page's viewport. Puppeteer sets a screen orientation with it,
// which Firefox ESR 140 does not know; the size is set all the same, so
// that refusal alone is waited out (bounded) until the size shows.
export async function setViewport(page, viewport) {
  try {
    await page.setViewport(viewport);
  } catch (error) {
    if (!String(error.message).includes('setScreenOrientationOverride')) throw error;
    for (let i = 0; i < 50; i++) {
      if (await page.evaluate(() => window.innerWidth) === viewport.width) return;
      await sleep(100);
    }
    throw new Error(`the viewport did not become ${viewport.width} px wide`);
  }
}
