// A "/subscribe-simple" message applied to a snapshot: each map names whole entries that replace
// the old ones, and null deletes an entry. Maps the client does not know yet are kept as well.
import type { Snapshot } from './model.ts';

// A new snapshot, or the same one when the message changes nothing (the quiet-line message).
export function applyChanges(snapshot: Snapshot, message: Record<string, unknown>): Snapshot {
  let next: Snapshot | undefined;
  for (const [key, value] of Object.entries(message)) {
    if (key === 'full' || value === null || typeof value !== 'object' || Object.keys(value).length === 0) continue;
    next ??= { ...snapshot };
    const current = ((next as unknown as Record<string, Record<string, unknown>>)[key] ?? {}) as Record<string, unknown>;
    const map = { ...current };
    for (const [entry, record] of Object.entries(value as Record<string, unknown>)) {
      if (record === null) delete map[entry];
      else map[entry] = record;
    }
    (next as unknown as Record<string, unknown>)[key] = map;
  }
  return next ?? snapshot;
}

