// Opens every page of the preview server in headless Chromium, takes a
// screenshot of each, and prints what the page did as JSON: console
// messages, failed requests, which globals the scripts defined, and the
// state of the elements the scripts change, and the WCAG A/AA violations
// axe-core finds (at a desktop and at a phone's viewport).
//
//   node pages_browser.js <node_modules> <base URL> <out dir> <view>...
'use strict';

const path = require('path');
const [nodeModules, base, outDir, ...views] = process.argv.slice(2);
const { chromium } = require(path.join(nodeModules, 'playwright-core'));
const { accessibilityViolations } = require(path.join(__dirname, '..', '..', 'e2e', 'accessibility.cjs'));

async function visit(browser, view, javaScriptEnabled) {
  const context = await browser.newContext({ javaScriptEnabled, viewport: { width: 1024, height: 768 } });
  const page = await context.newPage();
  const result = { view, javaScriptEnabled, console: [], failed: [], requests: [], errorResponses: [] };
  page.on('console', (m) => result.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => result.console.push({ type: 'pageerror', text: String(e) }));
  page.on('requestfailed', (r) => result.failed.push(r.url()));
  page.on('request', (r) => result.requests.push(r.url()));
  page.on('response', (r) => { if (r.status() >= 400) result.errorResponses.push(r.url()); });
  await page.goto(base + '/sso/page/' + view, { waitUntil: 'load' });
  if (javaScriptEnabled && view === 'logout_progress') {
    // Both service calls end quickly against the preview server.
    await page.waitForFunction(() => [...document.querySelectorAll('.logout-status')]
      .every((e) => e.textContent !== '...'), null, { timeout: 30000 });
  }
  if (javaScriptEnabled) {
    result.globals = await page.evaluate(() => ({
      jQuery: typeof window.jQuery, Popper: typeof window.Popper, bootstrap: typeof (window.jQuery && window.jQuery.fn.modal),
      u2f: typeof window.u2f, ssoU2F: typeof window.ssoU2F, ssoLogout: typeof window.ssoLogout,
    }));
    result.statuses = await page.evaluate(() => [...document.querySelectorAll('.logout-status')].map((e) => ({
      id: e.id, text: e.textContent, className: e.className, visible: getComputedStyle(e).display !== 'none',
    })));
    result.retryShown = await page.evaluate(() => {
      const b = document.getElementById('u2fRetry');
      return b ? getComputedStyle(b).display !== 'none' : false;
    });
    result.logoutResult = await page.evaluate(() => {
      const e = document.getElementById('logoutResult');
      return e ? e.textContent : null;
    });
    result.violations = await accessibilityViolations(page);
    await page.setViewportSize({ width: 390, height: 844 });
    result.violations.push(...(await accessibilityViolations(page)).map((v) => '390x844: ' + v));
    await page.setViewportSize({ width: 1024, height: 768 });
  }
  const suffix = javaScriptEnabled ? '' : '_noscript';
  await page.screenshot({ path: path.join(outDir, view + suffix + '.png'), fullPage: true });
  await context.close();
  return result;
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const results = [];
  try {
    for (const view of views) results.push(await visit(browser, view, true));
    results.push(await visit(browser, 'logout_progress', false));
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(results));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
