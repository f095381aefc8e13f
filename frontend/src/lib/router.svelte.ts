// The current hash route, as reactive state.
import { parseRoute, type Route } from './routes.ts';

class Router {
  route = $state<Route>(parseRoute(location.hash));

  constructor() {
    window.addEventListener('hashchange', () => {
      this.route = parseRoute(location.hash);
    });
  }

  // The route changes at once, not when the browser gets round to its hashchange event, so a
  // caller can move focus into the new screen on the next tick.
  go(target: string): void {
    location.hash = target.replace(/^#/, '');
    this.route = parseRoute(location.hash);
  }
}

export const router = new Router();
