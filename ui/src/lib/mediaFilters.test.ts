import { describe, expect, it } from "vitest";
import type { ProjectMediaItem, SharedMediaItem } from "./records";
import { filterProjectMedia, filterSharedMedia, matchesType, thumbnailSource } from "./mediaFilters";

function media(filename: string, id = filename): ProjectMediaItem {
  return { id, filename, file_size: 1, thumbnail_url: null, created_at: "", media_type: "video", has_proxy: true, has_original: true };
}

function shared(filename: string, mimetype: string): SharedMediaItem {
  return { filename, mimetype, thumbnail: null, download_url: "", has_proxy: false, has_original: true, proxy_filename: null };
}

describe("filterProjectMedia", () => {
  const items = [media("beta.mov"), media("Alpha.mov"), media("élan.mp4"), media("alpha.mov", "dup"), media("zeta.mxf")];
  it("sorts ignoring case and accents, keeping the list order of equals", () => {
    expect(filterProjectMedia(items, "", "a-z").map((i) => i.id)).toEqual(["Alpha.mov", "dup", "beta.mov", "élan.mp4", "zeta.mxf"]);
    expect(filterProjectMedia(items, "", "z-a").map((i) => i.id)).toEqual(["zeta.mxf", "élan.mp4", "beta.mov", "Alpha.mov", "dup"]);
  });
  it("searches trimmed and case-blind; blanks only keep everything", () => {
    expect(filterProjectMedia(items, "  ALPHA ", "a-z").map((i) => i.id)).toEqual(["Alpha.mov", "dup"]);
    expect(filterProjectMedia(items, "   ", "a-z")).toHaveLength(5);
  });
});

describe("filterSharedMedia", () => {
  const items = [shared("a clip.mov", "video/quicktime"), shared("still.png", "image/png"), shared("raw.mxf", "application/mxf"), shared("mix.wav", "audio/wav"), shared("notes.pdf", "application/pdf")];
  it("keeps blanks in the search text", () => {
    expect(filterSharedMedia(items, " ", "all").map((i) => i.filename)).toEqual(["a clip.mov"]);
  });
  const types: [string, string, boolean][] = [
    ["video/mp4", "video", true],
    ["application/mxf", "video", true],
    ["application/mxf", "image", false],
    ["image/jpeg", "image", true],
    ["audio/mpeg", "audio", true],
    ["application/pdf", "all", true],
    ["application/pdf", "video", false],
  ];
  it.each(types)("%s under %s -> %s", (mime, filter, ok) => expect(matchesType(mime, filter as never)).toBe(ok));
  it("filters by type in the service's order", () => {
    expect(filterSharedMedia(items, "", "video").map((i) => i.filename)).toEqual(["a clip.mov", "raw.mxf"]);
  });
});

describe("thumbnailSource", () => {
  it("keeps a data address and prefixes bare base64", () => {
    expect(thumbnailSource("data:image/png;base64,AAA")).toBe("data:image/png;base64,AAA");
    expect(thumbnailSource("AAA")).toBe("data:image/jpeg;base64,AAA");
  });
});
