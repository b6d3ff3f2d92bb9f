import { invoke } from "../host";
import { getFileName, isProxyFileName, isVideoFile, stripLongPathPrefix } from "./files";
import { alertBox } from "./hostOps";
import { sendSelectQueue } from "./pageEvents";
import type { ProcessingOptions, ProxyMatchResult, QueueJob } from "./records";
import { ConnectionStore } from "../stores/connectionStore";
import { JobStore } from "../stores/jobStore";

// A file that the no-matching-proxy dialog offers to the user.
export interface UnmatchedFile {
  path: string;
  name: string;
}

async function addToQueue(args: Record<string, unknown>, failure: string): Promise<QueueJob[] | null> {
  try {
    const jobs = await invoke<QueueJob[]>("add_files_to_queue", args);
    JobStore.addJobs(jobs);
    return jobs;
  } catch (error) {
    console.error(failure, error);
    return null;
  }
}

// Turns dropped or picked paths into jobs according to the processing options. Resolves with the
// files of a direct upload that have no matching proxy (for the dialog); empty otherwise.
export async function addFiles(paths: string[], options: ProcessingOptions): Promise<UnmatchedFile[]> {
  const { projectId, processingMode, processWithAzure, outputDirectory, uploadSourceAfterProxy } = options;
  if (ConnectionStore.isSignedIn.value && processingMode !== "process_only" && !projectId) {
    alertBox("Please select a project first");
    return [];
  }
  const videos = paths.filter(isVideoFile);
  if (videos.length === 0) {
    console.warn("No video files selected");
    return [];
  }
  const queued = new Set(JobStore.jobs.value.map((j) => stripLongPathPrefix(j.source_path)));
  const fresh = videos.filter((p) => !queued.has(p));
  if (fresh.length < videos.length) console.log(`Skipping ${videos.length - fresh.length} file(s) already in queue`);
  if (fresh.length === 0) {
    console.warn("All files are already in the queue");
    return [];
  }

  const localOnly = {
    projectId: "",
    processingMode: "process_only",
    processWithAzure: false,
    outputDirectory: outputDirectory ?? null,
  };
  if (processingMode === "process_only") {
    if (await addToQueue({ paths: fresh, ...localOnly }, "Failed to add files for proxy creation:")) sendSelectQueue("proxy");
    return [];
  }

  const proxyNamed = fresh.filter((p) => isProxyFileName(getFileName(p)));
  const others = fresh.filter((p) => !isProxyFileName(getFileName(p)));
  if (proxyNamed.length > 0) {
    const added = await addToQueue(
      { paths: proxyNamed, projectId, processingMode, processWithAzure, outputDirectory: null },
      "Failed to add proxy files:",
    );
    if (added) sendSelectQueue(processingMode === "direct_upload" ? "uploads" : "proxy");
  }

  let signedIn = false;
  try {
    signedIn = await invoke<boolean>("is_signed_in");
  } catch (error) {
    console.warn("Failed to check sign-in status:", error);
  }
  if (others.length === 0) return [];
  if (!signedIn) {
    const added = await addToQueue({ paths: others, ...localOnly, projectId }, "Failed to add files for proxy creation:");
    if (added) sendSelectQueue("proxy");
    return [];
  }
  if (processingMode === "normal") {
    const added = await addToQueue(
      { paths: others, projectId, processingMode: "normal", processWithAzure, outputDirectory: null, uploadSourceAfterProxy: uploadSourceAfterProxy === true },
      "Failed to add files for proxy creation:",
    );
    if (added) sendSelectQueue("proxy");
    return [];
  }

  const unmatched: UnmatchedFile[] = [];
  let addedAny = false;
  for (const path of others) {
    const name = getFileName(path);
    try {
      const match = await invoke<ProxyMatchResult>("check_hires_proxy_match", { filename: name, projectId });
      if (match.has_match) {
        const job = await invoke<QueueJob>("add_hires_file_to_queue", {
          path,
          projectId,
          matchedProxyId: match.proxy_media_id,
          processWithAzure: false,
        });
        JobStore.addJobs([job]);
        addedAny = true;
      } else if (match.offer_create_proxy) {
        unmatched.push({ path, name });
      }
    } catch (error) {
      console.error(`Failed to check proxy match for ${name}:`, error);
      unmatched.push({ path, name });
    }
  }
  if (addedAny) sendSelectQueue("uploads");
  return unmatched;
}

// "Create Proxy First": the unmatched files as normal-mode jobs.
export async function createProxiesFirst(files: UnmatchedFile[], options: ProcessingOptions): Promise<void> {
  const added = await addToQueue(
    {
      paths: files.map((f) => f.path),
      projectId: options.projectId,
      processingMode: "normal",
      processWithAzure: options.processWithAzure,
    },
    "Failed to add files for proxy creation:",
  );
  if (added) sendSelectQueue("proxy");
}

// "Upload Without Proxy": each unmatched file as a full-resolution upload of its own.
export async function uploadWithoutProxy(files: UnmatchedFile[], options: ProcessingOptions): Promise<void> {
  let addedAny = false;
  for (const f of files) {
    try {
      const job = await invoke<QueueJob>("add_hires_file_to_queue", {
        path: f.path,
        projectId: options.projectId,
        matchedProxyId: null,
        processWithAzure: false,
      });
      JobStore.addJobs([job]);
      addedAny = true;
    } catch (error) {
      console.error(`Failed to add hi-res file ${f.name}:`, error);
    }
  }
  if (addedAny) sendSelectQueue("uploads");
}
