import { afterEach, describe, expect, it } from "vitest";
import { mount, text, unmount } from "../test/dom";
import { HELP_TEXT } from "./helpContent";

afterEach(unmount);

describe("help on adding files", () => {
  // The Select Folder button only logs the chosen folder: the help must not promise its videos.
  it("says what Select Folder does and promises no folder's videos", () => {
    const help = text(mount(<div>{HELP_TEXT["adding-files"]}</div>));
    expect(help).toContain("Select Folder: choose a folder; the agent writes its path to the log and adds no files.");
    expect(help).not.toMatch(/all videos/i);
  });
});
