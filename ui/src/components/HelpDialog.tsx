import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useDialogFocus } from "../lib/dialogFocus";
import { HELP_SCROLL_DELAY_MS, helpSectionForView, type HelpSectionId } from "../lib/helpSections";
import { HELP_TEXT } from "./helpContent";
import {
  DownloadIcon,
  FolderPlusIcon,
  LayersIcon,
  LifeBuoyIcon,
  ListChecksIcon,
  RocketIcon,
  SettingsIcon,
  SparklesIcon,
  WifiOffIcon,
  XIcon,
} from "./icons";

export const HELP_SECTIONS: { id: HelpSectionId; title: string; icon: (cls: string) => ComponentChildren }[] = [
  { id: "getting-started", title: "Getting Started", icon: (c) => <RocketIcon size={16} class={c} /> },
  { id: "processing-modes", title: "Processing Modes", icon: (c) => <LayersIcon size={16} class={c} /> },
  { id: "adding-files", title: "Adding Files", icon: (c) => <FolderPlusIcon size={16} class={c} /> },
  { id: "queue-management", title: "Queue Management", icon: (c) => <ListChecksIcon size={16} class={c} /> },
  { id: "downloading-media", title: "Downloading Media", icon: (c) => <DownloadIcon size={16} class={c} /> },
  { id: "offline-mode", title: "Offline Mode", icon: (c) => <WifiOffIcon size={16} class={c} /> },
  { id: "settings", title: "Settings", icon: (c) => <SettingsIcon size={16} class={c} /> },
  { id: "ai-analysis", title: "AI Analysis", icon: (c) => <SparklesIcon size={16} class={c} /> },
  { id: "troubleshooting", title: "Troubleshooting", icon: (c) => <LifeBuoyIcon size={16} class={c} /> },
];

// Space between the text area's top edge and a section scrolled to it.
const SECTION_OFFSET_PX = 16;

interface Props {
  isOpen: boolean;
  onClose: () => void;
  activeView: string;
}

export function HelpDialog({ isOpen, onClose, activeView }: Props) {
  const [active, setActive] = useState<HelpSectionId>("getting-started");
  const textRef = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  useDialogFocus(isOpen, panel, onClose);

  function scrollTo(id: HelpSectionId, behavior: ScrollBehavior): void {
    const area = textRef.current;
    const el = document.getElementById(`help-${id}`);
    if (!area || !el) return;
    const top = el.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop - SECTION_OFFSET_PX;
    area.scrollTo({ top, behavior });
  }

  useEffect(() => {
    if (!isOpen) return;
    const section = helpSectionForView(activeView);
    setActive(section);
    const timer = setTimeout(() => scrollTo(section, "instant"), HELP_SCROLL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [isOpen, activeView]);

  if (!isOpen) return null;

  return (
    <div class="fixed inset-0 z-50 flex items-center justify-center">
      <div class="absolute inset-0 bg-black bg-op-70" />
      <div
        ref={panel}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="Help"
        class="relative flex flex-col w-help h-help max-w-90vw max-h-80vh bg-bg-secondary border border-border-default rounded-lg shadow-2xl overflow-hidden outline-none"
      >
        <div class="flex items-center justify-between px-4 py-3 border-b border-border-default">
          <h2 class="text-lg font-semibold text-fg-primary">Help</h2>
          <button class="text-fg-secondary hover:text-fg-primary" title="Close" aria-label="Close" onClick={onClose}>
            <XIcon size={16} />
          </button>
        </div>
        <div class="flex flex-1 min-h-0">
          <nav class="w-48 shrink-0 py-2 border-r border-border-default overflow-y-auto">
            {HELP_SECTIONS.map((s) => {
              const on = s.id === active;
              return (
                <button
                  key={s.id}
                  data-section={s.id}
                  aria-current={on ? "true" : undefined}
                  class={`flex items-center gap-2 w-full px-3 py-2 text-sm text-left border-r-2 ${on ? "bg-accent-primary bg-op-20 text-accent-primary border-accent-primary" : "text-fg-secondary border-transparent hover:bg-bg-active"}`}
                  onClick={() => {
                    setActive(s.id);
                    scrollTo(s.id, "smooth");
                  }}
                >
                  {s.icon("shrink-0")}
                  {s.title}
                </button>
              );
            })}
          </nav>
          <div ref={textRef} data-testid="help-text" class="relative flex-1 min-w-0 p-4 overflow-y-auto">
            {HELP_SECTIONS.map((s) => (
              <section key={s.id} id={`help-${s.id}`} class="mb-8">
                <h3 class="mb-2 text-xl font-semibold text-fg-primary">{s.title}</h3>
                {HELP_TEXT[s.id]}
              </section>
            ))}
            <div class="h-96" />
          </div>
        </div>
      </div>
    </div>
  );
}
