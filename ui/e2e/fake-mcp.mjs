// A small MCP server over standard input and output for the plugins view's
// probe: it answers the handshake, lists two tools and echoes calls.
// With "--fail" it writes an error line to its error output and exits.
import readline from 'node:readline';

if (process.argv.includes('--fail')) {
  process.stderr.write('fake-mcp: cannot open the database at /nowhere/db.sqlite\n');
  process.exit(3);
}

const tools = [
  { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'add', description: 'Adds two numbers', inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } } } },
];

const send = (msg) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...msg }) + '\n');
process.stdout.write('fake-mcp ready\n');

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  if (msg.id === undefined) return; // notifications need no answer
  if (msg.method === 'initialize') {
    send({ id: msg.id, result: { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'fake-mcp', version: '1.0.0' } } });
  } else if (msg.method === 'tools/list') {
    send({ id: msg.id, result: { tools } });
  } else if (msg.method === 'tools/call') {
    send({ id: msg.id, result: { content: [{ type: 'text', text: String(msg.params?.arguments?.text ?? '') }] } });
  } else {
    send({ id: msg.id, error: { code: -32601, message: 'method not found' } });
  }
});
