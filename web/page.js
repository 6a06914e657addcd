// The page around the demo: the gesture that starts it (browsers let sound begin only
// inside one), ?autoplay, full screen, and the program's module settings. The demo
// itself is ruce.js / ruce.wasm; the still mode (?still=T) needs none of this but the
// module settings.
"use strict";
(function () {
  const query = new URLSearchParams(window.location.search);
  const still = query.has("still");
  const autoplay = query.has("autoplay");
  const stage = document.getElementById("stage");
  const hint = document.getElementById("hint");
  const failure = document.getElementById("failure");
  let ready = false;   // the program has started and can take the gesture
  let asked = false;   // a gesture (or ?autoplay) came before the program was ready
  let playing = false;

  function start() {
    if (ready) Module._ruce_web_start();
    else asked = true;
  }

  function toggleFullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(function () {});
    } else if (stage.requestFullscreen) {
      stage.requestFullscreen().catch(function () {});
    }
  }

  // Called by the program once it has started up and can take the gesture.
  window.ruceOnReady = function () {
    ready = true;
    if (asked || autoplay) Module._ruce_web_start();
  };
  window.ruceOnPlaying = function () {
    playing = true;
    hint.hidden = true;
  };
  window.ruceOnFailed = function (why) {
    failure.textContent = why;
    failure.hidden = false;
    hint.hidden = true;
  };

  if (!still) {
    hint.hidden = false;
    window.addEventListener("pointerdown", start);
    window.addEventListener("keydown", function (e) {
      if (e.repeat) return;
      start();
      if (e.key === "f" || e.key === "F") toggleFullscreen();
    });
    window.addEventListener("dblclick", toggleFullscreen);
  }

  window.Module = {
    canvas: document.getElementById("canvas"),
    print: function (text) { console.log(text); },
    printErr: function (text) { console.error(text); },
  };
})();
