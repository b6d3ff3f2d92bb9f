import type { ComponentChildren } from "preact";
import { SUPPORT_EMAIL_ADDRESS } from "../lib/config";
import type { HelpSectionId } from "../lib/helpSections";

function H({ children }: { children: ComponentChildren }) {
  return <h4 class="mt-4 mb-2 text-sm font-semibold text-fg-primary">{children}</h4>;
}

function P({ children }: { children: ComponentChildren }) {
  return <p class="mb-2 text-sm text-fg-secondary leading-relaxed">{children}</p>;
}

function Term({ name, children }: { name: string; children: ComponentChildren }) {
  return (
    <li class="text-sm text-fg-secondary">
      <span class="font-medium text-fg-primary">{name}</span>: {children}
    </li>
  );
}

function Steps({ items }: { items: ComponentChildren[] }) {
  return (
    <ol class="mb-2 space-y-1 text-sm text-fg-secondary">
      {items.map((item, i) => (
        <li key={i}>
          {i + 1}. {item}
        </li>
      ))}
    </ol>
  );
}

function Card({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <div class="mb-3 p-3 rounded-md bg-bg-elevated border border-border-default">
      <p class="mb-1 text-sm font-medium text-fg-primary">{title}</p>
      {children}
    </div>
  );
}

function Chip({ label, color }: { label: string; color: string }) {
  return <span class={`inline-block mr-2 px-2 py-0.5 rounded text-xs ${color}`}>{label}</span>;
}

