
"use strict";
(() => {
  const data = JSON.parse(document.getElementById("frames").textContent);
  const $ = (id) => document.getElementById(id);
  const map = $("map"), stage = $("stage"), picture = $("picture"), overlay = $("overlay");
  const slider = $("slider"), play = $("play"), siteSelect = $("site-select");
  const momentSelect = $("moment-select"), cutSelect = $("cut-select");
  const mapToggle = $("map-toggle"), legend = $("legend");
  let mapLines = null;  // made for the first frame that has map lines
  // The legend of the fixed scale, for the frames that are drawn with it.
  const scaleLegend = [...legend.children], scaleTitle = [$("product").textContent,
                                                          $("units").textContent];
  const SVG = "http://www.w3.org/2000/svg";
  const MAX_ZOOM = 32, RING_PX = 1, LABEL_PX = 12, SCALEBAR_SHARE = 0.28;
  let site = data.sites[0], index = 0, speed = 1, timer = null, playing = false;
  let moment = null, cut = null, shownFrames = [];
  let zoom = 1, panX = 0, panY = 0, preloaded = [];

  // The frames of the moment and cut chosen, in time order.
  const frames = () => shownFrames;
  const frame = () => shownFrames[index];
  const has = (f, key) => f[key] !== undefined && f[key] !== null;

  function choose() {
    shownFrames = site.frames.filter((f) => (moment === null || f.moment === moment) &&
                                            (cut === null || f.cut === cut));
    if (!shownFrames.length) shownFrames = site.frames;
  }

  // The frame's picture in picture pixels: its side, the radar's point, the pixels a km, and
  // the disc's radius. render_sweep's pictures put the radar at their centre point.
  function geometry(f) {
    if (has(f, "pixels")) {
      return {size: f.pixels, centre: f.pixels / 2, perKm: f.pixels / (2 * f.rangeKm),
              radius: f.pixels / 2};
    }
    return {size: data.picture, centre: data.radar + 0.5, perKm: f.gate ? 1000 / f.gate : 0,
            radius: data.radius};
  }
  const placed = (f) => has(f, "pixels") || Boolean(f.gate);
  const mapSize = () => map.clientWidth;

  function element(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
    parent.appendChild(node);
    return node;
  }

  // Picture pixels per screen pixel at the present zoom: rings and labels keep their size.
  const unit = () => geometry(frame()).size / (mapSize() * zoom || 1);

  function drawOverlay() {
    overlay.replaceChildren();
    const f = frame(), u = unit(), g = geometry(f), c = g.centre;
    overlay.setAttribute("viewBox", `0 0 ${g.size} ${g.size}`);
    if (placed(f)) {
      const step = f.ringKm * g.perKm;
      for (let k = 1; k * step < g.radius; k++) {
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
    bar.hidden = !placed(f);
    if (!placed(f)) return;
    const screenPerKm = geometry(f).perKm / unit();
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
    map.classList.toggle("crisp", size * zoom >= geometry(frame()).size);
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
    if (moment !== null) params.set("moment", moment);
    if (cut !== null) params.set("cut", String(cut));
    if (!playing) params.set("frame", String(index + 1));
    const hash = params.toString();
    try {
      history.replaceState(null, "", hash ? `#${hash}` : location.pathname + location.search);
    } catch (error) {
      // Some browsers refuse to touch the history of a file: page; the page works without.
    }
  }

  function swatch(colour, label) {
    const item = document.createElement("li"), box = document.createElement("span");
    const text = document.createElement("span");
    box.className = "swatch";
    box.style.background = `linear-gradient(${colour}, ${colour}), var(--map)`;
    text.className = "band-label";
    text.textContent = label;
    item.append(box, text);
    return item;
  }

  // A frame of render_sweep's shows its palette's legend; the others the fixed scale's.
  function drawLegend(f) {
    const table = has(f, "legend") ? data.legends[f.legend] : null;
    $("legend-note").hidden = $("gate-note").hidden = table !== null;
    if (legend.dataset.legend === (table ? f.legend : "")) return;
    legend.dataset.legend = table ? f.legend : "";
    if (!table) {
      legend.replaceChildren(...scaleLegend);
      [$("product").textContent, $("units").textContent] = scaleTitle;
      return;
    }
    $("product").textContent = table.product;
    $("units").textContent = table.units;
    legend.replaceChildren(...table.ticks.map(([label, colour]) => swatch(colour, label)),
                           swatch(table.folded, "range folded"),
                           swatch(table.noData, "no data"));
  }

  function drawMap(f) {
    const on = mapToggle.checked && has(f, "map");
    if (on && !mapLines) {
      mapLines = document.createElement("img");
      Object.assign(mapLines, {id: "map-lines", alt: "", draggable: false});
      picture.after(mapLines);
    }
    if (!mapLines) return;
    mapLines.hidden = !on;
    if (on && mapLines.getAttribute("src") !== f.map) mapLines.setAttribute("src", f.map);
  }

  function rangeText(f) {
    if (has(f, "pixels")) {
      const cutText = has(f, "cut") ? `cut ${f.cut}` +
        (has(f, "angle") ? ` (${f.angle.toFixed(2)}\u00b0)` : "") + ", " : "";
      return `${f.moment}, ${cutText}${f.rangeKm} km to the edge; rings every ${f.ringKm} km`;
    }
    return f.gate
      ? `${f.gate} m gates, ${data.radius * f.gate / 1000} km to the edge; ` +
        `rings every ${f.ringKm} km`
      : "The data drawn has no one gate interval: no range rings, no km scale.";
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
    $("range").textContent = rangeText(f);
    drawLegend(f);
    drawMap(f);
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

  function fill(select, values, label) {
    select.replaceChildren(...values.map((value) => {
      const option = document.createElement("option");
      option.value = String(value);
      option.textContent = label(value);
      return option;
    }));
    select.hidden = values.length < 2;
  }

  const distinct = (list, key) => [...new Set(list.filter((f) => has(f, key))
                                                  .map((f) => f[key]))];

  // The cuts of the moment chosen, lowest first; the cut kept where the moment has it.
  function chooseMoment(next, wantedCut) {
    moment = next;
    const cuts = distinct(site.frames.filter((f) => moment === null || f.moment === moment),
                          "cut").sort((a, b) => a - b);
    fill(cutSelect, cuts, (number) => `cut ${number}`);
    cut = cuts.includes(wantedCut) ? wantedCut : (cuts.length ? cuts[0] : null);
    if (cut !== null) cutSelect.value = String(cut);
    if (moment !== null) momentSelect.value = moment;
    choose();
  }

  function chooseSite(next, wanted = {}) {
    site = next;
    $("site").textContent = site.label;
    siteSelect.value = site.label;
    const moments = distinct(site.frames, "moment");
    fill(momentSelect, moments, (name) => name);
    chooseMoment(moments.includes(wanted.moment) ? wanted.moment
                 : (moments.length ? moments[0] : null), wanted.cut);
    $("map-label").hidden = !site.frames.some((f) => has(f, "map"));
    const f = frames();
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
    const wantedCut = Number.parseInt(params.get("cut") ?? "", 10);
    return {site: named ?? data.sites[0], frame: Number.isFinite(number) ? number - 1 : null,
            moment: params.get("moment"), cut: Number.isFinite(wantedCut) ? wantedCut : null};
  }

  function followHash() {
    const wanted = readHash();
    if (wanted.site !== site || (wanted.moment ?? moment) !== moment ||
        (wanted.cut ?? cut) !== cut) chooseSite(wanted.site, wanted);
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
  const restart = () => { show(0); if (playing) schedule(); };
  momentSelect.addEventListener("change", () => {
    chooseSite(site, {moment: momentSelect.value, cut});
    restart();
  });
  cutSelect.addEventListener("change", () => {
    chooseSite(site, {moment, cut: Number(cutSelect.value)});
    restart();
  });
  mapToggle.addEventListener("change", () => drawMap(frame()));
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
  chooseSite(start.site, start);
  show(start.frame ?? 0);
  applyView();
  const calm = matchMedia("(prefers-reduced-motion: reduce)").matches;
  // Opened plainly, the loop plays; a link to one frame shows that frame.
  setPlaying(start.frame === null && !calm);
})();
