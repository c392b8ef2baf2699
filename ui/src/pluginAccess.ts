// The headers a remote plugin's access form sends: the token as a bearer
// Authorization header, then "Name: value" lines.

export function accessHeaders(token: string, lines: string): { headers: Record<string, string> } | { badLine: string } {
  const headers: Record<string, string> = {};
  for (const raw of lines.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const colon = line.indexOf(':');
    const key = colon > 0 ? line.slice(0, colon).trim() : '';
    if (!key || /\s/.test(key)) return { badLine: line };
    headers[key] = line.slice(colon + 1).trim();
  }
  const tok = token.trim();
  if (tok) {
    for (const k of Object.keys(headers)) if (k.toLowerCase() === 'authorization') delete headers[k];
    headers.Authorization = /^bearer\s/i.test(tok) ? tok : `Bearer ${tok}`;
  }
  return { headers };
}
