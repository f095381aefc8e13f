// Sends of a dragged control: at most one per interval while it moves, and always one with the
// final value on release, so neither the server nor the hubs are flooded.
export class Throttle<T> {
  private last = -Infinity;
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

  // The final value: sent at once, replacing anything still waiting.
  release(value: T): void {
    this.cancel();
    this.fire(value, Date.now());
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
    this.send(value);
  }
}
