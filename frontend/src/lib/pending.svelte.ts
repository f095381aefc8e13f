// Effects the user sent and the snapshot does not yet confirm. A device is confirmed when it
// names an assignment whose effect deep-equals the one sent (the desired state is fitted to the
// lamp, so it is not compared); after a while without that, the controls go back to the truth.
import { assign, CommandError } from './api.ts';
import { jsonEqual } from './effects.ts';
import { m } from './messages.ts';
import type { Effect, Snapshot } from './model.ts';
import { store } from './store.svelte.ts';

export const confirmLimitMs = 3000;

export function confirms(snapshot: Snapshot, id: string, effect: Effect): boolean {
  const assignment = snapshot.devices[id]?.assignment;
  return !!assignment && jsonEqual(snapshot.assignments[assignment]?.effect, effect);
}

export type Outcome = 'confirmed' | 'unconfirmed' | 'failed';

class Pending {
  private effects = $state.raw<Record<string, Effect>>({});

  has(id: string): boolean {
    return id in this.effects;
  }

  // Sends the assignment and waits for the snapshot to show it on every device.
  async assign(match: string, effect: Effect, deviceIds: string[]): Promise<Outcome> {
    const mark = { ...this.effects };
    for (const id of deviceIds) mark[id] = effect;
    this.effects = mark;
    try {
      await assign(match, effect);
    } catch (error) {
      this.settle(deviceIds, effect);
      store.toast(error instanceof CommandError ? error.message : String(error));
      return 'failed';
    }
    const held = await store.until((s) => deviceIds.every((id) => confirms(s, id, effect)), confirmLimitMs);
    // A later send owns the mark now.
    const mine = deviceIds.some((id) => this.effects[id] === effect);
    this.settle(deviceIds, effect);
    if (!held && mine) store.toast(m.notConfirmed, 'info');
    return held ? 'confirmed' : 'unconfirmed';
  }

  private settle(deviceIds: string[], effect: Effect): void {
    const rest = { ...this.effects };
    for (const id of deviceIds) if (rest[id] === effect) delete rest[id];
    this.effects = rest;
  }
}

export const pending = new Pending();
