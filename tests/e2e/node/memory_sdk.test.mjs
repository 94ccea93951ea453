// orvek-memory driven by the official MCP TypeScript SDK client, a peer nobody here wrote: it negotiates,
// lists the five tools, and adds, searches, updates and forgets a memory in a real database file.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.env.ORVEK_MEMORY_BIN;

async function connect(folder, environment = {}) {
  const transport = new StdioClientTransport({
    command: program,
    args: [],
    env: { HOME: folder, ORVEK_MEMORY_DB: join(folder, 'memory.sqlite'), ...environment },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'orvek-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

test('the SDK client uses every memory tool', { skip: !program && 'ORVEK_MEMORY_BIN is not set' }, async () => {
  const folder = mkdtempSync(join(tmpdir(), 'orvek-memory-sdk-'));
  const client = await connect(folder, { ORVEK_SPACE_ID: 'space-1', ORVEK_SPACE_NAME: 'Home' });
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'orvek-memory', title: 'orvek memory', version: '0.1.0' });
    assert.match(client.getInstructions(), / This session is in Space Home\.$/);

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      ['memory_search', 'memory_add', 'memory_update', 'memory_forget', 'memory_sites'],
    );
    assert.equal(tools[3].annotations.destructiveHint, true);

    const added = await client.callTool({
      name: 'memory_add',
      arguments: { kind: 'fact', text: 'Keeps a sourdough starter called Bob.', scope: 'space', key: 'starter' },
    });
    assert.equal(added.isError, false);
    const id = added.structuredContent.id;
    assert.match(id, /^[0-9a-f-]{36}$/);
    assert.deepEqual(JSON.parse(added.content[0].text), added.structuredContent);

    const found = await client.callTool({ name: 'memory_search', arguments: { query: 'sourdough', limit: '5' } });
    assert.equal(found.structuredContent.count, 1);
    assert.equal(found.structuredContent.results[0].id, id);
    assert.equal(found.structuredContent.results[0].confidence, 0.7);
    assert.equal(found.structuredContent.current.text, 'This session is in Space Home.');

    const updated = await client.callTool({
      name: 'memory_update',
      arguments: { id, text: 'Keeps a sourdough starter called Alice.' },
    });
    assert.equal(updated.structuredContent.entry.text, 'Keeps a sourdough starter called Alice.');

    const sites = await client.callTool({ name: 'memory_sites', arguments: {} });
    assert.deepEqual(sites.structuredContent, { sites: [] });

    const forgotten = await client.callTool({ name: 'memory_forget', arguments: { id } });
    assert.deepEqual(forgotten.structuredContent, { id, ok: true });
    const after = await client.callTool({ name: 'memory_search', arguments: { query: 'sourdough' } });
    assert.equal(after.structuredContent.count, 0);

    // A refusal is a tool result marked as an error, not a protocol error.
    const refused = await client.callTool({
      name: 'memory_add',
      arguments: { kind: 'fact', text: 'x'.repeat(501), scope: 'global' },
    });
    assert.equal(refused.isError, true);
    assert.equal(refused.structuredContent.refused, 'too_long');

    // An unknown tool is a protocol error, which the SDK raises.
    await assert.rejects(client.callTool({ name: 'memory_Search', arguments: {} }), /Unknown tool: memory_Search/);
  } finally {
    await client.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
