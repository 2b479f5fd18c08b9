// Drives the status page in the system's headless Chromium.
//
//   node page.test.mjs <base-url>
//
// The page is served by the real status server, started by the gtest that
// runs this script (tests/health/page_browser_test.cpp). The two talk over
// this process's standard streams: a line "@@ <command>" on stdout asks the
// parent to act on the server ("stop", "start"), and the parent answers with
// one line on stdin. Everything else goes to stderr. The exit status is the
// verdict: 0 when every check passed.
//
// The browser is the system's Chromium (/usr/bin/chromium, or the path in
// SEGMILL_CHROMIUM); nothing is downloaded. Set SEGMILL_PAGE_SCREENSHOT to a
// .png path to also save screenshots (laptop and phone width) of the page
// with the parent's realistic data, as in docs/status-page.png.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const BASE = process.argv[2];
if (!BASE) {
  console.error('usage: node page.test.mjs <base-url>');
  process.exit(2);
}
const STATUS_URL = new URL('/status', BASE).href;

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
// Fixed so that local times have one expected spelling.
const LOCALE = 'en-US';
const TIMEZONE = 'Europe/Berlin';
// Polls come every 3 s; two intervals plus slack covers a late one.
const POLL_WAIT_MS = 10_000;

const log = (...args) => console.error(...args);

// --- talking to the parent --------------------------------------------------

const replies = createInterface({ input: process.stdin });
const pending = [];
replies.on('line', (line) => pending.shift()?.(line));

function askParent(command) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer to "${command}"`)), 30_000);
    pending.push((line) => {
      clearTimeout(timer);
      line === 'ok' ? resolve() : reject(new Error(`"${command}" failed: ${line}`));
    });
    process.stdout.write(`@@ ${command}\n`);
  });
}

// --- helpers ---------------------------------------------------------------

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    log(`ok - ${name}`);
  } catch (err) {
    failures++;
    log(`not ok - ${name}\n${String(err?.stack ?? err).replace(/^/gm, '    ')}`);
  }
}

async function waitFor(what, fn, timeoutMs = POLL_WAIT_MS) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const text = (page, selector) => page.locator(selector).first().textContent();

// Everything a person reads on the page, card by card, row by row.
function readPage(page) {
  return page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    const errors = (id) =>
      [...document.querySelectorAll(`#${id} li`)].map((li) => ({
        time: li.querySelector('.time').textContent,
        message: li.querySelector('.msg').textContent,
      }));
    const shownText = (id) => (document.getElementById(id).hidden ? null : t(id));
    return {
      title: document.title,
      runKind: shownText('run-kind'),
      runKindClass: document.getElementById('run-kind').className,
      runEvent: shownText('run-event'),
      badge: document.getElementById('badge-text').innerText,
      badgeClass: document.getElementById('badge').className,
      uptime: t('uptime'),
      updated: t('updated'),
      banner: !document.getElementById('banner').hidden,
      rows: [...document.querySelectorAll('#variants tr')].map((tr) => ({
        cells: [...tr.cells].map((td) => td.textContent),
        dot: tr.cells[1].querySelector('.dot').className,
        failures: tr.classList.contains('has-failures'),
        opacity: getComputedStyle(tr).opacity,
      })),
      noVariants: !document.getElementById('no-variants').hidden,
      tableShown: !document.getElementById('variants-table').hidden,
      downloadErrors: errors('download-errors'),
      gaps: errors('gap-list'),
      gapCellsMarked: [...document.querySelectorAll('#variants td.has-gaps')].map((td) => td.textContent),
      nas: t('nas-text'),
      nasDot: document.getElementById('nas-dot').className,
      figures: {
        added: t('t-added'), completed: t('t-completed'), failed: t('t-failed'),
        pending: t('t-pending'), queue: t('t-queue'), cleanup: t('t-cleanup'),
      },
      figureLabels: [...document.querySelectorAll('.figure .label')].map((e) => e.innerText),
      failedColour: getComputedStyle(document.getElementById('t-failed')).color,
      transferred: t('t-bytes'),
      transferErrors: errors('transfer-errors'),
      state: t('p-state'),
      stateClass: document.getElementById('p-state').className,
      event: t('p-event'),
      segments: t('p-segments'),
      started: t('p-started'),
      finished: t('p-finished'),
      processingErrors: errors('processing-errors'),
      markupInErrors: document.querySelectorAll('.errors li *:not(span)').length,
    };
  });
}

