// The dashboard in a real browser: the real server on a free port with products,
// licenses and leases, driven through Chromium; and pages of other origins that try to
// use the admin endpoints or frame the dashboard. Run by CTest with CALVORENT_BIN set.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BIN = process.env.CALVORENT_BIN ||
  path.join(__dirname, '..', '..', 'build', 'calvorent-license-server');
const CHROMIUM = process.env.CALVORENT_CHROMIUM || '/usr/bin/chromium';
const ADMIN_KEY = 'dash-key-42';
const XSS_USER = '<img src=x onerror="window.__xss=1">"&\'';

const cleanups = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(pred, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function writeLicense(dir, name, fields) {
  fs.writeFileSync(path.join(dir, name), JSON.stringify(fields));
}

// Starts `serve` on a free port with its own licenses directory.
async function startServer(licenses, adminKey) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calvorent-browser-'));
  for (const [name, fields] of Object.entries(licenses)) writeLicense(dir, name, fields);
  const port = await freePort();
  const args = ['serve', '--licenses', dir, '--addr', '127.0.0.1:' + port];
  if (adminKey) args.push('--admin-key', adminKey);
  const proc = spawn(BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stdout.on('data', (d) => { log += d; });
  proc.stderr.on('data', (d) => { log += d; });
  const url = 'http://127.0.0.1:' + port;
  const server = { dir, url, proc, log: () => log };
  cleanups.push(() => {
    if (proc.exitCode === null) proc.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  await waitFor(async () => {
    if (proc.exitCode !== null) throw new Error('server exited: ' + log);
    try {
      return (await fetch(url + '/v1/health')).ok;
    } catch (e) {
      return false;
    }
  }, 'the server to answer');
  return server;
}

async function checkout(server, product, user, machine) {
  const resp = await fetch(server.url + '/v1/checkout', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ product, user, machine_id: machine, pid: '4242',
      client_time: new Date().toISOString().replace(/\.\d+Z$/, 'Z') }),
  });
  const body = await resp.json();
  assert.equal(resp.status, 200, JSON.stringify(body));
  return body.lease_id;
}

async function leasesOf(server, product) {
  const resp = await fetch(server.url + '/v1/status/' + encodeURIComponent(product));
  return (await resp.json()).leases || [];
}

// Runs `action` and waits for the page load it causes.
async function expectReload(page, action) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
}

async function message(page) {
  const dlg = page.locator('#message-dialog');
  await dlg.waitFor({ state: 'visible' });
  return {
    title: await page.locator('#message-title').textContent(),
    text: await page.locator('#message-text').textContent(),
  };
}

const far = '2999-12-31';
const LICENSES = {
  'cad.lic': { id: 'F-cad', product: 'cad', type: 'floating', seats: 2, expires: far },
  'lab.lic': { id: 'N-lab', product: 'lab', type: 'node_locked', machines: ['ws-1', 'ws-2'], expires: far },
  'old.lic': { id: 'F-old', product: 'old', type: 'floating', seats: 1, expires: '2001-01-01' },
};

