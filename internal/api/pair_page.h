// The phone pairing page served at GET /pair: one self-contained document
// (style and script inline). It opens a pairing session, shows its QR code,
// and asks for the result 2 s after each answer until the phone has claimed
// the machine.
// Every text from the daemon is inserted as text, never as markup.
#pragma once

namespace vellicor::api {

inline constexpr char kPairPage[] = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Pair with iPhone</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
background:#0b0d12;color:#e8eaf0;font:15px/1.5 -apple-system,system-ui,sans-serif}
.card{background:#161a22;border-radius:16px;padding:28px 32px;max-width:360px;text-align:center;
box-shadow:0 8px 30px rgba(0,0,0,.4)}
h1{font-size:20px;margin:12px 0 4px}img{width:280px;height:280px;border-radius:8px;background:#fff}
.muted{color:#9aa3b2}.ok{color:#3ecf6e;font-weight:700}button{margin-top:12px;padding:8px 16px;
border:0;border-radius:8px;background:#3b6cf6;color:#fff;font-size:15px;cursor:pointer}
</style></head><body><div class="card" id="card"><p>Creating a secure, one-time code…</p></div>
<script>
"use strict";
const card = document.getElementById("card");
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function fail(msg) {
  card.replaceChildren(el("p", "Could not start pairing."), el("p", msg, "muted"));
  const b = el("button", "Try again");
  b.onclick = start;
  card.appendChild(b);
}
async function start() {
  card.replaceChildren(el("p", "Creating a secure, one-time code…"));
  let s;
  try {
    const r = await fetch("/api/runner/pair/start", {method: "POST"});
    if (!r.ok) return fail(await r.text());
    s = await r.json();
  } catch (e) { return fail(String(e)); }
  const img = el("img");
  img.alt = "Pairing code";
  img.src = "/api/runner/pair/qr?value=" + encodeURIComponent(s.pairing_url || "");
  const status = el("p", "Waiting for iPhone…", "muted");
  card.replaceChildren(
      el("p", "On your iPhone, tap \u201cAdd machine\u201d, then \u201cScan runner code\u201d."),
      img, el("h1", s.machine_name || ""), el("p", "This code expires in 10 minutes.", "muted"),
      status);
  // The next poll is asked for 2 s after the previous answer, never while
  // one is still out: a slow back end must not see them pile up.
  async function poll() {
    try {
      const r = await fetch("/api/runner/pair/result", {method: "POST",
          headers: {"Content-Type": "application/json"},
          body: JSON.stringify({id: s.id, secret: s.secret})});
      if (r.ok) {
        const res = await r.json();
        if (res.status === "claimed") {
          status.replaceChildren(document.createTextNode("Connected to "),
                                 el("span", res.org_slug || "", "ok"));
          status.after(el("p", "You can close this window.", "muted"));
          return;
        }
      }
    } catch (e) {}
    setTimeout(poll, 2000);
  }
  setTimeout(poll, 2000);
}
start();
</script></body></html>
)html";

}  // namespace vellicor::api
