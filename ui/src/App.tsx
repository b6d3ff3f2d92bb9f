import { useEffect, useState } from "preact/hooks";
import { invoke, type Unlisten } from "./host";
import { DebugLogsView } from "./components/DebugLogsView";
import { Header } from "./components/Header";
import { HelpDialog } from "./components/HelpDialog";
import { SettingsDialog } from "./components/SettingsDialog";
import { SessionExpiredBanner, UpdateRequiredScreen, WelcomeScreen } from "./components/ShellScreens";
import { Sidebar } from "./components/Sidebar";
import { StatusBar } from "./components/StatusBar";
import { CONNECTION_CHECK_INTERVAL_MS, checkConnection } from "./lib/connectionCheck";
import { listenToJobEvents } from "./lib/jobEvents";
import { onPageEvent, SELECT_QUEUE, sendOpenSettings, SETTINGS_CHANGED, type QueueId } from "./lib/pageEvents";
import type { Account, AppSettings, ProcessingMode, ProcessingOptions, QueueJob, UserInfo } from "./lib/records";
import { mainArea, type ViewId } from "./lib/shellLayout";
import { ConnectionStore } from "./stores/connectionStore";
import { JobStore } from "./stores/jobStore";
import { LogStore } from "./stores/logStore";
import { AddFilesView } from "./views/AddFilesView";
import { DownloadMediaView } from "./views/DownloadMediaView";
import { DownloadQueueView } from "./views/DownloadQueueView";
import { DropZone, UnmatchedFilesDialog } from "./views/DropZone";
import { MainControls } from "./views/MainControls";
import { QueueView } from "./views/QueueView";

const NO_USER: UserInfo = { name: null, email: null, avatar: null };

const INITIAL_OPTIONS: ProcessingOptions = {
  projectId: "",
  processingMode: "normal",
  processWithAzure: false,
  outputDirectory: null,
  uploadSourceAfterProxy: false,
};

function userOf(s: AppSettings): UserInfo {
  return { name: s.user_name ?? null, email: s.user_email ?? null, avatar: s.user_avatar ?? null };
}

let shellMarked = false;

// Once per page: the first frame that shows the loaded jobs and the outcome of the first
// connection check, on the performance timeline and (with its wall-clock time) in the console,
// for start-up measurements of the window.
function markShellPainted(signedIn: boolean): void {
  if (shellMarked) return;
  shellMarked = true;
  // A window whose frames are held back (not yet shown, or hidden) still reports, after 1 s.
  let reported = false;
  const report = (how: string) => {
    if (reported) return;
    reported = true;
    performance.mark("quillfern:shell-with-data");
    const at = Math.round(performance.timeOrigin + performance.now());
    // The bundle's own work up to the end of its first render, as the timeline marks it, so that
    // a window measured from outside also tells how much of its start the page's script took.
    const mark = (name: string) => performance.getEntriesByName(name)[0]?.startTime;
    const start = mark("quillfern:script-start");
    const rendered = mark("quillfern:rendered");
    const work = start !== undefined && rendered !== undefined ? `${Math.round(rendered - start)} ms` : "unknown";
    console.info(`[App] Shell painted with data at ${at} (signed in: ${signedIn}; ${how}); script work before first render: ${work}; page began at ${Math.round(performance.timeOrigin)}`);
  };
  requestAnimationFrame(() => requestAnimationFrame(() => report("next frame")));
  setTimeout(() => report("no frame within 1 s"), 1000);
}

// Once per page: when the start-up job list was asked for, answered and first on screen (the
// frame after it was drawn), after the page began and after its first render, in the console,
// for the window's benchmark to read.
function reportFirstList(count: number, asked: number, answered: number): void {
  const rendered = performance.getEntriesByName("quillfern:rendered")[0]?.startTime;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      const shown = performance.now();
      const since = (t: number | undefined) => (t === undefined ? "unknown" : `${Math.round(t)} ms`);
      console.info(
        `[App] First job list on screen: ${count} jobs; ${since(rendered === undefined ? undefined : shown - rendered)} after the page's first render; ` +
          `page began ${Math.round(performance.timeOrigin)}, first render ${since(rendered)}, asked ${since(asked)}, answered ${since(answered)}, on screen ${since(shown)}`,
      );
    }),
  );
}

