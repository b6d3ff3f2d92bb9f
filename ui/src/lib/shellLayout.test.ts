import { describe, expect, it } from "vitest";
import { downloadJob, queueJob } from "../test/records";
import { formatFileSize } from "./files";
import { mainArea, sidebarCounts } from "./shellLayout";

describe("mainArea", () => {
  const cases = [
    { update: true, signedIn: false, welcome: true, banner: true, expect: { banner: false, content: "update" } },
    { update: true, signedIn: true, welcome: false, banner: false, expect: { banner: false, content: "update" } },
    { update: false, signedIn: false, welcome: true, banner: false, expect: { banner: false, content: "welcome" } },
    { update: false, signedIn: false, welcome: true, banner: true, expect: { banner: true, content: "welcome" } },
    { update: false, signedIn: false, welcome: false, banner: false, expect: { banner: false, content: "layout" } },
    { update: false, signedIn: true, welcome: true, banner: true, expect: { banner: true, content: "layout" } },
  ];
  it.each(cases)("update $update, signed in $signedIn, welcome $welcome, banner $banner", (c) => {
    expect(
      mainArea({ updateRequired: c.update, isSignedIn: c.signedIn, welcomeVisible: c.welcome, expiredBannerVisible: c.banner }),
    ).toEqual(c.expect);
  });
});

describe("formatFileSize", () => {
  const cases: [number, number | undefined, string][] = [
    [0, undefined, "0 B"],
    [1000, undefined, "1000 B"],
    [1023, undefined, "1023 B"],
    [1024, undefined, "1 KB"],
    [1536, undefined, "1.5 KB"],
    [1048576, undefined, "1 MB"],
    [123456789, undefined, "117.74 MB"],
    [1610612736, undefined, "1.5 GB"],
    [1572864, 1, "1.5 MB"],
    [2097152, 1, "2 MB"],
    [1500, -1, "1 KB"],
    [2 * 1024 ** 5, 1, "2048 TB"],
  ];
  it.each(cases)("%d bytes with %s decimals -> %s", (bytes, decimals, text) => {
    expect(formatFileSize(bytes, decimals)).toBe(text);
  });
});

describe("sidebarCounts", () => {
  it("counts nothing for empty lists and shows no size lines", () => {
    expect(sidebarCounts([], [])).toEqual({
      proxy: 0,
      proxySize: null,
      encoding: 0,
      uploads: 0,
      uploadSize: null,
      uploading: 0,
      downloads: 0,
      downloading: 0,
    });
  });

  it("sizes each queue from proxy sizes where known and leaves finished uploads out", () => {
    const MB = 1024 * 1024;
    const jobs = [
      queueJob({ id: "a", status: "pending", file_size: MB }),
      queueJob({ id: "b", status: "encoding", file_size: MB / 2 }),
      // Finished encoding: in the upload queue, counted by its proxy's size.
      queueJob({ id: "c", status: "uploading", file_size: 100 * MB, proxy_file_size: 2 * MB }),
      queueJob({ id: "d", status: "processed", processing_mode: "direct_upload", file_size: MB }),
      // Done: not in the badge and not in the size.
      queueJob({ id: "e", status: "complete", file_size: 50 * MB }),
      queueJob({ id: "f", status: "failed", proxy_path: "/c/f_proxy.mp4", file_size: 50 * MB }),
      queueJob({ id: "g", status: "uploading", job_type: "hires", processing_mode: "direct_upload", file_size: MB }),
    ];
    const downloads = [
      downloadJob({ id: "1", status: "downloading" }),
      downloadJob({ id: "2", status: "pending" }),
      downloadJob({ id: "3", status: "paused" }),
      downloadJob({ id: "4", status: "completed" }),
    ];
    expect(sidebarCounts(jobs, downloads)).toEqual({
      proxy: 2,
      proxySize: "1.5 MB",
      encoding: 1,
      uploads: 3,
      uploadSize: "4 MB",
      uploading: 2,
      downloads: 2,
      downloading: 1,
    });
  });

  it("shows no upload size while only finished uploads remain", () => {
    const c = sidebarCounts([queueJob({ status: "complete", file_size: 5000 })], []);
    expect(c.uploads).toBe(0);
    expect(c.uploadSize).toBeNull();
  });
});
