// The report's views: scene, timeline, summary, table. The tracks live in
// flat typed arrays; the scene and the timeline are canvases drawn in one
// pass per colour, the table builds its rows as it is scrolled, so that a
// change of the filter costs time linear in the tracks and no DOM per track.
// The highlight is drawn on a canvas laid over each view.
(function () {
  'use strict';
  const SVG = 'http://www.w3.org/2000/svg';
  const TABLE_CHUNK = 100;      // table rows added at a time
  const MARKS_LIMIT = 1000;     // start and end marks only up to this many shown tracks
  const $ = (id) => document.getElementById(id);
  const data = JSON.parse($('data').textContent);
  const run = JSON.parse($('run').textContent);
  const dpr = window.devicePixelRatio || 1;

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

  // ---- Tracks: one entry per array index, the points of all in one array ----
  const N = data.tracks.length;
  const id = new Int32Array(N), first = new Float64Array(N), last = new Float64Array(N), frames = new Float64Array(N);
  const distance = new Float64Array(N), speed = new Float64Array(N), ended = new Uint8Array(N);
  const colourOf = new Uint16Array(N), palette = [], paletteIndex = new Map();
  const start = new Int32Array(N + 1);
  const counted = new Array(N);  // [frame, shape, kind] of each track
  let points = 0;
  for (let i = 0; i < N; ++i) points += data.tracks[i][8].length / 3;
  const pf = new Int32Array(points), px = new Int32Array(points), py = new Int32Array(points);
  const trackOfPoint = new Int32Array(points);
  for (let i = 0, at = 0; i < N; ++i) {
    const t = data.tracks[i];
    id[i] = t[0]; first[i] = t[2]; last[i] = t[3]; frames[i] = t[4]; distance[i] = t[5]; speed[i] = t[6];
    ended[i] = t[7] === 1;
    counted[i] = t[9] || [];
    let c = paletteIndex.get(t[1]);
    if (c === undefined) { c = palette.length; palette.push(t[1]); paletteIndex.set(t[1], c); }
    colourOf[i] = c;
    start[i] = at;
    const p = t[8];
    let a = 0, b = 0, d = 0;
    for (let k = 0; k < p.length; k += 3, ++at) {
      a += p[k]; b += p[k + 1]; d += p[k + 2];
      pf[at] = a; px[at] = b; py[at] = d; trackOfPoint[at] = i;
    }
    start[i + 1] = at;
  }
  data.tracks = null;
  const byId = new Map();
  for (let i = 0; i < N; ++i) byId.set(id[i], i);
  // Each colour as a pixel of an ImageData (RGBA bytes in memory order).
  const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  const packed = palette.map(function (hex) {
    const r = parseInt(hex.slice(1, 3), 16), g = parseInt(hex.slice(3, 5), 16), b = parseInt(hex.slice(5, 7), 16);
    return littleEndian ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0 : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
  });
  // Tracks of each colour, so that a view strokes each colour once.
  const ofColour = palette.map(() => []);
  for (let i = 0; i < N; ++i) ofColour[colourOf[i]].push(i);

  // Tracks folded into counts by the tool: [frames, speed class, count].
  const summarised = data.summarised || { tracks: 0, updates: 0, lengths: [] };
  const total = N + summarised.tracks;
  const summarisedShown = (min) => summarised.lengths.reduce((n, c) => n + (c[0] >= min ? c[2] : 0), 0);

  // Links between rows: a merge from each merged track into the result, a
  // split from the track into each new piece.
  const links = [];
  const linkList = new Map();
  function link(kind, frame, from, to) {
    const a = byId.get(from), b = byId.get(to);
    if (a === undefined || b === undefined || a === b) return;
    const l = { kind: kind, frame: frame, from: a, to: b };
    links.push(l);
    for (const t of [a, b]) {
      if (!linkList.has(t)) linkList.set(t, []);
      linkList.get(t).push(l);
    }
  }
  for (const m of data.merges) for (const from of m[2]) link('merge', m[0], from, m[1]);
  for (const s of data.splits) for (const into of s[2]) link('split', s[0], s[1], into);

  // Frames shown on the timeline: the whole run when it is known.
  const firstFrame = run.frames > 0 ? 0 : Math.max(0, data.first_frame);
  const lastFrame = Math.max(run.frames > 0 ? run.frames - 1 : data.last_frame, firstFrame);

  // The default filter: tracks that last a second. Most shorter ones are
  // speckle. Never so high that no track is left. The frame rate is the
  // events' own, so that saved events give the run's default.
  function frameRate() {
    if (data.last_frame > data.first_frame && data.last_time_ns > data.first_time_ns)
      return (data.last_frame - data.first_frame) / ((data.last_time_ns - data.first_time_ns) / 1e9);
    return run.fps > 0 ? run.fps : 10;
  }
  let longest = 0;
  for (let i = 0; i < N; ++i) longest = Math.max(longest, frames[i]);
  const defaultMin = N === 0 ? 0 : Math.min(Math.max(1, Math.round(frameRate())), longest);

  const visible = new Uint8Array(N);
  let shownCount = 0;

  // ---- Scene ----
  const W = data.width > 0 ? data.width : 640, H = data.height > 0 ? data.height : 480;
  const scene = $('scene'), sceneTop = $('scene-top');
  let sceneScale = 1;  // backing pixels per scene pixel
  const backgroundUri = $('background').textContent.trim();
  const picture = backgroundUri ? new Image() : null;
  if (picture) picture.src = backgroundUri;

  function sizeCanvas(c, cssW, cssH) {
    c.width = Math.max(1, Math.round(cssW * dpr));
    c.height = Math.max(1, Math.round(cssH * dpr));
    c.style.width = cssW + 'px';
    c.style.height = cssH + 'px';
  }
  function sceneSize() {
    // The panel's width, unless a tall scene would be higher than 1200 px.
    const cssW = Math.max(1, Math.min(scene.parentNode.clientWidth, 1200 * W / H));
    const cssH = cssW * H / W;
    for (const c of [scene, sceneTop]) sizeCanvas(c, cssW, cssH);
    sceneScale = scene.width / W;
  }
  // A polyline of track i in scene units; a track of one point is a dot.
  function trace(ctx, i) {
    const a = start[i], b = start[i + 1];
    if (a === b) return;
    ctx.moveTo(px[a], py[a]);
    if (b - a === 1) ctx.lineTo(px[a] + 0.01, py[a]);
    for (let k = a + 1; k < b; ++k) ctx.lineTo(px[k], py[k]);
  }
  const cssPx = (v) => v * dpr / sceneScale;  // CSS pixels in scene units

  // Every track faint, drawn once per size: the hidden ones show through
  // it, the shown ones are drawn over it. A filter change does not redraw it.
  let faintLayer = null;
  function faint() {
    if (faintLayer && faintLayer.width === scene.width && faintLayer.height === scene.height) return faintLayer;
    faintLayer = document.createElement('canvas');
    faintLayer.width = scene.width;
    faintLayer.height = scene.height;
    const ctx = faintLayer.getContext('2d');
    ctx.setTransform(sceneScale, 0, 0, sceneScale, 0, 0);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    for (let i = 0; i < N; ++i) trace(ctx, i);
    ctx.strokeStyle = 'rgba(235, 240, 245, 0.22)';
    ctx.lineWidth = cssPx(1);
    ctx.stroke();
    return faintLayer;
  }

  function drawScene() {
    const ctx = scene.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = '#101418';
    ctx.fillRect(0, 0, scene.width, scene.height);
    ctx.setTransform(sceneScale, 0, 0, sceneScale, 0, 0);
    if (picture && picture.complete && picture.naturalWidth > 0) {
      ctx.globalAlpha = 0.8;
      ctx.drawImage(picture, 0, 0, W, H);
      ctx.globalAlpha = 1;
    }
    if ($('faint').checked && shownCount < N) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.drawImage(faint(), 0, 0);
      ctx.setTransform(sceneScale, 0, 0, sceneScale, 0, 0);
    }
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    // A dark edge under the colours keeps a few paths apart from the
    // picture; many cover it anyway.
    if (shownCount <= MARKS_LIMIT) {
      ctx.beginPath();
      for (let i = 0; i < N; ++i) if (visible[i]) trace(ctx, i);
      ctx.strokeStyle = 'rgba(0, 0, 0, 0.55)';
      ctx.lineWidth = cssPx(4.5);
      ctx.stroke();
    }
    ctx.lineWidth = cssPx(2.5);
    for (let c = 0; c < palette.length; ++c) {
      ctx.beginPath();
      let any = false;
      for (const i of ofColour[c]) if (visible[i]) { trace(ctx, i); any = true; }
      if (!any) continue;
      ctx.strokeStyle = palette[c];
      ctx.stroke();
    }
    if (shownCount <= MARKS_LIMIT) drawMarks(ctx, (i) => visible[i], cssPx(3));
    drawShapes(ctx);
    if (shownCount <= MARKS_LIMIT) drawCounted(ctx, (i) => visible[i], cssPx(4));
  }

  // ---- Lines and zones, with their counts ----
  const shapes = data.shapes || [];
  let labelBoxes = [];  // where the last drawing put the shapes' labels, scene units
  function drawShapes(ctx) {
    ctx.font = cssPx(12) + 'px system-ui, sans-serif';
    ctx.lineJoin = 'miter';
    for (const s of shapes) {
      const p = s.points;
      if (p.length < 2) continue;
      ctx.beginPath();
      ctx.moveTo(p[0][0], p[0][1]);
      for (let k = 1; k < p.length; ++k) ctx.lineTo(p[k][0], p[k][1]);
      if (s.zone) {
        ctx.closePath();
        ctx.fillStyle = 'rgba(253, 224, 71, 0.12)';
        ctx.fill();
      }
      ctx.strokeStyle = '#000';
      ctx.lineWidth = cssPx(4);
      ctx.setLineDash(s.zone ? [cssPx(6), cssPx(3)] : []);
      ctx.stroke();
      ctx.strokeStyle = '#fde047';
      ctx.lineWidth = cssPx(2);
      ctx.stroke();
      ctx.setLineDash([]);
      if (!s.zone) {
        // The arrow points to the side a crossing counts as in: the right
        // of start -> end as seen on the image.
        const lx = (p[0][0] + p[1][0]) / 2, ly = (p[0][1] + p[1][1]) / 2;
        const dx = p[1][0] - p[0][0], dy = p[1][1] - p[0][1], len = Math.hypot(dx, dy) || 1;
        const nx = -dy / len, ny = dx / len, a = cssPx(14), b = cssPx(5);
        ctx.beginPath();
        ctx.moveTo(lx, ly);
        ctx.lineTo(lx + nx * a, ly + ny * a);
        ctx.moveTo(lx + nx * a - dx / len * b - nx * b, ly + ny * a - dy / len * b - ny * b);
        ctx.lineTo(lx + nx * a, ly + ny * a);
        ctx.lineTo(lx + nx * a + dx / len * b - nx * b, ly + ny * a + dy / len * b - ny * b);
        ctx.stroke();
      }
    }
    drawLabels(ctx);
  }
  // Each label where it meets no label placed before it: tried near the
  // line's start first, then further along it, above and below, left and
  // right of the point (a zone's at its corners). Lines through one point
  // or along one another would otherwise write over each other. When every
  // place is taken, the one that overlaps least.
  function drawLabels(ctx) {
    labelBoxes = [];
    const pad = cssPx(2), above = cssPx(5), below = cssPx(15), aside = cssPx(4);
    for (const s of shapes) {
      const p = s.points;
      if (p.length < 2) continue;
      const text = s.name + ': ' + countText(s);
      const m = ctx.measureText(text);
      const w = m.width, ascent = m.actualBoundingBoxAscent, h = ascent + m.actualBoundingBoxDescent;
      const anchors = [];
      if (s.zone) {
        for (const q of p) anchors.push(q);
      } else {
        for (const t of [0.08, 0.3, 0.5, 0.7, 0.92, 0.2, 0.4, 0.6, 0.8])
          anchors.push([p[0][0] + t * (p[1][0] - p[0][0]), p[0][1] + t * (p[1][1] - p[0][1])]);
      }
      let best = null, bestOverlap = Infinity;
      for (const [ax, ay] of anchors) {
        for (const [ox, oy] of [[aside, -above], [aside, below], [-aside - w, -above], [-aside - w, below]]) {
          const x = Math.min(Math.max(ax + ox, 0), Math.max(0, W - w)), y = Math.min(Math.max(ay + oy, ascent), H - h + ascent);
          const box = { name: s.name, x: x, y: y - ascent, width: w, height: h };
          let overlap = 0;
          for (const o of labelBoxes) {
            const ow = Math.min(box.x + w + pad, o.x + o.width + pad) - Math.max(box.x - pad, o.x - pad);
            const oh = Math.min(box.y + h + pad, o.y + o.height + pad) - Math.max(box.y - pad, o.y - pad);
            if (ow > 0 && oh > 0) overlap += ow * oh;
          }
          if (overlap < bestOverlap) { best = box; bestOverlap = overlap; }
          if (overlap === 0) break;
        }
        if (bestOverlap === 0) break;
      }
      labelBoxes.push(best);
      ctx.lineWidth = cssPx(3);
      ctx.strokeStyle = 'rgba(0, 0, 0, 0.8)';
      ctx.fillStyle = '#fff';
      ctx.strokeText(text, best.x, best.y + ascent);
      ctx.fillText(text, best.x, best.y + ascent);
    }
  }
  function countText(s) {
    return s.zone ? fmt(s.counts[0]) + (s.counts[0] === 1 ? ' visit' : ' visits')
      : fmt(s.counts[0]) + ' in, ' + fmt(s.counts[1]) + ' out';
  }
  // Where a track crossed a line or entered or left a zone: a diamond at
  // its point of that frame.
  function pointAt(i, frame) {
    let lo = start[i], hi = start[i + 1] - 1;
    if (hi < lo) return -1;
    while (lo < hi) { const m = (lo + hi + 1) >> 1; if (pf[m] <= frame) lo = m; else hi = m - 1; }
    return lo;
  }
  function drawCounted(ctx, which, r) {
    const marks = new Path2D();
    let any = false;
    for (let i = 0; i < N; ++i) {
      if (!which(i) || counted[i].length === 0) continue;
      for (const c of counted[i]) {
        const k = pointAt(i, c[0]);
        if (k < 0) continue;
        marks.moveTo(px[k], py[k] - r); marks.lineTo(px[k] + r, py[k]); marks.lineTo(px[k], py[k] + r);
        marks.lineTo(px[k] - r, py[k]); marks.closePath();
        any = true;
      }
    }
    if (!any) return;
    ctx.fillStyle = '#fde047';
    ctx.strokeStyle = '#000';
    ctx.lineWidth = cssPx(1.2);
    ctx.fill(marks);
    ctx.stroke(marks);
  }
  function countsTable() {
    if (shapes.length === 0) return;
    $('counts-box').classList.remove('off');
    $('counting-legend').classList.remove('off');
    const body = document.querySelector('#counts tbody');
    for (const s of shapes) {
      const tr = html('tr', undefined, body);
      html('td', s.name + (s.zone ? ' (zone)' : ' (line)'), tr);
      html('td', fmt(s.counts[0]), tr);
      html('td', fmt(s.counts[1]), tr);
      html('td', s.zone && s.counts[1] > 0 ? fmt(s.dwell_ns / s.counts[1] / 1e9, 1) + ' s' : '', tr);
    }
  }
  // Start as a circle, end as a square.
  function drawMarks(ctx, which, r) {
    const starts = new Path2D(), ends = new Path2D();
    for (let i = 0; i < N; ++i) {
      if (!which(i) || start[i] === start[i + 1]) continue;
      const a = start[i], b = start[i + 1] - 1;
      starts.moveTo(px[a] + r, py[a]);
      starts.arc(px[a], py[a], r, 0, 2 * Math.PI);
      ends.rect(px[b] - r, py[b] - r, 2 * r, 2 * r);
    }
    ctx.fillStyle = '#fff';
    ctx.strokeStyle = '#000';
    ctx.lineWidth = cssPx(1.2);
    for (const p of [starts, ends]) { ctx.fill(p); ctx.stroke(p); }
  }

  // Points by grid cell, for picking the track nearest to the pointer.
  const CELLS = 128, cell = Math.max(W, H) / CELLS;
  const cellStart = new Int32Array(CELLS * CELLS + 1), cellPoints = new Int32Array(points);
  {
    const cellOf = (k) => Math.min(CELLS - 1, Math.max(0, Math.floor(py[k] / cell))) * CELLS +
      Math.min(CELLS - 1, Math.max(0, Math.floor(px[k] / cell)));
    for (let k = 0; k < points; ++k) cellStart[cellOf(k) + 1]++;
    for (let c = 0; c < CELLS * CELLS; ++c) cellStart[c + 1] += cellStart[c];
    const fill = cellStart.slice(0, CELLS * CELLS);
    for (let k = 0; k < points; ++k) cellPoints[fill[cellOf(k)]++] = k;
  }
  // The visible track with a point nearest to (x, y) in scene units, within `reach`.
  function nearest(x, y, reach) {
    let best = -1, bestD = reach * reach;
    const c0 = Math.max(0, Math.floor((x - reach) / cell)), c1 = Math.min(CELLS - 1, Math.floor((x + reach) / cell));
    const r0 = Math.max(0, Math.floor((y - reach) / cell)), r1 = Math.min(CELLS - 1, Math.floor((y + reach) / cell));
    for (let r = r0; r <= r1; ++r) {
      for (let c = c0; c <= c1; ++c) {
        for (let j = cellStart[r * CELLS + c]; j < cellStart[r * CELLS + c + 1]; ++j) {
          const k = cellPoints[j], t = trackOfPoint[k];
          if (!visible[t]) continue;
          const dx = px[k] - x, dy = py[k] - y, dd = dx * dx + dy * dy;
          if (dd < bestD) { bestD = dd; best = t; }
        }
      }
    }
    return best;
  }
  function scenePoint(e) {
    const box = scene.getBoundingClientRect();
    return [(e.clientX - box.left) / box.width * W, (e.clientY - box.top) / box.height * H, 12 / box.width * W];
  }
  scene.addEventListener('click', function (e) {
    const [x, y, reach] = scenePoint(e);
    pin(nearest(x, y, reach));
  });
  scene.addEventListener('mousemove', function (e) {
    const [x, y, reach] = scenePoint(e);
    setHover(nearest(x, y, reach / 2));
  });
  scene.addEventListener('mouseleave', function () { setHover(-1); });

  // ---- Timeline: shown tracks packed into rows ----
  const timeline = $('timeline'), timelineTop = $('timeline-top');
  const LEFT = 8, RIGHT = 8, TOP = 18, ROWS_HEIGHT = 480, MAX_ROW = 12;
  let plotW = 600, rowH = MAX_ROW, rowCount = 0, timelineHeight = 0;
  const row = new Int32Array(N).fill(-1);
  let rowStart = new Int32Array(1), rowTracks = new Int32Array(0);
  const byFirst = Int32Array.from({ length: N }, (_, i) => i).sort((a, b) => first[a] - first[b] || id[a] - id[b]);
  const fx = (f) => LEFT + (f - firstFrame) / (lastFrame - firstFrame + 1) * plotW;
  const rowY = (r) => TOP + r * rowH;

  function niceStep(span, count) {
    const raw = span / Math.max(1, count), p = Math.pow(10, Math.floor(Math.log10(Math.max(raw, 1e-9))));
    for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }

  // Greedy interval packing: each track, by first frame, goes to the row
  // that became free first, if it is free by then (a gap of 3 px between
  // neighbours); else to a new row. A min-heap of row ends.
  function pack() {
    const gap = 3 * (lastFrame - firstFrame + 1) / plotW;
    const heapEnd = new Float64Array(N + 1), heapRow = new Int32Array(N + 1);
    let size = 0;
    rowCount = 0;
    const counts = [];
    const push = (end, r) => {
      let k = size++;
      while (k > 0) {
        const up = (k - 1) >> 1;
        if (heapEnd[up] <= end) break;
        heapEnd[k] = heapEnd[up]; heapRow[k] = heapRow[up]; k = up;
      }
      heapEnd[k] = end; heapRow[k] = r;
    };
    const pop = () => {
      const end = heapEnd[--size], r = heapRow[size];
      let k = 0;
      for (;;) {
        let c = 2 * k + 1;
        if (c >= size) break;
        if (c + 1 < size && heapEnd[c + 1] < heapEnd[c]) ++c;
        if (heapEnd[c] >= end) break;
        heapEnd[k] = heapEnd[c]; heapRow[k] = heapRow[c]; k = c;
      }
      heapEnd[k] = end; heapRow[k] = r;
    };
    for (let j = 0; j < N; ++j) {
      const i = byFirst[j];
      if (!visible[i]) { row[i] = -1; continue; }
      let r;
      if (size > 0 && heapEnd[0] + gap < first[i]) { r = heapRow[0]; pop(); } else { r = rowCount++; counts.push(0); }
      row[i] = r;
      counts[r]++;
      push(last[i] + 1, r);
    }
    // Tracks of each row, by first frame, for finding the one under the pointer.
    rowStart = new Int32Array(rowCount + 1);
    for (let r = 0; r < rowCount; ++r) rowStart[r + 1] = rowStart[r] + counts[r];
    rowTracks = new Int32Array(rowStart[rowCount]);
    const fill = rowStart.slice(0, rowCount);
    for (let j = 0; j < N; ++j) { const i = byFirst[j]; if (row[i] >= 0) rowTracks[fill[row[i]]++] = i; }
  }

  let bars = null, barPixels = null;  // the timeline's pixels, kept while its size is
  function drawTimeline() {
    const box = $('timeline-box');
    const cssW = Math.max(200, box.clientWidth);
    plotW = cssW - LEFT - RIGHT;
    pack();
    // The rows share a bounded height: many rows get thin, the panel does not grow.
    rowH = rowCount > 0 ? Math.min(MAX_ROW, ROWS_HEIGHT / rowCount) : MAX_ROW;
    timelineHeight = Math.ceil(TOP + Math.max(1, rowCount) * rowH + 6);
    for (const c of [timeline, timelineTop]) sizeCanvas(c, cssW, timelineHeight);
    const ctx = timeline.getContext('2d');
    // The bars straight into the pixels: a row's bars do not overlap, so
    // the work is the tracks plus at most the panel's pixels.
    if (!bars || bars.width !== timeline.width || bars.height !== timeline.height) {
      bars = ctx.createImageData(timeline.width, timeline.height);
      barPixels = new Uint32Array(bars.data.buffer);
    }
    const image = bars, pixels = barPixels;
    pixels.fill(0xffffffff);
    const bw = timeline.width, bh = timeline.height, least = Math.max(1, Math.round(1.5 * dpr));
    const h = Math.max(1, rowH - (rowH >= 3 ? 1 : 0));
    for (let i = 0; i < N; ++i) {
      if (row[i] < 0) continue;
      const x0 = Math.max(0, Math.floor(fx(first[i]) * dpr)), x1 = Math.min(bw, Math.max(x0 + least, Math.floor(fx(last[i] + 1) * dpr)));
      const y0 = Math.floor(rowY(row[i]) * dpr), y1 = Math.min(bh, Math.max(y0 + 1, Math.floor((rowY(row[i]) + h) * dpr)));
      const colour = packed[colourOf[i]];
      for (let y = y0; y < y1; ++y) pixels.fill(colour, y * bw + x0, y * bw + x1);
    }
    ctx.putImageData(image, 0, 0);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.strokeStyle = 'rgba(92, 102, 112, 0.35)';
    ctx.fillStyle = '#5c6670';
    ctx.font = '10px system-ui, sans-serif';
    ctx.lineWidth = 1;
    const step = Math.max(1, niceStep(lastFrame - firstFrame + 1, plotW / 90));
    ctx.beginPath();
    for (let f = Math.ceil(firstFrame / step) * step; f <= lastFrame; f += step) {
      const x = Math.round(fx(f)) + 0.5;
      ctx.moveTo(x, TOP - 4);
      ctx.lineTo(x, timelineHeight);
      ctx.fillText('frame ' + f, x + 2, TOP - 6);
    }
    ctx.stroke();
    drawLinks(ctx, (l) => visible[l.from] && visible[l.to], 1.5);
  }
  // From the row it leaves to the row it reaches, with an arrow head there.
  function drawLinks(ctx, which, width) {
    for (const kind of ['merge', 'split']) {
      ctx.beginPath();
      for (const l of links) {
        if (l.kind !== kind || !which(l)) continue;
        const x = fx(l.frame), y0 = rowY(row[l.from]) + rowH / 2, y1 = rowY(row[l.to]) + rowH / 2, dir = y1 > y0 ? 1 : -1;
        ctx.moveTo(x, y0); ctx.lineTo(x, y1);
        ctx.moveTo(x - 3, y1 - 4 * dir); ctx.lineTo(x, y1); ctx.lineTo(x + 3, y1 - 4 * dir);
      }
      ctx.strokeStyle = kind === 'merge' ? '#c2410c' : '#0e7490';
      ctx.setLineDash(kind === 'merge' ? [] : [3, 2]);
      ctx.lineWidth = width;
      ctx.stroke();
    }
    ctx.setLineDash([]);
  }
  function timelineTrack(e) {
    const box = timeline.getBoundingClientRect();
    const x = e.clientX - box.left, y = e.clientY - box.top;
    const r = Math.floor((y - TOP) / rowH);
    if (r < 0 || r >= rowCount) return -1;
    const f = firstFrame + (x - LEFT) / plotW * (lastFrame - firstFrame + 1), slack = 2 * (lastFrame - firstFrame + 1) / plotW;
    // The last track of the row that starts before the pointer.
    let lo = rowStart[r], hi = rowStart[r + 1];
    while (lo < hi) { const m = (lo + hi) >> 1; if (first[rowTracks[m]] <= f + slack) lo = m + 1; else hi = m; }
    const i = lo > rowStart[r] ? rowTracks[lo - 1] : -1;
    return i >= 0 && last[i] + 1 + slack >= f ? i : -1;
  }
  timeline.addEventListener('mousemove', function (e) { setHover(timelineTrack(e)); });
  timeline.addEventListener('mouseleave', function () { setHover(-1); });
  timeline.addEventListener('click', function (e) { const i = timelineTrack(e); if (i >= 0) pin(i); });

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
    item('Tracks started', fmt(total));
    item('Tracks ended', fmt(data.removes));
    item('Splits', fmt(data.split_events));
    item('Merges', fmt(data.merge_events));
    item('Updates', fmt(data.updates));
    if (summarised.tracks > 0)
      item('Summarised', fmt(summarised.tracks) + ' short tracks (' + fmt(summarised.updates) + ' updates) counted, not drawn');
  }

  // Bars on a log scale: the many short noise tracks would flatten the
  // rest. The range ends at the 98th percentile; the last bar holds the
  // values beyond it. `values` are the drawn tracks', ascending, `classes`
  // [value, count] pairs of summarised ones.
  function histogram(el, values, classes, unit) {
    el.textContent = '';
    const w = 260, h = 90, bottom = 14, bins = 16;
    el.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
    let count = values.length;
    for (const c of classes) count += c[1];
    if (count === 0) {
      svg('text', { x: 4, y: 40 }, el).textContent = 'no tracks shown';
      return;
    }
    classes.sort((a, b) => a[0] - b[0]);  // `values` come sorted
    // The value at 98 % of the weight, walking both sorted lists.
    const want = Math.floor(0.98 * (count - 1));
    let seen = 0, a = 0, b = 0, cap = 0, top = 0;
    while (a < values.length || b < classes.length) {
      const fromValues = b >= classes.length || (a < values.length && values[a] <= classes[b][0]);
      const v = fromValues ? values[a] : classes[b][0], n = fromValues ? 1 : classes[b][1];
      if (fromValues) ++a; else ++b;
      if (seen <= want && seen + n > want) cap = v;
      seen += n;
      top = v;
    }
    cap = cap || top;
    const width = cap > 0 ? niceStep(cap, bins - 1) : 1;
    const n = Math.max(1, Math.min(bins, Math.floor(cap / width) + 1));
    const counts = new Array(n).fill(0);
    for (let k = 0; k < values.length; ++k) counts[Math.min(n - 1, Math.floor(values[k] / width))]++;
    for (const c of classes) counts[Math.min(n - 1, Math.floor(c[0] / width))] += c[1];
    const most = Math.max.apply(null, counts), bw = w / n, beyond = top >= n * width;
    counts.forEach(function (c, k) {
      const bh = c > 0 ? Math.max(1, Math.log1p(c) / Math.log1p(most) * (h - bottom - 12)) : 0;
      const bar = svg('rect', { x: k * bw + 0.5, y: h - bottom - bh, width: Math.max(1, bw - 1), height: bh }, el);
      const lastBar = k === n - 1 && beyond;
      svg('title', {}, bar).textContent = (lastBar ? fmt(k * width) + ' or more ' : fmt(k * width) + ' to ' +
        fmt((k + 1) * width) + ' ') + unit + ': ' + fmt(c) + (c === 1 ? ' track' : ' tracks');
    });
    svg('text', { x: 1, y: h - 2 }, el).textContent = '0';
    svg('text', { x: w - 1, y: h - 2, 'text-anchor': 'end' }, el).textContent =
      (beyond ? fmt((n - 1) * width) + '+ ' : fmt(n * width) + ' ') + unit;
    svg('text', { x: 1, y: 9 }, el).textContent = fmt(most) + (most === 1 ? ' track' : ' tracks') + ', log scale';
  }

  // ---- Table: rows built as it is scrolled ----
  const tbody = document.querySelector('#longest tbody');
  const heads = document.querySelectorAll('#longest th');
  const tablePanel = $('table-panel');
  const columns = { id: id, first: first, last: last, frames: frames, distance: distance, speed: speed };
  const orders = {};  // by key: every track index, ascending, ties by id
  let sortKey = 'frames', sortDown = true, cursor = 0, listed = 0;
  function order(key) {
    if (!orders[key]) {
      const v = columns[key];
      orders[key] = Int32Array.from({ length: N }, (_, i) => i).sort((a, b) => v[a] - v[b] || id[a] - id[b]);
    }
    return orders[key];
  }
  function addRows() {
    const o = order(sortKey);
    let added = 0;
    while (cursor < N && added < TABLE_CHUNK) {
      const i = sortDown ? o[N - 1 - cursor] : o[cursor];
      ++cursor;
      if (!visible[i]) continue;
      const tr = html('tr', undefined, tbody);
      tr.dataset.i = i;
      tr.dataset.id = id[i];
      const idCell = html('td', undefined, tr);
      html('span', undefined, idCell).className = 'swatch';
      idCell.firstChild.style.background = palette[colourOf[i]];
      idCell.appendChild(document.createTextNode(id[i]));
      html('td', fmt(first[i]), tr);
      html('td', fmt(last[i]), tr);
      html('td', fmt(frames[i]), tr);
      html('td', fmt(distance[i], 1), tr);
      html('td', fmt(speed[i], 1), tr);
      if (focus === i) tr.classList.add('hl');
      ++added;
      ++listed;
    }
    $('table-more').textContent = listed < shownCount
      ? fmt(listed) + ' of ' + fmt(shownCount) + ' rows; more appear as you scroll.' : '';
  }
  function fillTable() {
    tbody.textContent = '';
    cursor = 0;
    listed = 0;
    addRows();
    $('table-note').textContent = fmt(shownCount) + (shownCount === 1 ? ' shown track' : ' shown tracks') +
      (summarised.tracks > 0 ? ' drawn one by one' : '') + '. Click a heading to sort.';
    heads.forEach(function (th) {
      if (th.dataset.key === sortKey) th.setAttribute('aria-sort', sortDown ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
    });
  }
  tablePanel.addEventListener('scroll', function () {
    if (tablePanel.scrollTop + tablePanel.clientHeight > tablePanel.scrollHeight - 200) addRows();
  });
  heads.forEach(function (th) {
    th.addEventListener('click', function () {
      const key = th.dataset.key;
      if (key === sortKey) sortDown = !sortDown;
      else { sortKey = key; sortDown = !(key === 'id' || key === 'first' || key === 'last'); }
      fillTable();
    });
  });

  // ---- Highlight: hover shows a track, a click keeps it ----
  let hover = -1, pinned = -1, focus = -1;
  function tableRow(i) { return tbody.querySelector('tr[data-i="' + i + '"]'); }
  function setHover(i) { if (i !== hover) { hover = i; applyFocus(); } }
  function applyFocus(redraw) {
    const next = hover >= 0 ? hover : pinned;
    if (next === focus && !redraw) return;
    if (focus >= 0) { const tr = tableRow(focus); if (tr) tr.classList.remove('hl'); }
    focus = next;
    for (const c of [sceneTop, timelineTop]) c.getContext('2d').clearRect(0, 0, c.width, c.height);
    const info = $('focus');
    if (focus < 0) {
      info.textContent = 'Hover over a track, click to keep it highlighted (Esc lets go).';
      return;
    }
    const tr = tableRow(focus);
    if (tr) tr.classList.add('hl');
    // The scene dimmed, the track on top, thick, its start and end marked.
    let ctx = sceneTop.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = 'rgba(16, 20, 24, 0.55)';
    ctx.fillRect(0, 0, sceneTop.width, sceneTop.height);
    ctx.setTransform(sceneScale, 0, 0, sceneScale, 0, 0);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    trace(ctx, focus);
    ctx.strokeStyle = '#000';
    ctx.lineWidth = cssPx(6);
    ctx.stroke();
    ctx.strokeStyle = palette[colourOf[focus]];
    ctx.lineWidth = cssPx(4);
    ctx.stroke();
    drawMarks(ctx, (i) => i === focus, cssPx(4));
    drawCounted(ctx, (i) => i === focus, cssPx(5));
    // The timeline: its row outlined, its links on top.
    if (row[focus] >= 0) {
      ctx = timelineTop.getContext('2d');
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.fillStyle = 'rgba(255, 255, 255, 0.6)';
      ctx.fillRect(0, TOP, timelineTop.width, timelineTop.height);
      const x0 = fx(first[focus]), x1 = fx(last[focus] + 1);
      ctx.fillStyle = palette[colourOf[focus]];
      ctx.fillRect(x0, rowY(row[focus]), Math.max(1.5, x1 - x0), Math.max(1, rowH));
      ctx.strokeStyle = '#1d232a';
      ctx.lineWidth = 1;
      ctx.strokeRect(x0 - 0.5, rowY(row[focus]) - 0.5, Math.max(1.5, x1 - x0) + 1, Math.max(1, rowH) + 1);
      const mine = linkList.get(focus) || [];
      drawLinks(ctx, (l) => mine.includes(l) && visible[l.from] && visible[l.to], 2);
    }
    info.textContent = '';
    html('b', 'track ' + id[focus], info);
    info.appendChild(document.createTextNode(': frames ' + fmt(first[focus]) + ' to ' + fmt(last[focus]) + ', seen in ' +
      fmt(frames[focus]) + ', ' + fmt(distance[focus], 1) + ' px at ' + fmt(speed[focus], 1) + ' px/s' +
      (ended[focus] ? ', ended' : '') + (pinned === focus ? ' (kept; click again to let go)' : '')));
  }
  function pin(i) {
    pinned = i >= 0 && pinned !== i ? i : -1;
    hover = -1;
    applyFocus(true);
  }
  const rowTrack = (e) => { const el = e.target.closest('tr[data-i]'); return el ? Number(el.dataset.i) : -1; };
  tbody.addEventListener('mouseover', function (e) { setHover(rowTrack(e)); });
  tbody.addEventListener('mouseout', function () { setHover(-1); });
  tbody.addEventListener('click', function (e) { const i = rowTrack(e); if (i >= 0) pin(i); });
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') pin(-1); });

  // ---- Filter ----
  const minInput = $('min-frames');
  let minFrames = defaultMin;
  function countLine() {
    const sumShown = summarisedShown(minFrames), shown = shownCount + sumShown, hidden = total - shown;
    let text = 'showing ' + fmt(shown) + ' of ' + fmt(total) + (total === 1 ? ' track' : ' tracks');
    if (hidden > 0) text += '; ' + fmt(hidden) + ' shorter than ' + fmt(minFrames) + (minFrames === 1 ? ' frame' : ' frames') + ' hidden';
    if (sumShown > 0) text += '; ' + fmt(sumShown) + ' of the shown are summarised, too many to draw one by one';
    $('shown').textContent = text;
  }
  function applyFilter() {
    minFrames = Math.max(0, Math.floor(Number(minInput.value) || 0));
    shownCount = 0;
    for (let i = 0; i < N; ++i) { visible[i] = frames[i] >= minFrames; shownCount += visible[i]; }
    if (pinned >= 0 && !visible[pinned]) pinned = -1;
    if (hover >= 0 && !visible[hover]) hover = -1;
    countLine();
    drawScene();
    drawTimeline();
    fillTable();
    // The shown values in order, from the orders kept for the table: no sort per change.
    const ascending = (key) => {
      const o = order(key), v = columns[key], out = new Float64Array(shownCount);
      for (let j = 0, k = 0; j < N; ++j) if (visible[o[j]]) out[k++] = v[o[j]];
      return out;
    };
    const lengths = ascending('frames'), speeds = ascending('speed');
    const kept = summarised.lengths.filter((c) => c[0] >= minFrames);
    histogram($('hist-length'), lengths, kept.map((c) => [c[0], c[2]]), 'frames');
    histogram($('hist-speed'), speeds, kept.map((c) => [c[1] === -1000 ? 0 : Math.pow(10, c[1] / 10), c[2]]), 'px/s');
    applyFocus(true);
  }
  minInput.max = longest;
  minInput.value = defaultMin;
  minInput.addEventListener('input', applyFilter);
  $('faint').addEventListener('change', function () { drawScene(); });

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

  // What the page shows, for its tests: indexes turned into track ids.
  window.pelmoraReport = {
    defaultMin: defaultMin,
    total: total,
    shownIds: () => { const out = []; for (let i = 0; i < N; ++i) if (visible[i]) out.push(id[i]); return out; },
    rowOf: (t) => {
      const i = byId.get(t);
      if (i === undefined || row[i] < 0) return null;
      return { row: row[i], x0: fx(first[i]), x1: fx(last[i] + 1), y: rowY(row[i]), height: rowH };
    },
    rows: () => rowCount,
    timelineHeight: () => timelineHeight,
    links: () => links.filter((l) => visible[l.from] && visible[l.to]).map((l) => [l.kind, l.frame, id[l.from], id[l.to]]),
    allLinks: () => links.map((l) => [l.kind, l.frame, id[l.from], id[l.to]]),
    focusId: () => (focus >= 0 ? id[focus] : null),
    shapes: () => shapes,
    labels: () => labelBoxes.map((b) => Object.assign({}, b)),
    countedOf: (t) => { const i = byId.get(t); return i === undefined ? null : counted[i]; },
    scenePixel: (x, y) => {
      // The scene's colour at a point in scene units.
      const d = scene.getContext('2d').getImageData(Math.floor(x * sceneScale), Math.floor(y * sceneScale), 1, 1).data;
      return [d[0], d[1], d[2]];
    },
    clientPoint: (x, y) => {
      const box = scene.getBoundingClientRect();
      return [box.left + (x + 0.5) / W * box.width, box.top + (y + 0.5) / H * box.height];
    },
    timelinePoint: (t) => {
      const i = byId.get(t), box = timeline.getBoundingClientRect();
      return [box.left + (fx(first[i]) + fx(last[i] + 1)) / 2, box.top + rowY(row[i]) + rowH / 2];
    },
  };

  function draw() {
    sceneSize();
    applyFilter();
    document.body.dataset.ready = '1';
    document.body.dataset.readyMs = performance.now().toFixed(0);
  }
  summary();
  runInfo();
  countsTable();
  if (picture && !picture.complete) picture.decode().then(draw, draw);
  else draw();
  let resizeTimer = 0;
  window.addEventListener('resize', function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () { sceneSize(); drawScene(); drawTimeline(); applyFocus(true); }, 100);
  });
})();
