// A long history written straight into a profile's store before the agent opens it: jobs in a
// studio's mix and downloads, in the tables and the text forms the agent itself writes.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

const JOBS_TABLE = `CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY, source_path TEXT NOT NULL, proxy_path TEXT, file_size INTEGER NOT NULL,
    status TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0.0, error_message TEXT, project_id TEXT NOT NULL,
    upload_id TEXT, upload_progress TEXT, hardware_encoder TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    media_id TEXT, processing_mode TEXT DEFAULT 'normal', process_with_azure INTEGER DEFAULT 0,
    job_type TEXT DEFAULT 'proxy', matched_proxy_id TEXT, output_directory TEXT, proxy_file_size INTEGER,
    upload_source_after_proxy INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_created_at ON jobs(created_at);`;

const DOWNLOADS_TABLE = `CREATE TABLE IF NOT EXISTS download_jobs (
    id TEXT PRIMARY KEY, media_id TEXT NOT NULL, project_id TEXT NOT NULL DEFAULT '', filename TEXT NOT NULL,
    destination_path TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', progress REAL NOT NULL DEFAULT 0.0,
    bytes_downloaded INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0, download_url TEXT,
    url_expires_at TEXT, error_message TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    download_type TEXT NOT NULL DEFAULT 'original', share_token TEXT, part_record TEXT);`;

// The id of history job `i` (0 is the newest).
export const historyJobId = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

// Job i's place in the mix, by i % 20: most complete, some failed (with and without a proxy),
// pending, paused part-way, encode-only processed, and full-resolution uploads done.
//   0-13 complete normal (upload queue)   14 failed before its proxy (proxy queue)
//   15 failed uploading (upload queue)    16 pending (proxy queue)    17 paused at 40 % (upload)
//   18 processed encode-only (proxy)      19 complete full-resolution (upload)
export function historyMix(n) {
  const counts = { complete: 0, failed: 0, pending: 0, paused: 0, processed: 0, proxy: 0, uploads: 0 };
  for (let i = 0; i < n; i += 1) {
    const r = i % 20;
    if (r <= 13 || r === 19) counts.complete += 1;
    else if (r === 14 || r === 15) counts.failed += 1;
    else if (r === 16) counts.pending += 1;
    else if (r === 17) counts.paused += 1;
    else counts.processed += 1;
    if (r === 14 || r === 16 || r === 18) counts.proxy += 1;
    else if (r === 17) counts.uploads += 1;
  }
  return counts;
}

// Writes `jobs` history jobs (newest first by id number, one second apart) and `downloads`
// finished downloads into the profile's store. `statusOf(i)` may pick every job's status itself
// (normal-mode proxy jobs, then, with a proxy file).
export function seedHistory(env, { jobs = 0, downloads = 0, statusOf = null } = {}) {
  const data = path.join(env.XDG_DATA_HOME, 'com.quillfern.proxy');
  mkdirSync(data, { recursive: true });
  const r = 'n.i % 20';
  const status = `CASE WHEN ${r} <= 13 OR ${r} = 19 THEN 'complete' WHEN ${r} IN (14, 15) THEN 'failed'
      WHEN ${r} = 16 THEN 'pending' WHEN ${r} = 17 THEN 'paused' ELSE 'processed' END`;
  const statuses = statusOf ? Array.from({ length: jobs }, (_, i) => statusOf(i)) : null;
  const picked = statuses ? `(SELECT s FROM picked WHERE picked.i = n.i)` : status;
  const pickedRows = statuses
    ? `, picked(i, s) AS (VALUES ${statuses.map((s, i) => `(${i}, '${s}')`).join(', ')})`
    : '';
  const mixed = (sql, plain) => (statuses ? plain : sql);
  const sql = `${JOBS_TABLE}${DOWNLOADS_TABLE}
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${jobs})${pickedRows}
INSERT INTO jobs (id, source_path, proxy_path, file_size, proxy_file_size, status, progress, error_message,
    project_id, upload_id, upload_progress, hardware_encoder, created_at, updated_at, media_id, processing_mode,
    process_with_azure, job_type, matched_proxy_id, output_directory, upload_source_after_proxy)
SELECT printf('00000000-0000-4000-8000-%012d', n.i),
    printf('/studio/shoot-%03d/card-a/clip-%05d.mov', n.i / 100, n.i),
    ${mixed(`CASE WHEN ${r} IN (14, 16, 19) THEN NULL ELSE printf('/cache/clip-%05d_proxy.mp4', n.i) END`, `printf('/cache/clip-%05d_proxy.mp4', n.i)`)},
    1500000000 + n.i, ${mixed(`CASE WHEN ${r} IN (14, 16, 19) THEN NULL ELSE 42000000 + n.i END`, '42000000 + n.i')},
    ${picked},
    ${mixed(`CASE WHEN ${r} = 17 THEN 40.0 WHEN ${r} <= 13 OR ${r} >= 18 THEN 100.0 ELSE 0.0 END`, '0.0')},
    ${mixed(`CASE WHEN ${r} = 14 THEN 'Encoding failed: ffmpeg exited with status 1' WHEN ${r} = 15 THEN 'Upload failed: connection reset' ELSE NULL END`, 'NULL')},
    'project-1', NULL, NULL, 'None',
    strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01T00:00:00', printf('-%d seconds', n.i)),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01T00:00:00', printf('-%d seconds', n.i)),
    ${mixed(`CASE WHEN ${r} <= 13 OR ${r} = 19 THEN printf('media-%d', n.i) ELSE NULL END`, 'NULL')},
    ${mixed(`CASE WHEN ${r} = 18 THEN 'process_only' ELSE 'normal' END`, `'normal'`)}, 0,
    ${mixed(`CASE WHEN ${r} = 19 THEN 'hires' ELSE 'proxy' END`, `'proxy'`)}, NULL, NULL, 0
FROM n WHERE ${jobs} > 0;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${downloads})
INSERT INTO download_jobs (id, media_id, project_id, filename, destination_path, status, progress,
    bytes_downloaded, total_bytes, created_at, updated_at)
SELECT printf('10000000-0000-4000-8000-%012d', n.i), printf('media-%d', n.i), 'project-1',
    printf('clip-%05d.mov', n.i), printf('/downloads/clip-%05d.mov', n.i), 'completed', 100.0,
    1500000000, 1500000000,
    strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01T00:00:00', printf('-%d seconds', n.i)),
    strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01T00:00:00', printf('-%d seconds', n.i))
FROM n WHERE ${downloads} > 0;
COMMIT;`;
  execFileSync('sqlite3', [path.join(data, 'quillfern.db')], { input: sql });
}
