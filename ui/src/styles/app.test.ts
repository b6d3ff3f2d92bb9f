// @vitest-environment node
// The cascade-layer rules only show in a real engine: this suite loads the stylesheet into the
// system's Chromium and reads the computed styles.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const CHROMIUM = "/usr/bin/chromium";
const STYLESHEET = fileURLToPath(new URL("./app.css", import.meta.url));

const MARKUP = `
  <button id="sec" class="btn btn-secondary py-4 h-12 px-8 rounded-lg gap-8 text-xl hidden">Go</button>
  <button id="prim" class="btn btn-primary">On</button>
  <button id="prim-off" class="btn btn-primary" disabled>Off</button>
  <button id="wide" class="btn btn-secondary !px-2">Wide</button>
  <span id="enc" class="badge badge-encoding">encoding</span>
  <span id="upl" class="badge badge-uploading">uploading</span>
  <span id="fail" class="badge badge-failed">failed</span>
  <div id="card" class="card p-2 rounded-none">card</div>
  <input id="field" class="input h-12 py-4">
  <span id="secondary" class="text-fg-secondary">text</span>
  <div id="tint" class="bg-accent-primary bg-op-20">tint</div>
  <div id="plain" class="bg-accent-primary">plain</div>
`;

// sRGB hex to OKLAB, to check a mixed colour against the colour it names.
function oklab(hex: string): [number, number, number] {
  const lin = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  const [r, g, b] = lin;
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return [
    0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
  ];
}

describe.skipIf(!existsSync(CHROMIUM))("stylesheet in a browser", () => {
  let browser: Browser;
  let page: Page;
  let dir: string;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "quillfern-style-"));
    const html = join(dir, "page.html");
    writeFileSync(html, `<!doctype html><html><head><link rel="stylesheet" href="file://${STYLESHEET}"></head><body>${MARKUP}</body></html>`);
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
      ],
    });
    page = await browser.newPage();
    await page.goto(`file://${html}`);
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function style(id: string, props: string[], pseudo: string[] = []): Promise<Record<string, string>> {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: `#${id}` });
    await cdp.send("CSS.forcePseudoState", { nodeId, forcedPseudoClasses: pseudo });
    // Buttons change colour over 0.1 s: read the state it settles in.
    if (pseudo.length > 0) await page.waitForTimeout(250);
    const result = await page.evaluate(
      ({ id, props }) => {
        const cs = getComputedStyle(document.getElementById(id)!);
        return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]));
      },
      { id, props },
    );
    await cdp.send("CSS.forcePseudoState", { nodeId, forcedPseudoClasses: [] });
    await cdp.detach();
    return result;
  }

  it("keeps a button's box whatever utilities the markup adds", async () => {
    expect(await style("sec", ["height", "padding", "display", "gap", "font-size", "border-radius"])).toEqual({
      height: "28px",
      padding: "0px 12px",
      display: "inline-flex",
      gap: "6px",
      "font-size": "13px",
      "border-radius": "2px",
    });
    expect(await style("card", ["padding", "border-radius"])).toEqual({ padding: "16px", "border-radius": "4px" });
    expect(await style("field", ["height", "padding"])).toEqual({ height: "28px", padding: "4px 8px" });
  });

  it("lets an important utility win over a component class", async () => {
    expect(await style("wide", ["padding-left", "padding-right"])).toEqual({ "padding-left": "8px", "padding-right": "8px" });
  });

  it("keeps a disabled primary button on its accent colour under the pointer, at half opacity", async () => {
    expect((await style("prim", ["background-color"], ["hover"]))["background-color"]).toBe("rgb(0, 90, 158)");
    expect(await style("prim-off", ["background-color", "opacity", "cursor"], ["hover"])).toEqual({
      "background-color": "rgb(0, 122, 204)",
      opacity: "0.5",
      cursor: "not-allowed",
    });
  });

  it("draws an uploading badge exactly like an encoding one", async () => {
    const props = ["color", "background-color", "border-top-color", "border-top-width", "text-transform", "font-size"];
    const encoding = await style("enc", props);
    expect(await style("upl", props)).toEqual(encoding);
    expect(encoding.color).toBe("rgb(79, 193, 255)");
    expect(await style("fail", props)).not.toEqual(encoding);
  });

  it("applies theme colours through colour utilities, with an opacity share when asked", async () => {
    expect((await style("secondary", ["color"])).color).toBe("rgb(133, 133, 133)");
    expect((await style("plain", ["background-color"]))["background-color"]).toBe("rgb(0, 122, 204)");
    const tint = (await style("tint", ["background-color"]))["background-color"];
    const m = /^oklab\(([-\d.e]+) ([-\d.e]+) ([-\d.e]+) \/ ([\d.]+)\)$/.exec(tint);
    expect(m, tint).not.toBeNull();
    const [l, a, b, alpha] = m!.slice(1).map(Number);
    const [el, ea, eb] = oklab("#007acc");
    expect(alpha).toBeCloseTo(0.2, 5);
    expect(l).toBeCloseTo(el, 3);
    expect(a).toBeCloseTo(ea, 3);
    expect(b).toBeCloseTo(eb, 3);
  });

  it("sets the page font and colours on the body", async () => {
    await page.evaluate(() => document.body.setAttribute("id", "body"));
    expect(await style("body", ["background-color", "color", "font-size", "line-height", "margin"])).toEqual({
      "background-color": "rgb(30, 30, 30)",
      color: "rgb(204, 204, 204)",
      "font-size": "13px",
      "line-height": "19.5px",
      margin: "0px",
    });
  });
});
