// Hash routes ("#/device/<id>"), so that the server needs to serve one page only and a reload or
// a shared link opens the same screen.
export type Route =
  | { name: 'home' }
  | { name: 'device'; id: string }
  | { name: 'why'; id: string }
  | { name: 'assign'; match: string; edit?: string }
  | { name: 'assignments' }
  | { name: 'scripts'; script?: string }
  | { name: 'triggers'; trigger?: string }
  | { name: 'hubs' }
  | { name: 'settings' }
  | { name: 'notFound'; path: string };

export function parseRoute(hash: string): Route {
  const raw = hash.replace(/^#/, '') || '/';
  const [path, query = ''] = raw.split('?', 2);
  const params = new URLSearchParams(query);
  const parts = path.split('/').filter((p) => p !== '');
  const rest = (): string => decodeURIComponent(parts.slice(1).join('/'));
  try {
    switch (parts[0]) {
      case undefined:
        return { name: 'home' };
      case 'device':
        if (parts.length > 1) return { name: 'device', id: rest() };
        break;
      case 'why':
        if (parts.length > 1) return { name: 'why', id: rest() };
        break;
      case 'assign':
        if (parts.length === 1) return { name: 'assign', match: params.get('match') ?? '', edit: params.get('edit') ?? undefined };
        break;
      case 'assignments':
        if (parts.length === 1) return { name: 'assignments' };
        break;
      case 'scripts':
        return parts.length === 1 ? { name: 'scripts' } : { name: 'scripts', script: rest() };
      case 'triggers':
        return parts.length === 1 ? { name: 'triggers' } : { name: 'triggers', trigger: rest() };
      case 'hubs':
        if (parts.length === 1) return { name: 'hubs' };
        break;
      case 'settings':
        if (parts.length === 1) return { name: 'settings' };
        break;
    }
  } catch {
    // a malformed escape is an unknown path
  }
  return { name: 'notFound', path };
}

export const href = {
  home: (): string => '#/',
  device: (id: string): string => `#/device/${encodeURIComponent(id)}`,
  why: (id: string): string => `#/why/${encodeURIComponent(id)}`,
  assign: (match: string, edit?: string): string =>
    `#/assign?${new URLSearchParams(edit ? { match, edit } : { match }).toString()}`,
  assignments: (): string => '#/assignments',
  scripts: (name?: string): string => (name === undefined ? '#/scripts' : `#/scripts/${encodeURIComponent(name)}`),
  triggers: (id?: string): string => (id === undefined ? '#/triggers' : `#/triggers/${encodeURIComponent(id)}`),
  hubs: (): string => '#/hubs',
  settings: (): string => '#/settings',
};
