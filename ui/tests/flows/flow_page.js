// What the drivers of a flow ask of the page, in one place for both: each
// member finds elements or reads state, none of them acts. A driver runs
// `(${this file}).member(argument)` in the page and gets plain JSON back.
({
  element(label) {
    return document.querySelector(`[aria-label="${CSS.escape(label)}"]`);
  },

  // An element by its label, or by {selector} where it has none.
  find(target) {
    return typeof target === "string" ? this.element(target) : document.querySelector(target.selector);
  },

  // The centre of the element (a label or {selector}) in device pixels,
  // once a user could press it: shown, enabled and not covered at its
  // centre; else null.
  pressPoint(target) {
    const element = this.find(target);
    if (!element || element.disabled) return null;
    element.scrollIntoView({ block: "nearest", inline: "nearest" });
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return null;
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    const top = document.elementFromPoint(x, y);
    if (!top || !(top === element || element.contains(top))) return null;
    return [x * window.devicePixelRatio, y * window.devicePixelRatio];
  },

  // True when every condition of a wait step holds: the element (by label
  // or selector) is there, its text holds each of `text`, its value is
  // `value`, nothing matches `without`, and `expression` is truthy.
  holds(wait) {
    let element = null;
    if (wait.label !== undefined || wait.selector !== undefined) {
      element = wait.label !== undefined ? this.element(wait.label) : document.querySelector(wait.selector);
      if (!element) return false;
    }
    const texts = wait.text === undefined ? [] : [].concat(wait.text);
    if (texts.some((text) => !(element.innerText ?? element.textContent).includes(text))) return false;
    if (wait.value !== undefined && element.value !== wait.value) return false;
    if (wait.without !== undefined && document.querySelector(wait.without)) return false;
    if (wait.expression !== undefined) {
      try {
        if (!new Function(`return (${wait.expression});`)()) return false;
      } catch {
        return false;
      }
    }
    return true;
  },

  // The layers panel's row of this name in the group of this kind, as
  // {id, rows, rowsText}; null while it is not listed.
  layer(spec) {
    const group = this.element(`layer-group-${spec.group}`);
    if (!group) return null;
    for (const row of group.querySelectorAll(".layer-row")) {
      const name = row.querySelector(".layer-name")?.textContent;
      const id = /^layer-(\d+)$/.exec(row.getAttribute("aria-label") ?? "")?.[1];
      if (name !== spec.name || id === undefined) continue;
      const rowsText = this.element(`row-count-${id}`)?.textContent ?? "";
      return { id: Number(id), rows: Number(rowsText.replace(/[^\d]/g, "")), rowsText };
    }
    return null;
  },

  // Asks the map in the labelled pane for one more frame. Under load the
  // web view has been seen to keep showing an older frame of a canvas the
  // map has drawn; a wait for its pixels asks again while it waits.
  repaint(label) {
    this.element(label)?.map?.triggerRepaint();
    return true;
  },

  // The labelled pane's box in device pixels, and the boxes of what lies
  // over the pane's canvases (its controls), which pixel counts leave out.
  // A canvas drawn over the map (the 3D overlay's) is drawing, not a cover,
  // and neither is a layer as large as the pane (the overlay's own).
  paneBoxes(label) {
    const pane = this.element(label);
    if (!pane) return null;
    const scale = window.devicePixelRatio;
    const asPixels = (box) => [box.left, box.top, box.right, box.bottom].map((v) => Math.round(v * scale));
    const canvases = [...pane.querySelectorAll("canvas")];
    const paneBox = pane.getBoundingClientRect();
    const covers = [];
    for (const element of pane.querySelectorAll("*")) {
      if (canvases.some((canvas) => element === canvas || element.contains(canvas))) continue;
      const box = element.getBoundingClientRect();
      if (box.width >= paneBox.width && box.height >= paneBox.height) continue;
      if (box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== "hidden") covers.push(asPixels(box));
    }
    return { pane: asPixels(paneBox), covers };
  },
})
