// The settings and account commands through the browser host's /ipc against the fake cloud
// program: what a page sees of sign-in, the second factor, sign-out, the account switch, the
// user's information, the project list and its cache, the connection test, the version check
// and the encoder detection.
//   QUILLFERN_BROWSER_HOST=<binary> QUILLFERN_FAKE_CLOUD=<binary> node --test account_ipc.test.mjs
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';

const sandbox = mkdtempSync(path.join(tmpdir(), 'quillfern-account-'));
const env = {
  ...process.env,
  HOME: sandbox,
  XDG_DATA_HOME: path.join(sandbox, 'data'),
  XDG_CONFIG_HOME: path.join(sandbox, 'config'),
  XDG_CACHE_HOME: path.join(sandbox, 'cache'),
};
delete env.DBUS_SESSION_BUS_ADDRESS; // the refresh token lives in the fallback file
const children = [];
let host;
let cloud;

function start(binary) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(child);
    const timer = setTimeout(() => reject(new Error(`${binary} did not start`)), 15000);
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^listening on (http:\/\/127\.0\.0\.1:\d+)\/\n/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`${binary} exited with ${code}`)));
  });
}

async function request(base, route, method = 'GET', body) {
  const r = await fetch(base + route, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

// One command through the host: {ok: value} or {err: text}.
const ipc = (cmd, args = {}) => request(host, '/ipc', 'POST', { cmd, args });
async function ok(cmd, args) {
  const answer = await ipc(cmd, args);
  assert.ok('ok' in answer, `${cmd} failed: ${answer.err}`);
  return answer.ok;
}
const fake = {
  reset: () => request(cloud, '/__fake/reset', 'POST', {}),
  script: (route, fault) => request(cloud, '/__fake/script', 'POST', { route, ...fault }),
  journal: async (route) => (await request(cloud, '/__fake/journal')).filter((e) => !route || e.route === route),
  inFlight: () => request(cloud, '/__fake/in-flight'),
  expire: () => request(cloud, '/__fake/expire-access-tokens', 'POST', {}),
  clearJournal: () => request(cloud, '/__fake/journal', 'DELETE'),
};
const header = (entry, name) => entry.headers.filter(([k]) => k.toLowerCase() === name).map(([, v]) => v);

async function waitFor(condition, what) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function useEndpoint(endpoint) {
  const settings = await ok('get_settings');
  await ok('save_settings', { settings: { ...settings, api_endpoint: endpoint } });
}

async function signIn(email = 'editor@quillfern.test') {
  const r = await ok('sign_in', { email, password: 'correct horse' });
  assert.equal(r.success, true, r.error);
  return r;
}

before(async () => {
  cloud = await start(process.env.QUILLFERN_FAKE_CLOUD);
  host = await start(process.env.QUILLFERN_BROWSER_HOST);
});

beforeEach(async () => {
  await ok('sign_out');
  await fake.reset();
  const settings = await ok('get_settings');
  await ok('save_settings', { settings: { ...settings, api_endpoint: cloud, default_project_id: '' } });
  await fake.clearJournal();
});

after(() => {
  for (const child of children) child.kill('SIGTERM');
  rmSync(sandbox, { recursive: true, force: true });
});

test('sign-in stores the session, keeps the refresh token and fills the default project', async () => {
  await useEndpoint(cloud + '//');
  const r = await signIn();
  assert.deepEqual(Object.keys(r), [
    'success', 'token', 'user_name', 'user_email', 'user_avatar', 'account_id', 'account_name', 'error', 'requires_2fa',
  ]);
  assert.equal(r.user_name, 'Eddie Editor');
  assert.equal(r.account_name, 'Studio One');
  assert.equal(r.error, null);
  assert.equal(r.requires_2fa, false);
  const [call] = await fake.journal('POST /api/auth');
  assert.equal(call.path, '/api/auth');
  const s = await ok('get_settings');
  assert.equal(s.api_key, r.token);
  assert.equal(s.user_email, 'editor@quillfern.test');
  assert.equal(s.user_avatar, 'https://cdn.quillfern.test/avatars/eddie.png');
  assert.equal(s.default_project_id, 'acct-1');
  assert.equal(await ok('is_signed_in'), true);
  assert.equal(await ok('has_refresh_token'), true);
});

test('second factor: demanded, refused, then given', async () => {
  const demand = await ok('sign_in', { email: 'second-factor@quillfern.test', password: 'correct horse' });
  assert.equal(demand.success, false);
  assert.equal(demand.requires_2fa, true);
  assert.equal(typeof demand.token, 'string');
  assert.equal(demand.user_name, null);
  assert.equal(await ok('is_signed_in'), false);
  assert.equal(await ok('has_refresh_token'), false);

  const wrong = await ok('sign_in_2fa', { jwt: demand.token, code: '000000' });
  assert.equal(wrong.success, false);
  assert.equal(wrong.error, 'Invalid verification code');

  const done = await ok('sign_in_2fa', { jwt: demand.token, code: '123456' });
  assert.equal(done.success, true, done.error);
  const s = await ok('get_settings');
  assert.equal(s.api_key, done.token);
  assert.equal(s.default_project_id, '', 'the second factor leaves the default project alone');
  assert.equal(await ok('has_refresh_token'), true);
});

test('every refusal text of the sign-in', async () => {
  const cases = [
    [{}, 'wrong', 'Invalid email or password'],
    [{ status: 502, body: '<!DOCTYPE html><title>Bad gateway</title>' }, 'correct horse',
      'Server error (502): Check API logs for details'],
    [{ status: 500, body: 'database unavailable' }, 'correct horse', 'database unavailable'],
    [{ status: 400, body: '{"code":17}' }, 'correct horse', '{"code":17}'],
    [{ status: 500, body: '<html>' + 'x'.repeat(300), cut_body: true }, 'correct horse', 'Unknown error'],
  ];
  for (const [fault, password, error] of cases) {
    if (fault.status) await fake.script('POST /api/auth', fault);
    const r = await ok('sign_in', { email: 'editor@quillfern.test', password });
    assert.equal(r.success, false);
    assert.equal(r.error, error);
  }
  await fake.script('POST /api/auth', { drop_connection: true });
  const lost = await ok('sign_in', { email: 'editor@quillfern.test', password: 'correct horse' });
  assert.match(lost.error, /^Sign in failed: /);
  assert.equal(await ok('is_signed_in'), false);
  const missing = await ipc('sign_in', { email: 'editor@quillfern.test' });
  assert.match(missing.err, /^invalid args `password` for command `sign_in`/);
});

test('sign-out clears the session, keeps the e-mail and empties the cache', async () => {
  await signIn();
  await ok('get_user_info');
  assert.equal((await ok('get_projects')).projects.length, 1);
  assert.equal(await ok('sign_out'), null);
  const s = await ok('get_settings');
  assert.equal(s.api_key, '');
  assert.equal(s.user_name, null);
  assert.equal(s.user_avatar, null);
  assert.equal(s.active_account_id, null);
  assert.deepEqual(s.accounts, []);
  assert.equal(s.user_email, 'editor@quillfern.test');
  assert.equal(s.default_project_id, 'acct-1');
  assert.equal(await ok('has_refresh_token'), false);
  assert.deepEqual(await ok('get_projects'), { projects: [], from_cache: true });
  assert.equal(await ok('sign_out'), null, 'signing out twice is harmless');
});

test('sign-out during a renewal stays signed out', async () => {
  await signIn();
  await fake.expire();
  await fake.script('POST /api/auth/refresh', { delay_ms: 1500 });
  const projects = ipc('get_projects');
  await waitFor(async () => (await fake.inFlight())['POST /api/auth/refresh'] === 1, 'the renewal to reach the service');
  assert.equal(await ok('sign_out'), null);
  await projects;
  assert.equal((await ok('get_settings')).api_key, '');
  assert.equal(await ok('is_signed_in'), false);
  assert.equal(await ok('has_refresh_token'), false);
});

test('account switch stores the new token and the rotated refresh token', async () => {
  await signIn();
  await ok('get_user_info');
  assert.equal(await ok('switch_account', { accountId: 'acct-2' }), null);
  const [call] = await fake.journal('POST /api/auth/switch');
  assert.equal(header(call, 'cookie').length, 1);
  assert.match(header(call, 'cookie')[0], /^refresh_token=rt-/);
  assert.deepEqual(JSON.parse(call.body), { account: 'acct-2' });
  const s = await ok('get_settings');
  assert.equal(s.active_account_id, 'acct-2');
  assert.equal(s.accounts.length, 2);
  assert.deepEqual((await ok('get_projects')).projects.map((p) => p.id), ['proj-3']);
  // The rotated refresh token is the one that renews now.
  await fake.expire();
  assert.deepEqual((await ok('get_projects')).projects.map((p) => p.id), ['proj-3']);
  assert.equal((await fake.journal('POST /api/auth/refresh'))[0].status, 200);

  await fake.script('POST /api/auth/switch', { status: 403, body: 'Forbidden account' });
  assert.deepEqual(await ipc('switch_account', { accountId: 'acct-1' }), {
    err: 'Account switch failed (403 Forbidden): Forbidden account',
  });
});

test('user information fills only absent fields and replaces the accounts', async () => {
  await signIn();
  await fake.script('GET /api/user', {
    status: 200,
    body: JSON.stringify({
      data: { name: 'New Name', email: 'new@quillfern.test', account_id: 'acct-1',
        accounts: [{ id: 'acct-1', name: 'Studio One' }, { id: 'acct-9', name: 'Ninth', permission: 'viewer' }] },
    }),
  });
  const info = await ok('get_user_info');
  assert.deepEqual(info, { name: 'New Name', email: 'new@quillfern.test', avatar: null });
  const s = await ok('get_settings');
  assert.equal(s.user_name, 'Eddie Editor', 'the name from the sign-in stays');
  assert.equal(s.user_email, 'editor@quillfern.test');
  assert.equal(s.active_account_id, 'acct-1');
  assert.deepEqual(s.accounts, [
    { id: 'acct-1', name: 'Studio One', permission: null },
    { id: 'acct-9', name: 'Ninth', permission: 'viewer' },
  ]);
  await fake.script('GET /api/user', { status: 401, body: '{}' });
  assert.deepEqual(await ok('get_user_info'), { name: null, email: null, avatar: null });
});

test('projects: editable ones from the service, the cache when it cannot answer or nobody is signed in', async () => {
  await signIn();
  await fake.script('GET /api/project', {
    status: 200,
    body: JSON.stringify({ data: [
      { id: 'b', name: 'beta', permission: { role: 'editor', edit: true } },
      { id: 'a', name: null, account_name: 'Acct', permission: { edit: true } },
      { id: 'n', permission: { edit: true } },
      { id: 'x', name: 'no edit', permission: { edit: false } },
      { id: 'y', name: 'no permission' },
    ] }),
  });
  assert.deepEqual(await ok('get_projects'), {
    projects: [
      { id: 'b', name: 'beta', role: 'editor', can_edit: true },
      { id: 'a', name: 'Acct', role: null, can_edit: true },
      { id: 'n', name: 'Unnamed Project', role: null, can_edit: true },
    ],
    from_cache: false,
  });
  const cachedNames = ['Acct', 'Unnamed Project', 'beta'];
  await fake.script('GET /api/project', { status: 503, body: 'down' });
  let r = await ok('get_projects');
  assert.equal(r.from_cache, true);
  assert.deepEqual(r.projects.map((p) => p.name), cachedNames);
  await fake.script('GET /api/project', { drop_connection: true });
  r = await ok('get_projects');
  assert.equal(r.from_cache, true);
  assert.deepEqual(r.projects.map((p) => p.name), cachedNames);

  await ok('sign_out');
  await fake.clearJournal();
  assert.deepEqual(await ok('get_projects'), { projects: [], from_cache: true });
  assert.deepEqual(await fake.journal('GET /api/project'), [], 'signed out: no request');
});

function tokenExpiringIn(seconds) {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${part({ alg: 'HS256' })}.${part({ exp: Math.floor(Date.now() / 1000) + seconds })}.sig`;
}

test('connection test table', async () => {
  const session = await signIn();
  const test = async (endpoint, apiKey) => ok('test_api_connection', { endpoint, apiKey });

  assert.deepEqual(await test(cloud + '///', session.token), { status: 'success', min_agent_version: '0.1.0', update_required: false });
  await fake.script('GET /api/auth', { status: 200, body: '{"data":{"min_agent_version":"0.2.0"}}' });
  assert.deepEqual(await test(cloud, session.token), { status: 'success', min_agent_version: '0.2.0', update_required: true });
  await fake.script('GET /api/auth', { status: 500, body: '{}' });
  assert.deepEqual(await test(cloud, session.token), { status: 'HTTP 500', min_agent_version: null, update_required: false });
  await fake.script('GET /api/auth', { status: 204 });
  assert.equal((await test(cloud, session.token)).status, 'HTTP 204');

  // A token that expires within five minutes is renewed before the request is sent.
  await fake.clearJournal();
  assert.equal((await test(cloud, tokenExpiringIn(120))).status, 'success');
  const journal = await fake.journal();
  assert.deepEqual(journal.map((e) => e.route), ['POST /api/auth/refresh', 'GET /api/auth']);
  const renewed = (await ok('get_settings')).api_key;
  assert.deepEqual(header(journal[1], 'authorization'), [`Bearer ${renewed}`]);

  // The service key travels as it is, in a Basic header, without any renewal.
  await fake.clearJournal();
  assert.equal((await test(cloud, 'qfk_test_service_key')).status, 'success');
  assert.deepEqual((await fake.journal()).map((e) => e.route), ['GET /api/auth']);
  assert.deepEqual(header((await fake.journal())[0], 'authorization'), ['Basic qfk_test_service_key']);

  // Another address (the same server under another name) never receives the refresh token.
  await fake.clearJournal();
  const other = cloud.replace('127.0.0.1', 'localhost');
  assert.equal((await test(other, 'not-a-token')).status, 'auth_failed');
  assert.deepEqual((await fake.journal()).map((e) => e.route), ['GET /api/auth']);
  assert.equal((await ok('get_settings')).api_key, renewed);

  // Signed out: no refresh token, so a refused key is auth_failed.
  await ok('sign_out');
  assert.equal((await test(cloud, 'not-a-token')).status, 'auth_failed');
  const unreachable = await ipc('test_api_connection', { endpoint: 'http://127.0.0.1:9', apiKey: '' });
  assert.match(unreachable.err, /^Request failed: /);
});

test('version check table', async () => {
  const cases = [
    ['0.1.13', false], ['0.1.13.0', false], ['0.1.9', false], ['0.1.14', true], ['0.2', true],
    ['1.0.0-beta', true], ['v0.2.0', true], ['', false],
  ];
  for (const [minimum, required] of cases) {
    await fake.script('GET /api/agent/version', { status: 200, body: JSON.stringify({ data: { min_version: minimum } }) });
    assert.equal(await ok('check_agent_version'), required, `minimum ${JSON.stringify(minimum)}`);
  }
  await fake.script('GET /api/agent/version', { status: 200, body: '{"data":null}' });
  assert.equal(await ok('check_agent_version'), false);
  await fake.script('GET /api/agent/version', { status: 500, body: '{}' });
  assert.equal(await ok('check_agent_version'), false);
  await fake.script('GET /api/agent/version', { status: 200, body: 'not json' });
  assert.deepEqual(await ipc('check_agent_version'), { err: 'error decoding response body' });
  await signIn();
  await fake.clearJournal();
  await ok('check_agent_version');
  assert.deepEqual(header((await fake.journal('GET /api/agent/version'))[0], 'authorization'), []);
});

test('encoder detection answers one of the known encoders', async () => {
  const texts = {
    Nvenc: ['NVIDIA NVENC (5-10x faster)', 2],
    Qsv: ['Intel Quick Sync (3-5x faster)', 3],
    None: ['Software encoding (libx264)', 1],
  };
  const info = await ok('detect_hardware_encoder_cmd');
  assert.deepEqual(Object.keys(info), ['encoder', 'description', 'max_concurrent']);
  assert.ok(info.encoder in texts, info.encoder);
  assert.deepEqual([info.description, info.max_concurrent], texts[info.encoder]);
});

test('settings: the page copy never brings back an older token', async () => {
  await signIn();
  const pageCopy = await ok('get_settings');
  await ok('sign_out');
  await ok('save_settings', { settings: { ...pageCopy, max_concurrent_jobs: 3 } });
  const s = await ok('get_settings');
  assert.equal(s.api_key, '');
  assert.equal(s.max_concurrent_jobs, 3);
  assert.equal(await ok('is_signed_in'), false);
  await ok('save_last_used_project', { projectId: 'proj-1' });
  assert.equal((await ok('get_settings')).last_used_project_id, 'proj-1');
});
