// The live picture of the home: GET "/state" first, then "/subscribe-simple", whose first message
// replaces everything and whose later messages replace the entries they name (null deletes).
// It says at all times whether it is live, and it tracks what the user sent until the snapshot
// confirms it. One store per page, used from the UI thread only.
import { applyChanges } from './changes.ts';
import { m } from './messages.ts';
import { emptySnapshot, type Snapshot } from './model.ts';

export type Connection = 'connecting' | 'live' | 'reconnecting' | 'paused' | 'offline';

export const reconnectDelayMs = 3000;
// The server sends an empty message after 15 s of quiet; far longer silence means a dead socket.
export const silenceLimitMs = 40000;
const bannerDelayMs = 1000;

export interface ToastAction {
  label: string;
  run: () => Promise<unknown>;
}

export interface Toast {
  id: number;
  text: string;
  kind: 'error' | 'info';
  action?: ToastAction;
}

interface Waiter {
  check: (s: Snapshot) => boolean;
  resolve: (held: boolean) => void;
  timer: ReturnType<typeof setTimeout>;
}

export class Store {
  snapshot = $state.raw<Snapshot>(emptySnapshot());
  connection = $state<Connection>('connecting');
  // When the picture was last known to be current (milliseconds since the epoch).
  liveAt = $state<number | null>(null);
  // Not live for more than a moment: controls are disabled and a banner says so.
  stale = $state(false);
  loaded = $state(false);
  toasts = $state<Toast[]>([]);
  announcement = $state('');

  private socket: WebSocket | undefined;
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  private bannerTimer: ReturnType<typeof setTimeout> | undefined;
  private silenceTimer: ReturnType<typeof setTimeout> | undefined;
  // Not state that the page shows: settled by each new snapshot.
  // eslint-disable-next-line svelte/prefer-svelte-reactivity
  private readonly waiters = new Set<Waiter>();
  private toastNumber = 0;
  private started = false;

  start(): void {
    if (this.started) return;
    this.started = true;
    document.addEventListener('visibilitychange', () => this.onVisibility());
    window.addEventListener('online', () => this.onOnline());
    window.addEventListener('offline', () => this.onOffline());
    void this.loadState();
    if (!navigator.onLine) this.onOffline();
    else if (document.visibilityState === 'hidden') this.setConnection('paused');
    else this.open();
  }

  private async loadState(): Promise<void> {
    try {
      const response = await fetch('state', { cache: 'no-store' });
      if (!response.ok) return;
      const snapshot = (await response.json()) as Snapshot;
      // The socket's full snapshot may already have come: it is newer.
      if (!this.loaded) this.replace(snapshot);
    } catch {
      // the socket reports the outage
    }
  }

  private replace(snapshot: Snapshot): void {
    this.snapshot = { ...emptySnapshot(), ...snapshot };
    this.loaded = true;
    this.settleWaiters();
  }

  private open(): void {
    clearTimeout(this.reconnectTimer);
    this.closeSocket();
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(`${scheme}//${location.host}/subscribe-simple`);
    this.socket = socket;
    if (this.connection !== 'reconnecting') this.setConnection('connecting');
    socket.onopen = () => this.watchSilence();
    socket.onmessage = (message) => this.onMessage(socket, message);
    socket.onclose = () => this.onLost(socket);
    socket.onerror = () => this.onLost(socket);
  }

  private closeSocket(): void {
    const socket = this.socket;
    this.socket = undefined;
    clearTimeout(this.silenceTimer);
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
  }

  private onMessage(socket: WebSocket, message: MessageEvent): void {
    if (socket !== this.socket) return;
    let body: Record<string, unknown>;
    try {
      body = JSON.parse(String(message.data)) as Record<string, unknown>;
    } catch {
      return;
    }
    if (body.full) {
      this.replace(body.full as Snapshot);
    } else {
      const changed = applyChanges(this.snapshot, body);
      if (changed !== this.snapshot) {
        this.snapshot = changed;
        this.settleWaiters();
      }
    }
    this.setConnection('live');
    this.liveAt = Date.now();
    this.watchSilence();
  }

  private watchSilence(): void {
    clearTimeout(this.silenceTimer);
    this.silenceTimer = setTimeout(() => this.onLost(this.socket), silenceLimitMs);
  }

  private onLost(socket: WebSocket | undefined): void {
    if (socket !== this.socket) return;
    this.closeSocket();
    if (this.connection === 'paused' || this.connection === 'offline') return;
    this.setConnection('reconnecting');
    this.reconnectTimer = setTimeout(() => this.open(), reconnectDelayMs);
  }

  private onVisibility(): void {
    if (document.visibilityState === 'hidden') {
      clearTimeout(this.reconnectTimer);
      this.closeSocket();
      if (this.connection !== 'offline') this.setConnection('paused');
    } else if (this.connection === 'paused') {
      this.open();
    }
  }

  private onOffline(): void {
    clearTimeout(this.reconnectTimer);
    this.closeSocket();
    this.setConnection('offline');
  }

  private onOnline(): void {
    if (this.connection !== 'offline') return;
    if (document.visibilityState === 'hidden') this.setConnection('paused');
    else this.open();
  }

  private setConnection(next: Connection): void {
    if (next === this.connection) return;
    const wasLive = this.connection === 'live';
    this.connection = next;
    clearTimeout(this.bannerTimer);
    if (next === 'live') {
      if (this.stale) this.announcement = m.liveAgain;
      this.stale = false;
      return;
    }
    if (wasLive || this.loaded) {
      this.bannerTimer = setTimeout(() => {
        this.stale = true;
        this.announcement = m.notLiveAnnounced(connectionText[this.connection]);
      }, bannerDelayMs);
    }
  }

  // Resolves true once the snapshot satisfies `check`, false after `limitMs`.
  until(check: (s: Snapshot) => boolean, limitMs: number): Promise<boolean> {
    if (check(this.snapshot)) return Promise.resolve(true);
    return new Promise((resolve) => {
      const waiter: Waiter = {
        check,
        resolve,
        timer: setTimeout(() => {
          this.waiters.delete(waiter);
          resolve(false);
        }, limitMs),
      };
      this.waiters.add(waiter);
    });
  }

  private settleWaiters(): void {
    for (const waiter of this.waiters) {
      if (!waiter.check(this.snapshot)) continue;
      clearTimeout(waiter.timer);
      this.waiters.delete(waiter);
      waiter.resolve(true);
    }
  }

  // A toast with an action (an undo) stays longer, so there is time to take it.
  toast(text: string, kind: Toast['kind'] = 'error', action?: ToastAction): void {
    const id = ++this.toastNumber;
    this.toasts = [...this.toasts, { id, text, kind, action }];
    setTimeout(() => this.dismiss(id), action ? 15000 : kind === 'error' ? 8000 : 5000);
  }

  dismiss(id: number): void {
    this.toasts = this.toasts.filter((t) => t.id !== id);
  }
}

export const connectionText: Record<Connection, string> = m.connection;

export const store = new Store();
