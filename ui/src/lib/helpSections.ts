export type HelpSectionId =
  | "getting-started"
  | "processing-modes"
  | "adding-files"
  | "queue-management"
  | "downloading-media"
  | "offline-mode"
  | "settings"
  | "ai-analysis"
  | "troubleshooting";

export const HELP_SCROLL_DELAY_MS = 100;

// The section about the view the user was looking at when the help opened.
export function helpSectionForView(view: string): HelpSectionId {
  switch (view) {
    case "add-files":
      return "adding-files";
    case "proxy":
    case "uploads":
      return "queue-management";
    case "media-browser":
    case "downloads":
      return "downloading-media";
    case "logs":
      return "troubleshooting";
    default:
      return "getting-started";
  }
}
