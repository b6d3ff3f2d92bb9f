import { describe, expect, it } from "vitest";
import type { JobStatus } from "../lib/records";
import { queueJob } from "../test/records";
import { addFilesScreen } from "./AddFilesView";

function jobs(...statuses: JobStatus[]) {
  return statuses.map((status, i) => queueJob({ id: `j${i}`, status }));
}

describe("addFilesScreen", () => {
  const cases: [string, JobStatus[], boolean, boolean, string][] = [
    ["nothing queued", [], false, false, "form"],
    ["processed and idle", ["processed", "complete", "failed"], false, false, "ready"],
    ["processed, ready dismissed, a failure", ["processed", "failed"], true, false, "failed"],
    ["failure beside completed uploads", ["failed", "complete"], false, false, "failed"],
    ["failure stays while dismissed flags are set", ["failed"], true, true, "failed"],
    ["completed only", ["complete", "cancelled"], false, false, "done"],
    ["completed, done dismissed", ["complete"], false, true, "form"],
    ["completed beside a dismissed processed job", ["complete", "processed"], true, false, "form"],
    ["something still pending", ["pending", "processed", "failed", "complete"], false, false, "form"],
    ["paused is not active", ["paused", "failed"], false, false, "failed"],
  ];
  it.each(cases)("%s -> %s", (_name, statuses, ready, done, screen) => {
    expect(addFilesScreen(jobs(...statuses), ready, done)).toBe(screen);
  });
});
