import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../host";
import { DEFAULT_API_ENDPOINT } from "../lib/config";
import { useDialogFocus } from "../lib/dialogFocus";
import { appVersion, pickFolder } from "../lib/hostOps";
import { OPEN_SETTINGS, onPageEvent, sendSettingsChanged } from "../lib/pageEvents";
import type { AppSettings, ConnectionTestResult, EncoderInfo, SignInResult } from "../lib/records";
import { type DialogKey, isStaffEmail, withDialogEdits } from "../lib/settingsEdits";
import { ConnectionStore } from "../stores/connectionStore";
import { FolderIcon, LoaderIcon, UserIcon, XIcon } from "./icons";

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

type TestOutcome = { result: ConnectionTestResult } | { error: string };

interface SignedInUser {
  name: string | null;
  email: string | null;
  account: string | null;
}

function Spinner() {
  return <LoaderIcon size={14} class="animate-spin" />;
}

function Section({ title, children }: { title: string; children: preact.ComponentChildren }) {
  return (
    <section class="space-y-3">
      <h3 class="text-xs font-semibold uppercase tracking-wide text-fg-secondary">{title}</h3>
      {children}
    </section>
  );
}

function CheckBox(props: { label: string; note?: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="flex items-start gap-2 text-sm">
      <input type="checkbox" class="mt-1" checked={props.checked} onChange={(e) => props.onChange(e.currentTarget.checked)} />
      <span>
        <span class="block text-fg-primary">{props.label}</span>
        {props.note && <span class="block text-xs text-fg-secondary">{props.note}</span>}
      </span>
    </label>
  );
}