async function withKey(browser) {
  const server = await startServer(LICENSES, ADMIN_KEY);
  await checkout(server, 'cad', XSS_USER, 'm-1');
  const bobLease = await checkout(server, 'cad', 'bob', 'm-2');
  await checkout(server, 'lab', 'alice', 'ws-1');

  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.goto(server.url + '/');

  // Header, favicon and the cards in name order.
  assert.equal(await page.title(), 'Calvorent License Server');
  const icon = await page.locator('link[rel="icon"]').getAttribute('href');
  assert.ok(icon.startsWith('data:image/svg+xml,%3Csvg'), icon);
  assert.equal(await page.locator('header .logo svg').count(), 1);
  assert.deepEqual(await page.locator('section.card h2').allTextContents(), ['cad', 'lab', 'old']);
  const cad = page.locator('section.card[data-product="cad"]');
  const old = page.locator('section.card[data-product="old"]');
  assert.equal(await cad.locator('.stat-floating .stat-value').textContent(), '2/2');
  assert.match(await cad.locator('.stat-floating .stat-value').getAttribute('class'), /expiry-warning/);
  assert.equal(await page.locator('section.card[data-product="lab"] .stat-node-locked .stat-value').textContent(), '1/2');
  assert.match(await old.getAttribute('class'), /all-expired/);
  assert.equal(await old.locator('.banner').textContent(), 'All licenses for this product have expired');
  assert.equal(await old.locator('.usage-bar').count(), 0);

  // Sections start closed; the user name with markup is text and runs nothing.
  const cadLeases = cad.locator('details[data-key="cad-leases"]');
  assert.equal(await cadLeases.evaluate((d) => d.open), false);
  await cadLeases.locator('summary').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('details-cad-leases')), 'open');
  const users = await cadLeases.locator('tbody tr td:first-child').allTextContents();
  assert.deepEqual(users.sort(), [XSS_USER, 'bob'].sort());
  assert.equal(await page.locator('main img').count(), 0);

  const xssRow = cadLeases.locator('tbody tr', { hasText: 'm-1' });
  await xssRow.locator('.release-btn').click();
  await page.locator('#release-dialog').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#release-user').textContent(), XSS_USER);
  assert.equal(await page.locator('#release-dialog img').count(), 0);
  await page.locator('#release-cancel').click();
  await page.locator('#release-dialog').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  // Release through the confirmation dialog: a wrong key first, then the right one.
  const bobRow = cadLeases.locator('tbody tr', { hasText: 'm-2' });
  await bobRow.locator('.release-btn').click();
  assert.equal(await page.locator('#release-product').textContent(), 'cad');
  assert.equal(await page.locator('#release-machine').textContent(), 'm-2');
  assert.equal(await page.locator('#release-type').textContent(), 'floating');
  assert.equal(await page.locator('#release-lease-id').textContent(), bobLease);
  await page.locator('#release-confirm').click();
  await page.locator('#key-dialog').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#key-input').getAttribute('type'), 'password');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'key-input');
  await page.locator('#key-input').fill('  wrong-key ');
  await page.locator('#key-input').press('Enter');
  assert.deepEqual(await message(page),
    { title: 'Authentication Failed', text: 'Invalid admin key. Please try again.' });
  assert.equal(await page.evaluate(() => sessionStorage.getItem('adminKey')), null);
  await page.locator('#message-ok').click();
  assert.equal((await leasesOf(server, 'cad')).length, 2);

  // Cancel at the prompt drops the action.
  await bobRow.locator('.release-btn').click();
  await page.locator('#release-confirm').click();
  await page.locator('#key-dialog').waitFor({ state: 'visible' });
  await page.locator('#key-input').press('Escape');
  await page.locator('#key-dialog').waitFor({ state: 'hidden' });
  assert.equal((await leasesOf(server, 'cad')).length, 2);

  await bobRow.locator('.release-btn').click();
  await page.locator('#release-confirm').click();
  await page.locator('#key-input').fill(' ' + ADMIN_KEY + ' ');
  await expectReload(page, () => page.locator('#key-ok').click());
  assert.deepEqual((await leasesOf(server, 'cad')).map((l) => l.user), [XSS_USER]);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('adminKey')), ADMIN_KEY);
  // The open section stayed open across the reload.
  assert.equal(await page.locator('details[data-key="cad-leases"]').evaluate((d) => d.open), true);
  assert.equal(await page.locator('details[data-key="cad-leases"] tbody tr').count(), 1);

  // Reload Licenses with the remembered key: a new product appears.
  writeLicense(server.dir, 'new.lic', { id: 'F-new', product: 'fresh', type: 'floating', seats: 1, expires: far });
  await expectReload(page, () => page.locator('#reload-btn').click());
  assert.deepEqual(await page.locator('section.card h2').allTextContents(), ['cad', 'fresh', 'lab', 'old']);

  // Purge Expired: the expired file moves, the card goes; a second purge finds nothing.
  await page.locator('#purge-btn').click();
  assert.deepEqual(await message(page),
    { title: 'Purge Expired', text: 'Moved 1 expired license(s) to expired/ directory.' });
  await expectReload(page, () => page.locator('#message-ok').click());
  assert.ok(fs.existsSync(path.join(server.dir, 'expired', 'old.lic')));
  assert.deepEqual(await page.locator('section.card h2').allTextContents(), ['cad', 'fresh', 'lab']);
  await page.locator('#purge-btn').click();
  assert.deepEqual(await message(page), { title: 'Purge Expired', text: 'No expired licenses to purge.' });
  await page.locator('#message-ok').click();
  await page.locator('#message-dialog').waitFor({ state: 'hidden' });

  // A key that stops working is forgotten, so the next action asks again.
  await page.evaluate(() => sessionStorage.setItem('adminKey', 'stale'));
  await page.locator('#reload-btn').click();
  assert.equal((await message(page)).title, 'Authentication Failed');
  await page.locator('#message-ok').click();
  await page.locator('#reload-btn').click();
  await page.locator('#key-dialog').waitFor({ state: 'visible' });
  await page.locator('#key-cancel').click();

  // Theme: auto, light, dark, kept across a reload; auto follows the browser.
  const theme = page.locator('#theme-btn');
  const bodyBg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  // The preference change reaches the page as an event: wait for its effect.
  const themeIs = (t) => page.waitForFunction((want) => document.documentElement.dataset.theme === want, t);
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await theme.textContent(), 'auto');
  await themeIs('light');
  const lightBg = await bodyBg();
  await page.emulateMedia({ colorScheme: 'dark' });
  await themeIs('dark');
  const darkBg = await bodyBg();
  assert.notEqual(lightBg, darkBg);
  await theme.click();
  assert.equal(await theme.textContent(), 'light');
  assert.equal(await bodyBg(), lightBg);
  await theme.click();
  assert.equal(await theme.textContent(), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await bodyBg(), darkBg);
  await page.reload();
  assert.equal(await page.locator('#theme-btn').textContent(), 'dark');
  assert.equal(await bodyBg(), darkBg);
  await page.locator('#theme-btn').click();
  assert.equal(await page.locator('#theme-btn').textContent(), 'auto');
  assert.equal(await bodyBg(), lightBg);

  assert.deepEqual(pageErrors, []);
  await page.close();
}

