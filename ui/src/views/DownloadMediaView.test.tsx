import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProjectMediaItem, SharedMediaItem } from "../lib/records";
import { sendSettingsChanged } from "../lib/pageEvents";
import { ConnectionStore } from "../stores/connectionStore";
import { DownloadStore } from "../stores/downloadStore";
import { fakeHost } from "../test/fakeHost";
import { button, click, hasButton, input, mount, settle, type, unmount } from "../test/dom";
import { DownloadMediaView } from "./DownloadMediaView";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

function media(id: string, has_proxy: boolean, has_original = true): ProjectMediaItem {
  return { id, filename: `${id}.mov`, file_size: 1, thumbnail_url: null, created_at: "", media_type: "video", has_proxy, has_original };
}
function shared(filename: string, has_proxy: boolean): SharedMediaItem {
  return { filename, mimetype: "video/mp4", thumbnail: null, download_url: "", has_proxy, has_original: true, proxy_filename: null };
}

async function chooseVersion(value: string): Promise<void> {
  const select = document.querySelector<HTMLSelectElement>('select[aria-label="Version"]')!;
  await act(async () => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
}

beforeEach(() => {
  fakeHost.reset();
  fakeHost.on("get_download_jobs", []);
  DownloadStore.clearShareSession();
  DownloadStore.clearSelection();
  DownloadStore.mediaItems.value = [];
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(unmount);

describe("DownloadMediaView signed in", () => {
  beforeEach(() => ConnectionStore.setSignedIn(true));

  it("with no projects: the drop-down says so and the panel asks for a project", async () => {
    fakeHost.on("get_projects", { projects: [], from_cache: false });
    mount(<DownloadMediaView />);
    await settle();
    expect(document.querySelector<HTMLSelectElement>('select[aria-label="Project"]')!.disabled).toBe(true);
    expect(document.body.textContent).toContain("No projects available");
    expect(document.body.textContent).toContain("Select a project to browse media");
  });

  it("loads the first project's media; Select All skips items without the version and keeps earlier picks", async () => {
    fakeHost.on("get_projects", { projects: [{ id: "p1", name: "Launch Film", role: null, can_edit: true }], from_cache: false });
    fakeHost.on("get_project_media", [media("a", true), media("b", false), media("c", true)]);
    fakeHost.on("plugin:dialog|open", "/downloads");
    fakeHost.on("queue_downloads", []);
    mount(<DownloadMediaView />);
    await settle();
    expect(fakeHost.callsOf("get_project_media")[0].args).toEqual({ projectId: "p1" });
    await click(document.querySelector('[data-media="b.mov"]')!);
    await chooseVersion("proxy");
    expect(document.querySelector('[data-media="b.mov"]')!.getAttribute("title")).toBe("No proxy available");
    await click(button("Select All"));
    expect([...DownloadStore.selectedMediaIds.value].sort()).toEqual(["a", "b", "c"]);
    await click(button("Download"));
    expect(fakeHost.callsOf("queue_downloads")[0].args).toMatchObject({ projectId: "p1", destination: "/downloads", downloadType: "proxy" });
  });
});

// Two files picked in one project, then the project changes (the user's choice, or an account
// switch that lists other projects) while its media load, or after their load failed: the panel
// names the new project, so it offers nothing of the old one for download.
describe("DownloadMediaView by keyboard", () => {
  beforeEach(() => ConnectionStore.setSignedIn(true));

  function press(el: Element, key: string): void {
    act(() => {
      el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    });
  }

  it("the media are options of one Tab stop; the arrow keys move between them and Space picks one", async () => {
    fakeHost.on("get_projects", { projects: [{ id: "p1", name: "Launch Film", role: null, can_edit: true }], from_cache: false });
    fakeHost.on("get_project_media", [media("a", true), media("b", true), media("c", false)]);
    mount(<DownloadMediaView />);
    await settle();
    const grid = document.querySelector('[role="listbox"]')!;
    expect(grid.getAttribute("aria-label")).toBe("Launch Film");
    const options = () => [...grid.querySelectorAll<HTMLElement>('[role="option"]')];
    expect(options().map((o) => [o.dataset.media, o.tabIndex, o.getAttribute("aria-posinset"), o.getAttribute("aria-setsize")])).toEqual([
      ["a.mov", 0, "1", "3"],
      ["b.mov", -1, "2", "3"],
      ["c.mov", -1, "3", "3"],
    ]);
    act(() => options()[0].focus());
    press(document.activeElement!, "ArrowDown");
    await settle();
    expect((document.activeElement as HTMLElement).dataset.media).toBe("b.mov");
    press(document.activeElement!, " ");
    await settle();
    expect(document.body.textContent).toContain("1 selected");
    expect(options()[1].getAttribute("aria-selected")).toBe("true");
    // An item without the chosen version is not picked by the keyboard either.
    await chooseVersion("proxy");
    press(options()[1], "End");
    await settle();
    expect((document.activeElement as HTMLElement).dataset.media).toBe("c.mov");
    press(document.activeElement!, "Enter");
    await settle();
    expect(document.body.textContent).toContain("1 selected");
  });
});

describe("DownloadMediaView selection across a change of project", () => {
  beforeEach(() => ConnectionStore.setSignedIn(true));
  const listed = (...names: [string, string][]) => ({ projects: names.map(([id, name]) => ({ id, name, role: null, can_edit: true })), from_cache: false });

  async function chooseProject(id: string): Promise<void> {
    const select = document.querySelector<HTMLSelectElement>('select[aria-label="Project"]')!;
    await act(async () => {
      select.value = id;
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
  }

  it.each([
    ["another project chosen, its media still loading", "choose", "loading"],
    ["an account switch, the new project's media still loading", "switch", "loading"],
    ["an account switch, the new project's media failing", "switch", "failing"],
  ] as const)("%s: nothing selected, Download disabled", async (_name, how, load) => {
    fakeHost.on("get_projects", listed(["p1", "Launch Film"], ["p2", "Archive"]));
    fakeHost.on("get_project_media", [media("a", true), media("b", true)]);
    fakeHost.on("plugin:dialog|open", "/downloads");
    fakeHost.on("queue_downloads", []);
    mount(<DownloadMediaView />);
    await settle();
    await click(document.querySelector('[data-media="a.mov"]')!);
    await click(document.querySelector('[data-media="b.mov"]')!);
    expect(document.body.textContent).toContain("2 selected");

    fakeHost.on("get_project_media", load === "loading" ? () => new Promise(() => {}) : () => Promise.reject("Failed to fetch media: 500 Internal Server Error"));
    if (how === "choose") await chooseProject("p2");
    else {
      fakeHost.on("get_projects", listed(["q1", "Side Project"]));
      await act(async () => sendSettingsChanged());
      await settle();
    }
    expect(document.querySelector("h3")!.textContent).toBe(how === "choose" ? "Archive" : "Side Project");
    expect(document.body.textContent).not.toContain("selected");
    // Neither Download nor Select All is offered over the other project's media.
    expect(hasButton("Download")).toBe(false);
    expect(hasButton("Select All")).toBe(false);
    expect(document.body.textContent).toContain("0 files");
    await DownloadStore.queueDownloads("/downloads", "original");
    expect(fakeHost.callsOf("queue_downloads")).toEqual([]);
  });
});

// A folder chosen on a card that is pulled before Open: the dialog gives a folder that is gone, and
// the core refuses the queueing. The dialog has closed and nothing was queued; the user is told why.
describe("a Download the core refuses", () => {
  const refusal = "Destination directory does not exist: /media/card/clips";
  it.each([
    {
      name: "project media",
      signedIn: true,
      cmd: "queue_downloads",
      pick: async () => {
        fakeHost.on("get_projects", { projects: [{ id: "p1", name: "Launch Film", role: null, can_edit: true }], from_cache: false });
        fakeHost.on("get_project_media", [media("a", true)]);
        mount(<DownloadMediaView />);
        await settle();
        await click(document.querySelector('[data-media="a.mov"]')!);
      },
    },
    {
      name: "a share link's files",
      signedIn: false,
      cmd: "queue_shared_downloads",
      pick: async () => {
        fakeHost.on("resolve_share_link", [shared("one.mp4", true)]);
        mount(<DownloadMediaView />);
        await settle();
        await type(input("Paste share link or token..."), "tok1");
        await click(button("Load"));
        await click(button("Select All"));
      },
    },
  ])("$name: the core's reason shows under the toolbar until the next Download", async ({ signedIn, cmd, pick }) => {
    ConnectionStore.setSignedIn(signedIn);
    await pick();
    fakeHost.on("plugin:dialog|open", "/media/card/clips");
    fakeHost.fail(cmd, refusal);
    await click(button("Download"));
    const shown = () => document.querySelector('[role="alert"]')?.textContent ?? null;
    expect(shown()).toBe(refusal);
    expect(document.body.textContent).toContain("1 selected");
    fakeHost.on("plugin:dialog|open", "/downloads");
    fakeHost.on(cmd, []);
    await click(button("Download"));
    expect(shown()).toBeNull();
  });
});

describe("DownloadMediaView signed out", () => {
  beforeEach(() => ConnectionStore.setSignedIn(false));

  it("loads a share link; switching to proxy drops selected files without one; the count line", async () => {
    fakeHost.on("resolve_share_link", [shared("one.mp4", true), shared("two.mp4", false)]);
    mount(<DownloadMediaView />);
    await settle();
    expect(document.body.textContent).toContain("Paste a share link above to view shared files or sign in to view projects.");
    await type(input("Paste share link or token..."), "  https://app.quillfern.example/share?token=tok1  ");
    await click(button("Load"));
    expect(fakeHost.callsOf("resolve_share_link")[0].args).toEqual({ linkOrToken: "https://app.quillfern.example/share?token=tok1" });
    expect(document.body.textContent).toContain("2 shared files");
    await click(button("Select All"));
    expect([...DownloadStore.selectedSharedFilenames.value]).toEqual(["one.mp4", "two.mp4"]);
    await chooseVersion("proxy");
    expect([...DownloadStore.selectedSharedFilenames.value]).toEqual(["one.mp4"]);
    await type(input("Search..."), "two");
    expect(document.body.textContent).toContain("1 of 2 files");
  });
});
