
"use strict";
(() => {
  const data = JSON.parse(document.getElementById("frames").textContent);
  const $ = (id) => document.getElementById(id);
  const map = $("map"), stage = $("stage"), picture = $("picture"), overlay = $("overlay");
  const slider = $("slider"), play = $("play"), siteSelect = $("site-select");
  const SVG = "http://www.w3.org/2000/svg";
  const MAX_ZOOM = 32, RING_PX = 1, LABEL_PX = 12, SCALEBAR_SHARE = 0.28;
  let site = data.sites[0], index = 0, speed = 1, timer = null, playing = false;
  let zoom = 1, panX = 0, panY = 0, preloaded = [];

  const frames = () => site.frames;
  const frame = () => site.frames[index];
  const mapSize = () => map.clientWidth;

  function element(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
    parent.appendChild(node);
    return node;
  }

  // Picture pixels per screen pixel at the present zoom: rings and labels keep their size.
  const unit = () => data.picture / (mapSize() * zoom || 1);

  function drawOverlay() {
    overlay.replaceChildren();
    const f = frame(), u = unit(), c = data.radar + 0.5;
    if (f.gate) {
      const step = f.ringKm * 1000 / f.gate;
      for (let k = 1; k * step < data.radius; k++) {
        element("circle", {class: "ring", cx: c, cy: c, r: k * step, "stroke-width": RING_PX * u},
                overlay);
        const label = element("text", {x: c + 4 * u, y: c - k * step - 4 * u,
                                       "font-size": LABEL_PX * u, "stroke-width": 3 * u}, overlay);
        label.textContent = `${k * f.ringKm} km`;
      }
    }
    const arm = 6 * u;
    element("path", {class: "centre", d: `M${c - arm} ${c}H${c + arm}M${c} ${c - arm}V${c + arm}`,
                     "stroke-width": RING_PX * u}, overlay);
  }

  function drawScalebar() {
    const f = frame(), bar = $("scalebar");
    bar.hidden = !f.gate;
    if (!f.gate) return;
    const screenPerKm = 1000 / f.gate / unit();
    const fits = data.ringStepsKm.filter((km) => km * screenPerKm <= SCALEBAR_SHARE * mapSize());
    const km = fits.length ? fits[fits.length - 1] : data.ringStepsKm[0];
    bar.firstElementChild.style.width = `${km * screenPerKm}px`;
    bar.lastElementChild.textContent = `${km} km`;
  }

  function applyView() {
    const size = mapSize();
    zoom = Math.min(MAX_ZOOM, Math.max(1, zoom));
    panX = Math.min(0, Math.max(size - size * zoom, panX));
    panY = Math.min(0, Math.max(size - size * zoom, panY));
    stage.style.transform = `translate(${panX}px, ${panY}px) scale(${zoom})`;
    // Enlarged, each pixel stays a sharp square; reduced, the browser's smoothing reads better.
    map.classList.toggle("crisp", size * zoom >= data.picture);
    drawOverlay();
    drawScalebar();
  }

  function zoomAt(factor, x, y) {
    const next = Math.min(MAX_ZOOM, Math.max(1, zoom * factor));
    panX = x - (x - panX) * next / zoom;
    panY = y - (y - panY) * next / zoom;
    zoom = next;
    applyView();
  }

  function writeHash() {
    const params = new URLSearchParams();
    if (data.sites.length > 1) params.set("site", site.label);
    if (!playing) params.set("frame", String(index + 1));
    const hash = params.toString();
    try {
      history.replaceState(null, "", hash ? `#${hash}` : location.pathname + location.search);
    } catch (error) {
      // Some browsers refuse to touch the history of a file: page; the page works without.
    }
  }

  function shown() {
    map.dataset.frame = String(index + 1);
  }

  function show(i) {
    const n = frames().length;
    index = Math.min(n - 1, Math.max(0, i));
    const f = frame();
    $("missing").hidden = true;
    if (picture.getAttribute("src") !== f.src) {
      delete map.dataset.frame;
      picture.setAttribute("src", f.src);
    }
    if (picture.complete && picture.naturalWidth) shown();
    $("time").textContent = f.label;
    $("count").textContent = `${index + 1} / ${n}`;
    $("name").textContent = f.name;
    $("range").textContent = f.gate
      ? `${f.gate} m gates, ${data.radius * f.gate / 1000} km to the edge; ` +
        `rings every ${f.ringKm} km`
      : "The data drawn has no one gate interval: no range rings, no km scale.";
    slider.max = String(n - 1);
    slider.value = String(index);
    document.title = `${site.label} ${f.label}`;
    drawOverlay();
    drawScalebar();
    writeHash();
  }

  picture.addEventListener("load", () => {
    picture.classList.remove("broken");
    shown();
  });
  picture.addEventListener("error", () => {
    picture.classList.add("broken");  // no broken-image sign over the map
    const missing = $("missing");
    missing.textContent = `Picture not found: ${frame().name}`;
    missing.hidden = false;
    shown();
  });

  function whenShown(then) {
    if (picture.complete) then();
    else picture.addEventListener("load", then, {once: true});
  }

  function schedule() {
    clearTimeout(timer);
    const last = index === frames().length - 1;
    timer = setTimeout(() => {
      if (!playing) return;
      show(last ? 0 : index + 1);
      whenShown(() => { if (playing) schedule(); });
    }, (last ? data.lastFrameMs : data.frameMs) / speed);
  }

  function setPlaying(on) {
    playing = on && frames().length > 1;
    play.classList.toggle("playing", playing);
    play.setAttribute("aria-label", playing ? "Pause" : "Play");
    play.title = playing ? "Pause (Space)" : "Play (Space)";
    clearTimeout(timer);
    if (playing) schedule();
    writeHash();
  }

  function step(by) {
    setPlaying(false);
    const n = frames().length;
    show((index + by + n) % n);
  }

  function chooseSite(next) {
    site = next;
    $("site").textContent = site.label;
    siteSelect.value = site.label;
    const f = site.frames;
    $("first").textContent = f[0].label;
    $("last").textContent = f.length > 1 ? f[f.length - 1].label : "";
    // Every picture of the site is fetched at once, so that the loop never waits on one.
    preloaded = f.map((entry) => {
      const image = new Image();
      image.src = entry.src;
      return image;
    });
  }

  function readHash() {
    const params = new URLSearchParams(location.hash.slice(1));
    const named = data.sites.find((s) => s.label === params.get("site"));
    const number = Number.parseInt(params.get("frame") ?? "", 10);
    return {site: named ?? data.sites[0], frame: Number.isFinite(number) ? number - 1 : null};
  }

  function followHash() {
    const wanted = readHash();
    if (wanted.site !== site) chooseSite(wanted.site);
    if (wanted.frame !== null) {
      setPlaying(false);
      show(wanted.frame);
    } else {
      show(0);
    }
  }

  for (const s of data.sites) {
    const option = document.createElement("option");
    option.value = s.label;
    option.textContent = `${s.label} (${s.frames.length})`;
    siteSelect.appendChild(option);
  }
  siteSelect.hidden = data.sites.length < 2;
  siteSelect.addEventListener("change", () => {
    const next = data.sites.find((s) => s.label === siteSelect.value);
    if (next) { chooseSite(next); show(0); if (playing) schedule(); }
  });
  play.addEventListener("click", () => setPlaying(!playing));
  $("prev").addEventListener("click", () => step(-1));
  $("next").addEventListener("click", () => step(1));
  slider.addEventListener("input", () => { setPlaying(false); show(Number(slider.value)); });
  $("speed").addEventListener("change", (event) => {
    speed = Number(event.target.value) || 1;
    if (playing) schedule();
  });
  const middle = () => mapSize() / 2;
  $("zoom-in").addEventListener("click", () => zoomAt(2, middle(), middle()));
  $("zoom-out").addEventListener("click", () => zoomAt(0.5, middle(), middle()));
  $("zoom-fit").addEventListener("click", () => { zoom = 1; applyView(); });
  map.addEventListener("wheel", (event) => {
    event.preventDefault();
    const box = map.getBoundingClientRect();
    zoomAt(Math.exp(-event.deltaY * 0.002), event.clientX - box.left, event.clientY - box.top);
  }, {passive: false});
  map.addEventListener("dblclick", (event) => {
    if (event.target.closest("button")) return;
    const box = map.getBoundingClientRect();
    zoomAt(2, event.clientX - box.left, event.clientY - box.top);
  });
  let drag = null;
  map.addEventListener("pointerdown", (event) => {
    if (event.target.closest("button")) return;
    drag = {x: event.clientX - panX, y: event.clientY - panY};
    map.setPointerCapture(event.pointerId);
    map.classList.add("dragging");
  });
  map.addEventListener("pointermove", (event) => {
    if (!drag) return;
    panX = event.clientX - drag.x;
    panY = event.clientY - drag.y;
    applyView();
  });
  const endDrag = () => { drag = null; map.classList.remove("dragging"); };
  map.addEventListener("pointerup", endDrag);
  map.addEventListener("pointercancel", endDrag);
  document.addEventListener("keydown", (event) => {
    const target = event.target;
    if (target instanceof HTMLSelectElement || event.ctrlKey || event.metaKey || event.altKey) {
      return;
    }
    const onSlider = target === slider, onButton = target instanceof HTMLButtonElement;
    if (event.key === " " && !onButton) { event.preventDefault(); setPlaying(!playing); }
    else if (event.key === "ArrowLeft" && !onSlider) step(-1);
    else if (event.key === "ArrowRight" && !onSlider) step(1);
    else if (event.key === "Home" && !onSlider) { setPlaying(false); show(0); }
    else if (event.key === "End" && !onSlider) { setPlaying(false); show(frames().length - 1); }
    else if (event.key === "+" || event.key === "=") zoomAt(2, middle(), middle());
    else if (event.key === "-") zoomAt(0.5, middle(), middle());
    else if (event.key === "0") { zoom = 1; applyView(); }
  });
  window.addEventListener("hashchange", followHash);
  new ResizeObserver(applyView).observe(map);

  const start = readHash();
  chooseSite(start.site);
  show(start.frame ?? 0);
  applyView();
  const calm = matchMedia("(prefers-reduced-motion: reduce)").matches;
  // Opened plainly, the loop plays; a link to one frame shows that frame.
  setPlaying(start.frame === null && !calm);
})();