const localTime = (page, iso) => page.evaluate((s) => new Date(s).toLocaleTimeString(), iso);

// --- the checks ------------------------------------------------------------

let realSnapshot = null;

// The parent's registry holds a realistic recording: six variants, transfer
// figures and processing under way. The page must show exactly what /status
// says, in the order it says it.
async function realServer(context) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(BASE);
  await waitFor('first render', async () => (await text(page, '#badge-text')) !== 'unknown');
  const snap = await (await fetch(STATUS_URL)).json();
  const seen = await readPage(page);

  await check('title and header name the run and its event', async () => {
    assert.equal(await page.title(), 'spring-final-2025 \u2013 recording \u2013 segmill status');
    assert.equal(await text(page, 'h1'), 'segmill');
    assert.equal(seen.runKind, 'recording');
    assert.match(seen.runKindClass, /\bgreen\b/);
    assert.equal(seen.runEvent, 'spring-final-2025');
    assert.deepEqual(snap.run, { kind: 'recording', event: 'spring-final-2025' });
    assert.equal(await page.locator('#run-event').isVisible(), true);
    assert.equal(await page.locator('#run-kind').isVisible(), true);
    assert.equal(seen.badge, 'DEGRADED');
    assert.match(seen.badgeClass, /\bbad\b/);
    assert.match(seen.uptime, /^uptime: (\d+h \d+m |\d+m )?\d+s$/);
    assert.match(seen.updated, /^last updated: \d{1,2}:\d{2}:\d{2} [AP]M$/);
    assert.equal(seen.banner, false);
  });

  await check('variants table follows /status', async () => {
    assert.deepEqual(
      await page.locator('#variants-table th').allTextContents(),
      ['Resolution', 'Active', 'OK', 'Failed', 'Last activity', 'Gaps'],
    );
    assert.equal(seen.tableShown, true);
    assert.equal(seen.noVariants, false);
    assert.equal(seen.rows.length, snap.download.variants.length);
    for (const [i, v] of snap.download.variants.entries()) {
      const row = seen.rows[i];
      assert.deepEqual(row.cells, [
        v.resolution, v.active ? 'active' : 'stopped', String(v.segments_ok),
        String(v.segments_failed), await localTime(page, v.last_activity), String(v.gaps),
      ]);
      assert.match(row.dot, v.active ? /\bgreen\b/ : /\bred\b/);
      assert.equal(row.failures, v.segments_failed > 0, `${v.resolution} failure shading`);
      assert.equal(row.opacity, v.active ? '1' : '0.5', `${v.resolution} opacity`);
    }
    assert.deepEqual(seen.rows.map((r) => r.cells[0]),
      ['1080p', '240p', '360p', '480p', '540p', '720p']);
    // Age and outage budget of the live variants, below the table; the age
    // runs on between the page's poll and this fetch.
    const budgets = await page.locator('#budget-list li').allTextContents();
    const live = snap.download.variants.filter((v) => typeof v.outage_budget_seconds === 'number');
    assert.deepEqual(budgets.map((b) => b.split(':')[0]), live.map((v) => v.resolution));
    for (const [i, v] of live.entries()) {
      const m = /^\S+: newest segment (\d+) s old, outage budget (\d+) s$/.exec(budgets[i]);
      assert.ok(m, budgets[i]);
      assert.ok(Math.abs(Number(m[1]) - v.newest_segment_age_seconds) <= 3, budgets[i]);
      assert.ok(Math.abs(Number(m[2]) - v.outage_budget_seconds) <= 3, budgets[i]);
    }
    assert.deepEqual(await page.locator('#budget-list li.low-budget').allTextContents(),
      [budgets[live.findIndex((v) => v.resolution === '720p')]]);
  });

  await check('missed segments: counts in the table, ranges newest first', async () => {
    assert.deepEqual(seen.gapCellsMarked, ['1', '2']);  // 480p, 720p
    const want = [];
    for (const v of snap.download.variants) {
      for (const g of [...(v.recent_gaps ?? [])].reverse()) want.push({ v, g });
    }
    want.sort((a, b) => Date.parse(b.g.time) - Date.parse(a.g.time));
    assert.deepEqual(seen.gaps.map((x) => x.time),
      await Promise.all(want.map(({ g }) => localTime(page, g.time))));
    assert.deepEqual(new Set(seen.gaps.map((x) => x.message)), new Set([
      '480p: 6 segments missed (1041\u20131046)',
      '720p: 1 segment missed (1187)',
      '720p: 3 segments missed (1300\u20131302)',
    ]));
    const colour = await page.locator('#gap-list li').first()
      .evaluate((e) => getComputedStyle(e).borderLeftColor);
    assert.equal(colour, 'rgb(210, 153, 34)');
  });

  await check('markup in messages is shown as text', async () => {
    const newest = seen.downloadErrors[0];
    assert.equal(newest.message, '720p: origin answered <b>503 Service Unavailable</b> & closed');
    assert.equal(seen.markupInErrors, 0);
    assert.equal(await page.locator('#download-errors b').count(), 0);
  });

  await check('error lists newest first, with local times', async () => {
    const want = async (list) => Promise.all([...(list ?? [])].reverse().map(async (e) => ({
      time: await localTime(page, e.time), message: e.message,
    })));
    assert.deepEqual(seen.downloadErrors, await want(snap.download.recent_errors));
    assert.deepEqual(seen.transferErrors, await want(snap.transfer.recent_errors));
    assert.deepEqual(seen.processingErrors, []);
    assert.equal(seen.transferErrors.length, 2);
  });

  await check('transfer card', async () => {
    assert.equal(seen.nas, 'connected');
    assert.match(seen.nasDot, /\bgreen\b/);
    assert.deepEqual(seen.figures, {
      added: '1520', completed: '1490', failed: '3', pending: '27', queue: '27', cleanup: '12',
    });
    assert.deepEqual(seen.figureLabels,
      ['ADDED', 'COMPLETED', 'FAILED', 'PENDING', 'QUEUE SIZE', 'CLEANUP PENDING']);
    assert.equal(seen.failedColour, 'rgb(248, 81, 73)');
    assert.equal(seen.transferred, '3.5 GB');
  });

  await check('history charts draw the /status history, gaps and restarts where it says', async () => {
    const h = snap.history;
    assert.equal(h.bucket_seconds, 60);
    assert.equal(h.minutes, 90);
    const drawn = await page.evaluate(() => [...document.querySelectorAll('#history .chart')].map((f) => {
      const line = f.querySelector('polyline');
      const d = line.dataset;
      // Each point read back through the scale the chart says it used.
      const points = line.getAttribute('points').split(' ').filter(Boolean).map((p) => {
        const [x, y] = p.split(',').map(Number);
        return [Math.round((x - Number(d.left)) / Number(d.step)), (Number(d.base) - y) / Number(d.scale)];
      });
      const minutes = (cls) => [...f.querySelectorAll(`.${cls}`)].map((m) => Number(m.dataset.minute));
      return {
        series: f.dataset.series, points, gaps: minutes('gap-mark'), restarts: minutes('restart-mark'),
        failures: minutes('failure-mark'),
      };
    }));
    const near = (got, want, what) => {
      assert.equal(got.length, want.length, what);
      const peak = Math.max(1, ...want.map(([, v]) => v));
      got.forEach(([i, v], k) => {
        assert.equal(i, want[k][0], `${what}: minute of point ${k}`);
        assert.ok(Math.abs(v - want[k][1]) <= peak * 1e-9, `${what}: minute ${i} drawn ${v}, /status ${want[k][1]}`);
      });
    };
    const where = (values) => values.flatMap((v, i) => (v > 0 ? [i] : []));
    assert.deepEqual(drawn.map((c) => c.series),
      [...h.variants.map((v) => `segments:${v.resolution}`), 'backlog', 'rate']);
    for (const v of h.variants) {
      const c = drawn.find((d) => d.series === `segments:${v.resolution}`);
      near(c.points, v.segments.map((n, i) => [i, n]), v.resolution);
      assert.deepEqual(c.gaps, where(v.gaps.map((g, i) => g + v.marked_gaps[i])), `${v.resolution} gaps`);
      assert.deepEqual(c.restarts, where(v.restarts), `${v.resolution} restarts`);
    }
    // What the parent recorded: 720p missed segments in minute 41, 480p in
    // 42, 360p's source marked a gap in 58, and 1080p restarted in 66.
    const byRes = Object.fromEntries(drawn.map((c) => [c.series, c]));
    assert.deepEqual(byRes['segments:720p'].gaps, [41]);
    assert.deepEqual(byRes['segments:480p'].gaps, [42]);
    assert.deepEqual(byRes['segments:360p'].gaps, [58]);
    assert.deepEqual(byRes['segments:1080p'].restarts, [66]);
    // Minutes without a backlog sample are not drawn as zero.
    near(byRes.backlog.points, h.transfer.backlog.flatMap((b, i) => (b < 0 ? [] : [[i, b]])), 'backlog');
    near(byRes.rate.points, h.transfer.bytes.map((b, i) => [i, b]), 'transfer rate');
    assert.deepEqual(byRes.rate.failures, where(h.transfer.failures));
    assert.deepEqual(byRes.rate.failures, [89]);
    assert.ok(h.transfer.bytes.slice(50, 65).every((b) => b === 0), 'the outage moved nothing');
    const widths = await page.evaluate(() => [...document.querySelectorAll('#history svg')]
      .map((e) => e.getBoundingClientRect().width));
    assert.ok(widths.every((w) => w >= 280), `charts too narrow: ${widths}`);
  });

  await check('processing card', async () => {
    assert.equal(seen.state, 'running');
    assert.match(seen.stateClass, /\bblue\b/);
    assert.equal(seen.event, 'spring-final-2025');
    assert.equal(seen.segments, '1432');
    assert.equal(seen.started, await localTime(page, snap.processing.started_at));
    assert.equal(seen.finished, '-');
  });

  await check('polls come back and bypass the cache', async () => {
    const req = await page.waitForRequest(STATUS_URL, { timeout: POLL_WAIT_MS });
    // As sent on the wire, including what the network stack added.
    const headers = await req.allHeaders();
    assert.match(`${headers['cache-control']} ${headers.pragma}`, /no-cache/, JSON.stringify(headers));
  });

  realSnapshot = snap;
  await check('phone layout stacks the cards without sideways scrolling', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    const layout = await page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      lefts: [...document.querySelectorAll('.card')].map((c) => c.getBoundingClientRect().left),
    }));
    assert.ok(layout.overflow <= 0, `page is ${layout.overflow}px too wide`);
    assert.equal(new Set(layout.lefts).size, 1, 'cards in one column');
    await page.setViewportSize({ width: 1280, height: 900 });
    const wide = await page.evaluate(() =>
      [...document.querySelectorAll('.card:not(.wide)')].map((c) => c.getBoundingClientRect().top));
    assert.equal(new Set(wide).size, 1, 'cards side by side on a laptop');
    // The history spans the row below them.
    const rows = await page.evaluate(() => {
      const box = (q) => document.querySelector(q).getBoundingClientRect();
      return { history: box('#history'), download: box('#download'), processing: box('#processing') };
    });
    assert.ok(rows.history.top > rows.download.bottom, 'history below the cards');
    assert.equal(rows.history.left, rows.download.left);
    assert.equal(rows.history.right, rows.processing.right);
    const table = await page.evaluate(() => {
      const wrap = document.querySelector('#download .table-wrap');
      return wrap.scrollWidth - wrap.clientWidth;
    });
    assert.ok(table <= 0, `the variants table needs ${table}px more on a laptop`);
  });

  await check('banner while the server is down, figures kept; gone when it is back', async () => {
    const before = await readPage(page);
    await askParent('stop');
    await waitFor('the banner', async () => (await readPage(page)).banner);
    assert.equal(await text(page, '#banner'), 'Lost connection to status endpoint - retrying...');
    const during = await readPage(page);
    assert.deepEqual({ ...during, banner: true }, { ...before, banner: true });
    const bannerStyle = await page.locator('#banner').evaluate((e) => {
      const s = getComputedStyle(e);
      return { color: s.color, weight: s.fontWeight };
    });
    assert.deepEqual(bannerStyle, { color: 'rgb(255, 255, 255)', weight: '700' });
    await askParent('start');
    await waitFor('the banner to go', async () => !(await readPage(page)).banner);
  });
  await page.close();
}