async function withoutKey(browser) {
  const server = await startServer({ 'cad.lic': LICENSES['cad.lic'] }, '');
  const lease = await checkout(server, 'cad', 'carol', 'm-9');
  const page = await browser.newPage();
  const adminHeaders = [];
  page.on('request', (req) => {
    if (req.url().includes('/v1/admin/')) adminHeaders.push(req.headers());
  });
  await page.goto(server.url + '/some/other/path');
  assert.equal(await page.locator('body').getAttribute('data-admin-auth'), 'false');
  await page.locator('details[data-key="cad-leases"] summary').click();
  await page.locator('.release-btn').click();
  await expectReload(page, () => page.locator('#release-confirm').click());
  assert.equal(await page.locator('#key-dialog').isVisible(), false);
  assert.deepEqual(await leasesOf(server, 'cad'), []);
  assert.equal(adminHeaders.length, 1);
  assert.equal(adminHeaders[0]['x-api-key'], undefined);
  assert.equal(adminHeaders[0]['content-type'], 'application/json');
  assert.ok(lease);
  assert.equal(await page.locator('details[data-key="cad-leases"] .empty').textContent(), 'No active leases');
  await page.close();
}

// Serves one page at `host`:port/ from a second local server: another origin than the
// license server's.
async function startOtherOrigin(host, html) {
  const port = await freePort();
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => srv.listen(port, '127.0.0.1', resolve));
  cleanups.push(() => srv.close());
  return 'http://' + host + ':' + port + '/';
}

// A page of another site posts to the admin endpoints the ways a page may without a
// preflight (a text/plain form, no-cors fetches) and frames the dashboard: with no admin
// key set, nothing of it may take effect. The dashboard's own button still works after.
async function crossSite(browser) {
  const server = await startServer({ 'cad.lic': LICENSES['cad.lic'] }, '');
  const lease = await checkout(server, 'cad', 'dave', 'm-7');
  const attack = `<!doctype html><body>
<form id="f" method="POST" action="${server.url}/v1/admin/force-release" enctype="text/plain" target="sink">
<input name='{"lease_id":"${lease}","x":"' value='"}'></form>
<iframe name="sink"></iframe><iframe name="dash" src="${server.url}/"></iframe>
<script>
fetch('${server.url}/v1/admin/force-release', { method: 'POST', mode: 'no-cors',
  headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ lease_id: '${lease}' }) });
fetch('${server.url}/v1/admin/shutdown', { method: 'POST', mode: 'no-cors', body: '{}' });
document.getElementById('f').submit();
</script></body>`;
  // localhost is another site than 127.0.0.1; another port of 127.0.0.1 is the same site
  // but another origin. Both are refused.
  for (const host of ['localhost', '127.0.0.1']) {
    const page = await browser.newPage();
    const admin = [];
    page.on('response', (resp) => {
      if (resp.url().startsWith(server.url + '/v1/admin/')) admin.push(resp);
    });
    let framed = null;
    page.on('response', (resp) => {
      if (resp.url() === server.url + '/') framed = resp;
    });
    await page.goto(await startOtherOrigin(host, attack));
    await waitFor(() => admin.length === 3 && framed, 'the page\'s requests to the license server');
    for (const resp of admin) {
      assert.equal(resp.status(), 403, resp.url());
    }
    // The browser refuses to show the dashboard inside the other page.
    assert.equal((await framed.allHeaders())['x-frame-options'], 'DENY');
    assert.equal((await framed.allHeaders())['content-security-policy'], "frame-ancestors 'none'");
    const dash = page.frames().find((f) => f.name() === 'dash');
    assert.equal(await dash.locator('#reload-btn').count(), 0);
    assert.equal(server.proc.exitCode, null);
    assert.equal((await fetch(server.url + '/v1/health')).status, 200);
    assert.deepEqual((await leasesOf(server, 'cad')).map((l) => l.lease_id), [lease]);
    await page.close();
  }
  assert.ok(!server.log().includes('shutdown requested via API'), server.log());

  const page = await browser.newPage();
  await page.goto(server.url + '/');
  await page.locator('details[data-key="cad-leases"] summary').click();
  await page.locator('.release-btn').click();
  await expectReload(page, () => page.locator('#release-confirm').click());
  assert.deepEqual(await leasesOf(server, 'cad'), []);
  await page.close();
}

