// A remote MCP server (streamable HTTP, JSON answers) behind its own OAuth
// authorization server, as such servers are met in the wild: a 401 with a
// resource-metadata challenge, discovery documents, dynamic client
// registration, a consent page with an "Allow" button, PKCE (S256) checked
// at the token endpoint, each code good once. A static token can be
// configured instead of the sign-in. Every request's Authorization header
// is kept in `seen` so tests can tell which credential arrived.
import crypto from 'node:crypto';
import http from 'node:http';
import { listenOnLoopback } from './harness.mjs';

const b64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

export async function startFakeOAuthMcp({ staticToken = '' } = {}) {
  const clients = new Map(); // client_id -> redirect_uris
  const codes = new Map(); // code -> { clientId, redirectUri, challenge }
  const tokens = new Set();
  const seen = [];
  let base = '';

  const tools = [
    { name: 'lookup', description: 'Looks a word up', inputSchema: { type: 'object', properties: { word: { type: 'string' } } } },
    { name: 'define', description: 'Defines a word', inputSchema: { type: 'object', properties: { word: { type: 'string' } } } },
  ];
  const resources = [{ uri: 'notes://welcome', name: 'welcome-note', mimeType: 'text/plain' }];
  const prompts = [{ name: 'summarise', description: 'Summarises a text' }];

  const json = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(JSON.stringify(body));
  };
  const readBody = (req) =>
    new Promise((resolve) => {
      let b = '';
      req.on('data', (d) => (b += d));
      req.on('end', () => resolve(b));
    });

  const authorized = (req) => {
    const h = req.headers.authorization ?? '';
    if (staticToken && h === `Bearer ${staticToken}`) return true;
    const m = /^Bearer (.+)$/.exec(h);
    return !!m && tokens.has(m[1]);
  };

  const rpc = (msg) => {
    const ok = (result) => ({ jsonrpc: '2.0', id: msg.id, result });
    switch (msg.method) {
      case 'initialize':
        return ok({ protocolVersion: msg.params?.protocolVersion ?? '2025-06-18', capabilities: { tools: {}, resources: {}, prompts: {} }, serverInfo: { name: 'fake-remote', version: '1.0.0' } });
      case 'tools/list':
        return ok({ tools });
      case 'resources/list':
        return ok({ resources });
      case 'prompts/list':
        return ok({ prompts });
      case 'tools/call':
        return ok({ content: [{ type: 'text', text: `looked up ${msg.params?.arguments?.word ?? ''}` }] });
      case 'resources/read':
        return ok({ contents: [{ uri: msg.params?.uri, mimeType: 'text/plain', text: 'Welcome to the notes.' }] });
      default:
        return { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'method not found' } };
    }
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, base);
    const body = await readBody(req);
    if (url.pathname === '/mcp') {
      seen.push(req.headers.authorization ?? '');
      if (!authorized(req)) {
        return json(res, 401, { error: 'unauthorized' }, {
          'WWW-Authenticate': `Bearer resource_metadata="${base}/.well-known/oauth-protected-resource/mcp"`,
        });
      }
      if (req.method === 'GET') {
        res.writeHead(405);
        return res.end();
      }
      if (req.method === 'DELETE') {
        res.writeHead(200);
        return res.end();
      }
      let msg;
      try {
        msg = JSON.parse(body);
      } catch {
        return json(res, 400, { error: 'bad json' });
      }
      if (msg.id === undefined) {
        res.writeHead(202);
        return res.end();
      }
      return json(res, 200, rpc(msg));
    }
    if (url.pathname.startsWith('/.well-known/oauth-protected-resource')) {
      return json(res, 200, { resource: `${base}/mcp`, authorization_servers: [base] });
    }
    if (url.pathname === '/.well-known/oauth-authorization-server') {
      return json(res, 200, {
        issuer: base,
        authorization_endpoint: `${base}/authorize`,
        token_endpoint: `${base}/token`,
        registration_endpoint: `${base}/register`,
        response_types_supported: ['code'],
        grant_types_supported: ['authorization_code', 'refresh_token'],
        code_challenge_methods_supported: ['S256'],
        token_endpoint_auth_methods_supported: ['none'],
      });
    }
    if (url.pathname === '/register' && req.method === 'POST') {
      const meta = JSON.parse(body || '{}');
      if (!Array.isArray(meta.redirect_uris) || meta.redirect_uris.length === 0) return json(res, 400, { error: 'invalid_redirect_uri' });
      const id = `client-${clients.size + 1}`;
      clients.set(id, meta.redirect_uris);
      return json(res, 201, { ...meta, client_id: id, token_endpoint_auth_method: 'none' });
    }
    if (url.pathname === '/authorize') {
      const q = url.searchParams;
      const redirect = q.get('redirect_uri') ?? '';
      if (!clients.get(q.get('client_id') ?? '')?.includes(redirect) || q.get('code_challenge_method') !== 'S256') {
        res.writeHead(400, { 'Content-Type': 'text/plain' });
        return res.end('invalid authorization request');
      }
      const code = b64url(crypto.randomBytes(16));
      codes.set(code, { clientId: q.get('client_id'), redirectUri: redirect, challenge: q.get('code_challenge') });
      const back = new URL(redirect);
      back.searchParams.set('code', code);
      back.searchParams.set('state', q.get('state') ?? '');
      res.writeHead(200, { 'Content-Type': 'text/html' });
      return res.end(`<!doctype html><title>Allow access</title><p>Let Tarvik Ai use the notes?</p><a id="allow" href="${back.href.replace(/&/g, '&amp;')}">Allow</a>`);
    }
    if (url.pathname === '/token' && req.method === 'POST') {
      const f = new URLSearchParams(body);
      const c = codes.get(f.get('code') ?? '');
      codes.delete(f.get('code') ?? '');
      const verifier = f.get('code_verifier') ?? '';
      if (f.get('grant_type') !== 'authorization_code' || !c || c.redirectUri !== f.get('redirect_uri') || b64url(crypto.createHash('sha256').update(verifier).digest()) !== c.challenge) {
        return json(res, 400, { error: 'invalid_grant' });
      }
      const token = `tok-${b64url(crypto.randomBytes(12))}`;
      tokens.add(token);
      return json(res, 200, { access_token: token, token_type: 'Bearer', expires_in: 3600 });
    }
    res.writeHead(404);
    res.end();
  });
  const { base: b, close } = await listenOnLoopback(server);
  base = b;
  return { url: `${base}/mcp`, base, seen, tokens, close };
}
