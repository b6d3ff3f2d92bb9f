import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sendSettingsChanged } from "../lib/pageEvents";
import type { AppSettings, CachedProject, ProcessingOptions } from "../lib/records";
import { ConnectionStore } from "../stores/connectionStore";
import { fakeHost } from "../test/fakeHost";
import { mount, settle, unmount } from "../test/dom";
import { appSettings } from "../test/records";
import { MainControls } from "./MainControls";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

const project = (id: string, name: string): CachedProject => ({ id, name, role: "editor", can_edit: true });
const STUDIO = [project("p-1", "Trailer"), project("p-2", "Interviews")];

let reported: ProcessingOptions[];
const lastReport = () => reported[reported.length - 1];
const projectBox = () => document.querySelectorAll("select")[1] as HTMLSelectElement | undefined;

async function show(settings: Partial<AppSettings>, projects: CachedProject[] | "offline"): Promise<void> {
  fakeHost.on("get_settings", appSettings(settings));
  fakeHost.on("is_signed_in", true);
  if (projects === "offline") fakeHost.fail("get_projects", "Not signed in and no cached projects");
  else fakeHost.on("get_projects", { projects, from_cache: false });
  mount(<MainControls onChange={(o) => reported.push(o)} />);
  await settle();
}

beforeEach(() => {
  fakeHost.reset();
  reported = [];
  ConnectionStore.setSignedIn(true);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => unmount());

describe("MainControls chosen project", () => {
  // [case, stored settings, loaded list, reported projectId, text shown in the project box]
  const cases: [string, Partial<AppSettings>, CachedProject[] | "offline", string, string | null][] = [
    ["last used project in the list", { last_used_project_id: "p-2", default_project_id: "acct-1" }, STUDIO, "p-2", "Interviews"],
    ["default project in the list", { last_used_project_id: null, default_project_id: "p-1" }, STUDIO, "p-1", "Trailer"],
    ["account id stored as the default", { last_used_project_id: null, default_project_id: "acct-1" }, STUDIO, "", "Select a project..."],
    ["last used project of another account", { last_used_project_id: "p-9", default_project_id: "" }, STUDIO, "", "Select a project..."],
    ["the service lists no project", { last_used_project_id: "p-1" }, [], "", null],
    ["no list loaded (offline, nothing cached)", { last_used_project_id: "p-9" }, "offline", "p-9", null],
  ];
  it.each(cases)("%s", async (_name, settings, projects, projectId, shown) => {
    await show(settings, projects);
    expect(lastReport().projectId).toBe(projectId);
    const box = projectBox();
    if (shown === null) expect(box).toBeUndefined();
    else expect(box?.selectedOptions[0]?.textContent).toBe(shown);
  });

  it("drops the previous account's project when the new account's list lacks it", async () => {
    await show({ last_used_project_id: "p-2" }, STUDIO);
    expect(lastReport().projectId).toBe("p-2");
    fakeHost.on("get_projects", { projects: [project("q-1", "Second Cut Reel")], from_cache: false });
    await act(async () => sendSettingsChanged());
    await settle();
    expect(lastReport().projectId).toBe("");
    expect(projectBox()?.selectedOptions[0]?.textContent).toBe("Select a project...");
  });
});

// A Refresh while the service is slow, then an account switch: the answer asked for before the
// switch names the first account's projects, and must not come back after the new account's,
// whichever of the two answers first.
describe("MainControls project list answers", () => {
  it.each([
    ["the refresh answers last", [1, 0]],
    ["the refresh answers first", [0, 1]],
  ])("shows the switched account's projects: %s", async (_name, order) => {
    await show({ last_used_project_id: "p-1" }, STUDIO);
    const answers: (() => void)[] = [];
    const lists = [STUDIO, [project("q-1", "Second Cut Reel")]];
    fakeHost.on("get_projects", () => {
      const projects = lists[answers.length];
      return new Promise((r) => answers.push(() => r({ projects, from_cache: false })));
    });
    await act(async () => (document.querySelector('button[title="Refresh project list"]') as HTMLButtonElement).click());
    await act(async () => sendSettingsChanged());
    await settle();
    expect(answers).toHaveLength(2);
    for (const i of order) {
      answers[i]();
      await settle();
    }
    expect([...projectBox()!.options].map((o) => o.textContent)).toEqual(["Select a project...", "Second Cut Reel"]);
    expect(lastReport().projectId).toBe("");
    expect(document.body.textContent).not.toContain("Loading...");
  });
});
