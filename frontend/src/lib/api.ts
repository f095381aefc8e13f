// Requests to the server that served the page: POST "/command" with one member, and the read-only
// look-ups. Every answer that is not accepted becomes a CommandError with a text to show people.
export class CommandError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

async function errorText(response: Response): Promise<string> {
  const body = await response.text();
  try {
    const parsed = JSON.parse(body) as { message?: unknown };
    if (parsed && typeof parsed.message === 'string') return parsed.message;
  } catch {
    // not JSON: the plain text is the message
  }
  return body.trim() || `${response.status} ${response.statusText}`;
}

// 200 means accepted, not applied: the change shows when the snapshot holds it.
export async function sendCommand<T = Record<string, unknown>>(member: string, value: unknown): Promise<T> {
  let response: Response;
  try {
    response = await fetch('command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ [member]: value }),
    });
  } catch {
    throw new CommandError('The server cannot be reached', 0);
  }
  if (response.status === 413) throw new CommandError('Server is starting', 413);
  if (!response.ok) throw new CommandError(await errorText(response), response.status);
  return (await response.json()) as T;
}

export interface ResolveAnswer {
  valid: boolean;
  devices: string[];
}

// The server's own matcher: the devices an assign of `pattern` would take, in its order.
export async function resolveOnServer(pattern: string, signal?: AbortSignal): Promise<ResolveAnswer> {
  const response = await fetch(`resolve?match=${encodeURIComponent(pattern)}`, { signal });
  if (!response.ok) throw new CommandError(await errorText(response), response.status);
  return (await response.json()) as ResolveAnswer;
}

export interface RecentEvent {
  time: string;
  id: string;
  level: string;
  code: string;
  message: string;
}

// The newest logs and device failures the server heard, newest first.
export async function recentEvents(limit: number): Promise<RecentEvent[]> {
  let response: Response;
  try {
    response = await fetch(`events?limit=${limit}`, { cache: 'no-store' });
  } catch {
    throw new CommandError('The server cannot be reached', 0);
  }
  if (!response.ok) throw new CommandError(await errorText(response), response.status);
  return ((await response.json()) as { events: RecentEvent[] }).events;
}
