// The page's three files, kept in the binary so that it works offline.
#include "dashboard/dashboard.h"

namespace quenlatch::dashboard {
namespace {

// The page shell, served at /ui/. The login form and the main view both start hidden; app.js shows
// main once any of its first requests succeeds, or the login form after a 401. The script looks up
// every id here, so renaming one means changing app.js too. The Since options are ages in seconds,
// which the script turns into a millisecond time cutoff, and the empty Verdict option means no
// filter. The nine col elements carry the classes app.css uses to size the fixed-layout decisions
// table; package and reason share what is left.
constexpr std::string_view kIndex = R"ui(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quenlatch</title>
<link rel="stylesheet" href="/ui/app.css">
<script src="/ui/app.js" defer></script>
</head>
<body>
<header><h1>quenlatch</h1><span id="status" class="status"></span></header>
<form id="login" class="login" hidden>
  <p>This server asks for its bearer token.</p>
  <label>Token <input id="token" type="password" autocomplete="off" required></label>
  <button type="submit">Open</button>
  <p id="login-error" class="error"></p>
</form>
<main id="main" hidden>
  <section>
    <h2>Recent decisions</h2>
    <form id="filters" class="filters">
      <label>Verdict
        <select id="verdict">
          <option value="">any</option>
          <option>BLOCKED</option><option>WARNING</option><option>SAFE</option><option>ALLOWED</option>
        </select>
      </label>
      <label>Package <input id="package" type="search"></label>
      <label>Since
        <select id="since">
          <option value="0">any time</option>
          <option value="3600">last hour</option>
          <option value="86400">last day</option>
          <option value="604800">last week</option>
        </select>
      </label>
      <button type="submit">Filter</button>
      <span id="count"></span>
    </form>
    <table id="decisions">
      <colgroup><col class="c-time"><col class="c-package"><col class="c-version"><col class="c-verdict"><col class="c-score"><col class="c-source"><col class="c-reason"><col class="c-proxy"><col class="c-report"></colgroup>
      <thead><tr><th>Time</th><th>Package</th><th>Version</th><th>Verdict</th><th>Score</th><th>Source</th><th>Reason</th><th>Proxy</th><th>Report</th></tr></thead>
      <tbody></tbody>
    </table>
    <button id="more" type="button" hidden>Older decisions</button>
  </section>
  <section id="report" hidden>
    <h2>Report <span id="report-id"></span></h2>
    <p id="report-summary"></p>
    <ul id="signals"></ul>
    <table id="findings">
      <thead><tr><th>File</th><th>Line</th><th>Rule</th><th>Severity</th><th>Excerpt</th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="findings-note"></p>
  </section>
  <section>
    <h2>Allow-list</h2>
    <ul id="allow"></ul>
  </section>
</main>
</body>
</html>
)ui";

// The token lives only in a closure variable and is sent as a Bearer header with cookies omitted;
// a 401 becomes an error flagged unauthorized, which makes load show the login form. load fetches
// decisions, status and allow-list in parallel, shows each as it arrives, and reports only the
// first rejected part in request order. A fresh list is drawn in two steps, 50 rows and then the
// rest after the next frame; the drawing counter lets a newer list cancel an older one's second
// step, and pending blocks Older until the page is whole.
constexpr std::string_view kScript = R"ui('use strict';
// Everything shown is built as text nodes: package names, reasons, file
// names and excerpts come from packages, that is from anyone.
(function () {
  let token = null; // kept in this page's memory only
  const $ = (id) => document.getElementById(id);

  function cell(row, text) {
    const td = document.createElement('td');
    td.textContent = text === undefined || text === null ? '' : String(text);
    row.appendChild(td);
    return td;
  }

  async function get(path) {
    const headers = {};
    if (token) headers.Authorization = 'Bearer ' + token;
    const res = await fetch(path, { headers, cache: 'no-store', credentials: 'omit' });
    if (res.status === 401) {
      const err = new Error('unauthorized');
      err.unauthorized = true;
      throw err;
    }
    if (!res.ok) throw new Error(path + ': ' + res.status);
    return res.json();
  }

  function askToken(message) {
    $('main').hidden = true;
    $('login').hidden = false;
    $('login-error').textContent = message || '';
    $('token').focus();
  }

  // The list is read a page at a time, newest first; "older" asks for the
  // page after the last one shown, counted from the line that was newest
  // when the first was read.
  let listQuery = '';
  let listAnchor = '';
  let listNext = null;
  let shown = 0;

  function decisionRow(d) {
    const tr = document.createElement('tr');
    tr.className = 'v-' + String(d.verdict).toLowerCase().replace(/[^a-z]/g, '');
    cell(tr, new Date(d.time).toISOString().replace('T', ' ').slice(0, 19));
    cell(tr, d.package);
    cell(tr, d.version);
    cell(tr, d.verdict);
    cell(tr, d.score);
    cell(tr, d.source);
    cell(tr, d.reason);
    cell(tr, d.proxy);
    const td = cell(tr, '');
    if (d.report_id) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'open-report';
      b.textContent = 'open';
      b.dataset.id = d.report_id;
      td.appendChild(b);
    }
    return tr;
  }

  // A page's rows go in as fragments: a screenful at once, so that the
  // frame that first shows the list lays out no more than can be seen, and
  // the rest of the page in the task after that frame. A newer list drops
  // what is left of an older one.
  const kFirstRows = 50;
  let drawing = 0;
  let pending = false; // rows of the page still to come in

  function rowsOf(list, from, to) {
    const rows = document.createDocumentFragment();
    for (let i = from; i < to; i++) rows.appendChild(decisionRow(list[i]));
    return rows;
  }

  function showDecisions(data, append) {
    const body = $('decisions').tBodies[0];
    const list = data.decisions;
    const mine = ++drawing;
    const first = append ? list.length : Math.min(list.length, kFirstRows);
    if (append) {
      body.appendChild(rowsOf(list, 0, first));
      shown += list.length;
    } else {
      body.replaceChildren(rowsOf(list, 0, first));
      shown = list.length;
      listAnchor = data.anchor || '';
    }
    listNext = data.next === null || data.next === undefined ? null : data.next;
    $('count').textContent = listQuery
      ? shown + (listNext === null ? '' : '+') + ' matching of ' + data.total + ' decisions'
      : (listNext === null ? '' : 'newest ' + shown + ' of ') + data.total + ' decisions';
    // Older pages are offered once this one is whole.
    $('more').hidden = true;
    const finish = () => {
      if (mine !== drawing) return;
      if (first < list.length) body.appendChild(rowsOf(list, first, list.length));
      pending = false;
      $('more').hidden = listNext === null;
    };
    if (first === list.length) return finish();
    pending = true;
    afterFrame(finish);
  }

  // Runs fn in a task after the next frame has been produced.
  function afterFrame(fn) {
    requestAnimationFrame(() => setTimeout(fn, 0));
  }

  function decisionsPath(more) {
    const q = new URLSearchParams(listQuery);
    if (more) {
      q.set('anchor', listAnchor);
      q.set('from', String(listNext));
    }
    const s = q.toString();
    return '/ui/api/decisions' + (s ? '?' + s : '');
  }

  async function openReport(id) {
    const data = await get('/ui/api/report/' + encodeURIComponent(id));
    $('report').hidden = false;
    $('report-id').textContent = id;
    const r = data.report || {};
    $('report-summary').textContent = (r.status || '') + ' risk ' + (r.risk || 0) + (r.summary ? ': ' + r.summary : '');
    // What the report weighed: for a refusal on the registry's metadata,
    // which has no file to point at, all there is.
    const signals = document.createDocumentFragment();
    for (const s of r.signals || []) {
      const li = document.createElement('li');
      li.textContent = s.rule + ' (' + s.severity + '): ' + s.message;
      signals.appendChild(li);
    }
    $('signals').replaceChildren(signals);
    const body = $('findings').tBodies[0];
    const rows = document.createDocumentFragment();
    for (const f of data.findings || []) {
      const tr = document.createElement('tr');
      cell(tr, f.file);
      cell(tr, f.line);
      cell(tr, f.rule);
      cell(tr, f.severity);
      const ex = cell(tr, f.excerpt);
      ex.className = 'excerpt';
      rows.appendChild(tr);
    }
    body.replaceChildren(rows);
    $('findings-note').textContent = (data.findings || []).length ? '' : 'No places were located for this report.';
    $('report').scrollIntoView();
  }

  async function loadDecisions() {
    const q = new URLSearchParams();
    if ($('verdict').value) q.set('verdict', $('verdict').value);
    if ($('package').value) q.set('package', $('package').value);
    const since = Number($('since').value);
    if (since > 0) q.set('since', String(Date.now() - since * 1000));
    listQuery = q.toString();
    showDecisions(await get(decisionsPath(false)), false);
  }

  async function loadOlder() {
    if (listNext === null || pending) return;
    $('more').disabled = true;
    try {
      showDecisions(await get(decisionsPath(true)), true);
    } finally {
      $('more').disabled = false;
    }
  }

  function showStatus(s) {
    let text = 'store ' + s.store + ' (' + s.store_state + ')';
    if (s.feed_age_seconds === null) {
      text += ', no known-malware list';
    } else {
      text += ', known-malware list ' + Math.round(s.feed_age_seconds / 3600) + ' h old';
    }
    $('status').textContent = text;
  }

  function showAllow(a) {
    const list = $('allow');
    const items = document.createDocumentFragment();
    for (const [from, entries] of [['local', a.local], ['shared', a.shared]]) {
      for (const e of entries) {
        const li = document.createElement('li');
        li.textContent = e + ' (' + from + ')';
        items.appendChild(li);
      }
    }
    if (!items.childNodes.length) {
      const li = document.createElement('li');
      li.textContent = 'empty';
      items.appendChild(li);
    }
    list.replaceChildren(items);
  }

  async function load() {
    // Each part is shown as it comes, the list before the rest: none waits
    // for another.
    const reveal = () => {
      $('login').hidden = true;
      $('main').hidden = false;
    };
    const parts = await Promise.allSettled([
      get(decisionsPath(false)).then((d) => {
        reveal();
        // Marks the frame that first shows the list.
        afterFrame(() => {
          document.body.dataset.painted = String(Math.round(performance.now()));
        });
        showDecisions(d, false);
      }),
      get('/ui/api/status').then((s) => {
        reveal();
        showStatus(s);
      }),
      get('/ui/api/allow').then((a) => {
        reveal();
        showAllow(a);
      }),
    ]);
    const failed = parts.find((p) => p.status === 'rejected');
    if (!failed) return;
    const e = failed.reason;
    if (e && e.unauthorized) return askToken(token ? 'That token was refused.' : '');
    $('status').textContent = String(e && e.message);
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('login').addEventListener('submit', (ev) => {
      ev.preventDefault();
      token = $('token').value;
      $('token').value = '';
      load();
    });
    $('filters').addEventListener('submit', (ev) => {
      ev.preventDefault();
      loadDecisions().catch((e) => { $('count').textContent = String(e.message); });
    });
    $('more').addEventListener('click', () => {
      loadOlder().catch((e) => { $('count').textContent = String(e.message); });
    });
    // One listener for every row's button rather than one a row.
    $('decisions').tBodies[0].addEventListener('click', (ev) => {
      const b = ev.target.closest('button.open-report');
      if (b) openReport(b.dataset.id).catch((e) => { $('report-summary').textContent = String(e.message); });
    });
    load();
  });
})();
)ui";

