/* Appliance web interface: the one script of every page.
 * Translated texts come from data- attributes of the element with the id
 * "texts" (the templates write them), never from this file. */
(function () {
  "use strict";

  function text(name, fallback) {
    var t = document.getElementById("texts");
    return (t && t.dataset[name]) || fallback;
  }

  /* A poll that got the login page (an expired session) instead of its
   * text: show a notice with a link instead of breaking. */
  function relogin() {
    if (document.getElementById("relogin")) return;
    var main = document.querySelector("main") || document.body;
    var n = document.createElement("div");
    n.id = "relogin";
    n.className = "note err";
    n.setAttribute("role", "alert");
    n.appendChild(document.createTextNode(text("relogin", "Your session has ended.") + " "));
    var a = document.createElement("a");
    a.href = "/index.html";
    a.textContent = text("login", "Log in again");
    n.appendChild(a);
    main.insertBefore(n, main.firstChild);
  }

  function get(url, done, fail) {
    var x = new XMLHttpRequest();
    x.open("GET", url, true);
    x.onload = function () {
      if (x.status === 200) done(x.responseText, x);
      else if (fail) fail(x.status);
    };
    x.onerror = function () { if (fail) fail(0); };
    x.send();
  }

  function looksLikePage(body) {
    return /^\s*<(!doctype|html)/i.test(body);
  }

  /* Loads a streamed fragment into the box of the information page. The
   * fragment comes in the language of the page (the setting); lang is
   * accepted for the fragments' links and otherwise not used, so that a
   * fixed code in a link never switches the device's language. */
  window.filler = function (url, lang) {
    var box = document.getElementById("box");
    if (!box) { window.location.href = url; return false; }
    if (typeof lang !== "string" || !/^[a-z]{2}$/.test(lang)) lang = document.documentElement.lang;
    box.setAttribute("aria-busy", "true");
    box.innerHTML = "";
    var p = document.createElement("p");
    p.className = "muted";
    p.textContent = text("loading", "Loading...");
    box.appendChild(p);
    get(url, function (body, x) {
      box.removeAttribute("aria-busy");
      if (/\/(index|start)(_[a-z]{2})?\.html$/.test(x.responseURL || "")) { relogin(); return; }
      var type = x.getResponseHeader("Content-Type") || "";
      if (/^text\/plain/.test(type)) {
        var pre = document.createElement("pre");
        pre.textContent = body;
        box.innerHTML = "";
        box.appendChild(pre);
      } else if (looksLikePage(body) && /<nav class="side"/.test(body)) {
        /* A whole page (a template row): show its content only. */
        var doc = new DOMParser().parseFromString(body, "text/html");
        var m = doc.querySelector("main");
        box.innerHTML = m ? m.innerHTML : "";
        startWorkload(box);
      } else {
        box.innerHTML = body;
      }
    }, function (status) {
      box.removeAttribute("aria-busy");
      box.textContent = text("failed", "The request failed.") + " (" + status + ")";
    });
    return false;
  };

  /* Copies network n of the scan table into the Wi-Fi form. The name
   * cell holds the SSID exactly: blanks at its ends are part of it. */
  window.trans = function (n) {
    var name = document.getElementById("WN" + n);
    var field = document.querySelector("[name=wifi_name]");
    if (name && field) {
      field.value = name.textContent;
      field.focus();
    }
    var flags = document.getElementById("WE" + n);
    var enc = document.querySelector("select[name=wifi_encrypt]");
    if (flags && enc) {
      var f = flags.textContent;
      var want = /WPA2/.test(f) ? (/CCMP/.test(f) && /TKIP/.test(f) ? "AESTKIP2" : /TKIP/.test(f) ? "TKIP2" : "AES2")
        : /WPA/.test(f) ? (/CCMP/.test(f) && /TKIP/.test(f) ? "AESTKIP" : /TKIP/.test(f) ? "TKIP" : "AES")
        : /WEP/.test(f) ? "WepOpen" : "---";
      for (var i = 0; i < enc.options.length; i++)
        if (enc.options[i].value === want) enc.selectedIndex = i;
    }
    var mode = document.querySelector("select[name=wifi_mode]");
    if (mode) for (var j = 0; j < mode.options.length; j++)
      if (mode.options[j].value === "infra") mode.selectedIndex = j;
    return false;
  };

  /* The Wi-Fi scan: ask for a scan, then poll until the table is there.
   * Each poll asks again: the device sends nothing while its scan is
   * pending and repeats one whose results never came. */
  function scanWifi(button) {
    var body = document.getElementById("wifis");
    var state = document.getElementById("wifistate");
    if (!body) return;
    button.disabled = true;
    state.textContent = text("scanning", "Scanning...");
    var tries = 0;
    function poll(url) {
      get(url, function (t) {
        if (looksLikePage(t)) { button.disabled = false; relogin(); return; }
        /* "SCANNING|" alone is the pending scan; "SCANNING|rows" is the
         * supplicant's own state (looking for its network) with a table. */
        if (/^SCANNING\|\s*$/.test(t) && ++tries < 30) { setTimeout(function () { poll("/network/wifis.html?scan=1"); }, 1000); return; }
        var bar = t.indexOf("|");
        if (bar < 0) { button.disabled = false; state.textContent = text("failed", "The request failed."); return; }
        state.textContent = t.substring(0, bar);
        body.innerHTML = t.substring(bar + 1);
        button.disabled = false;
      }, function (s) { button.disabled = false; state.textContent = text("failed", "The request failed.") + " (" + s + ")"; });
    }
    poll("/network/wifis.html?scan=1");
  }

  /* The update pages poll the state: "text|idle|done|". */
  function pollUpdate(el) {
    var bar = el.querySelector(".bar > div");
    var msg = el.querySelector(".msg");
    function once() {
      get("/maintenance/updatestate.html", function (t) {
        var f = t.split("|");
        if (looksLikePage(t) || f.length < 3) { relogin(); return; }
        if (msg) msg.innerHTML = f[0];
        var done = parseInt(f[2], 10) || 0;
        if (bar) bar.style.width = Math.max(0, Math.min(100, done)) + "%";
        if (f[1] === "18" || done >= 100) {
          setTimeout(function () { window.location.href = "/start.html"; }, 20000);
          return;
        }
        setTimeout(once, 2000);
      }, function () { setTimeout(once, 4000); });
    }
    once();
  }

  /* The workload page polls 16 fields and reloads the picture. */
  var wlTimer = null;
  function startWorkload(root) {
    var el = (root || document).querySelector("[data-wload]");
    if (!el) return;
    if (wlTimer) clearTimeout(wlTimer);
    var names = ["Idle0", "Idle1", "Mavail", "Mfree", "Tcpu", "Tbox", "Tbx2", "Tbx3", "Pg1", "Pg2", "Pg3", "Pg4", "CPUFRQ", "UsbInMax", "UsbOutMax", "Fan"];
    /* Only the cells the page shows for this model; the fan in the
     * page's own (translated) words. */
    var cells = {};
    for (var k = 0; k < names.length; k++) {
      var cell = el.querySelector("[data-f=" + names[k] + "]");
      if (cell && cell.textContent.trim() !== "") cells[names[k]] = cell;
    }
    var fan = { "fan is running": el.dataset.fanon, "fan is stopped": el.dataset.fanoff };
    var img = el.querySelector("img");
    function once() {
      if (!document.body.contains(el)) return;
      get("/info/wloadstate.html", function (t) {
        var f = t.replace(/\s+$/, "").split("|");
        if (looksLikePage(t) || f.length < 16) { relogin(); return; }
        for (var i = 0; i < names.length; i++) {
          var c = cells[names[i]];
          if (c) c.textContent = names[i] === "Fan" ? fan[f[i]] || f[i] : f[i];
        }
        if (img) img.src = "/bin/workload.bmp?t=" + Date.now();
        wlTimer = setTimeout(once, 5000);
      }, function () { wlTimer = setTimeout(once, 10000); });
    }
    once();
  }

  /* The waiting page counts down, then opens the page its refresh element
   * names once the device answers: after a restart, when the device is
   * back, however long that takes. The refresh element stands in a
   * noscript element and works alone in a browser without scripts. */
  function countdown(el) {
    var left = parseInt(el.dataset.howlong, 10) || 0;
    var out = el.querySelector(".left");
    var ns = document.querySelector("noscript[data-refresh]");
    var m = ns ? /url=([^"'\s>]+)/i.exec(ns.textContent) : null;
    var to = m ? m[1].replace(/&amp;/g, "&") : "";
    function tick() {
      if (out) out.textContent = String(Math.max(left, 0));
      if (left-- > 0) { setTimeout(tick, 1000); return; }
      if (to) arrive(to);
    }
    tick();
  }

  function arrive(to) {
    var a = document.createElement("a");
    a.href = to;
    if (a.origin !== window.location.origin) { window.location.href = to; return; }
    var x = new XMLHttpRequest();
    x.open("GET", to, true);
    x.timeout = 5000;
    x.onload = function () { window.location.href = to; };
    x.onerror = x.ontimeout = function () { setTimeout(function () { arrive(to); }, 2000); };
    x.send();
  }

  /* Language menu: the same page in another language. */
  function langLinks() {
    var path = window.location.pathname.replace(/_[a-z]{2}(?=\.|$)/, "");
    if (/\/$/.test(path)) path += "index.html";
    var links = document.querySelectorAll("a[data-lang]");
    for (var i = 0; i < links.length; i++) {
      var code = links[i].dataset.lang;
      var dot = path.lastIndexOf(".");
      var slash = path.lastIndexOf("/");
      var p = /^\/help\/help[a-z]{2}\.html$/.test(path) ? "/help/help" + code + ".html"
        : dot > slash ? path.substring(0, dot) + "_" + code + path.substring(dot) : path + "_" + code;
      links[i].href = p;
    }
  }

  function markHere() {
    var here = window.location.pathname.replace(/_[a-z]{2}(?=\.|$)/, "");
    var links = document.querySelectorAll("nav.side a");
    for (var i = 0; i < links.length; i++)
      if (links[i].getAttribute("href") === here) { links[i].className = "here"; links[i].setAttribute("aria-current", "page"); }
  }

  document.addEventListener("click", function (e) {
    var t = e.target.closest ? e.target.closest("[data-confirm]") : null;
    if (t && !window.confirm(t.dataset.confirm)) { e.preventDefault(); return; }
    var s = e.target.closest ? e.target.closest("[data-scan]") : null;
    if (s) { e.preventDefault(); scanWifi(s); }
    var c = e.target.closest ? e.target.closest("[data-copy]") : null;
    if (c) {
      var from = document.getElementById(c.dataset.copy), to = document.getElementById(c.dataset.to);
      if (from && to) { to.value = from.textContent.trim(); to.focus(); }
    }
    var f = e.target.closest ? e.target.closest("[data-fill]") : null;
    if (f) { e.preventDefault(); window.filler(f.dataset.fill, document.documentElement.lang); }
  });

  document.addEventListener("DOMContentLoaded", function () {
    langLinks();
    markHere();
    var up = document.querySelector("[data-update]");
    if (up) pollUpdate(up);
    var w = document.querySelector("[data-howlong]");
    if (w) countdown(w);
    var box = document.getElementById("box");
    if (box && box.dataset.boxit) window.filler(box.dataset.boxit, document.documentElement.lang);
    startWorkload(document);
  });
})();
