// What a person pinned to the top of Home (rooms, groups, lamps, scenes), kept in this browser.
export type FavouriteKind = 'room' | 'group' | 'device' | 'scene';
export const favouriteKey = (kind: FavouriteKind, name: string): string => `${kind}:${name}`;

const storageKey = 'quorbel4-favourites';

function load(): string[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(storageKey) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((k): k is string => typeof k === 'string') : [];
  } catch {
    return [];
  }
}

class Favourites {
  keys = $state<string[]>(load());

  has(kind: FavouriteKind, name: string): boolean {
    return this.keys.includes(favouriteKey(kind, name));
  }

  toggle(kind: FavouriteKind, name: string): void {
    const key = favouriteKey(kind, name);
    this.keys = this.keys.includes(key) ? this.keys.filter((k) => k !== key) : [...this.keys, key];
    try {
      localStorage.setItem(storageKey, JSON.stringify(this.keys));
    } catch {
      // private mode: the pins last for this page only
    }
  }
}

export const favourites = new Favourites();
