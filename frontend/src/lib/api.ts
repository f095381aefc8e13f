// Requests to the server that served the page: POST "/command" with one member, and the read-only
// look-ups. Every answer that is not accepted becomes a CommandError with a text to show people.
import { m } from './messages.ts';
import type { Effect, Line, Trigger } from './model.ts';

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

// 200 means accepted, not applied: the change shows when the snapshot holds it. The answer is
// the body as the server read it.
async function post<T>(body: Record<string, unknown>): Promise<T> {
  let response: Response;
  try {
    response = await fetch('command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch {
    throw new CommandError(m.unreachableServer, 0);
  }
  if (response.status === 413) throw new CommandError(m.serverStarting, 413);
  if (!response.ok) throw new CommandError(await errorText(response), response.status);
  return (await response.json()) as T;
}

// One function per member of POST "/command".
export const assign = (match: string, effect: Effect): Promise<unknown> => post({ assign: { match, effect, origin: 'ui' } });
export const unassign = (match: string): Promise<unknown> => post({ unassign: { match } });
export const addAlias = (match: string, alias: string): Promise<unknown> => post({ addAlias: { match, alias } });
export const removeAlias = (match: string, alias: string): Promise<unknown> => post({ removeAlias: { match, alias } });
export const pairDevice = (id: string, apiKey: string): Promise<unknown> => post({ pairDevice: { id, apiKey } });
export const connectDevice = (id: string, apiKey: string): Promise<unknown> => post({ connectDevice: { id, apiKey } });
export const searchDevices = (id: string, hint = ''): Promise<unknown> => post({ searchDevices: { id, hint } });
export const forgetDevice = (id: string): Promise<unknown> => post({ forgetDevice: { id } });
// No lines deletes the script.
export const updateScript = (name: string, lines: Line[]): Promise<unknown> => post({ updateScript: { name, lines } });
export const executeScript = (name: string, match: string): Promise<unknown> => post({ executeScript: { name, match } });
// A trigger without ID is a new one: the answer carries the ID the server gave it.
export const updateTrigger = async (trigger: TriggerInput): Promise<Trigger> =>
  (await post<{ updateTrigger: Trigger }>({ updateTrigger: trigger })).updateTrigger;
export const deleteTrigger = (id: string): Promise<unknown> => post({ deleteTrigger: { id } });
// An empty value deletes the variable. `scope`: "global", "match:<pattern>" or "devices:<ids>".
export const setVariable = (scope: string, key: string, value: string): Promise<unknown> =>
  post({ setVariable: { scope, key, value } });

export type TriggerInput = Omit<Trigger, 'id' | 'lastRun'> & { id?: string };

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
    throw new CommandError(m.unreachableServer, 0);
  }
  if (!response.ok) throw new CommandError(await errorText(response), response.status);
  return ((await response.json()) as { events: RecentEvent[] }).events;
}
