// Small helpers for component tests: a mounted root, lookups by visible text, and clicks that
// let the component's awaited commands settle.
import { render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";

export let root: HTMLElement;

export function mount(node: ComponentChild): HTMLElement {
  root = document.createElement("div");
  document.body.appendChild(root);
  act(() => render(node, root));
  return root;
}

export function unmount(): void {
  if (!root) return;
  act(() => render(null, root));
  root.remove();
}

// Lets every pending promise chain of the fake host run to its end. Effects scheduled inside one
// act run when it ends, so a chain of effect, answer and next effect needs several rounds.
export async function settle(): Promise<void> {
  for (let round = 0; round < 5; round += 1) {
    await act(async () => {
      for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

export function buttons(scope: ParentNode = document): HTMLButtonElement[] {
  return [...scope.querySelectorAll("button")];
}

export function button(label: string, scope: ParentNode = document): HTMLButtonElement {
  const found = buttons(scope).find((b) => b.textContent?.trim() === label || b.title === label);
  if (!found) throw new Error(`no button ${label}: ${buttons(scope).map((b) => b.textContent || b.title).join(", ")}`);
  return found;
}

export function hasButton(label: string, scope: ParentNode = document): boolean {
  return buttons(scope).some((b) => b.textContent?.trim() === label || b.title === label);
}

export async function click(el: Element): Promise<void> {
  await act(async () => {
    (el as HTMLElement).click();
  });
  await settle();
}

// Types into an input the way a user does: the value changes, then an input event fires.
export async function type(input: HTMLInputElement, value: string): Promise<void> {
  await act(async () => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}

export function input(placeholder: string): HTMLInputElement {
  const el = document.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`);
  if (!el) throw new Error(`no input with placeholder ${placeholder}`);
  return el;
}

export function text(scope: ParentNode = document): string {
  return (scope as HTMLElement).textContent ?? document.body.textContent ?? "";
}