// The modal settings dialog: sign-in and sign-out, the editable settings, the connection test.
export function SettingsDialog() {
  const [open, setOpen] = useState(false);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const [test, setTest] = useState<TestOutcome | null>(null);
  const [encoder, setEncoder] = useState<EncoderInfo | null>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [twoFactorStep, setTwoFactorStep] = useState(false);
  const [interimToken, setInterimToken] = useState<string | null>(null);
  const [authError, setAuthError] = useState<string | null>(null);
  const [user, setUser] = useState<SignedInUser | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  // The keys the user changed since the copy was last read: only these are written back.
  const edited = useRef(new Set<DialogKey>());
  const firstOpening = useRef(true);
  const emailRef = useRef(email);
  emailRef.current = email;

  const signedIn = ConnectionStore.isSignedIn.value;
  // Escape closes the dialog as Cancel does.
  const panel = useRef<HTMLDivElement>(null);
  useDialogFocus(open, panel, () => setOpen(false));

  async function readSettings(): Promise<AppSettings | null> {
    setLoading(true);
    try {
      const s = await invoke<AppSettings>("get_settings");
      setSettings(s);
      edited.current = new Set();
      return s;
    } catch (error) {
      console.error("Failed to load settings:", error);
      return null;
    } finally {
      setLoading(false);
    }
  }

  async function onOpen(): Promise<void> {
    setOpen(true);
    if (firstOpening.current) {
      firstOpening.current = false;
      invoke<EncoderInfo>("detect_hardware_encoder_cmd").then(setEncoder, (e) => console.error("Failed to detect hardware:", e));
      appVersion().then(setVersion, (e) => console.error("Failed to read the version:", e));
    }
    const s = await readSettings();
    if (s?.user_email && !ConnectionStore.isSignedIn.value && emailRef.current === "") setEmail(s.user_email);
  }

  useEffect(() => onPageEvent(OPEN_SETTINGS, () => void onOpen()), []);

  function edit<K extends DialogKey>(key: K, value: AppSettings[K]): void {
    if (!settings) return;
    edited.current.add(key);
    setSettings({ ...settings, [key]: value });
    setTest(null);
  }

  // The stored settings with this dialog's edits on top, read just before writing so that what
  // the core changed meanwhile (a renewed token, the last used project) is not written back stale.
  async function saveEdits(): Promise<void> {
    if (!settings) return;
    const stored = await invoke<AppSettings>("get_settings");
    await invoke("save_settings", { settings: withDialogEdits(stored, settings, edited.current) });
  }

  async function save(): Promise<void> {
    if (!settings) return;
    setSaving(true);
    console.log("[SettingsDialog] Saving settings, show_debug_logs:", settings.show_debug_logs);
    try {
      await saveEdits();
      console.log("[SettingsDialog] Settings saved, dispatching settings-changed event");
      sendSettingsChanged();
      setOpen(false);
    } catch (error) {
      console.error("Failed to save settings:", error);
    } finally {
      setSaving(false);
    }
  }

  // Shared end of a sign-in and of a second-factor verification that the service accepted.
  async function signedInAs(result: SignInResult): Promise<void> {
    ConnectionStore.setSignedIn(true);
    setUser({ name: result.user_name, email: result.user_email, account: result.account_name });
    setEmail("");
    setPassword("");
    setAuthError(null);
    await invoke("get_user_info");
    const s = await invoke<AppSettings>("get_settings");
    setSettings(s);
    edited.current = new Set();
    sendSettingsChanged();
  }

  async function signIn(): Promise<void> {
    setSigningIn(true);
    setAuthError(null);
    try {
      await saveEdits();
      const result = await invoke<SignInResult>("sign_in", { email, password });
      if (result.requires_2fa) {
        setTwoFactorStep(true);
        setInterimToken(result.token);
        setAuthError(null);
      } else if (result.success) {
        await signedInAs(result);
      } else {
        setAuthError(result.error || "Sign in failed");
      }
    } catch (error) {
      setAuthError(`Sign in failed: ${errorText(error)}`);
    } finally {
      setSigningIn(false);
    }
  }

  async function verify(): Promise<void> {
    if (interimToken === null) return;
    setSigningIn(true);
    setAuthError(null);
    try {
      const result = await invoke<SignInResult>("sign_in_2fa", { jwt: interimToken, code });
      if (result.success) {
        setTwoFactorStep(false);
        setInterimToken(null);
        setCode("");
        await signedInAs(result);
      } else {
        setAuthError(result.error || "Invalid verification code");
      }
    } catch (error) {
      setAuthError(`Verification failed: ${errorText(error)}`);
    } finally {
      setSigningIn(false);
    }
  }

  function cancelTwoFactor(): void {
    setTwoFactorStep(false);
    setInterimToken(null);
    setCode("");
  }

  async function signOut(): Promise<void> {
    try {
      await invoke("sign_out");
    } catch (error) {
      console.error("Sign out failed:", error);
      return;
    }
    ConnectionStore.setSignedIn(false);
    setUser(null);
    const s = await readSettings();
    if (s?.user_email && emailRef.current === "") setEmail(s.user_email);
    sendSettingsChanged();
  }

  async function testConnection(): Promise<void> {
    if (!settings) return;
    setTesting(true);
    setTest(null);
    try {
      const result = await invoke<ConnectionTestResult>("test_api_connection", {
        endpoint: settings.api_endpoint,
        apiKey: settings.api_key,
      });
      setTest({ result });
    } catch (error) {
      console.error("Connection test failed:", error);
      setTest({ error: errorText(error) });
    } finally {
      setTesting(false);
    }
  }

  if (!open) return null;

  const staff = isStaffEmail(email) || (signedIn && isStaffEmail(settings?.user_email));
  const endpointField = staff && settings && (
    <label class="block text-sm">
      <span class="block mb-1 text-fg-secondary">API Endpoint</span>
      <input
        class="input w-full"
        type="text"
        value={settings.api_endpoint}
        placeholder={DEFAULT_API_ENDPOINT}
        onInput={(e) => edit("api_endpoint", e.currentTarget.value)}
      />
    </label>
  );
  const busy = signingIn;
  const canSignIn = !busy && email !== "" && password !== "";
  const authErrorLine = authError && <p class="text-sm text-accent-error">{authError}</p>;

  // The active account of the settings read at opening, so a switch made elsewhere since the
  // last sign-in shows; the sign-in's own answer only when the settings name none.
  const accountName =
    settings?.accounts?.find((a) => a.id === settings.active_account_id)?.name ?? user?.account ?? null;
  let accountBlock;
  if (signedIn) {
    accountBlock = (
      <div class="space-y-3">
        <div class="flex items-center gap-2 text-sm text-fg-primary">
          <UserIcon size={16} />
          <span>{user?.name || user?.email || "Signed in"}</span>
        </div>
        {accountName && <p class="text-sm text-fg-secondary">Account: {accountName}</p>}
        {endpointField}
        <button class="btn btn-secondary" onClick={() => void signOut()}>
          Sign Out
        </button>
      </div>
    );
  } else if (twoFactorStep) {
    accountBlock = (
      <div class="space-y-3">
        <p class="text-sm text-fg-primary">Enter your verification code</p>
        <input
          class="input w-full"
          type="text"
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={6}
          placeholder="123456"
          value={code}
          onInput={(e) => setCode(e.currentTarget.value.slice(0, 6))}
        />
        {authErrorLine}
        <div class="flex gap-2">
          <button class="btn btn-secondary" onClick={cancelTwoFactor}>
            Cancel
          </button>
          <button class="btn btn-primary" disabled={busy || code.length < 6} onClick={() => void verify()}>
            {busy && <Spinner />}
            Verify
          </button>
        </div>
      </div>
    );
  } else {
    accountBlock = (
      <div class="space-y-3">
        <p class="text-sm text-fg-primary">Sign in to Quillfern</p>
        <input
          class="input w-full"
          type="email"
          placeholder="Email"
          value={email}
          onInput={(e) => setEmail(e.currentTarget.value)}
        />
        {endpointField}
        <input
          class="input w-full"
          type="password"
          placeholder="Password"
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && canSignIn) void signIn();
          }}
        />
        {authErrorLine}
        <button class="btn btn-primary" disabled={!canSignIn} onClick={() => void signIn()}>
          {busy && <Spinner />}
          Sign In
        </button>
      </div>
    );
  }

  let testLine = null;
  if (test !== null) {
    if ("result" in test) {
      const ok = test.result.status === "success";
      testLine = (
        <p
          data-testid="test-result"
          class={`px-2 py-1 rounded font-mono text-xs ${ok ? "text-green-500 bg-green-500 bg-op-10" : "text-red-400 bg-red-500 bg-op-10"}`}
        >
          {test.result.status}
        </p>
      );
    } else {
      testLine = (
        <p data-testid="test-result" class="text-sm text-red-400">
          Error: {test.error}
        </p>
      );
    }
  }

  let body;
  if (loading) {
    body = (
      <div class="flex justify-center py-8">
        <LoaderIcon size={24} class="animate-spin" />
      </div>
    );
  } else if (settings === null) {
    body = <p class="text-sm text-accent-error">Failed to load settings</p>;
  } else {
    const s = settings;
    body = (
      <div class="space-y-6">
        <Section title="Account">
          {accountBlock}
          <div class="space-y-2">
            <button
              class="btn btn-secondary"
              disabled={testing || s.api_endpoint === "" || !signedIn}
              onClick={() => void testConnection()}
            >
              {testing && <Spinner />}
              Test Connection
            </button>
            {testLine}
          </div>
          <CheckBox
            label="Default: Use AI Analysis"
            note="This is the default value for new jobs. Can be changed per-batch on main screen."
            checked={s.default_process_with_azure}
            onChange={(v) => edit("default_process_with_azure", v)}
          />
        </Section>
        <Section title="Encoding">
          {encoder && <p class="text-sm text-fg-secondary">Detected: {encoder.description}</p>}
          <div>
            <p class="text-sm text-fg-primary mb-1">Hardware Acceleration</p>
            <CheckBox label="Auto-detect hardware encoder" checked={s.auto_detect_hardware} onChange={(v) => edit("auto_detect_hardware", v)} />
          </div>
          <label class="block text-sm">
            <span class="block mb-1 text-fg-primary">Max Concurrent Jobs: {s.max_concurrent_jobs}</span>
            <input
              type="range"
              class="w-full"
              min={1}
              max={4}
              step={1}
              value={s.max_concurrent_jobs}
              onInput={(e) => edit("max_concurrent_jobs", Math.round(Number(e.currentTarget.value)))}
            />
          </label>
        </Section>
        <Section title="Cache">
          <label class="block text-sm">
            <span class="block mb-1 text-fg-primary">Cache Directory</span>
            <input class="input w-full" type="text" readOnly value={s.cache_directory} />
          </label>
          <label class="block text-sm">
            <span class="block mb-1 text-fg-primary">Max Cache Size (GB): {s.cache_max_size_gb}</span>
            <input
              type="range"
              class="w-full"
              min={10}
              max={200}
              step={10}
              value={s.cache_max_size_gb}
              onInput={(e) => edit("cache_max_size_gb", Math.round(Number(e.currentTarget.value)))}
            />
          </label>
        </Section>
        <Section title="Local Proxy Save">
          <CheckBox
            label="Save proxy files locally"
            note="Keep a copy of generated proxy files on your computer"
            checked={s.save_proxy_locally}
            onChange={(v) => edit("save_proxy_locally", v)}
          />
          {s.save_proxy_locally && (
            <div class="space-y-2">
              <p class="text-sm text-fg-primary">Save Location</p>
              <label class="flex items-center gap-2 text-sm">
                <input
                  type="radio"
                  name="proxy-save-location"
                  checked={s.proxy_save_location === "SameAsSource"}
                  onChange={() => edit("proxy_save_location", "SameAsSource")}
                />
                Same folder as source file
              </label>
              <label class="flex items-center gap-2 text-sm">
                <input
                  type="radio"
                  name="proxy-save-location"
                  checked={s.proxy_save_location === "Custom"}
                  onChange={() => edit("proxy_save_location", "Custom")}
                />
                Custom folder
              </label>
              {s.proxy_save_location === "Custom" && (
                <label class="block text-sm">
                  <span class="block mb-1 text-fg-primary">Custom Proxy Folder</span>
                  <span class="flex gap-2">
                    <input class="input flex-1 min-w-0" type="text" readOnly placeholder="Select folder..." value={s.custom_proxy_folder ?? ""} />
                    <button
                      class="btn btn-secondary !px-2"
                      title="Select folder"
                      aria-label="Select folder"
                      onClick={() =>
                        void pickFolder().then(
                          (folder) => folder !== null && edit("custom_proxy_folder", folder),
                          (e) => console.error("Failed to select folder:", e),
                        )
                      }
                    >
                      <FolderIcon />
                    </button>
                  </span>
                </label>
              )}
            </div>
          )}
        </Section>
        <Section title="Debug">
          <CheckBox
            label="Show debug logs"
            note="Display debug logs tab in sidebar for troubleshooting"
            checked={s.show_debug_logs}
            onChange={(v) => edit("show_debug_logs", v)}
          />
        </Section>
        <Section title="About">
          <p class="text-sm text-fg-secondary">Quillfern Agent{version ? ` v${version}` : ""}</p>
        </Section>
      </div>
    );
  }

  return (
    <div class="fixed inset-0 z-50 flex items-center justify-center">
      <div class="absolute inset-0 bg-black bg-op-60" data-testid="settings-backdrop" onClick={() => setOpen(false)} />
      <div
        ref={panel}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        class="relative w-full max-w-lg mx-4 bg-bg-secondary border border-border-default rounded-lg shadow-xl outline-none"
      >
        <div class="flex items-center justify-between px-4 py-3 border-b border-border-default">
          <h2 class="text-lg font-semibold text-fg-primary">Settings</h2>
          <button class="text-fg-secondary hover:text-fg-primary" title="Close" aria-label="Close" onClick={() => setOpen(false)}>
            <XIcon size={16} />
          </button>
        </div>
        <div class="p-4 max-h-60vh overflow-y-auto">{body}</div>
        <div class="flex justify-end gap-2 px-4 py-3 border-t border-border-default">
          <button class="btn btn-secondary" onClick={() => setOpen(false)}>
            Cancel
          </button>
          <button class="btn btn-primary" disabled={saving || settings === null} onClick={() => void save()}>
            {saving && <Spinner />}
            Save
          </button>
        </div>
      </div>
    </div>
  );
}