// Crafted answers, served in place of /status, cover the formatting rules and
// the keys a real snapshot always has.
async function craftedAnswers(context) {
  let answer = { status: 200, body: '{}' };
  let held = null;
  await context.route('**/status', async (route) => {
    if (held) await held;
    await route.fulfill({ status: answer.status, contentType: 'application/json', body: answer.body });
  });
  const page = await context.newPage();
  const show = async (json) => {
    answer = { status: 200, body: JSON.stringify(json) };
    await page.goto(BASE);
    await waitFor('a render', async () => (await text(page, '#updated')) !== 'last updated: -');
    return readPage(page);
  };

  await check('before the first answer', async () => {
    let release;
    held = new Promise((r) => { release = r; });
    await page.goto(BASE);
    const s = await readPage(page);
    release();
    held = null;
    assert.equal(s.badge, 'UNKNOWN');
    assert.doesNotMatch(s.badgeClass, /\b(healthy|bad)\b/);
    assert.equal(s.runKind, null);
    assert.equal(s.runEvent, null);
    assert.equal(s.title, 'segmill status');
    assert.equal(s.uptime, 'uptime: -');
    assert.equal(s.updated, 'last updated: -');
    assert.equal(s.nas, 'unknown');
    assert.match(s.nasDot, /\bred\b/);
    assert.deepEqual(Object.values(s.figures), ['-', '-', '-', '-', '-', '-']);
    assert.equal(s.state, 'idle');
    assert.equal(s.noVariants, true);
    assert.equal(await text(page, '#no-variants'), 'No variants reporting yet.');
  });

  const cases = [
    { name: '59 s, 1023 B, healthy', uptime: 59.9, bytes: 1023,
      want: { uptime: 'uptime: 59s', transferred: '1023 B', badge: 'HEALTHY', badgeClass: /\bhealthy\b/ } },
    { name: '61 s, 1536 B', uptime: 61, bytes: 1536,
      want: { uptime: 'uptime: 1m 1s', transferred: '1.5 KB' } },
    { name: '3600 s, 1 MiB', uptime: 3600, bytes: 1048576,
      want: { uptime: 'uptime: 1h 0m 0s', transferred: '1.0 MB' } },
    { name: 'zero and negative sizes', uptime: 0, bytes: -5,
      want: { uptime: 'uptime: 0s', transferred: '0 B' } },
    { name: 'big sizes stop at TB', uptime: 90061, bytes: 5 * 1024 ** 5,
      want: { uptime: 'uptime: 25h 1m 1s', transferred: '5120.0 TB' } },
    { name: 'any other status is bad', uptime: 1, bytes: 0, status: 'starting',
      want: { badge: 'STARTING', badgeClass: /\bbad\b/ } },
  ];
  for (const c of cases) {
    await check(`formats: ${c.name}`, async () => {
      const s = await show({
        status: c.status ?? 'healthy', uptime_seconds: c.uptime,
        transfer: { bytes_transferred: c.bytes, nas_connected: true },
      });
      for (const [key, value] of Object.entries(c.want)) {
        if (value instanceof RegExp) assert.match(s[key], value, key);
        else assert.equal(s[key], value, key);
      }
    });
  }

  await check('times: zero, junk and pre-1971 show "-", real ones the local time', async () => {
    const variant = (resolution, last_activity) => ({
      resolution, bandwidth: 0, active: true, segments_ok: 0, segments_failed: 0, last_activity,
    });
    const s = await show({
      status: 'healthy', uptime_seconds: 5,
      download: {
        variants: [
          variant('zero', '0001-01-01T00:00:00Z'),
          variant('junk', 'yesterday'),
          variant('loose', '2025-03-03'),
          variant('old', '1970-12-31T12:00:00Z'),
          variant('real', '2025-03-03T21:05:07.123456789+01:00'),
          variant('missing', undefined),
        ],
        recent_errors: null,
      },
      processing: { state: 'completed', segments_found: 0, finished_at: '2025-03-03T20:05:07Z' },
    });
    assert.deepEqual(s.rows.map((r) => r.cells[4]), ['-', '-', '-', '-', '9:05:07 PM', '-']);
    assert.equal(s.started, '-', 'missing started_at');
    assert.equal(s.finished, '9:05:07 PM');
    assert.equal(s.segments, '0');
    assert.match(s.stateClass, /\bgreen\b/);
  });

  await check('gaps from every variant, newest first; none without gaps', async () => {
    const variant = (resolution, recent_gaps) => ({
      resolution, active: true, segments_ok: 1, segments_failed: 0,
      last_activity: '2025-03-03T20:00:00Z', gaps: (recent_gaps ?? []).length, recent_gaps,
    });
    const s = await show({
      status: 'healthy',
      download: { variants: [
        variant('1080p', [
          { time: '2025-03-03T20:00:01Z', first_missing: 10, last_missing: 12 },
          { time: '2025-03-03T20:00:05Z', first_missing: 40, last_missing: 40 },
        ]),
        variant('360p', [{ time: '2025-03-03T20:00:03Z', first_missing: 7, last_missing: 9 }]),
        variant('720p', null),
      ] },
    });
    assert.deepEqual(s.gaps, [
      { time: '9:00:05 PM', message: '1080p: 1 segment missed (40)' },
      { time: '9:00:03 PM', message: '360p: 3 segments missed (7\u20139)' },
      { time: '9:00:01 PM', message: '1080p: 3 segments missed (10\u201312)' },
    ]);
    assert.deepEqual(s.rows.map((r) => r.cells[5]), ['2', '1', '0']);
    assert.deepEqual(s.gapCellsMarked, ['2', '1']);
    const none = await show({ status: 'healthy', download: { variants: [variant('720p', null)] } });
    assert.deepEqual(none.gaps, []);
    assert.equal(await page.locator('#gap-list').isVisible(), false);
  });

  await check('missing keys and other state values', async () => {
    const s = await show({ status: 'healthy', download: {}, transfer: {}, processing: { state: 'paused' } });
    assert.equal(s.noVariants, true);
    assert.equal(s.tableShown, false);
    assert.deepEqual(Object.values(s.figures), ['-', '-', '-', '-', '-', '-']);
    assert.equal(s.transferred, '0 B');
    assert.equal(s.nas, 'disconnected');
    assert.equal(s.state, 'paused');
    assert.equal(s.stateClass, 'pill');
    assert.equal(s.event, '-');
    assert.equal(s.segments, '-');
    assert.equal(s.uptime, 'uptime: 0s');
    assert.equal(s.runKind, null, 'no run reported');
    assert.equal(s.runEvent, null);
    assert.equal(s.title, 'segmill status');
    const empty = await show({ processing: { state: '' } });
    assert.equal(empty.state, 'idle');
    assert.match(empty.stateClass, /\bgrey\b/);
  });

  await check('each kind of run in the header; its event as text', async () => {
    const kinds = [['recording', /\bgreen\b/], ['transfer', /\bblue\b/], ['processing', /\bblue\b/],
      ['rehearsal', /\bgrey\b/]];
    for (const [kind, colour] of kinds) {
      const s = await show({ status: 'healthy', run: { kind, event: '<b>cup</b> & final' } });
      assert.equal(s.runKind, kind);
      assert.match(s.runKindClass, colour, kind);
      assert.equal(s.runEvent, '<b>cup</b> & final');
      assert.equal(s.title, `<b>cup</b> & final \u2013 ${kind} \u2013 segmill status`);
      assert.equal(await page.locator('header b').count(), 0);
    }
    // A processing run whose operator has not chosen yet: the kind alone.
    const choosing = await show({ status: 'healthy', run: { kind: 'processing', event: '' } });
    assert.equal(choosing.runKind, 'processing');
    assert.equal(choosing.runEvent, null);
    assert.equal(choosing.title, 'processing \u2013 segmill status');
  });

  await check('a failed poll shows the banner and keeps the figures', async () => {
    const json = {
      status: 'degraded', uptime_seconds: 10,
      transfer: { added: 7, bytes_transferred: 2048, nas_connected: false,
        recent_errors: [{ time: '2025-03-03T20:00:00Z', message: 'a & <i>b</i>' }] },
      processing: { state: 'failed', event_name: '<script>x</script>', segments_found: 3 },
    };
    const good = await show(json);
    assert.equal(good.transferErrors[0].message, 'a & <i>b</i>');
    assert.equal(good.event, '<script>x</script>');
    assert.match(good.stateClass, /\bred\b/);
    for (const bad of [{ status: 500, body: 'oops' }, { status: 200, body: 'not json' }]) {
      const before = await readPage(page);
      answer = bad;
      await waitFor(`the banner after HTTP ${bad.status}`, async () => (await readPage(page)).banner);
      assert.deepEqual({ ...(await readPage(page)), banner: false }, before);
      answer = { status: 200, body: JSON.stringify(json) };
      await waitFor('recovery', async () => !(await readPage(page)).banner);
    }
  });

  const shot = process.env.SEGMILL_PAGE_SCREENSHOT;
  if (shot && realSnapshot) {
    // The parent filled its registry in an instant; spread the times out the
    // way an hour of recording would, for a picture worth looking at.
    const s = structuredClone(realSnapshot);
    const at = (secondsAgo) => new Date(Date.now() - secondsAgo * 1000).toISOString();
    s.uptime_seconds = 4325.8;
    s.download.variants.forEach((v, i) => { v.last_activity = at(v.active ? 1 + i : 1250); });
    (s.download.recent_errors ?? []).forEach((e, i, all) => { e.time = at(60 * (all.length - i) + 7); });
    (s.transfer.recent_errors ?? []).forEach((e, i, all) => { e.time = at(45 * (all.length - i) + 3); });
    s.processing.started_at = at(95);
    s.history.start = at(s.history.minutes * 60 - 30);
    await page.setViewportSize({ width: 1280, height: 640 });
    await show(s);
    await page.screenshot({ path: shot, fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: shot.replace(/\.png$/, '-phone.png'), fullPage: true });
    log(`screenshots saved to ${shot} and its -phone variant`);
  }

  await page.close();
  await context.unroute('**/status');
}

// --- main ------------------------------------------------------------------

const profile = mkdtempSync(join(tmpdir(), 'segmill-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.SEGMILL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    locale: LOCALE,
    timezoneId: TIMEZONE,
    viewport: { width: 1280, height: 900 },
    timeout: 60_000,
  });
  await realServer(context);
  await craftedAnswers(context);
} catch (err) {
  failures++;
  log(`not ok - browser run\n${String(err?.stack ?? err).replace(/^/gm, '    ')}`);
} finally {
  await context?.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
  replies.close();
}
log(failures === 0 ? 'page checks passed' : `${failures} page check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
