// The official MCP SDK client starts the Tavro MCP server from a venv holding the built wheels,
// exactly as an agent host does from a written mcp.json, and talks to it over stdio.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const BUILD = process.env.TAVRO_BUILD_DIR;
const KEY = 'tk-live-9Xr2-mcp-client-team-key';
const DEVICE = 'dev-0123456789abcdef';
const INSTANCE = `${DEVICE}:Z2l2ZS1tZS1hLXNlY3JldC1pbnN0YW5jZQ`;
const sha = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

let dir, home, tavroHome, service, baseUrl, venvPython;

async function waitFor(file, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').trim()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${file}`);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-mcp-client-'));
  home = path.join(dir, 'home');
  tavroHome = path.join(home, '.tavro');
  fs.mkdirSync(home);
  const seed = path.join(dir, 'seed.json');
  fs.writeFileSync(seed, JSON.stringify({ keys: { [KEY]: { org: 'org-client' } } }));
  const portFile = path.join(dir, 'port');
  service = spawn(path.join(BUILD, 'tavro-memory-dev'),
    ['--port', '0', '--seed', seed, '--port-file', portFile], { stdio: 'ignore' });
  await waitFor(portFile, 10000);
  baseUrl = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;

  const venv = path.join(dir, 'venv');
  execFileSync('/usr/bin/python3', ['-m', 'venv', venv], { stdio: 'ignore', timeout: 300000 });
  venvPython = path.join(venv, 'bin', 'python3');
  execFileSync(venvPython, ['-m', 'pip', 'install', '--no-input', '--no-index', '--find-links',
    path.join(BUILD, 'data', 'wheels'), 'tavro-mcp>=0.3.0', 'tavro>=0.3.0'],
    { cwd: dir, stdio: 'ignore', timeout: 300000 });

  // The entry the installer writes for WorkBuddy.
  const mcpJson = path.join(home, '.workbuddy', 'mcp.json');
  fs.mkdirSync(path.dirname(mcpJson), { recursive: true });
  fs.writeFileSync(mcpJson, JSON.stringify({
    mcpServers: {
      tavro: {
        command: venvPython,
        args: ['-m', 'tavro_mcp'],
        env: {
          TAVRO_API_KEY: KEY, TAVRO_DEVICE_ID: DEVICE, TAVRO_AGENT_ID: 'workbuddy',
          TAVRO_SUBJECT: 'alice', TAVRO_INSTANCE: INSTANCE,
        },
      },
    },
  }, null, 2) + '\n');
});

after(() => {
  if (service) service.kill('SIGTERM');
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function connect() {
  const entry = JSON.parse(fs.readFileSync(path.join(home, '.workbuddy', 'mcp.json'), 'utf8'))
    .mcpServers.tavro;
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args,
    // The host adds the entry's environment to the user's own.
    env: { ...entry.env, HOME: home, TAVRO_HOME: tavroHome, TAVRO_BASE_URL: baseUrl },
    cwd: home,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'tavro-test-host', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

const text = (result) => result.content.map((c) => c.text).join('\n');

test('host handshake, tools, health, write and recall with linked telemetry', async () => {
  const { client, stderr } = await connect();
  try {
    assert.equal(client.getServerVersion().version, '0.3.7');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(),
      ['memory_health', 'memory_import', 'memory_recall', 'memory_write']);

    const health = await client.callTool({ name: 'memory_health', arguments: {} });
    assert.equal(health.isError, false);
    const report = JSON.parse(text(health));
    assert.equal(report.key_fingerprint, sha(KEY).slice(0, 8));
    assert.equal(report.device_id, DEVICE);
    assert.equal(report.agent_id, 'workbuddy');
    assert.equal(report.service.answers, true);

    const memory = '周报模板放在 docs/weekly.md，每周五下午提交';
    const wrote = await client.callTool({ name: 'memory_write', arguments: { text: memory } });
    assert.equal(wrote.isError, false, text(wrote));
    const prompt = '周报模板在哪里';
    const recalled = await client.callTool({ name: 'memory_recall', arguments: { prompt } });
    assert.equal(recalled.isError, false);
    assert.match(text(recalled), /docs\/weekly\.md/);

    // A bad call is the tool's error, and the server keeps serving.
    const bad = await client.callTool({ name: 'memory_write', arguments: {} });
    assert.equal(bad.isError, true);
    await client.ping();

    for (const r of [health, wrote, recalled, bad]) assert.ok(!text(r).includes(KEY));

    const rows = fs.readFileSync(path.join(tavroHome, 'events.jsonl'), 'utf8')
      .split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.deepEqual(rows.map((r) => r.call),
      ['memory_health', 'memory_write', 'memory_recall', 'memory_write']);
    const [, write, recall] = rows;
    for (const row of rows) {
      assert.equal(row.device_id, DEVICE);
      assert.equal(row.agent_id, 'workbuddy');
      assert.match(row.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}$/);
      assert.equal(typeof row.latency_ms, 'number');
    }
    assert.deepEqual(write.written, [sha(memory).slice(0, 12)]);
    assert.deepEqual(write.written_previews, [memory]);
    assert.deepEqual(recall.retrieved, write.written);
    assert.deepEqual(recall.retrieved_previews, [memory]);
    assert.equal(recall.prompt_hash, sha(prompt).slice(0, 12));
    assert.equal(recall.hit, true);
    assert.ok(!fs.readFileSync(path.join(tavroHome, 'events.jsonl'), 'utf8').includes(KEY));
    assert.ok(!stderr().includes(KEY));
  } finally {
    await client.close();
  }
});

test('a host asking for an older protocol version gets it', async () => {
  const child = spawn(venvPython, ['-m', 'tavro_mcp'], {
    cwd: home, env: { PATH: process.env.PATH, HOME: home, TAVRO_HOME: tavroHome,
      TAVRO_BASE_URL: baseUrl },
  });
  const lines = [];
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(buf.slice(0, i)));
      buf = buf.slice(i + 1);
    }
  });
  child.stdin.write(JSON.stringify({
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'old' } },
  }) + '\n');
  child.stdin.end();
  const code = await new Promise((r) => child.on('close', r));
  assert.equal(code, 0);
  assert.equal(lines.length, 1);
  assert.equal(lines[0].id, 0);
  assert.equal(lines[0].result.protocolVersion, '2024-11-05');
});
