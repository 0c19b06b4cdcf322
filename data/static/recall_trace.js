/* Recall trace: an expandable list of recalled memories. No dependencies; every text is set
 * through textContent, so item texts can never become markup. Colours come from the host's CSS
 * variables (--code, --txt, --line, --sub, --accent, --warn) with light defaults. */
(function (global) {
  "use strict";

  function el(tag, style, text) {
    var node = document.createElement(tag);
    if (style) node.setAttribute("style", style);
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function render(container, items, options) {
    if (!container) return null;
    var opts = options || {};
    var list = Array.isArray(items) ? items : [];
    while (container.firstChild) container.removeChild(container.firstChild);

    var box = el("div",
      "background:var(--code,#f6f8fa);color:var(--txt,#24292f);border:1px solid var(--line,#d0d7de);" +
      "border-radius:8px;padding:10px 12px;font-size:13px;line-height:1.6");
    box.className = "rt-box";
    if (opts.title) box.appendChild(el("div", "font-weight:600;margin-bottom:6px", opts.title));

    if (list.length === 0) {
      box.appendChild(el("div", "color:var(--sub,#57606a)", opts.emptyText || ""));
      container.appendChild(box);
      return box;
    }

    var ol = el("ol", "margin:0;padding-left:22px");
    ol.className = "rt-list";
    list.forEach(function (item, i) {
      var entry = item || {};
      var li = el("li", "margin:4px 0");
      li.className = "rt-item";
      var details = el("details", "background:transparent;border:0;padding:0;margin:0");
      var summary = el("summary", "cursor:pointer;color:var(--txt,#24292f)", entry.summary || "—");
      details.appendChild(summary);
      var body = el("div", "margin:4px 0 2px 2px;color:var(--sub,#57606a);font-size:12px");
      body.appendChild(el("span", "color:var(--accent,#0969da)", "来源 Agent："));
      body.appendChild(el("span", null, entry.source || "—"));
      body.appendChild(el("span", "margin-left:10px", "排名 #" + (i + 1)));
      details.appendChild(body);
      li.appendChild(details);
      ol.appendChild(li);
    });
    box.appendChild(ol);
    container.appendChild(box);
    return box;
  }

  global.RecallTrace = { render: render, version: "1.0" };
})(typeof window !== "undefined" ? window : this);
