// @vitest-environment node
// The utility classes are written by hand, so a class that the markup names but no rule defines
// would silently render unstyled. This suite reads the markup's literal class lists and checks
// each name against the stylesheet.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = fileURLToPath(new URL("..", import.meta.url));
const STYLES = fileURLToPath(new URL(".", import.meta.url));

function files(dir: string, keep: (name: string) => boolean): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return e.name === "test" ? [] : files(path, keep);
    return keep(e.name) ? [path] : [];
  });
}

// Every class name a rule of the stylesheet selects, with CSS escapes undone ("hover\:x" ->
// "hover:x", "p-0\.5" -> "p-0.5").
function definedClasses(css: string): Set<string> {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const names = new Set<string>();
  for (const m of text.matchAll(/\.((?:\\.|[A-Za-z0-9_-])+)/g)) names.add(m[1].replace(/\\(.)/g, "$1"));
  return names;
}

// The text inside the braces of each class={...} (braces inside it balanced).
function classExpressions(tsx: string): string[] {
  const found: string[] = [];
  for (const m of tsx.matchAll(/\bclass(?:Name)?=\{/g)) {
    let depth = 1;
    let i = m.index + m[0].length;
    const start = i;
    for (; i < tsx.length && depth > 0; i++) {
      if (tsx[i] === "{") depth++;
      else if (tsx[i] === "}") depth--;
    }
    found.push(tsx.slice(start, i - 1));
  }
  return found;
}

// The class names of the markup's literal lists: class="...", and inside class={...} the fixed
// parts of template texts and every quoted text that is a value of the expression (a text
// compared with === is a value being tested, not a class).
function usedClasses(tsx: string): string[] {
  const lists: string[] = [];
  for (const m of tsx.matchAll(/\bclass(?:Name)?="([^"]*)"/g)) lists.push(m[1]);
  for (const expr of classExpressions(tsx)) {
    for (const t of expr.matchAll(/`([^`]*)`/g)) lists.push(t[1].replace(/\$\{[^}]*\}/g, " "));
    for (const q of expr.matchAll(/(===?|!==?)?\s*"([^"]*)"/g)) if (!q[1]) lists.push(q[2]);
  }
  return lists.flatMap((l) => l.split(/\s+/)).filter((c) => c.length > 0);
}

describe("class names of the markup", () => {
  it("reads escaped selectors and literal class lists", () => {
    expect([...definedClasses(".p-0\\.5 { x: 1 } /* .gone */ .hover\\:bg-bg-hover:hover { y: 2 } .\\!px-2 {}")]).toEqual([
      "p-0.5",
      "hover:bg-bg-hover",
      "!px-2",
    ]);
    expect(usedClasses('<div class="flex  gap-2"><span class={`w-12 ${level}`} /></div>')).toEqual(["flex", "gap-2", "w-12"]);
    // The texts a condition picks between count, inside a template or alone; a compared text does not.
    expect(
      usedClasses('<b class={`p-1 ${on === "video" ? "border-x text-y" : "border-z"}`} /><i class={busy ? "animate-spin" : ""} />'),
    ).toEqual(["p-1", "border-x", "text-y", "border-z", "animate-spin"]);
  });

  it("are all defined by the stylesheet", () => {
    const css = files(STYLES, (n) => n.endsWith(".css"))
      .map((f) => readFileSync(f, "utf8"))
      .join("\n");
    const defined = definedClasses(css);
    const missing = files(SRC, (n) => n.endsWith(".tsx") && !n.includes(".test."))
      .flatMap((f) => usedClasses(readFileSync(f, "utf8")).map((c) => `${f.slice(SRC.length)}: ${c}`))
      .filter((entry) => !defined.has(entry.slice(entry.lastIndexOf(": ") + 2)));
    expect(missing).toEqual([]);
  });
});
