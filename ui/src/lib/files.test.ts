import { describe, expect, it } from "vitest";
import { formatFileSizePart, getFileName, isProxyFileName, isVideoFile, stripLongPathPrefix, truncateFileName } from "./files";

describe("truncateFileName", () => {
  const sixty = `${"a".repeat(56)}.mp4`;
  const cases: [string, number | undefined, string][] = [
    ["short.mov", undefined, "short.mov"],
    [`${"b".repeat(36)}.mov`, undefined, `${"b".repeat(36)}.mov`],
    [`${"b".repeat(37)}.mov`, undefined, `${"b".repeat(33)}....mov`],
    [sixty, 50, `${"a".repeat(43)}....mp4`],
    ["x".repeat(45), undefined, `${"x".repeat(37)}...`],
  ];
  it.each(cases)("%s (limit %s)", (name, limit, out) => {
    const result = truncateFileName(name, limit);
    expect(result).toBe(out);
    expect(result.length).toBe(Math.min(name.length, limit ?? 40));
  });
});

describe("formatFileSizePart", () => {
  const GiB = 1024 ** 3;
  const cases: [number, number, string][] = [
    [2.1 * GiB, 45 * GiB, "2.1 of 45 GB"],
    [0, 45 * GiB, "0.0 of 45 GB"],
    [64 * 1024 ** 2, 300 * 1024 ** 2, "64.0 of 300 MB"],
    [900 * 1024 ** 2, 1.5 * GiB, "0.9 of 1.5 GB"],
  ];
  it.each(cases)("%s of %s", (part, whole, text) => expect(formatFileSizePart(part, whole)).toBe(text));
});

describe("file names", () => {
  const names: [string, string][] = [
    ["/videos/clip.mov", "clip.mov"],
    ["C:\\Media\\shot 01.MXF", "shot 01.MXF"],
    ["\\\\?\\C:\\Media\\a.mp4", "a.mp4"],
    ["/videos/folder/", "/videos/folder/"],
    ["plain.mp4", "plain.mp4"],
  ];
  it.each(names)("getFileName(%s) = %s", (path, name) => expect(getFileName(path)).toBe(name));

  const videos: [string, boolean][] = [
    ["/v/CLIP.MOV", true],
    ["/v/a.mts", true],
    ["/v/a.mxf", true],
    ["/v/a.webm", true],
    ["/v/a.mpg", false],
    ["/v/mov", false],
    ["/v.mov/readme", false],
    ["/v/a.mp4.txt", false],
  ];
  it.each(videos)("isVideoFile(%s) = %s", (path, video) => expect(isVideoFile(path)).toBe(video));

  const proxies: [string, boolean][] = [
    ["clip_proxy.mp4", true],
    ["clip_PROXY.mov", true],
    ["clip_proxy", true],
    ["clip.proxy.mp4", false],
    ["clip_proxy.final.mp4", false],
    ["_proxy", true],
    ["clip.mp4", false],
  ];
  it.each(proxies)("isProxyFileName(%s) = %s", (name, proxy) => expect(isProxyFileName(name)).toBe(proxy));

  const prefixes: [string, string][] = [
    ["\\\\?\\C:\\Media\\a.mp4", "C:\\Media\\a.mp4"],
    ["/home/u/a.mp4", "/home/u/a.mp4"],
    ["\\\\server\\share\\a.mp4", "\\\\server\\share\\a.mp4"],
  ];
  it.each(prefixes)("stripLongPathPrefix(%s) = %s", (path, out) => expect(stripLongPathPrefix(path)).toBe(out));
});
