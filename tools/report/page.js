// The report's views: scene, timeline, summary, table. Everything is built
// once from the embedded data; the filter and the highlight only switch
// classes and move rows.
(function () {
  'use strict';
  const SVG = 'http://www.w3.org/2000/svg';
  const TABLE_ROWS = 100;
  const $ = (id) => document.getElementById(id);
  const data = JSON.parse($('data').textContent);
  const run = JSON.parse($('run').textContent);

  function svg(name, attrs, parent) {
    const e = document.createElementNS(SVG, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function html(name, text, parent) {
    const e = document.createElement(name);
    if (text !== undefined) e.textContent = text;
    if (parent) parent.appendChild(e);
    return e;
  }
  const fmt = (v, digits) => Number(v).toLocaleString('en-US', { minimumFractionDigits: digits || 0, maximumFractionDigits: digits || 0 });

  // Tracks: points decoded from their (frame, x, y) differences.
  const tracks = data.tracks.map(function (t, i) {
    const p = t[8], n = p.length / 3;
    const f = new Int32Array(n), x = new Int32Array(n), y = new Int32Array(n);
    let a = 0, b = 0, c = 0;
    for (let k = 0; k < n; ++k) {
      a += p[3 * k]; b += p[3 * k + 1]; c += p[3 * k + 2];
      f[k] = a; x[k] = b; y[k] = c;
    }
    return { i: i, id: t[0], colour: t[1], first: t[2], last: t[3], frames: t[4], distance: t[5], speed: t[6],
      ended: t[7] === 1, f: f, x: x, y: y, visible: true, path: null, row: null, links: [] };
  });
  const byId = new Map(tracks.map((t) => [t.id, t]));

  // Links between rows: a merge from each merged track into the result, a
  // split from the track into each new piece. The heir keeps its row.
  const links = [];
  function link(kind, frame, from, to) {
    const a = byId.get(from), b = byId.get(to);
    if (!a || !b || a === b) return;
    const l = { kind: kind, frame: frame, from: a, to: b, el: null };
    links.push(l);
    a.links.push(l);
    b.links.push(l);
  }
  for (const m of data.merges) for (const from of m[2]) link('merge', m[0], from, m[1]);
  for (const s of data.splits) for (const into of s[2]) link('split', s[0], s[1], into);

  // Frames shown on the timeline: the whole run when it is known.
  const firstFrame = run.frames > 0 ? 0 : data.first_frame;
  const lastFrame = Math.max(run.frames > 0 ? run.frames - 1 : data.last_frame, firstFrame);

  // ---- Scene ----
  const scene = $('scene');
  // A scene without a picture or a box keeps a 4:3 frame.
  const W = data.width > 0 ? data.width : 640, H = data.height > 0 ? data.height : 480;
  scene.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
  const background = $('background').textContent.trim();
  if (background) {
    const image = svg('image', { x: 0, y: 0, width: W, height: H, preserveAspectRatio: 'xMinYMin meet' });
    image.setAttribute('href', background);
    scene.insertBefore(image, scene.firstChild);
  }
  const paths = $('paths');
  for (const t of tracks) {
    let d = '';
    if (t.f.length > 0) {
      d = 'M' + t.x[0] + ' ' + t.y[0];
      if (t.f.length === 1) d += 'h0';
      for (let k = 1; k < t.f.length; ++k) d += 'L' + t.x[k] + ' ' + t.y[k];
    }
    t.path = svg('path', { class: 'track', d: d, stroke: t.colour, 'data-i': t.i, 'data-id': t.id }, paths);
  }
  const marks = $('marks');

  // A click beside the thin paths picks the nearest visible point.
  scene.addEventListener('click', function (e) {
    if (e.target.classList.contains('track')) return;
    const m = scene.getScreenCTM();
    if (!m) return;
    const inv = m.inverse();
    const px = e.clientX * inv.a + e.clientY * inv.c + inv.e, py = e.clientX * inv.b + e.clientY * inv.d + inv.f;
    const reach = 12 * Math.abs(inv.a);
    let best = null, bestD = reach * reach;
    for (const t of tracks) {
      if (!t.visible) continue;
      for (let k = 0; k < t.f.length; ++k) {
        const dx = t.x[k] - px, dy = t.y[k] - py, dd = dx * dx + dy * dy;
        if (dd < bestD) { bestD = dd; best = t; }
      }
    }
    pin(best);
  });

  // ---- Timeline ----
  const timeline = $('timeline'), rowsG = $('rows'), linksG = $('links'), axisG = $('axis');
  const LEFT = 8, RIGHT = 8, TOP = 18;
  let rowH = 8, plotW = 600;
  for (const t of tracks)
    t.row = svg('rect', { class: 'row', fill: t.colour, 'data-i': t.i, 'data-id': t.id }, rowsG);
  for (const l of links)
    l.el = svg('path', { class: 'link ' + l.kind, 'data-kind': l.kind, 'data-from': l.from.id, 'data-to': l.to.id,
      'data-frame': l.frame }, linksG);
  const fx = (f) => LEFT + (f - firstFrame) / (lastFrame - firstFrame + 1) * plotW;

  function niceStep(span, count) {
    const raw = span / Math.max(1, count), p = Math.pow(10, Math.floor(Math.log10(Math.max(raw, 1e-9))));
    for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }

  function layoutTimeline() {
    const box = $('timeline-box');
    plotW = Math.max(200, box.clientWidth - LEFT - RIGHT - 2);
    const shown = tracks.filter((t) => t.visible).sort((a, b) => a.first - b.first || a.id - b.id);
    rowH = Math.max(3, Math.min(12, Math.floor(480 / Math.max(1, shown.length))));
    const height = TOP + shown.length * rowH + 6;
    timeline.setAttribute('width', plotW + LEFT + RIGHT);
    timeline.setAttribute('height', height);
    timeline.setAttribute('viewBox', '0 0 ' + (plotW + LEFT + RIGHT) + ' ' + height);
    shown.forEach(function (t, k) {
      t.rowY = TOP + k * rowH;
      const x0 = fx(t.first), x1 = fx(t.last + 1);
      t.row.setAttribute('x', x0.toFixed(1));
      t.row.setAttribute('y', t.rowY + 0.5);
      t.row.setAttribute('width', Math.max(1.5, x1 - x0).toFixed(1));
      t.row.setAttribute('height', Math.max(1.5, rowH - 1));
    });
    for (const l of links) {
      if (!l.from.visible || !l.to.visible) continue;
      const x = fx(l.frame), y0 = l.from.rowY + rowH / 2, y1 = l.to.rowY + rowH / 2, dir = y1 > y0 ? 1 : -1;
      // From the row it leaves to the row it reaches, with an arrow head there.
      l.el.setAttribute('d', 'M' + x.toFixed(1) + ' ' + y0.toFixed(1) + 'V' + y1.toFixed(1) +
        'M' + (x - 3).toFixed(1) + ' ' + (y1 - 4 * dir).toFixed(1) + 'L' + x.toFixed(1) + ' ' + y1.toFixed(1) +
        'L' + (x + 3).toFixed(1) + ' ' + (y1 - 4 * dir).toFixed(1));
    }
    axisG.textContent = '';
    const step = Math.max(1, niceStep(lastFrame - firstFrame + 1, plotW / 90));
    for (let f = Math.ceil(firstFrame / step) * step; f <= lastFrame; f += step) {
      const x = fx(f);
      svg('line', { x1: x, x2: x, y1: TOP - 4, y2: height }, axisG);
      svg('text', { x: x + 2, y: TOP - 6 }, axisG).textContent = 'frame ' + f;
    }
  }

  // ---- Summary ----
  function summary() {
    const dl = $('summary');
    dl.textContent = '';
    const item = (k, v) => { html('dt', k, dl); html('dd', v, dl); };
    let seconds = null;
    if (run.frames > 1 && run.last_time_ns > run.first_time_ns)
      seconds = (run.last_time_ns - run.first_time_ns) / 1e9 * run.frames / (run.frames - 1);
    else if (run.frames === 1 && run.fps > 0)
      seconds = 1 / run.fps;
    if (run.frames > 0) {
      item('Frames', fmt(run.frames));
    } else {
      item('Frames with events', data.last_frame < 0 ? 'none' : fmt(data.first_frame) + ' to ' + fmt(data.last_frame));
      if (data.last_time_ns > data.first_time_ns) seconds = (data.last_time_ns - data.first_time_ns) / 1e9;
    }
    item('Duration', seconds === null ? 'not known' : fmt(seconds, 2) + ' s');
    item('Tracks started', fmt(tracks.length));
    item('Tracks ended', fmt(data.removes));
    item('Splits', fmt(data.splits.length));
    item('Merges', fmt(data.merges.length));
    item('Updates', fmt(data.updates));
  }

  // Bars on a log scale: the many short noise tracks would flatten the
  // rest. The range ends at the 98th percentile; the last bar holds the
  // values beyond it.
  function histogram(el, values, unit) {
    el.textContent = '';
    const w = 260, h = 90, bottom = 14, bins = 16;
    el.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
    if (values.length === 0) {
      svg('text', { x: 4, y: 40 }, el).textContent = 'no tracks shown';
      return;
    }
    const sorted = Float64Array.from(values).sort();
    const top = sorted[sorted.length - 1], cap = sorted[Math.floor(0.98 * (sorted.length - 1))] || top;
    const width = cap > 0 ? niceStep(cap, bins - 1) : 1;
    const n = Math.max(1, Math.min(bins, Math.floor(cap / width) + 1));
    const counts = new Array(n).fill(0);
    for (const v of values) counts[Math.min(n - 1, Math.floor(v / width))]++;
    const most = Math.max.apply(null, counts), bw = w / n, beyond = top >= n * width;
    counts.forEach(function (c, k) {
      const bh = c > 0 ? Math.max(1, Math.log1p(c) / Math.log1p(most) * (h - bottom - 12)) : 0;
      const bar = svg('rect', { x: k * bw + 0.5, y: h - bottom - bh, width: Math.max(1, bw - 1), height: bh }, el);
      const last = k === n - 1 && beyond;
      svg('title', {}, bar).textContent = (last ? fmt(k * width) + ' or more ' : fmt(k * width) + ' to ' +
        fmt((k + 1) * width) + ' ') + unit + ': ' + fmt(c) + (c === 1 ? ' track' : ' tracks');
    });
    svg('text', { x: 1, y: h - 2 }, el).textContent = '0';
    svg('text', { x: w - 1, y: h - 2, 'text-anchor': 'end' }, el).textContent =
      (beyond ? fmt((n - 1) * width) + '+ ' : fmt(n * width) + ' ') + unit;
    svg('text', { x: 1, y: 9 }, el).textContent = fmt(most) + (most === 1 ? ' track' : ' tracks') + ', log scale';
  }

  // ---- Table ----
  const tbody = document.querySelector('#longest tbody');
  const heads = document.querySelectorAll('#longest th');
  let sortKey = 'frames', sortDown = true;

  function fillTable() {
    const shown = tracks.filter((t) => t.visible);
    const longest = shown.slice().sort((a, b) => b.frames - a.frames || a.id - b.id).slice(0, TABLE_ROWS);
    longest.sort((a, b) => (sortDown ? b[sortKey] - a[sortKey] : a[sortKey] - b[sortKey]) || a.id - b.id);
    tbody.textContent = '';
    for (const t of longest) {
      const tr = html('tr', undefined, tbody);
      tr.dataset.i = t.i;
      tr.dataset.id = t.id;
      const idCell = html('td', undefined, tr);
      html('span', undefined, idCell).className = 'swatch';
      idCell.firstChild.style.background = t.colour;
      idCell.appendChild(document.createTextNode(t.id));
      html('td', fmt(t.first), tr);
      html('td', fmt(t.last), tr);
      html('td', fmt(t.frames), tr);
      html('td', fmt(t.distance, 1), tr);
      html('td', fmt(t.speed, 1), tr);
      if (focus === t) tr.classList.add('hl');
    }
    $('table-note').textContent = longest.length < shown.length
      ? 'The ' + TABLE_ROWS + ' longest of ' + fmt(shown.length) + ' shown tracks. Click a heading to sort.'
      : fmt(shown.length) + (shown.length === 1 ? ' track' : ' tracks') + '. Click a heading to sort.';
    heads.forEach(function (th) {
      if (th.dataset.key === sortKey) th.setAttribute('aria-sort', sortDown ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
    });
  }
  heads.forEach(function (th) {
    th.addEventListener('click', function () {
      const key = th.dataset.key;
      if (key === sortKey) sortDown = !sortDown;
      else { sortKey = key; sortDown = !(key === 'id' || key === 'first' || key === 'last'); }
      fillTable();
    });
  });

  // ---- Highlight: hover shows a track, a click keeps it ----
  let hover = null, pinned = null, focus = null;
  function tableRow(t) { return tbody.querySelector('tr[data-i="' + t.i + '"]'); }
  function applyFocus(redraw) {
    const next = hover || pinned;
    if (next === focus && !redraw) return;
    if (focus) {
      focus.path.classList.remove('hl');
      focus.row.classList.remove('hl');
      for (const l of focus.links) l.el.classList.remove('hl');
      const tr = tableRow(focus);
      if (tr) tr.classList.remove('hl');
    }
    focus = next;
    marks.textContent = '';
    for (const el of [scene, timeline]) el.classList.toggle('focused', !!focus);
    const info = $('focus');
    if (!focus) {
      info.textContent = 'Hover over a track, click to keep it highlighted (Esc lets go).';
      return;
    }
    focus.path.classList.add('hl');
    focus.row.classList.add('hl');
    for (const l of focus.links) l.el.classList.add('hl');
    const tr = tableRow(focus);
    if (tr) tr.classList.add('hl');
    // Bring the highlighted path to the front, start and end marked.
    paths.appendChild(focus.path);
    const n = focus.f.length;
    if (n > 0) {
      const r = Math.max(W, H) / 150;
      svg('circle', { cx: focus.x[0], cy: focus.y[0], r: r }, marks);
      svg('rect', { x: focus.x[n - 1] - r, y: focus.y[n - 1] - r, width: 2 * r, height: 2 * r }, marks);
    }
    info.textContent = '';
    html('b', 'track ' + focus.id, info);
    info.appendChild(document.createTextNode(': frames ' + fmt(focus.first) + ' to ' + fmt(focus.last) + ', seen in ' +
      fmt(focus.frames) + ', ' + fmt(focus.distance, 1) + ' px at ' + fmt(focus.speed, 1) + ' px/s' +
      (focus.ended ? ', ended' : '') + (pinned === focus ? ' (kept; click again to let go)' : '')));
  }
  function pin(t) {
    pinned = t && pinned !== t ? t : null;
    hover = null;
    applyFocus(true);
  }
  function trackOf(e) {
    const el = e.target.closest('[data-i]');
    return el ? tracks[Number(el.dataset.i)] : null;
  }
  for (const view of [paths, rowsG, tbody]) {
    view.addEventListener('mouseover', function (e) { hover = trackOf(e); applyFocus(); });
    view.addEventListener('mouseout', function () { hover = null; applyFocus(); });
    view.addEventListener('click', function (e) { const t = trackOf(e); if (t) { e.stopPropagation(); pin(t); } });
  }

  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') pin(null); });

  // ---- Filter ----
  const minInput = $('min-frames');
  function applyFilter() {
    const min = Math.max(0, Math.floor(Number(minInput.value) || 0));
    let shown = 0;
    for (const t of tracks) {
      t.visible = t.frames >= min;
      shown += t.visible;
      t.path.classList.toggle('off', !t.visible);
      t.row.classList.toggle('off', !t.visible);
    }
    for (const l of links) l.el.classList.toggle('off', !l.from.visible || !l.to.visible);
    if (pinned && !pinned.visible) pinned = null;
    if (hover && !hover.visible) hover = null;
    $('shown').textContent = 'showing ' + fmt(shown) + ' of ' + fmt(tracks.length) + ' tracks';
    layoutTimeline();
    fillTable();
    const vis = tracks.filter((t) => t.visible);
    histogram($('hist-length'), vis.map((t) => t.frames), 'frames');
    histogram($('hist-speed'), vis.map((t) => t.speed), 'px/s');
    applyFocus(true);
  }
  minInput.max = tracks.reduce((m, t) => Math.max(m, t.frames), 0);
  minInput.addEventListener('input', applyFilter);

  // ---- Run ----
  function runInfo() {
    const dl = $('run-info');
    const item = (k, v) => { html('dt', k, dl); return html('dd', v, dl); };
    item('Made by', data.generator);
    item(run.from_events ? 'Events file' : 'Input', run.input);
    if (!run.from_events) {
      item('Frames processed', fmt(run.frames));
      item('Frame rate', fmt(run.fps, 2) + ' frames/s');
    }
    item('Background', run.background);
    item('Scene', data.width + ' x ' + data.height + ' px');
    if (run.parameters.length === 0) {
      item('Parameters', run.from_events ? 'not recorded in the events' : 'defaults');
    } else {
      const dd = item('Parameters');
      run.parameters.forEach(function (p, k) {
        if (k) dd.appendChild(document.createTextNode(' '));
        html('code', p[0] + ' ' + p[1], dd);
      });
    }
    $('subtitle').textContent = run.input + ' \u00b7 ' + data.generator;
    document.title = 'pelmora-track report: ' + run.input;
  }

  summary();
  runInfo();
  applyFilter();
  let resizeTimer = 0;
  window.addEventListener('resize', function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(layoutTimeline, 100);
  });
  document.body.dataset.ready = '1';
})();
