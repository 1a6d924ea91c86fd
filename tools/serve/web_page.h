// web_page.h - the service's page at /: every camera's state and counts,
// refreshed every two seconds from the API. No external resources; the
// script is served at /page.js so that the page's policy needs no inline
// script, and every value goes in as text, never as markup.
#ifndef PELMORA_SERVE_WEB_PAGE_H
#define PELMORA_SERVE_WEB_PAGE_H

namespace pelmora_serve {

// The order of the header cells must match the arrays that the script passes to row(), and the ids
// here are the ones it looks up. The classes up, connecting and down colour a state cell when the
// API's state has that name. The script tag stands last in the body, so the elements exist when it
// runs. The raw string ends at the first parenthesis followed by a double quote, so the page's
// text must not contain that pair.
inline constexpr const char* kPageHtml = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>pelmora-serve</title>
<style>
body { font: 14px system-ui, sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { padding: 0.3em 0.8em; border-bottom: 1px solid #ddd; text-align: right; }
th:first-child, td:first-child { text-align: left; }
.up { color: #080; } .connecting { color: #b60; } .down { color: #c00; }
#error { color: #c00; }
</style>
</head>
<body>
<h1>pelmora-serve</h1>
<p id="error"></p>
<table id="cameras">
<thead><tr><th>camera</th><th>state</th><th>size</th><th>fps</th><th>frames</th><th>skipped</th>
<th>tracks</th><th>reconnects</th></tr></thead>
<tbody></tbody>
</table>
<table id="counts">
<thead><tr><th>camera</th><th>line or zone</th><th>in</th><th>out</th><th>inside now</th></tr></thead>
<tbody></tbody>
</table>
<p>Token (for a page opened from another host): <input id="token" type="password" size="40"></p>
<script src="/page.js"></script>
</body>
</html>
)";

// refresh() waits for both answers before it clears a table, so a failed request leaves the last
// rows in place and shows its message in #error; the next good round empties it. get() turns a
// status that is not OK into an exception with the API's own error text. sessionStorage keeps the
// token across reloads of the same tab. Only the second cell of a camera row takes the state as
// its class; rows of counts pass no state.
inline constexpr const char* kPageJs = R"(
"use strict";
const tokenInput = document.getElementById("token");
tokenInput.value = sessionStorage.getItem("pelmora-token") || "";
tokenInput.addEventListener("change", () => sessionStorage.setItem("pelmora-token", tokenInput.value));

function row(body, cells, state) {
  const tr = document.createElement("tr");
  cells.forEach((value, i) => {
    const td = document.createElement("td");
    td.textContent = value;
    if (i === 1 && state) td.className = state;
    tr.appendChild(td);
  });
  body.appendChild(tr);
}

async function get(path) {
  const headers = tokenInput.value ? {Authorization: "Bearer " + tokenInput.value} : {};
  const r = await fetch(path, {headers});
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || r.statusText);
  return body;
}

async function refresh() {
  try {
    const [cameras, counts] = await Promise.all([get("/api/cameras"), get("/api/counts")]);
    const cbody = document.querySelector("#cameras tbody");
    cbody.replaceChildren();
    for (const c of cameras.cameras)
      row(cbody, [c.name, c.state, c.width ? c.width + "x" + c.height : "", c.fps.toFixed(1), c.frames, c.skipped,
                  c.tracks_active, c.reconnects], c.state);
    const kbody = document.querySelector("#counts tbody");
    kbody.replaceChildren();
    for (const c of counts.cameras) {
      for (const [name, t] of Object.entries(c.lines)) row(kbody, [c.camera, name, t.in, t.out, ""]);
      for (const [name, z] of Object.entries(c.zones)) row(kbody, [c.camera, name, "", "", z.occupancy]);
    }
    document.getElementById("error").textContent = "";
  } catch (e) {
    document.getElementById("error").textContent = e.message;
  }
}
refresh();
setInterval(refresh, 2000);
)";

} // namespace pelmora_serve

#endif
