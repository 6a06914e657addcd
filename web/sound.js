// The page's side of the web edition's sound (src/web/web_sound.cpp): each pass of the
// song, as the player renders it in wasm, goes into one AudioBuffer, played by one
// AudioBufferSourceNode that starts on the sample frame where the previous pass's ends;
// the output clock says which pass is heard and how far into it. Linked with
// --js-library. window.ruceLog holds, for each of the last 4096 frames,
// [performance.now() in ms, the frame's t in s, the seconds of the pass's song heard].

var LibraryRuceSound = {
  $RuceSound: {
    // The rate the player renders at: the context runs at it, so nothing is resampled
    // between the render and the output.
    rate: 44100,
    passFrames: 0,
    blockFrames: 1024,
    // A 16-bit sample s is played as s / 32768, exact in a float.
    sampleScale: 32768,
    // The first pass starts this far ahead of the context's time when it is scheduled,
    // so that its first frame is not already past when the render thread gets to it.
    leadSeconds: 0.1,
    // A later pass that could not be started on its frame (rendered too late) starts
    // this far ahead of the time it is scheduled at.
    lateLeadSeconds: 0.05,
    ctx: null,
    passes: [],
    logSize: 4096,
    log: null,
    logNext: 0,
    logCount: 0,

    // The pass's buffer, made on its first block: a context is not needed for it.
    passBuffer: function (pass) {
      var p = RuceSound.passes[pass];
      if (!p) {
        var buffer = new AudioBuffer({ length: RuceSound.passFrames, numberOfChannels: 2, sampleRate: RuceSound.rate });
        p = { buffer: buffer, left: buffer.getChannelData(0), right: buffer.getChannelData(1),
              rendered: false, frame: -1, start: -1, node: null };
        RuceSound.passes[pass] = p;
      }
      return p;
    },

    // The first sample frame at or after `seconds` whose time, frame / rate in double,
    // turns back into that frame exactly: the node then starts on it, with nothing
    // to interpolate.
    frameAtOrAfter: function (seconds) {
      var f = Math.ceil(seconds * RuceSound.rate);
      while ((f / RuceSound.rate) * RuceSound.rate !== f) f++;
      return f;
    },

    // Starts every rendered pass that can be: the first once the context runs, each
    // later one on the frame where the one before it ends.
    schedule: function () {
      var ctx = RuceSound.ctx;
      if (!ctx || ctx.state !== "running") return;
      for (var i = 0; i < RuceSound.passes.length; i++) {
        var p = RuceSound.passes[i];
        if (!p || p.start >= 0) continue;
        if (!p.rendered) return;
        var frame;
        if (i === 0) {
          frame = RuceSound.frameAtOrAfter(ctx.currentTime + RuceSound.leadSeconds);
        } else {
          var before = RuceSound.passes[i - 1];
          if (!before || before.start < 0) return;
          frame = before.frame + RuceSound.passFrames;
          if (frame / RuceSound.rate < ctx.currentTime + RuceSound.lateLeadSeconds)
            frame = RuceSound.frameAtOrAfter(ctx.currentTime + RuceSound.lateLeadSeconds);
        }
        var node = new AudioBufferSourceNode(ctx, { buffer: p.buffer });
        node.connect(ctx.destination);
        p.frame = frame;
        p.start = frame / RuceSound.rate;
        p.node = node;
        node.onended = RuceSound.ended.bind(null, i);
        node.start(p.start);
        // The samples now belong to the node.
        p.left = null;
        p.right = null;
      }
    },

    // A pass played out lets its buffer go; its start stays for the clock.
    ended: function (pass) {
      var p = RuceSound.passes[pass];
      if (!p) return;
      if (p.node) p.node.disconnect();
      p.node = null;
      p.buffer = null;
    },

    blockSums: function (pass) {
      var SAMPLE_SCALE = RuceSound.sampleScale;
      var p = RuceSound.passes[pass];
      if (!p || !p.rendered || !p.buffer) return null;
      var left = p.buffer.getChannelData(0), right = p.buffer.getChannelData(1);
      var n = RuceSound.blockFrames, sums = [];
      for (var at = 0; at < RuceSound.passFrames; at += n) {
        var h = 2166136261;
        for (var i = at; i < at + n; i++) {
          var l = Math.round(left[i] * SAMPLE_SCALE) & 0xffff, r = Math.round(right[i] * SAMPLE_SCALE) & 0xffff;
          h = Math.imul(h ^ (l & 0xff), 16777619);
          h = Math.imul(h ^ (l >> 8), 16777619);
          h = Math.imul(h ^ (r & 0xff), 16777619);
          h = Math.imul(h ^ (r >> 8), 16777619);
        }
        sums.push(h >>> 0);
      }
      return sums;
    },

    // The context time heard at performance.now() = nowMs: the output timestamp's
    // contextTime moved on by the time since its performanceTime. -1 before the
    // output reports anything.
    heardAt: function (nowMs) {
      var ts = RuceSound.ctx.getOutputTimestamp();
      if (!ts || !(ts.contextTime > 0)) return -1;
      return ts.contextTime + (nowMs - ts.performanceTime) / 1000;
    },
  },

  ruce_sound_available__deps: ["$RuceSound"],
  ruce_sound_available: function (passFrames) {
    RuceSound.passFrames = passFrames;
    RuceSound.log = [];
    for (var i = 0; i < RuceSound.logSize; i++) RuceSound.log.push([0, 0, 0]);
    Object.defineProperty(window, "ruceLog", {
      configurable: true,
      get: function () {
        var out = [];
        var first = (RuceSound.logNext - RuceSound.logCount + RuceSound.logSize) % RuceSound.logSize;
        for (var k = 0; k < RuceSound.logCount; k++) out.push(RuceSound.log[(first + k) % RuceSound.logSize].slice());
        return out;
      },
    });
    // For the tests: the FNV-1a checksum of each block of a pass's song as the page
    // holds it, over the 16-bit samples as the native demo writes them; null for a
    // pass not rendered yet or already played out.
    window.ruceSongBlocks = RuceSound.blockSums;
    return typeof AudioContext === "function" && typeof AudioBuffer === "function" &&
           typeof AudioContext.prototype.getOutputTimestamp === "function" ? 1 : 0;
  },

  ruce_sound_put_block__deps: ["$RuceSound"],
  ruce_sound_put_block: function (pass, block, samples) {
    var p = RuceSound.passBuffer(pass);
    var SAMPLE_SCALE = RuceSound.sampleScale;
    var n = RuceSound.blockFrames;
    var at = block * n;
    var s = samples >> 1;
    // The native demo's 16-bit samples, each over 32768: Chromium's 16-bit output
    // (PulseAudio here) multiplies by 32768, so the same samples come out again; over
    // 32767, every sample beyond half scale came out one step louder.
    for (var i = 0; i < n; i++) {
      p.left[at + i] = HEAP16[s + 2 * i] / SAMPLE_SCALE;
      p.right[at + i] = HEAP16[s + 2 * i + 1] / SAMPLE_SCALE;
    }
  },

  ruce_sound_pass_rendered__deps: ["$RuceSound"],
  ruce_sound_pass_rendered: function (pass) {
    RuceSound.passBuffer(pass).rendered = true;
    RuceSound.schedule();
  },

  ruce_sound_resume__deps: ["$RuceSound"],
  // Made on the first gesture (or ?autoplay); a context the browser held suspended
  // is started again by the next gesture. The picture follows the output clock, not
  // the context's own time, so the longer output buffer of "playback" costs the sync
  // nothing and rides over a busy machine's stalls.
  ruce_sound_resume: function () {
    if (!RuceSound.ctx)
      RuceSound.ctx = new AudioContext({ sampleRate: RuceSound.rate, latencyHint: "playback" });
    if (RuceSound.ctx.state === "suspended") RuceSound.ctx.resume().catch(function () {});
  },

  ruce_sound_heard__deps: ["$RuceSound"],
  ruce_sound_heard: function (nowMs, out) {
    if (!RuceSound.ctx) return 0;
    RuceSound.schedule();
    if (RuceSound.ctx.state !== "running") return 0;
    var heard = RuceSound.heardAt(nowMs);
    if (heard < 0) return 0;
    for (var i = RuceSound.passes.length - 1; i >= 0; i--) {
      var p = RuceSound.passes[i];
      if (p && p.start >= 0 && p.start <= heard) {
        HEAPF64[out >> 3] = i;
        HEAPF64[(out >> 3) + 1] = heard - p.start;
        return 1;
      }
    }
    return 0;
  },

  ruce_sound_log__deps: ["$RuceSound"],
  ruce_sound_log: function (nowMs, t, heardS) {
    var e = RuceSound.log[RuceSound.logNext];
    e[0] = nowMs;
    e[1] = t;
    e[2] = heardS;
    RuceSound.logNext = (RuceSound.logNext + 1) % RuceSound.logSize;
    if (RuceSound.logCount < RuceSound.logSize) RuceSound.logCount++;
  },
};

mergeInto(LibraryManager.library, LibraryRuceSound);
