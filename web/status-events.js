// The status page follows the server's event stream: on every change the
// page's tables are fetched anew and put in place, without reloading the
// page. A browser without EventSource keeps the page's own refresh.
(function () {
  "use strict";
  if (!window.EventSource || !window.fetch || !window.DOMParser) return;
  var source = null;
  var waiting = null;
  var updates = 0;

  function refresh() {
    waiting = null;
    fetch(window.location.href, {cache: "no-store", credentials: "same-origin"})
      .then(function (answer) { return answer.ok ? answer.text() : Promise.reject(answer.status); })
      .then(function (html) {
        var fresh = new DOMParser().parseFromString(html, "text/html").querySelectorAll("table.grid");
        var shown = document.querySelectorAll("table.grid");
        if (fresh.length !== shown.length) return;
        for (var i = 0; i < shown.length; ++i) shown[i].innerHTML = fresh[i].innerHTML;
        document.documentElement.setAttribute("data-event-updates", String(++updates));
      })
      .catch(function () { /* the next event tries again */ });
  }

  // Several events in a row (a writer's state and its order) make one fetch.
  function changed() {
    if (waiting === null) waiting = window.setTimeout(refresh, 300);
  }

  function follow() {
    if (source !== null) return;
    source = new EventSource("/events");
    ["writer", "started", "disc", "queued", "finished", "reload"].forEach(function (name) {
      source.addEventListener(name, changed);
    });
  }

  // The stream starts once someone uses the page, or after a while: a
  // stream that is open from the first moment would keep programs that
  // wait for the page to finish loading (screenshot tools) waiting.
  ["mousemove", "mousedown", "keydown", "touchstart", "scroll"].forEach(function (name) {
    window.addEventListener(name, follow, {once: true, passive: true});
  });
  window.setTimeout(follow, 20000);
})();
