// The current hash route, as reactive state.
import { parseRoute, type Route } from './routes.ts';

class Router {
  route = $state<Route>(parseRoute(location.hash));

  constructor() {
    window.addEventListener('hashchange', () => {
      this.route = parseRoute(location.hash);
    });
  }

  go(target: string): void {
    location.hash = target.replace(/^#/, '');
  }
}

export const router = new Router();
