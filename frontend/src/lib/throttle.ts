// Sends of a dragged control: at most one per interval while it moves, and always one with the
// final value on release, so neither the server nor the hubs are flooded.
export class Throttle<T> {
  private last = -Infinity;
  private lastSent: string | undefined;
  private waiting: { value: T } | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly intervalMs: number,
    private readonly send: (value: T) => void,
  ) {}

  // A value while moving: sent now if the interval has passed, else the newest one is sent when
  // it has.
  move(value: T): void {
    const now = Date.now();
    if (now - this.last >= this.intervalMs && this.timer === undefined) {
      this.fire(value, now);
      return;
    }
    this.waiting = { value };
    this.timer ??= setTimeout(() => this.flush(), Math.max(0, this.intervalMs - (now - this.last)));
  }

  // The final value: sent at once, replacing anything still waiting, unless it is the one sent
  // last (a key press reports its value as it moves, as it settles and as the key lets go).
  release(value: T): void {
    this.cancel();
    if (JSON.stringify(value) === this.lastSent) return;
    this.fire(value, Date.now());
  }

  // The last value did not arrive (the server refused it): the same value is sent again.
  forget(): void {
    this.lastSent = undefined;
  }

  cancel(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.waiting = undefined;
  }

  private flush(): void {
    this.timer = undefined;
    const waiting = this.waiting;
    this.waiting = undefined;
    if (waiting) this.fire(waiting.value, Date.now());
  }

  private fire(value: T, now: number): void {
    this.last = now;
    this.lastSent = JSON.stringify(value);
    this.send(value);
  }
}

// A held key repeats: while one is down, a control's change events are moves, and letting go of
// the key gives the final value, so a held arrow sends as a drag does.
export class KeyHold {
  private held = false;

  down(): void {
    this.held = true;
  }

  // True when a key was held, so the caller sends its final value.
  up(): boolean {
    const was = this.held;
    this.held = false;
    return was;
  }

  get final(): boolean {
    return !this.held;
  }
}