// The page's styles. The decisions table uses fixed layout, so the widths on the col classes hold
// whatever the cells contain, and the package and reason columns split the rest. overflow-wrap:
// anywhere lets long names and reasons break instead of widening the table. The script gives each
// row a v-<verdict> class made of its verdict's lower-case letters, and the colour rules select
// the fourth cell, the Verdict column, so moving that column means changing these selectors.
// Excerpts keep their whitespace in a monospace font.
constexpr std::string_view kStyle = R"ui(body { font-family: system-ui, sans-serif; margin: 0; color: #1b1f24; background: #f6f7f9; }
header { display: flex; align-items: baseline; gap: 1em; padding: .6em 1em; background: #1b1f24; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; }
.status { font-size: .9em; opacity: .85; }
main, .login { padding: 1em; }
section { background: #fff; border: 1px solid #d8dde3; border-radius: 4px; padding: .5em 1em 1em; margin-bottom: 1em; }
h2 { font-size: 1.05em; }
.filters { display: flex; flex-wrap: wrap; gap: 1em; align-items: center; margin-bottom: .6em; }
table { border-collapse: collapse; width: 100%; font-size: .88em; }
#decisions { table-layout: fixed; }
.c-time { width: 11em; } .c-version { width: 6em; } .c-verdict { width: 6em; } .c-score { width: 3.5em; }
.c-source { width: 4.5em; } .c-proxy { width: 10em; } .c-report { width: 4em; }
#more { margin-top: .6em; }
th, td { text-align: left; padding: .25em .5em; border-bottom: 1px solid #eceff2; vertical-align: top; }
td { overflow-wrap: anywhere; }
tr.v-blocked td:nth-child(4) { color: #b00020; font-weight: bold; }
tr.v-warning td:nth-child(4) { color: #a05a00; }
tr.v-allowed td:nth-child(4) { color: #005fb0; }
.excerpt { font-family: ui-monospace, monospace; white-space: pre-wrap; }
.error { color: #b00020; }
)ui";

}  // namespace

// Returns the dashboard's files, each as a path, a content type and its text. The vector is built
// on the first call and kept until the process ends, so the returned reference stays valid for
// callers. Every content type names UTF-8, which matches the page's meta charset.
const std::vector<Asset>& Assets() {
  // The paths must match what the page asks for: index.html links /ui/app.css and /ui/app.js, and
  // the page itself is served at /ui/, which also prefixes the /ui/api/ requests the script makes.
  // C++ initialises a function-local static exactly once, even when the first calls race.
  static const std::vector<Asset> assets = {
      {"/ui/", "text/html; charset=utf-8", kIndex},
      {"/ui/app.js", "text/javascript; charset=utf-8", kScript},
      {"/ui/app.css", "text/css; charset=utf-8", kStyle},
  };
  return assets;
}

}  // namespace quenlatch::dashboard