// The manual's text, one block per section.
export const HELP_TEXT: Record<HelpSectionId, ComponentChildren> = {
  "getting-started": (
    <>
      <P>
        Welcome to Quillfern Agent, the application that creates optimized proxy videos from your source files and
        uploads them to Quillfern for collaborative editing and review.
      </P>
      <H>Welcome Screen</H>
      <P>On first start the welcome screen offers three choices:</P>
      <ul class="mb-2 space-y-1">
        <Term name="Sign In to Quillfern">connect your account to upload proxies and download project media.</Term>
        <Term name="Download from Shared Link">download the files of a share link without signing in.</Term>
        <Term name="Process Only Mode">create proxies locally without signing in, for offline work.</Term>
      </ul>
      <H>Signing In</H>
      <Steps
        items={[
          'Click "Sign In to Quillfern" on the welcome screen, or Settings (the gear icon) in the status bar.',
          "Enter the e-mail and password of your Quillfern account.",
          'Click "Sign In".',
          "If two-factor authentication is enabled, enter your verification code.",
        ]}
      />
      <H>Interface Overview</H>
      <ul class="mb-2 space-y-1">
        <Term name="Sidebar">moves between Add Files, Proxy Queue, Upload Queue, Download Media, Download Queue and Debug Logs.</Term>
        <Term name="Main Area">shows the selected view.</Term>
        <Term name="Status Bar">queue status, processing controls, Help and Settings.</Term>
        <Term name="Header">connection status and account information.</Term>
      </ul>
    </>
  ),
  "processing-modes": (
    <>
      <Card title="Normal Mode (Create Proxy + Upload)">
        <P>The standard workflow: creates a proxy of each source file and uploads it to the selected project.</P>
        <P>Best for: the standard workflow while online.</P>
      </Card>
      <Card title="Process Only Mode (Create Proxy)">
        <P>
          Creates proxies locally without uploading them, so that they can be uploaded later. Choose it on the welcome
          screen or in the processing mode drop-down.
        </P>
        <P>Best for: working offline and processing batches for a later upload.</P>
      </Card>
      <Card title="Direct Upload Mode">
        <P>Uploads existing proxy files directly, without encoding them again.</P>
        <P>Best for: proxy files that already exist.</P>
      </Card>
    </>
  ),
  "adding-files": (
    <>
      <H>How to Add Files</H>
      <ul class="mb-2 space-y-1">
        <Term name="Drag and Drop">drag video files onto the drop zone.</Term>
        <Term name="Browse Files">pick single files.</Term>
        <Term name="Select Folder">choose a folder; the agent writes its path to the log and adds no files. To add a folder's videos, pick them with Browse Files or drag them onto the drop zone.</Term>
      </ul>
      <H>Supported Formats</H>
      <P>MP4, MOV, AVI, MKV, MTS, M4V, MXF, WebM, WMV, FLV</P>
      <H>Before Adding Files</H>
      <Steps
        items={[
          "Select a project in the drop-down (not needed in Process Only mode).",
          "Choose the processing mode.",
          "Tick AI Analysis for automatic content analysis.",
        ]}
      />
    </>
  ),
  "queue-management": (
    <>
      <H>Proxy Queue</H>
      <P>The files being encoded. Their status moves through:</P>
      <p class="mb-2">
        <Chip label="Pending" color="bg-gray-600 text-gray-200" />
        <Chip label="Encoding" color="bg-blue-800 text-blue-200" />
        <Chip label="Complete" color="bg-green-900 text-green-500" />
        <Chip label="Processed" color="bg-purple-600 text-white" />
      </p>
      <H>Upload Queue</H>
      <P>The files being uploaded:</P>
      <p class="mb-2">
        <Chip label="Pending" color="bg-gray-600 text-gray-200" />
        <Chip label="Uploading" color="bg-blue-800 text-blue-200" />
        <Chip label="Complete" color="bg-green-900 text-green-500" />
      </p>
      <H>Job Actions</H>
      <ul class="mb-2 space-y-1">
        <Term name="Cancel">stops a pending job.</Term>
        <Term name="Retry">retries a failed job.</Term>
        <Term name="Remove">takes a job out of the queue.</Term>
        <Term name="Open in Browser">shows a completed upload in the Quillfern web application.</Term>
      </ul>
      <H>Batch Operations</H>
      <P>
        Processed proxies of Process Only mode can be selected together and sent with "Add to upload queue"; you are
        then asked for the project and the AI analysis setting.
      </P>
    </>
  ),
  "downloading-media": (
    <>
      <P>Download media from your projects, or from share links without signing in.</P>
      <H>Download Media (Projects)</H>
      <Steps
        items={[
          "Sign in and select a project.",
          "Filter by name in the search box.",
          'Select files with their check marks or "Select All".',
          'Choose "Original" or "Proxy" in the drop-down.',
          'Click "Download" and choose the destination folder.',
          "The badges on each file show which versions exist (Orig, Proxy).",
        ]}
      />
      <H>Shared Link Downloads</H>
      <Steps
        items={[
          "Paste a share link or token (no sign-in needed).",
          'Click "Load".',
          "Filter by name; use the filter icons to show only videos, images or audio.",
          'Choose "Original" or "Proxy"; files without the chosen version are greyed out.',
          'Select files and click "Download".',
        ]}
      />
      <H>Download Queue</H>
      <P>
        Shows the progress of each download. Downloads can be paused, resumed and cancelled, and completed ones cleared
        from the list.
      </P>
    </>
  ),
  "offline-mode": (
    <>
      <P>Without an internet connection the agent works in Process Only mode: no sign-in is needed to create proxies locally.</P>
      <H>Working Offline</H>
      <Steps
        items={[
          'Click "Process Only Mode" on the welcome screen, or choose it in the mode drop-down.',
          "Optionally set an output directory for the proxies.",
          "Add your video files.",
          "The proxies are created and saved locally.",
        ]}
      />
      <H>Uploading Later</H>
      <Steps
        items={[
          "Go online and sign in.",
          "Open the Proxy Queue view.",
          "Select the processed files with the check boxes on the left.",
          'Click "Add to upload queue".',
          "Choose a project and the AI settings.",
          "The files upload to Quillfern.",
        ]}
      />
    </>
  ),
  settings: (
    <>
      <H>Account</H>
      <P>
        Sign in with your Quillfern account, and switch between accounts when you belong to several organisations. The
        API endpoint setting is for Quillfern employees only.
      </P>
      <H>Encoding</H>
      <ul class="mb-2 space-y-1">
        <Term name="Hardware Acceleration">detected automatically; uses GPU encoding when available (NVIDIA, Intel, Apple).</Term>
        <Term name="Max Concurrent Jobs">how many files are processed at once (1 to 4).</Term>
      </ul>
      <H>Cache</H>
      <ul class="mb-2 space-y-1">
        <Term name="Cache Directory">where temporary encoding files are stored.</Term>
        <Term name="Max Size">the largest disk space the cache may use.</Term>
      </ul>
      <H>Proxy Save</H>
      <P>Keeps copies of the proxies on your computer, next to the source files or in a custom folder.</P>
      <H>Debug Logs</H>
      <P>Shows the Debug Logs entry in the sidebar, for troubleshooting.</P>
    </>
  ),
  "ai-analysis": (
    <>
      <P>When enabled, Quillfern analyses the video content automatically with AI.</P>
      <H>What AI Analysis Does</H>
      <ul class="mb-2 space-y-1 text-sm text-fg-secondary">
        <li>Automatic transcripts</li>
        <li>Searchable metadata</li>
        <li>Recognition of scenes and objects</li>
        <li>Smart tags for easier organisation</li>
      </ul>
      <H>How to Enable</H>
      <P>Tick the AI Analysis check box in the main controls before adding files; Settings holds a default for new batches.</P>
      <P>AI Analysis needs a Quillfern subscription that includes the AI features.</P>
    </>
  ),
  troubleshooting: (
    <>
      <H>Debug Logs</H>
      <Steps
        items={[
          "Enable debug logs in Settings.",
          "The Debug Logs entry appears in the sidebar.",
          "It shows detailed processing information.",
          '"Copy" copies the log to the clipboard.',
          '"Send to Support" e-mails the log with a description of your issue.',
        ]}
      />
      <H>Common Issues</H>
      <Card title={'"Sign in required"'}>
        <P>Click Settings and sign in with your Quillfern account.</P>
      </Card>
      <Card title={'"Select a project first"'}>
        <P>Choose a project in the drop-down before adding files (not needed in Process Only mode).</P>
      </Card>
      <Card title="Upload fails">
        <P>Check your internet connection; the application retries when the connection is back.</P>
      </Card>
      <Card title="Encoding is slow">
        <P>Check hardware acceleration in Settings; GPU encoding is much faster than software encoding.</P>
      </Card>
      <H>Contact Support</H>
      <P>
        Email:{" "}
        <a class="text-accent-primary" href={`mailto:${SUPPORT_EMAIL_ADDRESS}`}>
          {SUPPORT_EMAIL_ADDRESS}
        </a>
      </P>
      <P>Use the "Send to Support" button of the Debug Logs view, so that your request carries the log.</P>
    </>
  ),
};