// The root of the interface: header, main area (update screen, banner, welcome screen or the
// sidebar beside the current view) and status bar, with the settings and help dialogs over all.
export function App() {
  const [view, setView] = useState<ViewId>("add-files");
  const [showDebugLogs, setShowDebugLogs] = useState(false);
  const [userInfo, setUserInfo] = useState<UserInfo>(NO_USER);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [activeAccountId, setActiveAccountId] = useState<string | null>(null);
  // The last choice of the processing panel, with the account switch count it was made under.
  const [options, setOptions] = useState<{ options: ProcessingOptions; accountSwitches: number }>({ options: INITIAL_OPTIONS, accountSwitches: 0 });
  const [helpOpen, setHelpOpen] = useState(false);
  const [welcomeVisible, setWelcomeVisible] = useState(true);
  const [expiredBannerVisible, setExpiredBannerVisible] = useState(false);
  const [initialProcessingMode, setInitialProcessingMode] = useState<ProcessingMode>("normal");
  const [dataLoaded, setDataLoaded] = useState(false);
  const [firstCheckDone, setFirstCheckDone] = useState(false);

  useEffect(() => {
    let mounted = true;
    const cleanups: (() => void)[] = [];

    const applyAccounts = (s: AppSettings) => {
      setAccounts(s.accounts ?? []);
      setActiveAccountId(s.active_account_id ?? null);
    };

    async function loadInitialData(): Promise<void> {
      try {
        JobStore.beginLoad();
        // The list goes on screen as soon as it is here, whatever the settings' answer does.
        const asked = performance.now();
        const jobsLoaded = invoke<QueueJob[]>("get_all_jobs").then(
          (jobs) => {
            if (!mounted) return;
            const answered = performance.now();
            JobStore.setJobs(jobs);
            reportFirstList(jobs.length, asked, answered);
          },
          (error) => {
            JobStore.loadEnded();
            throw error;
          },
        );
        const [, settings] = await Promise.all([jobsLoaded, invoke<AppSettings>("get_settings")]);
        if (!mounted) return;
        setDataLoaded(true);
        setShowDebugLogs(settings.show_debug_logs);
        LogStore.setEnabled(settings.show_debug_logs);
        console.log("[App] Loaded accounts from settings:", settings.accounts?.length ?? 0, settings.accounts);
        applyAccounts(settings);
        if (settings.api_key && !settings.user_name && !settings.user_email) {
          const info = await invoke<UserInfo>("get_user_info");
          if (!mounted) return;
          setUserInfo({ name: info.name, email: info.email, avatar: info.avatar });
          const again = await invoke<AppSettings>("get_settings");
          if (!mounted) return;
          applyAccounts(again);
        } else {
          setUserInfo(userOf(settings));
        }
      } catch (error) {
        console.error("Failed to load initial data:", error);
      }
    }

    async function reloadSettings(): Promise<void> {
      console.log("[App] settings-changed event received");
      try {
        const s = await invoke<AppSettings>("get_settings");
        if (!mounted) return;
        console.log("[App] Loaded settings, show_debug_logs:", s.show_debug_logs);
        setShowDebugLogs(s.show_debug_logs);
        LogStore.setEnabled(s.show_debug_logs);
        setUserInfo(userOf(s));
        applyAccounts(s);
        if (s.api_key) setExpiredBannerVisible(false);
        if (!s.show_debug_logs) setView((v) => (v === "logs" ? "add-files" : v));
      } catch (error) {
        console.error("[App] Failed to load settings:", error);
      }
    }

    void loadInitialData();
    cleanups.push(onPageEvent(SETTINGS_CHANGED, () => void reloadSettings()));
    cleanups.push(
      onPageEvent(SELECT_QUEUE, (detail) => {
        const queue = (detail as { queue?: QueueId } | null)?.queue;
        if (queue === "proxy" || queue === "uploads") setView(queue);
      }),
    );
    void checkConnection().then(() => mounted && setFirstCheckDone(true));
    const timer = setInterval(() => void checkConnection(), CONNECTION_CHECK_INTERVAL_MS);
    cleanups.push(() => clearInterval(timer));

    let unlistenEvents: Unlisten | null = null;
    listenToJobEvents(() => setExpiredBannerVisible(true)).then(
      (unlisten) => {
        if (mounted) unlistenEvents = unlisten;
        else unlisten();
      },
      (error) => console.error("Failed to listen to core events:", error),
    );
    cleanups.push(() => unlistenEvents?.());

    return () => {
      mounted = false;
      cleanups.forEach((c) => c());
    };
  }, []);

  const area = mainArea({
    updateRequired: ConnectionStore.updateRequired.value,
    isSignedIn: ConnectionStore.isSignedIn.value,
    welcomeVisible,
    expiredBannerVisible,
  });

  const shellWithData = dataLoaded && firstCheckDone;
  useEffect(() => {
    if (shellWithData) markShellPainted(ConnectionStore.isSignedIn.value);
  }, [shellWithData]);

  let current;
  switch (view) {
    case "add-files":
      current = (
        <AddFilesView
          onOpenSettings={sendOpenSettings}
          onSelectView={setView}
          mainControls={
            <MainControls
              initialProcessingMode={initialProcessingMode}
              onChange={(o, accountSwitches) => setOptions({ options: o, accountSwitches })}
            />
          }
          fallback={<DropZone options={options.options} madeUnder={options.accountSwitches} />}
        />
      );
      break;
    case "media-browser":
      current = <DownloadMediaView />;
      break;
    case "downloads":
      current = <DownloadQueueView />;
      break;
    case "logs":
      current = <DebugLogsView />;
      break;
    default:
      current = <QueueView selectedQueue={view === "proxy" ? "proxy" : "uploads"} hideTabs={true} />;
  }

  return (
    <div class="flex flex-col h-full bg-bg-primary">
      <Header userInfo={userInfo} accounts={accounts} activeAccountId={activeAccountId} />
      <main class="flex flex-col flex-1 min-h-0 overflow-hidden">
        {area.content === "update" ? (
          <UpdateRequiredScreen />
        ) : (
          <>
            {area.banner && (
              <SessionExpiredBanner
                onSignIn={() => {
                  setExpiredBannerVisible(false);
                  sendOpenSettings();
                }}
                onClose={() => setExpiredBannerVisible(false)}
              />
            )}
            <div class="flex-1 min-h-0">
              {area.content === "welcome" ? (
                <WelcomeScreen
                  onSharedLink={() => {
                    setWelcomeVisible(false);
                    setView("media-browser");
                  }}
                  onProcessOnly={() => {
                    setInitialProcessingMode("process_only");
                    setWelcomeVisible(false);
                  }}
                />
              ) : (
                <div class="flex h-full">
                  <Sidebar activeView={view} onSelectView={setView} showDebugLogs={showDebugLogs} />
                  <section class="flex-1 min-w-0 p-4 overflow-auto" data-current-view={view}>
                    {current}
                  </section>
                </div>
              )}
            </div>
          </>
        )}
      </main>
      <StatusBar selectedQueue={view === "proxy" || view === "uploads" ? view : undefined} onOpenHelp={() => setHelpOpen(true)} />
      <SettingsDialog />
      <UnmatchedFilesDialog />
      <HelpDialog isOpen={helpOpen} onClose={() => setHelpOpen(false)} activeView={view} />
    </div>
  );
}
