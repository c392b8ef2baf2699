// Recognises the turn errors that a change of settings fixes, so the error
// bubble can offer to open the right field.

export type SetupProblem = 'credential' | 'key' | 'model' | 'endpoint';

// First match wins: a refused key also mentions its status code, an unknown
// model its 404.
const RULES: [SetupProblem, RegExp][] = [
  ['credential', /\bno API key\b|no gateway credential|has no (?:api )?key/i],
  ['key', /key was refused|refused the credential|invalid api key|incorrect api key|\bunauthori[sz]ed\b|\b401\b/i],
  ['model', /model .* was not found|model_not_found|does not exist|unknown model|not available on this provider|no available channel/i],
  ['endpoint', /couldn't reach|could not reach|connection refused|couldn't connect|could not connect|unreachable|network error|no base url|did not answer/i],
];

export function setupProblem(message: string): SetupProblem | null {
  for (const [kind, re] of RULES) if (re.test(message)) return kind;
  return null;
}

/** The settings field that fixes the problem. */
export function settingsFieldFor(problem: SetupProblem): 'apiKey' | 'baseUrl' | 'customModel' {
  if (problem === 'credential' || problem === 'key') return 'apiKey';
  if (problem === 'model') return 'customModel';
  return 'baseUrl';
}
