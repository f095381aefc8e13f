// The hub kinds the server drives, one entry each: the ID prefix, how a hub of the kind is
// addressed, and what pairing it asks of a person (its texts are under its driver in
// messages.ts). The address rules are the server's own; a shared table of cases
// (tests/fixtures/hub_addresses.json) holds both sides to them.
import { m } from './messages.ts';

export type PortRule = 'allowed' | 'refused';
// Nanoleaf controllers stream to sockets, which take IP literals only.
export type HostRule = 'names' | 'ipLiterals';

export interface HubKind {
  driver: string;
  portRule: PortRule;
  hostRule: HostRule;
  // Part of the hub's ID when the address names no port.
  defaultPort?: number;
  placeholder: string;
  // Pairing needs the key field (a code printed on the hub).
  pairsWithKey: boolean;
  // Seconds the person has to act on the hub once pairing started.
  pairingWindow?: number;
  searches: boolean;
}

export const hubKinds = [
  {
    driver: 'hue',
    portRule: 'allowed',
    hostRule: 'names',
    placeholder: '192.168.1.20',
    pairsWithKey: false,
    pairingWindow: 30,
    searches: true,
  },
  {
    driver: 'nanoleaf',
    portRule: 'refused',
    hostRule: 'ipLiterals',
    placeholder: '192.168.1.40',
    pairsWithKey: false,
    searches: true,
  },
  {
    driver: 'tradfri',
    portRule: 'allowed',
    hostRule: 'names',
    defaultPort: 5684,
    placeholder: '192.168.1.30',
    pairsWithKey: true,
    searches: false,
  },
] as const satisfies readonly HubKind[];

export type Driver = (typeof hubKinds)[number]['driver'];

export const hubKind = (driver: string): HubKind | undefined => hubKinds.find((k) => k.driver === driver);

// What the Hubs screen says of a kind.
export const kindTexts = (kind: HubKind) => m.hubs.kinds[kind.driver];

// ---- Addresses, read as the server reads them ----
interface Parsed {
  host: string;
  port?: number;
  ipv6: boolean;
}

// A dotted quad as inet_pton reads one: four decimal parts of 0 to 255, no leading zeros.
function isIPv4(text: string): boolean {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
}

// An IPv6 literal as inet_pton reads one: at most eight groups of one to four hex digits, one
// "::" for a run of zeros (standing for at least one group), and a dotted quad as the last two.
function isIPv6(text: string): boolean {
  const halves = text.split('::');
  if (halves.length > 2) return false;
  const groups = (half: string): string[] | undefined => (half === '' ? [] : half.split(':'));
  const head = groups(halves[0]);
  const tail = halves.length === 2 ? groups(halves[1]) : [];
  if (!head || !tail) return false;
  const all = [...head, ...tail];
  let count = all.length;
  const last = all.at(-1);
  if (last !== undefined && last.includes('.')) {
    if (!isIPv4(last)) return false;
    count += 1;
    all.pop();
  }
  if (!all.every((g) => /^[0-9A-Fa-f]{1,4}$/.test(g))) return false;
  return halves.length === 2 ? count <= 7 : count === 8;
}

const label = /^(?!-)[A-Za-z0-9-]{1,63}(?<!-)$/;

// RFC 1123 names, with one trailing dot allowed; dotted quads pass here and are told apart after.
function isHostName(text: string): boolean {
  const name = text.endsWith('.') ? text.slice(0, -1) : text;
  return name !== '' && name.length <= 253 && name.split('.').every((part) => label.test(part));
}

function parsePort(digits: string): number | undefined {
  if (!/^\d+$/.test(digits)) return undefined;
  const value = Number(digits);
  return value >= 1 && value <= 65535 ? value : undefined;
}

function parseAddress(text: string, kind: HubKind): Parsed | { error: string } {
  let host = text;
  let port: string | undefined;
  let ipv6 = false;
  if (text.startsWith('[')) {
    const close = text.indexOf(']');
    if (close < 0) return { error: m.hubs.addressErrors.unclosed(text) };
    host = text.slice(1, close);
    const rest = text.slice(close + 1);
    if (rest !== '') {
      if (!rest.startsWith(':')) return { error: m.hubs.addressErrors.afterBracket(text) };
      port = rest.slice(1);
    }
    if (!isIPv6(host)) return { error: m.hubs.addressErrors.notIPv6(host) };
    ipv6 = true;
  } else if (text.split(':').length > 2) {
    // Without brackets only where no port can follow, else "a::1:80" would be ambiguous.
    if (kind.portRule === 'allowed' || !isIPv6(text)) return { error: m.hubs.addressErrors.needsBrackets(text) };
    ipv6 = true;
  } else {
    const colon = text.indexOf(':');
    if (colon >= 0) {
      host = text.slice(0, colon);
      port = text.slice(colon + 1);
    }
    if (!isHostName(host)) return { error: m.hubs.addressErrors.notHost(host) };
    if (/^[\d.]+$/.test(host) && !isIPv4(host)) return { error: m.hubs.addressErrors.notIPv4(host) };
  }
  if (port === undefined) return { host, ipv6 };
  if (kind.portRule === 'refused') return { error: m.hubs.addressErrors.noPort(kindTexts(kind).title) };
  const number = parsePort(port);
  if (number === undefined) return { error: m.hubs.addressErrors.badPort(port) };
  return { host, port: number, ipv6 };
}

// The hub's ID for an address typed into the kind's form ("hue:192.168.1.5",
// "tradfri:gw.local:5684"), or an error text for a person.
export function hubIdOf(kind: HubKind, typed: string): { id: string } | { error: string } {
  const text = typed.trim();
  if (text === '') return { error: m.hubs.addressErrors.empty };
  const parsed = parseAddress(text, kind);
  if ('error' in parsed) return parsed;
  const literal = parsed.ipv6 || isIPv4(parsed.host);
  if (kind.hostRule === 'ipLiterals' && !literal) return { error: m.hubs.addressErrors.ipOnly(kindTexts(kind).title) };
  if (kind.defaultPort === undefined) return { id: `${kind.driver}:${text}` };
  const host = parsed.ipv6 ? `[${parsed.host}]` : parsed.host;
  return { id: `${kind.driver}:${host}:${parsed.port ?? kind.defaultPort}` };
}