// The usage chart: the peak of the hour, the seat limit, the denial mark, and the CSV
// behind the "Download CSV" link.
async function usageChart(browser) {
  const server = await startServer({ 'cad.lic': LICENSES['cad.lic'] }, '');
  const first = await checkout(server, 'cad', 'ann', 'm-1');
  await checkout(server, 'cad', 'ben', 'm-2');
  const denied = await fetch(server.url + '/v1/checkout', {
    method: 'POST',
    body: JSON.stringify({ product: 'cad', user: 'cid', machine_id: 'm-3', pid: '1',
      client_time: '2026-01-01T00:00:00Z' }),
  });
  assert.equal(denied.status, 409);
  await fetch(server.url + '/v1/checkin', {
    method: 'POST', body: JSON.stringify({ lease_id: first.lease_id, pid: '4242' }),
  });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.goto(server.url + '/');
  const chart = page.locator('section.card[data-product="cad"] svg.usage-chart');
  assert.equal(await chart.count(), 1);
  assert.equal(await chart.getAttribute('data-peak'), '2');
  assert.equal(await chart.getAttribute('data-limit'), '2');
  const peaks = await chart.locator('rect.usage-peak').evaluateAll(
    (rects) => rects.map((r) => Number(r.getAttribute('data-peak'))));
  assert.equal(Math.max(...peaks), 2);
  assert.equal(await chart.locator('line.usage-limit').count(), 1);
  assert.ok(await chart.locator('circle.usage-denied').count() >= 1);
  const box = await chart.boundingBox();
  assert.ok(box && box.width > 100 && box.height > 50, JSON.stringify(box));

  const link = page.locator('section.card[data-product="cad"] a.usage-csv');
  assert.equal(await link.textContent(), 'Download CSV');
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const csv = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
  assert.ok(csv[0].startsWith('product,start,end,user,peak_in_use,'), csv[0]);
  const rows = csv.slice(1).filter((r) => r.startsWith('cad,')).map((r) => r.split(','));
  assert.equal(Math.max(...rows.filter((r) => r[3] === '').map((r) => Number(r[4]))), 2);
  assert.equal(rows.filter((r) => r[3] === '').reduce((n, r) => n + Number(r[7]), 0), 1);
  assert.deepEqual(rows.filter((r) => r[3] !== '').map((r) => r[3]), ['ann', 'ben']);
  assert.deepEqual(pageErrors, []);
  await page.close();
}

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'calvorent-chromium-'));
  cleanups.push(() => fs.rmSync(userDataDir, { recursive: true, force: true }));
  const browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  browser.setDefaultTimeout(10000);
  try {
    await withKey(browser);
    console.log('ok - dashboard with an admin key');
    await withoutKey(browser);
    console.log('ok - dashboard without an admin key');
    await crossSite(browser);
    console.log('ok - pages of other origins cannot use the admin endpoints or frame the dashboard');
    await usageChart(browser);
    console.log('ok - usage chart and CSV download');
  } finally {
    await browser.close();
  }
}

main().then(
  () => { for (const c of cleanups.reverse()) c(); },
  (err) => {
    console.error(err);
    for (const c of cleanups.reverse()) c();
    process.exitCode = 1;
  },
);
